#pragma once

// Helpers for the tenant module's tests. Test code only.

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <unistd.h>

namespace velk::tenant::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-tenant-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
