#include "http/message/date.hpp"

#include <chrono>

#include <date/date.h>
#include <fmt/format.h>

namespace velk::http::message {
namespace {

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string format_http_date(std::int64_t unix_seconds) {
  // The names are spelled here rather than taken from a locale: the field is English always.
  const date::sys_seconds t{std::chrono::seconds(unix_seconds)};
  const date::sys_days day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{t - day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[date::weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

std::string_view DateCache::text_at(std::int64_t unix_seconds) {
  if (!filled_ || unix_seconds != second_) {
    text_ = format_http_date(unix_seconds);
    second_ = unix_seconds;
    filled_ = true;
  }
  return text_;
}

std::string_view http_date_now() {
  // One cache per thread rather than one shared: a shared text would need a lock or a sequence
  // counter around every read, and the few I/O threads formatting once a second each cost less
  // than that contention on every answer.
  thread_local DateCache cache;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return cache.text_at(now.time_since_epoch().count());
}

}  // namespace velk::http::message
