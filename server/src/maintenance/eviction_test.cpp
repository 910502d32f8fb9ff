/*
 * Tests the eviction pass and the heap watchdog, from the pure decision table up to passes over
 * real cores in a registry. Idleness is steered through the activity stamps and memory through a
 * fake working set, so the choice of what is evicted does not depend on the machine. The outcome
 * is read from the cores left in the registry, the log lines and the published gauges.
 */
#include "maintenance/eviction.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "maintenance/testing.hpp"
#include "perf/registry.hpp"
#include "search/window/index.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;
using test_support::ScopedEnv;
using testing::BackgroundTest;

TEST(HeapActionTest, TriggersAboveSeventyPercentOrTheCapAndEvictsOnlyByOneRule) {
  struct Case {
    const char* name;
    std::uint64_t rss, limit, target, cores, cap;
    HeapAction want;
  };
  // With a limit of 1000 the soft threshold is 700, so 700 is quiet and 701 triggers. The rows
  // beyond the limit vary the target and the core count to show that passing the limit alone does
  // not bring relief.
  const Case cases[] = {
      {"at the cap, little memory", 10, 1000, 550, 4, 4, HeapAction::kNone},
      {"one core over the cap", 10, 1000, 550, 5, 4, HeapAction::kTooManyCores},
      {"exactly 70 %", 700, 1000, 550, 1, 4, HeapAction::kNone},
      {"70 % + 1 MiB: the warn line only", 701, 1000, 550, 1, 4, HeapAction::kWarnOnly},
      {"over the limit and the target", 1001, 1000, 550, 1, 4, HeapAction::kRelieve},
      {"over the limit, not over the target", 1001, 1000, 2000, 1, 4, HeapAction::kWarnOnly},
      {"over the cap and the limit: the cap rule alone", 1001, 1000, 550, 5, 4,
       HeapAction::kTooManyCores},
      {"a limit of 1 MiB: 70 % floors to 0", 1, 1, 0, 0, 4, HeapAction::kWarnOnly},
      {"a limit of 1 MiB, 2 MiB in use", 2, 1, 0, 0, 4, HeapAction::kRelieve},
      {"nothing measured", 0, 1, 0, 0, 4, HeapAction::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heap_action(c.rss, c.limit, c.target, c.cores, c.cap), c.want);
  }
  EXPECT_EQ(heap_soft_threshold_mb(1000), 700u);
  EXPECT_EQ(heap_soft_threshold_mb(1), 0u);
  // The largest value ends in 15, so the remainder part is 15 * 70 / 100 = 10 after rounding down.
  // Multiplying first would have overflowed.
  EXPECT_EQ(heap_soft_threshold_mb(~std::uint64_t{0}), ~std::uint64_t{0} / 100 * 70 + 10);
}

// WorkingSetSource is a plain function pointer without captures, so the fake reads this global,
// which the fixture resets for each test.
std::uint64_t g_rss = 0;
std::uint64_t fake_working_set() { return g_rss; }

class EvictionTest : public BackgroundTest {
 public:
  EvictionTest() { g_rss = 0; }
  // The cap of 2 holds unless a test overrides it. The limit of 100 MiB puts the soft threshold at
  // 70, and 50 percent of it makes a target of 50 MiB.
  ScopedEnv cap_{"VELK_MAX_ACTIVE_TENANTS", "2"};
  ScopedEnv limit_{"VELK_HEAP_LIMIT_MB", "100"};
  ScopedEnv target_{"VELK_HEAP_PRESSURE_TARGET_PCT", "50"};
};

TEST_F(EvictionTest, TheEvictionPassActsOnlyAboveTheCap) {
  add_core("alpha");
  add_core("bravo");
  // Starts at a value that a pass over two cores cannot return, so the 0 checked below must have
  // been written by the pass.
  std::uint64_t at_cap = 99;
  run([](EvictionTest* t, std::uint64_t* out) -> asio::awaitable<void> {
    *out = co_await tenant_eviction_pass(t->state_);
  }(this, &at_cap));
  EXPECT_EQ(at_cap, 0u);
  EXPECT_TRUE(resident("alpha") && resident("bravo"));

  // The stamp lies far in the future, so this core is never idle. The other two have no activity
  // and are both candidates, yet only one has to go to get back to the cap of 2.
  add_core("charlie",
           [](tenant::Core& core) { core.writes.last_activity_ms = ~std::uint64_t{0} / 2; });
  log::Capture capture;
  std::uint64_t over_cap = 0;
  run([](EvictionTest* t, std::uint64_t* out) -> asio::awaitable<void> {
    *out = co_await tenant_eviction_pass(t->state_);
  }(this, &over_cap));
  EXPECT_EQ(over_cap, 1u);
  EXPECT_EQ(state_->tenants->unlocked().cores.size(), 2u);
  EXPECT_TRUE(resident("charlie")) << "a core written to recently is not idle";
  EXPECT_EQ(testing::background_lines(capture),
            std::vector<std::string>{"[bg-eviction] Evicted 1 stale tenants"});
}

TEST_F(EvictionTest, TheWatchdogPublishesItsGaugesEveryTick) {
  add_core("alpha", [](tenant::Core& core) {
    core.messages.window->resize(3);
    core.indexes.window_index = search::window::new_shared_index();
    // operator[] inserts an empty entry, which is enough because the gauge counts terms and
    // ignores their contents.
    core.indexes.window_index->inverted["hund"];
    core.indexes.window_index->inverted["katze"];
    core.indexes.window_index->doc_lengths[0] = 2;
  });
  // No window index is set here, so this core adds only its one message to the lookup gauge: 192 *
  // (3 + 1) in total.
  add_core("bravo", [](tenant::Core& core) { core.messages.window->resize(1); });
  g_rss = 7;
  HeapGauges gauges;
  run([](EvictionTest* t, HeapGauges* out) -> asio::awaitable<void> {
    *out = co_await heap_watchdog_pass(t->state_, &fake_working_set);
  }(this, &gauges));
  EXPECT_EQ(gauges.cores, 2u);
  EXPECT_EQ(gauges.index_bytes_total, 64u * 2 + 24u * 1);
  EXPECT_EQ(gauges.lookup_bytes_total, 192u * 4);
  perf::PerfRegistry& perf = perf::registry();
  EXPECT_EQ(perf.cores.load(), 2u);
  EXPECT_EQ(perf.index_bytes_total.load(), 64u * 2 + 24u * 1);
  EXPECT_EQ(perf.lookup_bytes_total.load(), 192u * 4);
  EXPECT_EQ(perf.rss_mb.load(), 7u);
}

TEST_F(EvictionTest, TheWatchdogEvictsByTheRuleThatTriggered) {
  constexpr std::uint64_t kBusy = ~std::uint64_t{0} / 2;  // activity in the future: never idle
  struct Case {
    const char* name;
    const char* cap;
    std::uint64_t rss;
    std::vector<std::uint64_t> activity;  // one core per entry
    std::string line;                     // the pressure line after its prefix, "" for none
    std::size_t left;
  };
  // The fake reading does not fall when cores go, so in the relief rows only the core count ends
  // the loop. Idle cores leave together in one forced round, down to 0; busy ones leave singly by
  // LRU until 1 is left. In the cap rows a single step takes three cores to 2, even at 101 MiB,
  // because the relief loop is not entered.
  const Case cases[] = {
      {"quiet", "2", 70, {0, 0}, "", 2},
      {"70 % + 1: warn only",
       "2",
       71,
       {0, 0},
       "rss=71 MiB > limit=100 MiB (target=50 MiB, tenants=2/2)",
       2},
      {"a single core over limit and target is still evicted",
       "2",
       101,
       {0},
       "rss=101 MiB > limit=100 MiB (target=50 MiB, tenants=1/2)",
       0},
      {"over the limit with three idle cores: every idle core goes at once",
       "5",
       101,
       {0, 0, 0},
       "rss=101 MiB > limit=100 MiB (target=50 MiB, tenants=3/5)",
       0},
      {"over the limit with three busy cores: LRU rounds until fewer than two",
       "5",
       101,
       {kBusy, kBusy, kBusy},
       "rss=101 MiB > limit=100 MiB (target=50 MiB, tenants=3/5)",
       1},
      {"over the cap and the limit: one unforced idle eviction only",
       "2",
       101,
       {0, 0, 0},
       "rss=101 MiB > limit=100 MiB (target=50 MiB, tenants=3/2)",
       2},
      {"over the cap with none idle: one LRU eviction",
       "2",
       10,
       {kBusy, kBusy, kBusy},
       "rss=10 MiB > limit=100 MiB (target=50 MiB, tenants=3/2)",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's cap for this row only, which works because the cap is looked up again
    // on each pass.
    ScopedEnv cap("VELK_MAX_ACTIVE_TENANTS", c.cap);
    {
      // Empties the registry left by the previous row. The block ends the write guard before the
      // watchdog pass needs the registry lock.
      auto registry = state_->tenants->try_write();
      ASSERT_TRUE(registry.has_value());
      (*registry)->cores.clear();
    }
    for (std::size_t i = 0; i < c.activity.size(); ++i) {
      const std::uint64_t at = c.activity[i];
      add_core("c" + std::to_string(i) + "_core",
               [at](tenant::Core& core) { core.writes.last_activity_ms = at; });
    }
    g_rss = c.rss;
    // A new capture for each row keeps the pressure line of one row out of the next comparison.
    log::Capture capture;
    run([](EvictionTest* t) -> asio::awaitable<void> {
      const HeapGauges gauges = co_await heap_watchdog_pass(t->state_, &fake_working_set);
      (void)gauges;
    }(this));
    const std::vector<std::string> want =
        c.line.empty() ? std::vector<std::string>{}
                       : std::vector<std::string>{"[bg-heap] pressure trigger: " + c.line};
    EXPECT_EQ(testing::background_lines(capture), want);
    EXPECT_EQ(state_->tenants->unlocked().cores.size(), c.left);
  }
}

}  // namespace
}  // namespace velk::maintenance
