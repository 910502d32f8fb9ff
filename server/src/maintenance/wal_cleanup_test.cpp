/*
 * Runs the cleanup on real files whose ages are set through their modification times, so no test
 * has to wait for a segment to grow old. One test sends a whole pass over a clean core, a dirty
 * core and a core without a WAL directory, then compares what is left on disk. The other calls
 * delete_old_segments directly to pin down the edge of the cutoff.
 */
#include "maintenance/wal_cleanup.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "maintenance/testing.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using testing::BackgroundTest;

constexpr std::uint64_t kDayMs = 86'400'000;

void set_mtime(const stdfs::path& path, std::chrono::system_clock::time_point at) {
  stdfs::last_write_time(path, std::chrono::file_clock::from_sys(at));
}

// Sorted, since directory_iterator promises no order and the test compares whole lists.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class WalCleanupTest : public BackgroundTest {};

TEST_F(WalCleanupTest, DeletesOnlySegmentFilesOlderThanSevenDaysOfCleanCores) {
  const auto now = std::chrono::system_clock::now();
  const std::uint64_t now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  struct Entry {
    std::string name;
    int age_days;
    bool directory;
  };
  // Only the first entry meets every condition; each of the others breaks just one: 6 days is
  // under the limit of 7, then the suffix, the prefix and the file type are wrong.
  const std::vector<Entry> entries{
      {"wal_20200101__00.jsonl", 8, false}, {"wal_20200108__00.jsonl", 6, false},
      {"wal_20200101__01.json", 8, false},  {"old_20200101__00.jsonl", 8, false},
      {"wal_20200101__02.jsonl", 8, true},
  };
  for (const std::string id : {"clean", "dirty"}) {
    add_core(id, [id](tenant::Core& core) { core.state_dirty = id == "dirty"; });
    for (const Entry& e : entries) {
      const stdfs::path path = paths(id).wal / e.name;
      if (e.directory) {
        stdfs::create_directories(path);
      } else {
        testing::write_text(path, "{}\n");
      }
      // Comes last, because writing the file would set its time back to the present.
      set_mtime(path, now - std::chrono::hours(24 * e.age_days));
    }
  }
  // A directory that cannot be listed must add nothing to the count and log nothing.
  add_core("no_wal_dir");
  stdfs::remove_all(paths("no_wal_dir").wal);

  log::Capture capture;
  std::uint64_t deleted = 0;
  run([](WalCleanupTest* t, std::uint64_t now_ms, std::uint64_t* out) -> asio::awaitable<void> {
    *out = co_await wal_cleanup_pass(t->state_, now_ms);
  }(this, now_ms, &deleted));

  EXPECT_EQ(deleted, 1u);
  EXPECT_EQ(names_in(paths("clean").wal),
            (std::vector<std::string>{"old_20200101__00.jsonl", "wal_20200101__01.json",
                                      "wal_20200101__02.jsonl", "wal_20200108__00.jsonl"}));
  EXPECT_EQ(names_in(paths("dirty").wal).size(), entries.size())
      << "a dirty core's segments may hold what its state file lacks";
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(kWalSegmentMaxAgeMs, 7 * kDayMs);
}

TEST(DeleteOldSegmentsTest, TheCutoffIsExclusive) {
  test_support::TempDir dir;
  const stdfs::path segment = dir.path() / "wal_20200101__00.jsonl";
  testing::write_text(segment, "{}\n");
  // A time equal to the cutoff keeps the file; a cutoff one millisecond later deletes it.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'000'000));
  set_mtime(segment, at);
  EXPECT_EQ(delete_old_segments(dir.path(), 1'000'000), 0u);
  EXPECT_TRUE(stdfs::exists(segment));
  EXPECT_EQ(delete_old_segments(dir.path(), 1'000'001), 1u);
  EXPECT_FALSE(stdfs::exists(segment));
}

}  // namespace
}  // namespace velk::maintenance
