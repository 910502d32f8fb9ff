/*
 * Checks the due rule and the text builders directly, then runs write_auto_checkpoint on a real
 * core in a temporary directory and reads back both the state and the log. The environment
 * settings are scoped objects that stay in force while the coroutine runs. The runs choose the
 * synchronous route, so the log entries have been awaited by the time the test looks at them.
 */
#include "core_write/auto_checkpoint.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing.hpp"
#include "rt/testing.hpp"
#include "tenant/core.hpp"
#include "wal/testing.hpp"
#include "wal/wal.hpp"

namespace velk::core_write {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using wal::testing::wal_lines;

TEST(AutoCheckpointTest, DueAtEveryPositiveMultipleOfTheInterval) {
  struct Case {
    std::uint64_t count;
    std::uint64_t interval;
    bool due;
  };
  // An interval of 1 makes 7 due, while a count of 0 is not due even then; the last two cases
  // would divide by zero without the interval test.
  const std::vector<Case> cases = {
      {10000, 10000, true}, {9999, 10000, false}, {20000, 10000, true}, {1, 1, true},
      {7, 1, true},         {0, 1, false},        {5, 0, false},        {0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " % " << c.interval);
    EXPECT_EQ(auto_checkpoint_due(c.count, c.interval), c.due);
  }
}

// The quote inside the session id shows that the data text is escaped as JSON and not merely
// pasted together.
TEST(AutoCheckpointTest, KeyAndDataText) {
  EXPECT_EQ(auto_checkpoint_key("s-1", 10000), "checkpoint:s-1:10000");
  EXPECT_EQ(auto_checkpoint_data("s\"1", 2, "2026-01-01T00:00:00+00:00"),
            R"({"messageCount":2,"sessionId":"s\"1","timestamp":"2026-01-01T00:00:00+00:00",)"
            R"("type":"auto"})");
}

struct Written {
  std::vector<bool> due;
  std::vector<Checkpoint> checkpoints;
};

// One core serves the whole list of counts, so its checkpoints accumulate. It is local to this
// coroutine, which is why the results are copied into Written before it is destroyed.
asio::awaitable<Written> write_counts(stdfs::path data_dir, std::vector<std::uint64_t> counts) {
  tenant::Core core(data_dir, "default");
  Written written;
  for (std::uint64_t n : counts) {
    const bool due = co_await write_auto_checkpoint(core, "s1", n);
    written.due.push_back(due);
  }
  written.checkpoints = core.state.checkpoints;
  co_return written;
}

TEST(AutoCheckpointTest, SynchronousVariantWritesTheWalEntryAndTheStateCheckpoint) {
  TempDir dir;
  const ScopedEnv interval("VELK_CHECKPOINT_INTERVAL", "2");
  // A detached task could still be writing when the run returns, and the line count below would
  // then depend on timing.
  const ScopedEnv sync("VELK_CHECKPOINT_ASYNC", "0");
  const Written written = rt::testing::run(write_counts(dir.path(), {1, 2, 3, 4}));
  EXPECT_EQ(written.due, (std::vector<bool>{false, true, false, true}));
  ASSERT_EQ(written.checkpoints.size(), 2u);
  for (const Checkpoint& checkpoint : written.checkpoints) {
    EXPECT_EQ(checkpoint.type, "auto");
    EXPECT_EQ(checkpoint.session_id, "s1");
    EXPECT_TRUE(checkpoint.snapshot.get().is_null());
    EXPECT_TRUE(checkpoint.timestamp.has_value());
  }
  EXPECT_EQ(written.checkpoints[1].message_count, 4u);

  const std::vector<std::string> lines = wal_lines(dir.path() / "tenants" / "default" / "wal");
  // Counts 2 and 4 leave one line apiece; 1 and 3 leave none.
  ASSERT_EQ(lines.size(), 2u);
  Result<wal::WalEntry> last = wal::WalEntry::deserialize(lines[1]);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->operation, "checkpoint");
  EXPECT_EQ(last->key, "checkpoint:s1:4");
  // Rebuilding the text from the state's timestamp proves that the entry and the Checkpoint share
  // one clock reading.
  EXPECT_EQ(last->data, auto_checkpoint_data("s1", 4, *written.checkpoints[1].timestamp));
}

TEST(AutoCheckpointTest, AnIntervalOfZeroWritesNoCheckpoint) {
  TempDir dir;
  const ScopedEnv interval("VELK_CHECKPOINT_INTERVAL", "0");
  const ScopedEnv sync("VELK_CHECKPOINT_ASYNC", "0");
  const Written written = rt::testing::run(write_counts(dir.path(), {1, 2}));
  EXPECT_EQ(written.due, (std::vector<bool>{false, false}));
  EXPECT_TRUE(written.checkpoints.empty());
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_write
