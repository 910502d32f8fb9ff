/*
 * Checks how a core comes to hold a full search index that covers its messages: by keeping the one
 * in memory, completing it from pending documents, loading the saved file, or building from the
 * twig files. The fixtures share one tiny corpus, documents 0 and 2, so a case is described by
 * which of the two each source holds. Two table tests prepare a core in a temporary directory, run
 * the call and tell the route taken from the exact log lines or from the returned route. The later
 * tests cover an index without terms, a failed build, and two interleavings forced by holding the
 * build semaphore or the directory guard until the other coroutines are seen waiting.
 */
#include "tenant/full_index.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "rt/testing.hpp"
#include "search/full/index.hpp"
#include "search/full/index_log.hpp"
#include "search/full/persist.hpp"
#include "tenant/testing.hpp"

namespace velk::tenant {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
using search::full::FsiDoc;
using search::full::FullSearchIndex;
using test_support::ScopedEnv;
using testing::TempDir;
using Level = spdlog::level::level_enum;

// The expected log lines below spell this id out, so a new value has to be put there too.
constexpr std::string_view kCoreId = "team_01";

// Three messages, the second without a token: a build gives docs 0 and 2 with the five terms
// hund, bellt, laut, katze and schläft.
constexpr std::string_view kFirstLines =
    "{\"content\":\"Der Hund bellt laut\",\"twigId\":0,\"twigPos\":0}\n"
    "{\"content\":\"ok\",\"twigId\":0,\"twigPos\":1}\n";
// Kept apart from the first lines so that a case can leave it out of the twig file and supply
// document 2 through the pending list alone.
constexpr std::string_view kLastLine =
    "{\"content\":\"Die Katze schläft\",\"twigId\":0,\"twigPos\":2}\n";

// Has to equal what the build makes of kLastLine, as cases mix both sources. The id is 2, not 1,
// because the tokenless "ok" line still takes a position; the length is 2 because "Die" gives no
// token.
FsiDoc last_doc() {
  return FsiDoc{
      .tokens = {"katze", "schläft"}, .doc_id = 2, .twig_id = 0, .twig_pos = 2, .doc_length = 2};
}

// Matches document 0 of index_of, so queuing it beside a resident index gives a duplicate the code
// under test has to recognise by its id.
FsiDoc first_doc() {
  return FsiDoc{.tokens = {"hund", "bellt", "laut"},
                .doc_id = 0,
                .twig_id = 0,
                .twig_pos = 0,
                .doc_length = 3};
}

// Doc 0 alone, or docs 0 and 2, as the build makes them.
FullSearchIndex index_of(bool with_last) {
  FullSearchIndex index;
  search::full::add_full_document(index, "Der Hund bellt laut", 0, 0, 0);
  if (with_last) search::full::add_full_document(index, "Die Katze schläft", 2, 0, 2);
  // The average is set by hand to fit the documents added: (3 + 2) / 2 = 2.5 with both, 3 / 1 =
  // 3.0 with the first alone.
  index.avg_doc_length = with_last ? 2.5 : 3.0;
  return index;
}

// The parent directories are made first because an output stream does not create them. The stream
// is a temporary, so the file is flushed and closed before the function returns and the code under
// test can read it at once.
void write_file(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Writes only the index file, through the production renderer, and no log beside it; what a later
// load adds to these documents comes from elsewhere.
void store(const stdfs::path& root, const FullSearchIndex& index) {
  const search::full::FullIndexFileFields fields{.program_version = "1.0.0",
                                                 .tenant_id = kCoreId,
                                                 .persisted_at = "2024-01-01T00:00:00+00:00"};
  write_file(root / "full-index.json", search::full::render_full_index_file(index, fields));
}

// Documents of the index the core's files hold now; nothing when there is no file.
std::optional<std::uint64_t> stored_docs(const stdfs::path& root) {
  if (!stdfs::exists(root / "full-index.json")) return std::nullopt;
  // The log is read along with the file, so a document that was only appended counts as stored as
  // well.
  Result<std::optional<FullSearchIndex>> loaded = search::full::load_full_search_index(
      root / "full-index.json", root / search::full::kFullIndexLogFileName);
  // A file that cannot be loaded counts as 0, which differs from the missing file's empty result;
  // no case expects 0, so a broken file cannot pass for an absent one.
  if (!loaded || !*loaded) return 0;
  return (*loaded)->total_docs;
}

// Both messages in the twig file, only the first in "full-index.json".
void hold_both_store_first(Core& core) {
  write_file(core.paths.twigs / "twig_000000.jsonl",
             std::string(kFirstLines) + std::string(kLastLine));
  store(core.paths.root, index_of(false));
  // Counts messages with tokens, not lines: the file has three lines, but "ok" has none. The saved
  // index with its one document is therefore one short.
  core.messages.tokenizable_count = 2;
}

// Equality lets whole log sequences be compared by the matchers, and the stream operator makes a
// mismatch print as level and text.
struct Line {
  Level level;
  std::string text;
  friend bool operator==(const Line&, const Line&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Line& l) {
    return out << spdlog::level::to_string_view(l.level).data() << " " << l.text;
  }
};

// Lines of other loggers are dropped and the order is kept, so a test can demand the exact
// sequence without depending on what other modules log.
std::vector<Line> tenant_lines(const log::Capture& capture) {
  std::vector<Line> out;
  for (const log::CapturedLine& l : capture.lines()) {
    if (l.logger == "velk_core::tenant") out.push_back({l.level, l.text});
  }
  return out;
}

const Line kBuilding{Level::info, "[tenant] Building full search index from twigs for team_01"};
const Line kBuilt{Level::info, "[tenant] Built search index for team_01: 2 docs, 5 terms"};
// Also expected where the file holds document 0 alone and document 2 is pending: the counts are
// those after the pending documents joined.
const Line kLoaded{Level::info,
                   "[tenant] Loaded search index from disk for team_01: 2 docs, 5 terms"};

// The two numbers may be equal, as in stale(2, 2): the mark, not a shortfall, forces the rebuild.
Line stale(int docs, int count) {
  return {Level::warn, "[tenant] Index stale: " + std::to_string(docs) + " docs vs " +
                           std::to_string(count) + " twig lines, rebuilding"};
}

// `pending` counts only the queued documents the index lacks. With documents 0 and 2 both queued
// and 0 resident, the line reads 1 resident + 1 pending -> 2 docs.
Line delta(int resident, int pending, int docs) {
  return {Level::info, "[tenant] R276-F3 delta rebuild for team_01: " + std::to_string(resident) +
                           " resident + " + std::to_string(pending) + " pending -> " +
                           std::to_string(docs) + " docs (no disk I/O)"};
}

// As above, duplicates do not count: with document 0 both resident and queued the line reads 1 + 0
// < 2.
Line insufficient(int resident, int pending, int needed) {
  return {Level::info, "[tenant] R276-F3 delta insufficient for team_01: " +
                           std::to_string(resident) + " + " + std::to_string(pending) + " < " +
                           std::to_string(needed) + " — falling back to disk/rebuild"};
}

// Which documents an index holds: kFirst stands for document 0, kBoth for 0 and 2. Callers turn it
// into index_of(held == Held::kBoth), so kNone has to be handled before that.
enum class Held : std::uint8_t { kNone, kFirst, kBoth };

// VELK_INDEX_PERSIST for index persistence on (unset) or off.
std::optional<std::string> persist_setting(bool on) {
  // The second branch names the optional type because nullopt and a string literal have no common
  // type.
  return on ? std::nullopt : std::optional<std::string>("0");
}

// Not zero, so a stamp reset to 0 is told apart from one left alone, and far below any present
// clock reading in milliseconds, so a fresh stamp is greater.
constexpr std::uint64_t kEarlierAccess = 7;

// Each row runs on its own directory and core. The defaults describe a core with nothing in
// memory, nothing pending and no saved file, whose twig file holds every message; a row names only
// what differs.
TEST(EnsureFullIndexTest, KeepsLoadsOrBuildsTheIndexByTable) {
  struct Case {
    const char* name;
    Held resident = Held::kNone;
    bool resident_shared = false;  // a reader holds the resident index
    bool pending_last = false;     // doc 2 waits in the pending list
    bool pending_first = false;    // doc 0 waits too, whether or not the resident index has it
    Held stored = Held::kNone;     // full-index.json before the call
    // When false, the files alone yield one document of the two counted, and the other can come
    // only from the pending list.
    bool twig_has_last = true;
    bool persist = true;
    bool stale = false;
    // The complete sequence in order; left empty, the call must log nothing under the tenant
    // logger.
    std::vector<Line> logs = {};
    bool same_index = false;  // the resident index object is still the core's
    // Whether the call itself moves the access time. In these rows that goes with a build;
    // keeping, completing or loading an index leaves the time as it was.
    bool stamped = false;
    // Empty means there must be no file afterwards, which is how the rows that complete a resident
    // index show that nothing was written.
    std::optional<std::uint64_t> stored_after = std::nullopt;
  };
  // Initializers have to follow the order of the members, hence pending_last before pending_first.
  // Where pending documents complete a stored index, 1 + 1 reaches the needed 2 in memory, yet the
  // file still holds 1 afterwards.
  const Case cases[] = {
      {.name = "a complete resident index is kept as it is",
       .resident = Held::kBoth,
       .same_index = true},
      {.name = "a short resident index is dropped, rebuilt and written back",
       .resident = Held::kFirst,
       .logs = {insufficient(1, 0, 2), kBuilding, kBuilt},
       .stamped = true,
       .stored_after = 2},
      {.name = "pending documents complete a resident index in place",
       .resident = Held::kFirst,
       .pending_last = true,
       .logs = {delta(1, 1, 2)},
       .same_index = true},
      {.name = "pending documents complete a shared resident index on a copy",
       .resident = Held::kFirst,
       .resident_shared = true,
       .pending_last = true,
       .logs = {delta(1, 1, 2)}},
      // The append path adds a message to an index it alone holds and queues it for the log as
      // well: a pending document the index holds already must not count towards what it lacks.
      {.name = "a pending document the resident index holds does not complete it",
       .resident = Held::kFirst,
       .pending_first = true,
       .logs = {insufficient(1, 0, 2), kBuilding, kBuilt},
       .stamped = true,
       .stored_after = 2},
      {.name = "a pending document a shared resident index holds does not complete its copy",
       .resident = Held::kFirst,
       .resident_shared = true,
       .pending_first = true,
       .logs = {insufficient(1, 0, 2), kBuilding, kBuilt},
       .stamped = true,
       .stored_after = 2},
      {.name = "of the pending documents only the one it lacks completes the resident index",
       .resident = Held::kFirst,
       .pending_last = true,
       .pending_first = true,
       .logs = {delta(1, 1, 2)},
       .same_index = true},
      {.name = "a complete stored index is loaded, not stamped",
       .stored = Held::kBoth,
       .logs = {kLoaded},
       .stored_after = 2},
      {.name = "pending documents complete a stored index",
       .pending_last = true,
       .stored = Held::kFirst,
       .logs = {kLoaded},
       .stored_after = 1},
      {.name = "a short stored index is rebuilt and rewritten",
       .stored = Held::kFirst,
       .logs = {kBuilding, kBuilt},
       .stamped = true,
       .stored_after = 2},
      {.name = "without index persistence the file is not read",
       .stored = Held::kBoth,
       .persist = false,
       .logs = {kBuilding, kBuilt},
       .stamped = true,
       .stored_after = 2},
      {.name = "without index persistence the file is not written",
       .stored = Held::kFirst,
       .persist = false,
       .logs = {kBuilding, kBuilt},
       .stamped = true,
       .stored_after = 1},
      {.name = "a pending document whose twig line is not written yet joins the build",
       .pending_last = true,
       .twig_has_last = false,
       .logs = {kBuilding, kBuilt},
       .stamped = true,
       .stored_after = 2},
      {.name = "the stale mark forbids the resident index and is cleared by the build",
       .resident = Held::kBoth,
       .stale = true,
       .logs = {stale(2, 2), kBuilding, kBuilt},
       .stamped = true,
       .stored_after = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared first and so destroyed last, after the core whose paths lie in it.
    TempDir data;
    ScopedEnv persist("VELK_INDEX_PERSIST", persist_setting(c.persist));
    Core core(data.path(), std::string(kCoreId));
    std::string twig(kFirstLines);
    if (c.twig_has_last) twig += kLastLine;
    write_file(core.paths.twigs / "twig_000000.jsonl", twig);
    core.messages.tokenizable_count = 2;
    core.indexes.fsi_last_access_ms = kEarlierAccess;
    core.indexes.fsi_stale = c.stale;
    // Document 0 is queued before document 2, which keeps the list in ascending order of ids.
    if (c.pending_first) core.indexes.pending_fsi_docs.push_back(first_doc());
    if (c.pending_last) core.indexes.pending_fsi_docs.push_back(last_doc());
    // A second owner of the resident index when the row asks for one. It has to live through the
    // call, since it is this reference that rules out a change in place.
    search::full::FullIndexSnapshot reader;
    if (c.resident != Held::kNone) {
      // make_shared matters here: it puts the index and its control block in one allocation, which
      // the weak pointer below then keeps. An index allocated separately would have its storage
      // freed with the last owner.
      core.indexes.full_index =
          std::make_shared<FullSearchIndex>(index_of(c.resident == Held::kBoth));
      if (c.resident_shared) reader = core.indexes.full_index;
    }
    // Used only to compare addresses and never dereferenced, since the call may drop the index.
    // When there was none it is null and cannot equal the result, which is asserted to be set.
    const FullSearchIndex* resident = core.indexes.full_index.get();
    // Keeps the resident index's storage allocated without sharing the index, so a replacing
    // index can never be placed at its address and pass for it.
    const std::weak_ptr<const FullSearchIndex> resident_storage = core.indexes.full_index;
    if (c.stored != Held::kNone) store(core.paths.root, index_of(c.stored == Held::kBoth));

    // Starts after the setup, so it holds only what the call logs.
    log::Capture capture;
    Status ensured = rt::testing::run(ensure_full_index(core));

    ASSERT_TRUE(ensured) << ensured.error().text;
    EXPECT_THAT(tenant_lines(capture), ::testing::ElementsAreArray(c.logs));
    ASSERT_NE(core.indexes.full_index, nullptr);
    EXPECT_EQ(core.indexes.full_index->total_docs, 2u);
    EXPECT_EQ(core.indexes.full_index->doc_lengths.size(), 2u);
    // Only document 2 has this term, so its presence shows that the missing message arrived and
    // that document 0 was not merely counted twice.
    EXPECT_TRUE(core.indexes.full_index->inverted.contains("katze"));
    EXPECT_EQ(core.indexes.full_index.get() == resident, c.same_index);
    if (c.stamped) {
      EXPECT_GT(core.indexes.fsi_last_access_ms, kEarlierAccess);
    } else {
      EXPECT_EQ(core.indexes.fsi_last_access_ms, kEarlierAccess);
    }
    EXPECT_FALSE(core.indexes.fsi_stale);
    // Reads the disk directly, so it also works in the rows that switch persistence off.
    EXPECT_EQ(stored_docs(core.paths.root), c.stored_after);
    // The list still goes to the log; a reader keeps the index it took.
    EXPECT_EQ(core.indexes.pending_fsi_docs.size(),
              (c.pending_first ? 1u : 0u) + (c.pending_last ? 1u : 0u));
    if (reader) {
      // Sharing is used only with a one-document resident index: the reader must still see 1 while
      // the core's index has 2.
      EXPECT_EQ(reader->total_docs, 1u);
    }
  }
}

TEST(MaterializeFullIndexTest,
     ASavedIndexIsUsedOnlyWhenItHoldsDocumentsAndWithThePendingOnesCoversTheCore) {
  // Both messages are in the twig file; the core counts 2. A resident index with documents is
  // completed from the pending ones when they suffice, else the saved file is tried.
  struct Case {
    const char* name;
    Held resident = Held::kNone;
    std::optional<Held> stored = std::nullopt;  // kNone: a file of an index without documents
    bool pending_first = false;
    bool pending_last = false;
    bool persist = true;
    // Rows that name no route expect a build.
    FullIndexRoute route = FullIndexRoute::kBuilt;
  };
  // An empty saved index is passed over even though 0 + 2 pending would cover the core. A resident
  // index that pending documents complete wins over a saved one that already covers everything, as
  // the kDelta row shows.
  const Case cases[] = {
      {.name = "a saved index covering the core",
       .stored = Held::kBoth,
       .route = FullIndexRoute::kLoaded},
      {.name = "a saved index one short, the last message pending",
       .stored = Held::kFirst,
       .pending_last = true,
       .route = FullIndexRoute::kLoaded},
      {.name = "a saved index one short", .stored = Held::kFirst},
      {.name = "a saved index without documents, every message pending",
       .stored = Held::kNone,
       .pending_first = true,
       .pending_last = true},
      {.name = "no saved index, the last message pending", .pending_last = true},
      {.name = "a saved index covering the core, persistence off",
       .stored = Held::kBoth,
       .persist = false},
      {.name = "a resident index one short, the last message pending",
       .resident = Held::kFirst,
       .stored = Held::kBoth,
       .pending_last = true,
       .route = FullIndexRoute::kDelta},
      {.name = "a resident index one short, a saved one covering the core",
       .resident = Held::kFirst,
       .stored = Held::kBoth,
       .route = FullIndexRoute::kLoaded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    ScopedEnv persist("VELK_INDEX_PERSIST", persist_setting(c.persist));
    Core core(data.path(), std::string(kCoreId));
    write_file(core.paths.twigs / "twig_000000.jsonl",
               std::string(kFirstLines) + std::string(kLastLine));
    core.messages.tokenizable_count = 2;
    if (c.stored) {
      store(core.paths.root,
            *c.stored == Held::kNone ? FullSearchIndex() : index_of(*c.stored == Held::kBoth));
    }
    if (c.resident != Held::kNone) {
      core.indexes.full_index =
          std::make_shared<FullSearchIndex>(index_of(c.resident == Held::kBoth));
    }
    if (c.pending_first) core.indexes.pending_fsi_docs.push_back(first_doc());
    if (c.pending_last) core.indexes.pending_fsi_docs.push_back(last_doc());

    // The call works from the source taken from the core and returns its result without installing
    // it, so the checks below look at `made` and at the core separately.
    Result<MaterializedFullIndex> made =
        rt::testing::run(materialize_full_index(full_index_source(core)));

    ASSERT_TRUE(made) << made.error().text;
    EXPECT_EQ(made->route, c.route);
    ASSERT_NE(made->index, nullptr);
    EXPECT_EQ(made->index->total_docs, 2u);
    // An exact match, so document 2 listed twice, once from the twig file or saved index and once
    // from the pending list, would fail.
    EXPECT_THAT(made->index->inverted.at("katze"), ::testing::ElementsAre(2u));
    EXPECT_THAT(made->index->inverted.at("hund"), ::testing::ElementsAre(0u));
    // The core is the caller's to change.
    EXPECT_EQ(core.indexes.full_index == nullptr, c.resident == Held::kNone);
    if (core.indexes.full_index) {
      // No row starts with a complete resident index, so 1 is right for each; it shows that the
      // kDelta route completes a copy and leaves the original alone.
      EXPECT_EQ(core.indexes.full_index->total_docs, 1u);
    }
  }
}

TEST(EnsureFullIndexTest, AnIndexWithoutTermsIsBuiltButNotWritten) {
  TempDir data;
  ScopedEnv persist("VELK_INDEX_PERSIST", std::nullopt);
  Core core(data.path(), std::string(kCoreId));
  // The single message has no token. The result is an index object with nothing in it, not a null
  // pointer, and no file appears although persistence is on.
  write_file(core.paths.twigs / "twig_000000.jsonl", "{\"content\":\"ok\"}\n");
  log::Capture capture;

  Status ensured = rt::testing::run(ensure_full_index(core));

  ASSERT_TRUE(ensured) << ensured.error().text;
  EXPECT_THAT(tenant_lines(capture),
              ::testing::ElementsAre(
                  kBuilding,
                  Line{Level::info, "[tenant] Built search index for team_01: 0 docs, 0 terms"}));
  ASSERT_NE(core.indexes.full_index, nullptr);
  EXPECT_EQ(core.indexes.full_index->total_docs, 0u);
  EXPECT_FALSE(stdfs::exists(core.paths.root / "full-index.json"));
}

TEST(EnsureFullIndexTest, AFailedBuildReturnsItsTextAndLeavesNoIndexNorPermitTaken) {
  TempDir data;
  ScopedEnv persist("VELK_INDEX_PERSIST", std::nullopt);
  Core core(data.path(), std::string(kCoreId));
  hold_both_store_first(core);
  // Memory and file both hold one document of two and nothing is pending, so neither suffices and
  // the call has to go on to the build.
  core.indexes.full_index = std::make_shared<FullSearchIndex>(index_of(false));
  // The semaphore is shared by the whole process, so the count is compared with its value before
  // the call rather than with a fixed number.
  const std::size_t permits = search::full::fsi_build_semaphore().available();

  Status ensured = Status{};
  {
    // The fault is confined to this block; the checks after it run with the pool working again.
    rt::testing::ScopedBlockingFault fault("pool down");
    ensured = rt::testing::run(ensure_full_index(core));
  }

  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().text, "build_full_index join: pool down");
  // The short index is dropped before its replacement exists, so after a failed build the core has
  // none at all.
  EXPECT_EQ(core.indexes.full_index, nullptr);
  EXPECT_EQ(search::full::fsi_build_semaphore().available(), permits);
}

// Every permit taken elsewhere: the build waits in line, and starts once one is returned.
TEST(EnsureFullIndexTest, ABuildWaitsForAPermitOfTheProcessWideBound) {
  TempDir data;
  // With persistence off no saved file is tried, and the call goes straight to the build that
  // needs a permit.
  ScopedEnv persist("VELK_INDEX_PERSIST", "0");
  Core core(data.path(), std::string(kCoreId));
  write_file(core.paths.twigs / "twig_000000.jsonl",
             std::string(kFirstLines) + std::string(kLastLine));
  core.messages.tokenizable_count = 2;
  rt::AsyncSemaphore& semaphore = search::full::fsi_build_semaphore();
  const std::size_t permits = semaphore.available();
  log::Capture capture;
  std::atomic<bool> done = false;
  Status ensured = Status{};

  rt::testing::run([](Core* core, rt::AsyncSemaphore* semaphore, std::size_t permits,
                      const log::Capture* capture, std::atomic<bool>* done,
                      Status* ensured) -> asio::awaitable<void> {
    std::vector<rt::AsyncSemaphore::Permit> taken;
    // Loops over the count read beforehand, because available() falls with each permit taken.
    for (std::size_t i = 0; i < permits; ++i) {
      rt::AsyncSemaphore::Permit permit = co_await semaphore->acquire();
      taken.push_back(std::move(permit));
    }
    auto executor = co_await asio::this_coro::executor;
    // The coroutine takes its pointers as parameters, which are copied into its frame. Captures
    // would live in the lambda object, a temporary gone after this statement while the coroutine
    // still runs.
    rt::spawn(executor,
              [](Core* core, std::atomic<bool>* done, Status* ensured) -> asio::awaitable<void> {
                *ensured = co_await ensure_full_index(*core);
                // Set after the status is written, so whoever sees the flag can read the status.
                done->store(true);
              }(core, done, ensured));
    // Only once the build is known to stand in line do the next two checks mean anything; before
    // that, silence could just mean it had not started.
    co_await rt::testing::wait_until([semaphore] { return semaphore->waiting() == 1; });
    EXPECT_TRUE(tenant_lines(*capture).empty());
    EXPECT_FALSE(done->load());
    // Destroying one permit returns it, and one is enough for the build. The others go back when
    // the vector ends with this coroutine.
    taken.pop_back();
    co_await rt::testing::wait_until([done] { return done->load(); });
  }(&core, &semaphore, permits, &capture, &done, &ensured));

  ASSERT_TRUE(ensured) << ensured.error().text;
  EXPECT_THAT(tenant_lines(capture), ::testing::ElementsAre(kBuilding, kBuilt));
  ASSERT_NE(core.indexes.full_index, nullptr);
  EXPECT_EQ(core.indexes.full_index->total_docs, 2u);
  EXPECT_EQ(semaphore.available(), permits);
}

// A flush has taken doc 2 from the core and waits for the directory guard to append it while the
// load holds the guard: the loaded index counts it, as the line it is about to become, instead of
// falling short of the core and being built again.
TEST(EnsureFullIndexTest, ALoadCountsTheDocumentsAFlushTookButHasNotAppendedYet) {
  TempDir data;
  ScopedEnv persist("VELK_INDEX_PERSIST", std::nullopt);
  Core core(data.path(), std::string(kCoreId));
  hold_both_store_first(core);
  // Stands in for the state a flush leaves behind: document 2 is in `taken`, the pending list is
  // empty, and the mark says an append is under way.
  core.indexes.fsi_flushing = true;
  std::vector<FsiDoc> taken = {last_doc()};
  log::Capture capture;
  std::atomic<int> finished = 0;
  Status ensured = Status{};
  Result<std::uint64_t> appended = std::uint64_t{0};

  rt::testing::run([](Core* core, std::vector<FsiDoc>* taken, std::atomic<int>* finished,
                      Status* ensured, Result<std::uint64_t>* appended) -> asio::awaitable<void> {
    search::window::dir_guard::DirLock& guard = *core->dir_guard;
    // An optional, so that the guard can be released at a chosen moment instead of at the end of
    // the scope.
    std::optional<search::window::dir_guard::DirLock::Guard> held;
    held.emplace(co_await guard.lock());
    auto executor = co_await asio::this_coro::executor;
    rt::spawn(executor,
              [](Core* core, std::atomic<int>* finished, Status* ensured) -> asio::awaitable<void> {
                *ensured = co_await ensure_full_index(*core);
                finished->fetch_add(1);
              }(core, finished, ensured));
    // The load has to be waiting before the append is started; this fixes their order in line,
    // with the load first.
    co_await rt::testing::wait_until([&guard] { return guard.waiting() == 1; });
    rt::spawn(executor,
              [](Core* core, std::vector<FsiDoc>* taken, std::atomic<int>* finished,
                 Result<std::uint64_t>* appended) -> asio::awaitable<void> {
                *appended = co_await search::full::append_fsi_log(core->paths.root, *taken,
                                                                  core->dir_guard);
                finished->fetch_add(1);
              }(core, taken, finished, appended));
    // Releasing the guard earlier could let the load finish before the append had even queued, and
    // the case would not arise.
    co_await rt::testing::wait_until([&guard] { return guard.waiting() == 2; });
    held.reset();
    // Both coroutines write through pointers into the test's frame, so the run must not end before
    // both have finished.
    co_await rt::testing::wait_until([finished] { return finished->load() == 2; });
  }(&core, &taken, &finished, &ensured, &appended));

  ASSERT_TRUE(ensured) << ensured.error().text;
  ASSERT_TRUE(appended) << appended.error().text;
  // A single load line with 2 docs, although the saved file held 1: there was no build.
  EXPECT_THAT(tenant_lines(capture), ::testing::ElementsAre(kLoaded));
  ASSERT_NE(core.indexes.full_index, nullptr);
  EXPECT_EQ(core.indexes.full_index->total_docs, 2u);
  EXPECT_THAT(core.indexes.full_index->inverted.at("katze"), ::testing::ElementsAre(2u));
  // Document 0 comes from the index file and document 2 from the log the append wrote.
  EXPECT_EQ(stored_docs(core.paths.root), 2u);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
