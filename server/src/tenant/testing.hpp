#pragma once

// Helpers for the tenant module's tests. Test code only.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing.hpp"
#include "rt/testing.hpp"

namespace velk::tenant::testing {

using test_support::TempDir;

// Writes `text` as the whole file at `path`, making its parent directories first.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The whole file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Yields until `done()` holds or `deadline` has passed, and tells which. The bound only keeps a
// fault from hanging the test; no assertion measures time. The capture rules of
// rt::testing::wait_until apply.
template <class Pred>
boost::asio::awaitable<bool> eventually(Pred done,
                                        std::chrono::seconds deadline = std::chrono::seconds(20)) {
  static_assert(std::is_trivially_destructible_v<Pred>,
                "eventually: capture only pointers, references and numbers");
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await rt::testing::yield();
  }
  co_return true;
}

}  // namespace velk::tenant::testing

// gtest's ASSERT_* return from the function, which a coroutine cannot do: these end the test's
// coroutine with co_return instead.
#define VELK_CO_ASSERT_TRUE(cond)               \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "Expected true: " #cond; \
      co_return;                                \
    }                                           \
  } while (false)

// For a Result or Status: reports the error text when it holds one.
#define VELK_CO_ASSERT_OK(result)                                    \
  do {                                                               \
    if (!(result)) {                                                 \
      ADD_FAILURE() << #result " failed: " << (result).error().text; \
      co_return;                                                     \
    }                                                                \
  } while (false)
