#include "platform_darwin/single_instance.h"

#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "platform_darwin/app_dirs.h"
#include "support/files.h"
#include "support/path.h"

namespace kestrivale {

namespace {

// Written once by a successful acquire and read once by release, both on
// the main thread.
int lockFile = -1;
std::string lockPath;

// Each new try means a holder left between our open and our lock.
constexpr int kLockAttempts = 5;

}  // namespace

Result<void> acquireSingleInstance() {
  const std::string path = joinPath({appDataDir(), "tray.lock"});
  if (auto made = makeFolders(dirName(path)); !made) return made;
  // Never truncate on open: a refused start must leave the holder's pid.
  auto locked = openLocked(path, LOCK_EX | LOCK_NB, kLockAttempts);
  if (!locked) {
    if (locked.error().opening) return failure(locked.error().error);
    return failure("Kestrivale tray is already running");
  }
  const int fd = locked->release();
  lockFile = fd;
  lockPath = path;
  // The pid is informative only: failures here leave the lock held.
  [[maybe_unused]] int truncated = ::ftruncate(fd, 0);
  const std::string pid = std::to_string(::getpid());
  [[maybe_unused]] ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  return {};
}

void releaseSingleInstance() {
  if (lockFile < 0) return;
  // Delete while still locked, so no new instance can lock the doomed file.
  ::unlink(lockPath.c_str());
  ::flock(lockFile, LOCK_UN);
  ::close(lockFile);
  lockFile = -1;
  lockPath.clear();
}

}  // namespace kestrivale
