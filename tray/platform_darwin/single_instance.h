// One tray per data directory, through an advisory lock on tray.lock.
#pragma once

#include "support/error.h"

namespace kestrivale {

// Takes the lock on tray.lock in the data directory and writes our process
// id into it. Fails with "Kestrivale tray is already running" when another
// process holds it, or with the file system's error.
Result<void> acquireSingleInstance();

// Deletes tray.lock while still holding the lock, then gives it up. Does
// nothing without a successful acquire.
void releaseSingleInstance();

}  // namespace kestrivale
