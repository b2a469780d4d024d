/*
 * Converts bytes to and from Base64 and hexadecimal. Both Base64 encoders share one loop that
 * packs three bytes into a 24-bit value and emits four 6-bit symbols; they differ only in alphabet
 * and padding. Decoding takes only the padded standard alphabet: each symbol is looked up in a
 * table built at compile time and shifted into an accumulator until a group of four gives three
 * bytes.
 */
#include "support/codec.h"

#include <array>

namespace kestrivale {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte value maps to its position in the standard alphabet and every other byte maps to -1,
// so one lookup both checks and decodes a symbol.
constexpr std::array<signed char, 256> makeStdTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kStdTable = makeStdTable();

Error badBase64(size_t offset) { return Error{"illegal base64 data at input byte " + std::to_string(offset)}; }

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes; unpadded URL output can be shorter than
  // this.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // One or two bytes are left over: the single byte 0x4D gives v = 0x4D0000, symbols 19 and 16
    // ("TQ"), then "==" when padding.
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int have = 0;        // symbols of the current group
  int padding = 0;     // "=" seen in the current group
  bool ended = false;  // a padded group closed the data
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return tl::unexpected(badBase64(i));
    if (c == '=') {
      // Padding fills the third and fourth symbol of a group only.
      if (have + padding < 2) return tl::unexpected(badBase64(i));
      ++padding;
      // The group is closed. Two symbols hold 12 bits, whose top 8 are the byte ("TQ==": acc =
      // 19<<6|16 = 1232, 1232>>4 = 0x4D). Three symbols hold 18 bits, which give two bytes. The
      // leftover low bits are dropped without being checked.
      if (have + padding == 4) {
        if (have == 2) {
          out += static_cast<char>(acc >> 4 & 0xff);
        } else {
          out += static_cast<char>(acc >> 10 & 0xff);
          out += static_cast<char>(acc >> 2 & 0xff);
        }
        // After this, only line breaks may follow; any other byte fails at the check at the top of
        // the loop.
        ended = true;
      }
      continue;
    }
    int v = kStdTable[static_cast<unsigned char>(c)];
    // A symbol after an '=' in the same group, as in "TQ=Q", is refused.
    if (v < 0 || padding > 0) return tl::unexpected(badBase64(i));
    acc = acc << 6 | static_cast<unsigned>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16 & 0xff);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  // Input that ends inside a group, or has one '=' where two are needed ("TQ="), fails at offset
  // text.size().
  if (!ended && (have != 0 || padding != 0)) return tl::unexpected(badBase64(text.size()));
  return out;
}

std::string encodeBase64(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string encodeBase64URL(std::string_view bytes) { return encode(bytes, kURL, false); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> decodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    // A bad first digit is reported before the odd length: "abz" fails at byte 2, while "abc"
    // fails as odd length.
    if (hi < 0) return failure("invalid hex byte at input byte " + std::to_string(i));
    if (i + 1 == text.size()) return failure("odd length hex string");
    int lo = hexValue(text[i + 1]);
    if (lo < 0) return failure("invalid hex byte at input byte " + std::to_string(i + 1));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string encodeHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace kestrivale
