#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// UTC time as the system writes and reads it: RFC 3339 texts, day stamps and Unix milliseconds.
namespace velk::timeutil {

// A UTC time point with nanosecond resolution (covers the years 1678 to 2261).
using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant read from text: whole seconds since the Unix epoch (negative before 1970) and the
// nanoseconds within that second (0..999999999). Orders as the instants do.
struct Instant {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The current UTC time from the system clock.
[[nodiscard]] SysNanos now();

// RFC 3339 text of `t` in UTC: "YYYY-MM-DDTHH:MM:SS", then a fraction of the second only when it
// is not zero (3 digits for a whole number of milliseconds, else 6 for a whole number of
// microseconds, else 9), then "+00:00" (never "Z"). Example: "2026-03-01T10:15:30.123+00:00".
[[nodiscard]] std::string format_rfc3339(SysNanos t);

// format_rfc3339(now()).
[[nodiscard]] std::string now_rfc3339();

// The UTC date of `t` as "%Y%m%d", e.g. "20260301".
[[nodiscard]] std::string day_stamp(SysNanos t);

// day_stamp(now()).
[[nodiscard]] std::string today_stamp();

// Milliseconds since the Unix epoch, rounded towards the past (negative before 1970).
[[nodiscard]] std::int64_t unix_ms(SysNanos t);
[[nodiscard]] std::int64_t unix_ms(Instant t);

// unix_ms(now()).
[[nodiscard]] std::int64_t unix_ms_now();

// `t` as an Instant, for comparison with parsed texts.
[[nodiscard]] Instant to_instant(SysNanos t);

// Strict RFC 3339 date-time: "YYYY-MM-DD", a separator "T", "t" or " ", "HH:MM:SS" (second 60
// is accepted as a leap second and counts as the following second), an optional "." with one or
// more digits (digits past the ninth are cut off), then "Z", "z" or "+HH:MM"/"-HH:MM", and
// nothing after. Invalid calendar dates (Feb 30, Feb 29 outside leap years), hour 24, minute or
// offset out of range, a missing offset or any stray character give nullopt.
[[nodiscard]] std::optional<Instant> parse_rfc3339(std::string_view text);

// The parsed instant of `text` in Unix milliseconds (fraction cut to whole milliseconds), or
// nullopt when it does not parse.
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace velk::timeutil
