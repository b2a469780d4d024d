// Error values: every fallible operation returns its result beside an Error
// that carries the text shown or compared by callers.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace kestrivale {

struct Error {
  std::string text;
  const std::string& message() const { return text; }
  friend bool operator==(const Error&, const Error&) = default;
};

// Result<void> where there is nothing to return: success reads as success,
// and `if (!r)` is the failure.
template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> failure(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> failure(std::string text) { return failure(Error{std::move(text)}); }

// Passes a failure up unchanged, where that is all a caller does with it:
// `if (!r) return passOn(r);`
template <class T>
tl::unexpected<Error> passOn(const Result<T>& r) {
  return tl::unexpected<Error>(r.error());
}

// "op path: reason", the form in which failures of the file system and of
// processes are passed on unchanged.
Error systemError(std::string_view op, std::string_view path, int err = errno);
Error systemError(std::string_view op, int err = errno);

}  // namespace kestrivale
