// Work handed to the desktop through its command-line tools, osascript and
// open, found through PATH and run without a shell.
#pragma once

#include <string>

#include "support/error.h"

namespace kestrivale {

// The native folder chooser. The chosen folder's path without its trailing
// slash ("/" stays), "" when the user cancels, or the command's failure.
Result<std::string> selectFolder();

// Opens a local server URL in the browser; anything but http on 127.0.0.1
// is refused with "refusing non-local URL". Does not wait for the command.
Result<void> openBrowser(const std::string& url);

// Opens the installer image with its default application. Does not wait.
Result<void> launchInstaller(const std::string& path);

// The critical alert; returns once it is dismissed. Failures are ignored.
void showFatalError(const std::string& title, const std::string& message);

// The AppleScript string-literal escaping of the alert's texts.
std::string escapeAppleScript(const std::string& text);

}  // namespace kestrivale
