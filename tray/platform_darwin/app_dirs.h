// Where the program keeps its files, and where its executable lies.
#pragma once

#include <string>

#include "support/error.h"

namespace kestrivale {

// The data directory, computed afresh at each call: KESTRIVALE_TRAY_DATA_DIR
// unchanged when set; else $HOME/Library/Application Support/Kestrivale, or
// with HOME unset $TMPDIR (or /tmp)/Kestrivale, cleaned. Never created here.
std::string appDataDir();

// The path of the running executable as the system reports it; a relative
// report is joined to the working directory the process started in.
// Fails with "cannot find executable path".
Result<std::string> executablePath();

}  // namespace kestrivale
