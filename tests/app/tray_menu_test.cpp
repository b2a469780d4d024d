// The tray's menu on the headless status bar: its rows as first shown, the
// status line, the browser opening at launch, "Open Kestrivale" by server
// state, the two switches and Quit.
#include "main/app/tray_app.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "main/app/tray_icon.h"
#include "statusbar/headless.h"
#include "support/test_support.h"

using namespace kvtest;
using namespace kestrivale;
using statusbar::rowView;

namespace {

// The desktop as the menu sees it, recording what it is asked.
struct FakeDesktop {
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<bool> switched;
  std::vector<config> saved;
  bool agentExists = false;
  Result<void> switchResult;
  Result<void> saveResult;

  menuDesktop ops() {
    menuDesktop d;
    d.openBrowser = [this](const std::string& url) -> Result<void> {
      std::lock_guard lk(mu);
      opened.push_back(url);
      return {};
    };
    d.launchAtLoginEnabled = [this] { return agentExists; };
    d.setLaunchAtLogin = [this](bool on) -> Result<void> {
      switched.push_back(on);
      if (!switchResult) return switchResult;
      agentExists = on;
      return {};
    };
    d.saveConfig = [this](const config& c) -> Result<void> {
      saved.push_back(c);
      return saveResult;
    };
    return d;
  }
  std::vector<std::string> urls() {
    std::lock_guard lk(mu);
    return opened;
  }
};

// The whole menu built as start-up builds it, without the network and the
// server child: the main thread is the test's, which applies the queued
// changes when it looks.
struct Menu {
  explicit Menu(config settings = {}, std::chrono::milliseconds openWait = 2s) {
    app = std::make_unique<trayApp>(sup, kit, desktop.ops(), openWait);
    app->settings().store(settings);
    sup.port.store(settings.Port);
  }
  void build() {
    app->buildMenuHead();
    updater = std::make_shared<coreUpdater>(
        [this](const std::string& label, bool enabled) { app->setCheckUpdatesItem(label, enabled); }, updateReadCaps{});
    app->addUpdateRow(updater);
    app->addQuitRows();
    app->showIcon();
    app->updateMenu("stopped");
  }
  statusbar::iconView look() {
    kit.runPending();
    auto v = kit.visible();
    return v ? *v : statusbar::iconView{};
  }
  std::string statusLine() { return look().rows.at(2).label; }

  FakeDesktop desktop;
  supervisor sup;
  statusbar::headlessToolkit kit;
  std::unique_ptr<trayApp> app;
  std::shared_ptr<coreUpdater> updater;
};

struct Row {
  rowView::kind kind;
  std::string label;
  bool checked, enabled, hasAction;
};

}  // namespace

TEST(TrayMenu, RowsAsFirstShownIncludingChangesMadeBeforeTheMenuWasAttached) {
  config settings;
  settings.OpenBrowserAtLaunch = false;
  settings.LaunchAtLogin = false;  // the agent file decides the mark, not this
  Menu m(settings);
  m.desktop.agentExists = true;
  m.app->buildMenuHead();
  m.updater = std::make_shared<coreUpdater>(
      [&](const std::string& label, bool enabled) { m.app->setCheckUpdatesItem(label, enabled); }, updateReadCaps{});
  m.app->addUpdateRow(m.updater);
  // The update schedule may relabel row 9 before the icon exists.
  std::thread([&] { m.updater->setMenu("Checking for Updates...", false); }).join();
  m.app->addQuitRows();
  m.app->showIcon();
  m.app->updateMenu("stopped");

  statusbar::iconView v = m.look();
  EXPECT_TRUE(v.shown);
  EXPECT_EQ(v.tooltip, "Kestrivale stopped");
  EXPECT_EQ(v.image, trayIconPNG());
  using K = rowView::kind;
  const std::vector<Row> want{
      {K::item, "Open Kestrivale", false, true, true},
      {K::separator, "", false, false, false},
      {K::item, "Kestrivale stopped", false, false, false},
      {K::item, std::string("Version ") + build::appVersion, false, false, false},
      {K::separator, "", false, false, false},
      {K::check, "Launch Kestrivale at login", true, true, true},
      {K::check, "Open Kestrivale in Browser at Launch", false, true, true},
      {K::separator, "", false, false, false},
      {K::item, "Checking for Updates...", false, false, true},
      {K::separator, "", false, false, false},
      {K::item, "Quit", false, true, true},
  };
  ASSERT_EQ(v.rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(v.rows[i].rowKind, want[i].kind) << i;
    EXPECT_EQ(v.rows[i].label, want[i].label) << i;
    EXPECT_EQ(v.rows[i].checked, want[i].checked) << i;
    EXPECT_EQ(v.rows[i].enabled, want[i].enabled) << i;
    EXPECT_EQ(v.rows[i].hasAction, want[i].hasAction) << i;
  }

  // The updater's later labels: the label and the enabled state together.
  m.updater->setMenu("Update check failed", true);
  v = m.look();
  EXPECT_EQ(v.rows.at(8).label, "Update check failed");
  EXPECT_TRUE(v.rows.at(8).enabled);
}

TEST(TrayMenu, TheStatusLineAndTooltipFollowTheServerState) {
  config settings;
  settings.Port = 4280;
  Menu m(settings);
  m.build();
  // Until the updater says otherwise, row 9 offers a check.
  EXPECT_EQ(m.look().rows.at(8).label, "Check for Updates");
  EXPECT_TRUE(m.look().rows.at(8).enabled);
  const std::pair<std::string, std::string> cases[] = {
      {"starting", "Kestrivale starting..."},
      {"running", "Kestrivale running on port 4280"},
      {"stopping", "Kestrivale stopping..."},
      {"error", "Kestrivale failed to start"},
      {"stopped", "Kestrivale stopped"},
      {"Running", ""},
      {"", ""},
  };
  for (const auto& [state, text] : cases) {
    std::thread([&m, s = state] { m.app->updateMenu(s); }).join();
    statusbar::iconView v = m.look();
    EXPECT_EQ(v.rows.at(2).label, text) << state;
    EXPECT_EQ(v.tooltip, text) << state;
  }
  // The port is read when the text is made.
  m.sup.port.store(5123);
  m.app->updateMenu("running");
  EXPECT_EQ(m.statusLine(), "Kestrivale running on port 5123");
}

TEST(TrayMenu, TheBrowserOpensOnceAtTheFirstRunningStateWithTheSwitchOn) {
  config settings;
  settings.Port = 4281;
  Menu m(settings);
  m.build();
  // Both output readers may report "running" at the same moment.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { m.app->onServerState("running"); });
  for (auto& r : readers) r.join();
  EXPECT_EQ(m.desktop.urls(), std::vector<std::string>{"http://127.0.0.1:4281"});
  EXPECT_EQ(m.statusLine(), "Kestrivale running on port 4281");
  m.app->onServerState("stopped");
  m.app->onServerState("running");
  EXPECT_EQ(m.desktop.urls().size(), 1u);
}

TEST(TrayMenu, TheBrowserWaitsForTheSwitchWhenItWasOffAtLaunch) {
  config settings;
  settings.OpenBrowserAtLaunch = false;
  Menu m(settings);
  m.build();
  m.app->onServerState("running");
  EXPECT_TRUE(m.desktop.urls().empty());
  m.app->toggleOpenBrowserAtLaunch();
  m.app->onServerState("running");
  EXPECT_EQ(m.desktop.urls(), std::vector<std::string>{"http://127.0.0.1:4280"});
}

TEST(TrayMenu, OpenKestrivaleActsOnTheServerStateItFinds) {
  struct Case {
    std::string state;
    std::string later;  // a state another thread brings while openApp waits
    size_t opens;
  };
  const Case cases[] = {
      {"running", "", 1},          // opens at once
      {"starting", "running", 1},  // waits, no second start
      {"stopping", "", 0},         // waits, and as nothing starts the server, opens nothing
  };
  // Should a start be made after all, it finds no runtime and writes its
  // failure into the test's own folder.
  TempDir dir;
  ScopedEnv env;
  env.set("KESTRIVALE_TRAY_DATA_DIR", dir / "data").set("KESTRIVALE_RUNTIME_DIR", dir / "none");
  for (const Case& c : cases) {
    config settings;
    settings.OpenBrowserAtLaunch = false;
    Menu m(settings, c.later.empty() ? 200ms : 10s);
    m.build();
    std::mutex mu;
    std::vector<std::string> states;
    m.sup.setState(c.state);
    m.sup.onState = [&](const std::string& s) {
      std::lock_guard lk(mu);
      states.push_back(s);
    };
    std::thread open([&] { m.app->openAppNow(); });
    if (!c.later.empty()) m.sup.setState(c.later);
    open.join();
    EXPECT_EQ(m.desktop.urls().size(), c.opens) << c.state;
    if (c.opens) {
      EXPECT_EQ(m.desktop.urls()[0], "http://127.0.0.1:4280") << c.state;
    }
    std::lock_guard lk(mu);
    // No start was made: the only change is the one this test made.
    EXPECT_EQ(states, c.later.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.later}) << c.state;
  }
}

TEST(TrayMenu, LaunchAtLoginMovesItsMarkOnlyWhenTheSwitchSucceeds) {
  config settings;
  settings.Port = 5000;
  settings.OpenBrowserAtLaunch = false;
  Menu m(settings);
  m.build();
  ASSERT_FALSE(m.look().rows.at(5).checked);

  m.app->toggleLaunchAtLogin();
  EXPECT_EQ(m.desktop.switched, std::vector<bool>{true});
  EXPECT_TRUE(m.look().rows.at(5).checked);
  ASSERT_EQ(m.desktop.saved.size(), 1u);
  EXPECT_TRUE(m.desktop.saved[0].LaunchAtLogin);
  EXPECT_EQ(m.desktop.saved[0].Port, 5000);
  EXPECT_FALSE(m.desktop.saved[0].OpenBrowserAtLaunch);

  // Refused (as from a mounted disk image): nothing moves, nothing is saved.
  m.desktop.switchResult = failure("cannot enable launch at login from a mounted disk image");
  m.app->toggleLaunchAtLogin();
  EXPECT_EQ(m.desktop.switched, (std::vector<bool>{true, false}));
  EXPECT_TRUE(m.look().rows.at(5).checked);
  EXPECT_EQ(m.desktop.saved.size(), 1u);
  EXPECT_TRUE(m.app->settings().load().LaunchAtLogin);
}

TEST(TrayMenu, OpenInBrowserAtLaunchKeepsItsNewValueWhenSavingFails) {
  Menu m;
  m.build();
  ASSERT_TRUE(m.look().rows.at(6).checked);
  m.desktop.saveResult = failure("rename: read-only file system");
  m.app->toggleOpenBrowserAtLaunch();
  EXPECT_FALSE(m.look().rows.at(6).checked);
  EXPECT_FALSE(m.app->settings().openBrowserAtLaunch());
  ASSERT_EQ(m.desktop.saved.size(), 1u);
  EXPECT_FALSE(m.desktop.saved[0].OpenBrowserAtLaunch);
  // Switched off before the server first runs: no opening at launch.
  m.app->onServerState("running");
  EXPECT_TRUE(m.desktop.urls().empty());
}

TEST(TrayMenu, QuitRemovesTheIconAndLaterStatusChangesGoNowhere) {
  Menu m;
  m.build();
  ASSERT_TRUE(m.kit.visible());
  m.app->quitApp();
  m.kit.runPending();
  EXPECT_FALSE(m.kit.visible());
  // The exit path's "stopping" comes after the icon is gone.
  std::thread([&] { m.app->onServerState("stopping"); }).join();
  EXPECT_FALSE(m.kit.visible());
  EXPECT_TRUE(m.desktop.saved.empty());
}
