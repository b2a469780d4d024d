// The module's one entry point, found by name once the program has loaded
// it: the desktop toolkit, owned by the caller.
#include "statusbar/desktop.h"

extern "C" kestrivale::statusbar::toolkit* kestrivaleDesktopToolkit(const char* controlSocket) {
  return kestrivale::statusbar::newDesktopToolkit(controlSocket).release();
}
