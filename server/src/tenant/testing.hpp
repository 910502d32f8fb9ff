#pragma once

// Helpers for the tenant module's tests. Test code only.

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing.hpp"

namespace velk::tenant::testing {

using test_support::TempDir;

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
