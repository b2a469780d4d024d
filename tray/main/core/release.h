// The host platform text and the release server's URLs.
#pragma once

#include <string>

namespace kestrivale {

// The update feed URL: the build-time value until the updater settles it,
// once, at start-up, before any thread that reads it exists.
extern std::string updateFeedURL;

// Operating system, "-", architecture: "darwin-arm64" on the platform the
// product ships for; elsewhere the lower-case system name and amd64 or arm64.
std::string hostReleasePlatform();

// The release base followed by format with "%s" replaced by the platform
// text; empty when the platform text is.
std::string defaultReleaseURL(const std::string& format);

// KESTRIVALE_PLUGIN_CATALOG_URL unchanged, else the build-time catalogue
// URL, else the default one.
std::string resolvedPluginCatalogURL();

}  // namespace kestrivale
