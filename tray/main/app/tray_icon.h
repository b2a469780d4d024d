// The status icon's template image.
#pragma once

#include <vector>

namespace kestrivale {

// A 216-byte PNG, 36 by 36 pixels, 8-bit RGBA: black dots of several sizes
// on a transparent ground, shown at 22 by 22 points. Drawn by
// scripts/make_tray_icon.py.
const std::vector<unsigned char>& trayIconPNG();

}  // namespace kestrivale
