#include "support/files.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/path.h"

namespace kestrivale {

uniqueFd& uniqueFd::operator=(uniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void uniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> makeFolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failure(systemError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = makeFolders(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Another writer may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return failure(systemError("mkdir", path, err));
  }
  return {};
}

Result<std::string> readAll(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(systemError("read"));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> readFile(const std::string& path) {
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(systemError("open", path));
  auto data = readAll(fd.get());
  if (!data) return tl::unexpected(systemError("read", path));
  return data;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool waitForInput(int fd, int stopFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0)
    if (errno != EINTR) return false;
  return fds[1].revents == 0;
}

namespace {

// The kernel's own bound on links followed in one lookup.
constexpr int kMaxLinks = 40;

// The temporary file's lock is never waited for: the save runs on the
// main thread, and whoever holds the lock may hold it for good. A few
// quick tries let a save by another process that is nearly done go
// through; after them the file is written in place.
constexpr int kTempLockTries = 5;
constexpr auto kTempLockPause = std::chrono::milliseconds(2);

// Where a write through path lands: the final target of the symbolic links
// at path (which need not exist), or path itself. A relative link is taken
// against the folder of the link, uncleaned, as the kernel does: ".." after
// a linked folder is the real parent. Whatever cannot be read as a link is
// left for the open to report.
std::string linkTarget(std::string path) {
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return path;
    std::string target(buf, static_cast<size_t>(n));
    if (target.front() != '/') {
      const size_t slash = path.rfind('/');
      if (slash != std::string::npos) target.insert(0, path, 0, slash + 1);
    }
    path = std::move(target);
  }
  return path;  // the open then fails with too many links
}

// The folder part of a path, uncleaned.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Result<void> writeInPlace(uniqueFd fd, const std::string& path, std::string_view data) {
  // Only a regular file has a length to cut; a device or a pipe just takes
  // the bytes, as it took them from an open that truncates.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(systemError("stat", path));
  if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) return failure(systemError("truncate", path));
  if (!writeAll(fd.get(), data)) return failure(systemError("write", path));
  if (::close(fd.release()) != 0) return failure(systemError("close", path));
  return {};
}

// A folder that lets no new entry be made, or an old one be replaced.
bool folderRefuses(int err) { return err == EACCES || err == EPERM; }

// Another holder has the lock.
bool busy(const lockFailure& f) { return f.locking && (f.code == EWOULDBLOCK || f.code == EAGAIN); }

}  // namespace

tl::expected<uniqueFd, lockFailure> openLocked(const std::string& path, int lockOp, int attempts, int openFlags) {
  for (int i = 0; i < attempts; ++i) {
    uniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | openFlags, 0600));
    if (!fd) {
      const int err = errno;
      return tl::unexpected(lockFailure{true, err, systemError("open", path, err)});
    }
    if (::flock(fd.get(), lockOp) != 0) {
      const int err = errno;
      return tl::unexpected(lockFailure{false, err, systemError("lock", path, err), true});
    }
    struct stat held {
    }, atPath{};
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &atPath) == 0 && held.st_dev == atPath.st_dev &&
        held.st_ino == atPath.st_ino) {
      return fd;
    }
  }
  return tl::unexpected(lockFailure{false, EAGAIN, systemError("lock", path, EAGAIN)});
}

Result<void> replaceFile(const std::string& path, std::string_view data) {
  const std::string target = linkTarget(path);
  // The in-place write opens the existing file for writing before it
  // truncates: whatever refuses that open refuses the save.
  uniqueFd existing(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  mode_t mode = 0600;
  if (existing) {
    struct stat st {};
    if (::fstat(existing.get(), &st) != 0) return failure(systemError("stat", path));
    // A device or a pipe is written, never replaced by a regular file.
    if (!S_ISREG(st.st_mode)) return writeInPlace(std::move(existing), path, data);
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return failure(systemError("open", path));
  }

  // Where the replacement cannot be made, the in-place write does the
  // save, opening the file as it would have.
  auto inPlace = [&]() -> Result<void> {
    if (!existing) existing.reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!existing) return failure(systemError("open", path));
    return writeInPlace(std::move(existing), path, data);
  };

  const std::string tmp = target + ".tmp";
  // Never written through a link or into anything but a regular file: what
  // else stands at the temporary name is left alone.
  tl::expected<uniqueFd, lockFailure> locked;
  for (int i = 0; i < kTempLockTries; ++i) {
    if (i > 0) std::this_thread::sleep_for(kTempLockPause);
    locked = openLocked(tmp, LOCK_EX | LOCK_NB, kTempLockTries, O_NOFOLLOW);
    if (locked || !busy(locked.error())) break;
  }
  // Whatever keeps the temporary file from being made and locked (no
  // room, no inode, no right to the name, something else standing there,
  // another holder of the lock) is no reason to fail where the in-place
  // write would not.
  if (!locked) {
    // A file system without locks: the temporary file made here goes
    // again. Another holder's stays.
    if (locked.error().locking && !busy(locked.error())) ::unlink(tmp.c_str());
    return inPlace();
  }
  uniqueFd fd = std::move(*locked);
  struct stat tmpStat {};
  if (::fstat(fd.get(), &tmpStat) != 0) return failure(systemError("stat", tmp));
  if (!S_ISREG(tmpStat.st_mode)) {
    fd.reset();
    return inPlace();
  }
  // Removed while still locked, so a save waiting for the lock sees it gone.
  auto failWith = [&](Error e) -> Result<void> {
    ::unlink(tmp.c_str());
    return failure(std::move(e));
  };
  // A file left by another owner, which this user may write but not
  // change: not made here, so it stays as it is.
  if (::fchmod(fd.get(), mode) != 0) return inPlace();
  if (::ftruncate(fd.get(), 0) != 0) return failWith(systemError("truncate", tmp));
  // From here on the old file stays whole whatever fails.
  if (!writeAll(fd.get(), data)) return failWith(systemError("write", tmp));
  if (::fsync(fd.get()) != 0) return failWith(systemError("sync", tmp));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    // A temporary file left from earlier in a folder that no longer takes
    // changes; or a target that no rename can replace (a mount point).
    if ((existing && folderRefuses(err)) || err == EBUSY || err == EXDEV) {
      ::unlink(tmp.c_str());
      return inPlace();
    }
    return failWith(systemError("rename", path, err));
  }
  // Make the rename itself durable; a failure here loses nothing.
  uniqueFd dir(::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace kestrivale
