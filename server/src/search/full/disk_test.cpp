/*
 * Exercises a core directory's saved full search index end to end: the JSON file, its append log,
 * and the persist, append and compaction steps that move documents between the two. Most tests put
 * an index or hand-written JSON into a temporary directory, run one operation, then read the files
 * back or load them again, because what the next load sees is what has to hold. Coroutine
 * operations are driven to completion by rt::testing::run. The first half covers the file format,
 * replay and persist; the second covers appends and compaction, then races writers on one
 * directory and finally checks that a retired guard stops them.
 */
#include "search/full/disk.hpp"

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
#include "search/window/index_disk.hpp"
#include "twig/twig.hpp"

namespace velk::search::full {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::Pair;

// Binary mode keeps the bytes exact for literal comparison. A file that cannot be opened yields an
// empty string, so a test for which "missing" and "empty" differ has to check existence as well.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream closes on return, so the bytes are there for the
// operation under test to read.
void write_file(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Fixed, so that the rendered file can be compared byte for byte.
constexpr std::string_view kPersistedAt = "2026-03-01T10:15:30.123+00:00";

// Terms that need escaping, non-ASCII text and a control character, listed out of order.
FullSearchIndex awkward_index() {
  FullSearchIndex index;
  index.inverted = {{"x\ty\x01", {0}}, {"a\"b", {0, 2}}, {"grüße", {2}}};
  // Lengths 3 and 2 agree with the average of 2.5 set below, and the ids have a gap at 1, so an id
  // cannot be mistaken for a position in the list.
  index.doc_lengths = {{2, 3}, {0, 2}};
  index.doc_locations = {{2, {0, 2}}, {0, {0, 0}}};
  index.idf = {{"grüße", 0.5}, {"a\"b", 0.1823215567939546}, {"x\ty\x01", 1.0}};
  index.total_docs = 2;
  index.avg_doc_length = 2.5;
  return index;
}

// The first check pins the exact output, including key order and ascending entries; the second
// decodes those same bytes, so writer and reader cannot drift apart together unnoticed.
TEST(FullIndexFileTest, RenderedBytesAreFixedByTheIndex) {
  FullSearchIndex five;
  // The count deliberately differs from the single entry below: lastDocId must come out as 5 - 1 =
  // 4, derived from totalDocs, and not as the largest doc id, 4100.
  five.total_docs = 5;
  five.avg_doc_length = 1.0;
  five.inverted = {{"hund", {4100}}};
  five.doc_lengths = {{4100, 1}};
  five.doc_locations = {{4100, {2, 4}}};
  five.idf = {{"hund", 2.0}};
  FullSearchIndex uncountable;
  // Here totalDocs - 1 would be 18446744073709551614, which does not fit the signed 64-bit
  // lastDocId the decoder accepts, so the writer has to cap it at 9223372036854775807.
  uncountable.total_docs = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string_view name;
    FullSearchIndex index;
    std::string_view bytes;
  } cases[] = {
      {"escaped and non-ASCII terms", awkward_index(),
       R"({"version":"2.5.49-fullindex-v2","stripSemantics":"v3","tenantId":"team_01",)"
       R"("persistedAt":"2026-03-01T10:15:30.123+00:00","totalDocs":2,"avgDocLength":2.5,)"
       R"("lastDocId":1,"inverted":[["a\"b",[0,2]],["grüße",[2]],["x\ty\u0001",[0]]],)"
       R"("docLengths":[[0,2],[2,3]],"docLocations":[[0,{"twigId":0,"twigPos":0}],)"
       R"([2,{"twigId":0,"twigPos":2}]],)"
       R"("idf":[["a\"b",0.1823215567939546],["grüße",0.5],["x\ty\u0001",1.0]]})"},
      {"no documents", FullSearchIndex{},
       R"({"version":"2.5.49-fullindex-v2","stripSemantics":"v3","tenantId":"team_01",)"
       R"("persistedAt":"2026-03-01T10:15:30.123+00:00","totalDocs":0,"avgDocLength":0.0,)"
       R"("lastDocId":0,"inverted":[],"docLengths":[],"docLocations":[],"idf":[]})"},
      {"five documents", five,
       R"({"version":"2.5.49-fullindex-v2","stripSemantics":"v3","tenantId":"team_01",)"
       R"("persistedAt":"2026-03-01T10:15:30.123+00:00","totalDocs":5,"avgDocLength":1.0,)"
       R"("lastDocId":4,"inverted":[["hund",[4100]]],"docLengths":[[4100,1]],)"
       R"("docLocations":[[4100,{"twigId":2,"twigPos":4}]],"idf":[["hund",2.0]]})"},
      {"a count beyond the signed range: lastDocId as large as it can be", uncountable,
       R"({"version":"2.5.49-fullindex-v2","stripSemantics":"v3","tenantId":"team_01",)"
       R"("persistedAt":"2026-03-01T10:15:30.123+00:00","totalDocs":18446744073709551615,)"
       R"("avgDocLength":0.0,"lastDocId":9223372036854775807,"inverted":[],"docLengths":[],)"
       R"("docLocations":[],"idf":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The renderer appends kFullIndexVersionSuffix to the program version, hence
    // "2.5.49-fullindex-v2" in every expected text.
    const std::string bytes = render_full_index_file(
        c.index,
        {.program_version = "2.5.49", .tenant_id = "team_01", .persisted_at = kPersistedAt});
    EXPECT_EQ(bytes, c.bytes);
    Result<FullIndexFile> decoded = decode_full_index_file(bytes);
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(decoded->strip_semantics, "v3");
    // Whole-index equality also covers the floating-point values, so 0.1823215567939546 must
    // survive printing and parsing without losing a digit.
    EXPECT_EQ(decoded->index, c.index);
  }
}

// The members of a well-formed file, to be varied one at a time.
using Members = std::vector<std::pair<std::string, std::string>>;

// A list of pairs rather than a map, so that order is kept and a key can occur twice. Each value
// is raw JSON text, quotes included. The content is consistent: two documents of lengths 1 and 2,
// average 1.5, lastDocId 1.
Members good_members() {
  return {{"version", R"("2.5.49-fullindex-v2")"},
          {"stripSemantics", R"("v3")"},
          {"tenantId", R"("team_01")"},
          {"persistedAt", R"("2026-03-01T10:15:30+00:00")"},
          {"totalDocs", "2"},
          {"avgDocLength", "1.5"},
          {"lastDocId", "1"},
          {"inverted", R"([["hund",[0,1]]])"},
          {"docLengths", "[[0,1],[1,2]]"},
          {"docLocations", R"([[0,{"twigId":0,"twigPos":0}],[1,{"twigId":0,"twigPos":1}]])"},
          {"idf", R"([["hund",0.5]])"}};
}

// Joins keys and values without escaping or checking either, which lets callers insert values of
// the wrong type.
std::string object_text(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // The text holds just the opening brace before the first member, so a size above 1 means a
    // member precedes this one and a comma is due.
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":{}", key, value);
  }
  return out + "}";
}

// Changes one member of the good file and leaves the others valid, so a failure can be traced to
// that member. A key that is not in good_members() changes nothing, so a misspelled one would test
// the good file.
std::string with(std::string_view key, std::string_view value) {
  Members members = good_members();
  for (auto& member : members) {
    if (member.first == key) member.second = value;
  }
  return object_text(members);
}

// Drops one member, which the decoder must tell apart from a member that is present but null:
// "missing field" against "expected ..., found null".
std::string without(std::string_view key) {
  Members members = good_members();
  std::erase_if(members, [&](const auto& member) { return member.first == key; });
  return object_text(members);
}

// Each refusal must carry a text that names the key and, inside a list, the position of the entry.
// That position is the pair's: a null as the second id of the second pair is reported as
// "inverted[1] ids".
TEST(FullIndexFileTest, LoadRefusesEveryMalformedFileWithItsDecoderText) {
  // One line of text without line breaks, so a stray character after it stands at column size + 1,
  // as the trailing-characters case expects.
  const std::string good = object_text(good_members());
  Members twice = good_members();
  // Adds a second totalDocs at the end with another value; it must be refused instead of silently
  // winning over the first.
  twice.emplace_back("totalDocs", "3");
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {good + "x", fmt::format("trailing characters at line 1 column {}", good.size() + 1)},
      {"[]", "expected struct FullIndexDiskV2, found an array"},
      {without("inverted"), "missing field `inverted` of struct FullIndexDiskV2"},
      {without("lastDocId"), "missing field `lastDocId` of struct FullIndexDiskV2"},
      {object_text(twice), "duplicate field `totalDocs` of struct FullIndexDiskV2"},
      {with("version", "1"), "version: expected a string, found an unsigned integer"},
      {with("stripSemantics", "null"), "stripSemantics: expected a string, found null"},
      {with("totalDocs", "null"), "totalDocs: expected an unsigned integer, found null"},
      {with("totalDocs", "2.0"),
       "totalDocs: expected an unsigned integer, found a floating-point number"},
      {with("totalDocs", "-2"),
       "totalDocs: expected an unsigned integer, found a negative integer"},
      {with("avgDocLength", "null"), "avgDocLength: expected a number, found null"},
      {with("lastDocId", "0.5"),
       "lastDocId: expected a signed 64-bit integer, found a floating-point number"},
      {with("inverted", "{}"), "inverted: expected an array, found an object"},
      {with("inverted", "[5]"), "inverted[0]: expected a pair, found an unsigned integer"},
      {with("inverted", R"([["hund"]])"), "inverted[0]: expected a pair, found an array of 1"},
      {with("inverted", "[[1,[1]]]"),
       "inverted[0] term: expected a string, found an unsigned integer"},
      {with("inverted", R"([["hund",[0]],["katze",[1,null]]])"),
       "inverted[1] ids: expected an unsigned integer, found null"},
      {with("docLengths", "[[0,1.5]]"),
       "docLengths[0] length: expected an unsigned integer, found a floating-point number"},
      {with("docLocations", "[[0,null]]"),
       "docLocations[0]: expected struct window::DiskDocLocation, found null"},
      {with("docLocations", R"([[0,{"twigId":0}]])"),
       "docLocations[0]: missing field `twigPos` of struct window::DiskDocLocation"},
      {with("docLocations", R"([[0,{"twigPos":0}]])"),
       "docLocations[0]: missing field `twigId` of struct window::DiskDocLocation"},
      {with("docLocations", R"([[0,{"twigId":0,"twigId":1,"twigPos":0}]])"),
       "docLocations[0]: duplicate field `twigId` of struct window::DiskDocLocation"},
      {with("idf", R"([["hund",null]])"), "idf[0] weight: expected a number, found null"},
  };
  TempDir dir;
  const stdfs::path file = dir.path() / "full-index.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file, c.text);
    Result<std::optional<FullSearchIndex>> loaded =
        load_full_search_index(file, dir.path() / "full-index-log.jsonl");
    // Stops the test on an unexpected success, because the next line reads error(), which a
    // successful result does not have.
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, "load_full_search_index parse: " + c.error);
  }
}

// The synchronous load reports a missing index file as a failure. The "nothing saved yet" answer
// belongs to load_full_index_async(), which looks for the file before it calls this.
TEST(FullIndexFileTest, LoadFailsOnAFileThatCannotBeRead) {
  TempDir dir;
  const stdfs::path log = dir.path() / "full-index-log.jsonl";
  Result<std::optional<FullSearchIndex>> missing = load_full_search_index(dir.path() / "none", log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "load_full_search_index read: No such file or directory");
  // A directory in the file's place makes the read fail whatever the user's rights, where removed
  // permission bits would not stop a privileged user.
  stdfs::create_directory(dir.path() / "full-index.json");
  Result<std::optional<FullSearchIndex>> directory =
      load_full_search_index(dir.path() / "full-index.json", log);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "load_full_search_index read: Is a directory");
}

// Changes two members at once, which with() cannot. A lastDocId of 40 contradicts totalDocs 2, and
// the load is expected to accept that, since it does not use the value.
std::string other_core_file() {
  Members members = good_members();
  for (auto& member : members) {
    if (member.first == "tenantId") member.second = R"("other")";
    if (member.first == "lastDocId") member.second = "40";
  }
  return object_text(members);
}

// Separates three outcomes that are all successes: an index, nothing with a log line for another
// or absent stripSemantics, and nothing without a log line for an empty term list. The version and
// tenant id do not decide whether a file loads.
TEST(FullIndexFileTest, OnlyTheCurrentStripGenerationWithTermsIsLoaded) {
  const struct {
    std::string_view name;
    std::string text;
    bool loads;
    std::optional<std::string> logged;
  } cases[] = {
      {"current generation, older version", with("version", R"("2.4.0-fullindex-v2")"), true,
       std::nullopt},
      {"another core's id, lastDocId disagreeing", other_core_file(), true, std::nullopt},
      {"legacy generation", with("stripSemantics", R"("v2")"), false,
       "[index] discarding legacy full index (stripSemantics=v2) — rebuild with v3 semantics"},
      {"absent generation", without("stripSemantics"), false,
       "[index] discarding legacy full index (stripSemantics=) — rebuild with v3 semantics"},
      {"control character in the generation", with("stripSemantics", R"("v2\nforged")"), false,
       "[index] discarding legacy full index (stripSemantics=v2\\nforged) — rebuild with v3 "
       "semantics"},
      {"no terms", with("inverted", "[]"), false, std::nullopt},
  };
  TempDir dir;
  const stdfs::path file = dir.path() / "full-index.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.text);
    // Created anew for each case, so lines logged for an earlier case are not counted for this
    // one.
    log::Capture capture;
    Result<std::optional<FullSearchIndex>> loaded =
        load_full_search_index(file, dir.path() / "full-index-log.jsonl");
    // Discarding a file is no error: the result is good and merely holds no index. Treating it as
    // a failure would hide the difference from a damaged file.
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->has_value(), c.loads);
    std::vector<std::string> lines;
    for (const log::CapturedLine& line : capture.lines()) {
      // Other loggers may write while the capture is open, so the comparison is limited to the
      // load's own logger. The captured text has a line break in the generation as the two
      // characters \n, so a file's content cannot start a new log line.
      if (line.logger == "velk_core::search::index") lines.push_back(line.text);
    }
    if (c.logged) {
      EXPECT_THAT(lines, ElementsAre(*c.logged));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// An index with document 0 known, as a loaded file leaves it.
FullSearchIndex one_known_doc() {
  // The shared starting point of the replay and persist tests. Its idf, average and count are set
  // by hand, so a test can tell a value left alone from one computed again.
  FullSearchIndex index;
  index.inverted = {{"hund", {0}}};
  index.doc_lengths = {{0, 1}};
  index.doc_locations = {{0, {0, 0}}};
  index.idf = {{"hund", 0.5}};
  index.total_docs = 1;
  index.avg_doc_length = 1.0;
  return index;
}

// A line is skipped when the index already has a length for its doc id. A line without docLength
// stores no length, so its repeat counts again: two such lines for doc 9 take total_docs from 1 to
// 3. Lines whose docId is not a plain non-negative integer, such as -1, 2.5, 7.0, 7e0 or "7",
// count for nothing.
TEST(FullIndexLogReplayTest, LinesCountByTheMergeRule) {
  const struct {
    std::string_view name;
    std::string_view log;
    std::uint64_t counted;
    std::uint64_t total_docs;
    std::vector<std::pair<const window::DocId, std::uint64_t>> lengths;
    std::vector<std::pair<const window::DocId, window::DiskDocLocation>> locations;
    std::vector<window::DocId> hund;
  } cases[] = {
      {"unusable lines",
       "\n   \nnot json\n[1,2]\n{}\n{\"docLength\":1}\n{\"docId\":-1}\n{\"docId\":2.5}\n"
       "{\"docId\":7.0}\n{\"docId\":\"7\"}\n{\"docId\":7e0}\n",
       0,
       1,
       {{0, 1}},
       {{0, {0, 0}}},
       {0}},
      {"a known doc id",
       R"({"docId":0,"docLength":5,"tokens":["hund"]})",
       0,
       1,
       {{0, 1}},
       {{0, {0, 0}}},
       {0}},
      {"a repeat without docLength counts again",
       "{\"docId\":9,\"tokens\":[\"hund\"]}\n{\"docId\":9,\"tokens\":[\"hund\"]}\n",
       2,
       3,
       {{0, 1}},
       {{0, {0, 0}}},
       {0, 9}},
      {"a repeat after a docLength is skipped",
       "{\"docId\":9,\"docLength\":3,\"tokens\":[\"hund\",\"hund\",\"x\"],\"twigId\":0,"
       "\"twigPos\":9}\r\n{\"docId\":9,\"docLength\":1}",
       1,
       2,
       {{0, 1}, {9, 3}},
       {{0, {0, 0}}, {9, {0, 9}}},
       {0, 9}},
      {"twigId without twigPos and tokens not a list",
       R"({"docId":9,"docLength":1,"twigId":1,"tokens":"hund"})",
       1,
       2,
       {{0, 1}, {9, 1}},
       {{0, {0, 0}}},
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullSearchIndex index = one_known_doc();
    // The return value counts the lines that added a document, so in these cases total_docs equals
    // it plus the one document known before.
    EXPECT_EQ(replay_fsi_log_text(index, c.log), c.counted);
    EXPECT_EQ(index.total_docs, c.total_docs);
    EXPECT_THAT(index.doc_lengths, ::testing::ElementsAreArray(c.lengths));
    // A location needs both twigId and twigPos; the last case gives just twigId, so doc 9 gets a
    // length and no location.
    EXPECT_THAT(index.doc_locations, ::testing::ElementsAreArray(c.locations));
    // The posting list holds an id once even when its line counted twice, so it stays {0, 9} while
    // total_docs says 3.
    EXPECT_THAT(index.inverted.at("hund"), ::testing::ElementsAreArray(c.hund));
    // The replay never weighs terms: what only the log holds has no idf.
    EXPECT_EQ(index.idf.size(), 1u);
    // The average keeps the loaded value as well. With doc 9 of length 3 replayed, the mean would
    // be (1 + 3) / 2 = 2.0, yet 1.0 stays until something recomputes it.
    EXPECT_EQ(index.avg_doc_length, 1.0);
  }
}

// The log is a supplement to the file: without "full-index.json" the load returns nothing, even
// though the log holds a usable document.
TEST(FullIndexLogReplayTest, LoadReplaysTheLogOverTheFileAndNeverLoadsALogAlone) {
  TempDir dir;
  const stdfs::path log = dir.path() / "full-index-log.jsonl";
  write_file(log,
             "{\"docId\":9,\"docLength\":1,\"tokens\":[\"katze\"],\"twigId\":0,\"twigPos\":9}\n");
  Result<std::optional<FullSearchIndex>> alone =
      rt::testing::run(load_full_index_async(dir.path()));
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->has_value());

  write_file(dir.path() / "full-index.json", object_text(good_members()));
  // Loading twice shows that a load does not consume or change the log: both rounds must find the
  // two documents of the file plus the one of the log, not four in the second.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result<std::optional<FullSearchIndex>> loaded =
        rt::testing::run(load_full_index_async(dir.path()));
    ASSERT_TRUE(loaded) << loaded.error().text;
    ASSERT_TRUE(loaded->has_value());
    const FullSearchIndex& index = **loaded;
    EXPECT_EQ(index.total_docs, 3u);
    // Taken from the file as it stands; the mean over lengths 1, 2 and 1 would be about 1.33.
    EXPECT_EQ(index.avg_doc_length, 1.5);
    EXPECT_THAT(index.doc_lengths, ElementsAre(Pair(0u, 1u), Pair(1u, 2u), Pair(9u, 1u)));
    EXPECT_THAT(index.inverted.at("katze"), ElementsAre(9u));
    EXPECT_FALSE(index.idf.contains("katze"));
  }
}

// ---- persist ----

FsiDoc pending_doc(window::DocId id, std::vector<std::string> tokens) {
  // Must be read before the move below, after which the size of the token list can no longer be
  // relied on.
  const std::uint64_t length = tokens.size();
  return FsiDoc{.tokens = std::move(tokens),
                .doc_id = id,
                .twig_id = id / 2048,
                .twig_pos = id % 2048,
                .doc_length = length};
}

// The fixed clock value makes the line for an id identical each time, which lets a test compare
// the log left behind with a concatenation of such lines.
std::string log_line(window::DocId id) {
  return fsi_log_line(pending_doc(id, {"hund"}), 1700000000000);
}

// With doc 0 in the written index, a log of 0, 5 and 6 must shrink to the lines of 5 and 6. If doc
// 5 comes as a pending document instead, it goes into the file and its line leaves the log. Text
// that is no usable line is dropped when the log is rewritten.
TEST(FullIndexPersistTest, TheLogKeepsExactlyTheLinesTheWrittenIndexLacks) {
  const struct {
    std::string_view name;
    std::optional<std::string> log_before;
    std::vector<FsiDoc> pending;
    std::string log_after;
    std::vector<window::DocId> written_ids;
  } cases[] = {
      {"no log yet", std::nullopt, {}, "", {0}},
      {"every logged id written", log_line(0) + "garbage\n", {}, "", {0}},
      {"a logged id missing",
       log_line(0) + log_line(5) + log_line(6),
       {},
       log_line(5) + log_line(6),
       {0}},
      {"the missing id pending", log_line(5), {pending_doc(5, {"hund", "katze"})}, "", {0, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.log_before) write_file(dir.path() / "full-index-log.jsonl", *c.log_before);
    // The index is handed over as a shared pointer to const, so pending documents have to be added
    // to a copy.
    auto index = std::make_shared<const FullSearchIndex>(one_known_doc());
    Status written =
        rt::testing::run(persist_full_search_index(dir.path(), "team_01", index, c.pending));
    ASSERT_TRUE(written) << written.error().text;
    // read_file() gives the same empty text for a missing file, so the rule that a persist creates
    // the log needs a check of its own.
    EXPECT_TRUE(stdfs::exists(dir.path() / "full-index-log.jsonl"));
    EXPECT_EQ(read_file(dir.path() / "full-index-log.jsonl"), c.log_after);
    Result<FullIndexFile> file = decode_full_index_file(read_file(dir.path() / "full-index.json"));
    ASSERT_TRUE(file) << file.error().text;
    std::vector<window::DocId> ids;
    for (const auto& [id, length] : file->index.doc_lengths) ids.push_back(id);
    // The ids come out of doc_lengths in ascending order, so the expected lists are written that
    // way.
    EXPECT_EQ(ids, c.written_ids);
    // The caller's index is never changed by a persist.
    EXPECT_EQ(*index, one_known_doc());
  }
}

// The order of steps matters: the log may be trimmed once the file is written, not before. Were it
// emptied first, a failed write would lose doc 5, which the index passed here does not hold.
TEST(FullIndexPersistTest, AFailedWriteLeavesTheLogUntouched) {
  TempDir dir;
  stdfs::create_directory(dir.path() / "full-index.json");
  write_file(dir.path() / "full-index-log.jsonl", log_line(5));
  Status written = rt::testing::run(persist_full_search_index(
      dir.path(), "team_01", std::make_shared<const FullSearchIndex>(one_known_doc())));
  ASSERT_FALSE(written);
  EXPECT_EQ(
      written.error().text,
      "write_file_fsync open " + (dir.path() / "full-index.json").string() + ": Is a directory");
  EXPECT_EQ(read_file(dir.path() / "full-index-log.jsonl"), log_line(5));
}

// Reads what is on disk without replaying the log, unlike loaded_docs(). A file that does not
// decode gives an empty list, so a comparison with the expected ids fails instead of crashing.
std::vector<window::DocId> written_ids(const stdfs::path& dir) {
  Result<FullIndexFile> file = decode_full_index_file(read_file(dir / "full-index.json"));
  std::vector<window::DocId> ids;
  if (file) {
    for (const auto& [id, length] : file->index.doc_lengths) ids.push_back(id);
  }
  return ids;
}

// Counts what a fresh load would see, file and log together. A failed load and an absent index
// both give 0, so it suits tests that expect a positive count.
std::uint64_t loaded_docs(const stdfs::path& dir) {
  Result<std::optional<FullSearchIndex>> loaded = rt::testing::run(load_full_index_async(dir));
  return loaded && loaded->has_value() ? (*loaded)->total_docs : 0;
}

// Doc 5 reached the log while the resident index was shared and a compaction folded it into the
// file; a persist of the resident index, which lacks it, keeps it on disk instead of leaving the
// next load short of it.
TEST(FullIndexPersistTest, APersistKeepsTheDocumentsACompactionFoldedIntoTheFile) {
  TempDir dir;
  write_file(dir.path() / "full-index.json",
             render_full_index_file(one_known_doc(), {"1.0.0", "team_01", kPersistedAt}));
  write_file(dir.path() / "full-index-log.jsonl", log_line(5));
  // After this the log is empty and doc 5 lives in the file alone, while the process remembers
  // that a compaction folded it there.
  Result<full::CompactionCounts> compacted = rt::testing::run(full::compact_fsi_log(dir.path()));
  ASSERT_TRUE(compacted) << compacted.error().text;
  ASSERT_EQ(written_ids(dir.path()), (std::vector<window::DocId>{0, 5}));

  // The snapshot holds just doc 0. Writing it as it is would erase doc 5 for good, so the persist
  // has to merge the folded document back from the file.
  Status written = rt::testing::run(persist_full_search_index(
      dir.path(), "team_01", std::make_shared<const FullSearchIndex>(one_known_doc())));

  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written_ids(dir.path()), (std::vector<window::DocId>{0, 5}));
  EXPECT_EQ(read_file(dir.path() / "full-index-log.jsonl"), "");
  EXPECT_EQ(loaded_docs(dir.path()), 2u);
  // Once written whole the file is the record: a later persist of a complete index is plain.
  Result<std::optional<FullSearchIndex>> loaded =
      rt::testing::run(load_full_index_async(dir.path()));
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_THAT((*loaded)->inverted.at("hund"), ElementsAre(0u, 5u));
}

// A log line without docLength (an older writer's) is replayed into the loaded index; once a
// persist has written that index, the line leaves the log, so no later load counts it twice.
TEST(FullIndexPersistTest, ALineWithoutDocLengthLeavesTheLogOnceTheFileHoldsItsDocument) {
  // Doc 9 never gets an entry in doc_lengths, so the persist has to recognise it by its location,
  // which the line supplies through twigId and twigPos.
  TempDir dir;
  write_file(dir.path() / "full-index.json",
             render_full_index_file(one_known_doc(), {"1.0.0", "team_01", kPersistedAt}));
  write_file(dir.path() / "full-index-log.jsonl",
             "{\"docId\":9,\"tokens\":[\"katze\"],\"twigId\":0,\"twigPos\":9}\n");
  Result<std::optional<FullSearchIndex>> loaded =
      rt::testing::run(load_full_index_async(dir.path()));
  ASSERT_TRUE(loaded && loaded->has_value());
  // One document from the file and one replayed from the log.
  ASSERT_EQ((*loaded)->total_docs, 2u);

  // The index is moved out of the load result, which is not read again before the function ends.
  Status written = rt::testing::run(persist_full_search_index(
      dir.path(), "team_01", std::make_shared<const FullSearchIndex>(std::move(**loaded))));

  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(read_file(dir.path() / "full-index-log.jsonl"), "");
  // If the line had stayed in the log, this load would find no length for doc 9, apply it again
  // and report 3.
  EXPECT_EQ(loaded_docs(dir.path()), 2u);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::search::full

namespace velk::search::full {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using window::DiskDocLocation;
using window::DocId;

// Splits the doc id at 2048 positions per twig: 5 becomes twig 0, position 5, and 2049 becomes
// twig 1, position 1.
FsiDoc doc(window::DocId id, std::vector<std::string> tokens) {
  const std::uint64_t length = tokens.size();
  return FsiDoc{.tokens = std::move(tokens),
                .doc_id = id,
                .twig_id = id / 2048,
                .twig_pos = id % 2048,
                .doc_length = length};
}

// Checks both halves of the contract: an empty list returns 0 before anything is touched, so not
// even the log is created, and a successful append empties the caller's list.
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
  // The final line break matters to the next append, whose first record would otherwise run on
  // from this last line.
  ASSERT_TRUE(text.ends_with('\n'));
  std::vector<std::string> shapes;
  for (std::string_view line : twig::split_lines(text)) {
    Result<json::Node> node = json::parse_ordered(line);
    ASSERT_TRUE(node) << line;
    std::string keys;
    for (const json::Member& member : node->members) keys += member.key + " ";
    // Each line carries its own clock reading in "ts", so the text cannot be compared whole. The
    // key names in order plus the first value, the docId, stand in for it.
    shapes.push_back(keys + std::to_string(node->members[0].value.unsigned_integer));
  }
  EXPECT_THAT(shapes, ElementsAre("docId docLength tokens ts twigId twigPos 5",
                                  "docId docLength tokens ts twigId twigPos 2049"));
}

// The caller keeps its records after a failure and so can try again; clearing the list early would
// lose them. The append does not create the missing directory.
TEST(FsiLogAppendTest, AFailedAppendKeepsTheRecords) {
  TempDir dir;
  const stdfs::path missing = dir.path() / "missing";
  std::vector<FsiDoc> docs = {doc(5, {"hund"}), doc(6, {"katze"})};
  // A copy, because the call takes the list by reference and may empty it.
  const std::vector<FsiDoc> before = docs;
  Result<std::uint64_t> appended = rt::testing::run(append_fsi_log(missing, docs));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().text, "append_file_fsync open " +
                                       (missing / "full-index-log.jsonl").string() +
                                       ": No such file or directory");
  EXPECT_EQ(docs, before);
}

// Ends a record with the line break that separates log lines, so cases can be built by
// concatenation.
std::string line(std::string_view body) { return std::string(body) + "\n"; }

// Counts are applied, skipped and total, in that order. For ids 5, 6, 5 the first line decides:
// with a docLength the repeat is skipped, giving {2, 1, 2}; without one it is applied again,
// giving {3, 0, 3}, though just two distinct ids remain. Lines without a whole doc id are in
// neither count.
TEST(FsiLogCompactionTest, CountsFollowTheReplaysMergeRule) {
  // Claims ten documents but lists a single length, so the expected total of 12 shows that the
  // merge starts from the stored totalDocs and not from the number of entries.
  const std::string base_ten =
      R"({"version":"x","stripSemantics":"v3","tenantId":"t","persistedAt":"p","totalDocs":10,)"
      R"("avgDocLength":1.0,"lastDocId":9,"inverted":[["hund",[9]]],"docLengths":[[9,1]],)"
      R"("docLocations":[[9,{"twigId":0,"twigPos":9}]],"idf":[["hund",1.0]]})";
  // Lacks several keys the strict decoder requires and has two malformed entries in "inverted".
  // The compaction must still take doc 7 from it, so the log line for 7 is skipped and not
  // applied.
  const std::string base_seven =
      R"({"stripSemantics":"v3","totalDocs":1,"lastDocId":7,"docLengths":[[7,2]],)"
      R"("inverted":[["hund",[7]],[1,[2]],["kaputt"]]})";
  // Doc 7 is present here too, but under another stripSemantics, so the base counts as empty and
  // the log line is applied: {1, 0, 1}.
  const std::string legacy =
      R"({"stripSemantics":"v2","totalDocs":1,"lastDocId":7,"docLengths":[[7,2]],)"
      R"("inverted":[["hund",[7]]]})";
  // An absent generation is treated like a foreign one: nothing of the base is kept.
  const std::string unlabelled =
      R"({"totalDocs":1,"docLengths":[[7,2]],"inverted":[["hund",[7]]]})";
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
    // The view points into the case's own string, which outlives the call.
    if (c.base) base = *c.base;
    const Compacted compacted = compact_texts(base, c.log);
    EXPECT_EQ(compacted.counts, c.counts);
    EXPECT_EQ(compacted.last_doc_id, c.last_doc_id);
    std::vector<window::DocId> ids;
    for (const auto& [id, length] : compacted.index.doc_lengths) ids.push_back(id);
    EXPECT_EQ(ids, c.ids);
  }
}

// Unlike a replay, a compaction recomputes both values: lengths 2 and 4 give a mean of 3.0. For
// one document containing the term, ln((1 - 1 + 0.5) / (1 + 0.5) + 1) is ln(4/3).
TEST(FsiLogCompactionTest, AverageAndWeightsAreRecomputedOverTheMerge) {
  const Compacted none = compact_texts(std::nullopt, "");
  // No documents must give 0.0 and not the result of dividing zero by zero.
  EXPECT_EQ(none.index.avg_doc_length, 0.0);
  const Compacted two =
      compact_texts(std::nullopt, line(R"({"docId":1,"docLength":2,"tokens":["hund"]})") +
                                      line(R"({"docId":2,"docLength":4,"tokens":["katze"]})"));
  EXPECT_EQ(two.index.avg_doc_length, 3.0);
  const Compacted one =
      compact_texts(std::nullopt, line(R"({"docId":1,"docLength":1,"tokens":["hund"]})"));
  EXPECT_THAT(one.index.idf, ElementsAre(Pair("hund", std::log(4.0 / 3.0))));
}

// The largest unsigned id stays intact in the index lists, while lastDocId in the file is limited
// to the signed maximum. Written unclamped, it would make the decoder refuse the whole file.
TEST(FsiLogCompactionTest, ADocIdBeyondTheSignedRangeStillGivesAFileThatReadsBack) {
  const Compacted compacted = compact_texts(
      std::nullopt, line(R"({"docId":18446744073709551615,"docLength":1,"tokens":["hund"]})"));
  ASSERT_EQ(compacted.last_doc_id, std::numeric_limits<std::uint64_t>::max());
  Result<full::FullIndexFile> decoded = full::decode_full_index_file(
      render_compacted(compacted, "2.5.49", "2026-03-01T10:15:30+00:00"));
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->last_doc_id, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(decoded->index, compacted.index);
}

// Starts without "full-index.json", which a compaction treats as an empty base and not as an
// error, so the file is created from the log alone.
TEST(FsiLogCompactionTest, CompactionFoldsTheLogIntoAFileTheLoadAccepts) {
  TempDir dir;
  const stdfs::path log = dir.path() / "full-index-log.jsonl";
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
  // These keys are in byte order, whereas render_full_index_file() begins with version. The reader
  // takes keys in any order, which the load below relies on.
  EXPECT_THAT(keys, ElementsAre("avgDocLength", "docLengths", "docLocations", "idf", "inverted",
                                "lastDocId", "persistedAt", "stripSemantics", "tenantId",
                                "totalDocs", "version"));
  const json::Value value = json::to_value(*file);
  EXPECT_EQ(value.at("tenantId"), "");
  EXPECT_EQ(value.at("stripSemantics"), "v3");
  EXPECT_EQ(value.at("version"), "2.5.49-fullindex-v2");
  // Doc 4 came without twigId and twigPos, so it has a length and postings but no entry here.
  EXPECT_EQ(json::dump(value.at("docLocations")), R"([[3,{"twigId":0,"twigPos":3}]])");

  Result<std::optional<FullSearchIndex>> loaded =
      rt::testing::run(full::load_full_index_async(dir.path()));
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->total_docs, 2u);
  EXPECT_THAT((*loaded)->inverted.at("hund"), ElementsAre(3u, 4u));
}

// A base that exists but cannot be read must stop the compaction. Treating it as missing would
// write a file without its documents and then empty the log.
TEST(FsiLogCompactionTest, AFailedCompactionChangesNoFile) {
  TempDir dir;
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
  // One document per call makes each append take the guard separately, which gives the other tasks
  // a chance to run in between.
  for (int i = 0; i < count; ++i) {
    // The list lives in the coroutine frame, so it stays valid until the awaited append completes,
    // as append_fsi_log() requires.
    std::vector<FsiDoc> docs = {doc(first + static_cast<window::DocId>(i), {"hund"})};
    Result<std::uint64_t> appended = co_await append_fsi_log(dir, docs);
    // An EXPECT macro, since the ASSERT ones contain a plain return, which a coroutine does not
    // allow.
    EXPECT_TRUE(appended) << appended.error().text;
  }
}

// Runs its compactions one after another; the overlap comes from the appending tasks. With 0 times
// it finishes at once.
asio::awaitable<void> compact_times(stdfs::path dir, int times) {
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
  // Each round writes this same snapshot, which never learns of the appended documents, so their
  // log lines have to survive every round.
  auto snapshot = std::make_shared<const FullSearchIndex>(std::move(base));
  for (int i = 0; i < times; ++i) {
    Status written = co_await full::persist_full_search_index(dir, "team_01", snapshot);
    EXPECT_TRUE(written) << written.error().text;
  }
}

// Six writers of 15 documents use ids 1 to 90, and doc 0 makes 91. Any step that read the log and
// emptied it outside the guard could drop a line appended in between.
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
          // Shared by tasks that may run on different threads, hence atomic. It lives in this
          // coroutine's frame, so the frame must not end before the last task has touched it.
          std::atomic<int> done{0};
          for (int w = 0; w < kWriters; ++w) {
            // The lambda takes its values as parameters and captures nothing: the closure is a
            // temporary that is gone while the coroutine still runs, whereas parameters are kept
            // in the coroutine's own frame.
            rt::spawn(executor,
                      [](stdfs::path d, window::DocId first,
                         std::atomic<int>* done) -> asio::awaitable<void> {
                        // Writer w starts at 1 + 15w, so the ranges do not overlap: writer 0 has 1
                        // to 15 and writer 5 has 76 to 90.
                        co_await append_each(d, first, kEach);
                        done->fetch_add(1);
                      }(d, 1 + static_cast<window::DocId>(w) * kEach, &done));
          }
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
          // The six writers plus the compaction and the persist task make 8. The task with a count
          // of 0 still adds its one, so the same target fits both cases.
          co_await rt::testing::wait_until([&done] { return done.load() == kWriters + 2; });
        }(dir.path(), c.compactions, c.persists),
        4, 4);
    Result<std::optional<FullSearchIndex>> loaded =
        rt::testing::run(full::load_full_index_async(dir.path()));
    ASSERT_TRUE(loaded && loaded->has_value());
    // Collecting the absent ids makes a failure show which documents were lost and not merely that
    // some were.
    std::vector<window::DocId> missing;
    for (window::DocId id = 0; id <= kWriters * kEach; ++id) {
      if (!(*loaded)->doc_lengths.contains(id)) missing.push_back(id);
    }
    EXPECT_THAT(missing, ::testing::IsEmpty());
    // Complements the check above: a document held in the file and counted again from the log
    // would leave no id missing but push the total past 91.
    EXPECT_EQ((*loaded)->total_docs, static_cast<std::uint64_t>(kWriters * kEach + 1));
  }
}

// Once a core's directory is given up, work still holding its guard must finish as a success and
// leave no file behind, or the deleted directory would get content again.
TEST(FsiDirectoryGuardTest, NothingIsWrittenThroughARetiredGuard) {
  TempDir dir;
  const window::dir_guard::DirGuard guard = window::dir_guard::guard_for(dir.path());
  rt::testing::run(
      [](stdfs::path d, window::dir_guard::DirGuard g) -> asio::awaitable<void> {
        // Later calls pass this guard explicitly. With a null one they would use the table's guard
        // for the directory, which after this is no longer the retired one.
        co_await window::dir_guard::retire(d, g);
        EXPECT_FALSE(window::dir_guard::registered(d));
        std::vector<FsiDoc> docs = {doc(5, {"hund"})};
        Result<std::uint64_t> appended = co_await append_fsi_log(d, docs, g);
        EXPECT_TRUE(appended && *appended == 0u);
        // The records are dropped together with their core, so this counts as done and the caller
        // has nothing left to retry.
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
        // This call only starts a task and cannot be awaited, so the test has to make sure the
        // task has had its turn before the directory is inspected.
        window::spawn_window_persist(executor, d, "team_01",
                                     std::make_shared<const window::WindowIndex>(window), 0, 1, 30,
                                     g);
        // The window task queues on the guard behind nothing; once this task holds it, it has run.
        co_await rt::testing::yield();
        // Taking the lock still works on a retired guard. Retirement is a flag that the holder
        // reads, not a state that blocks.
        window::dir_guard::DirLock::Guard held = co_await g->lock();
        EXPECT_TRUE(held->retired);
      }(dir.path(), guard),
      1, 2);
  // Covers all four writers at once: append, persist, compaction and the window persist.
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
  // A later core of the directory gets a fresh guard.
  const window::dir_guard::DirGuard fresh = window::dir_guard::guard_for(dir.path());
  // The old guard is still held by the local variable, so its address cannot have been reused and
  // the two pointers differ because the objects do.
  EXPECT_NE(fresh, guard);
  // Nobody else holds the new guard, so try_lock() yields a value at once.
  EXPECT_FALSE(fresh->try_lock().value()->retired);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::search::full
