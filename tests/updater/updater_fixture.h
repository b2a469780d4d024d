// What the updater's tests share: libcurl's one-time set-up, the loopback
// feed server, manifests signed with the development key, and environment
// variables set for one test.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/codec.h"
#include "support/http_client.h"
#include "support/test_support.h"
#include "updater/manifest.h"

namespace kvtest {

// curl_global_init before any test, hence before any thread of ours.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
};
inline ::testing::Environment* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// The loopback feed and image server (tests/fixtures/feed_server.js) serving
// the files of a folder.
class FeedServer {
 public:
  explicit FeedServer(const std::string& root, const std::vector<std::string>& tls = {}) {
    std::vector<std::string> argv{KV_NODE, std::string(fixturesDir()) + "/feed_server.js", root};
    if (!tls.empty()) {
      argv.push_back("--tls");
      argv.insert(argv.end(), tls.begin(), tls.end());
    }
    scheme_ = tls.empty() ? "http" : "https";
    Env env;
    env.set("PATH", "/usr/bin:/bin");
    proc_ = std::make_unique<Process>(argv, env);
    if (!proc_->waitForOutput("listening ", 20s))
      throw std::runtime_error("feed server did not start: " + proc_->err());
    const std::string out = proc_->out();
    port_ = std::stoi(out.substr(out.find("listening ") + 10));
  }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by the path (with its query).
  std::string url(const std::string& pathAndQuery) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  // How many requests so far had a URL starting with the given path. The
  // server logs each request as it takes it, in order: once a marker
  // request of our own shows in the log, every earlier one does too.
  int requests(const std::string& pathPrefix) const {
    if (scheme_ == "http") {
      const std::string marker = "/sync-" + std::to_string(++syncs_);
      kestrivale::httpGetRequest req{url(marker), {}, std::chrono::steady_clock::now() + 10s};
      kestrivale::httpGet(req, nullptr, nullptr);
      waitUntil([&] { return proc_->out().find("request GET " + marker + "\n") != std::string::npos; });
    }
    const std::string out = proc_->out();
    const std::string needle = "request GET " + pathPrefix;
    int n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::unique_ptr<Process> proc_;
  std::string scheme_;
  int port_ = 0;
  mutable int syncs_ = 0;
};

inline std::string sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return kestrivale::encodeHex(std::string(reinterpret_cast<char*>(md), len));
}

// Signs a message with the development private key, the pair of the build's
// public key; returns the raw 64-byte signature.
inline std::string signWithDevKey(const std::string& message) {
  const std::string pemPath = std::string(fixturesDir()) + "/keys/dev_update_key.pem";
  std::FILE* f = std::fopen(pemPath.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + pemPath);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) throw std::runtime_error("cannot decode " + pemPath);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t sigLen = sizeof sig;
  bool ok =
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, sig, &sigLen, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("signing failed");
  return std::string(reinterpret_cast<char*>(sig), sigLen);
}

// The manifest's signature over its own signed message.
inline kestrivale::updateManifest signedManifest(kestrivale::updateManifest m) {
  m.Signature = kestrivale::encodeBase64(signWithDevKey(kestrivale::signedMessage(m)));
  return m;
}

// A manifest offering the image that the feed server serves at imagePath.
inline kestrivale::updateManifest manifestFor(const FeedServer& server, const std::string& version,
                                              const std::string& imagePath, const std::string& image) {
  return signedManifest({version, server.url(imagePath), sha256Hex(image), ""});
}

// The manifest as the feed's JSON body.
inline std::string manifestJson(const kestrivale::updateManifest& m) {
  return "{\"version\":\"" + m.Version + "\",\"url\":\"" + m.URL + "\",\"sha256\":\"" + m.SHA256 +
         "\",\"signature\":\"" + m.Signature + "\"}";
}

// A self-signed certificate for 127.0.0.1 that no trust store knows.
inline std::vector<std::string> makeSelfSignedCert(const TempDir& dir) {
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  Env env;
  env.set("PATH", "/usr/bin:/bin");
  RunResult r = run(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      env);
  if (!r.finished || r.code != 0) throw std::runtime_error("openssl req failed: " + r.err);
  return {cert, key};
}

}  // namespace kvtest
