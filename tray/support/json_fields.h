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

enum class jsonKind { integer, boolean, string, stringList };

struct jsonField {
  std::string_view key;  // lower camel case, ASCII
  jsonKind kind;
};

// A member that selected a field. `value` is empty for a JSON null;
// `wrongKind` is set when the value is of another kind than the field's (an
// integer outside the signed 64-bit range, a fraction or an exponent count
// as another kind), and then `value` is empty too.
struct jsonMember {
  size_t field = 0;
  bool wrongKind = false;
  std::optional<std::variant<int64_t, bool, std::string, std::vector<std::string>>> value;
};

struct jsonObjectScan {
  enum class topValue { object, null, other } top = topValue::other;
  std::vector<jsonMember> members;  // in document order
};

enum class jsonExtent {
  wholeText,   // the text must be one JSON value and white space
  firstValue,  // the first value is read, whatever follows is ignored
};

// Scans a JSON text. Text that is not well-formed (invalid UTF-8, a byte
// order mark, a syntax error, a cut-off value, or in wholeText mode anything
// after the value) is an error.
Result<jsonObjectScan> scanJsonObject(std::string_view text, std::span<const jsonField> fields, jsonExtent extent);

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

// jsonFirstValueEnd for a text that arrives in pieces: each byte is looked
// at once, whatever the pieces, and the answer is the same as for the
// whole text.
class jsonFirstValueScanner {
 public:
  // Takes the next piece. Returns the end of the first value, counted from
  // the start of the whole text, once it is complete; nullopt while more
  // input could still belong to it. Pieces after that change nothing.
  std::optional<size_t> feed(std::string_view piece);

 private:
  enum class phase { leading, scalar, nested, done };
  void finish(size_t end) {
    phase_ = phase::done;
    end_ = end;
  }
  phase phase_ = phase::leading;
  size_t seen_ = 0;  // bytes taken before the current piece
  size_t end_ = 0;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;  // the byte before was a backslash inside a text
};

// Gathers a body that arrives in pieces for the sake of its first JSON
// value: it keeps at most `cap` bytes and wants no more once that value is
// complete. What it kept is then checked by scanJsonObject.
class jsonValueCollector {
 public:
  explicit jsonValueCollector(size_t cap) : cap_(cap) {}
  // Takes the next piece (its part within the cap); false once nothing more
  // is wanted: the first value is complete or the cap is reached.
  bool add(std::string_view piece);
  bool complete() const { return complete_; }
  const std::string& text() const { return text_; }

 private:
  size_t cap_;
  std::string text_;
  jsonFirstValueScanner scanner_;
  bool complete_ = false;
};

}  // namespace kestrivale
