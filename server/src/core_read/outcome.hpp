#pragma once

#include <cstdint>
#include <utility>

#include <tl/expected.hpp>

#include "base/result.hpp"

// How a read of a core fails, for the route that chooses the answer.
namespace velk::core_read {

enum class ReadFailure : std::uint8_t {
  // The core could not be found or loaded (an invalid id among the causes).
  kCoreUnavailable,
  // The core's full search index could not be made resident.
  kIndexUnavailable,
};

// The failure's kind and the error it came from, passed on intact (its own kind and text).
struct ReadError {
  ReadFailure failure = ReadFailure::kCoreUnavailable;
  Error error = {};
};

template <class T>
using ReadResult = tl::expected<T, ReadError>;

[[nodiscard]] inline tl::unexpected<ReadError> read_failure(ReadFailure failure, Error error) {
  return tl::unexpected<ReadError>(ReadError{failure, std::move(error)});
}

}  // namespace velk::core_read
