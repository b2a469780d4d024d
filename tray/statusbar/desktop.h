// The desktop backend of the status-bar toolkit: the layer's model drawn as
// a system-tray icon with its menu (Qt's QSystemTrayIcon, which speaks
// StatusNotifierItem where the desktop has a host and XEmbed otherwise).
#pragma once

#include <memory>
#include <string>

#include "statusbar/status_bar.h"

namespace kestrivale::statusbar {

// The toolkit when an X display can be opened and a system tray is there
// on it; nullptr otherwise, or in a build without the backend.
// controlSocket: the test interface's socket path; empty for none.
std::unique_ptr<toolkit> newDesktopToolkit(const std::string& controlSocket);

}  // namespace kestrivale::statusbar
