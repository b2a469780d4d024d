#include "platform_darwin/desktop.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform_darwin/process.h"
#include "platform_darwin/system/system.h"
#include "support/files.h"
#include "support/url.h"

namespace kestrivale {

namespace {

constexpr std::string_view chooseFolderScript =
    "POSIX path of (choose folder with prompt \"Choose a photo folder for Kestrivale\")";
static_assert(chooseFolderScript.size() == 80);

// What osascript prints, on either stream, when the user cancels the dialog.
constexpr std::string_view cancelText = "User canceled";
constexpr std::string_view cancelCode = "(-128)";

// Unicode White_Space, as UTF-8.
constexpr std::string_view unicodeSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

size_t leadingSpace(std::string_view s) {
  for (std::string_view sp : unicodeSpaces)
    if (s.starts_with(sp)) return sp.size();
  return 0;
}

size_t trailingSpace(std::string_view s) {
  for (std::string_view sp : unicodeSpaces)
    if (s.ends_with(sp)) return sp.size();
  return 0;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string describe(const std::string& program, const exitStatus& st) {
  if (!st.waited) return program + ": wait failed";
  if (st.exited) return program + ": exit status " + std::to_string(st.code);
  return program + ": killed by signal " + std::to_string(st.code);
}

// Starts a command that nobody waits for; it is reaped in the background.
Result<void> startDetached(const std::string& program, const std::string& argument) {
  spawnRequest req;
  req.program = program;
  req.args = {program, argument};
  auto pid = spawnProcess(req);
  if (!pid) return passOn(pid);
  reapInBackground(*pid);
  return {};
}

}  // namespace

Result<std::string> selectFolder() {
  int fds[2];
  if (sys::closeOnExecPipe(fds) != 0) return tl::unexpected(systemError("pipe"));
  uniqueFd readEnd(fds[0]);
  uniqueFd writeEnd(fds[1]);

  spawnRequest req;
  req.program = "osascript";
  req.args = {"osascript", "-e", std::string(chooseFolderScript)};
  // One pipe for both streams keeps them in the order written.
  req.stdoutFd = writeEnd.get();
  req.stderrFd = writeEnd.get();
  auto pid = spawnProcess(req);
  writeEnd.reset();  // else the read below never sees the end
  if (!pid) return passOn(pid);

  // A pipe that cannot be read counts as no output.
  std::string output = readAll(readEnd.get()).value_or(std::string());
  readEnd.reset();
  exitStatus st = waitProcess(*pid);
  if (!st.success()) {
    if (output.find(cancelText) != std::string::npos || output.find(cancelCode) != std::string::npos) {
      return std::string();
    }
    return failure(describe(req.program, st));
  }

  std::string path(trimUnicodeSpace(output));
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Result<void> openBrowser(const std::string& url) {
  if (!validLocalURL(url)) return failure("refusing non-local URL");
  return startDetached("open", url);
}

Result<void> launchInstaller(const std::string& path) { return startDetached("open", path); }

std::string escapeAppleScript(const std::string& text) {
  // Equivalent to doubling every backslash first and then escaping quotes.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

void showFatalError(const std::string& title, const std::string& message) {
  std::string script = "display alert \"";
  script += escapeAppleScript(title);
  script += "\" message \"";
  script += escapeAppleScript(message);
  script += "\" as critical";
  spawnRequest req;
  req.program = "osascript";
  req.args = {"osascript", "-e", std::move(script)};
  auto pid = spawnProcess(req);
  // An alert that cannot be shown is skipped: the caller exits either way.
  if (pid) waitProcess(*pid);
}

}  // namespace kestrivale
