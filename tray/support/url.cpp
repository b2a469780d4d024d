/*
 * Reads URL text far enough to tell the scheme, user information, host and port, and decodes the
 * targets of HTTP request lines. parseURL cuts the fragment, reads the scheme, cuts the query and
 * hands the authority to parseHost, which vets the bytes with validHostChars before it splits host
 * from port. parseRequestTarget reduces either target form to a path decoded by percentDecode and
 * a raw query.
 */
#include "support/url.h"

#include <arpa/inet.h>

#include <cctype>

#include "support/codec.h"

namespace kestrivale {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return hexValue(c) >= 0; }

// Letters, digits, "-._~" and "!$&'()*+,;=": what every part of an
// authority may hold as it stands.
bool isUnreservedOrSubDelim(char c) {
  return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() != ':') return false;
  for (char c : p.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

// Unreserved characters, sub-delimiters, ":" and "@"; escapes must be whole.
bool validUserinfo(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isUnreservedOrSubDelim(c) || c == ':' || c == '@') continue;
    if (c != '%') return false;
    // A "%" must be followed by two hexadecimal digits; "%4" at the end or "%G1" fails the whole
    // user information.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a host (with its port) may hold: unreserved, sub-delimiters,
// ":", the brackets, "<", ">" and the double quote; any byte above 0x7f; "%"
// only to escape such a byte (or as "%25", the zone separator of an IPv6
// literal).
bool validHostChars(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80 || isUnreservedOrSubDelim(c)) continue;
    switch (c) {
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        continue;
      case '%':
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
        // An escape whose first digit is below 8 stands for an ASCII byte, which must appear as
        // itself: "%C3" passes, "%41" fails, and "%25" is the only exception.
        if (hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
        i += 2;
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool parseHost(std::string_view hostport, parsedURL& out) {
  if (!validHostChars(hostport)) return false;
  if (!hostport.empty() && hostport.front() == '[') {
    // The last "]" closes the literal, so only an optional ":" and digits may follow it:
    // "[::1]:8080" gives port "8080".
    size_t close = hostport.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view colonPort = hostport.substr(close + 1);
    if (!validOptionalPort(colonPort)) return false;
    std::string_view literal = hostport.substr(1, close - 1);
    // inet_pton sees only the part before "%25": for "fe80::1%25en0" it checks "fe80::1", while
    // host keeps the zone.
    std::string_view addr = literal.substr(0, literal.find("%25"));
    std::string a(addr);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
    out.host = std::string(literal);
    if (!colonPort.empty()) out.port = std::string(colonPort.substr(1));
    return true;
  }
  // Without brackets the last colon splits off the port: "example:80" gives host "example" and
  // port "80", "example:" gives an empty port, and "example:x" fails.
  size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view colonPort = hostport.substr(colon);
    if (!validOptionalPort(colonPort)) return false;
    out.host = std::string(hostport.substr(0, colon));
    out.port = std::string(colonPort.substr(1));
    return true;
  }
  out.host = std::string(hostport);
  return true;
}

}  // namespace

std::optional<parsedURL> parseURL(std::string_view text) {
  if (text.empty() || hasControl(text)) return std::nullopt;
  parsedURL out;
  std::string_view rest = text.substr(0, text.find('#'));

  // Scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    // Digits, "+", "-" and "." count only after the first character, so "1a:" has no scheme and is
    // read from its start.
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;
      for (char s : rest.substr(0, i)) out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest.remove_prefix(i + 1);
    }
    // The first character that fits no scheme ends the search with no scheme taken: "//host" and
    // "/path" keep the scheme empty, and text without a ":" stays whole.
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  // Without "//" there is no authority: "mailto:x" returns scheme "mailto" with hasAuthority
  // false.
  if (rest.substr(0, 2) != "//") return out;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  out.hasAuthority = true;
  // User information runs to the last "@", so "a@b@host" gives userinfo "a@b" and host "host".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
    out.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  if (!parseHost(authority, out)) return std::nullopt;
  return out;
}

bool validLocalURL(std::string_view url) {
  auto u = parseURL(url);
  return u && u->scheme == "http" && u->hasAuthority && u->host == "127.0.0.1";
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives hi 2 and lo 15, the byte 0x2F; decoded bytes are not checked further.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<requestTarget> parseRequestTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    const size_t pathStart = target.find_first_of("/?", scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
  }
  requestTarget out;
  const size_t q = target.find('?');
  if (q != std::string_view::npos) out.rawQuery = std::string(target.substr(q + 1));
  auto path = percentDecode(target.substr(0, q));
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

}  // namespace kestrivale
