#include "core_write/batch.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "message/hash.hpp"
#include "rt/testing.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"

namespace velk::core_write {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

using Kind = BatchEntryOutcome::Kind;

// What the sink heard of one item, and what the sink had heard in all when the source was asked
// for that item.
struct Heard {
  std::size_t index = 0;
  std::optional<Kind> settled = {};  // none: applied
  std::string entry_hash = {};       // the applied entry's, or the repeated one's
  std::uint64_t twig_pos = 0;        // applied only
};

struct BatchRun {
  BatchOutcome outcome = {};
  std::vector<Heard> heard = {};
  // For each item the source gave, how many outcomes the sink had heard by then.
  std::vector<std::size_t> heard_when_read = {};
  bool source_asked = false;
  // The core's tables afterwards, read through the handle the batch started from.
  std::uint64_t total_on_disk = 0;
  std::uint64_t window = 0;
  std::uint64_t s1_count = 0;
  std::uint64_t inflight = 0;
  bool degraded = false;
  bool evicted = false;
};

BatchEntry item(std::string session, std::string content, std::optional<std::string> source = {}) {
  return BatchEntry{.session_id = std::move(session),
                    .content = std::move(content),
                    .timestamp = "t",
                    .source_id = std::move(source)};
}

// Core "default" with session s1, in memory and in its state file.
asio::awaitable<tenant::CoreHandle> core_with_s1(app::AppStateHandle state) {
  Result<tenant::CoreHandle> handle = co_await tenant::get_or_load_core(state->tenants, "default");
  if (!handle) co_return nullptr;
  auto core = co_await (*handle)->write();
  SessionInfo info;
  info.id = "s1";
  info.created_at = "2026-01-01T00:00:00+00:00";
  core->state.upsert_session("s1", std::move(info));
  Status persisted = co_await state::persist_state(core->paths.root, core->state.clone());
  if (!persisted) co_return nullptr;
  co_return std::move(*handle);
}

// run_batch of `items` into `core_id` with a sink that records what it hears.
asio::awaitable<BatchRun> write_items(app::AppStateHandle state, std::string core_id,
                                      std::vector<BatchEntry> items, tenant::CoreHandle handle) {
  BatchRun run;
  std::size_t next = 0;
  BatchSource source = [&]() -> std::optional<BatchEntry> {
    run.source_asked = true;
    if (next == items.size()) return std::nullopt;
    run.heard_when_read.push_back(run.heard.size());
    return std::move(items[next++]);
  };
  BatchSink sink{
      .settled =
          [&](std::size_t index, const BatchEntryOutcome& outcome) {
            run.heard.push_back(Heard{
                .index = index, .settled = outcome.kind, .entry_hash = outcome.repeat.entry_hash});
          },
      .applied =
          [&](std::size_t index, const EntryOutcome& outcome) {
            run.heard.push_back(Heard{
                .index = index, .entry_hash = outcome.entry_hash, .twig_pos = outcome.twig_pos});
          }};
  run.outcome = co_await run_batch(state, std::move(core_id), std::move(source), std::move(sink));
  if (handle) {
    auto core = co_await handle->read();
    run.total_on_disk = core->state.total_messages_on_disk;
    run.window = core->messages.window ? core->messages.window->size() : 0;
    const SessionInfo* s1 = core->state.find_session("s1");
    run.s1_count = s1 != nullptr ? s1->message_count : 0;
    run.inflight = core->writes.inflight_writes;
    run.degraded = core->writes.persist_degraded;
    run.evicted = core->writes.evicted;
  }
  co_return run;
}

asio::awaitable<BatchRun> write_into_s1_core(app::AppStateHandle state,
                                             std::vector<BatchEntry> items) {
  tenant::CoreHandle handle = co_await core_with_s1(state);
  BatchRun run = co_await write_items(state, "default", std::move(items), handle);
  co_return run;
}

class RunBatchTest : public ::testing::Test {
 protected:
  test_support::ScopedEnv flush_each_{"VELK_WAL_BATCH_MAX_ENTRIES", "1"};
  test_support::TempDir dir_;
  app::AppStateHandle state_ = app::AppState::create(dir_.path());
  [[nodiscard]] stdfs::path root() const { return dir_.path() / "tenants" / "default"; }
};

std::string hash_of(const std::string& content) {
  return message::entry_hash("s1", "unknown", content, "t");
}

TEST_F(RunBatchTest, EveryItemIsReportedOnceInItemOrderAndAChunkIsAppliedBeforeTheNextIsRead) {
  // Two chunks and a few items, with settled items among the queued ones, in the first chunk
  // and after it: a settled item must wait for the queued items before it.
  constexpr std::size_t kNew = kBatchChunkItems + 3;
  std::vector<BatchEntry> items;
  std::vector<Heard> expected;
  for (std::size_t i = 0; i < kNew; ++i) {
    const std::string content = "item " + std::to_string(i);
    items.push_back(item("s1", content, "c" + std::to_string(i)));
    expected.push_back(Heard{.index = items.size() - 1,
                             .entry_hash = hash_of(content),
                             .twig_pos = i % tenant::kTwigCapacity});
    if (i == 1) {
      items.push_back(BatchEntry{.content = "no session"});
      expected.push_back(Heard{.index = items.size() - 1, .settled = Kind::kRejected});
      items.push_back(item("s9", "unknown session"));
      expected.push_back(Heard{.index = items.size() - 1, .settled = Kind::kRejected});
      items.push_back(item("s1", "item 0"));
      expected.push_back(Heard{
          .index = items.size() - 1, .settled = Kind::kRepeat, .entry_hash = hash_of("item 0")});
    }
  }
  // Repeats of the first chunk's items once it is in the core's tables.
  items.push_back(item("s1", "item 0", "c0"));
  expected.push_back(
      Heard{.index = items.size() - 1, .settled = Kind::kRepeat, .entry_hash = hash_of("item 0")});
  items.push_back(item("s1", "other", "c1"));
  expected.push_back(
      Heard{.index = items.size() - 1, .settled = Kind::kRepeat, .entry_hash = hash_of("item 1")});

  const BatchRun run = rt::testing::run(write_into_s1_core(state_, std::move(items)));
  ASSERT_EQ(run.outcome.kind, BatchOutcome::Kind::kDone) << run.outcome.error;
  ASSERT_EQ(run.heard.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run.heard[i].index, expected[i].index);
    EXPECT_EQ(run.heard[i].settled, expected[i].settled);
    EXPECT_EQ(run.heard[i].entry_hash, expected[i].entry_hash);
    EXPECT_EQ(run.heard[i].twig_pos, expected[i].twig_pos);
  }
  // The first chunk is applied and reported (the three settled items among it included) once the
  // item after it is read, before that item is placed: the item after that finds the chunk done.
  const std::size_t first_of_next = kBatchChunkItems + 3;
  EXPECT_EQ(run.heard_when_read[first_of_next], 0u);
  EXPECT_EQ(run.heard_when_read[first_of_next + 1], first_of_next);
  EXPECT_EQ(run.total_on_disk, kNew);
  EXPECT_EQ(run.s1_count, kNew);
  EXPECT_EQ(run.inflight, 0u);
}

// Makes the core's WAL directory a file, so that its next group commit fails, runs the batch,
// then mends the directory and runs it again.
asio::awaitable<std::pair<BatchRun, BatchRun>> fail_then_retry(app::AppStateHandle state,
                                                               stdfs::path wal,
                                                               std::vector<BatchEntry> items) {
  tenant::CoreHandle handle = co_await core_with_s1(state);
  std::error_code ec;
  stdfs::remove_all(wal, ec);
  std::ofstream(wal) << "not a directory";
  BatchRun failed = co_await write_items(state, "default", items, handle);
  stdfs::remove(wal, ec);
  stdfs::create_directories(wal, ec);
  BatchRun retried = co_await write_items(state, "default", std::move(items), nullptr);
  co_return std::pair{std::move(failed), std::move(retried)};
}

TEST_F(RunBatchTest, AFailedCommitAppliesAndReportsNothingAndTheRetryWritesEveryItemAfresh) {
  std::vector<BatchEntry> items = {item("s1", "a", "t1"), item("s1", "b"), item("s1", "c")};
  const auto [failed, retried] =
      rt::testing::run(fail_then_retry(state_, root() / "wal", std::move(items)));
  EXPECT_EQ(failed.outcome.kind, BatchOutcome::Kind::kCommitFailed);
  EXPECT_FALSE(failed.outcome.error.empty());
  EXPECT_TRUE(failed.heard.empty());
  EXPECT_EQ(failed.window, 0u);
  EXPECT_EQ(failed.s1_count, 0u);
  EXPECT_EQ(failed.inflight, 0u) << "every queued item's in-flight count is lowered";
  EXPECT_TRUE(failed.degraded);
  EXPECT_TRUE(failed.evicted) << "the core is retired, to be reloaded from disk";

  ASSERT_EQ(retried.outcome.kind, BatchOutcome::Kind::kDone) << retried.outcome.error;
  ASSERT_EQ(retried.heard.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(retried.heard[i].settled) << "nothing of the failed batch is a repeat";
    EXPECT_EQ(retried.heard[i].twig_pos, i);
  }
}

// A batch into a core that cannot be taken ends before its source is read.
asio::awaitable<BatchRun> write_where_refused(app::AppStateHandle state, std::string core_id,
                                              bool degrade) {
  tenant::CoreHandle handle = co_await core_with_s1(state);
  if (degrade) {
    auto core = co_await handle->write();
    core->writes.persist_degraded = true;
  }
  std::vector<BatchEntry> items;
  items.push_back(item("s1", "a"));
  BatchRun run = co_await write_items(state, std::move(core_id), std::move(items), nullptr);
  co_return run;
}

TEST_F(RunBatchTest, ACoreThatCannotBeTakenEndsTheBatchBeforeAnItemIsRead) {
  struct Case {
    const char* name;
    const char* core_id;
    bool degrade;
    BatchOutcome::Kind kind;
  };
  const Case cases[] = {
      {"an id no core may have", "../x", false, BatchOutcome::Kind::kUnavailable},
      {"a core whose earlier commit failed", "default", true, BatchOutcome::Kind::kDegraded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BatchRun run = rt::testing::run(write_where_refused(state_, c.core_id, c.degrade));
    EXPECT_EQ(run.outcome.kind, c.kind);
    EXPECT_FALSE(run.outcome.error.empty());
    if (c.degrade) {
      EXPECT_EQ(run.outcome.error, kDegradedCoreError);
    }
    EXPECT_FALSE(run.source_asked);
    EXPECT_FALSE(stdfs::exists(root() / "twigs" / "twig_000000.jsonl"));
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_write
