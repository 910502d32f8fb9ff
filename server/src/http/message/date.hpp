#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The Date field of the server's answers: the IMF-fixdate of the current second.
namespace velk::http::message {

// The IMF-fixdate of `unix_seconds` (seconds since the Unix epoch, negative before 1970), e.g.
// "Sun, 06 Nov 1994 08:49:37 GMT": always 29 bytes, English day and month names, UTC. The year
// is written with four digits, so the instant must lie in the years 0 to 9999.
[[nodiscard]] std::string format_http_date(std::int64_t unix_seconds);

// The text of one second, formatted again only when the second changes (in either direction,
// so that a clock set back is followed). Not thread-safe: one per thread.
class DateCache {
 public:
  // format_http_date(unix_seconds); valid until the next call.
  [[nodiscard]] std::string_view text_at(std::int64_t unix_seconds);

 private:
  bool filled_ = false;
  std::int64_t second_ = 0;
  std::string text_;
};

// The IMF-fixdate of the system clock's current second, from a DateCache of the calling
// thread's own: no lock and no shared cache line on the hot path, and each thread formats at
// most once a second. Valid on the calling thread until its next call.
[[nodiscard]] std::string_view http_date_now();

}  // namespace velk::http::message
