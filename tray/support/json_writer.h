// Writing JSON text by hand where the bytes of an answer are fixed.
#pragma once

#include <string>
#include <string_view>

namespace kestrivale {

// Appends s as a JSON string. Besides the escapes JSON requires, "<", ">"
// and "&" are escaped (so the text is safe inside markup), as are U+2028 and
// U+2029 (which end lines in JavaScript source); a byte that starts no UTF-8
// character becomes U+FFFD.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace kestrivale
