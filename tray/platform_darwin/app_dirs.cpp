#include "platform_darwin/app_dirs.h"

#include <limits.h>
#include <sys/auxv.h>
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
  // The path given to exec, links not resolved (/proc/self/exe resolves
  // them), so a runtime beside a link to the program is found.
  const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (!started || !*started) return failure("cannot find executable path");
  std::string path(started);
  if (path.front() == '/') return path;
  if (!startDir) return passOn(startDir);
  if (path.starts_with("./")) path.erase(0, 2);
  return *startDir + "/" + path;
}

}  // namespace kestrivale
