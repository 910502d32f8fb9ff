#pragma once

#include <string>
#include <utility>

#include <fmt/core.h>
#include <tl/expected.hpp>

#include "base/fmt_engine.hpp"

namespace velk {

// A failure as a value: the system's own error text, passed on unchanged by callers.
struct Error {
  std::string text;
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

// Passes an error text on unchanged.
[[nodiscard]] inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

}  // namespace velk
