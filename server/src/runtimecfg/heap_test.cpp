/*
 * Checks the heap limit and pressure target, first through the functions that take plain arguments
 * and then through the getters. The getter test publishes into the process-wide bridge, replacing
 * its whole map each time, and sets the environment variables that the getters read at each call.
 */
#include "runtimecfg/heap.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "runtimecfg/bridge.hpp"
#include "runtimecfg/mod.hpp"
#include "runtimecfg/testing.hpp"

namespace velk::runtimecfg {
namespace {

using runtimecfg::testing::CleanEnv;
using runtimecfg::testing::ScopedEnv;

TEST(HeapLimitTest, ProfileNamesAreComparedExactly) {
  struct Case {
    std::optional<std::string_view> profile;
    std::uint64_t mb;
  };
  const Case cases[] = {
      {"tiny", 512},    {"small", 1536},   {"medium", 4096}, {"large", 8192}, {"xlarge", 16384},
      {"Medium", 1536}, {"medium ", 1536}, {"", 1536},       {"huge", 1536},  {std::nullopt, 1536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.value_or("<unset>"));
    EXPECT_EQ(profile_heap_limit_mb(c.profile), c.mb);
    EXPECT_EQ(heap_limit_mb_from(0, c.profile), c.mb);
    EXPECT_EQ(heap_limit_mb_from(2048, c.profile), 2048u);
  }
}

TEST(HeapLimitTest, PressureTargetIsAClampedPercentageRoundedDown) {
  struct Case {
    std::optional<std::string_view> raw;
    std::uint64_t pct;
  };
  // Text that does not parse gives 55, while a number outside the range is moved to the nearer
  // bound, so "0" becomes 10 and not the default.
  const Case cases[] = {
      {std::nullopt, 55},
      {"abc", 55},
      {"", 55},
      {"-20", 55},
      {"5", 10},
      {"10", 10},
      {"50", 50},
      {"+90", 90},
      {"95", 90},
      {"0", 10},
      {"18446744073709551615", 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    EXPECT_EQ(heap_pressure_pct(c.raw), c.pct);
  }
  EXPECT_EQ(heap_pressure_target_from(55, 1536), 844u);  // 844.8
  EXPECT_EQ(heap_pressure_target_from(10, 1536), 153u);
  EXPECT_EQ(heap_pressure_target_from(90, 1536), 1382u);
  EXPECT_EQ(heap_pressure_target_from(55, 0), 0u);
  // Limits from the environment are unchecked; the product must not wrap.
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  // 2^64 - 1 splits into 184467440737095516 hundreds and a rest of 15, so the result is 90 times
  // the hundreds plus 90 * 15 / 100 = 13.
  EXPECT_EQ(heap_pressure_target_from(90, kTop), 16602069666338596453ULL);
  // The smallest limit whose product with 55 no longer fits in 64 bits: multiplied directly it
  // would wrap to 39 and give 0.
  EXPECT_EQ(heap_pressure_target_from(55, 335395346794719121ULL), 184467440737095516ULL);
}

TEST(HeapLimitTest, GettersFollowThePublishedSettingAndTheEnvironment) {
  CleanEnv env;
  ScopedEnv pct("VELK_HEAP_PRESSURE_TARGET_PCT", std::nullopt);
  constexpr std::int64_t kFarFuture = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::uint64_t> stored;
    std::optional<std::string> profile;
    std::uint64_t limit, target;
  };
  // The targets are 55 percent rounded down, for example 55 * 5 + 55 * 12 / 100 = 281 for 512. A
  // stored 0 counts as unset, so "tiny" decides; a stored 2048 beats the profile.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 1536, 844},
      {std::nullopt, "medium", 4096, 2252},
      {std::nullopt, "Medium", 1536, 844},
      {0, "tiny", 512, 281},
      {2048, "tiny", 2048, 1126},
      {2048, std::nullopt, 2048, 1126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.value_or("<unset>"));
    ScopedEnv profile("VELK_PROFILE", c.profile);
    runtimecfg::RuntimeOverrides o;
    if (c.stored) o.values["heap_limit_mb"] = *c.stored;
    runtimecfg::bridge::publish(o, runtimecfg::unix_now());
    EXPECT_EQ(heap_limit_mb(), c.limit);
    EXPECT_EQ(heap_pressure_target_mb(), c.target);
  }

  // A temporary override in force is what the watchdog sees.
  runtimecfg::RuntimeOverrides temporary;
  temporary.values["heap_limit_mb"] = 2048;
  temporary.diagnostics["heap_limit_mb"] = {1000, kFarFuture};
  runtimecfg::bridge::publish(temporary, runtimecfg::unix_now());
  // 95 is lowered to 90, hence 900 of the temporary 1000.
  ScopedEnv target("VELK_HEAP_PRESSURE_TARGET_PCT", "95");
  EXPECT_EQ(heap_limit_mb(), 1000u);
  EXPECT_EQ(heap_pressure_target_mb(), 900u);
}

}  // namespace
}  // namespace velk::runtimecfg
