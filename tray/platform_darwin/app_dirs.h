// Where the program keeps its files, and where its executable lies.
#pragma once

#include <string>

#include "support/error.h"

namespace kestrivale {

// The data directory, computed afresh at each call: KESTRIVALE_TRAY_DATA_DIR
// unchanged when set; else $HOME/Library/Application Support/Kestrivale, or
// with HOME unset $TMPDIR (or /tmp)/Kestrivale, cleaned. Never created here.
std::string appDataDir();

// The path by which the running executable was started, symbolic links
// not resolved and not cleaned; a relative one loses one leading "./" and is
// joined to the working directory the process started in. Fails with
// "cannot find executable path" when the system reports none.
Result<std::string> executablePath();

}  // namespace kestrivale
