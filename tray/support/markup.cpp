/*
 * Escapes markup text byte by byte, so "a<b & c" becomes "a&lt;b &amp; c", and input that already
 * holds "&lt;" comes out as "&amp;lt;".
 */
#include "support/markup.h"

namespace kestrivale {

void appendEscapedMarkup(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
        break;
    }
  }
}

}  // namespace kestrivale
