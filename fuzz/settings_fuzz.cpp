// The settings file: whatever it holds, loading gives a record, and that
// record, saved and loaded again, comes back unchanged.
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "main/core/settings.h"

namespace {

std::string settingsFile;

bool operator==(const kestrivale::config& a, const kestrivale::config& b) {
  return a.Port == b.Port && a.LaunchAtLogin == b.LaunchAtLogin && a.OpenBrowserAtLaunch == b.OpenBrowserAtLaunch;
}

void writeSettings(std::string_view text) {
  std::ofstream out(settingsFile, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  kvfuzz::require(out.good(), "the settings file can be written");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Saving syncs the file to disk: scripts/fuzz puts TMPDIR in memory.
  const std::string dir = kvfuzz::scratchFolder("settings");
  ::setenv("KESTRIVALE_TRAY_DATA_DIR", dir.c_str(), 1);
  ::unsetenv("KESTRIVALE_PORT");
  settingsFile = dir + "/desktop-config.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kvfuzz::asText(data, size);
  writeSettings(text);
  const kestrivale::config loaded = kestrivale::loadConfig();

  // White space after the value changes nothing; and no JSON text ends in a
  // NUL byte, so with one added nothing applies.
  writeSettings(std::string(text) + " \t\r\n");
  kvfuzz::require(kestrivale::loadConfig() == loaded, "white space after the text changes nothing");
  writeSettings(std::string(text) + '\0');
  kvfuzz::require(kestrivale::loadConfig() == kestrivale::config{}, "a text with a NUL after it applies nothing");

  kvfuzz::require(kestrivale::saveConfig(loaded).has_value(), "the record can be saved");
  kvfuzz::require(kestrivale::loadConfig() == loaded, "a saved record loads as it was");

  // Values the text itself cannot reach: the whole range of the port.
  if (size >= 8) {
    kestrivale::config c;
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) bits = bits << 8 | data[i];
    c.Port = static_cast<int64_t>(bits);
    c.LaunchAtLogin = (data[0] & 1) != 0;
    c.OpenBrowserAtLaunch = (data[1] & 1) != 0;
    kvfuzz::require(kestrivale::saveConfig(c).has_value(), "the record can be saved");
    kvfuzz::require(kestrivale::loadConfig() == c, "a saved record loads as it was");
  }
  return 0;
}
