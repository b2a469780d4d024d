// The update feed's manifest: decoded whole and in pieces as the check reads
// it, then verified under the build's key, and its versions compared.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "build_settings.h"
#include "fuzz_support.h"
#include "support/codec.h"
#include "support/url.h"
#include "updater/core_updater.h"

namespace {

using kvfuzz::require;

// The development key's private half signs manifests here, as the release
// key does for real ones; only when the build carries its public half.
EVP_PKEY* signingKey = nullptr;

void loadSigningKey() {
  std::FILE* f = std::fopen(KV_FIXTURES_DIR "/keys/dev_update_key.pem", "r");
  if (!f) return;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (key && EVP_PKEY_get_raw_public_key(key, pub, &len) == 1 && len == sizeof pub &&
      kestrivale::encodeBase64(std::string(reinterpret_cast<char*>(pub), len)) == kestrivale::build::updatePublicKey) {
    signingKey = key;
    return;
  }
  EVP_PKEY_free(key);
}

std::string sign(const std::string& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  const bool ok =
      ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, signingKey) == 1 &&
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  require(ok, "the development key signs");
  return std::string(reinterpret_cast<char*>(sig), len);
}

// The URL rule read off its definition: https, or the loopback host by name.
bool urlAllowed(const std::string& url) {
  auto u = kestrivale::parseURL(url);
  return u && (u->scheme == "https" || u->host == "127.0.0.1" || u->host == "localhost");
}

// The manifest, or none when the body is refused: the check shows every
// refusal alike ("Invalid update feed"), so the error's text is not compared.
std::optional<kestrivale::updateManifest> decodeWhole(std::string_view body) {
  auto m = kestrivale::decodeManifest(body);
  if (!m) return std::nullopt;
  return std::move(*m);
}

void verifyRules(const kestrivale::updateManifest& m) {
  const kestrivale::Result<void> verified = kestrivale::verifyManifest(m);
  const bool allowed = urlAllowed(m.URL);
  require(allowed == (verified || verified.error().text != "update URL must use HTTPS"), "the URL rule decides first");
  if (!verified) {
    const std::string& text = verified.error().text;
    require(text == "update URL must use HTTPS" || text == "invalid manifest signature" ||
                text.starts_with("illegal base64 data at input byte "),
            "verification fails with one of its own errors (the build's key is good)");
  }
  if (!signingKey || !allowed) return;

  const std::string message = kestrivale::signedMessage(m);
  const std::string sig = sign(message);
  if (verified) require(kestrivale::decodeBase64(m.Signature) == sig, "only the key's own signature verifies");

  kestrivale::updateManifest signedM = m;
  signedM.Signature = kestrivale::encodeBase64(sig);
  require(kestrivale::verifyManifest(signedM).has_value(), "a manifest signed with the key verifies");

  // The checksum is signed lower-cased; its letter case does not matter.
  kestrivale::updateManifest upper = signedM;
  for (char& c : upper.SHA256)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  require(kestrivale::verifyManifest(upper).has_value(), "the checksum's letter case is not signed");

  // A byte more in the version is another message.
  kestrivale::updateManifest longer = signedM;
  longer.Version += '\n';
  require(kestrivale::verifyManifest(longer) == kestrivale::failure("invalid manifest signature"),
          "a changed version fails the signature");
}

void versionRules(const std::array<std::string_view, 3>& v) {
  using kestrivale::compareVersions;
  for (std::string_view a : v) {
    require(compareVersions(a, a) == 0, "a version equals itself");
    if (!a.starts_with('v')) require(compareVersions("v" + std::string(a), a) == 0, "one leading v is dropped");
    for (std::string_view b : v) {
      const int ab = compareVersions(a, b);
      require(ab >= -1 && ab <= 1, "a comparison gives -1, 0 or +1");
      require(ab == -compareVersions(b, a), "comparison is antisymmetric");
      for (std::string_view c : v)
        if (ab <= 0 && compareVersions(b, c) <= 0) require(compareVersions(a, c) <= 0, "comparison is transitive");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loadSigningKey();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = kvfuzz::asText(data, size);
  kvfuzz::requireWholeEqualsPieces(body, kestrivale::kMaxManifestBytes, decodeWhole);
  const auto m = decodeWhole(body);
  if (!m) return 0;
  for (const std::string* f : {&m->Version, &m->URL, &m->SHA256, &m->Signature})
    require(kestrivale::validUTF8(*f), "a manifest field is text");
  verifyRules(*m);
  versionRules({m->Version, m->SHA256, kestrivale::build::appVersion});
  return 0;
}
