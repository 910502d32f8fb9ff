/*
 * Tests the disk check in three layers: the pure threshold and period rules, the real statvfs
 * measurement, and whole passes fed with made-up free space. The pass test walks one core through
 * a sequence of readings and checks the core's flag, the process-wide flag and the log after each.
 */
#include "maintenance/disk_check.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "maintenance/testing.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using test_support::ScopedEnv;
using testing::BackgroundTest;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(DiskCheckRulesTest, BelowTheMinimumAndThePeriod) {
  // Ten MiB are 10 485 760 bytes: one byte less is too little, exactly that much is enough. A
  // minimum of 0 is met even by an empty disk, and one too large to express in bytes is never met.
  EXPECT_TRUE(disk_below_minimum(10 * kMiB - 1, 10));
  EXPECT_FALSE(disk_below_minimum(10 * kMiB, 10));
  EXPECT_FALSE(disk_below_minimum(0, 0));
  EXPECT_TRUE(disk_below_minimum(~std::uint64_t{0}, ~std::uint64_t{0}));
  using std::chrono::milliseconds;
  EXPECT_EQ(disk_check_period(std::nullopt), milliseconds(60'000));
  EXPECT_EQ(disk_check_period("0"), milliseconds(60'000));
  EXPECT_EQ(disk_check_period("+250"), milliseconds(250));
  EXPECT_EQ(disk_check_period("-1"), milliseconds(60'000));
}

TEST(FreeSpaceTest, MeasuresAnExistingDirectoryAndNamesAMissingOne) {
  test_support::TempDir dir;
  Result<std::uint64_t> free_bytes = free_space_bytes(dir.path());
  ASSERT_TRUE(free_bytes.has_value()) << free_bytes.error().text;
  EXPECT_GT(*free_bytes, 0u);
  Result<std::uint64_t> missing = free_space_bytes(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text,
            "statvfs " + (dir.path() / "missing").string() + ": No such file or directory");
}

// FreeSpaceSource is a plain function pointer and cannot carry captures, so the fake reads its
// answer from this global.
Result<std::uint64_t> g_free = 0;
Result<std::uint64_t> fake_free(const stdfs::path&) { return g_free; }

class DiskCheckTest : public BackgroundTest {
 public:
  // The low flag belongs to the process, not the fixture, so a test ending on a low reading would
  // pass it on to later tests.
  ~DiskCheckTest() override { tenant::set_disk_space_low(false); }
  ScopedEnv min_{"VELK_MIN_DISK_MB", "100"};
};

TEST_F(DiskCheckTest, PausesAndResumesWritesOnEveryCoreAndLogsEachChangeOnce) {
  tenant::CoreHandle alpha = add_core("alpha");
  struct Step {
    const char* name;
    Result<std::uint64_t> free;
    bool low;
    std::vector<std::string> lines;
  };
  // The rows depend on their order, as each starts from the verdict the previous one left. The
  // failed measurement expects low only because "still below" came before it. 100 MiB less one
  // byte is logged as 99 MiB because the division truncates.
  const std::vector<Step> steps{
      {"enough", 100 * kMiB, false, {}},
      {"below",
       100 * kMiB - 1,
       true,
       {"[bg-disk] Free space 99 MiB below disk_min_mb 100 MiB: write admission paused"}},
      {"still below", 5 * kMiB, true, {}},
      {"measurement fails",
       tl::unexpected(Error{"statvfs /x: boom"}),
       true,
       {"[bg-disk] Free space check failed: statvfs /x: boom"}},
      {"enough again",
       200 * kMiB,
       false,
       {"[bg-disk] Free space 200 MiB at or above disk_min_mb 100 MiB: writes resumed"}},
      {"still enough", 200 * kMiB, false, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    g_free = step.free;
    log::Capture capture;
    run([](DiskCheckTest* t) -> asio::awaitable<void> {
      co_await disk_check_pass(t->state_, &fake_free);
    }(this));
    EXPECT_EQ(alpha->unlocked().writes.disk_low.load(), step.low);
    EXPECT_EQ(tenant::disk_space_low(), step.low);
    EXPECT_EQ(testing::background_lines(capture), step.lines);
    if (std::string(step.name) == "still below") {
      // This core is not in the registry, so no pass can have marked it; its flag can only come
      // from the process-wide verdict.
      tenant::Core loaded(state_->base_dir, "bravo");
      EXPECT_TRUE(loaded.writes.disk_low.load()) << "a core built while the disk is low";
    }
  }
}

}  // namespace
}  // namespace velk::maintenance
