/*
 * Checks what AppState::create() sets up from a data directory path, and then two parts that need
 * no state around them: WriteActivity and IdempotencyCaches. The create() tests look at where the
 * paths end up and at what is or is not left on disk, including for a path that is empty, taken by
 * a file or impossible to create. In the later tests each call builds on the ones before it, so
 * the order of their lines matters.
 */
#include "app/app_state.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/testing.hpp"

namespace velk::app {
namespace {

using test_support::TempDir;

TEST(AppStateTest, CreatesTheDataDirectoryAndKeepsOneDataDirectoryEverywhere) {
  TempDir dir;
  const stdfs::path base = dir.path() / "a" / "b" / "data";
  const std::shared_ptr<AppState> state = AppState::create(base);
  EXPECT_TRUE(stdfs::is_directory(base));
  EXPECT_EQ(state->base_dir, base);
  EXPECT_EQ(state->runtime_store->path, base / "kernel-runtime-config.json");
  std::optional<tenant::Registry::ReadGuard> registry = state->tenants->try_read();
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ((*registry)->data_dir, base);
  EXPECT_TRUE((*registry)->cores.empty());
  EXPECT_EQ((*registry)->load_locks->size(), 0u);
  EXPECT_NE((*registry)->loader, nullptr);
  EXPECT_EQ(state->shutdown->waiting(), 0u);
  // Creating the state only settles the path of the settings file; it does not write the file.
  EXPECT_FALSE(stdfs::exists(base / "kernel-runtime-config.json"));
}

// Joining an empty path with a file name gives the bare name, which is relative.
TEST(AppStateTest, EmptyDataDirectoryPutsTheSettingsFileInTheWorkingDirectory) {
  const std::shared_ptr<AppState> state = AppState::create("");
  EXPECT_EQ(state->runtime_store->path, stdfs::path("kernel-runtime-config.json"));
}

TEST(AppStateTest, DataDirectoryThatIsAFileIsIgnored) {
  TempDir dir;
  const stdfs::path base = dir.path() / "data";
  std::ofstream(base) << "not a directory";
  const std::shared_ptr<AppState> state = AppState::create(base);
  EXPECT_EQ(state->base_dir, base);
  EXPECT_TRUE(stdfs::is_regular_file(base));
}

// The parent of the wanted directory is a regular file, so creation fails with "Not a directory"
// whatever rights the test runs with.
TEST(AppStateTest, DataDirectoryThatCannotBeCreatedLeavesAWarningAndIsUsedAnyway) {
  TempDir dir;
  const stdfs::path file = dir.path() / "plain";
  std::ofstream(file) << "not a directory";
  const stdfs::path base = file / "data";
  // Capturing starts before create(), as the warning is logged during that call.
  log::Capture capture;
  const std::shared_ptr<AppState> state = AppState::create(base);
  EXPECT_EQ(state->base_dir, base);
  const std::vector<log::CapturedLine> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].logger, "velk_core::app");
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text,
            "[Velk] Data directory not created: ensure_dir " + base.string() + ": Not a directory");
}

// Writes count as arriving from the first one noted until kRecent has passed without another.
TEST(WriteActivityTest, WritesCountAsArrivingFromANoteUntilTheMomentHasPassed) {
  WriteActivity activity;
  EXPECT_FALSE(activity.recent());
  activity.note();
  EXPECT_TRUE(activity.recent());
  // The deadline bounds the wait: if activity never lapsed, the check after the loop would fail
  // instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + 100 * WriteActivity::kRecent;
  while (activity.recent() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(activity.recent());
  activity.note();
  EXPECT_TRUE(activity.recent());
}

TEST(IdempotencyCachesTest, EachCoreIdHasOneCacheAndTheSweepVisitsTheOthersInTurn) {
  IdempotencyCaches caches;
  EXPECT_EQ(caches.next_to_sweep("a_core"), nullptr) << "no cache yet";
  EXPECT_EQ(caches.find("a_core"), nullptr);
  IdempotencyCaches::Locked& a = caches.of("a_core");
  EXPECT_EQ(&caches.of("a_core"), &a);
  EXPECT_EQ(caches.find("a_core"), &a);
  EXPECT_EQ(caches.next_to_sweep("a_core"), nullptr) << "no other cache";
  IdempotencyCaches::Locked& b = caches.of("b_core");
  IdempotencyCaches::Locked& c = caches.of("c_core");

  struct Step {
    const char* except;
    IdempotencyCaches::Locked* next;
  };
  // One position is shared by all calls, whichever id is excepted. After a, excepting b gives c
  // and then wraps to a; excepting a then gives b, c and b again; an id without a cache excludes
  // nothing, so c and a follow.
  const std::vector<Step> steps = {
      {"b_core", &a}, {"b_core", &c}, {"b_core", &a}, {"a_core", &b},
      {"a_core", &c}, {"a_core", &b}, {"none", &c},   {"none", &a},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(caches.next_to_sweep(steps[i].except), steps[i].next);
  }
}

TEST(IdempotencyCachesTest, TheGaugeShowsTheEntriesOfAllCaches) {
  IdempotencyCaches caches;
  // The odd start value shows that count() stores the total rather than adding to the gauge: 3 + 2
  // - 4 leaves 1, where adding would leave 100.
  std::atomic<std::uint64_t> gauge{99};
  EXPECT_EQ(caches.count(3, gauge), 3u);
  EXPECT_EQ(caches.count(2, gauge), 5u);
  EXPECT_EQ(caches.count(-4, gauge), 1u);
  EXPECT_EQ(gauge.load(), 1u);
}

}  // namespace
}  // namespace velk::app
