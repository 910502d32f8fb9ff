/*
 * Converts between nanosecond clock times, RFC 3339 texts, day stamps and Unix milliseconds. The
 * output side splits a time by rounding down to a day, second or millisecond, which keeps the
 * remainder non-negative before 1970 too. The parser moves one position through the text, and each
 * step either consumes what it expects or ends the parse with nullopt. It yields an Instant in
 * whole seconds, so four-digit years outside the nanosecond range of SysNanos still fit.
 */
#include "base/time.hpp"

#include <iterator>

#include <date/date.h>
#include <fmt/format.h>

namespace velk::timeutil {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `n` ASCII digits at `pos` and advances past them.
std::optional<int> read_digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // Needs `pos` to be at most the size, or the unsigned subtraction would wrap.
  if (s.size() - pos < n) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Moved only after all digits passed, so a failed read leaves `pos` where it was.
  pos += n;
  return value;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

SysNanos now() {
  // The clock's own tick differs between platforms; the cast gives one type everywhere.
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(SysNanos t) {
  // Floor rather than truncation: one nanosecond before the epoch belongs to 1969-12-31 at
  // 23:59:59.999999999, not to a negative time on 1970-01-01.
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<nanoseconds> tod{t - day};
  const auto frac = static_cast<std::uint32_t>(tod.subseconds().count());

  std::string out;
  // The longest result: 19 characters of date and time, 10 of fraction and 6 of offset.
  out.reserve(35);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                 tod.seconds().count());
  if (frac != 0) {
    // The zero padding carries the value: 1500 microseconds give 1500 here and must be written
    // ".001500".
    if (frac % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", frac / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339(now()); }

std::string day_stamp(SysNanos t) {
  const date::year_month_day ymd{date::floor<date::days>(t)};
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string today_stamp() { return day_stamp(now()); }

std::int64_t unix_ms(SysNanos t) {
  return date::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

// `nanos` counts forward from the second even before 1970, so cutting it rounds towards the past:
// -1 s with 999500000 ns gives -1000 + 999 = -1.
std::int64_t unix_ms(Instant t) { return t.unix_seconds * 1000 + t.nanos / 1'000'000; }

std::int64_t unix_ms_now() { return unix_ms(now()); }

Instant to_instant(SysNanos t) {
  // With floor, -1500 ms becomes second -2 plus 500000000 ns, which keeps `nanos` within its
  // range.
  const auto whole = date::floor<seconds>(t);
  return Instant{whole.time_since_epoch().count(), static_cast<std::uint32_t>((t - whole).count())};
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  const auto year = read_digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return std::nullopt;
  const auto month = read_digits(s, pos, 2);
  if (!month || !expect(s, pos, '-')) return std::nullopt;
  const auto day = read_digits(s, pos, 2);
  if (!day) return std::nullopt;
  const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                 date::day{static_cast<unsigned>(*day)}};
  // Rejects month 0 or 13 and days the month lacks; the conversion to days further down relies on
  // a valid date.
  if (!ymd.ok()) return std::nullopt;

  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  const auto hour = read_digits(s, pos, 2);
  if (!hour || *hour > 23 || !expect(s, pos, ':')) return std::nullopt;
  const auto minute = read_digits(s, pos, 2);
  if (!minute || *minute > 59 || !expect(s, pos, ':')) return std::nullopt;
  const auto second = read_digits(s, pos, 2);
  if (!second || *second > 60) return std::nullopt;

  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    // The first digit weighs 100000000 ns. After the ninth digit the scale has become 0, so
    // further digits are consumed but add nothing and the sum cannot overflow.
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  std::int64_t offset_seconds = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const bool negative = s[pos] == '-';
    ++pos;
    const auto off_hour = read_digits(s, pos, 2);
    if (!off_hour || *off_hour > 23 || !expect(s, pos, ':')) return std::nullopt;
    const auto off_minute = read_digits(s, pos, 2);
    if (!off_minute || *off_minute > 59) return std::nullopt;
    // "-05:30" gives -19800. The offset is local time minus UTC, so it is subtracted at the end.
    offset_seconds = (*off_hour * 3600 + *off_minute * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  // 64-bit days keep the product from overflowing in late years. Second 60 needs no special case:
  // 10:15:60 adds up to 10:16:00.
  const std::int64_t local = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  return Instant{local - offset_seconds, nanos};
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  const auto instant = parse_rfc3339(text);
  if (!instant) return std::nullopt;
  return unix_ms(*instant);
}

}  // namespace velk::timeutil
