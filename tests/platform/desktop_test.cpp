// The desktop commands against fake osascript and open that record their
// arguments byte for byte and act out the dialog's outcomes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform_darwin/desktop.h"
#include "support/test_support.h"

namespace kestrivale {
using kvtest::ScopedEnv;

namespace {

using kvtest::TempDir;

// One recorded run of a fake command, holding its name and each argument exactly as received; the
// defaulted equality lets whole records be compared in EXPECT_EQ.
struct Invocation {
  std::string command;
  std::vector<std::string> args;
  bool operator==(const Invocation&) const = default;
};

// Reads the fake commands' records: "NAME N\n", then N times "LEN:BYTES\n".
// A record still being written is left out.
std::vector<Invocation> parseLog(const std::string& log) {
  std::vector<Invocation> out;
  size_t pos = 0;
  // Each pass reads one header line and then exactly count length-prefixed arguments; a header
  // without a newline or without a blank ends parsing.
  while (pos < log.size()) {
    size_t eol = log.find('\n', pos);
    if (eol == std::string::npos) break;
    std::string header = log.substr(pos, eol - pos);
    size_t blank = header.find(' ');
    if (blank == std::string::npos) break;
    Invocation inv{header.substr(0, blank), {}};
    // std::stoul throws on a non-numeric count, which fails the test instead of quietly skipping
    // the record.
    size_t count = std::stoul(header.substr(blank + 1));
    pos = eol + 1;
    for (size_t i = 0; i < count; ++i) {
      size_t colon = log.find(':', pos);
      // Returning here drops the current record, because a record is only pushed after all of its
      // arguments are read.
      if (colon == std::string::npos) return out;
      size_t len = std::stoul(log.substr(pos, colon - pos));
      // The byte after the argument must exist, since it is the terminating newline. In the
      // FakeLog test, "9:abc" claims nine bytes when only three follow, so that open record is
      // left out.
      if (colon + 1 + len >= log.size()) return out;
      inv.args.push_back(log.substr(colon + 1, len));
      // Arguments may contain newlines, so the declared length, not a newline search, bounds their
      // bytes; this check only confirms the separator that follows.
      if (log[colon + 1 + len] != '\n') ADD_FAILURE() << "malformed record in log";
      // Skips the colon, the argument bytes and the trailing newline: for "3:a\nb\n", pos moves 2
      // + 3 bytes past the colon.
      pos = colon + 2 + len;
    }
    out.push_back(std::move(inv));
  }
  return out;
}

// The exact argument expected after osascript -e; its length is pinned below, so any change to the
// prompt text shows up.
const std::string chooseScript = "POSIX path of (choose folder with prompt \"Choose a photo folder for Kestrivale\")";

class DesktopTest : public ::testing::Test {
 protected:
  // Each test gets the fake commands' PATH and a log inside its own temporary directory, and the
  // FAKE_* mode variables are unset so no mode carries over between tests.
  void SetUp() override {
    kvtest::Env e = kvtest::Env::forTest(dir);
    env.set("PATH", e.get("PATH"));
    env.set("FAKE_DESKTOP_LOG", e.get("FAKE_DESKTOP_LOG"));
    log = e.get("FAKE_DESKTOP_LOG");
    env.unset("FAKE_OSASCRIPT");
    env.unset("FAKE_OPEN");
  }
  // Rereads the whole log file each time, so the result includes every complete record written
  // since SetUp.
  std::vector<Invocation> records() const { return parseLog(kvtest::readText(log)); }
  // open is not waited for: its record comes when it comes.
  std::vector<Invocation> waitForRecords(size_t n) const {
    // Polls until at least n records have fully arrived, then reads once more; any extra record
    // shows up in the size that callers assert.
    kvtest::waitUntil([&] { return records().size() >= n; });
    return records();
  }

  TempDir dir;
  ScopedEnv env;
  std::string log;
};

TEST(FakeLog, ParsesExactBytes) {
  // "3:a\nb" puts a newline inside an argument and "0:" is an empty argument; both must come back
  // byte for byte.
  std::string log = "open 1\n3:a\nb\nosascript 2\n2:-e\n0:\nopen 1\n9:abc";
  std::vector<Invocation> want = {{"open", {"a\nb"}}, {"osascript", {"-e", ""}}};
  EXPECT_EQ(parseLog(log), want);  // the unfinished last record is left out
}

TEST_F(DesktopTest, SelectFolderReturnsTheChosenPathCleaned) {
  struct Case {
    std::string printed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/Users/someone/Pictures/", "/Users/someone/Pictures"},
      {"/", "/"},
      {"//", "/"},
      {"/Volumes/Photo Disk/raw \"x\" & y/", "/Volumes/Photo Disk/raw \"x\" & y"},
      {"/Users/someone/Bilder \xC3\xA9t\xC3\xA9/", "/Users/someone/Bilder \xC3\xA9t\xC3\xA9"},
      // Unicode white space goes at both ends; a zero-width space is none.
      {"\xE3\x80\x80 /a/\xC2\xA0\xC2\x85\xE2\x80\xAF\t", "/a"},
      {"\xE2\x80\x8B/a/\xE2\x80\x8B", "\xE2\x80\x8B/a/\xE2\x80\x8B"},
      {"  ", ""},
  };
  // Each case sets what the fake prints; the cases show a trailing slash removed except for the
  // root, "//" collapsing to "/", and quotes and ampersands kept as printed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    env.set("FAKE_OSASCRIPT", "choose:" + c.printed);
    auto got = selectFolder();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
  // Every call ran osascript with the same two arguments, whatever the fake printed.
  auto recs = records();
  ASSERT_EQ(recs.size(), cases.size());
  for (const auto& r : recs) EXPECT_EQ(r, (Invocation{"osascript", {"-e", chooseScript}}));
  EXPECT_EQ(chooseScript.size(), 80u);
}

TEST_F(DesktopTest, SelectFolderCancelIsAnEmptyPathWithoutError) {
  // Three ways the fake acts out a cancelled dialog; each must give an empty path rather than an
  // error.
  for (const char* mode : {"cancel-text", "cancel-code", "cancel-stdout"}) {
    SCOPED_TRACE(mode);
    env.set("FAKE_OSASCRIPT", mode);
    auto got = selectFolder();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "");
  }
}

TEST_F(DesktopTest, SelectFolderOtherFailuresAreErrors) {
  for (const char* mode : {"fail", "crash"}) {
    SCOPED_TRACE(mode);
    env.set("FAKE_OSASCRIPT", mode);
    auto got = selectFolder();
    ASSERT_FALSE(got) << "got path " << *got;
    EXPECT_FALSE(got.error().text.empty());
    // The collected output is not the error.
    EXPECT_EQ(got.error().text.find("execution error"), std::string::npos);
  }
}

// With PATH set to an empty directory, osascript and open cannot be found, and each error names
// the missing command.
TEST_F(DesktopTest, MissingCommandsAreErrors) {
  TempDir empty;
  env.set("PATH", empty.path());
  auto chosen = selectFolder();
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().text.find("osascript"), std::string::npos) << chosen.error().text;

  auto opened = openBrowser("http://127.0.0.1:4280");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text.find("open"), std::string::npos) << opened.error().text;
  EXPECT_FALSE(launchInstaller(dir / "Kestrivale-2.0.0.dmg"));

  showFatalError("Kestrivale", "no alert possible");  // returns all the same
}

TEST_F(DesktopTest, OpenBrowserRefusesNonLocalURLsAndStartsNothing) {
  // Each entry differs from an accepted URL in scheme, host, a missing scheme or emptiness, and
  // must fail before any command is started.
  const std::vector<std::string> refused = {
      "https://127.0.0.1:4280",
      "http://localhost:4280",
      "http://127.0.0.1.attacker.example/",
      "http://127.0.0.2:4280/",
      "file:///etc/passwd",
      "127.0.0.1:4280",
      "",
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    auto opened = openBrowser(url);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, "refusing non-local URL");
  }
  // A marker call afterwards: once its record is there, any command wrongly
  // started above would have written first.
  ASSERT_TRUE(openBrowser("http://127.0.0.1:1/marker"));
  auto recs = waitForRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (Invocation{"open", {"http://127.0.0.1:1/marker"}}));
}

TEST_F(DesktopTest, OpenBrowserOpensLocalURLsAsOneArgument) {
  // Scheme case is ignored, and blanks, quotes and shell-like text must reach open unchanged as a
  // single argument.
  const std::vector<std::string> accepted = {
      "http://127.0.0.1:4280",
      "http://127.0.0.1/",
      "HTTP://127.0.0.1:65000/path with blanks?q=$(touch x)&r='1'#frag",
  };
  for (const auto& url : accepted) {
    SCOPED_TRACE(url);
    // A fresh log for each URL means waitForRecords(1) sees only this call; log is updated too, so
    // records() reads the same file.
    env.set("FAKE_DESKTOP_LOG", dir / "one.log");
    ::unlink((dir / "one.log").c_str());
    log = dir / "one.log";
    EXPECT_TRUE(openBrowser(url));
    auto recs = waitForRecords(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], (Invocation{"open", {url}}));
  }
}

// openBrowser only starts open, so open failing afterwards still counts as success; the one record
// shows it did run.
TEST_F(DesktopTest, OpenFailingLaterIsStillSuccess) {
  env.set("FAKE_OPEN", "fail");
  EXPECT_TRUE(openBrowser("http://127.0.0.1:4280"));
  EXPECT_EQ(waitForRecords(1).size(), 1u);
}

TEST_F(DesktopTest, LaunchInstallerOpensEvenAMissingPath) {
  // The path contains blanks and quotes and points to a file that does not exist; it must still be
  // passed through unchanged as one argument.
  const std::string image = dir / "updates/Kestrivale-9.9.9 \"beta\".dmg";  // does not exist
  EXPECT_TRUE(launchInstaller(image));
  auto recs = waitForRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (Invocation{"open", {image}}));
}

// Backslashes are doubled before quotes are escaped, so the backslash added in front of a quote is
// not doubled again: a\"b becomes a\\\"b.
TEST(EscapeAppleScript, DoublesBackslashesThenEscapesQuotes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},         {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir\\", "C:\\\\dir\\\\"},       {"a\\\"b", "a\\\\\\\"b"},  // a backslash right before a quote
      {"\xC3\xA9 \n\t'", "\xC3\xA9 \n\t'"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeAppleScript(in), want) << in;
}

TEST_F(DesktopTest, ShowFatalErrorRunsTheEscapedAlertScript) {
  struct Case {
    std::string title, message, script;
  };
  const std::vector<Case> cases = {
      {"Kestrivale could not start", "runtime executable missing: /x",
       "display alert \"Kestrivale could not start\" message \"runtime executable missing: /x\" as critical"},
      {"Say \"hi\"", "back\\slash", "display alert \"Say \\\"hi\\\"\" message \"back\\\\slash\" as critical"},
      {"end\\\"", "\\\"\"", "display alert \"end\\\\\\\"\" message \"\\\\\\\"\\\"\" as critical"},
      {"", "", "display alert \"\" message \"\" as critical"},
  };
  // Each call runs osascript -e with a critical display alert whose title and message are escaped
  // the same way escapeAppleScript does.
  for (const auto& c : cases) showFatalError(c.title, c.message);
  // Each alert is waited for, so every record is there already.
  auto recs = records();
  ASSERT_EQ(recs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(recs[i], (Invocation{"osascript", {"-e", cases[i].script}}));
}

TEST_F(DesktopTest, ShowFatalErrorIgnoresAFailingAlert) {
  // The failing alert is run once with no retry, and showFatalError still returns.
  env.set("FAKE_OSASCRIPT", "fail");
  showFatalError("Kestrivale", "Could not initialize desktop security");
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
}  // namespace kestrivale
