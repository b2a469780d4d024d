#include "support/json_writer.h"

#include "support/json_fields.h"

namespace kestrivale {

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (size_t n = utf8SequenceLength(s, i); n == 0) {
      // A byte that starts no character cannot go into JSON text as it is.
      out += "\\ufffd";
    } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end lines in JavaScript source.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes; the loop's own increment passes the first byte.
      i += 2;
    } else {
      out.append(s.substr(i, n));
      // Moves to the sequence's last byte so the increment lands on the next character: a 4-byte
      // sequence at i = 5 leaves i at 8, and the loop goes on at 9.
      i += n - 1;
    }
  }
  out += '"';
}

}  // namespace kestrivale
