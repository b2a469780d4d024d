// The signed update manifest: checking it, and fetching the installer image
// it names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "support/error.h"

namespace kestrivale {

// The feed's manifest, four texts as decoded from its JSON.
struct updateManifest {
  std::string Version;    // "version"
  std::string URL;        // "url": the installer disk image
  std::string SHA256;     // "sha256": 64 hex digits, either case
  std::string Signature;  // "signature": standard Base64 of the Ed25519 signature
  friend bool operator==(const updateManifest&, const updateManifest&) = default;
};

// Most a download reads of the image's body: 2 GiB.
inline constexpr uint64_t kMaxInstallerBytes = uint64_t{1} << 31;

// The bytes the signature covers: version, LF, URL, LF, lower-cased checksum.
std::string signedMessage(const updateManifest& m);

// Whether the manifest may be acted on: its URL comes over https or from the
// loopback host, and its signature verifies with the release key (given in
// standard Base64). The first failing rule's error is returned.
Result<void> verifyManifest(const updateManifest& m, std::string_view publicKey = build::updatePublicKey);

// Fetches the image into appDataDir()/updates as "Kestrivale-<version>.dmg",
// checking its SHA-256 on the way, and returns the image's path. The whole
// transfer must end before the deadline; at most maxBytes of the body are
// read.
Result<std::string> downloadInstaller(std::chrono::steady_clock::time_point deadline, const updateManifest& m,
                                      uint64_t maxBytes = kMaxInstallerBytes);

}  // namespace kestrivale
