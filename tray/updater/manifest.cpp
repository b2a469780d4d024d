#include "updater/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>

#include "platform_darwin/app_dirs.h"
#include "support/codec.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/path.h"
#include "support/url.h"

namespace kestrivale {

namespace {

struct pkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct mdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool urlAllowed(const std::string& url) {
  auto u = parseURL(url);
  if (!u) return false;
  if (u->scheme == "https") return true;
  // Loopback images are for local testing of the updater; byte-exact hosts
  // only, so no other spelling of a host sneaks in over plain http.
  return u->host == "127.0.0.1" || u->host == "localhost";
}

bool ed25519Verify(std::string_view key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, pkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, mdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Pure Ed25519: no digest of the message first.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The image being downloaded: its part file and the hash of what went in.
struct installerFile {
  std::string version;
  uint64_t maxBytes = 0;
  std::unique_ptr<EVP_MD_CTX, mdCtxDeleter> sha;
  std::string part;
  uniqueFd fd;
  std::optional<Error> setupError;  // folder or part file
  std::optional<Error> writeError;
  uint64_t written = 0;

  // The folder and the file are made only once a 200 answer is in.
  bool open(const httpHead& head) {
    if (head.status != 200) return false;
    const std::string folder = joinPath({appDataDir(), "updates"});
    if (auto made = makeFolders(folder); !made) {
      setupError = made.error();
      return false;
    }
    part = joinPath({folder, "Kestrivale-" + version + ".dmg.part"});
    fd.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
      setupError = systemError("open", part);
      return false;
    }
    return true;
  }

  // One pass through curl's buffer into the file and the hash; a body past
  // the cap is cut there, and its checksum then fails.
  bool append(std::string_view data) {
    const uint64_t room = maxBytes - written;
    if (data.size() > room) data = data.substr(0, static_cast<size_t>(room));
    if (!writeAll(fd.get(), data)) {
      writeError = systemError("write", part);
      return false;
    }
    if (EVP_DigestUpdate(sha.get(), data.data(), data.size()) != 1) {
      writeError = Error{"SHA-256 failed"};
      return false;
    }
    written += data.size();
    return written < maxBytes;
  }

  // Closes the part file; when the copy or the close failed, it goes.
  Result<void> close(const std::optional<Error>& transferError) {
    std::optional<Error> copyError = writeError ? writeError : transferError;
    std::optional<Error> closeError;
    if (::close(fd.release()) != 0) closeError = systemError("close", part);
    if (!copyError && !closeError) return {};
    ::unlink(part.c_str());
    return failure(copyError ? *copyError : *closeError);
  }

  // Whether the hash of what went in is the hex checksum given.
  bool matches(const std::string& sha256) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_DigestFinal_ex(sha.get(), digest, &digestLen) != 1) digestLen = 0;
    auto want = decodeHex(sha256);
    return want && want->size() == 32 && digestLen == 32 && CRYPTO_memcmp(want->data(), digest, 32) == 0;
  }
};

// Gives the checked part file its final name.
Result<std::string> moveIntoPlace(const std::string& part) {
  const std::string finalPath = part.substr(0, part.size() - std::string_view(".part").size());
  // Whatever stands there goes, a file or an empty folder (remove() takes
  // both): an image of the same version is replaced. A failure shows in the
  // rename.
  ::remove(finalPath.c_str());
  if (::rename(part.c_str(), finalPath.c_str()) != 0) return tl::unexpected(systemError("rename", part));
  return finalPath;
}

}  // namespace

std::string signedMessage(const updateManifest& m) {
  std::string msg = m.Version;
  msg += '\n';
  msg += m.URL;
  msg += '\n';
  for (char c : m.SHA256) msg += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return msg;
}

Result<void> verifyManifest(const updateManifest& m, std::string_view publicKey) {
  if (!urlAllowed(m.URL)) return failure("update URL must use HTTPS");
  auto key = decodeBase64(publicKey);
  if (!key || key->size() != 32) return failure("invalid update public key");
  auto sig = decodeBase64(m.Signature);
  if (!sig) return passOn(sig);
  if (sig->size() != 64 || !ed25519Verify(*key, *sig, signedMessage(m))) return failure("invalid manifest signature");
  return {};
}

Result<std::string> downloadInstaller(std::chrono::steady_clock::time_point deadline, const updateManifest& m,
                                      uint64_t maxBytes) {
  // The version names the file: it must not lead out of the folder or cut
  // the name short.
  if (m.Version.find('/') != std::string::npos || m.Version.find('\0') != std::string::npos)
    return failure("invalid update version");

  installerFile file;
  file.version = m.Version;
  file.maxBytes = maxBytes;
  file.sha.reset(EVP_MD_CTX_new());
  if (!file.sha || EVP_DigestInit_ex(file.sha.get(), EVP_sha256(), nullptr) != 1)
    return failure("cannot start SHA-256");

  httpGetRequest request;
  request.url = m.URL;
  request.deadline = deadline;
  httpGetOutcome out = httpGet(
      request, [&](const httpHead& head) { return file.open(head); },
      [&](std::string_view data) { return file.append(data); });

  if (!out.head) return failure(out.error.value_or(Error{"no answer to the download request"}));
  if (out.head->status != 200) return failure("download returned " + out.head->statusText());
  if (file.setupError) return failure(*file.setupError);
  if (auto closed = file.close(out.error); !closed) return passOn(closed);
  if (!file.matches(m.SHA256)) {
    ::unlink(file.part.c_str());
    return failure("update checksum mismatch");
  }
  return moveIntoPlace(file.part);
}

}  // namespace kestrivale
