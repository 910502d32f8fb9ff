/*
 * Tests the automatic checkpoint pass: first the rule that decides whether a core is due, then
 * whole passes over cores seeded through the fixture. A pass adds checkpoints to each due core's
 * memory and returns batches of WAL lines, which the tests hand to checkpoint_wal_append
 * themselves, so memory and log can be checked apart. Time is an argument built from kNow, so no
 * outcome hangs on the real clock.
 */
#include "maintenance/checkpoint.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "maintenance/testing.hpp"
#include "state/records.hpp"
#include "wal/wal.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using testing::BackgroundTest;

constexpr std::uint64_t kInterval = 30;  // seconds
// Lies far above the interval of 30 000 ms, so that kNow - 30'000 in the cases cannot wrap below
// zero.
constexpr std::uint64_t kNow = 10'000'000;

TEST(CheckpointDueTest, WrittenWithinTheIntervalAndNoPassWithinIt) {
  struct Case {
    const char* name;
    std::uint64_t last_activity, last_pass;
    bool due;
  };
  // The two edges differ: activity exactly 30 000 ms old is no longer recent, while a pass exactly
  // that old no longer blocks, though one 29 999 ms old does. The last row guards unsigned
  // arithmetic: with a stamp 5 ms ahead, a plain now - last_pass would wrap to a huge age and
  // wrongly make the core due.
  const Case cases[] = {
      {"written just now, never passed", kNow, 0, true},
      {"only loaded (no activity)", 0, 0, false},
      {"written one interval ago", kNow - 30'000, 0, false},
      {"written, passed one interval ago", kNow - 1, kNow - 30'000, true},
      {"written, passed 1 ms short of an interval", kNow - 1, kNow - 29'999, false},
      {"pass stamped in the future", kNow, kNow + 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkpoint_due(kNow, c.last_activity, c.last_pass, 30'000), c.due);
  }
}

SessionInfo session(std::string id, std::uint64_t count) {
  SessionInfo info;
  info.id = id;
  info.message_count = count;
  return info;
}

class CheckpointTest : public BackgroundTest {};

TEST_F(CheckpointTest, APassChecksOnlyWrittenCoresAndBatchesOneLinePerSession) {
  // Written a millisecond before the pass, so it is due. Session s2 has no messages and must still
  // get its own line.
  tenant::CoreHandle three = add_core("three", [](tenant::Core& core) {
    core.writes.last_activity_ms = kNow - 1;
    for (const auto& [id, count] :
         std::vector<std::pair<std::string, std::uint64_t>>{{"s1", 4}, {"s2", 0}, {"s3", 9}}) {
      core.state.sessions.emplace_back(id, session(id, count));
    }
  });
  tenant::CoreHandle none =
      add_core("none", [](tenant::Core& core) { core.writes.last_activity_ms = kNow - 1; });
  // Has a session but keeps its activity stamp at 0, which must count as never written, so the
  // pass has to leave it alone.
  tenant::CoreHandle loaded = add_core("loaded", [](tenant::Core& core) {
    core.state.sessions.emplace_back("s1", session("s1", 2));
  });

  // The fixture comes in as a parameter, not a capture: parameters are copied into the coroutine
  // frame, while captures live in the lambda object, here a temporary.
  run([](CheckpointTest* t) -> asio::awaitable<void> {
    // An interval of 0 yields no batch. It must not stamp the cores either, or the real pass at
    // the same kNow would find them not due.
    std::vector<CheckpointBatch> off = co_await checkpoint_pass(t->state_, kNow, 0);
    EXPECT_TRUE(off.empty());

    std::vector<CheckpointBatch> batches = co_await checkpoint_pass(t->state_, kNow, kInterval);
    // The plain gtest ASSERT macros use return, which a coroutine does not allow. This check also
    // protects the batches[0] accesses below.
    VELK_CO_ASSERT_TRUE(batches.size() == 1u);
    EXPECT_EQ(batches[0].core_id, "three");
    EXPECT_EQ(batches[0].entries, 3u);
    co_await checkpoint_wal_append(batches[0].wal_dir, batches[0].lines);

    // The activity is still recent at kNow + 1, but the last pass is only 1 ms old, so the stamp
    // alone holds this pass back.
    std::vector<CheckpointBatch> again = co_await checkpoint_pass(t->state_, kNow + 1, kInterval);
    EXPECT_TRUE(again.empty()) << "a second pass within the interval";
  }(this));

  EXPECT_EQ(three->unlocked().writes.last_auto_checkpoint_ms, kNow);
  EXPECT_EQ(none->unlocked().writes.last_auto_checkpoint_ms, kNow) << "passed, with no session";
  EXPECT_EQ(loaded->unlocked().writes.last_auto_checkpoint_ms, 0u);
  EXPECT_TRUE(loaded->unlocked().state.checkpoints.empty());
  EXPECT_TRUE(testing::segment_names(paths("none").wal).empty());

  const std::vector<std::string> segments = testing::segment_names(paths("three").wal);
  ASSERT_EQ(segments.size(), 1u);
  const std::vector<std::string> lines =
      testing::lines_of(testing::read_text(paths("three").wal / segments[0]));
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<Checkpoint>& added = three->unlocked().state.checkpoints;
  ASSERT_EQ(added.size(), 3u);
  const std::vector<std::pair<std::string, std::uint64_t>> want{{"s1", 4}, {"s2", 0}, {"s3", 9}};
  // Log lines and in-memory checkpoints must both follow the order of the sessions, so one index
  // serves all three lists. For i = 0 the expected key is "checkpoint:s1:4".
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Result<wal::WalEntry> entry = wal::WalEntry::deserialize(lines[i]);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->operation, "checkpoint");
    EXPECT_EQ(entry->key, "checkpoint:" + want[i].first + ":" + std::to_string(want[i].second));
    EXPECT_EQ(entry->checksum, wal::entry_checksum(entry->data));
    EXPECT_EQ(entry->data, added[i].serialize());
    EXPECT_EQ(added[i].type, "auto");
    EXPECT_EQ(added[i].session_id, want[i].first);
    EXPECT_EQ(added[i].message_count, want[i].second);
    EXPECT_EQ(json::dump(added[i].snapshot.get()), R"({"background":true})");
  }
}

TEST_F(CheckpointTest, AFailedAppendIsLoggedAndTheCheckpointsStay) {
  add_core("alpha", [](tenant::Core& core) {
    core.writes.last_activity_ms = kNow;
    core.state.sessions.emplace_back("s1", session("s1", 1));
  });
  // A file where the WAL directory should be: root cannot append below it either.
  std::error_code ec;
  // Whatever exists at the path has to go first, because a regular file cannot be written over a
  // directory.
  stdfs::remove_all(paths("alpha").wal, ec);
  testing::write_text(paths("alpha").wal, "not a directory");
  log::Capture capture;
  run([](CheckpointTest* t) -> asio::awaitable<void> {
    std::vector<CheckpointBatch> batches = co_await checkpoint_pass(t->state_, kNow, kInterval);
    VELK_CO_ASSERT_TRUE(batches.size() == 1u);
    co_await checkpoint_wal_append(batches[0].wal_dir, batches[0].lines);
  }(this));
  const std::vector<std::string> lines = testing::background_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[bg-checkpoint] WAL append failed: ")) << lines[0];
  // The pass put the checkpoint into memory before the append was tried, and the failed append
  // must not roll it back.
  EXPECT_EQ(state_->tenants->unlocked().cores.at("alpha")->unlocked().state.checkpoints.size(), 1u);
}

}  // namespace
}  // namespace velk::maintenance
