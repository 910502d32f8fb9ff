/*
 * Tests how dirty cores are chosen for persisting and what a persist job leaves on disk, in memory
 * and in the metrics. A typical test adds a core with chosen flags, selects jobs through the
 * shared claims, runs persist_tenant to its end and then inspects files, flags and log lines.
 * File-level variables tell the replaced recompute function and the staged hook how to disturb the
 * core in the middle of a job, so they must be set before the job runs.
 */
#include "http/background/persist.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "http/background/testing.hpp"
#include "perf/registry.hpp"
#include "search/full_index.hpp"
#include "search/full_index_file.hpp"
#include "state/tenant_state.hpp"

namespace velk::http::background {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using testing::BackgroundTest;

constexpr std::string_view kRoot =
    "1111111111111111111111111111111111111111111111111111111111111111";

// What the stand-in recomputation does besides answering: nothing, fail, or change the core.
enum class During { kNothing, kFail, kWrite, kEvict };
During g_during = During::kNothing;
// Points to a handle local to the test's loop body, so it is valid only during the iteration that
// set it.
tenant::CoreHandle* g_core = nullptr;

asio::awaitable<std::optional<crypto::merkle::Recomputed>> stand_in_recompute(
    stdfs::path twigs_dir, crypto::merkle::TwigMerkleCache cache) {
  if (g_during == During::kFail) co_return std::nullopt;
  if (g_during == During::kWrite || g_during == During::kEvict) {
    // This can only be granted when the job awaits the recompute without holding the core's lock;
    // otherwise the job would wait for itself.
    tenant::CoreLock::WriteGuard core = co_await (*g_core)->write();
    if (g_during == During::kWrite) {
      core->state.total_messages_on_disk += 1;
      core->writes.last_activity_ms += 1;
      core->state_dirty = true;
    } else {
      core->writes.evicted = true;
    }
  }
  co_return crypto::merkle::Recomputed{std::string(kRoot), 3, {}};
}

class PersistTest : public BackgroundTest {
 public:
  // The mode outlives a single test, so each new fixture resets it and no test inherits the
  // disturbance of an earlier one.
  PersistTest() { g_during = During::kNothing; }

  // Reads the state back through the regular loader. A failed load and an absent state both give
  // nullopt, so callers can tell only whether a usable state is there.
  asio::awaitable<std::optional<TenantState>> stored(std::string id) {
    Result<state::LoadedState> loaded = co_await state::load_state(paths(id).root);
    if (!loaded || !loaded->state) co_return std::nullopt;
    co_return loaded->state->clone();
  }

  // Passed to each selection in a test, which is what lets a later selection see that a core
  // already has a job.
  std::shared_ptr<PersistClaims> claims_ = std::make_shared<PersistClaims>();
};

TEST(PersistDueTest, DueOnlyWhenDirtyQuietLongEnoughAndTheDiskIsNotLow) {
  struct Case {
    const char* name;
    bool state_dirty, fsi_dirty, disk_low;
    std::uint64_t now, last, debounce;
    bool due;
  };
  const Case cases[] = {
      {"4999 ms quiet", true, false, false, 10'000, 5'001, 5'000, false},
      {"5000 ms quiet", true, false, false, 10'000, 5'000, 5'000, true},
      {"only the full index dirty", false, true, false, 10'000, 0, 5'000, true},
      {"nothing dirty", false, false, false, 10'000, 0, 5'000, false},
      {"disk low", true, true, true, 10'000, 0, 5'000, false},
      {"activity in the future counts as 0 ms quiet", true, false, false, 10, 20, 1, false},
      {"activity in the future, no debounce", true, false, false, 10, 20, 0, true},
  };
  // Quiet time is now minus last: 10,000 - 5,001 = 4,999 is below the debounce of 5,000, while
  // exactly 5,000 is enough. With now 10 and last 20 an unsigned difference would wrap to a huge
  // value; it has to count as 0, which is due only for a debounce of 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(persist_due(c.state_dirty, c.fsi_dirty, c.disk_low, c.now, c.last, c.debounce),
              c.due);
  }
}

TEST_F(PersistTest, SelectionTakesDueCoresOnceAndAgainOnlyAfterTheirJobEnded) {
  const std::uint64_t now = 1'000'000;
  // Builds a setup function for a dirty core whose last activity was at the given time, so the
  // cores below differ only in what is being tested.
  auto dirty_at = [](std::uint64_t last) {
    return [last](tenant::Core& c) {
      c.state_dirty = true;
      c.writes.last_activity_ms = last;
    };
  };
  add_core("alpha", dirty_at(now - 5'000));
  add_core("bravo", dirty_at(now - 4'999));
  add_core("charlie");
  add_core("delta", [&](tenant::Core& c) {
    // Activity at 0 makes this core quiet for 1,000,000 ms, far past the debounce, so the low disk
    // is the only reason left to skip it. The evicted core below works the same way.
    dirty_at(0)(c);
    c.writes.disk_low = true;
  });
  add_core("echo", [&](tenant::Core& c) {
    dirty_at(0)(c);
    c.writes.evicted = true;
  });
  // What the coroutine needs is passed as parameters, which are copied into its frame; captures
  // would stay in the lambda object and could dangle once that is gone.
  run([](PersistTest* t, std::uint64_t now) -> asio::awaitable<void> {
    std::vector<PersistJob> first = co_await select_persist_jobs(t->state_, t->claims_, now, 5'000);
    // Only alpha qualifies: it was quiet for exactly 5,000 ms, bravo is 1 ms short, charlie is
    // clean, and delta and echo are held back by their flags.
    VELK_CO_ASSERT_TRUE(first.size() == 1u);
    EXPECT_EQ(first[0].core_id, "alpha");
    EXPECT_TRUE(t->claims_->claimed("alpha"));

    std::vector<PersistJob> while_running =
        co_await select_persist_jobs(t->state_, t->claims_, now, 5'000);
    EXPECT_TRUE(while_running.empty()) << "a second job of a core while one runs";

    // Destroying the job gives up its claim. Nothing was persisted, so alpha is still dirty and is
    // selected again.
    first.clear();
    std::vector<PersistJob> after = co_await select_persist_jobs(t->state_, t->claims_, now, 5'000);
    VELK_CO_ASSERT_TRUE(after.size() == 1u);
    EXPECT_EQ(after[0].core_id, "alpha");
  }(this, now));
}

TEST_F(PersistTest, AJobWritesTheStateAndClearsTheFlagsOnlyWhenNothingChangedMeanwhile) {
  struct Case {
    const char* name;
    During during;
    bool state_file_blocked;  // a directory with an entry stands where state.json goes
    bool state_written;
    std::optional<std::string> stored_root;  // merkleRoot of state.json, when written
    bool stored_merkle_dirty;
    bool still_dirty;
    // Root expected in memory after the job. No value also means that the core must still be
    // marked merkle_dirty.
    std::optional<std::string> core_root;
    std::uint64_t failures;
  };
  const Case cases[] = {
      {"quiet core", During::kNothing, false, true, std::string(kRoot), false, false,
       std::string(kRoot), 0},
      {"Merkle recompute fails", During::kFail, false, true, std::nullopt, true, false,
       std::nullopt, 0},
      {"state write fails", During::kNothing, true, false, std::nullopt, false, true, std::nullopt,
       1},
      {"a message confirmed during the job", During::kWrite, false, false, std::nullopt, false,
       true, std::nullopt, 0},
      {"evicted during the job", During::kEvict, false, false, std::nullopt, false, true,
       std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case gives each one its own core and directory, so files of an earlier case
    // cannot satisfy a later check.
    const std::string id = "core_" + std::to_string(&c - cases);
    tenant::CoreHandle handle = add_core(id, [](tenant::Core& core) {
      core.state_dirty = true;
      core.state.total_messages_on_disk = 4;
      core.state.merkle_dirty = true;
    });
    if (c.state_file_blocked) {
      // A file cannot take the place of a directory that has an entry, so the state write fails
      // without any change of permissions.
      stdfs::create_directories(paths(id).root / state::kStateFileName / "entry");
    }
    g_during = c.during;
    g_core = &handle;
    // The counter belongs to a registry shared by the whole process, so only the difference across
    // the job is meaningful.
    const std::uint64_t failures_before = perf::registry().persist_failures_total.load();
    log::Capture capture;
    run([](PersistTest* t, std::string id) -> asio::awaitable<void> {
      // Cores of earlier cases that stayed dirty are due as well; only this case's is run.
      std::vector<PersistJob> jobs = co_await select_persist_jobs(t->state_, t->claims_, 0, 0);
      auto mine = std::find_if(jobs.begin(), jobs.end(),
                               [&id](const PersistJob& job) { return job.core_id == id; });
      VELK_CO_ASSERT_TRUE(mine != jobs.end());
      PersistJob job = std::move(*mine);
      // Drops the other jobs and with them their claims; the job moved out above keeps its own.
      jobs.clear();
      job.recompute = &stand_in_recompute;
      // The job is handed over by value and ends with the call, which is why the claim is expected
      // to be free afterwards.
      co_await persist_tenant(std::move(job));
    }(this, id));

    std::optional<TenantState> on_disk;
    run([](PersistTest* t, std::string id,
           std::optional<TenantState>* out) -> asio::awaitable<void> {
      *out = co_await t->stored(id);
    }(this, id, &on_disk));
    EXPECT_EQ(on_disk.has_value(), c.state_written);
    if (on_disk) {
      // When the recompute fails the state is still written, without a root and with merkle_dirty
      // set, so the mark that the root is outdated survives a reload.
      EXPECT_EQ(on_disk->merkle_root, c.stored_root);
      EXPECT_EQ(on_disk->merkle_dirty, c.stored_merkle_dirty);
      EXPECT_EQ(on_disk->total_messages_on_disk, 4u);
    }
    // The job has ended by now, so the core can be read without taking its lock.
    const tenant::Core& core = handle->unlocked();
    // A core that changed or was evicted during the job stays dirty without counting as a failure;
    // only the blocked write raises the counter.
    EXPECT_EQ(static_cast<bool>(core.state_dirty), c.still_dirty);
    EXPECT_EQ(core.state.merkle_root, c.core_root);
    EXPECT_EQ(core.state.merkle_dirty, !c.core_root.has_value());
    EXPECT_EQ(perf::registry().persist_failures_total.load() - failures_before, c.failures);
    std::uint64_t failure_lines = 0;
    for (const std::string& line : testing::background_lines(capture)) {
      if (line.starts_with("[Velk] persist_state failed: ")) ++failure_lines;
    }
    // The log must agree with the counter: one line for the failed write and none for a job that
    // merely gave way to a change.
    EXPECT_EQ(failure_lines, c.failures);
    EXPECT_FALSE(claims_->claimed(id));
  }
}

// What the staged hook does to the job's core while the state's bytes wait in their temporary
// file: each time it first takes the core's write lock, which only succeeds when the state write
// holds no lock of the core.
enum class WhileStaged { kNothing, kWrite, kEvict, kDelete };
WhileStaged g_while_staged = WhileStaged::kNothing;
int g_staged_calls = 0;
bool g_lock_was_free = false;

void staged_hook(const PersistJob& job) {
  ++g_staged_calls;
  // The hook is a plain function and cannot await. If the lock is taken, try_write returns empty
  // and the test fails on g_lock_was_free instead of hanging.
  std::optional<tenant::CoreLock::WriteGuard> core = job.core->try_write();
  g_lock_was_free = core.has_value();
  if (!core) return;
  switch (g_while_staged) {
    case WhileStaged::kNothing:
      break;
    case WhileStaged::kWrite:
      (*core)->state.total_messages_on_disk += 1;
      (*core)->writes.last_activity_ms += 1;
      (*core)->state_dirty = true;
      break;
    case WhileStaged::kEvict:
      (*core)->writes.evicted = true;
      break;
    case WhileStaged::kDelete:
      (*core)->deleted = true;
      break;
  }
}

TEST_F(PersistTest, TheStateIsWrittenWithNoCoreLockAndReplacesTheFileOnlyForAnUnchangedCore) {
  struct Case {
    const char* name;
    WhileStaged while_staged;
    bool replaced;
  };
  const Case cases[] = {
      {"nothing happens meanwhile", WhileStaged::kNothing, true},
      {"a message confirmed while the bytes were written", WhileStaged::kWrite, false},
      {"evicted while the bytes were written", WhileStaged::kEvict, false},
      {"deleted while the bytes were written", WhileStaged::kDelete, false},
  };
  // The hook applies to every job in the process, so the previous one is kept and put back after
  // the last case.
  const detail::StateStagedHook previous = detail::set_state_staged_hook(&staged_hook);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "core_" + std::to_string(&c - cases);
    tenant::CoreHandle handle = add_core(id, [](tenant::Core& core) {
      core.state_dirty = true;
      // No Merkle work is pending, so the outcome depends only on the state write and on what the
      // hook does.
      core.state.merkle_dirty = false;
      core.state.total_messages_on_disk = 4;
    });
    g_while_staged = c.while_staged;
    g_staged_calls = 0;
    // Reset for each case, since a true left from the case before would hide a hook that never ran
    // or found the lock taken.
    g_lock_was_free = false;
    run([](PersistTest* t, std::string id) -> asio::awaitable<void> {
      std::vector<PersistJob> jobs = co_await select_persist_jobs(t->state_, t->claims_, 0, 0);
      for (PersistJob& job : jobs) {
        if (job.core_id == id) co_await persist_tenant(std::move(job));
      }
    }(this, id));

    // The hook must run even in the cases that keep the file from being replaced; otherwise they
    // would pass without any change having happened in the middle of the write.
    EXPECT_EQ(g_staged_calls, 1);
    EXPECT_TRUE(g_lock_was_free) << "the state's bytes were written under the core's lock";
    EXPECT_EQ(stdfs::is_regular_file(paths(id).root / state::kStateFileName), c.replaced);
    // The flag is the reverse of the replacement: a discarded write must leave the core dirty, or
    // the newer state would not be picked up by a later selection.
    EXPECT_EQ(static_cast<bool>(handle->unlocked().state_dirty), !c.replaced);
    std::vector<std::string> left;
    for (const stdfs::directory_entry& e : stdfs::directory_iterator(paths(id).root)) {
      if (e.path().extension() == ".tmp") left.push_back(e.path().filename().string());
    }
    // Discarded bytes must be cleaned up just like committed ones. The message is evaluated only
    // on failure, so front() is not called on an empty list.
    EXPECT_TRUE(left.empty()) << "temporary file left: " << left.front();
  }
  (void)detail::set_state_staged_hook(previous);
}

TEST_F(PersistTest, TheFullIndexIsWrittenWhenDirtyWithATermAndAFailedWriteKeepsItsMark) {
  struct Case {
    const char* name;
    bool with_term;
    bool blocked;  // a directory with an entry stands where full-index.json goes
    bool file_written;
    bool still_dirty;
    bool warned;
  };
  const Case cases[] = {
      {"index with a term", true, false, true, false, false},
      {"index without a term", false, false, false, false, false},
      {"write fails", true, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "core_" + std::to_string(&c - cases);
    tenant::CoreHandle handle = add_core(id, [&c](tenant::Core& core) {
      // Only the index is marked dirty, yet the core has to be selected and its state file written
      // too, as checked below.
      core.indexes.fsi_dirty = true;
      core.state.merkle_dirty = false;
      core.indexes.full_index = std::make_shared<search::index::FullSearchIndex>();
      // An index without a term produces no file, but its mark is still cleared, so the empty
      // index does not make the core due again.
      if (c.with_term)
        search::index::add_full_document(*core.indexes.full_index, "galerie hund", 0, 0, 0);
    });
    const stdfs::path file = paths(id).root / search::index::kFullIndexFileName;
    if (c.blocked) stdfs::create_directories(file / "entry");
    log::Capture capture;
    run([](PersistTest* t) -> asio::awaitable<void> {
      // No filter by id is needed: the case that leaves its core dirty comes last, so each
      // selection finds only the core just added.
      std::vector<PersistJob> jobs = co_await select_persist_jobs(t->state_, t->claims_, 0, 0);
      for (PersistJob& job : jobs) co_await persist_tenant(std::move(job));
    }(this));
    EXPECT_EQ(stdfs::is_regular_file(file), c.file_written);
    // Expected in the blocked case as well: a failed index write must not prevent the state from
    // being stored.
    EXPECT_TRUE(stdfs::is_regular_file(paths(id).root / state::kStateFileName));
    EXPECT_EQ(handle->unlocked().indexes.fsi_dirty, c.still_dirty);
    bool warned = false;
    for (const std::string& line : testing::background_lines(capture)) {
      warned |= line.starts_with("[bg-persist] Full index write failed for " + id + ": ");
    }
    EXPECT_EQ(warned, c.warned);
  }
}

TEST_F(PersistTest, ALargeCoreHasItsMessageFileCompactedToTheWindowBound) {
  // With a window of 2 and 5 messages on disk, the first 5 - 2 = 3 lines are removed and the
  // entries 4 and 5 remain.
  test_support::ScopedEnv window("VELK_MAX_WINDOW_MESSAGES", "2");
  add_core("alpha", [](tenant::Core& core) {
    core.state_dirty = true;
    core.state.merkle_dirty = false;
    // Matches the number of lines written to the message file below, so the count in the state and
    // the file agree.
    core.state.total_messages_on_disk = 5;
  });
  testing::write_text(paths("alpha").root / "messages.jsonl",
                      "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n{\"n\":5}\n");
  const std::uint64_t runs_before = perf::registry().compact_run.count.load();
  log::Capture capture;
  run([](PersistTest* t) -> asio::awaitable<void> {
    std::vector<PersistJob> jobs = co_await select_persist_jobs(t->state_, t->claims_, 0, 0);
    for (PersistJob& job : jobs) co_await persist_tenant(std::move(job));
  }(this));
  EXPECT_EQ(testing::read_text(paths("alpha").root / "messages.jsonl"), "{\"n\":4}\n{\"n\":5}\n");
  EXPECT_TRUE(
      capture.contains("[bg-persist] Compacted messages.jsonl: removed 3 entries for alpha"));
  EXPECT_EQ(perf::registry().compact_run.count.load() - runs_before, 1u);
}

}  // namespace
}  // namespace velk::http::background
