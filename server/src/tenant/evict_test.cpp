/*
 * Checks the eviction rules first as pure functions over tables of numbers, then as whole passes
 * on a registry in a temporary directory, and last through get_or_load_core, where an evicted id
 * is loaded again. A fixture test places cores with a chosen activity time, runs a pass on a fixed
 * clock with recording index writers, and then inspects the registry, the old handles, the files
 * and the log. Writers and hooks are plain function pointers that can capture nothing, so they
 * reach their test through file-level pointers, set before the pass and cleared afterwards.
 * Counters are compared with a value read before the pass.
 */
#include "tenant/evict.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fs/testing.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "runtimecfg/testing.hpp"
#include "search/window/index.hpp"
#include "tenant/registry.hpp"
#include "tenant/testing.hpp"
#include "wal/buffer.hpp"

namespace velk::tenant {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
using runtimecfg::testing::CleanEnv;
using runtimecfg::testing::ScopedEnv;
using ::testing::ElementsAre;
using testing::eventually;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

// Large enough that the subtractions below, up to 5'000'000, do not wrap in unsigned arithmetic. A
// core with activity 0 is idle for this whole number of milliseconds.
constexpr std::uint64_t kNow = 1'700'000'000'000;
// 600 seconds in milliseconds. The decision table passes it in directly, so its rows do not depend
// on the runtime setting.
constexpr std::uint64_t kDefaultTtlMs = 600'000;

// Matches EvictionContext::clock. With time standing still, an idle time of exactly the TTL can be
// told from one millisecond more.
std::uint64_t fixed_clock() { return kNow; }

// Binary mode keeps line ends as written, so a comparison covers the trailing newline too. A file
// that cannot be opened gives an empty string, which then fails the comparison.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- Decisions ----

TEST(EvictionDecisionTest, IdleTimeBoundaryByTable) {
  struct Case {
    std::uint64_t now;
    std::uint64_t last;
    std::uint64_t ttl;
    std::uint64_t idle;
    bool is_idle;
  };
  // The comparison is strict: at 600'000 ms idle the core stays, at 600'001 it counts as idle. The
  // row with activity 5 ms ahead needs the clamp to 0, because the unsigned difference would wrap
  // to 2^64 - 5 and exceed the TTL.
  const Case cases[] = {
      {kNow, kNow - kDefaultTtlMs, kDefaultTtlMs, kDefaultTtlMs, false},  // exactly the TTL
      {kNow, kNow - kDefaultTtlMs - 1, kDefaultTtlMs, kDefaultTtlMs + 1, true},
      {kNow, 0, kDefaultTtlMs, kNow, true},       // loaded, never written: idle since 1970
      {kNow, kNow + 5, kDefaultTtlMs, 0, false},  // activity in the future
      {kNow, kNow, 0, 0, false},
      {kNow, kNow - 1, 0, 1, true},
  };
  for (const Case& c : cases) {
    // EXPECT failures do not stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(::testing::Message() << "now " << c.now << " last " << c.last << " ttl " << c.ttl);
    EXPECT_EQ(idle_ms(c.now, c.last), c.idle);
    EXPECT_EQ(is_idle(c.now, c.last, c.ttl), c.is_idle);
  }
}

TEST(EvictionDecisionTest, IdleQuotaByTable) {
  struct Case {
    std::uint64_t resident;
    std::uint64_t cap;
    std::uint64_t idle;
    bool force;
    std::uint64_t quota;
  };
  // Above the cap the surplus limits the quota: 8 - 5 = 3, so five idle cores give min(3, 5) = 3
  // and two give 2. At or below the cap force alone decides, and the subtraction must not be used
  // there: 3 - 5 would wrap to a huge quota.
  const Case cases[] = {
      {8, 5, 5, false, 3},  // cap + 3 with five idle: the three oldest
      {8, 5, 2, false, 2},  // fewer idle than the surplus
      {8, 5, 5, true, 3},   // beyond the cap, force changes nothing
      {5, 5, 5, false, 0},  // at the cap, unforced
      {3, 5, 2, true, 2},   // below the cap, forced: every idle core
      {3, 5, 0, true, 0},  {0, 5, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.resident << "/" << c.cap << " idle " << c.idle << " force " << c.force);
    EXPECT_EQ(idle_eviction_quota(c.resident, c.cap, c.idle, c.force), c.quota);
  }
}

TEST(EvictionDecisionTest, OrderAndLruPickKeepScanOrderOnTies) {
  std::vector<EvictionCandidate> candidates = {{"c1", 300}, {"c2", 100}, {"c3", 200},
                                               {"c4", 100}, {"c5", 0},   {"c6", 0}};
  // The result is a position in the list as scanned, so it is checked before the sort moves the
  // entries; afterwards the same core sits at position 0.
  EXPECT_EQ(pick_lru(candidates), 4u);  // c5: the first of the two oldest
  order_idle_candidates(candidates);
  std::vector<std::string> order;
  for (const EvictionCandidate& c : candidates) order.push_back(c.core_id);
  // Two pairs are tied, c5 and c6 at 0 and c2 and c4 at 100. A sort that is not stable could swap
  // either pair, and the eviction order would no longer follow the scan.
  EXPECT_THAT(order, ElementsAre("c5", "c6", "c2", "c4", "c3", "c1"));
  // An empty list must not yield position 0, which a caller would use as an index.
  EXPECT_EQ(pick_lru({}), std::nullopt);
}

TEST(EvictionDecisionTest, MemoryGuardLevelByTable) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t rss;
    std::uint64_t limit;
    MemoryGuard level;
  };
  // With limit 1536 the thresholds are 1075 and 1382 after integer division, so 1075 is still
  // kNone and 1076 is kSoft. With limit 0 both thresholds are 0 and a single megabyte is already
  // kHard. In the last row a 64-bit product of kMax and 90 would wrap, shrink the hard threshold
  // to about a hundredth of kMax and report kHard for a value just under 90 percent.
  const Case cases[] = {
      {700, 1000, MemoryGuard::kNone},  {701, 1000, MemoryGuard::kSoft},
      {900, 1000, MemoryGuard::kSoft},  {901, 1000, MemoryGuard::kHard},
      {1075, 1536, MemoryGuard::kNone}, {1076, 1536, MemoryGuard::kSoft},  // 70 %: 1075.2
      {1382, 1536, MemoryGuard::kSoft}, {1383, 1536, MemoryGuard::kHard},  // 90 %: 1382.4
      {0, 0, MemoryGuard::kNone},       {1, 0, MemoryGuard::kHard},
      {kMax, kMax, MemoryGuard::kHard}, {kMax / 100 * 90, kMax, MemoryGuard::kSoft},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rss " << c.rss << " limit " << c.limit);
    EXPECT_EQ(memory_guard_level(c.rss, c.limit), c.level);
  }
}

TEST(EvictionDecisionTest, UnfinishedWorkForbidsEviction) {
  Core core("/nonexistent", "team");
  // The baseline: an untouched core may go. Without this check a function that refuses each core
  // would pass the table below.
  EXPECT_TRUE(eviction_allowed(core));
  struct Case {
    const char* name;
    void (*set)(Core&);
  };
  const Case cases[] = {
      {"guard", [](Core& c) { c.writes.eviction_guard = 1; }},
      {"in flight", [](Core& c) { c.writes.inflight_writes = 1; }},
      {"fsi flush", [](Core& c) { c.indexes.fsi_flushing = true; }},
      {"fsi compaction", [](Core& c) { c.indexes.fsi_compacting = true; }},
      {"evicted", [](Core& c) { c.writes.evicted = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new core for each row, so one condition is set at a time and must be enough by itself to
    // forbid the eviction.
    Core probe("/nonexistent", "team");
    c.set(probe);
    EXPECT_FALSE(eviction_allowed(probe));
  }
}

// ---- Eviction runs ----

// What the test writers saw.
struct WrittenBack {
  // One entry per call of the log writer, in call order: the core directory and the documents it
  // was given.
  std::vector<std::pair<stdfs::path, std::vector<search::full::FsiDoc>>> fsi_logs;
  std::vector<std::pair<std::string, std::size_t>> full_indexes;  // core id, term count
};
// Points at the running fixture's record. The recording writers dereference it unchecked, so they
// may be used only while an EvictionTest exists.
WrittenBack* written = nullptr;

// Keeps the documents in memory and reports success, so no log file appears on disk.
asio::awaitable<Status> record_fsi_log(search::window::dir_guard::DirGuard, stdfs::path dir,
                                       std::vector<search::full::FsiDoc> docs) {
  written->fsi_logs.emplace_back(std::move(dir), std::move(docs));
  co_return Status{};
}

// Reduces the index to its number of distinct terms, which is enough to tell which core's index
// arrived and that it was not empty.
asio::awaitable<Status> record_full_index(search::window::dir_guard::DirGuard, stdfs::path,
                                          std::string core_id,
                                          search::full::FullIndexSnapshot index,
                                          std::vector<search::full::FsiDoc>) {
  written->full_indexes.emplace_back(std::move(core_id), index->inverted.size());
  co_return Status{};
}

class EvictionTest : public ::testing::Test {
 public:
  // The members are constructed before this body runs, so the address already belongs to a
  // finished object.
  EvictionTest() { written = &written_; }
  ~EvictionTest() override { written = nullptr; }

  // The tests look at the registry and the record right after this call, so the coroutine has to
  // be finished when it returns.
  void run(asio::awaitable<void> body) { rt::testing::run(std::move(body), 1, 2); }

  // The registry's value, for a test that runs no task at the moment.
  CoreRegistry& reg() {
    // The guard is released on return while the reference lives on. Callers may therefore use it
    // only between two run() calls, when no task can change the map.
    std::optional<Registry::WriteGuard> locked = registry_->try_write();
    EXPECT_TRUE(locked.has_value()) << "the registry is free between passes";
    return **locked;
  }

  // A resident core with its load lock, as get-or-load leaves it.
  CoreHandle add(std::string id, std::uint64_t last_activity_ms) {
    Core core(dir_.path(), id);
    // Set while the core is still a local value, so no lock is needed.
    core.writes.last_activity_ms = last_activity_ms;
    CoreHandle handle = make_core_handle(std::move(core));
    reg().cores[id] = handle;
    (void)reg().load_locks->get(id);
    // The caller's handle keeps the core alive after it has left the registry, which lets a test
    // read the evicted flag of a core that is gone from the map.
    return handle;
  }

  // The state writer keeps its default, so state.json really reaches the disk and state_written()
  // can look for it. The two index writers go to the record instead.
  EvictionContext context() {
    EvictionContext ctx;
    // The same buffers that the tests enqueue into; with others the pass would see no buffered
    // entries.
    ctx.buffers = buffers_;
    ctx.writers.fsi_log = &record_fsi_log;
    ctx.writers.full_index = &record_full_index;
    ctx.clock = &fixed_clock;
    return ctx;
  }

  // Collected into an ordered set, so comparisons do not depend on the iteration order of the
  // registry's map.
  std::set<std::string> resident() {
    std::set<std::string> ids;
    for (const auto& entry : reg().cores) ids.insert(entry.first);
    return ids;
  }

  // Uses try_read because it is called outside a coroutine. If the lock is taken, the check fails
  // and the answer is false.
  static bool evicted(const CoreHandle& handle) {
    auto core = handle->try_read();
    EXPECT_TRUE(core.has_value());
    return core && (*core)->writes.evicted;
  }

  // add() leaves no state file behind, so finding one means that a write-back of this id has run.
  bool state_written(const std::string& id) const {
    return stdfs::exists(core_paths(dir_.path(), id).root / state::kStateFileName);
  }

  CleanEnv clean_env_;
  // Declared ahead of registry_, whose initializer reads this path; members are initialized in
  // declaration order.
  TempDir dir_;
  RegistryHandle registry_ = make_registry(dir_.path());
  wal::buffer::WalBuffers buffers_ = wal::buffer::make_wal_buffers();
  WrittenBack written_;
};

TEST_F(EvictionTest, UnforcedAtTheCapDoesNothingAndCountsNoPass) {
  ScopedEnv cap("VELK_MAX_ACTIVE_TENANTS", "3");
  // Activity 0 makes the three cores idle by a wide margin, so what holds the pass back is the
  // count: 3 resident do not exceed a cap of 3.
  add("c1", 0);
  add("c2", 0);
  add("c3", 0);
  const std::uint64_t fires = perf::registry().evict_fires.load();
  run([](EvictionTest* t) -> asio::awaitable<void> {
    const std::uint64_t evicted = co_await evict_idle_cores(t->registry_, false, t->context());
    EXPECT_EQ(evicted, 0u);
  }(this));
  // The early return comes before the counter, so a pass that has nothing to do leaves no trace in
  // it.
  EXPECT_EQ(perf::registry().evict_fires.load(), fires);
  EXPECT_EQ(resident(), (std::set<std::string>{"c1", "c2", "c3"}));
}

TEST_F(EvictionTest, BeyondTheCapTheOldestIdleCoresGoAndAreWrittenBack) {
  ScopedEnv cap("VELK_MAX_ACTIVE_TENANTS", "2");
  log::Capture capture;
  // Five resident against a cap of 2 give a surplus of 3. Even the least idle core, c3 at
  // 1'000'000 ms, is past kDefaultTtlMs, so it is the quota that spares c3 and c5. By age the
  // order is c4, c2, c1, c5, c3, and the first three go.
  const CoreHandle c1 = add("c1", kNow - 3'000'000);
  const CoreHandle c2 = add("c2", kNow - 5'000'000);
  const CoreHandle c3 = add("c3", kNow - 1'000'000);
  const CoreHandle c4 = add("c4", 0);
  const CoreHandle c5 = add("c5", kNow - 2'000'000);
  perf::PerfRegistry& perf = perf::registry();
  const std::uint64_t fires = perf.evict_fires.load();
  const std::uint64_t runs = perf.evict_run.count.load();
  const std::uint64_t persists = perf.evict_persist_after.count.load();

  run([](EvictionTest* t) -> asio::awaitable<void> {
    const std::uint64_t evicted = co_await evict_idle_cores(t->registry_, false, t->context());
    EXPECT_EQ(evicted, 3u);
  }(this));

  EXPECT_EQ(resident(), (std::set<std::string>{"c3", "c5"}));
  // Each of the five cores came with a load lock. The entries of the three evicted ids leave the
  // table once their write-backs have ended, or the table would grow with each id ever loaded.
  EXPECT_EQ(reg().load_locks->size(), 2u);
  EXPECT_FALSE(reg().load_locks->contains("c4"));
  for (const CoreHandle& gone : {c1, c2, c4}) EXPECT_TRUE(evicted(gone));
  for (const CoreHandle& kept : {c3, c5}) EXPECT_FALSE(evicted(kept));
  for (const char* id : {"c1", "c2", "c4"}) EXPECT_TRUE(state_written(id)) << id;
  for (const char* id : {"c3", "c5"}) EXPECT_FALSE(state_written(id)) << id;
  std::vector<std::string> lines;
  for (const log::CapturedLine& line : capture.lines()) {
    // The capture also holds lines of other loggers, so the exact list below is built from this
    // one alone.
    if (line.logger == "velk_core::tenant") lines.push_back(line.text);
  }
  // ElementsAre checks the sequence too: the cores leave oldest first, not in the order they were
  // added.
  EXPECT_THAT(lines,
              ElementsAre("[tenant] Evicted stale tenant: c4", "[tenant] Evicted stale tenant: c2",
                          "[tenant] Evicted stale tenant: c1"));
  EXPECT_EQ(perf.evict_fires.load(), fires + 1);
  EXPECT_EQ(perf.evict_run.count.load(), runs + 1);
  // Three cores were written back, yet the timing grows by one: it is recorded per pass, not per
  // core.
  EXPECT_EQ(perf.evict_persist_after.count.load(), persists + 1);
}

TEST_F(EvictionTest, ForcedBelowTheCapTakesEveryIdleCoreAndOnlyThose) {
  // The setting is in seconds while activity times are in milliseconds, so 60 here means 60'000
  // below.
  ScopedEnv ttl("VELK_MAX_INACTIVE_TENANT_TTL", "60");
  add("exact", kNow - 60'000);  // idle exactly the TTL: stays
  add("over", kNow - 60'001);   // one millisecond more: goes
  add("never", 0);              // loaded, never written: goes
  add("future", kNow + 10);     // clock went back: not idle
  run([](EvictionTest* t) -> asio::awaitable<void> {
    const std::uint64_t evicted = co_await evict_idle_cores(t->registry_, true, t->context());
    EXPECT_EQ(evicted, 2u);
  }(this));
  EXPECT_EQ(resident(), (std::set<std::string>{"exact", "future"}));
}

TEST_F(EvictionTest, WriteBackCarriesPendingDocumentsAndOnlyAFullIndexWithTerms) {
  const CoreHandle with_docs = add("docs", 0);
  const CoreHandle empty_index = add("empty", 0);
  {
    // The scope ends before the pass starts. Eviction takes core locks by try-lock, so a guard
    // still held here would make it skip the core.
    auto core = with_docs->try_write();
    ASSERT_TRUE(core);
    (*core)->indexes.pending_fsi_docs = {{{"hund", "galerie"}, 5, 0, 5, 2},
                                         {{"katze"}, 6, 0, 6, 1}};
    (*core)->indexes.fsi_log_pending = true;
    (*core)->indexes.fsi_dirty = true;
    (*core)->indexes.full_index = search::full::new_full_index();
    // Document 5 is in the index and also pending, while 6 is pending alone. The text adds two
    // terms, which is the count expected below.
    search::full::add_full_document(*(*core)->indexes.full_index, "hund galerie", 5, 0, 5);
  }
  {
    // This core has an index without terms and no pending documents, so neither index writer may
    // be called for it.
    auto core = empty_index->try_write();
    ASSERT_TRUE(core);
    (*core)->indexes.full_index = search::full::new_full_index();
  }
  run([](EvictionTest* t) -> asio::awaitable<void> {
    const std::uint64_t evicted = co_await evict_idle_cores(t->registry_, true, t->context());
    EXPECT_EQ(evicted, 2u);
  }(this));

  // Two cores were evicted but one log append is recorded, since the other core had nothing
  // pending.
  ASSERT_EQ(written_.fsi_logs.size(), 1u);
  EXPECT_EQ(written_.fsi_logs[0].first, core_paths(dir_.path(), "docs").root);
  ASSERT_EQ(written_.fsi_logs[0].second.size(), 2u);
  // The documents arrive in the order they were queued, with the second one still in second place.
  EXPECT_EQ(written_.fsi_logs[0].second[1].doc_id, 6u);
  EXPECT_THAT(written_.full_indexes, ElementsAre(std::make_pair(std::string("docs"), 2u)));
  auto core = with_docs->try_read();
  ASSERT_TRUE(core);
  // The snapshot moves the pending work out of the core and clears its flags, so whoever still
  // holds the old handle finds nothing left to write.
  EXPECT_TRUE((*core)->indexes.pending_fsi_docs.empty());
  EXPECT_FALSE((*core)->indexes.fsi_log_pending);
  EXPECT_FALSE((*core)->indexes.fsi_dirty);
  EXPECT_TRUE((*core)->writes.evicted);
}

// The three refusing writers return different texts, so each warning can be traced to the writer
// that caused it.
asio::awaitable<Status> refuse_state(stdfs::path, TenantState) {
  co_return fail("persist_state write: disk full");
}
asio::awaitable<Status> refuse_fsi_log(search::window::dir_guard::DirGuard, stdfs::path,
                                       std::vector<search::full::FsiDoc>) {
  co_return fail("append_file_fsync write: disk full");
}
asio::awaitable<Status> refuse_full_index(search::window::dir_guard::DirGuard, stdfs::path,
                                          std::string, search::full::FullIndexSnapshot,
                                          std::vector<search::full::FsiDoc>) {
  co_return fail("atomic_write_json rename: disk full");
}

TEST_F(EvictionTest, EachFailedWriteBackLeavesOneWarningAndTheCoreStillGoes) {
  const CoreHandle handle = add("docs", 0);
  {
    // The core needs a pending document and an index with a term. Without them the two index
    // writers would be skipped and could not fail.
    auto core = handle->try_write();
    ASSERT_TRUE(core);
    (*core)->indexes.pending_fsi_docs = {{{"hund"}, 5, 0, 5, 1}};
    (*core)->indexes.full_index = search::full::new_full_index();
    search::full::add_full_document(*(*core)->indexes.full_index, "hund", 5, 0, 5);
  }
  log::Capture capture;
  run([](EvictionTest* t) -> asio::awaitable<void> {
    EvictionContext ctx = t->context();
    // The order is that of the members of EvictionWriters: state, log, full index.
    ctx.writers = {&refuse_state, &refuse_fsi_log, &refuse_full_index};
    const std::uint64_t evicted = co_await evict_idle_cores(t->registry_, true, ctx);
    // A failed write-back does not bring the core back: it has already left the registry and still
    // counts as evicted.
    EXPECT_EQ(evicted, 1u);
  }(this));

  EXPECT_TRUE(evicted(handle));
  EXPECT_TRUE(resident().empty());
  std::vector<std::string> warnings;
  for (const log::CapturedLine& line : capture.lines()) {
    // The level matters here because the notice about the evicted core goes to the same logger at
    // info level.
    if (line.logger == "velk_core::tenant" && line.level == spdlog::level::warn) {
      warnings.push_back(line.text);
    }
  }
  // The sequence shows that the write-backs run as state, log, full index, and that a failure in
  // one does not stop the next.
  EXPECT_THAT(
      warnings,
      ElementsAre(
          "[tenant] Eviction write-back of state.json failed for docs: persist_state write: disk "
          "full",
          "[tenant] Eviction write-back of full-index-log.jsonl failed for docs: "
          "append_file_fsync write: disk full",
          "[tenant] Eviction write-back of full-index.json failed for docs: atomic_write_json "
          "rename: disk full"));
}

TEST_F(EvictionTest, BufferedWritesAreFlushedBeforeTheCoreGoes) {
  const CoreHandle handle = add("team", 0);
  const CorePaths paths = core_paths(dir_.path(), "team");
  // The flush writes into both directories, so they are created before anything is enqueued.
  stdfs::create_directories(paths.wal);
  stdfs::create_directories(paths.twigs);
  const std::string line = R"({"entryHash":"h0","twigPos":0})";

  run([](EvictionTest* t, CorePaths paths, std::string line) -> asio::awaitable<void> {
    wal::buffer::FlushDir dirs{paths.wal, paths.twigs};
    wal::buffer::WalItem item{"message", "h0", line};
    // The outcome is awaited after the pass and not here, so the eviction meets a core whose write
    // has not been acknowledged yet.
    wal::buffer::CommitReceiver rx = co_await wal::buffer::enqueue(
        t->buffers_, "team", std::move(dirs), std::move(item), 0, line);
    const std::uint64_t evicted = co_await evict_idle_cores(t->registry_, true, t->context());
    EXPECT_EQ(evicted, 1u);
    // Holds a value once the flush has reported, and that value must itself be a success; the
    // check covers both.
    std::optional<Status> outcome = co_await rx.receive();
    EXPECT_TRUE(outcome && *outcome) << "the writer hears the flush's success";
  }(this, paths, line));

  EXPECT_TRUE(evicted(handle));
  // Exactly one line with its newline: the entry was written, and written once.
  EXPECT_EQ(read_file(paths.twigs / "twig_000000.jsonl"), line + "\n");
  EXPECT_FALSE(stdfs::is_empty(paths.wal)) << "the WAL batch was written";
  auto map = buffers_->try_lock();
  ASSERT_TRUE(map);
  // The core's buffer leaves the map together with the core, so a later load of the id starts
  // without an old one.
  EXPECT_FALSE((*map)->contains("team"));
}

// The registry that the write hook of the next test looks at, and what the hook saw.
struct FlushWatch {
  // Not owning; the fixture's handle keeps the registry alive while the hook is installed.
  Registry* registry = nullptr;
  // The real write function, which the hook calls after looking at the registry.
  ssize_t (*write)(int, const void*, std::size_t) = nullptr;
  // Atomic, because the hook runs on whichever thread performs the write.
  std::atomic<int> writes{0};
  std::atomic<int> under_registry_lock{0};
};
// Must point at a live FlushWatch for as long as the hook is installed.
FlushWatch* flush_watch = nullptr;

// A write of the group commit: the registry must be free, since every request's core lookup
// would wait behind the flush's sync.
ssize_t write_watching_the_registry(int fd, const void* data, std::size_t size) {
  flush_watch->writes.fetch_add(1);
  // try_read gives nothing when a writer holds the registry or waits for it. A guard that is
  // obtained is dropped at once, so the hook does not itself block the pass.
  if (!flush_watch->registry->try_read()) flush_watch->under_registry_lock.fetch_add(1);
  return flush_watch->write(fd, data, size);
}

TEST_F(EvictionTest, BufferedWritesAreFlushedWhileTheRegistryIsFree) {
  struct Case {
    const char* name;
    bool lru;
  };
  const Case cases[] = {{"idle pass", false}, {"LRU pass", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows share one registry and one directory, so each needs its own id. The first row's
    // core is gone before the second is added, which leaves each pass a single candidate.
    const std::string id = c.lru ? "lru" : "idle";
    const CoreHandle handle = add(id, 0);
    const CorePaths paths = core_paths(dir_.path(), id);
    stdfs::create_directories(paths.wal);
    stdfs::create_directories(paths.twigs);
    const std::string line = R"({"entryHash":"h0","twigPos":0})";

    FlushWatch watch;
    watch.registry = registry_.get();
    fs::detail::SystemCalls calls = fs::detail::real_system_calls();
    // Saved before the entry is replaced; taken afterwards it would be the hook itself, which
    // would then call itself without end.
    watch.write = calls.write;
    calls.write = &write_watching_the_registry;
    flush_watch = &watch;
    {
      // Lives in an inner scope so that the hook is uninstalled before flush_watch becomes null.
      fs::testing::ScopedSystemCalls installed(calls);
      run([](EvictionTest* t, std::string id, CorePaths paths, std::string line,
             bool lru) -> asio::awaitable<void> {
        wal::buffer::FlushDir dirs{paths.wal, paths.twigs};
        wal::buffer::WalItem item{"message", "h0", line};
        wal::buffer::CommitReceiver rx = co_await wal::buffer::enqueue(
            t->buffers_, id, std::move(dirs), std::move(item), 0, line);
        if (lru) {
          const std::optional<std::string> evicted =
              co_await evict_lru_core(t->registry_, t->context());
          EXPECT_EQ(evicted, id);
        } else {
          const std::uint64_t evicted = co_await evict_idle_cores(t->registry_, true, t->context());
          EXPECT_EQ(evicted, 1u);
        }
        std::optional<Status> outcome = co_await rx.receive();
        EXPECT_TRUE(outcome && *outcome) << "the writer hears the flush's success";
      }(this, id, paths, line, c.lru));
    }
    flush_watch = nullptr;

    EXPECT_TRUE(evicted(handle));
    EXPECT_EQ(read_file(paths.twigs / "twig_000000.jsonl"), line + "\n");
    // Without this check the next one would also pass if the hook had not been called at all.
    EXPECT_GT(watch.writes.load(), 0) << "the group commit wrote through the hook";
    EXPECT_EQ(watch.under_registry_lock.load(), 0)
        << "a flush ran while the registry lock was held or waited for";
  }
}

TEST_F(EvictionTest, CoresWithUnfinishedWritesStayResident) {
  const CoreHandle in_flight = add("inflight", 0);
  const CoreHandle guarded = add("guarded", 0);
  const CoreHandle broken = add("broken", 0);
  // The control: an equally old core with nothing unfinished. Its departure shows that the pass
  // ran and that the others stayed for their own reasons.
  const CoreHandle idle = add("idle", 0);
  {
    auto core = in_flight->try_write();
    ASSERT_TRUE(core);
    (*core)->writes.inflight_writes = 1;
  }
  {
    auto core = guarded->try_write();
    ASSERT_TRUE(core);
    (*core)->writes.eviction_guard = 1;
  }
  // A WAL directory that is a file: the flush fails and the buffer fails closed, so the core's
  // memory is ahead of its files and must not be written back as if it were durable.
  const CorePaths paths = core_paths(dir_.path(), "broken");
  stdfs::create_directories(paths.root);
  std::ofstream(paths.wal) << "not a directory";
  // This directory is usable, so the failure comes from the WAL path alone.
  stdfs::create_directories(paths.twigs);

  run([](EvictionTest* t, CorePaths paths) -> asio::awaitable<void> {
    wal::buffer::FlushDir dirs{paths.wal, paths.twigs};
    wal::buffer::WalItem item{"message", "h0", "{}"};
    wal::buffer::CommitReceiver rx = co_await wal::buffer::enqueue(
        t->buffers_, "broken", std::move(dirs), std::move(item), 0, "{}");
    const std::uint64_t evicted = co_await evict_idle_cores(t->registry_, true, t->context());
    // The one is the idle core. The flush of the broken one fails inside this pass, after which
    // the core has to be skipped.
    EXPECT_EQ(evicted, 1u);
    std::optional<Status> outcome = co_await rx.receive();
    EXPECT_TRUE(outcome && !*outcome) << "the writer hears the failure";
    // The next pass still leaves the failed-closed core alone.
    const std::uint64_t again = co_await evict_idle_cores(t->registry_, true, t->context());
    EXPECT_EQ(again, 0u);
  }(this, paths));

  EXPECT_EQ(resident(), (std::set<std::string>{"inflight", "guarded", "broken"}));
  for (const CoreHandle& kept : {in_flight, guarded, broken}) EXPECT_FALSE(evicted(kept));
  EXPECT_TRUE(evicted(idle));
  // A state file here would record entries that never became durable.
  EXPECT_FALSE(state_written("broken"));
}

TEST_F(EvictionTest, LruTakesTheOldestEligibleCoreAndSparesTheExcepted) {
  log::Capture capture;
  // The two oldest cores cannot go: one gets writes in flight below, the other is named as the
  // exception in each call. The pass has to move on to the next oldest.
  add("busy", 0);
  add("writer", 0);
  add("a", 500);
  add("b", 500);
  add("young", kNow);
  {
    auto core = reg().cores.at("busy")->try_write();
    ASSERT_TRUE(core);
    (*core)->writes.inflight_writes = 2;
  }
  // The tie between a and b goes to whichever the registry iteration meets first.
  std::string first_tied;
  // The map's order is not assumed but read here, after the last core was added and before the
  // first pass removes one.
  for (const auto& entry : reg().cores) {
    if (entry.first == "a" || entry.first == "b") {
      first_tied = entry.first;
      break;
    }
  }
  const std::string second_tied = first_tied == "a" ? "b" : "a";
  perf::PerfRegistry& perf = perf::registry();
  const std::uint64_t lru = perf.lru_evictions.load();

  run([](EvictionTest* t, std::string first, std::string second) -> asio::awaitable<void> {
    std::optional<std::string> one = co_await evict_lru_core(t->registry_, t->context(), "writer");
    EXPECT_EQ(one, first);
    std::optional<std::string> two = co_await evict_lru_core(t->registry_, t->context(), "writer");
    EXPECT_EQ(two, second);
    std::optional<std::string> three =
        co_await evict_lru_core(t->registry_, t->context(), "writer");
    EXPECT_EQ(three, "young") << "no idle test: the youngest goes when it is the oldest left";
    // What is left are the busy core and the excepted one, so a fourth pass finds no candidate and
    // ends without waiting.
    std::optional<std::string> none = co_await evict_lru_core(t->registry_, t->context(), "writer");
    EXPECT_EQ(none, std::nullopt);
  }(this, first_tied, second_tied));

  EXPECT_EQ(resident(), (std::set<std::string>{"busy", "writer"}));
  // Three cores went but the counter grows by four: it counts passes, including the one that found
  // nothing.
  EXPECT_EQ(perf.lru_evictions.load(), lru + 4);
  EXPECT_TRUE(capture.contains("[tenant] Emergency LRU eviction: " + first_tied));
  EXPECT_TRUE(state_written("young"));
}

TEST_F(EvictionTest, ACoreWhoseLoadLockIsHeldIsSkippedThisPass) {
  const CoreHandle loading = add("loading", 0);
  add("other", 500);
  // A request holds the id's load lock (loading it, or re-checking it while it waits for the
  // registry lock that the eviction holds): the eviction must neither wait for it nor take the
  // core away under it.
  LoadLockHandle lock = reg().load_locks->get("loading");
  // The guard is held across both passes below. An eviction that waited for this lock would never
  // return.
  std::optional<LoadLock::Guard> held = lock->try_lock();
  ASSERT_TRUE(held.has_value());

  run([](EvictionTest* t) -> asio::awaitable<void> {
    std::optional<std::string> lru = co_await evict_lru_core(t->registry_, t->context());
    EXPECT_EQ(lru, "other") << "the oldest core is skipped, the next one goes";
    // A forced pass would take this core for its age; the held load lock is the one thing that
    // keeps it.
    const std::uint64_t idle = co_await evict_idle_cores(t->registry_, true, t->context());
    EXPECT_EQ(idle, 0u);
  }(this));
  EXPECT_EQ(resident(), (std::set<std::string>{"loading"}));
  EXPECT_FALSE(evicted(loading));
  EXPECT_FALSE(state_written("loading"));
  EXPECT_TRUE(reg().load_locks->contains("loading")) << "a held load lock is never forgotten";

  // The guard goes first, since it belongs to the lock. The handle has to go too, because the
  // table drops an entry only when nobody else holds it, and the size check at the end expects an
  // empty table.
  held.reset();
  lock.reset();
  run([](EvictionTest* t) -> asio::awaitable<void> {
    const std::uint64_t idle = co_await evict_idle_cores(t->registry_, true, t->context());
    EXPECT_EQ(idle, 1u) << "the next pass takes it";
  }(this));
  EXPECT_TRUE(evicted(loading));
  EXPECT_TRUE(state_written("loading"));
  EXPECT_EQ(reg().load_locks->size(), 0u);
}

TEST_F(EvictionTest, LruOnAnEmptyRegistryFindsNothingButCountsTheRun) {
  const std::uint64_t runs = perf::registry().evict_run.count.load();
  run([](EvictionTest* t) -> asio::awaitable<void> {
    std::optional<std::string> none = co_await evict_lru_core(t->registry_, t->context());
    EXPECT_EQ(none, std::nullopt);
  }(this));
  // The run is recorded even though the registry was empty and nothing was chosen.
  EXPECT_EQ(perf::registry().evict_run.count.load(), runs + 1);
}

TEST(EvictionReloadTest, TheNextRequestLoadsWhatTheEvictionWrote) {
  CleanEnv clean_env;
  TempDir dir;
  RegistryHandle registry = make_registry(dir.path());
  rt::Runtime runtime(1, 2);
  runtime.run([](RegistryHandle registry) -> asio::awaitable<void> {
    Result<CoreHandle> first = co_await get_or_load_core(registry, "team");
    VELK_CO_ASSERT_OK(first);
    {
      // The lock is released at the end of this scope, before the pass, which would otherwise find
      // the core in use and skip it.
      CoreLock::WriteGuard core = co_await (*first)->write();
      core->state.index_window_days = 7;
    }
    {
      // No buffers are given, which means that no core has any, and the writers are the real ones:
      // the reload has to read actual files.
      EvictionContext context;
      context.clock = &fixed_clock;
      const std::uint64_t evicted = co_await evict_idle_cores(registry, true, context);
      EXPECT_EQ(evicted, 1u);
    }
    Result<CoreHandle> second = co_await get_or_load_core(registry, "team");
    VELK_CO_ASSERT_OK(second);
    // The first handle is still held, so its core is alive and the new one cannot share its
    // address.
    EXPECT_NE(*second, *first) << "a fresh core, never the evicted one";
    CoreLock::ReadGuard fresh = co_await (*second)->read();
    EXPECT_FALSE(fresh->writes.evicted);
    // The value was set in memory alone, so the fresh core can have it only from the state file
    // that the eviction wrote.
    EXPECT_EQ(fresh->state.index_window_days, 7u);
    CoreLock::ReadGuard stale = co_await (*first)->read();
    EXPECT_TRUE(stale->writes.evicted);
  }(registry));
}

// The state writer of the next test: holds the write-back until the test opens the gate.
struct WriteBackGate {
  // Set by the test to let the writer go on.
  std::atomic<bool> open{false};
  // Counts writers that have arrived, which tells the test that the pass has reached its
  // write-back.
  std::atomic<int> waiting{0};
};
WriteBackGate* write_back_gate = nullptr;

// Announces itself before it waits, then persists the state for real, since the reload reads that
// file.
asio::awaitable<Status> gated_persist_state(stdfs::path core_dir, TenantState state) {
  write_back_gate->waiting.fetch_add(1);
  co_await rt::testing::wait_until([] { return write_back_gate->open.load(); });
  Status written = co_await state::persist_state(std::move(core_dir), std::move(state));
  co_return written;
}

TEST(EvictionReloadTest, AWriteBackHoldsOnlyItsIdAndTheNextLoadReadsIt) {
  CleanEnv clean_env;
  TempDir dir;
  WriteBackGate gate;
  write_back_gate = &gate;
  RegistryHandle registry = make_registry(dir.path());
  rt::Runtime runtime(1, 2);
  runtime.run([](RegistryHandle registry, WriteBackGate* gate) -> asio::awaitable<void> {
    Result<CoreHandle> first = co_await get_or_load_core(registry, "team");
    VELK_CO_ASSERT_OK(first);
    Result<CoreHandle> other = co_await get_or_load_core(registry, "other");
    VELK_CO_ASSERT_OK(other);
    {
      CoreLock::WriteGuard core = co_await (*first)->write();
      core->state.index_window_days = 7;
      core->writes.last_activity_ms = 1;  // the oldest: the LRU pass takes it
    }
    {
      CoreLock::WriteGuard core = co_await (*other)->write();
      core->writes.last_activity_ms = kNow;
    }

    auto executor = co_await asio::this_coro::executor;
    // The spawned tasks write to these locals through pointers. This coroutine must therefore not
    // end before they have, on the failure path as well.
    std::optional<std::string> evicted;
    std::atomic<int> done{0};
    // The lambda captures nothing and takes what it needs as parameters. Those are stored in the
    // coroutine's frame, while captures would vanish with the lambda object at the end of this
    // statement.
    rt::spawn(executor,
              [](RegistryHandle registry, std::optional<std::string>* out,
                 std::atomic<int>* done) -> asio::awaitable<void> {
                EvictionContext context;
                context.writers.state = &gated_persist_state;
                *out = co_await evict_lru_core(registry, context);
                // Raised after the result has been stored, so a reader that sees 1 may read the
                // result.
                done->fetch_add(1);
              }(registry, &evicted, &done));
    // From here on the eviction sits in its write-back: the core is out of the registry and the
    // load lock of its id is held.
    co_await rt::testing::wait_until([gate] { return gate->waiting.load() == 1; });

    // The write-back holds no registry lock: the resident core is served and a cold one loads.
    CoreHandle resident;
    CoreHandle cold;
    std::atomic<int> served{0};
    // One task for two requests: a core that is resident, and a new id that also has to be entered
    // into the registry. A registry lock kept by the write-back would stop the task.
    rt::spawn(executor,
              [](RegistryHandle registry, CoreHandle* resident, CoreHandle* cold,
                 std::atomic<int>* served) -> asio::awaitable<void> {
                Result<CoreHandle> found = co_await get_or_load_core(registry, "other");
                if (found) *resident = *found;
                Result<CoreHandle> loaded = co_await get_or_load_core(registry, "newcomer");
                if (loaded) *cold = *loaded;
                served->fetch_add(1);
              }(registry, &resident, &cold, &served));
    // This wait can give up, so a blocked request is reported as a failure and does not hang the
    // test.
    const bool in_time = co_await eventually([&served] { return served.load() == 1; });
    EXPECT_EQ(done.load(), 0) << "the eviction was still writing back";
    if (!in_time) {
      ADD_FAILURE() << "requests for other cores waited for the write-back";
      // Opening the gate frees the blocked tasks. They still point into this frame, so both have
      // to end before the return.
      gate->open = true;
      co_await rt::testing::wait_until(
          [&done, &served] { return done.load() == 1 && served.load() == 1; });
      co_return;
    }

    // The evicted id's next load waits for the write-back's load lock.
    CoreHandle reloaded;
    std::atomic<bool> reload_done{false};
    rt::spawn(executor,
              [](RegistryHandle registry, CoreHandle* out,
                 std::atomic<bool>* done) -> asio::awaitable<void> {
                Result<CoreHandle> handle = co_await get_or_load_core(registry, "team");
                if (handle) *out = *handle;
                *done = true;
              }(registry, &reloaded, &reload_done));
    LoadLockHandle lock;
    {
      // Scoped so that the registry is free again before the wait below; the reload and the
      // eviction may need it.
      Registry::ReadGuard reg = co_await registry->read();
      lock = reg->load_locks->get("team");
    }
    // The reload either queues on the load lock, as expected, or has already finished. The second
    // condition ends the wait in that case and leaves the verdict to the next check.
    co_await rt::testing::wait_until(
        [&lock, &reload_done] { return lock->waiting() == 1 || reload_done.load(); });
    EXPECT_FALSE(reload_done.load()) << "the load ran before the write-back had ended";
    // A handle kept here would count as another holder when the eviction decides whether to drop
    // the table entry.
    lock.reset();

    gate->open = true;
    co_await rt::testing::wait_until([&done, &reload_done, &served] {
      return done.load() == 1 && reload_done.load() && served.load() == 1;
    });
    // The resident core was served as it was, without a reload.
    EXPECT_EQ(resident, *other);
    EXPECT_NE(cold, nullptr);
    EXPECT_EQ(evicted, "team");
    VELK_CO_ASSERT_TRUE(reloaded != nullptr);
    EXPECT_NE(reloaded, *first);
    CoreLock::ReadGuard fresh = co_await reloaded->read();
    EXPECT_FALSE(fresh->writes.evicted);
    EXPECT_EQ(fresh->state.index_window_days, 7u) << "the load read what the eviction wrote";
  }(registry, &gate));
  // Cleared after the runtime has run to its end, since the writer reads the pointer again each
  // time it polls the gate.
  write_back_gate = nullptr;
}

TEST(EvictionReloadTest, TheAppendGuardNeverEvictsTheCoreItWritesTo) {
  CleanEnv clean_env;
  TempDir dir;
  RegistryHandle registry = make_registry(dir.path());
  rt::Runtime runtime(1, 2);
  runtime.run([](RegistryHandle registry) -> asio::awaitable<void> {
    Result<CoreHandle> mine = co_await get_or_load_core(registry, "mine");
    VELK_CO_ASSERT_OK(mine);
    EvictionContext context;
    // The excepted core is the sole resident here. The pass must come back empty-handed and not
    // fall back on it.
    std::optional<std::string> none = co_await evict_lru_core(registry, context, "mine");
    EXPECT_EQ(none, std::nullopt);
    Result<CoreHandle> other = co_await get_or_load_core(registry, "other");
    VELK_CO_ASSERT_OK(other);
    // With a second core present the same call succeeds, so the empty result before was due to the
    // exception and not to a pass that takes nothing.
    std::optional<std::string> evicted = co_await evict_lru_core(registry, context, "mine");
    EXPECT_EQ(evicted, "other");
    CoreLock::ReadGuard core = co_await (*mine)->read();
    EXPECT_FALSE(core->writes.evicted);
  }(registry));
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
