// The executable's path is the one the tray was started by: a tray started
// through a symbolic link finds the runtime beside the link and names the
// link in its launch agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/test_support.h"

using namespace kvtest;

namespace {

namespace fs = std::filesystem;

// app/kestrivale-tray is a link to the built tray; app/runtime, beside the
// link, is a link to the test runtime.
struct LinkedTray {
  LinkedTray() {
    fs::create_directories(dir / "app");
    fs::create_symlink(trayBin(), dir / "app/kestrivale-tray");
    fs::create_directory_symlink(runtimeDir(), dir / "app/runtime");
    fs::create_directories(dir / "elsewhere");
    env.unset("KESTRIVALE_RUNTIME_DIR");
  }
  TempDir dir;
  Env env = Env::forTest(dir);
};

}  // namespace

TEST(ExecutablePath, TheRuntimeIsFoundBesideTheLinkTheTrayWasStartedBy) {
  LinkedTray t;
  t.env.set("KESTRIVALE_PORT", "0");
  RunResult r = run({t.dir / "app/kestrivale-tray", "--smoke-test"}, t.env, 60s, t.dir / "elsewhere");
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\{"serverStartupMs":\d+,"stoppedCleanly":true\}\n)"))) << r.out;
}

TEST(ExecutablePath, TheLaunchAgentNamesTheRelativeStartJoinedToTheStartFolderUncleaned) {
  LinkedTray t;
  const std::string ready = t.dir / "ready";
  t.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1").set("KESTRIVALE_TRAY_READY_FILE", ready);
  // The first run switches launch at login on, before the ready marker.
  Process p({"./app/../app/kestrivale-tray"}, t.env, t.dir.path());
  ASSERT_TRUE(waitUntil([&] { return !readText(ready).empty() || p.wait(0ms); }, 30s));
  ASSERT_FALSE(readText(ready).empty()) << p.err();
  const std::string agent = readText(t.dir / "home/Library/LaunchAgents/com.kestrivale.desktop.plist");
  const std::string started = fs::canonical(t.dir.path()).string() + "/app/../app/kestrivale-tray";
  EXPECT_NE(agent.find("<string>" + started + "</string>"), std::string::npos) << agent;
}
