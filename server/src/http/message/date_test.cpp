#include "http/message/date.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velk::http::message {
namespace {

struct DateCase {
  std::int64_t unix_seconds;
  const char* text;
};

const DateCase kDates[] = {
    {0, "Thu, 01 Jan 1970 00:00:00 GMT"},             // the epoch
    {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},            // the second before it
    {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},     // the example of the HTTP standard
    {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},     // a leap day of a century leap year
    {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},    // a leap day
    {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},    // 2100 has no leap day
    {1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"},    // the last second of a year
    {1704067200, "Mon, 01 Jan 2024 00:00:00 GMT"},    // the first of the next
    {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},  // the last second with four digits
};

TEST(HttpDateTest, FormatsTheImfFixdateOfASecond) {
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(c.unix_seconds);
    const std::string text = format_http_date(c.unix_seconds);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.size(), 29u);
  }
}

// The cache answers the text of the second it is asked for, whether the clock moved on, stood
// or was set back.
TEST(HttpDateTest, CacheAnswersTheSecondAskedForWhicheverWayTheClockMoves) {
  DateCache cache;
  const std::vector<std::int64_t> seconds = {784111777, 784111777, 784111778,  784111777,
                                             0,         0,         1704067199, 1704067200};
  for (const std::int64_t second : seconds) {
    SCOPED_TRACE(second);
    EXPECT_EQ(cache.text_at(second), format_http_date(second));
  }
}

TEST(HttpDateTest, NowIsAWellFormedDateOfTheCurrentSecond) {
  const auto second = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
        .time_since_epoch()
        .count();
  };
  const std::int64_t before = second();
  const std::string now(http_date_now());
  const std::int64_t after = second();
  EXPECT_TRUE(now == format_http_date(before) || now == format_http_date(after)) << now;
}

}  // namespace
}  // namespace velk::http::message
