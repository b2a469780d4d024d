/*
 * Checks the lexical path helpers against tables of inputs. cleanPath resolves dot and dot-dot
 * segments and collapses slashes without touching the file system. joinPath drops empty elements
 * before joining and cleaning, and dirName keeps what comes before the last slash.
 */
#include "support/path.h"

#include <gtest/gtest.h>

namespace kestrivale {
namespace {

TEST(CleanPath, ResolvesLexically) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Dot-dot above the root vanishes ("/.." gives "/") but is kept at the front of a relative path
  // ("a/b/../../../x" gives "../x"). The empty path becomes ".", and three dots are an ordinary
  // name.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"..", ".."},
      {"../..", "../.."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/b/../../../x", "../x"},
      {"../a/../b", "../b"},
      {"a/./b/../c", "a/c"},
      {"./a", "a"},
      {"a/b/", "a/b"},
      {"/a/b/", "/a/b"},
      {"//a///b//", "/a/b"},
      {"a//b", "a/b"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {".hidden/", ".hidden"},
      {"/Library/Application Support//Kestrivale/", "/Library/Application Support/Kestrivale"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << '"' << c.in << '"';
}

TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(joinPath({"a", "", "b"}), "a/b");
  // A leading empty element is skipped, not read as the root.
  EXPECT_EQ(joinPath({"", "tray-app", "runtime"}), "tray-app/runtime");  // stays relative
  // With nothing left to join, the result is "", not the "." that cleanPath gives for an empty
  // path.
  EXPECT_EQ(joinPath({"", "", ""}), "");
  EXPECT_EQ(joinPath({}), "");
  EXPECT_EQ(joinPath({"/a/", "/b/"}), "/a/b");
  EXPECT_EQ(joinPath({"/", "x"}), "/x");
  EXPECT_EQ(joinPath({"/app/Contents/MacOS", "..", "Resources", "runtime"}), "/app/Contents/Resources/runtime");
  EXPECT_EQ(joinPath({"a", ".."}), ".");
}

TEST(DirName, TakesEverythingBeforeTheLastSlash) {
  EXPECT_EQ(dirName("a/b"), "a");
  EXPECT_EQ(dirName("b"), ".");
  EXPECT_EQ(dirName("/b"), "/");
  EXPECT_EQ(dirName("/"), "/");
  EXPECT_EQ(dirName("/x/y/z"), "/x/y");
  // The slashes before the last element go with it, so "a//b" gives "a".
  EXPECT_EQ(dirName("a//b"), "a");
}

}  // namespace
}  // namespace kestrivale
