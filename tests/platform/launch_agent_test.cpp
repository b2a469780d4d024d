// Launch at login: the agent file's exact bytes, where it goes, and when it
// is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform_darwin/launch_agent.h"
#include "support/test_support.h"

namespace kestrivale {
namespace {

using kvtest::TempDir;
namespace fs = std::filesystem;

// Written out by hand, not taken from the code under test.
const std::string head =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)"
    R"(<plist version="1.0"><dict><key>Label</key><string>com.kestrivale.desktop</string>)"
    R"(<key>ProgramArguments</key><array><string>)";
const std::string tail = R"(</string></array><key>RunAtLoad</key><true/></dict></plist>)";

const std::string refusedText = "cannot enable launch at login from a mounted disk image";
const std::string appExe = "/Applications/Kestrivale.app/Contents/MacOS/kestrivale-tray";

// Saves HOME when constructed and puts it back on destruction, or unsets it if it was unset
// before, so a test's changes to HOME do not reach later tests.
class ScopedHome {
 public:
  ScopedHome() {
    if (const char* v = std::getenv("HOME")) old_ = v;
  }
  ~ScopedHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  void set(const std::string& home) { ::setenv("HOME", home.c_str(), 1); }
  void unset() { ::unsetenv("HOME"); }

 private:
  std::optional<std::string> old_;
};

class LaunchAgentTest : public ::testing::Test {
 protected:
  // HOME points at a directory inside the temporary folder that does not exist yet, so each test
  // can check exactly what setLaunchAtLogin creates under it.
  void SetUp() override { home.set(dir / "home"); }
  std::string agentDir() const { return dir / "home/Library/LaunchAgents"; }
  std::string agent() const { return agentDir() + "/com.kestrivale.desktop.plist"; }
  // Lists the file names in the agent folder; the error_code overload turns a missing folder into
  // an empty set instead of an exception.
  std::set<std::string> agentDirEntries() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(agentDir(), ec)) names.insert(e.path().filename().string());
    return names;
  }

  TempDir dir;
  // Declared after dir, so it is destroyed first: HOME is restored before the temporary folder
  // goes away.
  ScopedHome home;
};

TEST(LaunchAgentContents, ExactBytes) {
  // Pins the lengths of the hand-written literals, so an accidental edit to head or tail fails
  // here rather than being matched by the code under test.
  ASSERT_EQ(head.size(), 264u);
  ASSERT_EQ(tail.size(), 59u);
  EXPECT_EQ(launchAgentContents(appExe), head + appExe + tail);
  // An empty executable path leaves nothing between the string tags; it is not refused.
  EXPECT_EQ(launchAgentContents(""), head + tail);
}

// Each case maps a path to the text expected between head and tail: the five characters become
// entities, and nothing else is touched.
TEST(LaunchAgentContents, EscapesTheFiveCharactersInOnePass) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a&b", "/a&amp;b"},
      {"/it's", "/it&#39;s"},
      {"/<x>", "/&lt;x&gt;"},
      {"/say \"hi\"", "/say &#34;hi&#34;"},
      {"/&amp;", "/&amp;amp;"},  // already an entity: escaped like any text
      {"/&&<<", "/&amp;&amp;&lt;&lt;"},
      // Non-ASCII, invalid UTF-8 and control bytes go through unchanged.
      {"/Users/j\xC3\xBCrgen/\xE5\x86\x99\xE7\x9C\x9F", "/Users/j\xC3\xBCrgen/\xE5\x86\x99\xE7\x9C\x9F"},
      {"/x\xFF\x01\t\ny", "/x\xFF\x01\t\ny"},
      {"/a b/./../c\\d", "/a b/./../c\\d"},
  };
  // One pass means a replacement is never rescanned, so "/&amp;" becomes "/&amp;amp;" and not a
  // double escape of the new ampersand.
  for (const auto& [exe, escaped] : cases) EXPECT_EQ(launchAgentContents(exe), head + escaped + tail) << exe;
}

TEST_F(LaunchAgentTest, PathFollowsHome) {
  EXPECT_EQ(launchAgentPath(), agent());
  // A trailing slash on HOME must not produce a doubled slash in the agent path.
  home.set(dir / "home/");
  EXPECT_EQ(launchAgentPath(), agent());
}

TEST_F(LaunchAgentTest, OnWritesThePrivateFileAndOffRemovesIt) {
  // A zero umask makes the 0600 and 0700 modes checked below come from the code itself rather than
  // from the mask; the old mask is restored straight after the call.
  mode_t old = ::umask(0);
  Result<void> on = setLaunchAtLogin(true, appExe);
  ::umask(old);
  ASSERT_TRUE(on) << on.error().text;
  EXPECT_TRUE(launchAtLoginEnabled());
  EXPECT_EQ(kvtest::readText(agent()), head + appExe + tail);
  EXPECT_EQ(kvtest::fileMode(agent()), 0600u);
  EXPECT_EQ(kvtest::fileMode(agentDir()), 0700u);
  EXPECT_EQ(kvtest::fileMode(dir / "home/Library"), 0700u);

  // On again: one file, same bytes, no temporary left behind.
  ASSERT_TRUE(setLaunchAtLogin(true, appExe));
  EXPECT_EQ(kvtest::readText(agent()), head + appExe + tail);
  // Exactly one entry means any file used while replacing the agent did not stay in the folder.
  EXPECT_EQ(agentDirEntries(), std::set<std::string>{"com.kestrivale.desktop.plist"});

  // The executable moved: on writes the new place.
  const std::string moved = "/Users/someone/Applications/Kestrivale & Co.app/Contents/MacOS/kestrivale-tray";
  // A new path replaces the old one, and its ampersand is written as "&amp;".
  ASSERT_TRUE(setLaunchAtLogin(true, moved));
  EXPECT_EQ(kvtest::readText(agent()),
            head + "/Users/someone/Applications/Kestrivale &amp; Co.app/Contents/MacOS/kestrivale-tray" + tail);

  ASSERT_TRUE(setLaunchAtLogin(false));
  EXPECT_FALSE(launchAtLoginEnabled());
  EXPECT_FALSE(kvtest::exists(agent()));
  EXPECT_TRUE(kvtest::exists(agentDir()));       // the folder stays
  // Turning off while already off succeeds, and an executable passed along with false is accepted.
  EXPECT_TRUE(setLaunchAtLogin(false, appExe));  // off while off
}

TEST_F(LaunchAgentTest, OffWithoutAFileSucceedsAndCreatesNothing) {
  EXPECT_TRUE(setLaunchAtLogin(false));
  // Turning off when no file exists must not create HOME, Library or LaunchAgents.
  EXPECT_FALSE(kvtest::exists(dir / "home"));
}

TEST_F(LaunchAgentTest, OffThatCannotRemoveIsAnError) {
  // A non-empty directory at the agent path cannot be removed as a file, so turning off must fail
  // and name that path.
  fs::create_directories(agent() + "/inside");
  Result<void> st = setLaunchAtLogin(false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find(agent()), std::string::npos) << st.error().text;
  // Something still exists at the path, so the query reports on.
  EXPECT_TRUE(launchAtLoginEnabled());
}

TEST_F(LaunchAgentTest, OnNamesTheRunningExecutable) {
  // With no executable given, the path of the running program is written.
  ASSERT_TRUE(setLaunchAtLogin(true));
  const std::string text = kvtest::readText(agent());
  ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
  // The text between head and tail is the named executable, taken before any escaping is undone;
  // the test's own path has no characters to escape.
  const std::string named = text.substr(head.size(), text.size() - head.size() - tail.size());
  // An absolute path to this very program, however it was started.
  ASSERT_EQ(named.front(), '/') << named;
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(named.c_str(), &a), 0) << named;
  ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
  // Comparing device and inode with /proc/self/exe accepts any absolute path that leads to the
  // same file, not only one exact spelling.
  EXPECT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino) << named;
}

TEST_F(LaunchAgentTest, ExistingFileWithOtherContentsCountsAsOnAndIsReplaced) {
  fs::create_directories(agentDir());
  kvtest::writeText(agent(), "not a property list", 0644);
  // The query looks only at whether the file exists, not at what it contains.
  EXPECT_TRUE(launchAtLoginEnabled());
  ASSERT_TRUE(setLaunchAtLogin(true, appExe));
  EXPECT_EQ(kvtest::readText(agent()), head + appExe + tail);
  // Replacing an existing file keeps its 0644 mode, unlike a new file, which gets 0600.
  EXPECT_EQ(kvtest::fileMode(agent()), 0644u);
  EXPECT_EQ(agentDirEntries(), std::set<std::string>{"com.kestrivale.desktop.plist"});
}

TEST_F(LaunchAgentTest, QueryFollowsLinks) {
  fs::create_directories(agentDir());
  fs::create_symlink(dir / "nowhere", agent());
  // A dangling link counts as off; once its target exists, the query reports on, so it follows the
  // link.
  EXPECT_FALSE(launchAtLoginEnabled());
  kvtest::writeText(dir / "nowhere", "");
  EXPECT_TRUE(launchAtLoginEnabled());
}

// Refused exactly when the path, read as given with ".", "..", and repeated slashes resolved, lies
// strictly under /Volumes: "/../Volumes/x" stays at the root and is refused, "/Volumes/../x" is /x
// and allowed. Both "/Volumes" itself and relative paths are allowed, and the check is case
// sensitive.
TEST_F(LaunchAgentTest, RefusesExecutablesOnMountedVolumes) {
  struct Case {
    std::string exe;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"/Volumes/Kestrivale/Kestrivale.app/Contents/MacOS/kestrivale-tray", true},
      {"/Volumes/x", true},
      {"//Volumes/x", true},
      {"/Volumes//x", true},
      {"/./Volumes/x", true},
      {"/a/../Volumes/x", true},
      {"/../Volumes/x", true},
      {"/volumes/x", false},
      {"/Volumes/../x", false},
      {"/VolumesX/y", false},
      {"/Volumes", false},
      {"Volumes/x", false},
      {"/Users/x/Volumes/y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    // Clearing home each round keeps an earlier accepted case from leaving a Library folder that
    // would fail the "nothing made" check of a refused case.
    kvtest::removeAll(dir / "home");
    Result<void> st = setLaunchAtLogin(true, c.exe);
    if (c.refused) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text, refusedText);
      EXPECT_FALSE(kvtest::exists(dir / "home/Library"));  // nothing made
      EXPECT_FALSE(launchAtLoginEnabled());
    } else {
      ASSERT_TRUE(st) << st.error().text;
      // An allowed path such as "/Volumes/../x" is written as given, with only the escaping
      // applied.
      EXPECT_EQ(kvtest::readText(agent()), launchAgentContents(c.exe));  // the path as given, not cleaned
    }
  }
}

// With HOME unset or empty, the agent path is relative and so resolves against the working
// directory.
TEST_F(LaunchAgentTest, WithoutHomeThePathIsRelativeToTheWorkingDirectory) {
  TempDir work;
  // Restores the working directory on exit; if getcwd fails, old is empty and the assertion below
  // stops the test before any chdir.
  struct ScopedCwd {
    char old[PATH_MAX];
    ScopedCwd() {
      if (!::getcwd(old, sizeof old)) old[0] = 0;
    }
    ~ScopedCwd() {
      if (old[0] && ::chdir(old) != 0) ADD_FAILURE() << "cannot return to " << old;
    }
  } cwd;
  ASSERT_NE(cwd.old[0], 0);
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  const std::string rel = "Library/LaunchAgents/com.kestrivale.desktop.plist";
  // Both the unset and the empty HOME must give the same relative path and the same on and off
  // behaviour.
  for (bool unsetHome : {true, false}) {
    SCOPED_TRACE(unsetHome ? "HOME unset" : "HOME empty");
    if (unsetHome) home.unset();
    else home.set("");
    EXPECT_EQ(launchAgentPath(), rel);
    EXPECT_FALSE(launchAtLoginEnabled());
    EXPECT_TRUE(setLaunchAtLogin(true, appExe));
    EXPECT_TRUE(launchAtLoginEnabled());
    EXPECT_EQ(kvtest::readText(work / rel), head + appExe + tail);
    EXPECT_TRUE(setLaunchAtLogin(false));
    EXPECT_FALSE(launchAtLoginEnabled());
    EXPECT_FALSE(kvtest::exists(work / rel));
  }
}

}  // namespace
}  // namespace kestrivale
