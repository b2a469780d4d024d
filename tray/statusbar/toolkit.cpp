#include "statusbar/desktop.h"
#include "statusbar/headless.h"
#include "support/env.h"

namespace kestrivale::statusbar {

// The desktop's tray where there is one, so that a person sees the icon;
// the headless backend everywhere else, which behaves the same.
std::unique_ptr<toolkit> newToolkit() {
  const std::string socket = envValue(kControlSocketVariable);
  if (std::unique_ptr<toolkit> desktop = newDesktopToolkit(socket)) return desktop;
  return std::make_unique<headlessToolkit>(socket);
}

#ifndef KESTRIVALE_DESKTOP_STATUSBAR
std::unique_ptr<toolkit> newDesktopToolkit(const std::string&) { return nullptr; }
#endif

}  // namespace kestrivale::statusbar
