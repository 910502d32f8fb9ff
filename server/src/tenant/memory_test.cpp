/*
 * Checks the memory helpers against tables of inputs and expected results, so a new case is
 * usually one more row. The parsing, multiplication and environment checks are pure and get
 * literal arguments, while one test reads the running process's own figures from the kernel. The
 * sampler gets a hand-moved clock and a counted reader, which makes its timing exact without
 * sleeping.
 */
#include "tenant/memory.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velk::tenant {
namespace VELK_TEST_UNIT {

TEST(ProcessMemoryTest, StatmResidentFieldIsParsedByTable) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> pages;
  };
  // The two largest numbers straddle the 64-bit limit. Before the last digit parse_decimal holds
  // 1844674407370955161; a final 5 allows up to that value and passes, a final 6 allows only
  // 1844674407370955160 and is refused.
  const Case cases[] = {
      {"5238 1024 512 200 0 3000 0\n", 1024},
      {"5238 1024 512 200 0 3000 0", 1024},
      {"1 0 0 0 0 0 0\n", 0},
      {"  7   9 \n", 9},
      {"18446744073709551615 18446744073709551615 0 0 0 0 0\n", 18446744073709551615ull},
      {"1 18446744073709551616 0 0 0 0 0\n", std::nullopt},  // beyond 64 bits
      {"5238\n", std::nullopt},                              // no resident field
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"5238 -1 512 200 0 3000 0\n", std::nullopt},
      {"5238 +1 512 200 0 3000 0\n", std::nullopt},
      {"5238 10k 512\n", std::nullopt},
      {"x238 1024 512\n", std::nullopt},
      {"5238 1024 5x2\n", std::nullopt},  // a damaged text is not trusted at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_statm_resident_pages(c.text), c.pages);
  }
}

TEST(ProcessMemoryTest, ResidentBytesRefusesOverflow) {
  EXPECT_EQ(resident_bytes(1024, 4096), 4194304u);
  EXPECT_EQ(resident_bytes(0, 4096), 0u);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // With 4096-byte pages the largest count is 2^52 - 1, giving 2^64 - 4096 bytes; one page more
  // would be exactly 2^64, which no longer fits.
  EXPECT_EQ(resident_bytes(max / 4096, 4096), max / 4096 * 4096);
  EXPECT_EQ(resident_bytes(max / 4096 + 1, 4096), std::nullopt);
}

TEST(ProcessMemoryTest, ThisProcessHasAResidentSet) {
  const std::optional<std::uint64_t> bytes = process_working_set_bytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GT(*bytes, 0u);
  // Stricter than the byte check: the shift by 20 bits yields 0 for anything under 1 MiB, as does
  // a failed read.
  EXPECT_GT(process_working_set_mb(), 0u);
}

TEST(AllocatorSettingTest, EnvironmentChoiceIsFoundByTable) {
  // The numbers 1 and 2 are arbitrary, since environment_chooses compares only the tunable's name.
  const AllocatorSetting setting{1, 2, "MALLOC_ARENA_MAX", "glibc.malloc.arena_max"};
  struct Case {
    std::optional<std::string_view> variable;
    std::optional<std::string_view> tunables;
    bool chosen;
  };
  // The last row names the tunable inside another item's value: the split is at the first '=', so
  // the name compared is glibc.malloc.mmap_threshold.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"4", std::nullopt, true},
      {"", std::nullopt, true},  // set, if to nothing: glibc's business, not ours
      {std::nullopt, "glibc.malloc.arena_max=2", true},
      {std::nullopt, "glibc.malloc.mmap_threshold=65536:glibc.malloc.arena_max=1", true},
      {std::nullopt, "glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0", true},
      {std::nullopt, "glibc.malloc.arena_max=", true},
      {std::nullopt, "", false},
      {std::nullopt, "glibc.malloc.arena_max", false},  // no value: glibc ignores it
      {std::nullopt, "glibc.malloc.arena_maximum=2", false},
      {std::nullopt, "x.glibc.malloc.arena_max=2", false},
      {std::nullopt, "glibc.malloc.arena_test=2:glibc.malloc.mmap_threshold=65536", false},
      {std::nullopt, ":glibc.malloc.arena_test=2::", false},
      {std::nullopt, "glibc.malloc.mmap_threshold=glibc.malloc.arena_max=2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable.value_or("(unset)")) + " / " +
                 std::string(c.tunables.value_or("(unset)")));
    EXPECT_EQ(environment_chooses(setting, c.variable, c.tunables), c.chosen);
  }
}

TEST(WorkingSetSamplerTest, ReadsOncePerPeriodAndAnewAfterForget) {
  using Clock = WorkingSetSampler::Clock;
  // Captured by reference below, so advancing it moves the sampler's time. It starts at tick 0, a
  // valid stamp distinct from kNever.
  Clock::time_point now{};
  std::uint64_t reads = 0;
  std::uint64_t figure = 100;
  WorkingSetSampler sampler(
      [&] {
        ++reads;
        return figure;
      },
      [&] { return now; }, std::chrono::milliseconds(100));

  struct Step {
    const char* name;
    std::chrono::milliseconds advance;
    bool forget;
    std::uint64_t figure;
    std::uint64_t expected;
    // Running total since the sampler was made, not the reads of this step.
    std::uint64_t reads;
  };
  // The steps share one sampler, so their order matters. The clock stands at 0, 99, 100, 150, 150
  // and 160 ms: 99 is still within the period, 100 is not, and forgetting at 150 restarts the
  // period there.
  const Step steps[] = {
      {"the first call reads", std::chrono::milliseconds(0), false, 100, 100, 1},
      {"within the period the reading is kept", std::chrono::milliseconds(99), false, 200, 100, 1},
      {"a period after the reading it is read anew", std::chrono::milliseconds(1), false, 200, 200,
       2},
      {"kept again", std::chrono::milliseconds(50), false, 300, 200, 2},
      {"forgotten: read anew at once", std::chrono::milliseconds(0), true, 300, 300, 3},
      {"and kept from then on", std::chrono::milliseconds(10), false, 400, 300, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    now += step.advance;
    if (step.forget) sampler.forget();
    figure = step.figure;
    EXPECT_EQ(sampler.mb(), step.expected);
    EXPECT_EQ(reads, step.reads);
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
