// Lexical path handling: nothing here asks the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrivale {

// Runs of slashes become one, "." elements go, each ".." removes itself and
// the element before it (a ".." at the root is dropped, leading ".." of a
// relative path stay), a trailing slash goes (the root stays). An empty
// result is ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with one "/" and cleans the result; all
// elements empty gives "".
std::string joinPath(std::initializer_list<std::string_view> elems);

// Everything before the last slash, cleaned: "a/b" -> "a", "b" -> ".", "/b" -> "/".
std::string dirName(std::string_view path);

}  // namespace kestrivale
