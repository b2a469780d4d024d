#include "platform_darwin/system/system.h"
#include "statusbar/desktop.h"
#include "statusbar/headless.h"
#include "support/env.h"

#ifdef KESTRIVALE_DESKTOP_MODULE
#include <dlfcn.h>
#include <xcb/xcb.h>
#endif

namespace kestrivale::statusbar {

namespace {

#ifdef KESTRIVALE_DESKTOP_MODULE

// Whether an X display can be opened, asked through libxcb loaded for the
// question: neither X's nor Qt's libraries are mapped before a display is
// known to be there.
bool displayOpens() {
  if (envValue("DISPLAY").empty()) return false;
  void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!xcb) return false;
  auto connect = reinterpret_cast<decltype(&xcb_connect)>(::dlsym(xcb, "xcb_connect"));
  auto failed = reinterpret_cast<decltype(&xcb_connection_has_error)>(::dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<decltype(&xcb_disconnect)>(::dlsym(xcb, "xcb_disconnect"));
  bool opens = false;
  if (connect && failed && disconnect) {
    xcb_connection_t* c = connect(nullptr, nullptr);
    opens = failed(c) == 0;
    disconnect(c);
  }
  ::dlclose(xcb);
  return opens;
}

// The desktop module sits beside the program's own file (links resolved),
// wherever it is started from. A module that is missing or cannot load
// (no Qt on this machine) leaves the headless backend, silently.
std::unique_ptr<toolkit> loadDesktop(const std::string& controlSocket) {
  if (!displayOpens()) return nullptr;
  const std::string folder = sys::ownFileFolder();
  if (folder.empty()) return nullptr;
  const std::string path = folder + KESTRIVALE_DESKTOP_MODULE;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return nullptr;
  auto* entry = reinterpret_cast<desktopEntryPoint*>(::dlsym(module, kDesktopEntryPoint));
  // Once Qt is loaded the module stays: its libraries keep exit handlers.
  return std::unique_ptr<toolkit>(entry ? entry(controlSocket.c_str()) : nullptr);
}

#else

std::unique_ptr<toolkit> loadDesktop(const std::string&) { return nullptr; }

#endif

}  // namespace

// The desktop's tray where a display opens, so that a person sees the
// icon; the headless backend everywhere else, which behaves the same.
std::unique_ptr<toolkit> newToolkit() {
  const std::string socket = envValue(kControlSocketVariable);
  if (std::unique_ptr<toolkit> desktop = loadDesktop(socket)) return desktop;
  return std::make_unique<headlessToolkit>(socket);
}

}  // namespace kestrivale::statusbar
