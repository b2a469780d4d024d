/*
 * Builds the tray's menu and status icon around a supervisor that starts and stops the server
 * child, and acts on the server's state changes. onReady loads the settings, builds the menu head,
 * makes sure a desktop token exists, creates the updater and its control service, then adds the
 * quit rows, shows the icon and starts the server on a detached thread. The menu items and the
 * icon are held as atomic pointers, so state callbacks arriving on other threads can relabel the
 * status line and tooltip. Actions that may block run on detached threads, so the menu never waits
 * on them.
 */
#include "main/app/tray_app.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "build_settings.h"
#include "main/app/tray_icon.h"
#include "platform_darwin/desktop.h"
#include "platform_darwin/launch_agent.h"
#include "platform_darwin/single_instance.h"
#include "support/threads.h"
#include "updater/control_server.h"

namespace kestrivale {

namespace {

std::string localURL(int64_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

// Each field is stored on its own, so a load running alongside may see some fields from before and
// some from after.
void sharedConfig::store(const config& c) {
  port_.store(c.Port);
  launchAtLogin_.store(c.LaunchAtLogin);
  openBrowserAtLaunch_.store(c.OpenBrowserAtLaunch);
}

config sharedConfig::load() const {
  config c;
  c.Port = port_.load();
  c.LaunchAtLogin = launchAtLogin_.load();
  c.OpenBrowserAtLaunch = openBrowserAtLaunch_.load();
  return c;
}

menuDesktop menuDesktop::system() {
  menuDesktop d;
  // The kestrivale:: qualifier is needed: unqualified, these names would find the struct's own
  // members of the same names.
  d.openBrowser = [](const std::string& url) { return kestrivale::openBrowser(url); };
  d.launchAtLoginEnabled = [] { return kestrivale::launchAtLoginEnabled(); };
  d.setLaunchAtLogin = [](bool enabled) { return kestrivale::setLaunchAtLogin(enabled); };
  d.saveConfig = [](const config& c) { return kestrivale::saveConfig(c); };
  return d;
}

std::string statusText(const std::string& state, int64_t port) {
  if (state == serverState::stopped) return "Kestrivale stopped";
  if (state == serverState::starting) return "Kestrivale starting...";
  if (state == serverState::running) return "Kestrivale running on port " + std::to_string(port);
  if (state == serverState::stopping) return "Kestrivale stopping...";
  if (state == serverState::error) return "Kestrivale failed to start";
  // An unknown state gives "", which updateMenu puts on the status line and the tooltip as it is.
  return "";
}

trayApp::trayApp(supervisor& sup, statusbar::toolkit& toolkit, menuDesktop ops, std::chrono::milliseconds wait)
    : appSupervisor(sup), kit(toolkit), desktop(std::move(ops)), openAppWait(wait) {}

bool trayApp::onReady() {
  config loaded = loadConfig();
  // Runs before the menu is built, so a first run that switches launch at login on already shows
  // as checked.
  initializeFirstRunDefaults(loaded);
  settings_.store(loaded);

  // No thread that reads these exists yet: the first server start comes
  // after the icon is shown.
  appSupervisor.port.store(settings_.port());
  browserOpenedAtLaunch.store(false);
  // Set before any start, so the first "starting" already reaches the menu.
  appSupervisor.onState = [this](const std::string& state) { onServerState(state); };

  buildMenuHead();

  // One token serves both the control service and the child; without one, start-up ends before any
  // icon exists.
  if (appSupervisor.token.empty()) {
    Result<std::string> token = makeDesktopToken();
    if (!token) {
      showFatalError("Kestrivale", "Could not initialize desktop security");
      return false;
    }
    appSupervisor.token = *token;
  }

  std::shared_ptr<coreUpdater> made =
      newCoreUpdater([this](const std::string& label, bool enabled) { setCheckUpdatesItem(label, enabled); });
  addUpdateRow(made);

  // The service gets a getter rather than the pointer, because appTray is still null until
  // showIcon. If the service fails to start, controlURL stays unset, stopControlServer stays
  // empty, and start-up goes on.
  controlServerStart control =
      startUpdateControlServer(made, appSupervisor, appSupervisor.token, [this] { return appTray.load(); });
  if (!control.error) {
    appSupervisor.controlURL = control.url;
    stopControlServer = std::move(control.stop);
  }

  // The lambda holds its own copy of the shared pointer, so the updater lives as long as this
  // thread needs it.
  startDetached([made] { made->start(); });

  addQuitRows();
  showIcon();
  updateMenu(serverState::stopped);
  writeReadyMarker();

  // Only exactly "1" keeps the server from starting.
  const char* noAutostart = std::getenv("KESTRIVALE_TRAY_NO_AUTOSTART");
  if (!noAutostart || std::string_view(noAutostart) != "1") {
    // The port is copied when the start is scheduled, but the supervisor is captured by reference,
    // so it must outlive the thread.
    startDetached([&sup = appSupervisor, port = settings_.port()] { sup.start(port); });
  }
  return true;
}

void trayApp::onExit() {
  // The control service stops first, then the child is signalled, and only then is the
  // single-instance claim released.
  if (stopControlServer) stopControlServer();
  appSupervisor.stop();
  releaseSingleInstance();
}

void trayApp::buildMenuHead() {
  trayMenu = kit.newMenu();
  trayMenu->addItem("Open Kestrivale", [this] { openApp(); });
  trayMenu->addSeparator();
  statusbar::menuItem* status = trayMenu->addItem("Kestrivale stopped", nullptr);
  statusLineItem.store(status);
  status->setDisabled(true);
  trayMenu->addItem(std::string("Version ") + build::appVersion, nullptr)->setDisabled(true);
  trayMenu->addSeparator();
  // The check mark follows the system's actual login state, not the saved setting.
  launchAtLoginItem.store(trayMenu->addCheckItem("Launch Kestrivale at login", desktop.launchAtLoginEnabled(),
                                                 [this] { toggleLaunchAtLogin(); }));
  openBrowserItem.store(trayMenu->addCheckItem("Open Kestrivale in Browser at Launch", settings_.openBrowserAtLaunch(),
                                               [this] { toggleOpenBrowserAtLaunch(); }));
  trayMenu->addSeparator();
}

void trayApp::addUpdateRow(std::shared_ptr<coreUpdater> made) {
  updater = std::move(made);
  checkUpdatesItem.store(trayMenu->addItem("Check for Updates", [this] { startUpdateActivation(); }));
}

void trayApp::addQuitRows() {
  trayMenu->addSeparator();
  trayMenu->addItem("Quit", [this] { quitApp(); });
}

void trayApp::showIcon() {
  icon = kit.newStatusIcon();
  // Stored before setTrayIcon, which reads the icon through appTray.
  appTray.store(icon.get());
  setTrayIcon();
  (void)icon->setTooltip("Kestrivale");
  (void)icon->setMenu(*trayMenu);
  icon->setDoubleClickAction([this] { openApp(); });
  (void)icon->show();
}

void trayApp::updateMenu(const std::string& state) {
  statusbar::menuItem* status = statusLineItem.load();
  if (!status) return;
  // Uses the supervisor's port, which claimStart sets for the current start, not the port in the
  // settings.
  const std::string text = statusText(state, appSupervisor.port.load());
  status->setLabel(text);
  if (statusbar::statusIcon* t = appTray.load()) (void)t->setTooltip(text);
}

void trayApp::onServerState(const std::string& state) {
  updateMenu(state);
  if (state != serverState::running || !settings_.openBrowserAtLaunch()) return;
  // Both output readers may report "running" at once: one opening only.
  if (browserOpenedAtLaunch.exchange(true)) return;
  (void)desktop.openBrowser(localURL(appSupervisor.port.load()));
}

void trayApp::openApp() {
  startDetached([this] { openAppNow(); });
}

void trayApp::openAppNow() {
  const std::string state = appSupervisor.currentState();
  // The state is read once. From "stopped" or "error", a start is scheduled and then waits up to
  // openAppWait (30 s by default) for "running". From "starting" or "stopping", it only waits. If
  // the start thread cannot run, nothing is opened.
  if (state == serverState::stopped || state == serverState::error) {
    if (!startDetached([&sup = appSupervisor, port = settings_.port()] { sup.start(port); })) return;
  }
  if (state != serverState::running && !appSupervisor.waitForState(serverState::running, openAppWait)) return;
  (void)desktop.openBrowser(localURL(appSupervisor.port.load()));
}

void trayApp::toggleLaunchAtLogin() {
  statusbar::menuItem* item = launchAtLoginItem.load();
  // The new value comes from the check mark, so the mark and the setting stay in step only while
  // each switch succeeds.
  const bool enable = !item->checked();
  if (!desktop.setLaunchAtLogin(enable)) return;  // the mark and the settings stay as they were
  settings_.setLaunchAtLogin(enable);
  item->setChecked(enable);
  (void)desktop.saveConfig(settings_.load());
}

void trayApp::toggleOpenBrowserAtLaunch() {
  statusbar::menuItem* item = openBrowserItem.load();
  const bool enable = !item->checked();
  settings_.setOpenBrowserAtLaunch(enable);
  item->setChecked(enable);
  (void)desktop.saveConfig(settings_.load());
}

void trayApp::setCheckUpdatesItem(const std::string& label, bool enabled) {
  statusbar::menuItem* item = checkUpdatesItem.load();
  // The updater may report before addUpdateRow has stored the item; such an update is dropped.
  if (!item) return;
  item->setLabel(label);
  item->setDisabled(!enabled);
}

void trayApp::startUpdateActivation() {
  // The icon pointer is taken at click time, and the lambda keeps its own copy of the updater.
  startDetached([u = updater, &sup = appSupervisor, t = appTray.load()] { u->activate(sup, t); });
}

void trayApp::quitApp() {
  // Only removes the icon; stopping the server is left to onExit.
  if (statusbar::statusIcon* t = appTray.load()) t->remove();
}

void trayApp::setTrayIcon() {
  if (statusbar::statusIcon* t = appTray.load()) (void)t->setTemplateImage(trayIconPNG());
}

}  // namespace kestrivale
