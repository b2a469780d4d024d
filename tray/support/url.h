// A small parser for the authority of absolute URLs. The two URL rules of the
// program (the browser only ever opens the local server; update images come
// over https or from the loopback host) are decided on the host alone, so the
// parser follows the URL grammar strictly where it decides what the host is,
// and accepts any path, query and fragment.
// Beside it, the percent escapes of URLs and the target of an HTTP request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrivale {

struct parsedURL {
  std::string scheme;  // lower-cased; empty when the text has none
  bool hasAuthority = false;
  std::string userinfo;  // without its "@"
  std::string host;      // without the port and the brackets of an IPv6 literal
  std::string port;      // digits only, possibly empty
};

// Parses a URL: an optional scheme and ":", then "//" and an authority
// (user information ending at the last "@", the host, an optional ":" and
// digits), then any path, query and fragment. Fails on control characters,
// a port with anything but digits, characters a host or user information may
// not hold, and an IPv6 literal that is not one.
std::optional<parsedURL> parseURL(std::string_view text);

// The browser is only ever pointed at the local server: scheme http (any
// letter case) and host exactly 127.0.0.1.
bool validLocalURL(std::string_view url);

// Percent escapes made whole again; nullopt when one is cut off or holds a
// character that is not a hexadecimal digit.
std::optional<std::string> percentDecode(std::string_view s);

// Every byte that keep refuses becomes a percent sign and two hexadecimal
// digits from hex.
template <class Keep>
std::string percentEncode(std::string_view s, const char (&hex)[17], Keep keep) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// The target of an HTTP request line.
struct requestTarget {
  std::string path;      // percent-decoded
  std::string rawQuery;  // as sent, without its "?"
};

// Origin form ("/path?query") or absolute form ("http://host/path?query");
// nullopt for any other form or a path whose escapes do not decode.
std::optional<requestTarget> parseRequestTarget(std::string_view target);

}  // namespace kestrivale
