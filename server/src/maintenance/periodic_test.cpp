/*
 * Exercises the fixed-rate schedule in real time, on the steady clock. Some tests spawn
 * run_periodic with a probe whose atomic counters tell how many passes ran and whether two
 * overlapped; the others use PeriodicTimer directly and look at due times, the raised minimum and
 * the saturated end. Probes and counters live in the test body, outside the coroutine given to
 * run, because spawned loops reach them through a plain pointer.
 */
#include "maintenance/periodic.hpp"

#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "rt/testing.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

void run(asio::awaitable<void> body) { rt::testing::run(std::move(body), 1, 1); }

asio::awaitable<void> sleep_for(SteadyClock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// What the passes of one run_periodic saw. Shared by pointer, so the pass stays trivially
// copyable.
struct PassProbe {
  // Raised as the last step of a pass, so a waiter that sees n knows that n passes have ended.
  std::atomic<int> passes{0};
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  SteadyClock::duration pass_length{0};
};

asio::awaitable<void> observed_pass(PassProbe* probe) {
  // fetch_add returns the value before the addition, so the + 1 counts this pass too: a lone pass
  // sees 1, an overlapping one 2.
  const int now_active = probe->active.fetch_add(1) + 1;
  if (now_active > probe->most_active.load()) probe->most_active = now_active;
  if (probe->pass_length > SteadyClock::duration::zero()) co_await sleep_for(probe->pass_length);
  probe->active.fetch_sub(1);
  probe->passes.fetch_add(1);
}

// A plain callable, as run_periodic asks for: it hands the pointer to a coroutine function, whose
// frame keeps its own copy.
struct ObservedPass {
  PassProbe* probe;
  asio::awaitable<void> operator()() const { return observed_pass(probe); }
};

TEST(PeriodicTimerTest, FirstPassRunsAtOnceAndTheSecondWaitsForThePeriod) {
  PassProbe probe;
  run([](PassProbe* p) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    rt::spawn(executor, run_periodic(std::chrono::hours(1), ObservedPass{p}));
    co_await rt::testing::wait_until([p] { return p->passes.load() == 1; });
    // Gives a second pass that came too early the chance to run before the count is checked; the
    // rightful one is an hour away.
    for (int i = 0; i < 100; ++i) co_await rt::testing::yield();
    EXPECT_EQ(p->passes.load(), 1);
  }(&probe));
}

TEST(PeriodicTimerTest, PassesLongerThanThePeriodNeverOverlap) {
  PassProbe probe;
  probe.pass_length = milliseconds(3);
  run([](PassProbe* p) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // With a pass of 3 ms and a period of 1 ms, further ticks fall due during every pass, so a
    // loop that did not await the pass would push most_active above 1.
    rt::spawn(executor, run_periodic(milliseconds(1), ObservedPass{p}));
    co_await rt::testing::wait_until([p] { return p->passes.load() >= 6; });
    EXPECT_EQ(p->most_active.load(), 1);
  }(&probe));
}

TEST(PeriodicTimerTest, TicksMissedByALongPassFireAfterItWithoutDropOrShift) {
  run([]() -> asio::awaitable<void> {
    const milliseconds period(20);
    PeriodicTimer timer(period);
    std::vector<Tick> ticks;
    ticks.push_back(co_await timer.tick());
    // A pass of two and a half periods: ticks 1 and 2 fall due while it runs.
    co_await sleep_for(period * 5 / 2);
    const SteadyClock::time_point pass_end = SteadyClock::now();
    // With the sleep ending near 50 ms, ticks 1 and 2, due at 20 and 40 ms, complete at once,
    // while tick 3 waits until 60 ms.
    for (int i = 0; i < 3; ++i) {
      const Tick tick = co_await timer.tick();
      EXPECT_GE(SteadyClock::now(), tick.due) << "tick " << tick.index << " fired early";
      ticks.push_back(tick);
    }

    const SteadyClock::time_point start = ticks[0].due;
    for (std::size_t n = 0; n < ticks.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(ticks[n].index, n);
      EXPECT_EQ(ticks[n].due, start + n * timer.period());
    }
    // The two missed ticks were already due when the pass ended: they are the back-to-back ones.
    EXPECT_LT(ticks[1].due, pass_end);
    EXPECT_LT(ticks[2].due, pass_end);
  }());
}

TEST(PeriodicTimerTest, ZeroPeriodIsRaisedToOneMillisecond) {
  EXPECT_EQ(PeriodicTimer(milliseconds(0)).period(), milliseconds(1));
  EXPECT_EQ(PeriodicTimer(milliseconds(-5)).period(), milliseconds(1));
  EXPECT_EQ(PeriodicTimer(milliseconds(25)).period(), milliseconds(25));
  // A period at or beyond the longest the clock can express is cut to its maximum, because
  // converting it would overflow.
  EXPECT_EQ(PeriodicTimer(milliseconds::max()).period(), SteadyClock::duration::max());
}

// Owns its timer, so that the timer outlives every wait on it.
asio::awaitable<void> two_ticks(milliseconds period, std::atomic<int>* ticks) {
  PeriodicTimer timer(period);
  for (int i = 0; i < 2; ++i) {
    const Tick tick = co_await timer.tick();
    (void)tick;
    ticks->fetch_add(1);
  }
}

TEST(PeriodicTimerTest, HugePeriodSaturatesInsteadOfWrapping) {
  std::atomic<int> ticks{0};
  run([](std::atomic<int>* seen) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // The first tick sets the next deadline to its own time plus the longest duration, which
    // saturating_add cuts to the clock's last time point.
    rt::spawn(executor, two_ticks(milliseconds::max(), seen));
    co_await rt::testing::wait_until([seen] { return seen->load() == 1; });
    // A wrapped deadline would lie in the past and fire at once; a saturated one never does.
    for (int i = 0; i < 100; ++i) co_await rt::testing::yield();
    EXPECT_EQ(seen->load(), 1);
  }(&ticks));
}

}  // namespace
}  // namespace velk::maintenance
