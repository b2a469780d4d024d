// The system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

#include "support/error.h"

namespace kestrivale {

// n bytes from getrandom, or its error ("getrandom: reason").
Result<std::string> randomBytes(size_t n);

}  // namespace kestrivale
