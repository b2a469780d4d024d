// File helpers shared by every writer of the program: folders 0700, files
// 0600, every descriptor close-on-exec.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace kestrivale {

// Creates the folder and every missing parent with mode 0700; folders that
// exist keep their mode. A path that exists but is no folder fails.
Result<void> makeFolders(const std::string& path);

// Reads a descriptor to its end.
Result<std::string> readAll(int fd);

// Reads a whole regular file.
Result<std::string> readFile(const std::string& path);

// Replaces the file at path with data as a whole or not at all, wherever
// that can be done as the in-place write would act: a symbolic link at path
// is written through (its final target is replaced and the link stays; a
// dangling link creates its target); an existing file that cannot be opened
// for writing is refused; the file keeps its permission bits (a new one gets
// 0600). The bytes go to one fixed temporary name beside the target (not
// ending in the target's suffix), locked from its opening to the rename
// since other processes may save the same file, and are flushed before the
// rename. The lock is never waited for beyond a few quick tries. Wherever
// the replacement cannot be made, the file is written in place: the
// temporary file cannot be made (a folder that takes no new file, no room,
// a name taken by another owner's file or by something other than a
// regular file, which is never written through nor removed), its lock is
// held by another or the file system has none, or no rename can replace
// the target (a mount point). A failed write of the temporary file fails
// the save and leaves the old file whole. The folder must exist.
Result<void> replaceFile(const std::string& path, std::string_view data);

// Writes all of data to fd, going on after short writes and EINTR. False
// with errno set: callers name the file in the reason, or test errno.
bool writeAll(int fd, std::string_view data);

// Waits, going on after EINTR, until fd has input (or has hung up or
// failed) while stopFd has none. False once stopFd is readable, or when
// poll fails.
bool waitForInput(int fd, int stopFd);

// Closes a descriptor in a destructor unless released.
class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(uniqueFd&& o) noexcept : fd_(o.release()) {}
  uniqueFd& operator=(uniqueFd&& o) noexcept;
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Why openLocked holds nothing: the open failed (code is its errno), or
// the lock was refused or kept escaping.
struct lockFailure {
  bool opening = false;
  int code = 0;
  Error error;
  bool locking = false;  // flock itself failed (not a holder that kept escaping)
};

// Opens path read-write, close-on-exec and with openFlags (creating it with
// mode 0600 when missing, never truncating), and takes flock(lockOp) on it. A holder that
// deletes or replaces the file before unlocking leaves the lock on a file
// nobody else opens, so the file locked must still be the one at path;
// otherwise it opens again, up to `attempts` times in all.
tl::expected<uniqueFd, lockFailure> openLocked(const std::string& path, int lockOp, int attempts, int openFlags = 0);

}  // namespace kestrivale
