/*
 * Drives the memory guard's pure step functions with made-up clock and working-set values, so no
 * core or lock is involved. The first test walks one state through a table of appends and checks
 * notices, eviction requests and episode counts; the second simulates three minutes of appends and
 * bounds the totals. Both carry the state by hand from step to step, passing it through
 * after_write_eviction when a step asked for an eviction.
 */
#include "core_write/append.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace velk::core_write {
namespace VELK_TEST_UNIT {

using N = log::EpisodeNotice;
// The 5 % margin is 50 MiB here, so a soft episode ends at 650 and a hard one at 850.
constexpr std::uint64_t kLimit = 1000;  // MiB: above 700 is soft, above 900 hard

// A row's expectations depend on the rows before it, so moving one shifts the counts and pauses
// after it. Core a's fruitless try at 21 + kMinute still holds 999 ms later, at 20 + kMinute +
// kGap; core b's try at that moment is exactly 1000 ms old in b's next row and no longer holds.
TEST(MemoryGuardStepTest, EachThresholdIsSaidOncePerEpisodeAndAFruitlessEvictionPausesTheNext) {
  constexpr std::uint64_t kMinute = kMemoryNoticeIntervalMs;
  constexpr std::uint64_t kGap = kWriteEvictionIntervalMs;
  struct Case {
    const char* name;
    const char* core;  // the core the append writes to
    std::uint64_t rss;
    std::uint64_t now;
    N soft;
    N hard;
    bool evict;
    bool found;           // whether the eviction, when asked for, found a core
    std::uint64_t count;  // of the soft episode after the step (0: none open)
  };
  // One run of appends, each step starting from the state the one before left.
  const Case run[] = {
      {"under every threshold", "a", 500, 0, N::kNone, N::kNone, false, false, 0},
      {"past 70 %: the soft episode begins", "a", 750, 10, N::kBegan, N::kNone, false, false, 1},
      {"above it again: nothing more is said", "a", 760, 20, N::kNone, N::kNone, false, false, 2},
      {"just under 70 % lasts: no end per sample", "a", 690, 30, N::kNone, N::kNone, false, false,
       3},
      {"a minute after the first line: one more", "a", 760, 10 + kMinute, N::kLasting, N::kNone,
       false, false, 4},
      {"past 90 %: the hard episode begins and evicts", "a", 950, 20 + kMinute, N::kNone, N::kBegan,
       true, true, 5},
      {"the next append evicts again, and finds no core", "a", 960, 21 + kMinute, N::kNone,
       N::kNone, true, false, 6},
      {"within the interval after that: no try for that core", "a", 960, 20 + kMinute + kGap,
       N::kNone, N::kNone, false, false, 7},
      {"an append to another core may find that one", "b", 960, 20 + kMinute + kGap, N::kNone,
       N::kNone, true, false, 8},
      {"at the interval: a try", "b", 960, 20 + kMinute + 2 * kGap, N::kNone, N::kNone, true, true,
       9},
      {"just under 90 %: the hard episode lasts, no eviction", "b", 880, 30 + kMinute + 2 * kGap,
       N::kNone, N::kNone, false, false, 10},
      {"5 % under 90 %: the hard episode ends", "b", 850, 40 + kMinute + 2 * kGap, N::kNone,
       N::kEnded, false, false, 11},
      {"5 % under 70 %: the soft one ends", "b", 650, 50 + kMinute + 2 * kGap, N::kEnded, N::kNone,
       false, false, 0},
      {"both begin at once and evict", "b", 950, 60 + kMinute + 2 * kGap, N::kBegan, N::kBegan,
       true, true, 1},
      {"both end at once", "b", 10, 70 + kMinute + 2 * kGap, N::kEnded, N::kEnded, false, false, 0},
  };
  MemoryGuardState state;
  for (const Case& c : run) {
    SCOPED_TRACE(c.name);
    const MemoryGuardStep step = next_memory_guard_step(state, c.core, c.rss, kLimit, c.now);
    EXPECT_EQ(step.level, tenant::memory_guard_level(c.rss, kLimit));
    EXPECT_EQ(step.soft.notice, c.soft);
    EXPECT_EQ(step.hard.notice, c.hard);
    EXPECT_EQ(step.evict, c.evict);
    EXPECT_EQ(step.state.soft ? step.state.soft->count : 0, c.count);
    EXPECT_FALSE(step.state.hard && !step.state.soft) << "a hard episode is a soft one too";
    state = step.evict ? after_write_eviction(step.state, c.core, c.found, c.now) : step.state;
  }
}

TEST(MemoryGuardStepTest, AppendsThatStayAboveAThresholdForMinutesSayItOncePerMinute) {
  struct Case {
    const char* name;
    std::uint64_t rss;
    std::uint64_t cores;  // other cores the evictions can find
  };
  const Case cases[] = {
      {"above 70 %", 750, 5},
      {"above 90 %, with cores to evict", 950, 5},
      {"above 90 %, with none", 950, 0},
  };
  // Three minutes of appends to one core every 2 ms, as a busy writer sends them.
  constexpr std::uint64_t kSpan = 3 * kMemoryNoticeIntervalMs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGuardState state;
    std::uint64_t lines = 0;
    std::uint64_t tries = 0;
    // The episode begins at 1 and speaks again at 60001 and 120001; 180001 lies outside the loop,
    // which leaves three lines per threshold.
    for (std::uint64_t now = 1; now <= kSpan; now += 2) {
      const MemoryGuardStep step = next_memory_guard_step(state, "a", c.rss, kLimit, now);
      lines += (step.soft.notice != N::kNone) + (step.hard.notice != N::kNone);
      state = step.state;
      // Compares the number of earlier tries, so the first c.cores tries find a core. With 5 cores
      // those are at 1, 3, 5, 7 and 9, and the one at 11 starts the pause.
      if (step.evict) state = after_write_eviction(state, "a", tries++ < c.cores, now);
    }
    const std::uint64_t levels = c.rss > 900 ? 2 : 1;
    // The line that began it, then one at the end of each full minute but the last.
    EXPECT_EQ(lines, levels * (kSpan / kMemoryNoticeIntervalMs));
    // With 5 cores the bound is 5 + 180 = 185, and it is met exactly: the fruitless tries run from
    // 11 to 179011, one per 1000 ms.
    const std::uint64_t most_tries = c.rss > 900 ? c.cores + kSpan / kWriteEvictionIntervalMs : 0;
    EXPECT_LE(tries, most_tries) << "one per core, then one per interval";
    if (c.rss > 900) {
      EXPECT_GT(tries, c.cores) << "the tries go on while the working set stays high";
    }
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_write
