/*
 * Checks the tray's settings record and the lookups around it, each test inside a scratch
 * temporary folder: how desktop-config.json decodes, the KESTRIVALE_PORT override, the saved
 * five-line form and its file modes, first-run defaults, the data and runtime directories, the
 * ready marker and the release URLs. SettingsTest points the data directory variable at an
 * existing but empty folder and HOME at a path under the same root, and clears the port and
 * runtime variables, so loadConfig starts from a missing file. The tests write files with kvtest
 * helpers, call the settings functions, and compare whole records through the operator== below.
 * RuntimeDirTest adds a fake application bundle, and ReadyMarkerTest adds a clock.
 */
#include "main/core/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "main/core/release.h"
#include "platform_darwin/app_dirs.h"
#include "platform_darwin/launch_agent.h"
#include "support/test_support.h"

namespace kestrivale {

// For the comparisons and messages of the tests below (found by argument
// lookup, so outside the unnamed namespace).
bool operator==(const config& a, const config& b) {
  // Compares field by field, so any difference in the port or in either switch fails an EXPECT_EQ.
  return a.Port == b.Port && a.LaunchAtLogin == b.LaunchAtLogin && a.OpenBrowserAtLaunch == b.OpenBrowserAtLaunch;
}

// Lets GoogleTest print a whole record, all three fields by name, in failure messages.
std::ostream& operator<<(std::ostream& os, const config& c) {
  return os << "{port " << c.Port << ", launchAtLogin " << c.LaunchAtLogin << ", openBrowserAtLaunch "
            << c.OpenBrowserAtLaunch << "}";
}

// GoogleTest's printing hook for resolveRuntimeDir's result: it shows the quoted path, or the
// error's text.
void PrintTo(const Result<std::string>& r, std::ostream* os) {
  if (r) *os << '"' << *r << '"';
  else *os << "error \"" << r.error().text << '"';
}

using kvtest::ScopedEnv;

namespace {

namespace fs = std::filesystem;

// Moves into a folder for one test and back.
class ScopedCwd {
 public:
  // The old directory is taken before the change so that the destructor can go back to it. Later
  // tests resolve relative runtime paths against the working directory.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Directory iteration has no fixed order, so the names are sorted. Tests compare this list to show
// that a save left no other file beside the settings file.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SettingsTest : public ::testing::Test {
 protected:
  // The data folder exists but holds no settings file, so each test begins with a missing file.
  // HOME under tmp keeps any launch agent written by first-run code inside the test's folder.
  void SetUp() override {
    env.set("KESTRIVALE_TRAY_DATA_DIR", data)
        .set("KESTRIVALE_PORT", std::nullopt)
        .set("HOME", tmp / "home")
        .set("KESTRIVALE_RUNTIME_DIR", std::nullopt);
    fs::create_directory(data);
  }
  std::string settingsFile() const { return data + "/desktop-config.json"; }

  kvtest::TempDir tmp;
  // Declared after tmp, because members are initialised in declaration order and this path is
  // built from tmp.
  std::string data = tmp / "data";
  ScopedEnv env;
};

// The record loadConfig gives when nothing applies. The save test shows its values: port 4280,
// launch at login off and browser at launch on.
constexpr config kDefaults{};

TEST_F(SettingsTest, DecodingRules) {
  struct Case {
    std::string text;
    config want;
  };
  // Each case is written as the whole file and then loaded. Key names match in any letter case,
  // but only as spelled. A value of the wrong kind, a fraction, an exponent, an integer outside
  // int64 or a null is ignored: the field stays as it was while other fields still apply.
  // Otherwise a later duplicate wins. Unknown keys, nested values and odd numbers or escapes
  // elsewhere are skipped. Any text that is not one valid UTF-8 JSON object followed only by white
  // space, including one with a byte order mark or NULs, gives every default.
  const Case cases[] = {
      {R"({"port": 5000})", {5000, false, true}},
      {R"({"port": 1, "launchAtLogin": true, "openBrowserAtLaunch": false})", {1, true, false}},
      {R"({"PORT": 5001, "LAUNCHATLOGIN": true, "OPENBROWSERATLAUNCH": false})", {5001, true, false}},
      {R"({"Port": 5002, "launchatlogin": true})", {5002, true, true}},
      {R"({"launch_at_login": true, "open_browser_at_launch": false, "open-browser-at-launch": false})", kDefaults},
      {R"({"port": "5000", "openBrowserAtLaunch": false})", {4280, false, false}},
      {R"({"port": 5000.0, "launchAtLogin": true})", {4280, true, true}},
      {R"({"port": 5e3})", kDefaults},
      {R"({"port": 5000E0})", kDefaults},
      {R"({"port": 9223372036854775808})", kDefaults},
      {R"({"port": -9223372036854775809})", kDefaults},
      {R"({"port": 9223372036854775807})", {INT64_MAX, false, true}},
      {R"({"port": -9223372036854775808})", {INT64_MIN, false, true}},
      {R"({"port": 0})", {0, false, true}},
      {R"({"port": -1})", {-1, false, true}},
      {R"({"port": 70000})", {70000, false, true}},
      {R"({"port": true, "launchAtLogin": 1, "openBrowserAtLaunch": "false"})", kDefaults},
      {R"({"port": {"port": 7}, "openBrowserAtLaunch": [false], "launchAtLogin": true})", {4280, true, true}},
      {R"({"port": null, "launchAtLogin": null, "openBrowserAtLaunch": null})", kDefaults},
      {R"({"port": 5000, "port": null})", {5000, false, true}},  // a null changes nothing
      {R"({"port": 1, "port": 2})", {2, false, true}},           // later wins
      {R"({"launchAtLogin": true, "LaunchAtLogin": false})", kDefaults},
      {R"({"port": 5000, "PORT": "6000"})", {5000, false, true}},  // a wrong kind does not undo
      {R"({"extra": {"port": 7, "launchAtLogin": true}, "port": 5003})", {5003, false, true}},
      {R"({"extra": [{"port": 7}], "name": "caf)"
       "\xc3\xa9"
       R"(", "port": 5004})",
       {5004, false, true}},
      {"{\n  \"port\": 5005\n}\n\t \r\n", {5005, false, true}},
      // Well-formed, though beyond a double or not valid UTF-16.
      {R"({"port": 1e400, "openBrowserAtLaunch": false})", {4280, false, false}},
      {R"({"x": -1e999, "port": 1)" + std::string(400, '0') + R"(, "launchAtLogin": true})", {4280, true, true}},
      {R"({"x\ud800": "\udc00 \ud83d\udcf7", "port": 5006})", {5006, false, true}},
      {R"({"port": 5000} x)", kDefaults},  // text after the brace
      {R"({"port": 5000}{})", kDefaults},
      {R"({"port": 5000}})", kDefaults},
      {R"({"port": 5000, "launchAt)", kDefaults},  // cut off
      {R"({"port": 5000,)", kDefaults},
      {R"({"port": 5000,})", kDefaults},
      {"", kDefaults},
      {"   ", kDefaults},
      {R"([{"port": 5000}])", kDefaults},
      {"null", kDefaults},
      {"5000", kDefaults},
      {R"("port")", kDefaults},
      {"{\"port\": 5000, \"x\": \"\xff\"}", kDefaults},  // invalid UTF-8
      {"{\"port\": 5000} \xc3", kDefaults},
      {"\xEF\xBB\xBF{\"port\": 5000}", kDefaults},                         // byte order mark
      {std::string("{\"port\": 5000}\0{\"port\": 6000}", 29), kDefaults},  // a NUL, then text
      {std::string("{\"port\": 5000}\n\0\0", 17), kDefaults},              // trailing NULs only
      {"{}", kDefaults},
  };
  for (const auto& c : cases) {
    kvtest::writeText(settingsFile(), c.text);
    EXPECT_EQ(loadConfig(), c.want) << c.text;
  }
}

TEST_F(SettingsTest, FileIsJoinedToTheDataDirectoryLexically) {
  // "link/.." drops the link by name, as for tray.lock, rather than leading
  // to the folder above the link's target.
  fs::create_directories(tmp / "elsewhere/deep");
  // deep is two levels under tmp. Resolving link/.. through the link would therefore give
  // elsewhere, and the file would land in elsewhere/data. Joined lexically, the path is tmp/data,
  // where settingsFile() already points.
  fs::create_directory_symlink(tmp / "elsewhere/deep", tmp / "link");
  env.set("KESTRIVALE_TRAY_DATA_DIR", tmp / "link/../data");
  kvtest::writeText(settingsFile(), R"({"port": 5000})");
  EXPECT_EQ(loadConfig().Port, 5000);
  config c;
  // The file exists at the lexical path, so this is no first run and the record stays at the
  // defaults.
  initializeFirstRunDefaults(c);
  EXPECT_EQ(c, kDefaults);
  ASSERT_TRUE(saveConfig(config{6000, true, true}));
  EXPECT_EQ(loadConfig(), (config{6000, true, true}));
  EXPECT_FALSE(kvtest::exists(tmp / "elsewhere/data"));
}

TEST_F(SettingsTest, MissingOrUnreadableFileGivesDefaults) {
  EXPECT_EQ(loadConfig(), kDefaults);
  // A folder where the file should be cannot be read as a file, and it too gives the defaults.
  fs::create_directory(settingsFile());
  EXPECT_EQ(loadConfig(), kDefaults);
}

TEST_F(SettingsTest, PortVariableOverridesOnlyWhenWhollyDecimal) {
  kvtest::writeText(settingsFile(), R"({"port": 5000, "launchAtLogin": true})");
  struct Case {
    std::optional<std::string> value;
    int64_t port;
  };
  // The file sets port 5000 and launch at login, and each case then sets the variable. Only an
  // optional sign followed by ASCII digits within int64 replaces the port. Leading zeros pass,
  // while white space, separators, other bases and overflow leave 5000.
  const Case cases[] = {
      {"6000", 6000},
      {"+6000", 6000},
      {"-6000", -6000},
      {"0", 0},
      {"-0", 0},
      {"00042", 42},
      {"70000", 70000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 5000},
      {"-9223372036854775809", 5000},
      {"99999999999999999999999", 5000},
      {std::nullopt, 5000},
      {"", 5000},
      {" 6000", 5000},
      {"6000 ", 5000},
      {"\t6000", 5000},
      {"6000\n", 5000},
      {"0x10", 5000},
      {"6_000", 5000},
      {"6,000", 5000},
      {"60.5", 5000},
      {"6e3", 5000},
      {"+", 5000},
      {"-", 5000},
      {"+-5", 5000},
      {"--5", 5000},
      {"++5", 5000},
      {"5-", 5000},
      {"\xd9\xa3", 5000},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    env.set("KESTRIVALE_PORT", c.value);
    // The expected record keeps launch at login from the file and the default browser switch, so
    // the variable replaces the port alone.
    EXPECT_EQ(loadConfig(), (config{c.port, true, true})) << c.value.value_or("(unset)");
  }
}

TEST_F(SettingsTest, SavesTheExactFiveLines) {
  ASSERT_TRUE(saveConfig(config{-5, true, false}));
  // The expected text has a two-space indent, the keys in this fixed order, and no newline after
  // the closing brace.
  EXPECT_EQ(kvtest::readText(settingsFile()),
            "{\n  \"port\": -5,\n  \"launchAtLogin\": true,\n  \"openBrowserAtLaunch\": false\n}");
  ASSERT_TRUE(saveConfig(kDefaults));
  EXPECT_EQ(kvtest::readText(settingsFile()),
            "{\n  \"port\": 4280,\n  \"launchAtLogin\": false,\n  \"openBrowserAtLaunch\": true\n}");

  // The int64 extremes and zero come back unchanged through the written text.
  for (const config& c : {config{INT64_MIN, false, false}, config{INT64_MAX, true, true}, config{0, true, false}}) {
    ASSERT_TRUE(saveConfig(c));
    EXPECT_EQ(loadConfig(), c);
  }
}

TEST_F(SettingsTest, PortFromVariableReachesTheFileAtTheNextSave) {
  kvtest::writeText(settingsFile(), R"({"port": 5000})");
  env.set("KESTRIVALE_PORT", "6000");
  // loadConfig already returns the overridden port, so saving that record writes 6000. The next
  // load reads that value even with the variable cleared.
  ASSERT_TRUE(saveConfig(loadConfig()));
  env.set("KESTRIVALE_PORT", std::nullopt);
  EXPECT_EQ(loadConfig().Port, 6000);
}

TEST_F(SettingsTest, SaveReplacesTheFileWhole) {
  // New file in new folders: 0700 folders, a 0600 file, nothing else left.
  const std::string nested = tmp / "a/b/data";
  env.set("KESTRIVALE_TRAY_DATA_DIR", nested);
  ASSERT_TRUE(saveConfig(kDefaults));
  // The outermost new folder is checked as well as the data folder itself, and both are 0700.
  EXPECT_EQ(kvtest::fileMode(tmp / "a"), 0700u);
  EXPECT_EQ(kvtest::fileMode(nested), 0700u);
  EXPECT_EQ(kvtest::fileMode(nested + "/desktop-config.json"), 0600u);
  EXPECT_EQ(entries(nested), std::vector<std::string>{"desktop-config.json"});

  // An existing file keeps its permission bits, its folder its mode.
  env.set("KESTRIVALE_TRAY_DATA_DIR", data);
  ::chmod(data.c_str(), 0755);
  // A 4096-byte file with mode 0640 is written first. After the save its mode stays, and the much
  // shorter record loads exactly, so none of the old bytes remain. The existing 0755 folder is not
  // tightened.
  kvtest::writeText(settingsFile(), std::string(4096, 'x'), 0640);
  ASSERT_TRUE(saveConfig(config{7, true, true}));
  EXPECT_EQ(kvtest::fileMode(settingsFile()), 0640u);
  EXPECT_EQ(kvtest::fileMode(data), 0755u);
  EXPECT_EQ(loadConfig(), (config{7, true, true}));
  EXPECT_EQ(entries(data), std::vector<std::string>{"desktop-config.json"});
}

TEST_F(SettingsTest, SaveFails) {
  // A folder in the file's place: every save fails and leaves nothing behind.
  fs::create_directory(settingsFile());
  EXPECT_FALSE(saveConfig(kDefaults));
  EXPECT_FALSE(saveConfig(kDefaults));
  EXPECT_TRUE(fs::is_directory(settingsFile()));
  EXPECT_TRUE(fs::is_empty(settingsFile()));
  EXPECT_EQ(entries(data), std::vector<std::string>{"desktop-config.json"});

  // A file in the data directory's place.
  kvtest::writeText(tmp / "plain", "x");
  env.set("KESTRIVALE_TRAY_DATA_DIR", tmp / "plain");
  // With a plain file in the data directory's place, the save fails, and the file is neither
  // replaced nor written into.
  EXPECT_FALSE(saveConfig(kDefaults));
  EXPECT_EQ(kvtest::readText(tmp / "plain"), "x");
}

TEST_F(SettingsTest, FirstRunDefaultsSwitchThenSave) {
  // First-run defaults ask the switch to turn launch at login on. Here that works, so the record
  // gains it and is saved once, with the port and the browser switch unchanged.
  config c{5000, false, false};
  std::vector<config> saved;
  auto save = [&](const config& r) -> Result<void> {
    saved.push_back(r);
    return failure("save failed");  // ignored
  };
  applyFirstRunDefaults(
      c,
      [](bool on) -> Result<void> {
        if (on) return {};
        return failure("asked for off");
      },
      save);
  // Although the save reported a failure, the record keeps launch at login on.
  EXPECT_EQ(c, (config{5000, true, false}));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], (config{5000, true, false}));

  config d;
  saved.clear();
  // A failing switch leaves the record as it was and skips the save entirely.
  applyFirstRunDefaults(
      d, [](bool) -> Result<void> { return failure("cannot switch"); }, save);
  EXPECT_EQ(d, kDefaults);
  EXPECT_TRUE(saved.empty());
}

TEST_F(SettingsTest, FirstRunOnlyWhenTheFileIsMissing) {
  const std::string agent = tmp / "home/Library/LaunchAgents/com.kestrivale.desktop.plist";

  // Missing file, and the data directory missing too: a first run.
  env.set("KESTRIVALE_TRAY_DATA_DIR", tmp / "fresh/data");
  // Neither the data folder nor its parent exists. loadConfig gives the defaults, and the first
  // run switches launch at login on, writes the agent plist under HOME and saves, creating the
  // folders.
  config c = loadConfig();
  initializeFirstRunDefaults(c);
  EXPECT_EQ(c, (config{4280, true, true}));
  EXPECT_TRUE(kvtest::exists(agent));
  EXPECT_EQ(kvtest::readText(tmp / "fresh/data/desktop-config.json"),
            "{\n  \"port\": 4280,\n  \"launchAtLogin\": true,\n  \"openBrowserAtLaunch\": true\n}");

  // The file exists (even one that does not decode, or a folder): no first run.
  ASSERT_TRUE(setLaunchAtLogin(false));
  // The agent was just removed, so each pass shows whether a first run would write it again. The
  // settings file is replaced either by a folder or by an unterminated text.
  for (bool folder : {false, true}) {
    fs::remove_all(settingsFile());
    if (folder) fs::create_directory(settingsFile());
    else kvtest::writeText(settingsFile(), "{\"port\": 1");
    env.set("KESTRIVALE_TRAY_DATA_DIR", data);
    config d;
    initializeFirstRunDefaults(d);
    EXPECT_EQ(d, kDefaults);
    EXPECT_FALSE(kvtest::exists(agent));
  }

  // A path component that is a file fails otherwise than "missing".
  kvtest::writeText(tmp / "plain", "x");
  // Looking up tmp/plain/desktop-config.json fails because plain is not a folder. That does not
  // count as a missing file, so there is no first run.
  env.set("KESTRIVALE_TRAY_DATA_DIR", tmp / "plain");
  config e;
  initializeFirstRunDefaults(e);
  EXPECT_EQ(e, kDefaults);
  EXPECT_FALSE(kvtest::exists(agent));
}

TEST_F(SettingsTest, FirstRunFailuresLeaveNoFile) {
  // Launch at login cannot be switched on (Library is a file): nothing is
  // written and the record stays as it was.
  fs::create_directories(tmp / "home");
  // With Library as a file, LaunchAgents cannot be created beneath it.
  kvtest::writeText(tmp / "home/Library", "x");
  config c{5000, false, true};
  initializeFirstRunDefaults(c);
  EXPECT_EQ(c, (config{5000, false, true}));
  EXPECT_TRUE(fs::is_empty(data));

  // The switch works but the save fails (the data directory is a dangling
  // link): no file, so the next start is a first run again.
  fs::remove(tmp / "home/Library");
  fs::remove(data);
  // data becomes a link to tmp/nowhere/data, which does not exist. The save fails, and it must not
  // create tmp/nowhere.
  fs::create_directory_symlink(tmp / "nowhere/data", data);
  const std::string agent = tmp / "home/Library/LaunchAgents/com.kestrivale.desktop.plist";
  // Two starts run in a row. Because the failed save leaves no file, the second start is a first
  // run too, and switching the agent off between them shows its reappearance comes from that
  // second run.
  for (int start = 0; start < 2; ++start) {
    config d;
    initializeFirstRunDefaults(d);
    EXPECT_TRUE(d.LaunchAtLogin);
    EXPECT_TRUE(kvtest::exists(agent));
    EXPECT_FALSE(kvtest::exists(tmp / "nowhere"));
    ASSERT_TRUE(setLaunchAtLogin(false));
  }
}

TEST_F(SettingsTest, AppDataDir) {
  struct Case {
    std::optional<std::string> dataDir, home, tmpdir;
    std::string want;
  };
  // A non-empty variable is returned exactly as given, without cleaning. Otherwise a non-empty
  // HOME is cleaned and gets Library/Application Support/Kestrivale added. Failing that, a
  // non-empty TMPDIR, cleaned of its trailing slash, gets Kestrivale added, and the last resort is
  // /tmp/Kestrivale. Empty values count as unset.
  const Case cases[] = {
      {"rel/data/", "/home/u", "/var/tmp", "rel/data/"},  // used unchanged
      {"/x/../y//", std::nullopt, std::nullopt, "/x/../y//"},
      {"", "/home/u", "/var/tmp", "/home/u/Library/Application Support/Kestrivale"},
      {std::nullopt, "/home/u", "/var/tmp", "/home/u/Library/Application Support/Kestrivale"},
      {std::nullopt, "/home//u/./", std::nullopt, "/home/u/Library/Application Support/Kestrivale"},
      {std::nullopt, std::nullopt, "/var/tmp/", "/var/tmp/Kestrivale"},
      {std::nullopt, "", "/var/tmp/", "/var/tmp/Kestrivale"},
      {std::nullopt, std::nullopt, std::nullopt, "/tmp/Kestrivale"},
      {std::nullopt, "", "", "/tmp/Kestrivale"},
  };
  for (const auto& c : cases) {
    env.set("KESTRIVALE_TRAY_DATA_DIR", c.dataDir).set("HOME", c.home).set("TMPDIR", c.tmpdir);
    EXPECT_EQ(appDataDir(), c.want) << c.dataDir.value_or("-") << " " << c.home.value_or("-") << " "
                                    << c.tmpdir.value_or("-");
  }
}

class RuntimeDirTest : public SettingsTest {
 protected:
  // The executable inside an application bundle, the working directory apart.
  std::string wd = tmp / "wd";
  std::string exe = tmp / "App.app/Contents/MacOS/kestrivale-tray";
  // The search order, as CandidatesInOrder shows: two folders under the working directory, then
  // beside the executable, then Contents, MacOS/resources and Contents/Resources.
  std::vector<std::string> candidates{
      wd + "/tray-app/runtime",
      wd + "/runtime",
      tmp / "App.app/Contents/MacOS/runtime",
      tmp / "App.app/Contents/runtime",
      tmp / "App.app/Contents/MacOS/resources/runtime",
      tmp / "App.app/Contents/Resources/runtime",
  };

  void SetUp() override {
    SettingsTest::SetUp();
    fs::create_directories(wd);
    fs::create_directories(tmp / "App.app/Contents/MacOS");
  }
  // A candidate qualifies when dist/server.js exists inside it; the file's content does not
  // matter.
  void placeScript(const std::string& runtime) {
    fs::create_directories(runtime + "/dist");
    kvtest::writeText(runtime + "/dist/server.js", "");
  }
};

TEST_F(RuntimeDirTest, VariableIsMadeAbsoluteWithoutLooking) {
  env.set("KESTRIVALE_RUNTIME_DIR", "rt/./x/../runtime/");
  // A relative variable is joined to the working directory and cleaned lexically, dropping ./,
  // x/.. and the trailing slash. The result is not checked for existence, and the executable path
  // is not needed.
  EXPECT_EQ(resolveRuntimeDir(Result<std::string>(exe), Result<std::string>("/base")), "/base/rt/runtime");
  EXPECT_EQ(resolveRuntimeDir(failure("cannot find executable path"), Result<std::string>("/base")),
            "/base/rt/runtime");
  // A relative variable cannot be resolved without the working directory, so that error is
  // returned.
  EXPECT_EQ(resolveRuntimeDir(Result<std::string>(exe), failure("getwd: gone")), tl::unexpected(Error{"getwd: gone"}));

  env.set("KESTRIVALE_RUNTIME_DIR", "//missing//folder/../runtime/");
  // An absolute variable needs no working directory, and its doubled slashes collapse as well.
  EXPECT_EQ(resolveRuntimeDir(Result<std::string>(exe), failure("getwd: gone")), "/missing/runtime");

  ScopedCwd cwd(wd);
  env.set("KESTRIVALE_RUNTIME_DIR", "some/rel/");
  // With no arguments, the process's real working directory is used.
  EXPECT_EQ(resolveRuntimeDir(), fs::current_path().string() + "/some/rel");
}

TEST_F(RuntimeDirTest, CandidatesInOrder) {
  struct Case {
    std::vector<int> present;  // 1-based candidate numbers holding the script
    int winner;
  };
  // Each case places the script in one or two candidates, and the lower-numbered one wins: {2, 6}
  // gives candidate 2.
  const Case cases[] = {
      {{1, 6}, 1}, {{2, 3}, 2}, {{3, 4}, 3}, {{4, 5}, 4}, {{5, 6}, 5}, {{6}, 6}, {{2, 6}, 2},
  };
  for (const auto& c : cases) {
    // Earlier cases leave scripts behind, so every candidate is cleared first.
    for (const auto& dir : candidates) fs::remove_all(dir);
    for (int n : c.present) placeScript(candidates[static_cast<size_t>(n - 1)]);
    EXPECT_EQ(resolveRuntimeDir(Result<std::string>(exe), Result<std::string>(wd)),
              candidates[static_cast<size_t>(c.winner - 1)])
        << "winner " << c.winner;
  }
}

TEST_F(RuntimeDirTest, WhatCountsAsTheScript) {
  const std::string& first = candidates[0];
  const std::string& last = candidates[5];
  placeScript(last);
  fs::create_directories(first + "/dist");

  // Any entry counts, a folder too, and links are followed.
  fs::create_directory(first + "/dist/server.js");
  EXPECT_EQ(resolveRuntimeDir(Result<std::string>(exe), Result<std::string>(wd)), first);
  fs::remove(first + "/dist/server.js");
  fs::create_symlink(last + "/dist/server.js", first + "/dist/server.js");
  EXPECT_EQ(resolveRuntimeDir(Result<std::string>(exe), Result<std::string>(wd)), first);
  fs::remove(first + "/dist/server.js");
  // A link to a missing file does not count, so the search falls through to the last candidate.
  fs::create_symlink(tmp / "absent.js", first + "/dist/server.js");
  EXPECT_EQ(resolveRuntimeDir(Result<std::string>(exe), Result<std::string>(wd)), last);

  // node-runtime is not looked at, nor a script outside dist.
  fs::remove(first + "/dist/server.js");
  kvtest::writeText(first + "/server.js", "");
  kvtest::writeText(first + "/node-runtime", "");
  EXPECT_EQ(resolveRuntimeDir(Result<std::string>(exe), Result<std::string>(wd)), last);
}

TEST_F(RuntimeDirTest, Failures) {
  // When no candidate holds the script, the error names the variable to set.
  EXPECT_EQ(resolveRuntimeDir(Result<std::string>(exe), Result<std::string>(wd)),
            tl::unexpected(Error{"Kestrivale runtime not found; set KESTRIVALE_RUNTIME_DIR"}));
  placeScript(candidates[0]);
  // The executable path's error is returned even though the first candidate holds the script.
  EXPECT_EQ(resolveRuntimeDir(failure("cannot find executable path"), Result<std::string>(wd)),
            tl::unexpected(Error{"cannot find executable path"}));
}

TEST_F(RuntimeDirTest, NoWorkingDirectoryMakesTheFirstCandidatesRelative) {
  ScopedCwd cwd(wd);
  placeScript(wd + "/runtime");
  placeScript(candidates[5]);
  // Without a working directory, the first two candidates stay relative and are checked against
  // the process's own directory. Here runtime wins over the bundle's sixth candidate, and once
  // tray-app/runtime exists it wins in turn.
  EXPECT_EQ(resolveRuntimeDir(Result<std::string>(exe), failure("getwd: gone")), "runtime");
  placeScript(wd + "/tray-app/runtime");
  EXPECT_EQ(resolveRuntimeDir(Result<std::string>(exe), failure("getwd: gone")), "tray-app/runtime");
  // The real working directory is used when it is known.
  EXPECT_EQ(resolveRuntimeDir(), fs::current_path().string() + "/tray-app/runtime");
}

class ReadyMarkerTest : public SettingsTest {
 protected:
  static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // The marker must hold nothing but decimal digits: a millisecond Unix time between readings
  // taken just before and just after the write.
  void expectTimeNow(const std::string& path, int64_t before, int64_t after) {
    const std::string text = kvtest::readText(path);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    const int64_t ms = std::stoll(text);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
  }
};

TEST_F(ReadyMarkerTest, WritesMillisecondsAlone) {
  const std::string marker = tmp / "ready";
  env.set("KESTRIVALE_TRAY_READY_FILE", marker);
  int64_t before = nowMs();
  writeReadyMarker();
  expectTimeNow(marker, before, nowMs());
  EXPECT_EQ(kvtest::fileMode(marker), 0600u);

  // An existing file is truncated, whatever it held.
  kvtest::writeText(marker, std::string(64, '9') + "\nold", 0600);
  before = nowMs();
  writeReadyMarker();
  // The 64 nines and the second line must be gone, leaving only the new time in the file.
  expectTimeNow(marker, before, nowMs());
}

TEST_F(ReadyMarkerTest, MissingFolderIsNotCreated) {
  env.set("KESTRIVALE_TRAY_READY_FILE", tmp / "missing/ready");
  writeReadyMarker();
  EXPECT_FALSE(kvtest::exists(tmp / "missing"));
}

TEST_F(SettingsTest, BundledPluginsDir) {
  env.set("KESTRIVALE_BUNDLED_PLUGIN_REPOSITORY", std::nullopt);
  // Unset gives an empty path, and a set value is returned verbatim, spaces and trailing slash
  // included.
  EXPECT_EQ(bundledPluginsDir(), "");
  env.set("KESTRIVALE_BUNDLED_PLUGIN_REPOSITORY", " rel/plugins/ ");
  EXPECT_EQ(bundledPluginsDir(), " rel/plugins/ ");
}

TEST_F(SettingsTest, ReleaseURLs) {
  // On the listed targets the platform name is fixed; on any other target it only has to be
  // non-empty.
  const std::string platform = hostReleasePlatform();
#if defined(__APPLE__) && defined(__aarch64__)
  EXPECT_EQ(platform, "darwin-arm64");
#elif defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(platform, "linux-amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(platform, "linux-arm64");
#endif
  ASSERT_FALSE(platform.empty());
  // The platform replaces %s, and the result is prefixed with the build's release base URL.
  EXPECT_EQ(defaultReleaseURL("updates/%s/manifest.json"),
            std::string(build::releaseBaseURL) + "updates/" + platform + "/manifest.json");
  EXPECT_EQ(defaultReleaseURL("plugins/v1/stable/%s/catalog.json"),
            std::string(build::releaseBaseURL) + "plugins/v1/stable/" + platform + "/catalog.json");

  env.set("KESTRIVALE_PLUGIN_CATALOG_URL", " not a URL ");
  // A non-empty catalog variable is used verbatim, even when it is not a URL. An empty one falls
  // back to the build's catalog URL.
  EXPECT_EQ(resolvedPluginCatalogURL(), " not a URL ");
  env.set("KESTRIVALE_PLUGIN_CATALOG_URL", "");
  EXPECT_EQ(resolvedPluginCatalogURL(), build::pluginCatalogURL);
  EXPECT_FALSE(resolvedPluginCatalogURL().empty());
}

}  // namespace
}  // namespace kestrivale
