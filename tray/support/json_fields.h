// Reading records out of JSON the way every reader of the program does:
// member names match field keys with letter case ignored, members that name
// no field are skipped whatever they hold, members are taken in order (so a
// later one wins), and each value is checked against its field's kind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.h"

namespace kestrivale {

enum class JsonKind { Integer, Boolean, String, StringList };

struct JsonField {
  std::string_view key;  // lower camel case, ASCII
  JsonKind kind;
};

// A member that selected a field. `value` is empty for a JSON null;
// `wrongKind` is set when the value is of another kind than the field's (an
// integer outside the signed 64-bit range, a fraction or an exponent count
// as another kind), and then `value` is empty too.
struct JsonMember {
  size_t field = 0;
  bool wrongKind = false;
  std::optional<std::variant<int64_t, bool, std::string, std::vector<std::string>>> value;
};

struct JsonObjectScan {
  enum class Top { Object, Null, Other } top = Top::Other;
  std::vector<JsonMember> members;  // in document order
};

enum class JsonExtent {
  WholeText,   // the text must be one JSON value and white space
  FirstValue,  // the first value is read, whatever follows is ignored
};

// Scans a JSON text. Text that is not well-formed (invalid UTF-8, a byte
// order mark, a syntax error, a cut-off value, or in WholeText mode anything
// after the value) is an error.
Result<JsonObjectScan> scanJsonObject(std::string_view text, std::span<const JsonField> fields, JsonExtent extent);

// Member name against field key, letter case ignored (also the Kelvin sign
// for k and the long s for s, which fold to them).
bool jsonKeyMatches(std::string_view name, std::string_view key);

bool validUTF8(std::string_view text);

// The length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
size_t utf8SequenceLength(std::string_view text, size_t i);

// The length of the first JSON value at the start of text (leading white
// space included) once it is complete, so that a reader can stop reading a
// stream there; nullopt while more input could still belong to it. Only the
// structure is followed: the value is checked by scanJsonObject afterwards.
// A top-level number or literal counts as complete only once a byte follows it.
std::optional<size_t> jsonFirstValueEnd(std::string_view text);

}  // namespace kestrivale
