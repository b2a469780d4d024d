// The benchmarks' reading of their own memory figures.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// A "Vm...:" figure of /proc/self/status in KiB, -1 when it is missing.
inline long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}
