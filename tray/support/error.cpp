#include "support/error.h"

#include <cstring>

namespace kestrivale {

namespace {
std::string reason(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which need not be in buf.
  return ::strerror_r(err, buf, sizeof buf);
}
}  // namespace

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason(err);
  return Error{std::move(text)};
}

Error systemError(std::string_view op, int err) {
  std::string text(op);
  text += ": ";
  text += reason(err);
  return Error{std::move(text)};
}

}  // namespace kestrivale
