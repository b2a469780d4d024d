// Strict Base64 and hexadecimal codecs.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace kestrivale {

// Standard Base64 (RFC 4648 section 4) with padding required; carriage
// returns and line feeds anywhere are skipped. Errors name the offset of the
// offending input byte: "illegal base64 data at input byte N" (N is the
// input's length when it ends inside a group).
Result<std::string> decodeBase64(std::string_view text);

// Standard Base64 with padding. For tests, benchmarks and fuzz targets: the
// program itself only decodes it.
std::string encodeBase64(std::string_view bytes);

// URL- and filename-safe Base64 (RFC 4648 section 5) without padding.
std::string encodeBase64URL(std::string_view bytes);

// The value of one hexadecimal digit in either case; -1 for any other
// character.
int hexValue(char c);

// Hexadecimal digits in either case, two per byte.
Result<std::string> decodeHex(std::string_view text);

// Lower-case hexadecimal. For tests, benchmarks and fuzz targets: the
// program itself only decodes it.
std::string encodeHex(std::string_view bytes);

}  // namespace kestrivale
