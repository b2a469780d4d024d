// The two URL rules: the browser opens only http on 127.0.0.1, and an update
// image comes over https or from the loopback host. Each accepted text is
// checked against the rule read straight off its characters.
#include <string>

#include "fuzz_support.h"
#include "support/url.h"
#include "updater/manifest.h"

namespace {

using kvfuzz::require;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The host and port of "scheme://userinfo@host:port/...", read off the text.
std::string_view hostAndPort(std::string_view url) {
  const size_t start = url.find("//") + 2;
  std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

bool hostIs(std::string_view url, std::string_view host) {
  const std::string_view hp = hostAndPort(url);
  if (!hp.starts_with(host)) return false;
  const std::string_view port = hp.substr(host.size());
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return port.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// The manifest's URL rule as verifyManifest applies it; the signature is
// left out, so any other failure means the URL passed.
bool updateURLAllowed(std::string_view url) {
  const kestrivale::Result<void> verified = kestrivale::verifyManifest({"", std::string(url), "", ""});
  return verified || verified.error().text != "update URL must use HTTPS";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url = kvfuzz::asText(data, size);

  if (auto parsed = kestrivale::parseURL(url); parsed && parsed->hasAuthority) {
    require(parsed->host.find_first_of("/?#@") == std::string::npos, "a host holds no delimiter");
    require(parsed->port.find_first_not_of("0123456789") == std::string::npos, "a port is digits only");
  }

  const bool local = kestrivale::validLocalURL(url);
  if (local) {
    require(!hasControl(url), "a local URL holds no control character");
    require(lower(url).starts_with("http://"), "a local URL is http");
    require(hostIs(url, "127.0.0.1"), "a local URL's host is 127.0.0.1");
    require(updateURLAllowed(url), "a local URL passes the update URL rule");
    std::string upper(url);
    for (size_t i = 0; i < 4; ++i) upper[i] = static_cast<char>(upper[i] & ~0x20);
    require(kestrivale::validLocalURL(upper), "a local URL's scheme may be in capitals");
    require(kestrivale::validLocalURL(std::string(url) + "/x"), "a path after a local URL keeps it local");
  }

  if (updateURLAllowed(url)) {
    require(!hasControl(url), "an update URL holds no control character");
    const bool https = lower(url).starts_with("https:");
    require(https || hostIs(url, "127.0.0.1") || hostIs(url, "localhost"),
            "an update URL is https or on the loopback host");
  }
  return 0;
}
