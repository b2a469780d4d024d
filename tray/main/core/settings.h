// The settings file, the runtime directory, the ready marker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/error.h"

namespace kestrivale {

// The settings record, passed by value.
struct config {
  int64_t Port = 4280;
  bool LaunchAtLogin = false;
  bool OpenBrowserAtLaunch = true;
};

// Defaults, then desktop-config.json in the data directory, then
// KESTRIVALE_PORT. Never fails: what cannot be read or decoded is skipped.
config loadConfig();

// Writes the record as the five-line desktop-config.json, whole or not at all.
Result<void> saveConfig(const config& c);

// On a first run (no desktop-config.json), switches launch at login on,
// and only then records it and saves.
void initializeFirstRunDefaults(config& c);
void applyFirstRunDefaults(config& c, const std::function<Result<void>(bool)>& setLaunchAtLogin,
                           const std::function<Result<void>(const config&)>& save);

// The folder holding node-runtime and dist/server.js.
Result<std::string> resolveRuntimeDir();

// The same search with the executable path and the working directory given,
// so that it can be tried without moving the real executable.
Result<std::string> resolveRuntimeDir(const Result<std::string>& executable, const Result<std::string>& workingDir);

// Writes the time in milliseconds since the epoch to KESTRIVALE_TRAY_READY_FILE.
void writeReadyMarker();

// KESTRIVALE_BUNDLED_PLUGIN_REPOSITORY, "" when unset.
std::string bundledPluginsDir();

}  // namespace kestrivale
