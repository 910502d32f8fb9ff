/*
 * Drives one flush, compaction or eviction pass at a time over cores set up in memory, then checks
 * what is left on disk, in the core's flags and queues, in the log output and in the sample
 * counters. A test plants state through add_core, blocks on run until the pass's coroutine has
 * finished, and only then reads the cores with unlocked(). Failures come from a directory placed
 * where a file should be. Contention comes from the test itself holding an index snapshot, a claim
 * token, a directory guard or a load lock, so the interleaving under test does not depend on
 * timing.
 */
#include "maintenance/fsi.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "maintenance/testing.hpp"
#include "perf/registry.hpp"
#include "search/full/file.hpp"
#include "search/full/index.hpp"
#include "tenant/full_index.hpp"
#include "tenant/full_recall.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using test_support::ScopedEnv;
using testing::BackgroundTest;

search::full::FsiDoc queued_doc(std::uint64_t doc_id, std::vector<std::string> tokens) {
  search::full::FsiDoc doc;
  // The length has to be taken before the tokens are moved out on the next line; afterwards the
  // vector's size can't be relied on.
  doc.doc_length = tokens.size();
  doc.tokens = std::move(tokens);
  doc.doc_id = doc_id;
  doc.twig_pos = doc_id;
  return doc;
}

// Keeps the queue's order, so comparing the result also checks that documents were not reordered.
std::vector<std::uint64_t> doc_ids(const std::vector<search::full::FsiDoc>& docs) {
  std::vector<std::uint64_t> ids;
  for (const search::full::FsiDoc& doc : docs) ids.push_back(doc.doc_id);
  return ids;
}

// Reads the log back in file order. A line that does not read as a log entry is skipped without a
// failure, so callers compare exact ids or an exact count to notice a missing one.
std::vector<std::uint64_t> logged_ids(const stdfs::path& root) {
  std::vector<std::uint64_t> ids;
  for (const std::string& line :
       testing::lines_of(testing::read_text(root / search::full::kFullIndexLogFileName))) {
    std::optional<search::full::FsiLogLine> read = search::full::read_fsi_log_line(line);
    if (read) ids.push_back(read->doc_id);
  }
  return ids;
}

// The cases follow the function's branches: "500" gives 500 x 200 = 100000, " 7 " is trimmed to
// give 1400, and "abc", "-5" and "offf" are neither numbers nor off words, so they fall back to
// 1000 x 200. The largest 64-bit number would overflow when multiplied and saturates instead.
TEST(FsiCompactThresholdTest, ReadsTheVariableAsLinesOfTwoHundredBytesOrOff) {
  struct Case {
    std::optional<std::string_view> raw;
    // nullopt here means compaction is off, whereas nullopt in raw means the variable is unset,
    // which gives the default.
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {std::nullopt, 200'000}, {"", 200'000},
      {"abc", 200'000},        {"-5", 200'000},
      {"500", 100'000},        {"+1", 200},
      {" 7 ", 1'400},          {"0", std::nullopt},
      {"00", std::nullopt},    {" OFF ", std::nullopt},
      {"False", std::nullopt}, {"DISABLED", std::nullopt},
      {"offf", 200'000},       {"18446744073709551615", ~std::uint64_t{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw ? std::string(*c.raw) : "<unset>");
    EXPECT_EQ(fsi_compact_threshold(c.raw), c.want);
  }
}

class FsiTest : public BackgroundTest {};

TEST_F(FsiTest, TheFlushAppendsOnlyFlaggedQueuesAndSamplesEveryCore) {
  struct Setup {
    std::string id;
    bool flag;
    std::vector<search::full::FsiDoc> docs;
    // Ids expected in the core's log file after the pass, in order.
    std::vector<std::uint64_t> logged;
    bool flag_after;
    std::size_t queued_after;
  };
  // A flush needs both the flag and a non-empty queue. With "flag_only" nothing is taken, so the
  // code that clears the flag isn't reached and it stays set; with "unflagged" the document stays
  // queued.
  const std::vector<Setup> setups{
      {"flagged", true, {queued_doc(0, {"hund"}), queued_doc(1, {"katze"})}, {0, 1}, false, 0},
      {"unflagged", false, {queued_doc(0, {"hund"})}, {}, false, 1},
      {"flag_only", true, {}, {}, true, 0},
  };
  for (const Setup& s : setups) {
    add_core(s.id, [&s](tenant::Core& core) {
      core.indexes.fsi_log_pending = s.flag;
      core.indexes.pending_fsi_docs = s.docs;
    });
  }
  // The counter belongs to a shared registry and may already hold samples from other tests, so
  // only the difference is compared.
  const std::uint64_t samples_before = perf::registry().fsi_flush_task.count.load();
  std::uint64_t appended = 0;
  // The pointers are passed as parameters, not captured: a coroutine copies its parameters into
  // its own frame, while captures stay in the lambda object, and the coroutine would then depend
  // on that object's lifetime.
  run([](FsiTest* t, std::uint64_t* out) -> asio::awaitable<void> {
    *out = co_await fsi_flush_pass(t->state_);
  }(this, &appended));
  EXPECT_EQ(appended, 2u);
  // Three cores give three samples although only one had something to append: the pass records the
  // time of a visit whether or not a flush was due.
  EXPECT_EQ(perf::registry().fsi_flush_task.count.load() - samples_before, 3u);
  for (const Setup& s : setups) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(logged_ids(paths(s.id).root), s.logged);
    const tenant::Core& core = state_->tenants->unlocked().cores.at(s.id)->unlocked();
    EXPECT_EQ(core.indexes.fsi_log_pending, s.flag_after);
    EXPECT_EQ(core.indexes.pending_fsi_docs.size(), s.queued_after);
    EXPECT_FALSE(core.indexes.fsi_flushing);
  }
}

// Messages queued while a reader held the resident full index are flushed to the log before any
// claim comes: the next claim, or the routes' ensure, completes the index in memory from what
// the flush kept, without reading a file or building from the twig files.
TEST_F(FsiTest, DocumentsFlushedWhileAReaderHeldTheFullIndexStillCompleteItInMemory) {
  for (const bool by_claim : {true, false}) {
    SCOPED_TRACE(by_claim ? "a full recall's claim" : "the index routes' ensure");
    // Both rounds' cores stay registered, so they need distinct ids. The second flush visits the
    // first core again, but its queue is empty by then, and the count of 10 still holds.
    const std::string id = by_claim ? "claimed" : "ensured";
    search::full::FullIndexSnapshot reader;
    // Documents 0 to 89 are in the index and 90 to 99 only in the queue, as if they had arrived
    // while the snapshot was out. The message count of 100 is the sum of both, the total a
    // completed index must reach.
    tenant::CoreHandle handle = add_core(id, [&reader](tenant::Core& core) {
      auto index = std::make_shared<search::full::FullSearchIndex>();
      for (std::uint64_t i = 0; i < 90; ++i) {
        search::full::add_full_document(*index, "apfel", i, 0, i);
      }
      core.indexes.full_index = index;
      reader = index;
      for (std::uint64_t i = 90; i < 100; ++i) {
        core.indexes.pending_fsi_docs.push_back(queued_doc(i, {"birne"}));
      }
      core.indexes.fsi_log_pending = true;
      core.messages.tokenizable_count = 100;
    });
    run([](FsiTest* t) -> asio::awaitable<void> {
      const std::uint64_t appended = co_await fsi_flush_pass(t->state_);
      EXPECT_EQ(appended, 10u);
    }(this));
    EXPECT_EQ(logged_ids(paths(id).root).size(), 10u);
    EXPECT_TRUE(handle->unlocked().indexes.pending_fsi_docs.empty());
    // The snapshot must be held through the flush, so that the flush finds an index lacking the
    // ten documents, and let go before the claim, so that the index can be completed in place.
    reader.reset();
    // Started after the flush, so the checks below see only what the claim or the ensure logs.
    log::Capture capture;

    std::uint64_t docs = 0;
    if (by_claim) {
      run([](FsiTest* t, tenant::CoreHandle core, std::string name,
             std::uint64_t* out) -> asio::awaitable<void> {
        Result<search::full::FullIndexSnapshot> claimed = co_await tenant::claim_full_index(
            t->state_->tenants, core, name, std::chrono::steady_clock::now());
        EXPECT_TRUE(claimed.has_value());
        if (claimed) *out = (*claimed)->total_docs;
      }(this, handle, id, &docs));
    } else {
      // Unlike the claim, which is given the registry and the handle, the ensure works on a core
      // the caller has already write-locked.
      run([](tenant::CoreHandle core, std::uint64_t* out) -> asio::awaitable<void> {
        tenant::CoreLock::WriteGuard guard = co_await core->write();
        const Status ensured = co_await tenant::ensure_full_index(*guard);
        EXPECT_TRUE(ensured.has_value());
        if (guard->indexes.full_index) *out = guard->indexes.full_index->total_docs;
      }(handle, &docs));
    }

    // 90 documents indexed at the start plus the 10 the flush kept. The log checks after this rule
    // out the other ways to the same total: a rebuild or a load from disk.
    EXPECT_EQ(docs, 100u);
    EXPECT_FALSE(capture.contains("Index stale"));
    EXPECT_FALSE(capture.contains("Building full search index"));
    EXPECT_FALSE(capture.contains("Loaded search index from disk"));
    const tenant::Core& core = handle->unlocked();
    EXPECT_EQ(core.indexes.full_index->total_docs, 100u);
    EXPECT_TRUE(core.indexes.logged_fsi_docs.empty()) << "the index holds them now";
  }
}

// A claim that builds the index holds no core lock meanwhile: what a flush takes then is kept for
// the index it installs, and let go with the claim.
TEST_F(FsiTest, DocumentsFlushedWhileAClaimMakesTheIndexAreKeptOnlyForThatClaim) {
  for (const bool claim_running : {true, false}) {
    SCOPED_TRACE(claim_running ? "a claim makes the index" : "no claim");
    const std::string id = claim_running ? "building" : "idle";
    // Stands for a running claim. The test owns the token, so resetting it later ends the claim
    // without touching the core.
    auto token = std::make_shared<const int>(0);
    // No full index is resident in either round, so the claim's token is the one difference that
    // can make the flush keep its documents.
    tenant::CoreHandle handle = add_core(id, [&](tenant::Core& core) {
      core.indexes.pending_fsi_docs = {queued_doc(0, {"hund"}), queued_doc(1, {"katze"})};
      core.indexes.fsi_log_pending = true;
      if (claim_running) core.indexes.fsi_materializing = token;
    });
    run([](FsiTest* t) -> asio::awaitable<void> {
      const std::uint64_t appended = co_await fsi_flush_pass(t->state_);
      EXPECT_EQ(appended, 2u);
    }(this));
    // The log gets both documents in both rounds; what differs is whether a copy also stays in
    // memory.
    const std::vector<std::uint64_t> kept =
        claim_running ? std::vector<std::uint64_t>{0, 1} : std::vector<std::uint64_t>{};
    EXPECT_EQ(logged_ids(paths(id).root), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(doc_ids(handle->unlocked().indexes.logged_fsi_docs), kept);
    token.reset();
    // The test body is no coroutine and can't await the lock. Nothing else is running at this
    // point, so the attempt has to succeed.
    std::optional<tenant::CoreLock::WriteGuard> core = handle->try_write();
    ASSERT_TRUE(core.has_value());
    search::full::trim_logged_fsi_docs((*core)->indexes);
    EXPECT_TRUE((*core)->indexes.logged_fsi_docs.empty())
        << "nothing is kept once the claim is gone";
  }
}

TEST_F(FsiTest, AFailedFlushPutsTheDocumentsBackInFrontWithTheFlag) {
  tenant::CoreHandle handle = add_core("alpha", [](tenant::Core& core) {
    core.indexes.fsi_log_pending = true;
    core.indexes.pending_fsi_docs = {queued_doc(0, {"hund"}), queued_doc(1, {"katze"})};
  });
  // A directory where the log should be: the append cannot open it, root or not.
  stdfs::create_directories(paths("alpha").root / search::full::kFullIndexLogFileName / "entry");
  log::Capture capture;
  run([](FsiTest* t) -> asio::awaitable<void> {
    const std::uint64_t appended = co_await fsi_flush_pass(t->state_);
    // A failed append adds nothing to the total, even though two documents were taken from the
    // queue.
    EXPECT_EQ(appended, 0u);
  }(this));
  const tenant::Core& core = handle->unlocked();
  EXPECT_EQ(doc_ids(core.indexes.pending_fsi_docs), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(core.indexes.fsi_log_pending);
  // The mark is cleared on failure too, since settle_flush resets it before it puts the documents
  // back.
  EXPECT_FALSE(core.indexes.fsi_flushing);
  const std::vector<std::string> lines = testing::background_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  // Only the prefix is compared, because the rest is the error text of the failed append.
  EXPECT_TRUE(lines[0].starts_with("[bg-fsi-flush] append failed for alpha: ")) << lines[0];
}

// Documents arrive while the append waits for the directory's guard, which the test holds, so
// that the failed flush settles against a queue that grew meanwhile.
TEST_F(FsiTest, AFailedFlushPutsBackOnlyWhatTheCapAdmitsAndNothingIntoAStaleIndex) {
  constexpr std::size_t kCap = search::full::kMaxPendingFsiDocs;
  // Documents queued before the flush starts, which it takes with it. They have ids 0 and 1; those
  // arriving during the append count on from 2.
  constexpr std::size_t kTaken = 2;
  struct Case {
    std::string id;
    std::size_t meanwhile;  // documents the append path hands over during the append
    bool stale;             // the index the settled flush leaves; else the whole queue in order
    // No reader holds the index, which took every document in place and queued it for the log.
    bool alone = false;
  };
  // Putting the two taken documents back after cap - 2 arrivals makes exactly the cap, which is
  // admitted. One arrival more makes cap + 1, which is refused and leaves the index stale.
  const Case cases[] = {
      {"fills_the_cap", kCap - kTaken, false},
      {"one_past_the_cap", kCap - kTaken + 1, true},
      // The queue alone passes the cap during the append and marks the index stale.
      {"stale_meanwhile", kCap + 1, true},
      // What the index holds need not wait for the log: it leaves the queue, and the index, which
      // alone holds it now, is to be written whole.
      {"past_the_cap_with_what_the_index_holds", kCap - kTaken + 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A reader's snapshot keeps the append path queueing instead of adding in place.
    search::full::FullIndexSnapshot reader;
    tenant::CoreHandle handle = add_core(c.id, [&reader, &c](tenant::Core& core) {
      core.indexes.full_index = search::full::new_full_index();
      if (!c.alone) reader = core.indexes.full_index;
      core.indexes.fsi_log_pending = true;
      for (std::uint64_t id = 0; id < kTaken; ++id) {
        core.indexes.pending_fsi_docs.push_back(queued_doc(id, {"hund"}));
        // In this case the index must already hold the two queued documents, so that at the end it
        // holds everything and the queue can be given up without loss.
        if (c.alone) search::full::add_full_document(*core.indexes.full_index, "hund", id, 0, id);
      }
    });
    // A directory where the log should be: the append cannot open it, root or not.
    stdfs::create_directories(paths(c.id).root / search::full::kFullIndexLogFileName / "entry");
    run([](FsiTest* t, tenant::CoreHandle handle, std::size_t meanwhile) -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      // Set by the spawned pass through a pointer, so this coroutine must not return before it has
      // seen the value become true.
      std::atomic<bool> done{false};
      const search::window::dir_guard::DirGuard guard = handle->unlocked().dir_guard;
      {
        // Taken before the flush is spawned: the append needs this guard and stalls on it, which
        // leaves the window in which the queue can grow. Spawned first, the flush could be over
        // before anything arrived.
        search::window::dir_guard::DirLock::Guard dir = co_await guard->lock();
        rt::spawn(executor,
                  [](std::shared_ptr<app::AppState> state,
                     std::atomic<bool>* done) -> asio::awaitable<void> {
                    const std::uint64_t appended = co_await fsi_flush_pass(std::move(state));
                    EXPECT_EQ(appended, 0u);
                    *done = true;
                  }(t->state_, &done));
        const tenant::Core* core = &handle->unlocked();
        // take_pending sets fsi_flushing once it has moved the queue out. Adding documents before
        // that would let the flush take them along with the first two.
        co_await rt::testing::wait_until([core] { return core->indexes.fsi_flushing; });
        // The flush holds no core lock while it waits to append, so this lock can be had. At the
        // end of the block it is released before the directory guard, and the flush goes on to
        // fail and settle.
        tenant::CoreLock::WriteGuard locked = co_await handle->write();
        for (std::uint64_t n = kTaken; n < kTaken + meanwhile; ++n) {
          search::full::index_message_full(locked->indexes, std::vector<std::string>{"katze"}, n, 0,
                                           n);
        }
      }
      // Waits for the whole pass, including the settling under the write lock that the checks
      // below look at.
      co_await rt::testing::wait_until([&done] { return done.load(); });
    }(this, handle, c.meanwhile));

    const tenant::Core& core = handle->unlocked();
    EXPECT_FALSE(core.indexes.fsi_flushing);
    EXPECT_EQ(core.indexes.fsi_stale, c.stale);
    if (c.alone) {
      ASSERT_TRUE(core.indexes.full_index);
      // 2 + (cap - 2 + 1) = cap + 1 documents: more than the queue may hold, yet none is missing
      // from the index.
      EXPECT_EQ(core.indexes.full_index->total_docs, kTaken + c.meanwhile);
      EXPECT_TRUE(core.indexes.pending_fsi_docs.empty());
      EXPECT_TRUE(core.indexes.fsi_dirty);
    } else if (c.stale) {
      // Nothing is put back into a stale index: the queue, its flag and the index itself are all
      // gone.
      EXPECT_TRUE(core.indexes.pending_fsi_docs.empty());
      EXPECT_FALSE(core.indexes.fsi_log_pending);
      EXPECT_FALSE(core.indexes.full_index);
    } else {
      // Ids 0 to cap - 1 without a gap show that the two returned documents stand in front of
      // those that arrived during the append.
      std::vector<std::uint64_t> all(kCap);
      std::iota(all.begin(), all.end(), std::uint64_t{0});
      EXPECT_EQ(doc_ids(core.indexes.pending_fsi_docs), all);
      EXPECT_TRUE(core.indexes.fsi_log_pending);
      EXPECT_TRUE(core.indexes.full_index);
    }
    // Settled cores stay out of the passes of the cases after them.
    auto registry = state_->tenants->try_write();
    ASSERT_TRUE(registry.has_value());
    (*registry)->cores.erase(c.id);
  }
}

TEST_F(FsiTest, CompactionTakesOnlyLogsLongerThanTheThreshold) {
  const std::uint64_t threshold = 200;
  // Real log lines, so that the fold has documents to apply; padded to the sizes under test.
  auto log_of_size = [](std::uint64_t size) {
    // Spaces go in before the newline, so the file stays a single line. A size smaller than the
    // bare line can't be produced, since the line is never cut.
    std::string line = search::full::fsi_log_line(queued_doc(0, {"hund"}), 1);
    line.push_back('\n');
    while (line.size() < size) line.insert(line.size() - 1, " ");
    return line;
  };
  struct Setup {
    std::string id;
    std::optional<std::uint64_t> size;  // nullopt: no log file
    bool compacted;
  };
  // The comparison is strict: a log of exactly 200 bytes is left alone and one of 201 is folded. A
  // missing log has no length and is skipped.
  const std::vector<Setup> setups{{"exact", threshold, false},
                                  {"one_more", threshold + 1, true},
                                  {"no_log", std::nullopt, false}};
  for (const Setup& s : setups) {
    add_core(s.id);
    if (s.size) {
      testing::write_text(paths(s.id).root / search::full::kFullIndexLogFileName,
                          log_of_size(*s.size));
    }
  }
  const std::uint64_t samples_before = perf::registry().fsi_log_compact.count.load();
  log::Capture capture;
  std::uint64_t compacted = 0;
  run([](FsiTest* t, std::uint64_t* out) -> asio::awaitable<void> {
    *out = co_await fsi_log_compact_pass(t->state_, 200);
  }(this, &compacted));
  EXPECT_EQ(compacted, 1u);
  // Here one sample is recorded per log compacted, not per core visited as in the flush pass.
  EXPECT_EQ(perf::registry().fsi_log_compact.count.load() - samples_before, 1u);
  EXPECT_EQ(testing::background_lines(capture),
            std::vector<std::string>{"[bg-fsi-log-compact] compacted FSI log for one_more"});
  for (const Setup& s : setups) {
    SCOPED_TRACE(s.id);
    // The folded index file appears only for the core whose log was picked.
    EXPECT_EQ(stdfs::exists(paths(s.id).root / search::full::kFullIndexFileName), s.compacted);
    EXPECT_FALSE(state_->tenants->unlocked().cores.at(s.id)->unlocked().indexes.fsi_compacting);
  }
}

TEST_F(FsiTest, AFailedCompactionIsReportedInsteadOfTheSuccessLine) {
  add_core("alpha");
  // 300 characters and a newline make 301 bytes, over the threshold of 200 passed below, so the
  // core is picked and the failure comes from the compaction itself.
  testing::write_text(paths("alpha").root / search::full::kFullIndexLogFileName,
                      std::string(300, 'x') + "\n");
  // A directory where the folded index goes: the write cannot replace it.
  stdfs::create_directories(paths("alpha").root / search::full::kFullIndexFileName / "entry");
  log::Capture capture;
  run([](FsiTest* t) -> asio::awaitable<void> {
    const std::uint64_t compacted = co_await fsi_log_compact_pass(t->state_, 200);
    EXPECT_EQ(compacted, 0u);
  }(this));
  const std::vector<std::string> lines = testing::background_lines(capture);
  // Exactly one line means the warning replaces the success line and does not merely join it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[bg-fsi-log-compact] compaction failed for alpha: "))
      << lines[0];
}

TEST_F(FsiTest, FullIndexEvictionDropsTheOldestBeyondTheLimitUnlessItIsBusy) {
  // Stays in force for both passes below. Four indexes against a limit of 3 leave exactly one to
  // drop.
  ScopedEnv limit("VELK_MAX_ACTIVE_FULL_INDICES", "3");
  const std::vector<std::pair<std::string, std::uint64_t>> setups{
      {"at_10", 10}, {"at_20", 20}, {"at_30", 30}, {"at_40", 40}};
  for (const auto& [id, last_access] : setups) {
    add_core(id, [at = last_access](tenant::Core& core) {
      core.indexes.full_index = std::make_shared<search::full::FullSearchIndex>();
      // The pass counts an index as active only when it has a term; without this document the four
      // would count as none and the pass would return early.
      search::full::add_full_document(*core.indexes.full_index, "hund", 0, 0, 0);
      // The access times set the order of eviction, and "at_10" is the oldest.
      core.indexes.fsi_last_access_ms = at;
      core.indexes.fsi_dirty = true;
    });
  }
  const auto& cores = state_->tenants->unlocked().cores;
  auto holding = [&](const std::string& id) {
    return cores.at(id)->unlocked().indexes.full_index != nullptr;
  };

  // A claim of the oldest is running (its load lock is held): it is skipped, and no other index
  // goes in its place.
  {
    // The lock is looked up by the core's id and held until the end of this block; the second pass
    // can evict the core only after it is released.
    tenant::LoadLockHandle busy = state_->tenants->unlocked().load_locks->get("at_10");
    std::optional<tenant::LoadLock::Guard> held = busy->try_lock();
    ASSERT_TRUE(held.has_value());
    log::Capture capture;
    // Starts at a value the pass can't return here, so the 0 checked below must have been written
    // by the pass.
    std::uint64_t evicted = 99;
    run([](FsiTest* t, std::uint64_t* out) -> asio::awaitable<void> {
      *out = co_await full_index_eviction_pass(t->state_);
    }(this, &evicted));
    EXPECT_EQ(evicted, 0u);
    EXPECT_TRUE(testing::background_lines(capture).empty());
    for (const auto& [id, at] : setups) EXPECT_TRUE(holding(id)) << id;
  }

  log::Capture capture;
  std::uint64_t evicted = 0;
  run([](FsiTest* t, std::uint64_t* out) -> asio::awaitable<void> {
    *out = co_await full_index_eviction_pass(t->state_);
  }(this, &evicted));
  // The same four indexes, now with no claim running: 4 - 3 = 1 goes, and it is the oldest.
  EXPECT_EQ(evicted, 1u);
  EXPECT_FALSE(holding("at_10"));
  EXPECT_TRUE(stdfs::exists(paths("at_10").root / search::full::kFullIndexFileName))
      << "a dirty index is written before it goes";
  for (const std::string id : {"at_20", "at_30", "at_40"}) EXPECT_TRUE(holding(id)) << id;
  EXPECT_TRUE(capture.contains("[bg-fsi-eviction] Evicted 1 stale FSIs"));
  EXPECT_TRUE(capture.contains("[tenant] A4 FSI eviction: at_10 (active FSIs <= 3)"));
}

}  // namespace
}  // namespace velk::maintenance
