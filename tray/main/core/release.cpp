/*
 * Works out the host platform text and builds the release server's URLs from it.
 */
#include "main/core/release.h"

#include <sys/utsname.h>

#include <cctype>

#include "build_settings.h"
#include "support/env.h"

namespace kestrivale {

std::string updateFeedURL = build::updateFeedURL;

std::string hostReleasePlatform() {
#if defined(__APPLE__) && defined(__aarch64__)
  return "darwin-arm64";
#else
  utsname u{};
  if (::uname(&u) != 0) return {};
  std::string os;
  // Lower-cases the system name, so "Linux" on x86_64 ends as "linux-amd64".
  for (const char* p = u.sysname; *p; ++p) os += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  std::string arch = u.machine;
  if (arch == "x86_64") arch = "amd64";
  else if (arch == "aarch64" || arch == "arm64") arch = "arm64";
  if (os.empty() || arch.empty()) return {};
  return os + "-" + arch;
#endif
}

std::string defaultReleaseURL(const std::string& format) {
  std::string platform = hostReleasePlatform();
  if (platform.empty()) return {};
  std::string path = format;
  // Only the first "%s" is replaced; a format without one is used as it is.
  if (auto at = path.find("%s"); at != std::string::npos) path.replace(at, 2, platform);
  return std::string(build::releaseBaseURL) + path;
}

std::string resolvedPluginCatalogURL() {
  if (std::string v = envValue("KESTRIVALE_PLUGIN_CATALOG_URL"); !v.empty()) return v;
  // An empty build-time value, whose first character is NUL, falls through to the default.
  if (*build::pluginCatalogURL) return build::pluginCatalogURL;
  return defaultReleaseURL("plugins/v1/stable/%s/catalog.json");
}

}  // namespace kestrivale
