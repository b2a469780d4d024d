#include "platform_darwin/app_dirs.h"

#include <limits.h>
#include <unistd.h>

#include "support/env.h"
#include "support/path.h"

namespace kestrivale {

namespace {

Result<std::string> workingDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return tl::unexpected(systemError("getwd"));
  return std::string(buf);
}

// Taken before main runs, as the folder a relative executable path is
// relative to.
const Result<std::string> startDir = workingDir();

}  // namespace

std::string appDataDir() {
  std::string dir = envValue("KESTRIVALE_TRAY_DATA_DIR");
  if (!dir.empty()) return dir;
  std::string home = envValue("HOME");
  std::string base;
  if (!home.empty()) {
    base = home + "/Library/Application Support";
  } else {
    base = envValue("TMPDIR");
    if (base.empty()) base = "/tmp";
  }
  return joinPath({base, "Kestrivale"});
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return failure("cannot find executable path");
  std::string path(buf, static_cast<size_t>(n));
  if (path.front() == '/') return path;
  if (!startDir) return tl::unexpected(startDir.error());
  if (path.rfind("./", 0) == 0) path.erase(0, 2);
  return *startDir + "/" + path;
}

}  // namespace kestrivale
