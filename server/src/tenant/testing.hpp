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
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing.hpp"
#include "rt/testing.hpp"
#include "tenant/core.hpp"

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

// Whether each hidden set of `core` holds exactly the distinct texts of its state list.
inline ::testing::AssertionResult hidden_entries_in_step(const Core& core) {
  const auto same = [](const EntryHashSet& set, const std::vector<std::string>& list,
                       const char* name) -> ::testing::AssertionResult {
    const std::unordered_set<std::string> distinct(list.begin(), list.end());
    for (const std::string& hash : distinct) {
      if (!set.contains(hash)) {
        return ::testing::AssertionFailure()
               << name << " lists \"" << hash << "\"; the set does not";
      }
    }
    if (set.size() != distinct.size()) {
      return ::testing::AssertionFailure()
             << name << " holds " << distinct.size() << " distinct texts, the set " << set.size();
    }
    return ::testing::AssertionSuccess();
  };
  ::testing::AssertionResult deleted =
      same(core.hidden.deleted(), core.state.deleted_entries, "deleted_entries");
  if (!deleted) return deleted;
  return same(core.hidden.restricted(), core.state.restricted_entries, "restricted_entries");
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
