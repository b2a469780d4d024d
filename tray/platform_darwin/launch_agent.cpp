/*
 * Launch at login is kept as one property-list file, and that file existing is what "on" means.
 * The one-argument setter looks up the running executable only when turning on, then defers to the
 * two-argument form. That form either deletes the file, or checks the path and writes the whole
 * file at once. The file is agentHead, then the escaped executable path, then agentTail.
 */
#include "platform_darwin/launch_agent.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform_darwin/app_dirs.h"
#include "support/env.h"
#include "support/files.h"
#include "support/markup.h"
#include "support/path.h"

namespace kestrivale {

namespace {

// The executable path is the only part that varies, and it lands as the single ProgramArguments
// string between this head and agentTail.
constexpr std::string_view agentHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
    "<plist version=\"1.0\">"
    "<dict>"
    "<key>Label</key>"
    "<string>com.kestrivale.desktop</string>"
    "<key>ProgramArguments</key>"
    "<array>"
    "<string>";

constexpr std::string_view agentTail =
    "</string>"
    "</array>"
    "<key>RunAtLoad</key>"
    "<true/>"
    "</dict>"
    "</plist>";

static_assert(agentHead.size() == 264);
static_assert(agentTail.size() == 59);

constexpr std::string_view diskImagePrefix = "/Volumes/";

}  // namespace

std::string launchAgentPath() {
  // With HOME unset or empty the path stays relative to the working directory.
  return joinPath({envValue("HOME"), "Library", "LaunchAgents", "com.kestrivale.desktop.plist"});
}

bool launchAtLoginEnabled() {
  struct stat st {};
  return ::stat(launchAgentPath().c_str(), &st) == 0;
}

std::string launchAgentContents(const std::string& executable) {
  std::string out;
  out.reserve(agentHead.size() + executable.size() + agentTail.size() + 16);
  out += agentHead;
  appendEscapedMarkup(out, executable);
  out += agentTail;
  return out;
}

Result<void> setLaunchAtLogin(bool enabled) {
  // Turning off needs no executable, so a failing executablePath cannot block it.
  if (!enabled) return setLaunchAtLogin(false, std::string());
  auto exe = executablePath();
  if (!exe) return passOn(exe);
  return setLaunchAtLogin(true, *exe);
}

Result<void> setLaunchAtLogin(bool enabled, const std::string& executable) {
  const std::string path = launchAgentPath();
  if (!enabled) {
    // errno is read only after remove failed; ENOENT means the file was already gone, so turning
    // off succeeds.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return failure(systemError("remove", path));
    return {};
  }
  // A login item on a mounted image would vanish with the image.
  if (cleanPath(executable).starts_with(diskImagePrefix)) {
    return failure("cannot enable launch at login from a mounted disk image");
  }
  // Makes the LaunchAgents folder when it is missing.
  if (auto made = makeFolders(dirName(path)); !made) return made;
  // Whole or not at all: a half-written agent file would still count as on.
  return replaceFile(path, launchAgentContents(executable));
}

}  // namespace kestrivale
