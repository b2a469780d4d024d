// Error values: every fallible operation returns its result beside an Error
// that carries the text shown or compared by callers.
#pragma once

#include <cerrno>
#include <optional>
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

template <class T>
using Result = tl::expected<T, Error>;

// For operations with no result: empty on success.
using Status = std::optional<Error>;

inline tl::unexpected<Error> failure(std::string text) { return tl::unexpected<Error>(Error{std::move(text)}); }

// "op path: reason", the form in which failures of the file system and of
// processes are passed on unchanged.
Error systemError(std::string_view op, std::string_view path, int err = errno);
Error systemError(std::string_view op, int err = errno);

}  // namespace kestrivale
