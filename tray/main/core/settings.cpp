#include "main/core/settings.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <optional>

#include "platform_darwin/app_dirs.h"
#include "platform_darwin/launch_agent.h"
#include "support/env.h"
#include "support/files.h"
#include "support/json_fields.h"
#include "support/path.h"

namespace kestrivale {

namespace {

constexpr const char* kConfigFile = "desktop-config.json";

// Joined like tray.lock and tray.log, so all of them share one folder
// whatever the data directory's spelling.
std::string configPath() { return joinPath({appDataDir(), kConfigFile}); }

constexpr std::array<jsonField, 3> kConfigFields{{
    {"port", jsonKind::integer},
    {"launchAtLogin", jsonKind::boolean},
    {"openBrowserAtLaunch", jsonKind::boolean},
}};

void applyConfigText(std::string_view text, config& c) {
  auto scan = scanJsonObject(text, kConfigFields, jsonExtent::wholeText);
  if (!scan || scan->top != jsonObjectScan::topValue::object) return;
  for (const jsonMember& m : scan->members) {
    if (m.wrongKind || !m.value) continue;  // wrong kinds and nulls leave the field as it is
    switch (m.field) {
      case 0:
        c.Port = std::get<int64_t>(*m.value);
        break;
      case 1:
        c.LaunchAtLogin = std::get<bool>(*m.value);
        break;
      case 2:
        c.OpenBrowserAtLaunch = std::get<bool>(*m.value);
        break;
      default:
        break;
    }
  }
}

// An optional sign, then ASCII digits only, within the signed 64-bit range:
// no blanks, no prefixes, no separators. from_chars does the range check.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // from_chars takes a "-" but no "+", so a "+" is dropped and a "-" kept.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  const size_t sign = !plus && !s.empty() && s.front() == '-' ? 1 : 0;
  if (s.size() == sign) return std::nullopt;
  for (char ch : s.substr(sign))
    if (ch < '0' || ch > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string encodeConfig(const config& c) {
  std::string text = "{\n  \"port\": ";
  text += std::to_string(c.Port);
  text += ",\n  \"launchAtLogin\": ";
  text += c.LaunchAtLogin ? "true" : "false";
  text += ",\n  \"openBrowserAtLaunch\": ";
  text += c.OpenBrowserAtLaunch ? "true" : "false";
  text += "\n}";
  return text;
}

Result<std::string> currentWorkingDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return tl::unexpected(systemError("getwd"));
  return std::string(buf);
}

// Follows links; any failure, a denied permission included, reads as absent.
bool entryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

config loadConfig() {
  config c;
  if (auto text = readFile(configPath())) applyConfigText(*text, c);
  if (auto port = parseDecimal(envValue("KESTRIVALE_PORT"))) c.Port = *port;
  return c;
}

Result<void> saveConfig(const config& c) {
  const std::string path = configPath();
  if (auto made = makeFolders(dirName(path)); !made) return made;
  // Written whole or not at all: a cut-off file would read as not
  // well-formed and still count as present, which skips the first run.
  return replaceFile(path, encodeConfig(c));
}

void applyFirstRunDefaults(config& c, const std::function<Result<void>(bool)>& setLaunchAtLogin,
                           const std::function<Result<void>(const config&)>& save) {
  if (!setLaunchAtLogin(true)) return;  // nothing written, so the next start tries again
  c.LaunchAtLogin = true;
  (void)save(c);
}

void initializeFirstRunDefaults(config& c) {
  struct stat st {};
  if (::stat(configPath().c_str(), &st) == 0 || errno != ENOENT) return;
  applyFirstRunDefaults(
      c, [](bool on) { return setLaunchAtLogin(on); }, [](const config& r) { return saveConfig(r); });
}

Result<std::string> resolveRuntimeDir() { return resolveRuntimeDir(executablePath(), currentWorkingDir()); }

Result<std::string> resolveRuntimeDir(const Result<std::string>& executable, const Result<std::string>& workingDir) {
  if (std::string dir = envValue("KESTRIVALE_RUNTIME_DIR"); !dir.empty()) {
    if (dir.front() == '/') return cleanPath(dir);
    if (!workingDir) return passOn(workingDir);
    return joinPath({*workingDir, dir});
  }
  if (!executable) return passOn(executable);
  const std::string exeDir = dirName(*executable);
  const std::string wd = workingDir ? *workingDir : std::string();
  const std::array<std::string, 6> candidates{
      joinPath({wd, "tray-app", "runtime"}),
      joinPath({wd, "runtime"}),
      joinPath({exeDir, "runtime"}),
      joinPath({exeDir, "..", "runtime"}),
      joinPath({exeDir, "resources", "runtime"}),
      joinPath({exeDir, "..", "Resources", "runtime"}),
  };
  for (const std::string& dir : candidates)
    if (entryExists(joinPath({dir, "dist", "server.js"}))) return dir;
  return failure("Kestrivale runtime not found; set KESTRIVALE_RUNTIME_DIR");
}

void writeReadyMarker() {
  const std::string path = envValue("KESTRIVALE_TRAY_READY_FILE");
  if (path.empty()) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  uniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return;
  (void)writeAll(fd.get(), std::to_string(ms.count()));
}

std::string bundledPluginsDir() { return envValue("KESTRIVALE_BUNDLED_PLUGIN_REPOSITORY"); }

}  // namespace kestrivale
