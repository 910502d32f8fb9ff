#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

// The schedule every periodic maintenance task runs on: a fixed-rate timer whose first tick fires
// at once and whose ticks stay on the grid start + n * period however long a pass takes.
namespace velk::maintenance {

using SteadyClock = std::chrono::steady_clock;

// How much longer than written every fixed task period runs: 1, or 1000 in a benchmark build
// (the CMake option VELK_BENCH_SLOW_PERIODS), which measures the write path with the periodic
// passes all but gone. Periods taken from settings keep their value.
#ifdef VELK_BENCH_SLOW_PERIODS
inline constexpr std::int64_t kFixedPeriodScale = 1000;
#else
inline constexpr std::int64_t kFixedPeriodScale = 1;
#endif

// A task period fixed in the code, scaled by kFixedPeriodScale.
constexpr std::chrono::milliseconds fixed_period(std::int64_t ms) {
  return std::chrono::milliseconds{ms * kFixedPeriodScale};
}

// One tick of a PeriodicTimer.
struct Tick {
  std::uint64_t index = 0;      // 0 for the first tick, then 1, 2, ... without gaps
  SteadyClock::time_point due;  // start + index * period (saturating at the clock's end)
};

// A fixed-rate timer for one task. Tick n falls due at start + n * period, start being the moment
// of the first tick(), which completes at once. A tick asked for after it fell due completes
// without waiting, so the ticks missed while the owner was busy fire back to back until the
// schedule has caught up: none is dropped and the phase never shifts. The timer binds to the
// executor of the first tick(); use it from one task only.
class PeriodicTimer {
 public:
  // A period below 1 ms is raised to 1 ms (0 is no valid period).
  explicit PeriodicTimer(std::chrono::milliseconds period);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Completes when the next tick is due and yields it. Must be awaited on an Asio executor, and
  // not again before the previous call has completed.
  boost::asio::awaitable<Tick> tick();

  [[nodiscard]] SteadyClock::duration period() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs one pass per tick of a new PeriodicTimer of `period`, for ever: `pass()` (a callable
// returning boost::asio::awaitable<void>) is awaited to its end before the next tick is taken, so
// passes never overlap. The first pass starts at once. Never returns; ends with its runtime.
// `pass` must not itself be a capturing coroutine lambda: let it call a coroutine function that
// takes copies of what it needs.
template <class Pass>
boost::asio::awaitable<void> run_periodic(std::chrono::milliseconds period, Pass pass) {
  PeriodicTimer timer(period);
  for (;;) {
    const Tick tick = co_await timer.tick();
    (void)tick;
    co_await pass();
  }
}

// `ms` milliseconds, or the longest representable duration when `ms` does not fit.
[[nodiscard]] std::chrono::milliseconds saturating_millis(std::uint64_t ms) noexcept;

// A task's period from the raw value of its variable (nullopt when unset or not valid UTF-8):
// an unsigned 64-bit decimal (optional "+", digits only) in milliseconds; anything else, a
// minus sign and overflow included, gives `fallback_ms`, and 0 gives `zero_ms`. Pure.
[[nodiscard]] std::chrono::milliseconds period_setting(std::optional<std::string_view> raw,
                                                       std::uint64_t fallback_ms,
                                                       std::uint64_t zero_ms);

}  // namespace velk::maintenance
