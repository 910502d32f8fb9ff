#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <tl/expected.hpp>

#include "base/fmt_engine.hpp"

namespace velk {

// What an error is, where that decides how it is answered. Set where the error arises and kept
// by callers that pass the error on unchanged; an error built from another one's text has its
// own kind. The answer's status is chosen from the kind, never from the text.
enum class ErrorKind : std::uint8_t {
  kUnspecified,   // every other failure
  kBodyTooLarge,  // a request body beyond the size limit
  kBadBody,       // a request body that is not one JSON value
  kIo,            // a file or system call that failed: the store, not the request, is at fault
};

// A failure as a value: the system's own error text, passed on unchanged by callers.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kUnspecified;
};

template <class T>
using Result = tl::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = Result<void>;

// `return fail("persist_state serialize: {}", cause);`
template <class... Args>
[[nodiscard]] tl::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<Error>(Error{fmt::format(format, std::forward<Args>(args)...)});
}

// `return fail(ErrorKind::kBadBody, "parse body: {}", cause);`
template <class... Args>
[[nodiscard]] tl::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> format,
                                         Args&&... args) {
  return tl::unexpected<Error>(Error{fmt::format(format, std::forward<Args>(args)...), kind});
}

// `return fail_io("write_file_fsync sync: {}", os_error(error));`: the failure of a file or
// system call, where it arises.
template <class... Args>
[[nodiscard]] tl::unexpected<Error> fail_io(fmt::format_string<Args...> format, Args&&... args) {
  return fail(ErrorKind::kIo, format, std::forward<Args>(args)...);
}

// Passes an error on unchanged, its kind included.
[[nodiscard]] inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

}  // namespace velk
