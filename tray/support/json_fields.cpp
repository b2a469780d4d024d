#include "support/json_fields.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace kestrivale {

namespace {

using json = nlohmann::json;

// Collects the members of a top-level object that select a field. Depth
// counts open containers; values inside a skipped member, or nested deeper
// than a member's own value allows, never reach a field.
class fieldSax : public nlohmann::json_sax<json> {
 public:
  explicit fieldSax(std::span<const jsonField> fields) : fields_(fields) {}

  jsonObjectScan scan;

  bool null() override {
    if (depth_ == 0) scan.top = jsonObjectScan::topValue::null;
    else if (inList()) list_.push_back({});  // a null element reads as the empty text
    else if (atMember()) finish(std::nullopt, false);
    return true;
  }
  bool boolean(bool v) override { return scalar(jsonKind::boolean, v); }
  bool number_integer(number_integer_t v) override { return scalar(jsonKind::integer, int64_t{v}); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return other();
    return scalar(jsonKind::integer, static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool string(string_t& v) override { return scalar(jsonKind::string, std::move(v)); }
  bool binary(binary_t&) override { return other(); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) scan.top = jsonObjectScan::topValue::object;
    else open(false);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      field_.reset();
      for (size_t i = 0; i < fields_.size(); ++i)
        if (jsonKeyMatches(name, fields_[i].key)) field_ = i;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) scan.top = jsonObjectScan::topValue::other;
    else open(true);
    ++depth_;
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::span<const jsonField> fields_;
  int depth_ = 0;
  std::optional<size_t> field_;  // field selected by the current top-level member
  bool collecting_ = false;      // inside the list value of a stringList field
  bool listBroken_ = false;      // that list held something other than texts
  int skipFrom_ = 0;             // depth at which a skipped container began (0: none)
  std::vector<std::string> list_;

  bool atMember() const { return depth_ == 1 && field_.has_value(); }
  bool inList() const { return collecting_ && depth_ == 2 && skipFrom_ == 0; }

  void finish(std::optional<std::variant<int64_t, bool, std::string, std::vector<std::string>>> v, bool wrong) {
    scan.members.push_back(jsonMember{*field_, wrong, std::move(v)});
    field_.reset();
  }

  template <class T>
  bool scalar(jsonKind kind, T&& v) {
    if (depth_ == 0) {
      scan.top = jsonObjectScan::topValue::other;
    } else if (inList()) {
      if constexpr (std::is_same_v<std::decay_t<T>, std::string>) list_.push_back(std::forward<T>(v));
      else listBroken_ = true;
    } else if (collecting_) {
      // inside a nested container of the list: already marked broken
    } else if (atMember()) {
      if (fields_[*field_].kind == kind) finish(std::forward<T>(v), false);
      else finish(std::nullopt, true);
    }
    return true;
  }

  bool other() {
    if (depth_ == 0) scan.top = jsonObjectScan::topValue::other;
    else if (inList()) listBroken_ = true;
    else if (atMember()) finish(std::nullopt, true);
    return true;
  }

  void open(bool isArray) {
    if (atMember()) {
      if (isArray && fields_[*field_].kind == jsonKind::stringList) {
        collecting_ = true;
        listBroken_ = false;
        list_.clear();
        return;
      }
      finish(std::nullopt, true);
      skipFrom_ = depth_ + 1;
      return;
    }
    if (collecting_ && skipFrom_ == 0) {
      listBroken_ = true;
      skipFrom_ = depth_ + 1;
    }
  }

  bool close() {
    --depth_;
    if (skipFrom_ != 0 && depth_ + 1 == skipFrom_) skipFrom_ = 0;
    if (collecting_ && depth_ == 1 && skipFrom_ == 0) {
      collecting_ = false;
      if (listBroken_) finish(std::nullopt, true);
      else finish(std::move(list_), false);
      list_ = {};
    }
    return true;
  }
};

// One UTF-8 sequence at s[i]; returns its code point and advances i, or -1.
long decodeRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  long cp;
  long min;
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
  else return -1;
  if (i + static_cast<size_t>(len) > s.size()) return -1;
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<size_t>(len);
  return cp;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNumberChar(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Whether s is exactly one JSON number that no reader can take as a field's
// integer: one with a fraction or an exponent, or with more digits than a
// 64-bit integer has (JSON numbers have no leading zeros).
bool numberBeyondIntegers(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  bool beyond = false;
  if (i < s.size() && s[i] == '0') ++i;
  else if (size_t n = digits(); n == 0) return false;
  else beyond = n > 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
    beyond = true;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
    beyond = true;
  }
  return beyond && i == s.size();
}

std::optional<unsigned> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (char c : s.substr(at, 4)) {
    int d = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return v;
}

// The JSON parser refuses two things that are well-formed JSON: a number
// beyond a double's range (1e400, an integer of hundreds of digits) and an
// escaped lone UTF-16 surrogate ("\\ud800" alone). Both are rewritten into
// forms it takes that every reader treats alike: such a number becomes 0.0
// (still no integer), a lone surrogate U+FFFD, as JSON decoders commonly read
// it. Everything else is copied as it is, so text that is not well-formed
// stays so.
std::string parserFriendly(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (inString && c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == 'u') {
        if (auto unit = hex4(text, i + 2); unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
          std::optional<unsigned> low;
          if (*unit < 0xDC00 && text.substr(i + 6, 2) == "\\u") low = hex4(text, i + 8);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            out.append(text.substr(i, 12));
            i += 12;
          } else {
            out.append("\\uFFFD");
            i += 6;
          }
          continue;
        }
      }
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '"') inString = !inString;
    if (inString || !isNumberChar(c)) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && isNumberChar(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    if (numberBeyondIntegers(run)) out.append("0.0");
    else out.append(run);
    i = end;
  }
  return out;
}

}  // namespace

size_t utf8SequenceLength(std::string_view text, size_t i) {
  size_t j = i;
  return i < text.size() && decodeRune(text, j) >= 0 ? j - i : 0;
}

bool validUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (decodeRune(text, i) < 0) return false;
  return true;
}

bool jsonKeyMatches(std::string_view name, std::string_view key) {
  size_t i = 0;
  for (char k : key) {
    if (i >= name.size()) return false;
    long r = decodeRune(name, i);
    if (r < 0) return false;
    long lower = (r >= 'A' && r <= 'Z') ? r + 32 : r;
    if (r == 0x212A) lower = 'k';  // Kelvin sign
    if (r == 0x017F) lower = 's';  // long s
    long want = (k >= 'A' && k <= 'Z') ? k + 32 : k;
    if (lower != want) return false;
  }
  return i == name.size();
}

Result<jsonObjectScan> scanJsonObject(std::string_view text, std::span<const jsonField> fields, jsonExtent extent) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return failure("invalid character at start of JSON text");
  if (extent == jsonExtent::wholeText && !validUTF8(text)) return failure("JSON text is not valid UTF-8");
  // The parser takes a NUL byte for the end of its input. JSON allows one
  // neither as white space nor inside a string, so wherever it stands the
  // whole text is not well-formed.
  if (extent == jsonExtent::wholeText && text.find('\0') != std::string_view::npos) {
    return failure("NUL byte in JSON text");
  }
  const std::string input = parserFriendly(text);
  fieldSax sax(fields);
  bool ok = json::sax_parse(input.begin(), input.end(), &sax, json::input_format_t::json,
                            /*strict=*/extent == jsonExtent::wholeText);
  if (!ok) return failure("malformed JSON");
  return std::move(sax.scan);
}

std::optional<size_t> jsonFirstValueEnd(std::string_view text) { return jsonFirstValueScanner().feed(text); }

std::optional<size_t> jsonFirstValueScanner::feed(std::string_view piece) {
  for (size_t k = 0; k < piece.size() && phase_ != phase::done; ++k) {
    const char c = piece[k];
    const size_t at = seen_ + k;
    if (phase_ == phase::leading) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      phase_ = (c == '{' || c == '[' || c == '"') ? phase::nested : phase::scalar;
    }
    if (phase_ == phase::scalar) {
      // A number or literal ends at the first byte that cannot continue it.
      const bool part =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
      if (!part) finish(at);
      continue;
    }
    if (inString_) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') {
        inString_ = false;
        if (depth_ == 0) finish(at + 1);
      }
      continue;
    }
    if (c == '"') inString_ = true;
    else if (c == '{' || c == '[') ++depth_;
    else if ((c == '}' || c == ']') && --depth_ <= 0) finish(at + 1);
  }
  seen_ += piece.size();
  if (phase_ == phase::done) return end_;
  return std::nullopt;
}

bool jsonValueCollector::add(std::string_view piece) {
  if (complete_ || text_.size() >= cap_) return false;
  piece = piece.substr(0, cap_ - text_.size());
  text_.append(piece);
  complete_ = scanner_.feed(piece).has_value();
  return !complete_ && text_.size() < cap_;
}

}  // namespace kestrivale
