// The strict Base64 and hex decoders: what they accept round-trips, what
// they refuse is refused at a byte that can be named, and line ends inside
// Base64 change nothing.
#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "support/codec.h"

namespace {

using kvfuzz::require;

// CR and LF are removed because the Base64 decoder skips them; what is left can then be compared
// symbol by symbol with a fresh encoding.
std::string withoutLineEnds(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

void base64Rules(std::string_view text) {
  const std::string bytes(text);
  // Every input is first used as raw bytes, so any byte string must round-trip.
  require(kestrivale::decodeBase64(kestrivale::encodeBase64(bytes)) == bytes, "Base64 round trip");

  // The expected URL-safe form is built by hand: '+' becomes '-', '/' becomes '_', and '=' is
  // dropped.
  std::string url = kestrivale::encodeBase64(bytes);
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  url.erase(std::remove(url.begin(), url.end(), '='), url.end());
  require(kestrivale::encodeBase64URL(bytes) == url,
          "URL-safe Base64 is standard Base64 unpadded, two symbols swapped");

  const auto decoded = kestrivale::decodeBase64(text);
  if (decoded) {
    // Padded groups of four: the same symbols again, but for the unused
    // low bits of the last symbol.
    const std::string symbols = withoutLineEnds(text);
    const std::string again = kestrivale::encodeBase64(*decoded);
    require(again.size() == symbols.size(), "decoded Base64 encodes to as many symbols");
    // The comparison stops before the last non-padding symbol, whose unused low bits may differ.
    // "QR==" decodes to 0x41, which encodes as "QQ==": "Q" matches, R differs from Q, and "=="
    // matches.
    const size_t last = symbols.find_last_not_of('=');
    require(last == std::string::npos || again.substr(0, last) == symbols.substr(0, last),
            "decoded Base64 encodes to the same symbols");
    require(again.substr(last == std::string::npos ? 0 : last + 1) ==
                symbols.substr(last == std::string::npos ? 0 : last + 1),
            "decoded Base64 encodes to the same padding");
  } else {
    constexpr std::string_view prefix = "illegal base64 data at input byte ";
    const std::string& err = decoded.error().text;
    require(err.starts_with(prefix), "a Base64 error names an input byte");
    // The offset follows the prefix; one equal to the input's size names the end of the input.
    const size_t at = std::stoul(err.substr(prefix.size()));
    require(at <= text.size(), "a Base64 error names a byte within the input");
    require(at == text.size() || (text[at] != '\r' && text[at] != '\n'), "a line end is never the offending byte");
  }

  // Line ends anywhere are skipped.
  const size_t cut = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % (text.size() + 1);
  const std::string broken = std::string(text.substr(0, cut)) + "\r\n" + std::string(text.substr(cut));
  const auto brokenDecoded = kestrivale::decodeBase64(broken);
  require(brokenDecoded.has_value() == decoded.has_value(), "a line end does not change whether Base64 decodes");
  if (decoded) require(*brokenDecoded == *decoded, "a line end does not change what Base64 decodes to");
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void hexRules(std::string_view text) {
  const std::string bytes(text);
  require(kestrivale::decodeHex(kestrivale::encodeHex(bytes)) == bytes, "hex round trip");

  const auto decoded = kestrivale::decodeHex(text);
  // An odd length or any character outside 0-9, a-f and A-F must be refused, and nothing else may
  // be.
  const bool wellFormed = text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), isHexDigit);
  require(decoded.has_value() == wellFormed, "hex decodes exactly when it is pairs of hex digits");
  if (decoded) {
    // Upper-case digits decode, but encodeHex writes lower case, so the input is lowered before
    // the comparison.
    std::string lower(text);
    for (char& c : lower)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    require(kestrivale::encodeHex(*decoded) == lower, "decoded hex encodes to the same digits in lower case");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same bytes are checked both as Base64 text and as hex text, and as raw data for each round
  // trip.
  const std::string_view text = kvfuzz::asText(data, size);
  base64Rules(text);
  hexRules(text);
  return 0;
}
