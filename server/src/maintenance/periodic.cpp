#include "maintenance/periodic.hpp"

#include <limits>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "envcfg/envcfg.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;

SteadyClock::duration to_clock_duration(std::chrono::milliseconds period) {
  using Duration = SteadyClock::duration;
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max());
  if (period < std::chrono::milliseconds(1)) return std::chrono::milliseconds(1);
  if (period >= kLongest) return Duration::max();
  return std::chrono::duration_cast<Duration>(period);
}

// A schedule whose period runs past the clock's end stays at the end: that tick never falls due.
SteadyClock::time_point saturating_add(SteadyClock::time_point at, SteadyClock::duration period) {
  if (at > SteadyClock::time_point::max() - period) return SteadyClock::time_point::max();
  return at + period;
}

}  // namespace

struct PeriodicTimer::Impl {
  SteadyClock::duration period;
  std::optional<asio::steady_timer> timer;  // created by the first tick, on its executor
  std::uint64_t next_index = 0;
  SteadyClock::time_point next_due;
};

PeriodicTimer::PeriodicTimer(std::chrono::milliseconds period) : impl_(std::make_unique<Impl>()) {
  impl_->period = to_clock_duration(period);
}

PeriodicTimer::~PeriodicTimer() = default;

SteadyClock::duration PeriodicTimer::period() const noexcept { return impl_->period; }

asio::awaitable<Tick> PeriodicTimer::tick() {
  Impl& state = *impl_;
  if (!state.timer) {
    auto executor = co_await asio::this_coro::executor;
    state.timer.emplace(executor);
    state.next_due = SteadyClock::now();
  } else {
    // The deadline is absolute, so a pass that ran past it makes this wait complete at once.
    state.timer->expires_at(state.next_due);
    auto [ec] = co_await state.timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // only a cancellation, which nobody issues; the tick counts either way
  }
  const Tick tick{state.next_index, state.next_due};
  ++state.next_index;
  state.next_due = saturating_add(state.next_due, state.period);
  co_return tick;
}

std::chrono::milliseconds saturating_millis(std::uint64_t ms) noexcept {
  using Rep = std::chrono::milliseconds::rep;
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max())) {
    return std::chrono::milliseconds::max();
  }
  return std::chrono::milliseconds(static_cast<Rep>(ms));
}

std::chrono::milliseconds period_setting(std::optional<std::string_view> raw,
                                         std::uint64_t fallback_ms, std::uint64_t zero_ms) {
  const std::optional<std::uint64_t> parsed = raw ? envcfg::parse_u64(*raw) : std::nullopt;
  if (!parsed) return saturating_millis(fallback_ms);
  if (*parsed == 0) return saturating_millis(zero_ms);
  return saturating_millis(*parsed);
}

}  // namespace velk::maintenance
