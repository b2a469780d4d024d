#include "statusbar/headless.h"
#include "support/env.h"

namespace kestrivale::statusbar {

std::unique_ptr<toolkit> newToolkit() { return std::make_unique<headlessToolkit>(envValue(kControlSocketVariable)); }

}  // namespace kestrivale::statusbar
