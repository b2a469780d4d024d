// The process environment. The program never changes its own environment,
// so reading it from any thread is safe.
#pragma once

#include <string>

namespace kestrivale {

// The variable's value; an unset variable and an empty one both read as "".
std::string envValue(const char* name);

}  // namespace kestrivale
