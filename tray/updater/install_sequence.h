// Pieces of the install sequence that the control service shares.
#pragma once

#include <string>
#include <vector>

namespace kestrivale {

// "Update waits for: " and the reasons joined with ", " (nothing after the
// blank when there are none).
std::string updateWaitMessage(const std::vector<std::string>& reasons);

}  // namespace kestrivale
