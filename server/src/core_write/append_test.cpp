#include "core_write/append.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace velk::core_write {
namespace VELK_TEST_UNIT {

using N = log::EpisodeNotice;
constexpr std::uint64_t kLimit = 1000;  // MiB: above 700 is soft, above 900 hard

TEST(MemoryGuardStepTest,
     EachThresholdIsSaidOncePerEpisodeAndTheWritePathEvictsAtMostOncePerInterval) {
  constexpr std::uint64_t kMinute = kMemoryNoticeIntervalMs;
  constexpr std::uint64_t kEvictGap = kWriteEvictionIntervalMs;
  struct Case {
    const char* name;
    std::uint64_t rss;
    std::uint64_t now;
    N soft;
    N hard;
    bool evict;
    std::uint64_t count;  // of the soft episode after the step (0: none open)
  };
  // One run of appends, each step starting from the state the one before left.
  const Case run[] = {
      {"under every threshold", 500, 0, N::kNone, N::kNone, false, 0},
      {"past 70 %: the soft episode begins", 750, 10, N::kBegan, N::kNone, false, 1},
      {"above it again: nothing more is said", 760, 20, N::kNone, N::kNone, false, 2},
      {"just under 70 % lasts: no end per sample", 690, 30, N::kNone, N::kNone, false, 3},
      {"a minute after the first line: one more", 760, 10 + kMinute, N::kLasting, N::kNone, false,
       4},
      {"past 90 %: the hard episode begins and evicts", 950, 20 + kMinute, N::kNone, N::kBegan,
       true, 5},
      {"within the eviction interval: no eviction", 960, 19 + kMinute + kEvictGap, N::kNone,
       N::kNone, false, 6},
      {"at the eviction interval: the next", 960, 20 + kMinute + kEvictGap, N::kNone, N::kNone,
       true, 7},
      {"just under 90 %: the hard episode lasts, no eviction", 880, 30 + kMinute + kEvictGap,
       N::kNone, N::kNone, false, 8},
      {"5 % under 90 %: the hard episode ends", 850, 40 + kMinute + kEvictGap, N::kNone, N::kEnded,
       false, 9},
      {"5 % under 70 %: the soft one ends", 650, 50 + kMinute + kEvictGap, N::kEnded, N::kNone,
       false, 0},
      {"a new episode soon after: no eviction yet", 950, 60 + kMinute + kEvictGap, N::kBegan,
       N::kBegan, false, 1},
      {"both end at once", 10, 70 + kMinute + kEvictGap, N::kEnded, N::kEnded, false, 0},
  };
  MemoryGuardState state;
  for (const Case& c : run) {
    SCOPED_TRACE(c.name);
    const MemoryGuardStep step = next_memory_guard_step(state, c.rss, kLimit, c.now);
    EXPECT_EQ(step.level, tenant::memory_guard_level(c.rss, kLimit));
    EXPECT_EQ(step.soft.notice, c.soft);
    EXPECT_EQ(step.hard.notice, c.hard);
    EXPECT_EQ(step.evict, c.evict);
    EXPECT_EQ(step.state.soft ? step.state.soft->count : 0, c.count);
    EXPECT_FALSE(step.state.hard && !step.state.soft) << "a hard episode is a soft one too";
    state = step.state;
  }
}

TEST(MemoryGuardStepTest, AppendsThatStayAboveAThresholdForMinutesSayItOncePerMinute) {
  struct Case {
    const char* name;
    std::uint64_t rss;
  };
  const Case cases[] = {{"above 70 %", 750}, {"above 90 %", 950}};
  // Three minutes of appends every 2 ms, as a busy writer sends them.
  constexpr std::uint64_t kSpan = 3 * kMemoryNoticeIntervalMs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGuardState state;
    std::uint64_t lines = 0;
    std::uint64_t evictions = 0;
    for (std::uint64_t now = 1; now <= kSpan; now += 2) {
      const MemoryGuardStep step = next_memory_guard_step(state, c.rss, kLimit, now);
      lines += (step.soft.notice != N::kNone) + (step.hard.notice != N::kNone);
      evictions += step.evict;
      state = step.state;
    }
    const std::uint64_t levels = c.rss > 900 ? 2 : 1;
    // The line that began it, then one at the end of each full minute but the last.
    EXPECT_EQ(lines, levels * (kSpan / kMemoryNoticeIntervalMs));
    EXPECT_LE(evictions, kSpan / kWriteEvictionIntervalMs + 1);
    if (c.rss <= 900) {
      EXPECT_EQ(evictions, 0u);
    }
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_write
