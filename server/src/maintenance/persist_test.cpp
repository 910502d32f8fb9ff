/*
 * Exercises the debounced write-back of resident cores: which cores get a job, what a job writes,
 * when it clears the dirty flags, and what a failure leaves in the log and the counters. The
 * fixture tests put cores with preset flags into the registry, let select_persist_jobs build jobs
 * that hold a claim on their core, run them, and compare files, flags and counters afterwards.
 * Function pointers given to the code under test are steered by globals, which a test therefore
 * sets before it runs a job. Two table tests check the decisions persist_due and
 * next_state_write_step on plain values, with no core or file.
 */
#include "maintenance/persist.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "base/time.hpp"
#include "maintenance/state_write_testing.hpp"
#include "maintenance/testing.hpp"
#include "perf/registry.hpp"
#include "search/full/file.hpp"
#include "search/full/index.hpp"
#include "search/window/index.hpp"
#include "state/tenant_state.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using testing::BackgroundTest;

constexpr std::string_view kRoot =
    "1111111111111111111111111111111111111111111111111111111111111111";

// What the stand-in recomputation does besides answering: nothing, fail, or change the core.
enum class During { kNothing, kFail, kWrite, kEvict };
During g_during = During::kNothing;
tenant::CoreHandle* g_core = nullptr;

// Goes into a job through its recompute member, so the signature has to match that pointer. The
// job awaits it, which puts any change made here in the middle of the job.
asio::awaitable<std::optional<merkle::Recomputed>> stand_in_recompute(
    stdfs::path twigs_dir, merkle::TwigMerkleCache cache) {
  if (g_during == During::kFail) co_return std::nullopt;
  if (g_during == During::kWrite || g_during == During::kEvict) {
    // Waits for the core's write lock, so a job that held a lock of the core across the
    // recomputation would hang here.
    tenant::CoreLock::WriteGuard core = co_await (*g_core)->write();
    if (g_during == During::kWrite) {
      core->state.total_messages_on_disk += 1;
      core->writes.last_activity_ms += 1;
      core->state_dirty = true;
    } else {
      // Only the eviction mark is set; the dirty flag stays as the case set it, and the test
      // expects to find it still up.
      core->writes.evicted = true;
    }
  }
  co_return merkle::Recomputed{std::string(kRoot), 3, {}};
}

class PersistTest : public BackgroundTest {
 public:
  // gtest builds a new fixture for each test, so a mode left by the last case of one test does not
  // reach the next.
  PersistTest() { g_during = During::kNothing; }

  // Reads the state back from disk, so a test sees what was written and not what the core holds. A
  // failed load and a load without a state both give nullopt.
  asio::awaitable<std::optional<TenantState>> stored(std::string id) {
    Result<state::LoadedState> loaded = co_await state::load_state(paths(id).root);
    if (!loaded || !loaded->state) co_return std::nullopt;
    co_return loaded->state->clone();
  }

  // Shared with the jobs of one test. A claim lasts as long as its job, and selection passes over
  // a core that is claimed.
  std::shared_ptr<PersistClaims> claims_ = std::make_shared<PersistClaims>();
};

// Quiet time is now minus last, and the debounce is an inclusive bound: 10'000 - 5'001 = 4'999 is
// too short, 10'000 - 5'000 = 5'000 is enough. With last after now, a plain unsigned difference
// would wrap to a huge quiet time; the last two rows require 0 instead, which misses a debounce of
// 1 and meets one of 0.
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(persist_due(c.state_dirty, c.fsi_dirty, c.disk_low, c.now, c.last, c.debounce),
              c.due);
  }
}

// Alpha sits exactly on the 5'000 ms bound, bravo 1 ms short of it, and charlie is clean, so alpha
// alone may be selected.
TEST_F(PersistTest, SelectionTakesDueCoresOnceAndAgainOnlyAfterTheirJobEnded) {
  const std::uint64_t now = 1'000'000;
  // Captures last by value, since the returned setup function is used after this call has ended.
  auto dirty_at = [](std::uint64_t last) {
    return [last](tenant::Core& c) {
      c.state_dirty = true;
      c.writes.last_activity_ms = last;
    };
  };
  add_core("alpha", dirty_at(now - 5'000));
  add_core("bravo", dirty_at(now - 4'999));
  add_core("charlie");
  // Delta and echo have been dirty and quiet since 0, far beyond the debounce, so only the one
  // flag set on each can keep them out.
  add_core("delta", [&](tenant::Core& c) {
    dirty_at(0)(c);
    c.writes.disk_low = true;
  });
  add_core("echo", [&](tenant::Core& c) {
    dirty_at(0)(c);
    c.writes.evicted = true;
  });
  // What the coroutine needs comes in as parameters, which are copied into its frame; captures
  // would stay in the lambda object and be lost if the coroutine outlived it.
  run([](PersistTest* t, std::uint64_t now) -> asio::awaitable<void> {
    std::vector<PersistJob> first = co_await select_persist_jobs(t->state_, t->claims_, now, 5'000);
    // The ASSERT macros of gtest leave with a plain return, which a coroutine may not contain,
    // hence the VELK_CO_ form. It has to stop here because first[0] is read next.
    VELK_CO_ASSERT_TRUE(first.size() == 1u);
    EXPECT_EQ(first[0].core_id, "alpha");
    EXPECT_TRUE(t->claims_->claimed("alpha"));

    std::vector<PersistJob> while_running =
        co_await select_persist_jobs(t->state_, t->claims_, now, 5'000);
    EXPECT_TRUE(while_running.empty()) << "a second job of a core while one runs";

    // Destroying the job gives up its claim. It was never run, so alpha is still dirty and comes
    // up again at the same time value.
    first.clear();
    std::vector<PersistJob> after = co_await select_persist_jobs(t->state_, t->claims_, now, 5'000);
    VELK_CO_ASSERT_TRUE(after.size() == 1u);
    EXPECT_EQ(after[0].core_id, "alpha");
  }(this, now));
}

// The jobs of a pass run one after another, each from its core as its turn finds it: a core
// written again since the selection is not due any more and keeps its flags; one whose state
// moved on while it stayed quiet is written with what it holds at its turn.
TEST_F(PersistTest, JobsInTurnCopyTheirCoreAgainAndSkipOneNoLongerDue) {
  const auto dirty = [](tenant::Core& core) {
    core.state_dirty = true;
    core.state.merkle_dirty = false;
  };
  tenant::CoreHandle alpha = add_core("alpha", dirty);
  tenant::CoreHandle bravo = add_core("bravo", dirty);
  tenant::CoreHandle charlie = add_core("charlie", dirty);
  run([](PersistTest* t, tenant::CoreHandle bravo,
         tenant::CoreHandle charlie) -> asio::awaitable<void> {
    // persist_in_turn gets a debounce but no time, so bravo's activity must carry a real clock
    // value: stamped with now, it is far less than 60'000 ms old when its turn comes.
    const std::uint64_t now = static_cast<std::uint64_t>(timeutil::unix_ms_now());
    std::vector<PersistJob> jobs = co_await select_persist_jobs(t->state_, t->claims_, now, 60'000);
    VELK_CO_ASSERT_TRUE(jobs.size() == 3u);
    {
      // The guard lives in a block of its own so that the lock is free again before the jobs run.
      tenant::CoreLock::WriteGuard core = co_await bravo->write();
      core->state.total_messages_on_disk += 1;
      core->writes.last_activity_ms = now;
    }
    {
      // Changes the state but leaves last_activity_ms alone, so charlie stays due and the session
      // has to reach the file.
      tenant::CoreLock::WriteGuard core = co_await charlie->write();
      SessionInfo late;
      late.id = "late";
      late.created_at = "now";
      core->state.upsert_session("late", std::move(late));
    }
    co_await persist_in_turn(std::move(jobs), 60'000);
  }(this, bravo, charlie));

  EXPECT_TRUE(stdfs::is_regular_file(paths("alpha").root / state::kStateFileName));
  // The run has ended and its jobs with it, so the core is read here without taking its lock.
  EXPECT_FALSE(alpha->unlocked().state_dirty);
  EXPECT_FALSE(stdfs::exists(paths("bravo").root / state::kStateFileName))
      << "a core written since the selection was persisted before it was quiet again";
  EXPECT_TRUE(bravo->unlocked().state_dirty);
  std::optional<TenantState> stored;
  run([](PersistTest* t, std::optional<TenantState>* out) -> asio::awaitable<void> {
    *out = co_await t->stored("charlie");
  }(this, &stored));
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find_session("late"), nullptr) << "the copy of the selection was written";
  EXPECT_FALSE(charlie->unlocked().state_dirty);
  // Bravo's job was skipped, yet its claim must end too, or selection would keep passing the core
  // over.
  for (const char* id : {"alpha", "bravo", "charlie"}) EXPECT_FALSE(claims_->claimed(id)) << id;
}

TEST_F(PersistTest, AJobWritesTheStateAndClearsTheFlagsOnlyWhenNothingChangedMeanwhile) {
  struct Case {
    const char* name;
    During during;
    bool state_file_blocked;  // a directory with an entry stands where state.json goes
    bool state_written;
    std::optional<std::string> stored_root;  // merkleRoot of state.json, when written
    // This and stored_root are compared only when a state file was found; in the rows without one
    // their values play no part.
    bool stored_merkle_dirty;
    bool still_dirty;
    std::optional<std::string> core_root;
    std::uint64_t failures;
  };
  // A failed recompute does not stop the write: the state is stored without a root and with
  // merkle_dirty still set, so the root remains marked as outstanding. A change or an eviction
  // during the job is no failure either: nothing is written, the flags stay and the failure
  // counter does not move.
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
    // c refers into the array, so the pointer difference is the row's index: the third row gets
    // core_2. Each row needs its own id because the cores of earlier rows stay in the registry.
    const std::string id = "core_" + std::to_string(&c - cases);
    tenant::CoreHandle handle = add_core(id, [](tenant::Core& core) {
      core.state_dirty = true;
      core.state.total_messages_on_disk = 4;
      core.state.merkle_dirty = true;
    });
    if (c.state_file_blocked) {
      // A file cannot take the place of a directory that has an entry, so the write of state.json
      // fails.
      stdfs::create_directories(paths(id).root / state::kStateFileName / "entry");
    }
    g_during = c.during;
    g_core = &handle;
    // The counter is shared by the whole process, so only the difference over this case means
    // anything.
    const std::uint64_t failures_before = perf::registry().persist_failures_total.load();
    log::Capture capture;
    run([](PersistTest* t, std::string id) -> asio::awaitable<void> {
      // Cores of earlier cases that stayed dirty are due as well; only this case's is run.
      std::vector<PersistJob> jobs = co_await select_persist_jobs(t->state_, t->claims_, 0, 0);
      // Selection with now and debounce both 0 finds every dirty core due, as 0 ms of quiet
      // already meets a debounce of 0.
      auto mine = std::find_if(jobs.begin(), jobs.end(),
                               [&id](const PersistJob& job) { return job.core_id == id; });
      VELK_CO_ASSERT_TRUE(mine != jobs.end());
      PersistJob job = std::move(*mine);
      // Drops the other jobs and with them their claims; the job moved out above keeps its own.
      jobs.clear();
      job.recompute = &stand_in_recompute;
      co_await persist_tenant(std::move(job));
    }(this, id));

    std::optional<TenantState> on_disk;
    run([](PersistTest* t, std::string id,
           std::optional<TenantState>* out) -> asio::awaitable<void> {
      *out = co_await t->stored(id);
    }(this, id, &on_disk));
    EXPECT_EQ(on_disk.has_value(), c.state_written);
    if (on_disk) {
      EXPECT_EQ(on_disk->merkle_root, c.stored_root);
      EXPECT_EQ(on_disk->merkle_dirty, c.stored_merkle_dirty);
      EXPECT_EQ(on_disk->total_messages_on_disk, 4u);
    }
    const tenant::Core& core = handle->unlocked();
    EXPECT_EQ(static_cast<bool>(core.state_dirty), c.still_dirty);
    EXPECT_EQ(core.state.merkle_root, c.core_root);
    // In the core the mark falls exactly when a root arrives, which among these rows happens only
    // for the quiet core.
    EXPECT_EQ(core.state.merkle_dirty, !c.core_root.has_value());
    EXPECT_EQ(perf::registry().persist_failures_total.load() - failures_before, c.failures);
    // Repeated failures of a core are not all logged, but each row has a fresh core, so here lines
    // and counted failures must agree.
    std::uint64_t failure_lines = 0;
    for (const std::string& line : testing::background_lines(capture)) {
      if (line.starts_with("[Velk] persist_state failed: ")) ++failure_lines;
    }
    EXPECT_EQ(failure_lines, c.failures);
    // The claim has to end on every path through the job, including the failed and the abandoned
    // ones.
    EXPECT_FALSE(claims_->claimed(id));
  }
}

// What the staged hook does to the job's core while the state's bytes wait in their temporary
// file: each time it first takes the core's write lock, which only succeeds when the state write
// holds no lock of the core.
using testing::WhileStaged;
// The hook is a plain function without captures, so these globals carry the case in and the
// observations out.
WhileStaged g_while_staged = WhileStaged::kNothing;
int g_staged_calls = 0;
bool g_lock_was_free = false;

void staged_hook(const tenant::CoreHandle& handle) {
  ++g_staged_calls;
  // Tries instead of waiting, since waiting for a lock held by the very write that called the hook
  // would never end. If the lock is taken, the change is left out and the flag reports it.
  std::optional<tenant::CoreLock::WriteGuard> core = handle->try_write();
  g_lock_was_free = core.has_value();
  if (core) testing::change_core(**core, g_while_staged);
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
  // The hook is a global setting, so the previous one is kept and put back after the last case.
  const tenant::detail::StateStagedHook previous =
      tenant::detail::set_state_staged_hook(&staged_hook);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "core_" + std::to_string(&c - cases);
    tenant::CoreHandle handle = add_core(id, [](tenant::Core& core) {
      core.state_dirty = true;
      core.state.merkle_dirty = false;
      core.state.total_messages_on_disk = 4;
    });
    g_while_staged = c.while_staged;
    // Reset for each row, so that the values checked below come from this row's job.
    g_staged_calls = 0;
    g_lock_was_free = false;
    run([](PersistTest* t, std::string id) -> asio::awaitable<void> {
      std::vector<PersistJob> jobs = co_await select_persist_jobs(t->state_, t->claims_, 0, 0);
      for (PersistJob& job : jobs) {
        // The core of the second row, core_1, stays dirty and is selected again in the later rows.
        // Running its job too would call the hook a second time and spoil the count of 1.
        if (job.core_id == id) co_await persist_tenant(std::move(job));
      }
    }(this, id));

    EXPECT_EQ(g_staged_calls, 1);
    EXPECT_TRUE(g_lock_was_free) << "the state's bytes were written under the core's lock";
    EXPECT_EQ(stdfs::is_regular_file(paths(id).root / state::kStateFileName), c.replaced);
    // File and flag go together: either the file is replaced and the flag falls, or neither
    // happens.
    EXPECT_EQ(static_cast<bool>(handle->unlocked().state_dirty), !c.replaced);
    // A write given up after its bytes were staged has to remove its temporary file as well.
    std::vector<std::string> left;
    for (const stdfs::directory_entry& e : stdfs::directory_iterator(paths(id).root)) {
      if (e.path().extension() == ".tmp") left.push_back(e.path().filename().string());
    }
    // The text after << is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(left.empty()) << "temporary file left: " << left.front();
  }
  (void)tenant::detail::set_state_staged_hook(previous);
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
  // An index without a term leaves no file but still loses its mark, otherwise the core would be
  // due again on every pass. A failed write keeps the mark, so a later pass tries again.
  const Case cases[] = {
      {"index with a term", true, false, true, false, false},
      {"index without a term", false, false, false, false, false},
      {"write fails", true, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "core_" + std::to_string(&c - cases);
    tenant::CoreHandle handle = add_core(id, [&c](tenant::Core& core) {
      core.indexes.fsi_dirty = true;
      core.state.merkle_dirty = false;
      core.indexes.full_index = std::make_shared<search::full::FullSearchIndex>();
      if (c.with_term)
        search::full::add_full_document(*core.indexes.full_index, "galerie hund", 0, 0, 0);
    });
    const stdfs::path file = paths(id).root / search::full::kFullIndexFileName;
    if (c.blocked) stdfs::create_directories(file / "entry");
    log::Capture capture;
    run([](PersistTest* t) -> asio::awaitable<void> {
      std::vector<PersistJob> jobs = co_await select_persist_jobs(t->state_, t->claims_, 0, 0);
      // Only the last row leaves its core dirty, so each pass has just this row's job to run.
      for (PersistJob& job : jobs) co_await persist_tenant(std::move(job));
    }(this));
    EXPECT_EQ(stdfs::is_regular_file(file), c.file_written);
    // The index alone made the core due, yet state.json is written too, even when the index write
    // fails.
    EXPECT_TRUE(stdfs::is_regular_file(paths(id).root / state::kStateFileName));
    EXPECT_EQ(handle->unlocked().indexes.fsi_dirty, c.still_dirty);
    bool warned = false;
    for (const std::string& line : testing::background_lines(capture)) {
      warned |= line.starts_with("[bg-persist] Full index write failed for " + id + ": ");
    }
    EXPECT_EQ(warned, c.warned);
  }
}

TEST(StateWriteStepTest, AnEpisodeWarnsAtItsStartOncePerIntervalAndSaysWhenItEnds) {
  using N = StateWriteNotice;
  constexpr std::uint64_t kGap = kStateFailureWarnIntervalMs;
  struct Case {
    const char* name;
    std::optional<StateFailureEpisode> before;
    bool failed;
    std::uint64_t now;
    std::optional<StateFailureEpisode> after;
    N notice;
    std::uint64_t failures;
  };
  // An episode of four failures whose latest notice was given at 1'000. The next failure makes
  // five; it is silent at 1'000 + kGap - 1, and at 1'000 + kGap it is reported and moves said_ms
  // there. At 10 the clock is behind the notice, which must not count as a long time passed. A
  // success reports the four failures and drops the episode.
  const StateFailureEpisode warned_at_1000{.count = 4, .said_ms = 1'000};
  const Case cases[] = {
      {"a write lands as the last one did", std::nullopt, false, 5'000, std::nullopt, N::kNone, 0},
      {"the first failure", std::nullopt, true, 5'000, StateFailureEpisode{1, 5'000}, N::kBegan, 1},
      {"a failure just inside the interval", warned_at_1000, true, 1'000 + kGap - 1,
       StateFailureEpisode{5, 1'000}, N::kNone, 5},
      {"a failure at the interval", warned_at_1000, true, 1'000 + kGap,
       StateFailureEpisode{5, 1'000 + kGap}, N::kLasting, 5},
      {"a failure with the clock gone back", warned_at_1000, true, 10,
       StateFailureEpisode{5, 1'000}, N::kNone, 5},
      {"the write that ends it", warned_at_1000, false, 1'500, std::nullopt, N::kEnded, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StateWriteStep step = next_state_write_step(c.before, c.failed, c.now);
    EXPECT_EQ(step.episode.has_value(), c.after.has_value());
    // Presence is compared first; the fields are read only when both sides have an episode, so a
    // mismatch fails the test without touching an empty optional.
    if (step.episode && c.after) {
      EXPECT_EQ(step.episode->count, c.after->count);
      EXPECT_EQ(step.episode->said_ms, c.after->said_ms);
    }
    EXPECT_EQ(step.notice, c.notice);
    EXPECT_EQ(step.count, c.failures);
  }
}

// The clock a job reads in the test below.
std::uint64_t g_now_ms = 0;
std::uint64_t test_clock() { return g_now_ms; }

// The lines this module logged about the state writes of the debounced persistence.
std::vector<std::string> state_write_lines(const log::Capture& capture) {
  std::vector<std::string> lines;
  for (const std::string& line : testing::background_lines(capture)) {
    // The prefix stops before the verb, so it catches the failed, still failing and recovered
    // lines alike.
    if (line.starts_with("[Velk] persist_state ")) lines.push_back(line);
  }
  return lines;
}

TEST_F(PersistTest, AFailingStateWriteWarnsOncePerEpisodeAndStillWritesTheWindowIndex) {
  const std::string id = "alpha";
  tenant::CoreHandle handle = add_core(id, [](tenant::Core& core) {
    core.state_dirty = true;
    core.state.merkle_dirty = false;
    core.messages.window->resize(1);
    core.indexes.window_index = search::window::new_shared_index();
    core.indexes.window_index->inverted["hund"];
    core.indexes.window_index->doc_lengths[0] = 1;
  });
  // A directory with an entry where "state.json" goes: every replacement fails, root or not.
  const stdfs::path state_file = paths(id).root / state::kStateFileName;
  stdfs::create_directories(state_file / "entry");
  const stdfs::path index_file = paths(id).root / "index.json";
  const std::uint64_t failures_before = perf::registry().persist_failures_total.load();

  // One tick's job for the core, at `now` on the job's clock; a window index write it schedules
  // runs as a task of its own, awaited here.
  auto tick = [this, &handle, &index_file](std::uint64_t now) {
    g_now_ms = now;
    run([](PersistTest* t, tenant::CoreHandle core,
           const stdfs::path* file) -> asio::awaitable<void> {
      // Remembered so that a changed stamp after the job shows that this tick scheduled a window
      // index write, which is then waited for.
      const std::uint64_t scheduled = core->unlocked().indexes.last_window_persist_ms;
      // Selection runs at 0 with no debounce, so the core is due on every tick while it is dirty;
      // the tick's own time reaches only the job's clock.
      std::vector<PersistJob> jobs = co_await select_persist_jobs(t->state_, t->claims_, 0, 0);
      VELK_CO_ASSERT_TRUE(jobs.size() == 1u);
      jobs.front().clock = &test_clock;
      co_await persist_tenant(std::move(jobs.front()));
      if (core->unlocked().indexes.last_window_persist_ms != scheduled) {
        co_await rt::testing::wait_until([file] { return stdfs::is_regular_file(*file); });
      }
    }(this, handle, &index_file));
  };
  struct Step {
    std::uint64_t now;
    bool writable;     // the directory in the way removed before the tick
    std::string line;  // the start of the one line the tick logs, "" for none
  };
  const std::uint64_t t0 = 1'000'000;
  // The first failure warns and the next two are silent. The one a full interval after the first
  // warning is the fourth, hence "4 failed writes". A fifth stays silent, and the sixth tick
  // succeeds and reports 5.
  const Step steps[] = {
      {t0, false, "[Velk] persist_state failed: "},
      {t0 + 500, false, ""},
      {t0 + kStateFailureWarnIntervalMs - 1, false, ""},
      {t0 + kStateFailureWarnIntervalMs, false,
       "[Velk] persist_state still failing for alpha: 4 failed writes, the last: "},
      {t0 + kStateFailureWarnIntervalMs + 500, false, ""},
      {t0 + kStateFailureWarnIntervalMs + 1'000, true,
       "[Velk] persist_state recovered for alpha: state.json written after 5 failed writes"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now - t0);
    if (s.writable) stdfs::remove_all(state_file);
    log::Capture capture;
    tick(s.now);
    // Looked at after the first tick only, when the state write has just failed and no later tick
    // could have produced the index file.
    if (&s == steps) {
      EXPECT_TRUE(stdfs::is_regular_file(index_file))
          << "the window index is written whatever became of the state file";
    }
    const std::vector<std::string> lines = state_write_lines(capture);
    if (s.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(s.line)) << lines[0];
    // Recovery is logged as info; the lines about failures are warnings.
    EXPECT_EQ(testing::level_of(capture, lines[0]),
              s.writable ? spdlog::level::info : spdlog::level::warn);
  }
  // Five of the six ticks failed. All of them count, though only two were logged.
  EXPECT_EQ(perf::registry().persist_failures_total.load() - failures_before, 5u)
      << "every failed write is counted";
  EXPECT_TRUE(stdfs::is_regular_file(state_file));
  EXPECT_FALSE(handle->unlocked().state_dirty);

  // A later failure begins a new episode with a warning of its own.
  {
    // The successful tick cleared the flag, and without a dirty core the next tick would find no
    // job. The block gives the lock back before that tick needs it.
    std::optional<tenant::CoreLock::WriteGuard> core = handle->try_write();
    ASSERT_TRUE(core.has_value());
    (*core)->state_dirty = true;
  }
  // state.json is a regular file by now, so it has to go before a directory of that name can be
  // made.
  stdfs::remove_all(state_file);
  stdfs::create_directories(state_file / "entry");
  log::Capture capture;
  // The earlier episode ended with the recovery, so this failure must warn at once, with the
  // opening line and not the one for a lasting failure.
  tick(t0 + kStateFailureWarnIntervalMs + 1'500);
  const std::vector<std::string> lines = state_write_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[Velk] persist_state failed: ")) << lines[0];
}

// With a window bound of 2 and five messages on disk, 5 - 2 = 3 entries go. They are the oldest,
// and the last two lines stay in their order.
TEST_F(PersistTest, ALargeCoreHasItsMessageFileCompactedToTheWindowBound) {
  test_support::ScopedEnv window("VELK_MAX_WINDOW_MESSAGES", "2");
  add_core("alpha", [](tenant::Core& core) {
    core.state_dirty = true;
    core.state.merkle_dirty = false;
    // Matches the five lines written to the file below.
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
}  // namespace velk::maintenance
