/*
 * Runs claims, evictions and whole recalls against real cores in a temporary directory and checks
 * what each leaves behind: the resident index, the stamps, the files, the locks and the log. A
 * test sets a core's state directly, runs one coroutine to its end and then reads that state
 * again, which works because the core is unlocked between runs. Races are arranged rather than
 * timed: a helper coroutine takes the build permits or a lock first, waits until the claim or
 * eviction is seen queuing or done, changes something and lets go. Perf counters belong to the
 * process, so tests compare them with a value read beforehand.
 */
#include "tenant/full_recall.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "base/time.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "rt/testing.hpp"
#include "runtimecfg/testing.hpp"
#include "search/full/index.hpp"
#include "search/full/persist.hpp"
#include "search/full/recall.hpp"
#include "tenant/registry.hpp"
#include "tenant/testing.hpp"
#include "tenant/window.hpp"
#include "twig/twig.hpp"

namespace velk::tenant {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
using runtimecfg::testing::CleanEnv;
using search::full::FullIndexHandle;
using search::full::FullIndexSnapshot;
using test_support::ScopedEnv;
using testing::TempDir;

// Relaxed order is enough because the tests read a counter before a run starts or after it has
// returned, and compare the two values; no other data is published through it.
std::uint64_t counter(const std::atomic<std::uint64_t>& c) {
  return c.load(std::memory_order_relaxed);
}

// An index of `docs` documents of one term each, doc ids from 0.
FullIndexHandle index_of(std::uint64_t docs) {
  // With `docs` 0 the loop adds nothing and the result is a non-null index without a term. That is
  // a different case from a null handle: it can be complete for a count of 0, and the eviction
  // does not count it as active.
  auto out = std::make_shared<search::full::FullSearchIndex>();
  for (std::uint64_t i = 0; i < docs; ++i) search::full::add_full_document(*out, "apfel", i, 0, i);
  return out;
}

// Writes twig file 0 with one JSON line per document, replacing what was there: line i has the
// content "birne nummer<i>", the hash "h<i>", session "s" and position i. The word differs from
// the "apfel" of index_of(), so the terms of an index tell whether it was built from the twigs.
// The stream is closed on return, so a claim that follows reads complete lines.
void write_twig(const stdfs::path& twigs, std::uint64_t lines) {
  stdfs::create_directories(twigs);
  std::ofstream out(twig::file_path(twigs, 0), std::ios::binary);
  for (std::uint64_t i = 0; i < lines; ++i) {
    out << R"({"content":"birne nummer)" << i << R"(","entryHash":"h)" << i
        << R"(","sessionId":"s","timestamp":"2025-01-01T00:00:00Z","twigId":0,"twigPos":)" << i
        << R"(,"type":"user"})"
        << "\n";
  }
}

// Both decisions compare document counts alone. With 3 resident documents and 4 tokenizable ones
// the index is incomplete, and a new one of 4 replaces it because 4 is more than 3; with 4
// resident and 3 new it is complete and stays.
TEST(FullIndexClaimDecisionTest, CompleteAndInstallByTable) {
  struct Case {
    std::optional<std::uint64_t> resident;
    std::uint64_t tokenizable;
    std::uint64_t new_docs;
    bool complete;
    bool installs;
  };
  const Case cases[] = {
      {std::nullopt, 0, 0, false, true},  // nothing resident is never complete, even for 0
      {0, 0, 0, true, false},
      {3, 4, 4, false, true},
      {4, 4, 3, true, false},  // the core keeps a larger index than the one just made
      {5, 4, 5, true, false},  // and an equal one
  };
  for (const Case& c : cases) {
    // The 999 is only a label in the failure text for a row without a resident index; the index
    // itself is chosen from the optional below.
    SCOPED_TRACE(::testing::Message() << "resident " << c.resident.value_or(999) << " tokenizable "
                                      << c.tokenizable << " new " << c.new_docs);
    // A missing optional becomes a null handle and a 0 becomes an empty index. The first two rows
    // differ in just this, and both decisions turn out differently for them.
    const FullIndexHandle current = c.resident ? index_of(*c.resident) : nullptr;
    EXPECT_EQ(full_index_complete(current, c.tokenizable), c.complete);
    EXPECT_EQ(claim_installs(current, c.new_docs), c.installs);
  }
}

// The members depend on their order: registry_ is initialised with the path of dir_, so dir_ has
// to be declared before it, and on destruction the registry goes before the directory object it
// was given.
class FullIndexClaimTest : public ::testing::Test {
 protected:
  // A resident core `id` with its directory (registry free between tasks).
  CoreHandle add(const std::string& id) {
    Core core(dir_.path(), id);
    stdfs::create_directories(core.paths.root);
    CoreHandle handle = make_core_handle(std::move(core));
    // Outside a coroutine nothing can be awaited, so the lock is tried rather than waited for; it
    // is free as long as no task is running. An id that is already registered gets the new core in
    // place of the old one.
    std::optional<Registry::WriteGuard> reg = registry_->try_write();
    EXPECT_TRUE(reg.has_value());
    (*reg)->cores[id] = handle;
    return handle;
  }

  // The guard ends with the return, so the reference is used without the lock. Call it before or
  // after a run, never while a task that may touch the core is going on; coroutines in these tests
  // take the core's lock themselves. The try_write also checks that the preceding run left no lock
  // on the core. The caller's handle keeps the core alive behind the reference.
  Core& core_of(const CoreHandle& handle) {
    std::optional<CoreLock::WriteGuard> guard = handle->try_write();
    EXPECT_TRUE(guard.has_value()) << "the core is free between tasks";
    return **guard;
  }

  // Runs a claim to its end on a runtime of the test helper and returns its result, so that the
  // test can inspect the core right after it. The claim's start time is taken here, at the call.
  Result<FullIndexSnapshot> claim(const CoreHandle& handle, const std::string& id) {
    return rt::testing::run(
        claim_full_index(registry_, handle, id, std::chrono::steady_clock::now()));
  }

  CleanEnv env_;
  TempDir dir_;
  RegistryHandle registry_ = make_registry(dir_.path());
  log::Capture log_;
};

TEST_F(FullIndexClaimTest, AResidentIndexWithEnoughPendingDocumentsIsCompletedInMemory) {
  // Alone with the index the claim adds the documents to it; beside a reader that still holds
  // it, to a copy, and the reader's index stays as it was.
  for (const bool reader_holds_it : {false, true}) {
    SCOPED_TRACE(reader_holds_it ? "a reader holds the index" : "the core alone holds it");
    const std::string id = reader_holds_it ? "team_02" : "team_01";
    const CoreHandle handle = add(id);
    FullIndexSnapshot reader;
    {
      Core& core = core_of(handle);
      core.indexes.full_index = index_of(90);
      // The second owner is what makes the claim copy: it may add documents in place only while
      // the core is the sole holder of the index.
      if (reader_holds_it) reader = core.indexes.full_index;
      // The ids 90 to 99 continue the 0 to 89 of index_of(90), so 90 resident and 10 pending
      // documents reach the tokenizable count of 100 exactly and no file has to be read. With one
      // fewer the sum would be 99 and the claim would have to go to the disk.
      for (std::uint64_t i = 90; i < 100; ++i) {
        core.indexes.pending_fsi_docs.push_back(search::full::FsiDoc{
            .tokens = {"birne"}, .doc_id = i, .twig_id = 0, .twig_pos = i, .doc_length = 1});
      }
      core.messages.tokenizable_count = 100;
    }
    // A raw pointer on purpose: another shared handle would be a second owner and would force the
    // copy in the case that expects none. It is compared and never dereferenced. In the reader's
    // case the reader keeps the old index alive, so the copy cannot end up at the same address.
    const search::full::FullSearchIndex* before = core_of(handle).indexes.full_index.get();
    const std::uint64_t deltas = counter(perf::registry().delta_rebuild);
    log_.clear();

    Result<FullIndexSnapshot> claimed = claim(handle, id);

    ASSERT_TRUE(claimed.has_value()) << claimed.error().text;
    EXPECT_EQ((*claimed)->total_docs, 100u);
    EXPECT_TRUE((*claimed)->inverted.contains("birne"));
    // The expected index is made independently, from a fresh one of 90 documents and the core's
    // pending list. This works after the claim because the claim leaves that list in place.
    const FullIndexHandle expected = index_of(90);
    search::full::add_full_documents(*expected, core_of(handle).indexes.pending_fsi_docs);
    EXPECT_EQ(**claimed, *expected) << "either route makes the same index";
    EXPECT_TRUE(log_.contains("[tenant] R276-F3 delta rebuild for " + id +
                              ": 90 resident + 10 pending -> 100 docs (no disk I/O)"));
    EXPECT_EQ(counter(perf::registry().delta_rebuild), deltas + 1);
    Core& core = core_of(handle);
    EXPECT_EQ(core.indexes.full_index.get(), claimed->get()) << "the completed index is installed";
    EXPECT_EQ(claimed->get() == before, !reader_holds_it) << "copied only beside a reader";
    if (reader_holds_it) {
      EXPECT_EQ(*reader, *index_of(90)) << "the reader's index never changes";
    }
    EXPECT_EQ(core.indexes.pending_fsi_docs.size(), 10u)
        << "a claim never empties the pending list";
    // The stamp starts at 0 and is set when a claim succeeds. The eviction orders the cores by it,
    // so a claim that left it at 0 would make its core the first to lose its index.
    EXPECT_NE(core.indexes.fsi_last_access_ms, 0u);
  }
}

// The resident index and the pending list give 90 + 0 documents against a count of 100, so the
// claim builds from the twig file, which holds just 3 lines. The request gets the index of 3, but
// claim_installs() refuses it for the core because 3 is less than the 90 already there.
TEST_F(FullIndexClaimTest, TooFewPendingDocumentsFallBackToTheTwigsAndALargerResidentIndexStays) {
  const CoreHandle handle = add("team_01");
  write_twig(core_paths(dir_.path(), "team_01").twigs, 3);
  {
    Core& core = core_of(handle);
    core.indexes.full_index = index_of(90);
    core.messages.tokenizable_count = 100;
  }
  // With persistence off the claim neither looks for a saved index nor leaves one, which the last
  // check of this test confirms by the absence of the file.
  const ScopedEnv no_persist("VELK_INDEX_PERSIST", "0");

  Result<FullIndexSnapshot> claimed = claim(handle, "team_01");

  ASSERT_TRUE(claimed.has_value()) << claimed.error().text;
  EXPECT_TRUE(
      log_.contains("[tenant] R276-F3 delta insufficient for team_01: 90 + 0 < 100 — "
                    "falling back to disk/rebuild"));
  EXPECT_TRUE(log_.contains("[tenant] Building full search index from twigs for team_01"));
  EXPECT_EQ((*claimed)->total_docs, 3u) << "the request searches the index it made";
  EXPECT_EQ(core_of(handle).indexes.full_index->total_docs, 90u)
      << "the core keeps its larger index";
  EXPECT_FALSE(stdfs::exists(dir_.path() / "tenants" / "team_01" / "full-index.json"));
}

// The core starts without a resident index here, so the choice is between the file and the twigs.
// A saved index is taken when its documents and the pending ones reach the count of 3: 2 saved + 1
// pending is enough and gives 3, 1 saved + 1 pending is not. Pending documents alone do not spare
// the build, as the row without a file shows.
TEST_F(FullIndexClaimTest, ASavedIndexIsUsedWhenItAndThePendingDocumentsCoverTheCore) {
  // Under steady writes the newest committed messages wait in the pending list for the log: a
  // saved index they complete is read back, not built again from every twig file.
  struct Case {
    // An empty saved_docs means that no file is written beforehand, and an empty loaded_docs means
    // that the claim is expected to build from the twigs instead of loading.
    std::string name;
    std::optional<std::uint64_t> saved_docs;
    std::uint64_t pending;
    const char* persist;
    std::optional<std::uint64_t> loaded_docs;
  };
  const Case cases[] = {
      {"a file covering the core", 3, 0, nullptr, 3},
      {"a file with more documents than the core", 4, 0, nullptr, 4},
      {"a file one short, the last message pending", 2, 1, nullptr, 3},
      {"a file two short, one of them pending", 1, 1, nullptr, std::nullopt},
      {"a file with fewer documents", 2, 0, nullptr, std::nullopt},
      {"no file", std::nullopt, 3, nullptr, std::nullopt},
      {"persistence off", 3, 0, "0", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "core_" + std::to_string(n++);
    const CorePaths paths = core_paths(dir_.path(), id);
    // The twig file is written for every row, so that a claim which turns the saved index down can
    // still build one and succeed; the log then tells the two routes apart.
    write_twig(paths.twigs, 3);
    if (c.saved_docs) {
      const Status saved = rt::testing::run(
          search::full::persist_full_search_index(paths.root, id, index_of(*c.saved_docs)));
      ASSERT_TRUE(saved.has_value());
    }
    const CoreHandle handle = add(id);
    {
      Core& core = core_of(handle);
      core.messages.tokenizable_count = 3;
      // The pending ids are the last ones below 3, so they follow on from the saved ids: with one
      // pending document it is id 2, after the saved 0 and 1. They carry the same term as the
      // saved index, which is why the expected log line says 1 terms even when a document was
      // added.
      for (std::uint64_t i = 3 - c.pending; i < 3; ++i) {
        core.indexes.pending_fsi_docs.push_back(search::full::FsiDoc{
            .tokens = {"apfel"}, .doc_id = i, .twig_id = 0, .twig_pos = i, .doc_length = 1});
      }
    }
    // Set after the save above, so the row with persistence off does have a covering file on disk
    // and still has to build.
    const ScopedEnv persist("VELK_INDEX_PERSIST",
                            c.persist ? std::optional<std::string>(c.persist) : std::nullopt);
    // The log is emptied for each row because the last check also demands that the build line is
    // absent when the index was loaded.
    log_.clear();

    Result<FullIndexSnapshot> claimed = claim(handle, id);

    ASSERT_TRUE(claimed.has_value()) << claimed.error().text;
    if (c.loaded_docs) {
      EXPECT_TRUE(log_.contains("[tenant] Loaded search index from disk for " + id + ": " +
                                std::to_string(*c.loaded_docs) + " docs, 1 terms"));
      EXPECT_EQ((*claimed)->total_docs, *c.loaded_docs);
    }
    EXPECT_EQ(log_.contains("[tenant] Building full search index from twigs for " + id),
              !c.loaded_docs);
    // No index was resident before, so whichever route made the index, the core must now hold the
    // very object that the claim returned.
    EXPECT_EQ(core_of(handle).indexes.full_index.get(), claimed->get());
  }
}

// The coroutine is spawned detached, so it takes the handles and the id by value and owns them in
// its frame. `out` and `finished` point into the caller's storage, which has to outlive the task,
// also when the task is destroyed before it ends.
asio::awaitable<void> claim_into(RegistryHandle registry, CoreHandle handle, std::string id,
                                 std::optional<Result<FullIndexSnapshot>>* out,
                                 std::atomic<int>* finished) {
  Result<FullIndexSnapshot> claimed =
      co_await claim_full_index(registry, handle, id, std::chrono::steady_clock::now());
  out->emplace(std::move(claimed));
  // The waiting task may run on the other task thread: it reads the results only after this.
  finished->fetch_add(1, std::memory_order_release);
}

// Shared by the test and both claims through a pointer, since the atomic makes it impossible to
// copy. Each claim writes its own result and then raises `finished`; the results may be read once
// it has reached 2.
struct TwoClaims {
  RegistryHandle registry = {};
  CoreHandle handle = {};
  std::optional<Result<FullIndexSnapshot>> first = {};
  std::optional<Result<FullIndexSnapshot>> second = {};
  std::atomic<int> finished{0};
};

// The first claim waits for a build permit while it holds the id's load lock; the second then
// queues on that lock. Only when both wait are the permits given back.
asio::awaitable<void> run_two_claims(TwoClaims* t) {
  rt::AsyncSemaphore& permits = search::full::fsi_build_semaphore();
  std::vector<rt::AsyncSemaphore::Permit> held;
  // Takes permits until none is left, whatever their number is, so that the next build has to
  // queue. They stay taken as long as `held` keeps them.
  while (std::optional<rt::AsyncSemaphore::Permit> p = permits.try_acquire()) {
    held.push_back(std::move(*p));
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, claim_into(t->registry, t->handle, "team_01", &t->first, &t->finished),
                 asio::detached);
  // One waiter on the permits means that the first claim has got past the load lock and holds it,
  // so a second claim started from here on cannot overtake it.
  co_await rt::testing::wait_until([p = &permits] { return p->waiting() == 1; });
  std::shared_ptr<LoadLocks> locks;
  {
    // The registry guard lives for this block alone, because the second claim takes the registry's
    // lock itself. The shared pointer to the lock table is kept beyond it.
    auto reg = co_await t->registry->read();
    locks = reg->load_locks;
  }
  const LoadLockHandle load_lock = locks->get("team_01");
  asio::co_spawn(executor, claim_into(t->registry, t->handle, "team_01", &t->second, &t->finished),
                 asio::detached);
  // The second claim must be in the queue before the permits come back. Were they released
  // earlier, the first claim could finish at once, and the second would find a complete index
  // without having waited, which is not counted as a join.
  co_await rt::testing::wait_until([l = load_lock.get()] { return l->waiting() == 1; });
  held.clear();
  co_await rt::testing::wait_until(
      [t] { return t->finished.load(std::memory_order_acquire) == 2; });
}

TEST_F(FullIndexClaimTest, ConcurrentClaimsOfOneCoreBuildOnceAndTheSecondJoins) {
  const CoreHandle handle = add("team_01");
  write_twig(core_paths(dir_.path(), "team_01").twigs, 3);
  // The count equals the 3 twig lines, so the index of the first claim is complete for the core.
  // The second claim needs that to join: after its wait it checks for completeness and would
  // otherwise go on to make an index of its own.
  core_of(handle).messages.tokenizable_count = 3;
  const std::uint64_t joins = counter(perf::registry().singleflight_join);

  TwoClaims t{.registry = registry_, .handle = handle};
  rt::testing::run(run_two_claims(&t));

  ASSERT_TRUE(t.first->has_value()) << t.first->error().text;
  ASSERT_TRUE(t.second->has_value()) << t.second->error().text;
  EXPECT_EQ(t.first->value().get(), t.second->value().get()) << "both search the one index";
  EXPECT_EQ(counter(perf::registry().singleflight_join), joins + 1);
  // The lines are counted, since finding the text in the log would not tell one build from two.
  int builds = 0;
  for (const log::CapturedLine& line : log_.lines()) {
    if (line.text == "[tenant] Building full search index from twigs for team_01") ++builds;
  }
  EXPECT_EQ(builds, 1);
}

// The fault makes the blocking pool refuse the build after the claim has taken the load lock and a
// permit. The error has to come back as a result, with the core as it was: no index, and the stamp
// still 0 because a claim stamps on success.
TEST_F(FullIndexClaimTest, AFailedBuildChangesNothingAndReleasesTheLoadLockAndThePermit) {
  const CoreHandle handle = add("team_01");
  write_twig(core_paths(dir_.path(), "team_01").twigs, 3);
  core_of(handle).messages.tokenizable_count = 3;
  rt::AsyncSemaphore& permits = search::full::fsi_build_semaphore();
  const std::size_t free_permits = permits.available();

  Result<FullIndexSnapshot> claimed = [&] {
    // The fault is confined to the lambda, so it is gone again before the checks run.
    const rt::testing::ScopedBlockingFault fault("pool gone");
    return claim(handle, "team_01");
  }();

  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().text, "build_full_index join: pool gone");
  EXPECT_EQ(core_of(handle).indexes.full_index, nullptr);
  EXPECT_EQ(core_of(handle).indexes.fsi_last_access_ms, 0u);
  EXPECT_EQ(permits.available(), free_permits);
  std::optional<Registry::WriteGuard> reg = registry_->try_write();
  ASSERT_TRUE(reg.has_value());
  // A successful try_lock is the proof that the failed claim let go of the load lock; the permit
  // count above does the same for the semaphore.
  EXPECT_TRUE((*reg)->load_locks->get("team_01")->try_lock().has_value());
}

enum class ClaimWait { kBuildPermit, kLoadLock };

// Starts a claim and returns once it waits at `where`: the claim's task is then destroyed with
// the runtime that ran it, as a request's is when its connection goes away.
asio::awaitable<void> abandon_claim_waiting(RegistryHandle registry, CoreHandle handle,
                                            LoadLockHandle load_lock, ClaimWait where,
                                            std::optional<Result<FullIndexSnapshot>>* never,
                                            std::atomic<int>* finished) {
  // The claim runs on the same runtime as this coroutine. When this coroutine returns, the
  // helper's run ends and the suspended claim is destroyed along with the runtime, so its guards
  // are released by destructors and not by the claim reaching its end.
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, claim_into(registry, handle, "team_01", never, finished),
                 asio::detached);
  if (where == ClaimWait::kBuildPermit) {
    rt::AsyncSemaphore* permits = &search::full::fsi_build_semaphore();
    co_await rt::testing::wait_until([permits] { return permits->waiting() == 1; });
  } else {
    co_await rt::testing::wait_until([l = load_lock.get()] { return l->waiting() == 1; });
  }
}

// A claim can be dropped at either of its two waits: queued for a permit while it already holds
// the load lock, or queued for the load lock itself. In both cases its place in the queue and
// whatever it holds must go with it, or later claims of the core would wait without end.
TEST_F(FullIndexClaimTest, AnAbandonedClaimReleasesTheLoadLockAndThePermit) {
  struct Case {
    const char* name;
    ClaimWait where;
  };
  const Case cases[] = {
      {"waiting for a build permit, the load lock held", ClaimWait::kBuildPermit},
      {"waiting for the load lock", ClaimWait::kLoadLock},
  };
  const CoreHandle handle = add("team_01");
  write_twig(core_paths(dir_.path(), "team_01").twigs, 3);
  core_of(handle).messages.tokenizable_count = 3;
  // The claim at the end of each case must build. With persistence on, the first case's build
  // would be saved, and the claim of the second case could load that file instead.
  const ScopedEnv no_persist("VELK_INDEX_PERSIST", "0");
  rt::AsyncSemaphore& permits = search::full::fsi_build_semaphore();
  const std::size_t free_permits = permits.available();
  LoadLockHandle load_lock;
  {
    std::optional<Registry::WriteGuard> reg = registry_->try_write();
    ASSERT_TRUE(reg.has_value());
    load_lock = (*reg)->load_locks->get("team_01");
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<rt::AsyncSemaphore::Permit> held_permits;
    std::optional<LoadLock::Guard> held_lock;
    // Just the resource named by the case is blocked. For the permit case the load lock has to
    // stay free, or the claim would stop there and never reach the semaphore.
    if (c.where == ClaimWait::kBuildPermit) {
      while (std::optional<rt::AsyncSemaphore::Permit> p = permits.try_acquire()) {
        held_permits.push_back(std::move(*p));
      }
    } else {
      held_lock = load_lock->try_lock();
      ASSERT_TRUE(held_lock.has_value());
    }
    std::optional<Result<FullIndexSnapshot>> never;
    std::atomic<int> finished{0};

    rt::testing::run(
        abandon_claim_waiting(registry_, handle, load_lock, c.where, &never, &finished));

    EXPECT_EQ(finished.load(), 0) << "the claim never completed";
    EXPECT_FALSE(never.has_value());
    // The test gives back its own permits and lock first, so that a permit still lacking or a lock
    // still held afterwards can only be the abandoned claim's.
    held_permits.clear();
    held_lock.reset();
    EXPECT_EQ(permits.waiting(), 0u);
    EXPECT_EQ(permits.available(), free_permits);
    EXPECT_EQ(load_lock->waiting(), 0u);
    EXPECT_TRUE(load_lock->try_lock().has_value()) << "the load lock is free again";
    EXPECT_EQ(core_of(handle).indexes.full_index, nullptr);

    // A claim after it finds both free and builds.
    log_.clear();
    Result<FullIndexSnapshot> claimed = claim(handle, "team_01");
    ASSERT_TRUE(claimed.has_value()) << claimed.error().text;
    EXPECT_EQ((*claimed)->total_docs, 3u);
    EXPECT_TRUE(log_.contains("[tenant] Building full search index from twigs for team_01"));
    EXPECT_EQ(permits.available(), free_permits);
    // Without this the next case's claim would find a complete resident index and return at once
    // instead of reaching the wait it is meant to be abandoned in.
    core_of(handle).indexes.full_index = nullptr;
  }
}

// What happens to a core while a claim of it waits for a build permit.
enum class WhileBuilding { kQueueDropped, kMessageCommitted };

struct ClaimBesideWrites {
  RegistryHandle registry = {};
  CoreHandle handle = {};
  WhileBuilding what = WhileBuilding::kQueueDropped;
  std::optional<Result<FullIndexSnapshot>> claimed = {};
  std::atomic<int> finished{0};
};

// The claim has taken what it makes its index from and waits for a permit; a message the twig
// files will not show to its build (doc 3) is committed meanwhile, and the cap may drop the queue.
asio::awaitable<void> claim_beside_writes(ClaimBesideWrites* t) {
  rt::AsyncSemaphore& permits = search::full::fsi_build_semaphore();
  std::vector<rt::AsyncSemaphore::Permit> held;
  while (std::optional<rt::AsyncSemaphore::Permit> p = permits.try_acquire()) {
    held.push_back(std::move(*p));
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, claim_into(t->registry, t->handle, "team_01", &t->claimed, &t->finished),
                 asio::detached);
  // Once the claim waits for a permit it has already looked at the core, so what is written below
  // comes after its view of the core and before its build.
  co_await rt::testing::wait_until([p = &permits] { return p->waiting() == 1; });
  {
    // The write lock can be had here because a claim holds no core lock while it waits for a
    // permit. The block ends the guard before the permits are returned, since the claim needs the
    // core again to install its index.
    CoreLock::WriteGuard core = co_await t->handle->write();
    // The twig file holds documents 0 to 2. Document 3 is known only to the core's pending list,
    // so the finished index can get it from nowhere else, and the count of 4 says that it is
    // needed.
    core->messages.tokenizable_count = 4;
    (void)search::full::index_message_full(core->indexes, "birne nummer3", 3, 0, 3);
    // One document more than the queue may hold cannot be admitted, so the call returns false and
    // the queue is given up. Document 3 is then in neither the twig file nor the list, and an
    // index built from the file would lack it without anyone noticing.
    if (t->what == WhileBuilding::kQueueDropped) {
      EXPECT_FALSE(search::full::admit_pending_fsi_docs(core->indexes,
                                                        search::full::kMaxPendingFsiDocs + 1));
    }
  }
  held.clear();
  co_await rt::testing::wait_until(
      [t] { return t->finished.load(std::memory_order_acquire) == 1; });
}

// The claim succeeds in each case and its caller gets an index to search; what differs is whether
// the core keeps it. When the queue was dropped the core stays stale and empty, so a later claim
// builds again. When the message was merely queued, 3 twig documents and 1 pending one make 4, and
// the installation also clears an earlier stale mark.
TEST_F(FullIndexClaimTest, AClaimInstallsOnlyAnIndexThatHoldsEveryMessageCommittedWhileItWasMade) {
  struct Case {
    const char* name;
    bool stale_before;
    WhileBuilding what;
    bool installed;  // else the core stays stale and without an index
  };
  const Case cases[] = {
      {"the cap drops the queue while the index is made", false, WhileBuilding::kQueueDropped,
       false},
      {"a stale core's rebuild, the cap dropping the queue again", true,
       WhileBuilding::kQueueDropped, false},
      {"a stale core's rebuild takes a message committed meanwhile", true,
       WhileBuilding::kMessageCommitted, true},
  };
  const ScopedEnv no_persist("VELK_INDEX_PERSIST", "0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "team_01";
    {
      // The helper coroutine claims the fixed id "team_01", so the cases cannot use ids of their
      // own. The old core and its directory are removed instead, and each case starts from a new
      // core and a new twig file.
      std::optional<Registry::WriteGuard> reg = registry_->try_write();
      ASSERT_TRUE(reg.has_value());
      (*reg)->cores.erase(id);
    }
    stdfs::remove_all(core_paths(dir_.path(), id).root);
    const CoreHandle handle = add(id);
    write_twig(core_paths(dir_.path(), id).twigs, 3);
    core_of(handle).messages.tokenizable_count = 3;
    core_of(handle).indexes.fsi_stale = c.stale_before;

    ClaimBesideWrites t{.registry = registry_, .handle = handle, .what = c.what};
    rt::testing::run(claim_beside_writes(&t));

    ASSERT_TRUE(t.claimed.has_value());
    ASSERT_TRUE(t.claimed->has_value()) << t.claimed->error().text;
    const search::full::CoreIndexes& indexes = core_of(handle).indexes;
    EXPECT_EQ(indexes.fsi_stale, !c.installed);
    if (c.installed) {
      ASSERT_NE(indexes.full_index, nullptr);
      EXPECT_EQ(indexes.full_index->total_docs, 4u);
      EXPECT_TRUE(indexes.full_index->doc_lengths.contains(3));
      // Installed means the same object: the caller searches exactly what the core now holds, not
      // a copy made before document 3 was added.
      EXPECT_EQ(t.claimed->value().get(), indexes.full_index.get());
    } else {
      EXPECT_EQ(indexes.full_index, nullptr) << "an index that may lack messages stays out";
    }
  }
}

struct WarmClaim {
  RegistryHandle registry = {};
  CoreHandle handle = {};
  std::optional<Result<FullIndexSnapshot>> result = {};
  std::atomic<int> finished{0};
  bool done_beside_reader = false;
};

// Claims while another request holds the core's read lock: a claim that asks for the write lock
// queues behind that reader (and so would every later reader behind it).
asio::awaitable<void> claim_beside_a_reader(WarmClaim* w, std::string id) {
  // The read lock is taken before the claim is spawned. A claim content with a read lock shares it
  // and finishes; one that asks for the write lock shows up as a waiter.
  std::optional<CoreLock::ReadGuard> reader = w->handle->try_read();
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, claim_into(w->registry, w->handle, id, &w->result, &w->finished),
                 asio::detached);
  // Waiting for either outcome keeps the test from hanging when the claim does queue. The result
  // is noted before the reader leaves, since afterwards the claim finishes in both cases and the
  // difference is gone.
  co_await rt::testing::wait_until(
      [w] { return w->finished.load(std::memory_order_acquire) == 1 || w->handle->waiting() > 0; });
  w->done_beside_reader = w->finished.load(std::memory_order_acquire) == 1;
  reader.reset();
  co_await rt::testing::wait_until(
      [w] { return w->finished.load(std::memory_order_acquire) == 1; });
}

TEST_F(FullIndexClaimTest, AWarmClaimTakesOnlyTheReadLockAndItsUseOrdersTheEviction) {
  const ScopedEnv limit("VELK_MAX_ACTIVE_FULL_INDICES", "1");
  const CoreHandle claimed = add("claimed");
  const CoreHandle other = add("other");
  // Two documents against a count of 2 make both indexes complete, so the claim takes the resident
  // route. By the stamps, 1000 against 2000, "claimed" would be the one to lose its index if its
  // claim did not advance the stamp.
  for (const auto& [handle, at] : {std::pair(claimed, 1000u), std::pair(other, 2000u)}) {
    Core& core = core_of(handle);
    core.indexes.full_index = index_of(2);
    core.messages.tokenizable_count = 2;
    core.indexes.fsi_last_access_ms = at;
  }

  WarmClaim w{.registry = registry_, .handle = claimed};
  rt::testing::run(claim_beside_a_reader(&w, "claimed"));

  EXPECT_TRUE(w.done_beside_reader) << "the warm claim waited for the write lock";
  ASSERT_TRUE(w.result.has_value() && w.result->has_value());
  EXPECT_EQ(w.result->value().get(), core_of(claimed).indexes.full_index.get());
  EXPECT_GT(core_of(claimed).indexes.fsi_last_access_ms, 2000u);

  // The claimed core is now the more recently used one: the other loses its index.
  EXPECT_EQ(rt::testing::run(evict_after_full_recall(registry_)), 1u);
  EXPECT_NE(core_of(claimed).indexes.full_index, nullptr);
  EXPECT_EQ(core_of(other).indexes.full_index, nullptr);
  EXPECT_TRUE(log_.contains("[tenant] A4 FSI eviction: other (active FSIs <= 1)"));
}

// ---- The bound on resident full indexes ----

TEST_F(FullIndexClaimTest, BeyondTheLimitTheLeastRecentlyClaimedIndexIsDroppedAndWrittenWhenDirty) {
  struct Case {
    std::string name;
    bool older_dirty;
    bool older_load_lock_held;
    bool older_dir_guard_held;
    bool evicted;
    bool written;
  };
  const Case cases[] = {
      {"a dirty index is written after it is dropped", true, false, false, true, true},
      {"a clean index is dropped without a write", false, false, false, true, false},
      {"a core whose load lock is held keeps its index this round", true, true, false, false,
       false},
      {"a dirty core whose directory is being written keeps its index this round", true, false,
       true, false, false},
      {"a clean core needs no directory guard to be dropped", false, false, true, true, false},
  };
  const ScopedEnv limit("VELK_MAX_ACTIVE_FULL_INDICES", "1");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string older = "old_" + std::to_string(n);
    const std::string newer = "new_" + std::to_string(n++);
    const CoreHandle old_handle = add(older);
    const CoreHandle new_handle = add(newer);
    {
      Core& core = core_of(old_handle);
      core.indexes.full_index = index_of(2);
      core.indexes.fsi_dirty = c.older_dirty;
      core.indexes.fsi_last_access_ms = 1000;
    }
    {
      Core& core = core_of(new_handle);
      core.indexes.full_index = index_of(2);
      core.indexes.fsi_last_access_ms = 2000;
    }
    std::optional<LoadLock::Guard> busy;
    LoadLockHandle old_lock;
    {
      std::optional<Registry::WriteGuard> reg = registry_->try_write();
      ASSERT_TRUE(reg.has_value());
      // The handle is fetched before the run so that the same lock can be blocked now and probed
      // afterwards without going through the registry again.
      old_lock = (*reg)->load_locks->get(older);
    }
    // Both guards are held across the run below. The eviction takes these locks by trying and not
    // by waiting, so a busy one makes it skip the core instead of blocking the test.
    if (c.older_load_lock_held) busy = old_lock->try_lock();
    const search::window::dir_guard::DirGuard old_guard = core_of(old_handle).dir_guard;
    std::optional<search::window::dir_guard::DirLock::Guard> writing;
    if (c.older_dir_guard_held) writing = old_guard->try_lock();
    const std::uint64_t evictions = counter(perf::registry().fsi_evictions);
    log_.clear();

    const std::uint64_t evicted = rt::testing::run(evict_after_full_recall(registry_));

    EXPECT_EQ(evicted, c.evicted ? 1u : 0u);
    EXPECT_EQ(counter(perf::registry().fsi_evictions), evictions + evicted);
    EXPECT_EQ(core_of(old_handle).indexes.full_index == nullptr, c.evicted);
    EXPECT_NE(core_of(new_handle).indexes.full_index, nullptr);
    // The write happens inside evict_after_full_recall(), after the registry lock is released but
    // before it returns, so the file can be looked for right away.
    EXPECT_EQ(stdfs::exists(core_paths(dir_.path(), older).root / "full-index.json"), c.written);
    EXPECT_FALSE(stdfs::exists(core_paths(dir_.path(), newer).root / "full-index.json"));
    EXPECT_EQ(log_.contains("[tenant] A4 FSI eviction: " + older + " (active FSIs <= 1)"),
              c.evicted);
    EXPECT_EQ(log_.contains("[recall] A4 post-recall eviction: 1 FSIs"), c.evicted);
    if (c.evicted) {
      // A dropped index leaves neither the dirty mark nor the stamp behind, so the core looks as
      // if it had never been claimed, and its next index starts clean.
      EXPECT_FALSE(core_of(old_handle).indexes.fsi_dirty);
      EXPECT_EQ(core_of(old_handle).indexes.fsi_last_access_ms, 0u);
    }
    // The test's own guards go first; the two probes after them then speak for the locks that the
    // eviction took.
    busy.reset();
    writing.reset();
    EXPECT_TRUE(old_lock->try_lock().has_value()) << "a written job releases the load lock";
    EXPECT_TRUE(old_guard->try_lock().has_value()) << "a written job releases the guard";
    // Leave only this case's cores out of the next one's count.
    std::optional<Registry::WriteGuard> reg = registry_->try_write();
    ASSERT_TRUE(reg.has_value());
    (*reg)->cores.clear();
  }
}

// Whether one warning of `log` begins with `prefix` (the error text after it names a path).
bool warned(const log::Capture& log, std::string_view prefix) {
  const std::vector<log::CapturedLine> lines = log.lines();
  // Exactly one match is demanded, so a failure that is logged twice fails the check just as one
  // that is not logged at all.
  return std::ranges::count_if(lines, [prefix](const log::CapturedLine& line) {
           return line.level == spdlog::level::warn && line.text.starts_with(prefix);
         }) == 1;
}

// A full index whose file cannot be written (a directory stands where "full-index.json" goes) is
// dropped all the same: the failure is logged, and the locks the write held are let go.
TEST_F(FullIndexClaimTest, AFullIndexThatCannotBeWrittenIsLoggedAndCostsOnlyABuild) {
  {
    SCOPED_TRACE("a claim's build");
    const CoreHandle handle = add("built_01");
    const CorePaths paths = core_paths(dir_.path(), "built_01");
    write_twig(paths.twigs, 3);
    core_of(handle).messages.tokenizable_count = 3;
    // A directory of that name makes the write of the file fail while the rest of the core's
    // directory stays usable, so the twigs can still be read and the claim succeeds with its index
    // in memory.
    stdfs::create_directories(paths.root / "full-index.json");
    log_.clear();
    Result<FullIndexSnapshot> claimed = claim(handle, "built_01");
    ASSERT_TRUE(claimed.has_value()) << claimed.error().text;
    EXPECT_EQ((*claimed)->total_docs, 3u);
    EXPECT_TRUE(warned(log_, "[tenant] Save of the built full-index.json failed for built_01: "));
    // The 3 lines share the word "birne" and each adds its own "nummer0", "nummer1" or "nummer2",
    // which makes 1 + 3 = 4 terms.
    EXPECT_TRUE(log_.contains("[tenant] Built search index for built_01: 3 docs, 4 terms"));
    // The core of the first part has to leave the registry: its fresh index would be the third
    // active one, and the limit of 1 in the second part would then drop both of the others instead
    // of one.
    std::optional<Registry::WriteGuard> reg = registry_->try_write();
    ASSERT_TRUE(reg.has_value());
    (*reg)->cores.clear();
  }
  {
    SCOPED_TRACE("an eviction's write");
    const ScopedEnv limit("VELK_MAX_ACTIVE_FULL_INDICES", "1");
    const CoreHandle old_handle = add("evict_old");
    const CoreHandle new_handle = add("evict_new");
    core_of(old_handle).indexes.full_index = index_of(2);
    // The dirty mark is what makes the eviction attempt a write. A clean index would be dropped
    // without touching the path, and the failure would not occur.
    core_of(old_handle).indexes.fsi_dirty = true;
    core_of(old_handle).indexes.fsi_last_access_ms = 1000;
    core_of(new_handle).indexes.full_index = index_of(2);
    core_of(new_handle).indexes.fsi_last_access_ms = 2000;
    stdfs::create_directories(core_paths(dir_.path(), "evict_old").root / "full-index.json");
    const search::window::dir_guard::DirGuard old_guard = core_of(old_handle).dir_guard;
    log_.clear();

    EXPECT_EQ(rt::testing::run(evict_after_full_recall(registry_)), 1u);
    EXPECT_EQ(core_of(old_handle).indexes.full_index, nullptr);
    EXPECT_TRUE(
        warned(log_, "[tenant] A4 FSI eviction write of full-index.json failed for evict_old: "));
    EXPECT_TRUE(old_guard->try_lock().has_value()) << "the failed write let go of the guard";
    std::optional<Registry::WriteGuard> reg = registry_->try_write();
    ASSERT_TRUE(reg.has_value());
    EXPECT_TRUE((*reg)->load_locks->get("evict_old")->try_lock().has_value());
    (*reg)->cores.clear();
  }
}

// Three cores are more than the limit of 2, so the step does not return early and really counts
// the indexes. It finds 2 active ones, which is not more than 2, and leaves all three alone, the
// empty one included.
TEST_F(FullIndexClaimTest, WithinTheLimitNothingIsDroppedOrLogged) {
  const ScopedEnv limit("VELK_MAX_ACTIVE_FULL_INDICES", "2");
  const CoreHandle a = add("core_a");
  const CoreHandle b = add("core_b");
  const CoreHandle empty = add("core_c");
  core_of(a).indexes.full_index = index_of(1);
  core_of(b).indexes.full_index = index_of(1);
  core_of(empty).indexes.full_index = index_of(0);  // no term: not active, not counted

  EXPECT_EQ(rt::testing::run(evict_after_full_recall(registry_)), 0u);
  EXPECT_NE(core_of(a).indexes.full_index, nullptr);
  EXPECT_NE(core_of(b).indexes.full_index, nullptr);
  EXPECT_NE(core_of(empty).indexes.full_index, nullptr);
  EXPECT_TRUE(log_.lines().empty());
}

// `evicted` is written before `finished` is raised and is read after it was seen as 1.
// `done_beside_writer` records whether the step ended while the writer still held its core.
struct EvictionBesideAWriter {
  RegistryHandle registry = {};
  CoreHandle held = {};
  std::atomic<int> finished{0};
  std::uint64_t evicted = 0;
  bool done_beside_writer = false;
};

asio::awaitable<void> evict_into(EvictionBesideAWriter* e) {
  e->evicted = co_await evict_after_full_recall(e->registry);
  e->finished.store(1, std::memory_order_release);
}

// Runs the step after a recall while a writer holds `held`: it either finishes beside the
// writer or queues for that core's lock, and then finishes once the writer lets go.
asio::awaitable<void> evict_beside_a_writer(EvictionBesideAWriter* e) {
  // The writer is in place before the eviction step starts, so any attempt of the step to lock
  // this core has to queue and becomes visible through waiting().
  std::optional<CoreLock::WriteGuard> writer = e->held->try_write();
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, evict_into(e), asio::detached);
  co_await rt::testing::wait_until(
      [e] { return e->finished.load(std::memory_order_acquire) == 1 || e->held->waiting() > 0; });
  e->done_beside_writer = e->finished.load(std::memory_order_acquire) == 1;
  // The note above is taken while the writer still holds the lock. Letting go then allows a queued
  // step to finish, so the helper ends for either outcome.
  writer.reset();
  co_await rt::testing::wait_until(
      [e] { return e->finished.load(std::memory_order_acquire) == 1; });
}

// Comparing the number of cores with the limit needs no core lock. With 2 cores and a limit of 2
// the step ends beside the writer; with a limit of 1 it has to read both cores and waits for the
// held one, after which it finds 2 active indexes and drops the older.
TEST_F(FullIndexClaimTest, AProcessWithNoMoreCoresThanTheLimitChecksNoCoreLockAfterARecall) {
  struct Case {
    const char* limit;
    bool beside_writer;  // else it waited for the held core's lock to count its index
    std::uint64_t evicted;
  };
  const Case cases[] = {
      {"2", true, 0},   // two cores can never hold more than two indexes
      {"1", false, 1},  // more cores than the limit: every core's index is counted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("limit ") + c.limit);
    const ScopedEnv limit("VELK_MAX_ACTIVE_FULL_INDICES", c.limit);
    {
      std::optional<Registry::WriteGuard> reg = registry_->try_write();
      ASSERT_TRUE(reg.has_value());
      (*reg)->cores.clear();
    }
    const CoreHandle older = add("core_a");
    const CoreHandle newer = add("core_b");
    core_of(older).indexes.full_index = index_of(1);
    core_of(older).indexes.fsi_last_access_ms = 1000;
    core_of(newer).indexes.full_index = index_of(1);
    core_of(newer).indexes.fsi_last_access_ms = 2000;

    // The newer core is the one held by the writer, so the wait comes from counting it and not
    // from dropping it; the index that goes belongs to the other core.
    EvictionBesideAWriter e{.registry = registry_, .held = newer};
    rt::testing::run(evict_beside_a_writer(&e));

    EXPECT_EQ(e.done_beside_writer, c.beside_writer);
    EXPECT_EQ(e.evicted, c.evicted);
    EXPECT_EQ(core_of(older).indexes.full_index == nullptr, c.evicted == 1);
    EXPECT_NE(core_of(newer).indexes.full_index, nullptr);
  }
}

// Waits until the wall clock has passed `after` (Unix ms), so that the next stamp is later.
void next_millisecond(std::uint64_t after) {
  // The loop is bounded by the steady clock, so a wall clock that stands still or is set back
  // delays the test by at most about five seconds instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (static_cast<std::uint64_t>(timeutil::unix_ms_now()) <= after &&
         std::chrono::steady_clock::now() < deadline) {
  }
}

// What an eviction leaves of "full-index.json": the same file (inode, time and bytes) when the
// dropped index holds nothing the file and its log lack, a new one when it does.
TEST_F(FullIndexClaimTest, AnEvictedIndexIsRewrittenOnlyWhenItChanged) {
  struct Case {
    std::string name;
    bool trimmed_window;  // the window moved on under the index
    bool appended;        // a message reached the index in place
    bool queue_full;      // ... while the log's queue had no room left
    bool rewritten;
  };
  const Case cases[] = {
      {"an untouched index", false, false, false, false},
      {"a window trim leaves the full index as it was", true, false, false, false},
      {"an in-place addition goes to the log instead", false, true, false, false},
      {"an addition the full queue could not take is written", false, true, true, true},
  };
  const ScopedEnv limit("VELK_MAX_ACTIVE_FULL_INDICES", "1");
  // A window limit of 1 gives trim_window() something to do: of the two messages pushed below, one
  // has to go.
  const ScopedEnv window("VELK_MAX_WINDOW_MESSAGES", "1");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string older = "unchanged_" + std::to_string(n);
    const std::string newer = "recent_" + std::to_string(n++);
    const CoreHandle old_handle = add(older);
    const CoreHandle new_handle = add(newer);
    const stdfs::path file = core_paths(dir_.path(), older).root / "full-index.json";
    {
      const FullIndexHandle saved = index_of(2);
      ASSERT_TRUE(rt::testing::run(search::full::persist_full_search_index(
                                       core_paths(dir_.path(), older).root, older, saved))
                      .has_value());
      Core& core = core_of(old_handle);
      core.indexes.full_index = saved;
      core.indexes.fsi_last_access_ms = 1000;
    }
    core_of(new_handle).indexes.full_index = index_of(2);
    core_of(new_handle).indexes.fsi_last_access_ms = 2000;
    // Three marks are taken because one alone can miss a write: the same content written again
    // leaves the bytes equal, a replacing file shows in the inode, and a write in place shows in
    // the time.
    const std::string bytes_before = testing::read_file(file);
    const auto time_before = stdfs::last_write_time(file);
    struct stat st_before {};
    ASSERT_EQ(::stat(file.c_str(), &st_before), 0);
    {
      Core& core = core_of(old_handle);
      if (c.trimmed_window) {
        WindowMessage first;
        first.content = "first";
        WindowMessage second;
        second.content = "second";
        push_window_message(core, first, true);
        push_window_message(core, second, true);
        trim_window(core);
      }
      // The queue has to be filled before the message is added, so that the addition finds no
      // room. The entries are empty documents; their number is what counts here.
      if (c.queue_full) core.indexes.pending_fsi_docs.resize(search::full::kMaxPendingFsiDocs);
      if (c.appended) {
        search::full::index_message_full(core.indexes, "Zebra grazes", 100, 0, 100);
        // The message reaches the resident index at once in both rows, with its words in lower
        // case. Whether the queue took it as well is the only difference between them.
        ASSERT_TRUE(core.indexes.full_index->inverted.contains("zebra"));
      }
    }
    // The clock must have moved on before the eviction, or a rewrite within the same millisecond
    // could leave an equal file time and pass for no write.
    next_millisecond(static_cast<std::uint64_t>(timeutil::unix_ms_now()));

    EXPECT_EQ(rt::testing::run(evict_after_full_recall(registry_)), 1u);

    ASSERT_EQ(core_of(old_handle).indexes.full_index, nullptr);
    struct stat st_after {};
    ASSERT_EQ(::stat(file.c_str(), &st_after), 0);
    const bool same = st_after.st_ino == st_before.st_ino &&
                      stdfs::last_write_time(file) == time_before &&
                      testing::read_file(file) == bytes_before;
    EXPECT_EQ(!same, c.rewritten);
    if (c.rewritten) {
      // A new file is not enough: it has to contain the addition that the queue could not take, as
      // nothing else would bring it back on the next load.
      EXPECT_NE(testing::read_file(file).find("zebra"), std::string::npos);
    }
    std::optional<Registry::WriteGuard> reg = registry_->try_write();
    ASSERT_TRUE(reg.has_value());
    (*reg)->cores.clear();
  }
}

// The three twig lines all contain "birne" and belong to session "s". With "h1" deleted 2 of them
// remain; for a key limited to the session "other" none does, and the total is 0 as well, since
// foreign sessions are left out before counting. A count that included them would tell the key
// about messages it may not see.
TEST_F(FullIndexClaimTest, AFullRecallClaimsSearchesAndLeavesOutOtherSessionsOfAScopedKey) {
  const CoreHandle handle = add("team_01");
  write_twig(core_paths(dir_.path(), "team_01").twigs, 3);
  core_of(handle).messages.tokenizable_count = 3;
  (void)add_deleted(core_of(handle), "h1");

  // The limit of 10 lies above the number of matches, so the two missing results cannot be put
  // down to it.
  FullRecallQuery query{.query = "birne", .limit = 10};
  Result<search::window::RecallResponse> all =
      rt::testing::run(full_recall_answer(registry_, handle, "team_01", query));
  ASSERT_TRUE(all.has_value()) << all.error().text;
  EXPECT_EQ(all->total_matches, 2u) << "the deleted line is left out";
  ASSERT_EQ(all->messages.size(), 2u);
  for (const search::window::SearchHit& hit : all->messages) EXPECT_NE(hit.entry_hash, "h1");

  query.allowed_sessions = access::SessionScope::only({"other"});
  Result<search::window::RecallResponse> scoped =
      rt::testing::run(full_recall_answer(registry_, handle, "team_01", query));
  ASSERT_TRUE(scoped.has_value());
  EXPECT_EQ(scoped->total_matches, 0u);
  EXPECT_TRUE(scoped->messages.empty());
}

// Compares the recall, which works on copies of the matched window records, with the same search
// over the entire window. Both must give the same messages in the same order and the same total,
// with and without the derived texts.
TEST_F(FullIndexClaimTest, AFullRecallReadsTheMatchedWindowRecordsAsTheWholeWindowWould) {
  // A few matched records and more than most recalls match.
  for (const std::uint64_t lines : {6u, 400u}) {
    SCOPED_TRACE(::testing::Message() << lines << " twig lines");
    const std::string id = "team_" + std::to_string(lines);
    const CoreHandle handle = add(id);
    const CorePaths paths = core_paths(dir_.path(), id);
    write_twig(paths.twigs, lines);
    const auto message = [](std::string hash, std::uint64_t pos, std::string content) {
      return WindowMessage{.session_id = "s",
                           .type = "user",
                           .timestamp = "2025-01-02T00:00:00Z",
                           .content_hash = {},
                           .entry_hash = std::move(hash),
                           .content = std::move(content),
                           .twig_id = 0,
                           .twig_pos = pos};
    };
    {
      Core& core = core_of(handle);
      core.messages.tokenizable_count = lines;
      // Lines 3 to 5 are in the window too, where the window's record wins: at place 3 the later
      // of two records, at 4 a record whose own flag deletes it; place 5's record has longer text.
      // A record at no matched place is never answered.
      for (WindowMessage m :
           {message("w3_first", 3, "birne zuerst"), message("w3", 3, "birne nummer3 neu"),
            message("w4", 4, "birne nummer4"), message("w5", 5, "birne nummer5 mit mehr text"),
            message("w9", 9, "apfel allein")}) {
        push_window_message(core, std::move(m));
      }
      for (std::uint64_t pos = 6; pos < lines; ++pos) {
        push_window_message(
            core, message("w" + std::to_string(pos), pos, "birne nummer" + std::to_string(pos)));
      }
      // Index 2 in push order is "w4", after the two records at place 3. The window is unshared
      // before the change, so another holder of it would not see the flag appear.
      unshare_window(core.messages)[2].deleted = true;
      // The derived texts are refreshed after the last push and the deletion, because they count
      // as usable only while they are in step with the window.
      refresh_window_derived_texts(core);
      (void)set_restricted(core, "h1", true);
    }
    const ScopedEnv no_persist("VELK_INDEX_PERSIST", "0");

    // The order of the two passes matters: clearing the derived texts is not undone, so the pass
    // that needs them comes first.
    for (const bool derived_in_step : {true, false}) {
      SCOPED_TRACE(derived_in_step ? "derived texts in step" : "no derived texts");
      if (!derived_in_step) core_of(handle).messages.window_derived = nullptr;
      FullRecallQuery query{.query = "birne", .limit = 10};
      Result<search::window::RecallResponse> got =
          rt::testing::run(full_recall_answer(registry_, handle, id, query));
      ASSERT_TRUE(got.has_value()) << got.error().text;

      // The same recall over views of the whole window, without the line cache.
      search::full::FullRecallInput whole;
      const Core& core = core_of(handle);
      // The index is the one that the recall above claimed and installed, which is why this
      // comparison has to come second: before the first recall the core holds none.
      whole.index = core.indexes.full_index;
      for (const WindowMessage& m : *core.messages.window) {
        // The records refer to the strings of the core's own window, so the window must not change
        // until full_recall_blocking() has returned. A deletion set on a record travels in its
        // flag, while the restricted hash is handed over as a set below.
        whole.window.push_back({m.twig_id, m.twig_pos, m.session_id, m.type, m.timestamp, m.content,
                                m.entry_hash, 0, m.deleted, m.restricted, nullptr});
      }
      whole.restricted = std::make_shared<const EntryHashSet>(EntryHashSet{"h1"});
      whole.twig_dir = paths.twigs;
      whole.query = "birne";
      whole.limit = 10;
      whole.twig_cache = nullptr;
      const search::window::RecallResponse want = search::full::full_recall_blocking(whole);

      std::vector<std::string> got_hashes;
      std::vector<std::string> want_hashes;
      for (const search::window::SearchHit& hit : got->messages) {
        // Hash and content are joined so that the comparison also covers which text was returned,
        // not just which message, and a vector compares the order of the results too.
        got_hashes.push_back(hit.entry_hash + " " + hit.content);
      }
      for (const search::window::SearchHit& hit : want.messages) {
        want_hashes.push_back(hit.entry_hash + " " + hit.content);
      }
      EXPECT_EQ(got_hashes, want_hashes);
      // Of the places 0 to 5, place 1 is restricted and place 4 deleted, which leaves four. Places
      // 0 and 2 come from the twig file; 3 and 5 come from the window, recognisable by their "w"
      // hashes and changed texts.
      if (lines == 6) {
        EXPECT_EQ(got_hashes, (std::vector<std::string>{"w5 birne nummer5 mit mehr text",
                                                        "w3 birne nummer3 neu", "h0 birne nummer0",
                                                        "h2 birne nummer2"}));
      }
      EXPECT_EQ(got->total_matches, want.total_matches);
    }
  }
}

TEST_F(FullIndexClaimTest, TheKeptWindowRecordsOfARecallHoldNoReferenceIntoTheCoresWindow) {
  // An append finds the window shared while a recall holds it, and copies the whole window under
  // the core's write lock: the records a recall keeps, however many it matched, are its own.
  for (const std::uint64_t records : {6u, 600u}) {
    for (const bool derived_in_step : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << records << " matched records, "
                   << (derived_in_step ? "derived texts" : "no derived texts"));
      // The suffix gives the two passes with equal record counts separate cores, so neither window
      // has records of the other.
      const std::string id = "team_" + std::to_string(records) + (derived_in_step ? "d" : "");
      const CoreHandle handle = add(id);
      Core& core = core_of(handle);
      std::vector<search::window::DiskDocLocation> places;
      for (std::uint64_t pos = 0; pos < records; ++pos) {
        push_window_message(core, WindowMessage{.session_id = "s" + std::to_string(pos % 3),
                                                .type = pos % 2 == 0 ? "user" : "assistant",
                                                .timestamp = "2025-01-02T00:00:00Z",
                                                .content_hash = {},
                                                .entry_hash = "h" + std::to_string(pos),
                                                .content = "birne nummer" + std::to_string(pos),
                                                .twig_id = 0,
                                                .twig_pos = pos,
                                                .deleted = pos == 2,
                                                .restricted = pos == 4});
        // Every other record is matched, and one place names no record.
        if (pos % 2 == 0) places.push_back({0, pos});
      }
      // Twig 1 has no record in the window, so this place must be passed over without adding an
      // entry or shifting the ones before it.
      places.push_back({1, 0});
      if (derived_in_step) {
        refresh_window_derived_texts(core);
      } else {
        core.messages.window_derived = nullptr;
      }

      MatchedWindowRecords kept;
      kept.keep(core, places);
      // A count of 1 means that the core is the only owner of its window after keep(), so the next
      // append can write in place. A record holding a share of it would raise the count.
      EXPECT_EQ(core.messages.window.use_count(), 1);
      if (derived_in_step) {
        EXPECT_EQ(core.messages.window_derived.use_count(), 1);
      }

      // `kept` is declared before `input` and so outlives it. That order is needed because the
      // views in `input` point into the buffer that `kept` owns.
      search::full::FullRecallInput input;
      kept.hand_to(input);
      // The records stay as they were when kept while the core's window changes.
      unshare_window(core.messages).clear();
      // The even positions were matched: 3 of 6 records or 300 of 600, and the extra place added
      // none. Clearing the core's window just before means that the texts compared below can come
      // only from the kept copy.
      ASSERT_EQ(input.window.size(), (records + 1) / 2);
      // Without derived texts there is nothing to take scores from, so the list is empty rather
      // than filled with zeros, and the recall works the scores out itself.
      EXPECT_EQ(input.window_scores.size(), derived_in_step ? input.window.size() : 0u);
      for (std::size_t i = 0; i < input.window.size(); ++i) {
        const search::window::SearchCandidate& c = input.window[i];
        // Entry i belongs to position 2 * i, since the even positions were kept in window order;
        // entry 2, for example, is position 4, the restricted one.
        const std::uint64_t pos = 2 * i;
        EXPECT_EQ(c.twig_id, 0u);
        EXPECT_EQ(c.twig_pos, pos);
        EXPECT_EQ(c.session_id, "s" + std::to_string(pos % 3));
        EXPECT_EQ(c.type, "user");
        EXPECT_EQ(c.timestamp, "2025-01-02T00:00:00Z");
        EXPECT_EQ(c.content, "birne nummer" + std::to_string(pos));
        EXPECT_EQ(c.entry_hash, "h" + std::to_string(pos));
        // Deleted and restricted records are kept with their flags instead of being left out here.
        // The search needs to see them, because a window record overrides the twig line at its
        // place.
        EXPECT_EQ(c.deleted, pos == 2);
        EXPECT_EQ(c.restricted, pos == 4);
        if (derived_in_step) {
          // The expected score comes from a new candidate that has just the type and the content,
          // so equality shows that the kept score belongs to this record and was not shifted to a
          // neighbour.
          search::window::SearchCandidate unscored;
          unscored.type = c.type;
          unscored.content = c.content;
          EXPECT_EQ(input.window_scores[i], search::window::candidate_score(unscored));
        }
      }
    }
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
