// Escaping of text for XML and HTML: the property list of the launch agent
// and the link of a redirect answer.
#pragma once

#include <string>
#include <string_view>

namespace kestrivale {

// One pass over the bytes: & ' < > and the double quote become entities,
// every other byte is copied; entities written are never looked at again.
void appendEscapedMarkup(std::string& out, std::string_view text);

inline std::string escapeMarkup(std::string_view text) {
  std::string out;
  appendEscapedMarkup(out, text);
  return out;
}

}  // namespace kestrivale
