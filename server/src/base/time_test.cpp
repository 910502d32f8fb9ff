/*
 * Checks the time conversions against fixed texts and numbers, then against each other. Formatting
 * and parsing have their own tables, and a last test sends formatted times back through the
 * parser. Times just before the epoch recur throughout, because there truncating and rounding down
 * give different answers. Only one test reads the real clock, so it checks shape and rough size
 * instead of exact values.
 */
#include "base/time.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>

namespace velk::timeutil {
namespace {

using namespace std::chrono_literals;

// Adds a duration to midnight UTC of the date; 24h or more runs on into the following days.
SysNanos at(date::year_month_day ymd, std::chrono::nanoseconds since_midnight) {
  return SysNanos{date::sys_days{ymd}} + since_midnight;
}

constexpr auto k20260301 = date::year{2026} / 3 / 1;

struct FormatCase {
  std::string_view name;
  SysNanos t;
  std::string_view text;
};

TEST(TimeTest, FormatUsesNumericOffsetAndFewestFractionDigits) {
  // The base has no fraction of its own, so the duration a row adds is exactly the fraction that
  // must appear.
  const auto base = at(k20260301, 10h + 15min + 30s);
  const std::vector<FormatCase> cases = {
      {"epoch", SysNanos{}, "1970-01-01T00:00:00+00:00"},
      {"whole seconds", base, "2026-03-01T10:15:30+00:00"},
      {"milliseconds", base + 123ms, "2026-03-01T10:15:30.123+00:00"},
      {"trailing zero milliseconds", base + 100ms, "2026-03-01T10:15:30.100+00:00"},
      {"microseconds", base + 1500us, "2026-03-01T10:15:30.001500+00:00"},
      {"nanoseconds", base + 123456700ns, "2026-03-01T10:15:30.123456700+00:00"},
      {"one nanosecond", base + 1ns, "2026-03-01T10:15:30.000000001+00:00"},
      {"leap day", at(date::year{2024} / 2 / 29, 23h + 59min + 59s), "2024-02-29T23:59:59+00:00"},
      {"before the epoch", SysNanos{} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(format_rfc3339(c.t), c.text);
  }
}

TEST(TimeTest, DayStampAndUnixMillisecondsUseUtcAndRoundTowardsThePast) {
  EXPECT_EQ(day_stamp(at(k20260301, 0ns)), "20260301");
  // A day runs up to but not including the next midnight: 24h - 1ns keeps the date and 24h changes
  // it.
  EXPECT_EQ(day_stamp(at(k20260301, 24h - 1ns)), "20260301");
  EXPECT_EQ(day_stamp(at(k20260301, 24h)), "20260302");
  EXPECT_EQ(day_stamp(SysNanos{} - 1ns), "19691231");

  // 1.999999 ms is cut to 1, while a single nanosecond before the epoch already counts as -1;
  // truncation towards zero would give 0.
  EXPECT_EQ(unix_ms(SysNanos{} + 1999999ns), 1);
  EXPECT_EQ(unix_ms(SysNanos{} - 1ns), -1);
  // 20513 days of 86400000 ms each.
  EXPECT_EQ(unix_ms(at(k20260301, 0ns)), 1772323200000);
}

TEST(TimeTest, NowTextsHaveTheirFixedShape) {
  const std::string text = now_rfc3339();
  EXPECT_TRUE(text.ends_with("+00:00")) << text;
  EXPECT_TRUE(parse_rfc3339(text).has_value()) << text;
  EXPECT_EQ(today_stamp().size(), 8u);
  // A loose lower bound that a value in seconds, a thousand times smaller, would miss.
  EXPECT_GT(unix_ms_now(), 1'600'000'000'000);
}

struct ParseCase {
  std::string_view text;
  // Expected Unix milliseconds, with the fraction cut; `nanos` holds the same fraction up to its
  // ninth digit.
  std::int64_t ms;
  std::uint32_t nanos;
};

TEST(TimeTest, ParseAcceptsEveryRfc3339Spelling) {
  const std::int64_t base = 1772360130000;  // 2026-03-01T10:15:30Z
  // Rows that expect `base` name the same second in other ways: 04:45:30-05:30 is 04:45:30 plus 5
  // h 30 min, and +23:59 moves the text onto the next calendar day. With "59.9995" before the
  // epoch the second is -1 and the fraction counts forward from it, giving -1000 + 999 = -1 ms.
  const std::vector<ParseCase> cases = {
      {"2026-03-01T10:15:30Z", base, 0},
      {"2026-03-01t10:15:30z", base, 0},
      {"2026-03-01 10:15:30+00:00", base, 0},
      {"2026-03-01T10:15:30-00:00", base, 0},
      {"2026-03-01T12:15:30+02:00", base, 0},
      {"2026-03-01T04:45:30-05:30", base, 0},
      {"2026-03-02T10:14:30+23:59", base, 0},
      {"2026-03-01T10:15:30.1Z", base + 100, 100000000},
      {"2026-03-01T10:15:30.123456789Z", base + 123, 123456789},
      {"2026-03-01T10:15:30.1234567891234Z", base + 123, 123456789},
      {"2026-03-01T10:15:30.0009+00:00", base, 900000},
      {"2026-03-01T10:15:59.5Z", base + 29500, 500000000},
      {"2026-03-01T10:15:60Z", base + 30000, 0},
      {"2024-02-29T00:00:00Z", 1709164800000, 0},
      {"2000-02-29T00:00:00Z", 951782400000, 0},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59.9995Z", -1, 999500000},
      {"1969-12-31T23:59:59Z", -1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto instant = parse_rfc3339(c.text);
    // The lines below dereference the optional, so a failed parse has to end the test here.
    ASSERT_TRUE(instant.has_value());
    EXPECT_EQ(instant->nanos, c.nanos);
    EXPECT_EQ(unix_ms(*instant), c.ms);
    EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms);
  }
}

TEST(TimeTest, ParseRejectsInvalidDatesTimesAndForms) {
  // Several rows fail on fixed digit counts: "2026-3-01" offers "3-" where two digits are due, and
  // "+2026" fails at the sign. "30ZZ" and "30Z " parse up to the first Z and are refused only
  // because text remains.
  for (std::string_view text : {
           "",
           "2026-03-01",
           "2026-03-01T10:15:30",   // missing offset
           "2026-03-01T10:15Z",     // missing seconds
           "2026-02-30T00:00:00Z",  // no Feb 30
           "2025-02-29T00:00:00Z",  // not a leap year
           "1900-02-29T00:00:00Z",  // century, not a leap year
           "2026-04-31T00:00:00Z",
           "2026-13-01T00:00:00Z",
           "2026-00-01T00:00:00Z",
           "2026-03-00T00:00:00Z",
           "2026-03-01T24:00:00Z",  // hour 24
           "2026-03-01T10:60:00Z",
           "2026-03-01T10:15:61Z",
           "2026-03-01T10:15:30.Z",  // dot without digits
           "2026-03-01T10:15:30,5Z",
           "2026-03-01T10:15:30+0200",  // offset without colon
           "2026-03-01T10:15:30+02",
           "2026-03-01T10:15:30+24:00",
           "2026-03-01T10:15:30+02:60",
           "2026-03-01T10:15:30ZZ",
           "2026-03-01T10:15:30Z ",
           " 2026-03-01T10:15:30Z",
           "2026-03-01X10:15:30Z",
           "2026-3-01T10:15:30Z",
           "26-03-01T10:15:30Z",
           "+2026-03-01T10:15:30Z",
           "2026-03-01T1:15:30Z",
           "2026-03-01T10:15:30 UTC",
       }) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(parse_rfc3339(text).has_value());
    // The millisecond form must pass the failure on rather than turn it into a number such as 0.
    EXPECT_FALSE(parse_rfc3339_ms(text).has_value());
  }
}

TEST(TimeTest, FormattedTextParsesBackToTheSameInstant) {
  const auto base = at(k20260301, 10h + 15min + 30s);
  // The fractions reach the 3, 6 and 9 digit forms as well as none. -1500ms is written as
  // 23:59:58.500 and must come back as second -2 with 500000000 ns.
  for (auto t : {base, base + 7ms, base + 7us, base + 7ns, SysNanos{} - 1ns, SysNanos{} - 1500ms}) {
    SCOPED_TRACE(format_rfc3339(t));
    const auto parsed = parse_rfc3339(format_rfc3339(t));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, to_instant(t));
    EXPECT_EQ(unix_ms(*parsed), unix_ms(t));
  }
  // Equal seconds leave the order to the nanoseconds.
  EXPECT_LT(*parse_rfc3339("2026-03-01T10:15:30.000000001Z"),
            *parse_rfc3339("2026-03-01T10:15:30.000000002Z"));
  // Equality concerns the instant; the offset it was written with is not kept.
  EXPECT_EQ(*parse_rfc3339("2026-03-01T12:15:30.5+02:00"),
            *parse_rfc3339("2026-03-01T10:15:30.5Z"));
}

}  // namespace
}  // namespace velk::timeutil
