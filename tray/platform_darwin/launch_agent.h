// Launch at login as a per-user launch agent: on exactly while the agent's
// property list exists.
#pragma once

#include <string>

#include "support/error.h"

namespace kestrivale {

// $HOME/Library/LaunchAgents/com.kestrivale.desktop.plist; with HOME unset
// or empty, the same three elements relative to the working directory.
std::string launchAgentPath();

// Whether the agent file exists (following links); any failure reads as off.
bool launchAtLoginEnabled();

// On: writes the agent file naming the running executable (refused for an
// executable under /Volumes/). Off: removes it; a missing file is success.
Result<void> setLaunchAtLogin(bool enabled);

// The same, with the executable path given, for callers that know it.
Result<void> setLaunchAtLogin(bool enabled, const std::string& executable);

// The agent file's exact bytes for an executable path.
std::string launchAgentContents(const std::string& executable);

}  // namespace kestrivale
