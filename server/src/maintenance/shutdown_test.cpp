/*
 * Drives shutdown_flush against an application state in a temporary directory and checks what it
 * leaves on disk, in memory and in the log. A test makes cores resident, queues writes with put,
 * may place a directory where a file belongs so that one step fails, then runs the flush and reads
 * the results back. The log capture starts after the setup, so whole lists of lines can be
 * compared. The eviction test also runs tasks side by side, which meet through the flags of a
 * HeldWriteBack reached by a global pointer.
 */
#include "maintenance/shutdown.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "maintenance/testing.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "search/full/index.hpp"
#include "state/tenant_state.hpp"
#include "tenant/evict.hpp"
#include "twig/twig.hpp"
#include "wal/testing.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using testing::background_lines;
using testing::BackgroundTest;
using testing::level_of;
using testing::outcome_of;
using testing::segment_names;

// Sorts before a segment stamped with today's date, so expected name lists put it first.
constexpr std::string_view kOldSegment = "wal_20200101__00.jsonl";
constexpr std::string_view kComplete = "[bg] Shutdown flush complete";

// The add_core declared here hides both overloads of BackgroundTest, so every core of these tests
// gets a message total and an older segment.
class ShutdownFlushTest : public BackgroundTest {
 public:
  // Makes core `id` resident with a state that names it by its message total, and an older WAL
  // segment plus a file that is no segment in its WAL directory.
  asio::awaitable<void> add_core(std::string id, std::uint64_t total) {
    tenant::Core core(state_->base_dir, id);
    core.state.total_messages_on_disk = total;
    stdfs::create_directories(core.paths.wal);
    stdfs::create_directories(core.paths.twigs);
    testing::write_text(core.paths.wal / kOldSegment, "{\"operation\":\"message\"}\n");
    // Shows that the WAL clear picks files by name: this one must survive when the segments go.
    testing::write_text(core.paths.wal / "notes.txt", "not a segment");
    tenant::CoreHandle handle = tenant::make_core_handle(std::move(core));
    // The core is complete before the registry lock is taken, and the lock is released when this
    // coroutine ends, so a following shutdown_flush can get it.
    auto registry = co_await state_->tenants->write();
    registry->cores.insert_or_assign(id, std::move(handle));
  }

  // Takes the registry without waiting, so no task may be writing to it. The registry guard ends
  // on return, before the caller waits for the core's own lock. An id that is not resident makes
  // at() throw.
  tenant::CoreHandle handle(const std::string& id) {
    auto registry = state_->tenants->try_read();
    EXPECT_TRUE(registry.has_value());
    return (*registry)->cores.at(id);
  }

  // The message total of the core's state.json, or nullopt when it cannot be loaded.
  asio::awaitable<std::optional<std::uint64_t>> stored_total(std::string id) {
    Result<state::LoadedState> loaded = co_await state::load_state(paths(id).root);
    // A failed load and a load that finds no state both count as nothing stored.
    if (!loaded || !loaded->state) co_return std::nullopt;
    co_return loaded->state->total_messages_on_disk;
  }
};

search::full::FsiDoc fsi_doc(std::uint64_t doc_id, std::vector<std::string> tokens) {
  search::full::FsiDoc doc;
  // The length is read before the tokens are moved away. For example {"hund", "galerie"} gives
  // doc_length 2, and doc_id serves as the twig position too.
  doc.doc_length = tokens.size();
  doc.tokens = std::move(tokens);
  doc.doc_id = doc_id;
  doc.twig_pos = doc_id;
  return doc;
}

// The case without failures: alpha has buffered writes and queued documents, bravo only a state
// and a pending mark, and both must end with an empty WAL.
TEST_F(ShutdownFlushTest, WritesBuffersFullIndexLogAndStateThenEmptiesTheWal) {
  // The fixture comes in as a parameter, not a capture: parameters are copied into the coroutine
  // frame, so the body does not depend on the lambda object.
  run([](ShutdownFlushTest* t) -> asio::awaitable<void> {
    co_await t->add_core("alpha", 2);
    co_await t->add_core("bravo", 7);
    std::vector<wal::buffer::CommitReceiver> receivers;
    receivers.push_back(co_await t->put("alpha", 0));
    receivers.push_back(co_await t->put("alpha", 1));
    {
      // Both write guards must be gone before the flush below, which takes each core's write lock
      // and would otherwise wait for this coroutine forever.
      auto alpha = co_await t->handle("alpha")->write();
      alpha->indexes.pending_fsi_docs = {fsi_doc(0, {"hund", "galerie"}), fsi_doc(1, {"katze"})};
      alpha->indexes.fsi_log_pending = true;
      auto bravo = co_await t->handle("bravo")->write();
      bravo->indexes.fsi_log_pending = true;  // marked, but nothing queued
    }

    log::Capture capture;
    co_await shutdown_flush(t->state_);

    for (wal::buffer::CommitReceiver& rx : receivers) {
      // A receiver that was closed without an answer would show up as "<closed>", so this also
      // proves that each queued write was told its outcome.
      std::optional<Status> got = co_await rx.receive();
      EXPECT_EQ(outcome_of(got), "<success>");
    }
    // put writes to twig 0 whatever the position, so both lines land in one file, in the order
    // they were queued.
    EXPECT_EQ(testing::read_text(twig::file_path(t->paths("alpha").twigs, 0)),
              testing::twig_line(0, 0) + "\n" + testing::twig_line(0, 1) + "\n");
    for (const std::string id : {"alpha", "bravo"}) {
      SCOPED_TRACE(id);
      // Gone are the older segment, which the buffer never held, and for alpha also the one its
      // flushed batch went to.
      EXPECT_TRUE(segment_names(t->paths(id).wal).empty());
      EXPECT_TRUE(stdfs::exists(t->paths(id).wal / "notes.txt"));
    }
    std::optional<std::uint64_t> alpha_total = co_await t->stored_total("alpha");
    std::optional<std::uint64_t> bravo_total = co_await t->stored_total("bravo");
    EXPECT_EQ(alpha_total, 2u);
    EXPECT_EQ(bravo_total, 7u);

    const std::vector<std::string> log_lines = testing::lines_of(
        testing::read_text(t->paths("alpha").root / search::full::kFullIndexLogFileName));
    // The plain gtest ASSERT macros leave with return, which a coroutine does not allow. Stopping
    // here matters because the loop indexes log_lines up to 1.
    VELK_CO_ASSERT_TRUE(log_lines.size() == 2u);
    for (std::uint64_t i = 0; i < 2; ++i) {
      std::optional<search::full::FsiLogLine> line = search::full::read_fsi_log_line(log_lines[i]);
      VELK_CO_ASSERT_TRUE(line.has_value());
      EXPECT_EQ(line->doc_id, i);
    }
    // An empty queue must not create the log file, yet the pending mark is cleared all the same,
    // as the next loop checks.
    EXPECT_FALSE(stdfs::exists(t->paths("bravo").root / search::full::kFullIndexLogFileName));
    for (const std::string id : {"alpha", "bravo"}) {
      auto core = co_await t->handle(id)->read();
      EXPECT_TRUE(core->indexes.pending_fsi_docs.empty());
      EXPECT_FALSE(core->indexes.fsi_log_pending);
    }
    {
      // A drained buffer is removed from the map, not left behind empty.
      auto map = co_await t->state_->wal_buffers->lock();
      EXPECT_TRUE(map->empty());
    }

    // Two writes: two WAL entries and two twig lines.
    const std::string flushed = "[bg] Shutdown: flushed 4 buffered group-commit entries";
    // Comparing the full list makes any unexpected warning fail the test, not only a missing line.
    EXPECT_EQ(background_lines(capture),
              (std::vector<std::string>{flushed, std::string(kComplete)}));
    EXPECT_EQ(level_of(capture, flushed), spdlog::level::info);
    EXPECT_EQ(level_of(capture, kComplete), spdlog::level::info);
  }(this));
}

// A state file that cannot be written is enough to keep the segments, even though the buffer was
// flushed without error. Only alpha is affected; bravo is written and cleared as usual.
TEST_F(ShutdownFlushTest, KeepsTheWalOfACoreWhoseStateFileCannotBeWritten) {
  run([](ShutdownFlushTest* t) -> asio::awaitable<void> {
    co_await t->add_core("alpha", 2);
    co_await t->add_core("bravo", 7);
    wal::buffer::CommitReceiver rx = co_await t->put("alpha", 0);
    // The new state file is renamed onto a directory, which fails.
    stdfs::create_directories(t->paths("alpha").root / state::kStateFileName / "inner");
    // The counter is not part of the test's own state, so other tests may have raised it already;
    // only the difference counts.
    const std::uint64_t failures_before = perf::registry().persist_failures_total.load();

    log::Capture capture;
    co_await shutdown_flush(t->state_);

    // The write succeeds because its batch reached the WAL and the twig file in phase 2, before
    // the state write of phase 3 fails.
    std::optional<Status> got = co_await rx.receive();
    EXPECT_EQ(outcome_of(got), "<success>");
    // The flushed batch and the older segment stay for the next load to replay.
    EXPECT_EQ(segment_names(t->paths("alpha").wal),
              (std::vector<std::string>{std::string(kOldSegment),
                                        "wal_" + timeutil::today_stamp() + "__00.jsonl"}));
    EXPECT_TRUE(segment_names(t->paths("bravo").wal).empty());
    std::optional<std::uint64_t> bravo_total = co_await t->stored_total("bravo");
    EXPECT_EQ(bravo_total, 7u);
    EXPECT_EQ(perf::registry().persist_failures_total.load(), failures_before + 1);

    const std::string failed =
        "[Velk] persist_state failed: atomic_write_json rename: Is a directory";
    const std::string kept = "[bg] Shutdown: kept WAL segments of alpha: state.json not written";
    // The count is 2 for one WAL entry plus one twig line. It comes from phase 2 and so precedes
    // the two warnings, and bravo adds no line.
    EXPECT_EQ(background_lines(capture),
              (std::vector<std::string>{"[bg] Shutdown: flushed 2 buffered group-commit entries",
                                        failed, kept, std::string(kComplete)}));
    EXPECT_EQ(level_of(capture, failed), spdlog::level::warn);
    EXPECT_EQ(level_of(capture, kept), spdlog::level::warn);
  }(this));
}

// The failing core is the first one visited, so the good results of bravo and charlie show that
// the loops go on after an error.
TEST_F(ShutdownFlushTest, AFailingCoreDoesNotStopTheOthersAndKeepsItsWal) {
  run([](ShutdownFlushTest* t) -> asio::awaitable<void> {
    // The cores are visited in id order, so the failing one comes first.
    const std::vector<std::string> ids = {"alpha", "bravo", "charlie"};
    std::vector<wal::buffer::CommitReceiver> receivers;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      co_await t->add_core(ids[i], i + 1);
      receivers.push_back(co_await t->put(ids[i], 0));
    }
    // With a directory at the twig file's path, opening it for append fails, while the WAL append
    // before it still works.
    const stdfs::path blocked = twig::file_path(t->paths("alpha").twigs, 0);
    stdfs::create_directory(blocked);

    log::Capture capture;
    co_await shutdown_flush(t->state_);

    const std::string error = "append_file_fsync open " + blocked.string() + ": Is a directory";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      std::optional<Status> got = co_await receivers[i].receive();
      std::optional<std::uint64_t> total = co_await t->stored_total(ids[i]);
      // The totals are 1, 2 and 3 by position. Alpha's state is written as well: its failed buffer
      // blocks only the WAL clear.
      EXPECT_EQ(total, i + 1);
      if (i == 0) {
        EXPECT_EQ(outcome_of(got), error);
        // Its batch reached the WAL but not the twig file: only the WAL still holds it.
        EXPECT_EQ(segment_names(t->paths(ids[i]).wal).size(), 2u);
      } else {
        EXPECT_EQ(outcome_of(got), "<success>");
        EXPECT_EQ(testing::read_text(twig::file_path(t->paths(ids[i]).twigs, 0)),
                  testing::twig_line(0, 0) + "\n");
        EXPECT_TRUE(segment_names(t->paths(ids[i]).wal).empty());
      }
    }
    const std::string warning = "[bg-wal-buffer] Group-commit flush failed for alpha: " + error;
    const std::string kept =
        "[bg] Shutdown: kept WAL segments of alpha: group-commit buffer not flushed";
    // The count of 4 is two entries each for bravo and charlie; alpha's failed batch adds nothing.
    // The flush warning is from phase 2, the note about the kept segments from phase 3.
    EXPECT_EQ(
        background_lines(capture),
        (std::vector<std::string>{warning, "[bg] Shutdown: flushed 4 buffered group-commit entries",
                                  kept, std::string(kComplete)}));
    EXPECT_EQ(level_of(capture, warning), spdlog::level::warn);
  }(this));
}

// Two independent failures in one core: neither the log append nor the WAL clear may stop the
// state write between them or the final line.
TEST_F(ShutdownFlushTest, AFailedLogAppendOrWalClearLeavesAWarningAndTheRestStillRuns) {
  run([](ShutdownFlushTest* t) -> asio::awaitable<void> {
    co_await t->add_core("alpha", 2);
    {
      auto alpha = co_await t->handle("alpha")->write();
      alpha->indexes.pending_fsi_docs = {fsi_doc(0, {"hund"})};
      alpha->indexes.fsi_log_pending = true;
    }
    const stdfs::path log_path = t->paths("alpha").root / search::full::kFullIndexLogFileName;
    // The directory takes the log file's path, so the append cannot open it.
    stdfs::create_directories(log_path);

    log::Capture capture;
    {
      // The fault lasts only for this scope, so the flush meets it and later tests do not.
      wal::testing::ScopedClearSegmentsFault clear_fails("Input/output error");
      co_await shutdown_flush(t->state_);
    }

    std::optional<std::uint64_t> total = co_await t->stored_total("alpha");
    EXPECT_EQ(total, 2u);
    // No write was queued, so there is no segment of today and no line about flushed entries; the
    // older file stays because its deletion failed.
    EXPECT_EQ(segment_names(t->paths("alpha").wal),
              (std::vector<std::string>{std::string(kOldSegment)}));
    auto alpha = co_await t->handle("alpha")->read();
    EXPECT_EQ(alpha->indexes.pending_fsi_docs.size(), 1u) << "kept for a later write";
    const std::string appended =
        "[bg] Shutdown: full-index-log.jsonl append failed for alpha: "
        "append_file_fsync open " +
        log_path.string() + ": Is a directory";
    const std::string cleared = "[bg] Shutdown: WAL clear failed for alpha: Input/output error";
    EXPECT_EQ(background_lines(capture),
              (std::vector<std::string>{appended, cleared, std::string(kComplete)}));
    EXPECT_EQ(level_of(capture, appended), spdlog::level::warn);
    EXPECT_EQ(level_of(capture, cleared), spdlog::level::warn);
  }(this));
}

// The state writer of the next test: holds an eviction's write-back until the test opens it.
struct HeldWriteBack {
  // Set by the test to let the write-back go on.
  std::atomic<bool> open{false};
  // Set on entry to the writer, so the test knows that the eviction has reached its write-back.
  std::atomic<bool> waiting{false};
  // True only if the real write succeeded.
  std::atomic<bool> written{false};
};
// The writer's parameters leave no room for a test object, so it finds one here. It points to a
// local of the test, which sets it before run and resets it afterwards.
HeldWriteBack* held_write_back = nullptr;

asio::awaitable<Status> held_persist_state(stdfs::path core_dir, TenantState snapshot) {
  held_write_back->waiting = true;
  co_await rt::testing::wait_until([] { return held_write_back->open.load(); });
  Status written = co_await state::persist_state(std::move(core_dir), std::move(snapshot));
  held_write_back->written = written.has_value();
  co_return written;
}

// Order of events: an eviction of alpha stops inside its write-back, shutdown queues behind it at
// the gate, a second eviction is turned away, then the write-back is released and both tasks
// finish.
TEST_F(ShutdownFlushTest, WaitsForAnEvictionStillWritingBackAndLetsNoOtherStart) {
  HeldWriteBack held;
  held_write_back = &held;
  run([](ShutdownFlushTest* t, HeldWriteBack* held) -> asio::awaitable<void> {
    co_await t->add_core("alpha", 3);
    co_await t->add_core("bravo", 5);
    {
      auto alpha = co_await t->handle("alpha")->write();
      alpha->writes.last_activity_ms = 1;  // the oldest: the LRU pass takes it
    }
    {
      auto bravo = co_await t->handle("bravo")->write();
      bravo->writes.last_activity_ms = static_cast<std::uint64_t>(timeutil::unix_ms_now());
    }
    const auto executor = co_await asio::this_coro::executor;
    std::atomic<bool> evicted{false};
    // The lambda object dies at the end of this statement while its coroutine runs on, so
    // everything it needs is passed as a parameter.
    rt::spawn(
        executor,
        [](tenant::RegistryHandle tenants, std::atomic<bool>* evicted) -> asio::awaitable<void> {
          tenant::EvictionContext context;
          context.writers.state = &held_persist_state;
          const std::optional<std::string> id = co_await tenant::evict_lru_core(tenants, context);
          EXPECT_EQ(id, "alpha");
          *evicted = true;
        }(t->state_->tenants, &evicted));
    // Without this wait shutdown could reach the gate first, and there would be no write-back for
    // it to wait for.
    co_await rt::testing::wait_until([held] { return held->waiting.load(); });

    std::atomic<bool> done{false};
    rt::spawn(
        executor,
        [](std::shared_ptr<app::AppState> state, std::atomic<bool>* done) -> asio::awaitable<void> {
          co_await shutdown_flush(std::move(state));
          *done = true;
        }(t->state_, &done));
    const std::shared_ptr<tenant::WriteBackGate> gate = t->state_->tenants->unlocked().write_backs;
    // Ends when shutdown stands at the gate, or when it has finished, so a shutdown that does not
    // wait fails the check below instead of hanging the test.
    co_await rt::testing::wait_until(
        [&done, &gate] { return done.load() || gate->waiting() == 1; });
    EXPECT_FALSE(done.load()) << "shutdown ended while an eviction was still writing back";
    if (!done.load()) {
      // A pass that starts now leaves bravo resident for the shutdown flush to write out.
      const tenant::EvictionContext no_buffers;
      const std::optional<std::string> none =
          co_await tenant::evict_lru_core(t->state_->tenants, no_buffers);
      // Bravo would be the next candidate, but the pass gives up while shutdown is waiting for the
      // gate.
      EXPECT_EQ(none, std::nullopt);
      EXPECT_TRUE(t->resident("bravo"));
    }

    held->open = true;
    // Waits for both tasks, because they hold pointers to the locals evicted and done.
    co_await rt::testing::wait_until([&done, &evicted] { return done.load() && evicted.load(); });
    EXPECT_TRUE(held->written.load());
    const std::optional<std::uint64_t> alpha = co_await t->stored_total("alpha");
    EXPECT_EQ(alpha, std::optional<std::uint64_t>(3)) << "the eviction's write-back";
    const std::optional<std::uint64_t> bravo = co_await t->stored_total("bravo");
    EXPECT_EQ(bravo, std::optional<std::uint64_t>(5)) << "the shutdown flush's write";
  }(this, &held));
  held_write_back = nullptr;
}

// Ghost has a queued write and idle an empty buffer, but neither is resident, so the flush must
// pass over both.
TEST_F(ShutdownFlushTest, WithoutResidentCoresOnlyCompletesAndLeavesOtherBuffersAlone) {
  run([](ShutdownFlushTest* t) -> asio::awaitable<void> {
    wal::buffer::CommitReceiver rx = co_await t->put("ghost", 0);
    {
      auto map = co_await t->state_->wal_buffers->lock();
      (void)(*map)["idle"];
    }

    log::Capture capture;
    co_await shutdown_flush(t->state_);

    EXPECT_EQ(background_lines(capture), std::vector<std::string>{std::string(kComplete)});
    // put creates only the twig directory, so a WAL directory here would mean that ghost's buffer
    // had been flushed.
    EXPECT_FALSE(stdfs::exists(t->paths("ghost").wal));
    auto map = co_await t->state_->wal_buffers->lock();
    VELK_CO_ASSERT_TRUE(map->contains("ghost"));
    EXPECT_EQ(map->at("ghost").items.size(), 1u);
  }(this));
}

}  // namespace
}  // namespace velk::maintenance
