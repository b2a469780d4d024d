/*
 * Reads one environment variable; an unset variable gives an empty string.
 */
#include "support/env.h"

#include <cstdlib>

namespace kestrivale {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace kestrivale
