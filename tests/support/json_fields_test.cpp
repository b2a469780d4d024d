/*
 * Tests the field scanner that pulls chosen top-level members out of a JSON object. Each test
 * feeds text to scanJsonObject with the two-entry kFields table, and the scan helper replays the
 * returned members in order into a Seen record. The cases pin down key matching, value kinds,
 * duplicates, nesting, malformed bytes and numbers, and how the two extents treat text after the
 * first value. Further tests cover the incremental end finder jsonFirstValueScanner, the capped
 * jsonValueCollector and jsonKeyMatches.
 */
#include "support/json_fields.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrivale {
namespace {

using namespace std::chrono_literals;

// A member's field number is its index in this table, so scan reads 0 as "list" and 1 as "name".
constexpr std::array<jsonField, 2> kFields{{
    {"list", jsonKind::stringList},
    {"name", jsonKind::string},
}};

using Strings = std::vector<std::string>;

// The last value each field received: a list, "wrong" for a value of another
// kind, "null", or nothing.
struct Seen {
  std::optional<std::string> listState;
  Strings list;
  std::optional<std::string> name;
};

// Replays the members in the order returned, so a later duplicate overwrites an earlier one. The
// list is cleared on each "list" member, so a null or wrong-kind member leaves it empty. The name
// changes only for members that carry a value. On a failed scan the test is marked failed and an
// empty Seen is returned.
Seen scan(std::string_view text, jsonExtent extent = jsonExtent::wholeText) {
  auto r = scanJsonObject(text, kFields, extent);
  EXPECT_TRUE(r) << text;
  Seen s;
  if (!r) return s;
  for (const auto& m : r->members) {
    if (m.field == 0) {
      s.list.clear();
      if (m.wrongKind) s.listState = "wrong";
      else if (!m.value) s.listState = "null";
      else {
        s.listState = "list";
        s.list = std::get<Strings>(*m.value);
      }
    } else if (m.value) {
      s.name = std::get<std::string>(*m.value);
    }
  }
  return s;
}

TEST(JsonFields, StringListTakesTextsOnly) {
  struct Case {
    const char* text;
    const char* state;
    Strings list;
  };
  // Keys match regardless of case, and a null element becomes an empty string. Any element that is
  // neither text nor null makes the whole list the wrong kind, even when it is nested or the other
  // elements are texts.
  const Case cases[] = {
      {R"({"list": ["a", "b"]})", "list", {"a", "b"}},
      {R"({"list": []})", "list", {}},
      {R"({"LIST": ["x"]})", "list", {"x"}},
      {R"({"list": ["a", null]})", "list", {"a", ""}},
      {R"({"list": null})", "null", {}},
      {R"({"list": "a"})", "wrong", {}},
      {R"({"list": {"list": ["a"]}})", "wrong", {}},
      {R"({"list": ["a", 1]})", "wrong", {}},
      {R"({"list": ["a", true]})", "wrong", {}},
      {R"({"list": ["a", ["b"]]})", "wrong", {}},
      {R"({"list": [{"name": "x"}, "a"]})", "wrong", {}},
      {R"({"list": ["a"], "list": [1]})", "wrong", {}},  // the later member counts
      {R"({"list": [1], "list": ["b"]})", "list", {"b"}},
  };
  for (const auto& c : cases) {
    Seen s = scan(c.text);
    // "none" stands for a text with no "list" member at all.
    EXPECT_EQ(s.listState.value_or("none"), c.state) << c.text;
    EXPECT_EQ(s.list, c.list) << c.text;
  }
}

TEST(JsonFields, MembersAfterNestedOrBrokenValuesStillApply) {
  // Each text hides a "name" inside a nested or rejected value; only the top-level "name" after it
  // may set the result.
  const char* texts[] = {
      R"({"list": [["x", {"name": "inner", "list": ["y"]}]], "name": "outer"})",
      R"({"other": {"name": "inner", "deeper": [{"name": "inner2"}]}, "name": "outer"})",
      R"({"name": {"name": "inner"}, "x": [[[]]], "name": "outer"})",
      R"({"list": ["a", [[1]], "b"], "name": "outer"})",
  };
  for (const char* t : texts) EXPECT_EQ(scan(t).name, "outer") << t;
  // A rejected list does not stop the members after it from applying.
  EXPECT_EQ(scan(R"({"list": ["a", [[1]], "b"], "name": "outer"})").listState, "wrong");
  // A key named like a field inside another member's object is not a top-level member.
  EXPECT_FALSE(scan(R"({"other": {"name": "inner"}})").name);
}

TEST(JsonFields, FirstValueIgnoresWhatFollows) {
  // The tails include bytes that are not UTF-8 and a second object. The first-value extent stops
  // after the closing brace and never looks at them, while the whole-text extent rejects each one.
  for (const char* tail : {" trailing garbage", "{", "\xff\xfe", ", {\"name\": \"second\"}"}) {
    std::string text = std::string(R"(  {"name": "first"})") + tail;
    auto first = scanJsonObject(text, kFields, jsonExtent::firstValue);
    ASSERT_TRUE(first) << text;
    ASSERT_EQ(first->members.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*first->members[0].value), "first");
    EXPECT_FALSE(scanJsonObject(text, kFields, jsonExtent::wholeText)) << text;
  }
  // Whitespace alone after the value, carriage return and tab included, is allowed in the
  // whole-text extent.
  EXPECT_TRUE(scanJsonObject("{\"name\": \"x\"} \r\n\t", kFields, jsonExtent::wholeText));
}

TEST(JsonFields, MalformedTextFailsInBothExtents) {
  // Every one of these fails before or inside the first value, so stopping early in the
  // first-value extent does not rescue it.
  const std::string texts[] = {
      "",
      "   ",
      R"({"name": "x")",
      R"({"name": "x",})",
      "\xEF\xBB\xBF{\"name\": \"x\"}",  // byte order mark
      "{\"name\": \"\xff\"}",           // invalid UTF-8 inside the first value
      "{\"name\": \"\xed\xa0\x80\"}",   // an encoded surrogate
      "{\"na\xc0\xafme\": \"x\"}",      // an overlong form
  };
  for (const auto& t : texts) {
    EXPECT_FALSE(scanJsonObject(t, kFields, jsonExtent::wholeText)) << t;
    EXPECT_FALSE(scanJsonObject(t, kFields, jsonExtent::firstValue)) << t;
  }
  // Valid multi-byte sequences, including a four-byte one, pass.
  auto ok = scanJsonObject("{\"name\": \"caf\xc3\xa9 \xf0\x9f\x93\xb7\"}", kFields, jsonExtent::wholeText);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->top, jsonObjectScan::topValue::object);
}

TEST(JsonFields, NumbersBeyondADoubleAndLoneSurrogatesAreWellFormed) {
  // The huge exponent and the 400-digit integer part lie outside what a double holds, yet the scan
  // accepts them. The escapes mix a valid pair with unpaired halves, which still yield strings
  // instead of failing the scan.
  const std::string text = R"({"x": 1e400, "list": ["\ud83d\udcf7", "a\udc00", "\ud800\u0041"], "y": -1)" +
                           std::string(400, '0') + R"(.5, "name": "\ud800\ud800\udc00"})";
  for (jsonExtent extent : {jsonExtent::wholeText, jsonExtent::firstValue}) {
    Seen s = scan(text, extent);
    EXPECT_EQ(s.listState, "list");
    EXPECT_EQ(s.list, (Strings{"\xF0\x9F\x93\xB7", "a\xEF\xBF\xBD",
                               "\xEF\xBF\xBD"
                               "A"}));
    EXPECT_EQ(s.name, "\xEF\xBF\xBD\xF0\x90\x80\x80");
  }
  // A number inside the list, however large, still makes the list the wrong kind.
  EXPECT_EQ(scan(R"({"list": ["a", -1E+999]})").listState, "wrong");
  // What is not well-formed stays so.
  for (const char* t : {R"({"x": 01e400})", R"({"x": 1e})", R"({"x": 1.e400})", R"({"x": -})", R"({"x": "\ud80"})"})
    EXPECT_FALSE(scanJsonObject(t, kFields, jsonExtent::wholeText)) << t;
}

TEST(JsonFields, TopLevelKind) {
  // Dereferences the result, so every text checked here must scan.
  auto kindOf = [](std::string_view t) { return scanJsonObject(t, kFields, jsonExtent::wholeText)->top; };
  EXPECT_EQ(kindOf("{}"), jsonObjectScan::topValue::object);
  EXPECT_EQ(kindOf("null"), jsonObjectScan::topValue::null);
  EXPECT_EQ(kindOf(R"([{"name": "x"}])"), jsonObjectScan::topValue::other);
  EXPECT_EQ(kindOf("7"), jsonObjectScan::topValue::other);
  EXPECT_EQ(kindOf(R"("name")"), jsonObjectScan::topValue::other);
  // An array at the top yields no members, even though its object has a matching key.
  EXPECT_TRUE(scanJsonObject(R"([{"name": "x"}])", kFields, jsonExtent::wholeText)->members.empty());
}

TEST(JsonFirstValueEnd, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string text;
    std::optional<size_t> end;
  };
  // end is the offset just past the first value, with leading whitespace counted: two spaces plus
  // a 16-byte object give 18. A bare number or literal at the end of input gives no answer, since
  // more digits or letters could follow; a byte after it settles it, as "123 " gives 3.
  const Case cases[] = {
      {R"({"a":1})", 7},
      {R"(  {"a": {"b": []}} tail)", 18},
      {R"({"a": {"b": []})", std::nullopt},
      {R"({"a":)", std::nullopt},
      {R"({"a":"}"})", 9},
      {R"({"a":"}")", std::nullopt},  // the brace inside the text does not close
      {R"({"a":"\"}"})", 11},         // nor after an escaped quote
      {R"({"a":"\\"})", 10},          // an escaped backslash ends before the quote
      {R"([1,"]"])", 7},
      {R"("x\"y"rest)", 6},
      {R"("abc)", std::nullopt},
      {"123", std::nullopt},  // a number may still go on
      {"123 ", 3},
      {"-1.5E+3]", 7},
      {"true", std::nullopt},
      {"true,", 4},
      {"", std::nullopt},
      {" \r\n\t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonFirstValueEnd(c.text), c.end);
    // In pieces, split anywhere (an escape's backslash and its byte apart
    // included), the answer is the same.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      // The scanner's answers count from the start of everything fed so far, and once it has an
      // answer the next feed repeats it, which the check below relies on.
      jsonFirstValueScanner two;
      const auto first = two.feed(std::string_view(c.text).substr(0, cut));
      const auto both = two.feed(std::string_view(c.text).substr(cut));
      EXPECT_EQ(first ? first : both, c.end) << "cut at " << cut;
      if (first) {
        EXPECT_EQ(both, first);
      }
    }
    // Fed one byte at a time, the first answer reported is the one kept.
    jsonFirstValueScanner bytes;
    std::optional<size_t> end;
    for (char ch : c.text)
      if (auto e = bytes.feed(std::string_view(&ch, 1)); !end) end = e;
    EXPECT_EQ(end, c.end);
  }
}

TEST(jsonValueCollector, StopsAtTheEndOfTheFirstValueOrAtTheCap) {
  // A manifest of 1 MiB arriving in 128-byte pieces: each byte is scanned
  // once, so this takes no time worth the name.
  const std::string head = R"({"name":"kept","pad":")";
  const std::string tail = R"("} and what follows)";
  const size_t cap = size_t{1} << 20;
  // tail opens with the quote and brace that end the value, so the value spans exactly cap bytes
  // and the words after it fall in the same 128-byte piece.
  const std::string text = head + std::string(cap - head.size() - 2, 'x') + tail;
  jsonValueCollector collector(cap);
  const auto start = kvtest::threadCpuTime();
  size_t at = 0;
  while (at < text.size() && collector.add(std::string_view(text).substr(at, 128))) at += 128;
  // Thread CPU time is measured, so time spent waiting on other work does not count against the
  // bound.
  EXPECT_LT(kvtest::threadCpuTime() - start, 1s * kvtest::kSlowdown);
  EXPECT_TRUE(collector.complete());
  // The collector keeps the value but drops the words that followed it in the last piece.
  EXPECT_EQ(collector.text().size(), cap);
  EXPECT_EQ(scan(collector.text(), jsonExtent::firstValue).name, "kept");
  // Once complete, it takes nothing more.
  EXPECT_FALSE(collector.add("more"));

  // One byte more and the value is not complete within the cap.
  jsonValueCollector tight(cap - 1);
  at = 0;
  while (at < text.size() && tight.add(std::string_view(text).substr(at, 128))) at += 128;
  EXPECT_FALSE(tight.complete());
  // It keeps exactly its cap of bytes, with the final brace cut off.
  EXPECT_EQ(tight.text(), text.substr(0, cap - 1));
}

// Only letter case is ignored: separators, a missing letter or an extra one all make keys differ,
// and an empty key does not match "port".
TEST(JsonKeyMatches, IgnoresLetterCaseOnly) {
  EXPECT_TRUE(jsonKeyMatches("launchAtLogin", "launchAtLogin"));
  EXPECT_TRUE(jsonKeyMatches("LAUNCHATLOGIN", "launchAtLogin"));
  EXPECT_TRUE(jsonKeyMatches("launchatlogin", "launchAtLogin"));
  EXPECT_FALSE(jsonKeyMatches("launch_at_login", "launchAtLogin"));
  EXPECT_FALSE(jsonKeyMatches("launch-at-login", "launchAtLogin"));
  EXPECT_FALSE(jsonKeyMatches("launchAtLogi", "launchAtLogin"));
  EXPECT_FALSE(jsonKeyMatches("launchAtLoginX", "launchAtLogin"));
  EXPECT_FALSE(jsonKeyMatches("", "port"));
}

}  // namespace
}  // namespace kestrivale
