#include "base/log.hpp"

#include <cstdlib>
#include <string>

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
  ASSERT_EQ(wal->sinks().size(), 1u);
  ASSERT_EQ(buffer->sinks().size(), 1u);
  EXPECT_EQ(wal->sinks()[0], buffer->sinks()[0]);
  EXPECT_EQ(spdlog::get("velk_core::wal"), wal);
}

TEST(LogTest, CaptureSeesLinesWithOutsideTextKeptAsArgument) {
  auto logger = get("velk_core::log_test");
  Capture capture;
  // Braces in outside text must come out literally, never be read as a format.
  logger->info("Startup aborted: {}", "bad {} token {0}");
  logger->warn("[server] Shutdown complete");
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
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(err, HasSubstr("Data: ./data"));
  EXPECT_THAT(err, HasSubstr("velk_core::log_test"));
  EXPECT_EQ(out, "");
}

TEST(LogTest, EnvironmentLevelsApplyToLoggersCreatedBeforeAndAfterInit) {
  auto before = get("velk_test::before");
  ASSERT_EQ(setenv("SPDLOG_LEVEL", "velk_test::before=error,velk_test::after=debug", 1), 0);
  init();
  auto after = get("velk_test::after");
  auto other = get("velk_test::other");
  EXPECT_EQ(before->level(), spdlog::level::err);
  EXPECT_EQ(after->level(), spdlog::level::debug);
  EXPECT_EQ(other->level(), spdlog::level::info);
  EXPECT_EQ(spdlog::default_logger()->name(), "velk_core");

  {
    Capture capture;
    before->warn("filtered out");
    after->debug("kept at debug");
    other->debug("filtered out");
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
  init();
  EXPECT_EQ(before->level(), spdlog::level::info);
  EXPECT_EQ(get("velk_test::last")->level(), spdlog::level::info);
}

}  // namespace
}  // namespace velk::log
