// The desktop backend of the status-bar toolkit: the layer's model drawn as
// a system-tray icon with its menu (Qt's QSystemTrayIcon, which speaks
// StatusNotifierItem where the desktop has a host and XEmbed otherwise).
// It is a module beside the program, loaded only where an X display opens,
// so that a tray without a display maps no Qt library and a machine
// without Qt runs the headless backend. The module uses the layer that the
// program exports to it.
#pragma once

#include <memory>
#include <string>

#include "statusbar/status_bar.h"

namespace kestrivale::statusbar {

// The module's entry point, by name and type: the toolkit, owned by the
// caller, or nullptr when the display cannot be opened after all.
inline constexpr const char* kDesktopEntryPoint = "kestrivaleDesktopToolkit";
using desktopEntryPoint = toolkit*(const char* controlSocket);

// Inside the module: the toolkit, whether or not a system tray is there yet
// (the icon shows once one appears). Only for a display already seen to
// open, as the loader has: Qt ends the process when it cannot reach one.
// controlSocket: the test interface's socket path; empty for none.
std::unique_ptr<toolkit> newDesktopToolkit(const std::string& controlSocket);

}  // namespace kestrivale::statusbar
