// The install sequence: once the server child allows it, stop the child,
// hand the verified image to the system and remove the status icon, which
// ends the tray.
#include "updater/install_sequence.h"

#include <sys/stat.h>

#include "platform_darwin/desktop.h"
#include "updater/core_updater.h"

namespace kestrivale {

std::string updateWaitMessage(const std::vector<std::string>& reasons) {
  std::string message = "Update waits for: ";
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) message += ", ";
    message += reasons[i];
  }
  return message;
}

void coreUpdater::activate(supervisor& sup, statusbar::statusIcon* appTray, std::chrono::milliseconds stopWait) {
  std::string path;
  {
    std::lock_guard lock(mu);
    path = installer;
  }
  // An image that has gone from disk since its check (deleted, the updates
  // folder cleared) cannot be installed: rather than stop the server for
  // nothing, forget it, unless a check has recorded another meanwhile, and
  // check again, which downloads it anew.
  struct stat st {};
  if (!path.empty() && (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
    {
      std::lock_guard lock(mu);
      if (installer == path) installer.clear();
    }
    path.clear();
  }
  // The path decides, not the state: an image verified earlier stays
  // installable after a later check failed.
  if (path.empty()) {
    check();
    return;
  }

  const supervisor::readiness answer = sup.updateReadiness();
  if (!answer.ready) {
    const std::string message = updateWaitMessage(answer.reasons);
    setState("ready", message);
    menu(message, true);
    return;
  }

  auto fail = [this](const std::string& text) {
    setState("error", text);
    menu(text, true);
  };
  sup.stop();
  // A server in "error" has no child (it ended on its own), so stop leaves
  // it there and "stopped" would never come; nothing runs that the image
  // could cut off, so it counts as stopped.
  const bool stopped = sup.currentState() == serverState::error || sup.waitForState(serverState::stopped, stopWait);
  if (!stopped) return fail("Could not stop server for update");
  if (!launchInstaller(path)) return fail("Update launch failed");
  // Neither state nor label changes from here: the tray is on its way out.
  if (appTray) appTray->remove();
}

}  // namespace kestrivale
