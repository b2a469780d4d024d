// File helpers shared by every writer of the program: folders 0700, files
// 0600, every descriptor close-on-exec.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace kestrivale {

// Creates the folder and every missing parent with mode 0700; folders that
// exist keep their mode. A path that exists but is no folder fails.
Status makeFolders(const std::string& path);

// Reads a descriptor to its end.
Result<std::string> readAll(int fd);

// Reads a whole regular file.
Result<std::string> readFile(const std::string& path);

// Replaces the file at path with data as a whole or not at all: the bytes go
// to a temporary file in the same folder (whose name never ends in the
// final name's suffix), are flushed to disk and renamed over the old file.
// A new file gets mode 0600, an existing one keeps its permission bits. The
// temporary file is removed on every failure. The folder must exist.
Status replaceFile(const std::string& path, std::string_view data);

// Writes all of data to fd, going on after short writes and EINTR.
bool writeAll(int fd, std::string_view data);

// Closes a descriptor in a destructor unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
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

}  // namespace kestrivale
