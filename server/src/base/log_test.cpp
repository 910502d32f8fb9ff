/*
 * Drives real loggers from the process-wide registry and checks what leaves the shared sink,
 * either through a Capture attached to it or by redirecting the process's own streams. That
 * registry outlives each test: a logger obtained by name here is the same object wherever the name
 * recurs, with the level it was last given. The level test is the one that changes this state, and
 * it ends with the variable unset and a last init() that puts every logger back at info.
 */
#include "base/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace velk::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(LogTest, LoggersAreCachedPerNameAndShareOneSink) {
  auto wal = get("velk_core::wal");
  auto again = get("velk_core::wal");
  auto buffer = get("velk_core::wal::buffer");
  EXPECT_EQ(wal, again);
  EXPECT_NE(wal, buffer);
  EXPECT_EQ(wal->name(), "velk_core::wal");
  EXPECT_EQ(buffer->name(), "velk_core::wal::buffer");
  // A Capture and detach_stderr() work by changing the one shared sink, so a logger holding a sink
  // of its own would escape both.
  ASSERT_EQ(wal->sinks().size(), 1u);
  ASSERT_EQ(buffer->sinks().size(), 1u);
  EXPECT_EQ(wal->sinks()[0], buffer->sinks()[0]);
  // Being in spdlog's own registry is what lets init() change the level of a logger that already
  // exists.
  EXPECT_EQ(spdlog::get("velk_core::wal"), wal);
}

TEST(LogTest, NamedLoggerIsTheCachedLoggerOfItsFullName) {
  const auto& wal = logger<"velk_core::wal">();
  EXPECT_EQ(wal, get("velk_core::wal"));
  EXPECT_EQ(wal->name(), "velk_core::wal");
  // Comparing addresses shows that both calls reach one static: equal literals give equal template
  // arguments, hence one instantiation.
  EXPECT_EQ(&logger<"velk_core::wal">(), &wal);
  EXPECT_EQ(logger<"velk_core::wal::buffer">()->name(), "velk_core::wal::buffer");
  EXPECT_NE(logger<"velk_core::wal::buffer">(), wal);
}

TEST(LogTest, CaptureSeesLinesWithOutsideTextKeptAsArgument) {
  auto logger = get("velk_core::log_test");
  Capture capture;
  // Braces in outside text must come out literally, never be read as a format.
  logger->info("Startup aborted: {}", "bad {} token {0}");
  logger->warn("[server] Shutdown complete");
  // Dropped by the logger's level before it reaches the sink, which is why two lines are expected
  // and not three.
  logger->debug("below the default level");
  EXPECT_TRUE(capture.contains("Startup aborted: bad {} token {0}"));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].logger, "velk_core::log_test");
  EXPECT_EQ(lines[1].level, spdlog::level::warn);
  EXPECT_EQ(lines[1].text, "[server] Shutdown complete");

  capture.clear();
  logger->info("after clear");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].text, "after clear");
}

TEST(LogTest, LinesGoToStderrOnly) {
  auto logger = get("velk_core::log_test");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logger->info("Data: {}", "./data");
  // Both streams are restored before the first check, so that a failure report is not swallowed by
  // the redirection.
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(err, HasSubstr("Data: ./data"));
  // The name is not in the message; it comes from the tag the sink's pattern puts before it.
  EXPECT_THAT(err, HasSubstr("velk_core::log_test"));
  EXPECT_EQ(out, "");
}

TEST(LogTest, ControlCharactersAreEscapedAndOtherTextIsKept) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"plain", "session s1 messageCount healed 1 \xe2\x86\x92 2",
       "session s1 messageCount healed 1 \xe2\x86\x92 2"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"carriage return", "a\r\nb", R"(a\r\nb)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"other C0 controls and DEL", std::string("\0\x01\x1b[2J\x1f\x7f", 8),
       R"(\u0000\u0001\u001b[2J\u001f\u007f)"},
      {"C1 controls",
       "a\xc2\x85"
       "b\xc2\x9f\xc2\x80",
       R"(a\u0085b\u009f\u0080)"},
      {"UTF-8 next to the C1 range", "\xc2\xa0\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"},
      {"backslashes and braces", R"(C:\n {} \u0041)", R"(C:\n {} \u0041)"},
      {"invalid UTF-8 kept", "\xff\xc2", "\xff\xc2"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_controls(c.text), c.escaped);
  }
}

TEST(LogTest, OutsideTextWithLineBreaksStaysOnOneLine) {
  auto logger = get("velk_core::log_test");
  Capture capture;
  testing::internal::CaptureStderr();
  logger->info("[tenant] session {} healed",
               "x\n[2026-01-01 00:00:00.000] [velk_core] [error] forged");
  logger->info("[tenant] session {} healed", "s1");
  const std::string err = testing::internal::GetCapturedStderr();
  // Each record ends in one line feed, so two records give 2; an unescaped one in the argument
  // would make it 3.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_THAT(
      err, HasSubstr(R"(session x\n[2026-01-01 00:00:00.000] [velk_core] [error] forged healed)"));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The Capture holds the escaped form too, because escaping happens before the shared sink fans
  // out.
  EXPECT_EQ(lines[0].text,
            R"([tenant] session x\n[2026-01-01 00:00:00.000] [velk_core] [error] forged healed)");
  EXPECT_EQ(lines[1].text, "[tenant] session s1 healed");
}

TEST(LogTest, EnvironmentLevelsApplyToLoggersCreatedBeforeAndAfterInit) {
  auto before = get("velk_test::before");
  ASSERT_EQ(setenv("SPDLOG_LEVEL", "velk_test::before=error,velk_test::after=debug", 1), 0);
  init();
  auto after = get("velk_test::after");
  auto other = get("velk_test::other");
  // This logger existed before init() and is changed in place, while velk_test::after picks up its
  // level on creation.
  EXPECT_EQ(before->level(), spdlog::level::err);
  EXPECT_EQ(after->level(), spdlog::level::debug);
  EXPECT_EQ(other->level(), spdlog::level::info);
  EXPECT_EQ(spdlog::default_logger()->name(), "velk_core");

  {
    Capture capture;
    before->warn("filtered out");
    after->debug("kept at debug");
    other->debug("filtered out");
    // Of the three calls, warn is below error and the last debug is below info, so one line
    // remains.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, "kept at debug");
  }

  // A bare level is global and reaches loggers made later; a new init drops the old names.
  ASSERT_EQ(setenv("SPDLOG_LEVEL", "warn", 1), 0);
  init();
  EXPECT_EQ(before->level(), spdlog::level::warn);
  EXPECT_EQ(after->level(), spdlog::level::warn);
  EXPECT_EQ(get("velk_test::later")->level(), spdlog::level::warn);

  ASSERT_EQ(unsetenv("SPDLOG_LEVEL"), 0);
  // With the variable unset no level is loaded, so info comes from the reset at the start of
  // init(); without that reset warn would remain.
  init();
  EXPECT_EQ(before->level(), spdlog::level::info);
  EXPECT_EQ(get("velk_test::last")->level(), spdlog::level::info);
}

}  // namespace
}  // namespace velk::log
