// The tray application: its start-up, its status icon and menu, and its
// exit path. One object for the process's life.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "main/core/settings.h"
#include "main/core/supervisor.h"
#include "statusbar/status_bar.h"
#include "support/error.h"
#include "updater/core_updater.h"

namespace kestrivale {

inline constexpr std::chrono::milliseconds kOpenAppWait = std::chrono::seconds(30);

// The tray's one settings record. The switch rows write it on the main
// thread while onServerState and openApp read it on other threads; each
// field is atomic, so nothing is locked.
class sharedConfig {
 public:
  void store(const config& c);
  config load() const;
  int64_t port() const { return port_.load(); }
  bool openBrowserAtLaunch() const { return openBrowserAtLaunch_.load(); }
  void setLaunchAtLogin(bool on) { launchAtLogin_.store(on); }
  void setOpenBrowserAtLaunch(bool on) { openBrowserAtLaunch_.store(on); }

 private:
  std::atomic<int64_t> port_{config{}.Port};
  std::atomic<bool> launchAtLogin_{config{}.LaunchAtLogin};
  std::atomic<bool> openBrowserAtLaunch_{config{}.OpenBrowserAtLaunch};
};

// The desktop and file operations the menu's actions call; tests put their
// own in place.
struct menuDesktop {
  std::function<Result<void>(const std::string& url)> openBrowser;
  std::function<bool()> launchAtLoginEnabled;
  std::function<Result<void>(bool enabled)> setLaunchAtLogin;
  std::function<Result<void>(const config&)> saveConfig;
  static menuDesktop system();
};

// The status line's text for a server state; port fills the "running" text.
std::string statusText(const std::string& state, int64_t port);

class trayApp {
 public:
  trayApp(supervisor& appSupervisor, statusbar::toolkit& kit, menuDesktop desktop = menuDesktop::system(),
          std::chrono::milliseconds openAppWait = kOpenAppWait);
  trayApp(const trayApp&) = delete;
  trayApp& operator=(const trayApp&) = delete;

  // Start-up, on the main thread before the event loop. False when it
  // stopped early (no desktop token): then there is no icon and no loop.
  bool onReady();
  // The exit path, on the main thread after the event loop.
  void onExit();

  // The pieces of start-up that build the menu and the icon, in order.
  void buildMenuHead();                                     // rows 1 to 8
  void addUpdateRow(std::shared_ptr<coreUpdater> updater);  // row 9
  void addQuitRows();                                       // rows 10 and 11
  void showIcon();

  void updateMenu(const std::string& state);
  void onServerState(const std::string& state);
  // Returns at once; openAppNow runs on a thread of its own.
  void openApp();
  void openAppNow();
  void toggleLaunchAtLogin();
  void toggleOpenBrowserAtLaunch();
  void setCheckUpdatesItem(const std::string& label, bool enabled);
  void startUpdateActivation();
  void quitApp();
  void setTrayIcon();

  statusbar::statusIcon* tray() const { return appTray.load(); }
  sharedConfig& settings() { return settings_; }

 private:
  supervisor& appSupervisor;
  statusbar::toolkit& kit;
  const menuDesktop desktop;
  const std::chrono::milliseconds openAppWait;
  sharedConfig settings_;
  std::atomic<bool> browserOpenedAtLaunch{false};
  std::unique_ptr<statusbar::menu> trayMenu;
  std::unique_ptr<statusbar::statusIcon> icon;
  // Set once while the menu is built; read from the supervisor's, the
  // updater's and the control service's threads.
  std::atomic<statusbar::statusIcon*> appTray{nullptr};
  std::atomic<statusbar::menuItem*> statusLineItem{nullptr};
  std::atomic<statusbar::menuItem*> launchAtLoginItem{nullptr};
  std::atomic<statusbar::menuItem*> openBrowserItem{nullptr};
  std::atomic<statusbar::menuItem*> checkUpdatesItem{nullptr};
  std::shared_ptr<coreUpdater> updater;
  std::function<void()> stopControlServer;  // empty unless the control service started
};

}  // namespace kestrivale
