/*
 * Exercises appending, merging and compaction, first one call at a time and then with several
 * tasks on one directory. The merge cases hand text straight to compact_texts(); the file tests
 * run the coroutines against a TempDir and read the files or load the index back. doc() and line()
 * build the input, and append_each(), compact_times() and persist_times() are the workloads that
 * the race test spawns together and counts off through one atomic. The last test retires a guard
 * and expects the directory to stay empty.
 */
#include "search/full/index_log.hpp"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/testing.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "search/full/decode.hpp"
#include "search/full/persist.hpp"
#include "search/full/testing.hpp"
#include "search/window/index_disk.hpp"
#include "twig/twig.hpp"

namespace velk::search::full {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::read_file;
using testing::write_file;
using window::DiskDocLocation;
using window::DocId;

// Ids are split into blocks of 2048: id 5 gives twig 0, position 5, and id 2049 gives twig 1,
// position 1.
FsiDoc doc(window::DocId id, std::vector<std::string> tokens) {
  // Read before the move below, which comes first among the initialisers and leaves nothing
  // dependable to count.
  const std::uint64_t length = tokens.size();
  return FsiDoc{.tokens = std::move(tokens),
                .doc_id = id,
                .twig_id = id / 2048,
                .twig_pos = id % 2048,
                .doc_length = length};
}

TEST(FsiLogAppendTest, RecordsBecomeOneLineEachInListOrder) {
  TempDir dir;
  const stdfs::path log = dir.path() / "full-index-log.jsonl";
  std::vector<FsiDoc> none;
  Result<std::uint64_t> empty = rt::testing::run(append_fsi_log(dir.path(), none));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  EXPECT_FALSE(stdfs::exists(log));

  std::vector<FsiDoc> docs = {doc(5, {"hund", "galerie"}), doc(2049, {"katze"})};
  Result<std::uint64_t> appended = rt::testing::run(append_fsi_log(dir.path(), docs));
  ASSERT_TRUE(appended) << appended.error().text;
  EXPECT_EQ(*appended, 2u);
  EXPECT_TRUE(docs.empty());
  const std::string text = read_file(log);
  ASSERT_TRUE(text.ends_with('\n'));
  std::vector<std::string> shapes;
  for (std::string_view line : twig::split_lines(text)) {
    // The ordered parse keeps the keys as written, so their order can be compared too.
    Result<json::Node> node = json::parse_ordered(line);
    ASSERT_TRUE(node) << line;
    std::string keys;
    for (const json::Member& member : node->members) keys += member.key + " ";
    // Relies on docId being the first member; the key loop leaves a trailing space, which gives
    // "twigPos 5" at the end.
    shapes.push_back(keys + std::to_string(node->members[0].value.unsigned_integer));
  }
  EXPECT_THAT(shapes, ElementsAre("docId docLength tokens ts twigId twigPos 5",
                                  "docId docLength tokens ts twigId twigPos 2049"));
}

TEST(FsiLogAppendTest, AFailedAppendKeepsTheRecords) {
  TempDir dir;
  // The directory is never created, so opening the log in it fails.
  const stdfs::path missing = dir.path() / "missing";
  std::vector<FsiDoc> docs = {doc(5, {"hund"}), doc(6, {"katze"})};
  const std::vector<FsiDoc> before = docs;
  Result<std::uint64_t> appended = rt::testing::run(append_fsi_log(missing, docs));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().text, "append_file_fsync open " +
                                       (missing / "full-index-log.jsonl").string() +
                                       ": No such file or directory");
  // The records are left in place, so the caller can hand in the same list again.
  EXPECT_EQ(docs, before);
}

std::string line(std::string_view body) { return std::string(body) + "\n"; }

TEST(FsiLogCompactionTest, CountsFollowTheReplaysMergeRule) {
  // States ten documents but lists just document 9, which shows that the total comes from the
  // file: two more lines make 12, not 3.
  const std::string base_ten =
      R"({"version":"x","stripSemantics":"v3","tenantId":"t","persistedAt":"p","totalDocs":10,)"
      R"("avgDocLength":1.0,"lastDocId":9,"inverted":[["hund",[9]]],"docLengths":[[9,1]],)"
      R"("docLocations":[[9,{"twigId":0,"twigPos":9}]],"idf":[["hund",1.0]]})";
  // Entry [1,[2]] has no string term and ["kaputt"] no list, so this base is meant for the
  // element-by-element reading; document 7 still has to survive it.
  const std::string base_seven =
      R"({"stripSemantics":"v3","totalDocs":1,"lastDocId":7,"docLengths":[[7,2]],)"
      R"("inverted":[["hund",[7]],[1,[2]],["kaputt"]]})";
  // Document 7 is in here under another label. If the base were read, the line for 7 would be
  // skipped; the expected count is one applied.
  const std::string legacy =
      R"({"stripSemantics":"v2","totalDocs":1,"lastDocId":7,"docLengths":[[7,2]],)"
      R"("inverted":[["hund",[7]]]})";
  const std::string unlabelled =
      R"({"totalDocs":1,"docLengths":[[7,2]],"inverted":[["hund",[7]]]})";
  // counts holds applied, skipped and total, in that order, and ids the keys of doc_lengths. In
  // the second case the first line for 5 has no docLength, so the later 5 is applied as well:
  // three applied and a total of 3, but just ids 5 and 6. Lines whose docId is a string, negative
  // or fractional are neither applied nor skipped.
  const struct {
    std::string_view name;
    std::optional<std::string> base;
    std::string log;
    CompactionCounts counts;
    std::uint64_t last_doc_id;
    std::vector<window::DocId> ids;
  } cases[] = {
      {"5 6 5, the first with a docLength",
       std::nullopt,
       line(R"({"docId":5,"docLength":1,"tokens":["hund"]})") +
           line(R"({"docId":6,"docLength":1})") + line(R"({"docId":5,"docLength":1})"),
       {2, 1, 2},
       6,
       {5, 6}},
      {"5 6 5, the first without",
       std::nullopt,
       line(R"({"docId":5,"tokens":["hund"]})") + line(R"({"docId":6,"docLength":1})") +
           line(R"({"docId":5,"docLength":1})"),
       {3, 0, 3},
       6,
       {5, 6}},
      {"base of ten plus two",
       base_ten,
       line(R"({"docId":10,"docLength":1})") + line(R"({"docId":11,"docLength":1})"),
       {2, 0, 12},
       11,
       {9, 10, 11}},
      {"a doc id the base holds, lenient base",
       base_seven,
       line(R"({"docId":7,"docLength":1})"),
       {0, 1, 1},
       7,
       {7}},
      {"a base that does not parse",
       "{\"totalDocs\":10,",
       line(R"({"docId":7,"docLength":1})"),
       {1, 0, 1},
       7,
       {7}},
      {"a legacy base", legacy, line(R"({"docId":7,"docLength":1})"), {1, 0, 1}, 7, {7}},
      {"a base without a generation",
       unlabelled,
       line(R"({"docId":7,"docLength":1})"),
       {1, 0, 1},
       7,
       {7}},
      {"doc ids that are not whole",
       std::nullopt,
       line(R"({"docId":"7"})") + line(R"({"docId":-7})") + line(R"({"docId":7.5})"),
       {0, 0, 0},
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> base;
    if (c.base) base = *c.base;
    const Compacted compacted = compact_texts(base, c.log);
    EXPECT_EQ(compacted.counts, c.counts);
    EXPECT_EQ(compacted.last_doc_id, c.last_doc_id);
    std::vector<window::DocId> ids;
    for (const auto& [id, length] : compacted.index.doc_lengths) ids.push_back(id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(FsiLogCompactionTest, AverageAndWeightsAreRecomputedOverTheMerge) {
  const Compacted none = compact_texts(std::nullopt, "");
  EXPECT_EQ(none.index.avg_doc_length, 0.0);
  const Compacted two =
      compact_texts(std::nullopt, line(R"({"docId":1,"docLength":2,"tokens":["hund"]})") +
                                      line(R"({"docId":2,"docLength":4,"tokens":["katze"]})"));
  EXPECT_EQ(two.index.avg_doc_length, 3.0);
  const Compacted one =
      compact_texts(std::nullopt, line(R"({"docId":1,"docLength":1,"tokens":["hund"]})"));
  // One document, and it holds the term: ln(1 + (1 - 1 + 0.5) / (1 + 0.5)) = ln(4 / 3), about
  // 0.288. The match is exact, not within a tolerance.
  EXPECT_THAT(one.index.idf, ElementsAre(Pair("hund", std::log(4.0 / 3.0))));
}

TEST(FsiLogCompactionTest, ADocIdBeyondTheSignedRangeStillGivesAFileThatReadsBack) {
  const Compacted compacted = compact_texts(
      std::nullopt, line(R"({"docId":18446744073709551615,"docLength":1,"tokens":["hund"]})"));
  ASSERT_EQ(compacted.last_doc_id, std::numeric_limits<std::uint64_t>::max());
  Result<full::FullIndexFile> decoded = full::decode_full_index_file(
      render_compacted(compacted, "2.5.49", "2026-03-01T10:15:30+00:00"));
  ASSERT_TRUE(decoded) << decoded.error().text;
  // The merge kept 18446744073709551615; the file gets the signed maximum, 9223372036854775807.
  EXPECT_EQ(decoded->last_doc_id, std::numeric_limits<std::int64_t>::max());
  // Only lastDocId is capped: postings and lengths must come back with the id unchanged.
  EXPECT_EQ(decoded->index, compacted.index);
}

TEST(FsiLogCompactionTest, CompactionFoldsTheLogIntoAFileTheLoadAccepts) {
  TempDir dir;
  const stdfs::path log = dir.path() / "full-index-log.jsonl";
  // Document 3 has a twig position and document 4 has none, so docLocations may list only 3 below.
  write_file(log, line(R"({"docId":3,"docLength":1,"tokens":["hund"],"twigId":0,"twigPos":3})") +
                      line(R"({"docId":4,"docLength":2,"tokens":["hund","katze"]})"));
  log::Capture capture;
  Result<CompactionCounts> counts = rt::testing::run(compact_fsi_log(dir.path()));
  ASSERT_TRUE(counts) << counts.error().text;
  EXPECT_EQ(*counts, (CompactionCounts{2, 0, 2}));
  EXPECT_TRUE(capture.contains("[FSI-DISK] Compacted log: 2 applied, 0 skipped, 2 total docs"));
  EXPECT_EQ(read_file(log), "");

  Result<json::Node> file = json::parse_ordered(read_file(dir.path() / "full-index.json"));
  ASSERT_TRUE(file);
  std::vector<std::string> keys;
  for (const json::Member& member : file->members) keys.push_back(member.key);
  EXPECT_THAT(keys, ElementsAre("avgDocLength", "docLengths", "docLocations", "idf", "inverted",
                                "lastDocId", "persistedAt", "stripSemantics", "tenantId",
                                "totalDocs", "version"));
  const json::Value value = json::to_value(*file);
  EXPECT_EQ(value.at("tenantId"), "");
  EXPECT_EQ(value.at("stripSemantics"), "v3");
  // Spells out the package version and the suffix, so a version bump has to change this line as
  // well.
  EXPECT_EQ(value.at("version"), "2.5.49-fullindex-v2");
  EXPECT_EQ(json::dump(value.at("docLocations")), R"([[3,{"twigId":0,"twigPos":3}]])");

  Result<std::optional<FullSearchIndex>> loaded =
      rt::testing::run(full::load_full_index_async(dir.path()));
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->total_docs, 2u);
  EXPECT_THAT((*loaded)->inverted.at("hund"), ElementsAre(3u, 4u));
}

TEST(FsiLogCompactionTest, AFailedCompactionChangesNoFile) {
  TempDir dir;
  // A directory under the base file's name makes the very first read fail, before anything is
  // merged or written.
  stdfs::create_directory(dir.path() / "full-index.json");
  write_file(dir.path() / "full-index-log.jsonl", line(R"({"docId":3,"docLength":1})"));
  Result<CompactionCounts> counts = rt::testing::run(compact_fsi_log(dir.path()));
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().text, "compact read base: Is a directory");
  EXPECT_EQ(read_file(dir.path() / "full-index-log.jsonl"), line(R"({"docId":3,"docLength":1})"));
}

// ---- one directory, many writers ----

// Appends `count` documents from `first` on, one call each.
asio::awaitable<void> append_each(stdfs::path dir, window::DocId first, int count) {
  for (int i = 0; i < count; ++i) {
    // A new list for each round, since a successful append empties it.
    std::vector<FsiDoc> docs = {doc(first + static_cast<window::DocId>(i), {"hund"})};
    // No guard is passed, so the call finds the table's guard for the directory, the one the other
    // tasks share.
    Result<std::uint64_t> appended = co_await append_fsi_log(dir, docs);
    // EXPECT and not ASSERT, because a failing ASSERT uses a plain return, which a coroutine does
    // not allow.
    EXPECT_TRUE(appended) << appended.error().text;
  }
}

asio::awaitable<void> compact_times(stdfs::path dir, int times) {
  // Zero rounds end at once; the race test uses that to leave a workload out.
  for (int i = 0; i < times; ++i) {
    Result<CompactionCounts> counts = co_await compact_fsi_log(dir);
    EXPECT_TRUE(counts) << counts.error().text;
  }
}

// Persists an index holding only document 0: what a core whose index was shared while the
// others arrived would save.
asio::awaitable<void> persist_times(stdfs::path dir, int times) {
  FullSearchIndex base;
  full::add_full_document(base, "hund", 0, 0, 0);
  // The same snapshot is saved in each round and never learns of the appended documents, so they
  // must survive the persist by other means.
  auto snapshot = std::make_shared<const FullSearchIndex>(std::move(base));
  for (int i = 0; i < times; ++i) {
    Status written = co_await full::persist_full_search_index(dir, "team_01", snapshot);
    EXPECT_TRUE(written) << written.error().text;
  }
}

TEST(FsiDirectoryGuardTest, AppendsRacingCompactionsOrPersistsLoseNoDocument) {
  constexpr int kWriters = 6;
  constexpr int kEach = 15;
  const struct {
    std::string_view name;
    int compactions;
    int persists;
  } cases[] = {{"compactions", 8, 0}, {"persists", 0, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    rt::testing::run(
        [](stdfs::path d, int compactions, int persists) -> asio::awaitable<void> {
          auto executor = co_await asio::this_coro::executor;
          // Document 0 first, so every file any writer leaves holds at least one term.
          co_await persist_times(d, 1);
          // Lives in this coroutine's frame while the tasks hold its address, so the frame must
          // wait for all of them.
          std::atomic<int> done{0};
          for (int w = 0; w < kWriters; ++w) {
            // State is passed as parameters, which the coroutine frame keeps; captures would go
            // with the temporary closure. Writer 2 starts at 1 + 2 * 15 = 31 and covers 31 to 45.
            rt::spawn(executor,
                      [](stdfs::path d, window::DocId first,
                         std::atomic<int>* done) -> asio::awaitable<void> {
                        co_await append_each(d, first, kEach);
                        done->fetch_add(1);
                      }(d, 1 + static_cast<window::DocId>(w) * kEach, &done));
          }
          // Spawned even with zero rounds, so that the number of finishing tasks is the same in
          // both cases.
          rt::spawn(executor,
                    [](stdfs::path d, int n, std::atomic<int>* done) -> asio::awaitable<void> {
                      co_await compact_times(d, n);
                      done->fetch_add(1);
                    }(d, compactions, &done));
          rt::spawn(executor,
                    [](stdfs::path d, int n, std::atomic<int>* done) -> asio::awaitable<void> {
                      co_await persist_times(d, n);
                      done->fetch_add(1);
                    }(d, persists, &done));
          co_await rt::testing::wait_until([&done] { return done.load() == kWriters + 2; });
        }(dir.path(), c.compactions, c.persists),
        4, 4);
    Result<std::optional<FullSearchIndex>> loaded =
        rt::testing::run(full::load_full_index_async(dir.path()));
    ASSERT_TRUE(loaded && loaded->has_value());
    std::vector<window::DocId> missing;
    // The <= takes in the last id: 0 comes from the first persist and 1 to 90 from the writers.
    for (window::DocId id = 0; id <= kWriters * kEach; ++id) {
      if (!(*loaded)->doc_lengths.contains(id)) missing.push_back(id);
    }
    EXPECT_THAT(missing, ::testing::IsEmpty());
    // 6 * 15 + 1 = 91. A document counted from both base and log would raise this total without
    // showing up as missing.
    EXPECT_EQ((*loaded)->total_docs, static_cast<std::uint64_t>(kWriters * kEach + 1));
  }
}

TEST(FsiDirectoryGuardTest, NothingIsWrittenThroughARetiredGuard) {
  TempDir dir;
  // Kept here because retire() takes the directory out of the table; a call without a guard would
  // look up another one.
  const window::dir_guard::DirGuard guard = window::dir_guard::guard_for(dir.path());
  rt::testing::run(
      [](stdfs::path d, window::dir_guard::DirGuard g) -> asio::awaitable<void> {
        co_await window::dir_guard::retire(d, g);
        EXPECT_FALSE(window::dir_guard::registered(d));
        std::vector<FsiDoc> docs = {doc(5, {"hund"})};
        Result<std::uint64_t> appended = co_await append_fsi_log(d, docs, g);
        // A retired directory is reported as success with a count of 0, not as an error, and the
        // list is emptied all the same.
        EXPECT_TRUE(appended && *appended == 0u);
        EXPECT_TRUE(docs.empty());
        FullSearchIndex index;
        full::add_full_document(index, "hund", 0, 0, 0);
        Status persisted = co_await full::persist_full_search_index(
            d, "team_01", std::make_shared<const FullSearchIndex>(index), {}, g);
        EXPECT_TRUE(persisted);
        Result<CompactionCounts> compacted = co_await compact_fsi_log(d, g);
        EXPECT_TRUE(compacted);
        auto executor = co_await asio::this_coro::executor;
        window::WindowIndex window;
        window::add_window_document(window, "hund", 0);
        // Hands back no result here, so only the empty directory at the end shows whether it
        // wrote.
        window::spawn_window_persist(executor, d, "team_01",
                                     std::make_shared<const window::WindowIndex>(window), 0, 1, 30,
                                     g);
        // The window task queues on the guard behind nothing; once this task holds it, it has run.
        co_await rt::testing::yield();
        window::dir_guard::DirLock::Guard held = co_await g->lock();
        EXPECT_TRUE(held->retired);
      }(dir.path(), guard),
      1, 2);
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
  // A later core of the directory gets a fresh guard.
  const window::dir_guard::DirGuard fresh = window::dir_guard::guard_for(dir.path());
  EXPECT_NE(fresh, guard);
  EXPECT_FALSE(fresh->try_lock().value()->retired);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::search::full
