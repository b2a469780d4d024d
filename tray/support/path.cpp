/*
 * Cleans and combines slash-separated paths as plain text: cleanPath does the work, and joinPath
 * and dirName build a string and pass it through cleanPath.
 */
#include "support/path.h"

#include <vector>

namespace kestrivale {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only elements after the kept leading ".." can be removed. For "../a/../../b" the first
      // ".." is kept (dotdots 1), "a" is pushed and then popped, and the next ".." is kept too,
      // giving "../../b".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  if (!rooted && parts.empty()) return ".";
  std::string out(rooted ? "/" : "");
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return joined;
  // The cleaning also merges the slashes the join produced: {"a", "", "/b"} joins to "a//b" and
  // cleans to "a/b".
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the prefix, so "/b" yields "/" rather than "."; "a/b/" yields "a/b",
  // because only the trailing slash is cut.
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace kestrivale
