/*
 * Checks the saved full index against real files in temporary directories: the exact bytes
 * rendered, which files a load refuses or passes over, how log lines are replayed over the file,
 * and what a persist leaves in both. Tables of cases vary a few fixtures: a well-formed file kept
 * as JSON members, an index with one known document, and log lines for chosen ids. Coroutines are
 * driven through rt::testing::run, so their files can be read back as soon as the call returns. In
 * the compaction test the order of steps matters, since a compaction leaves an in-process record
 * of folded documents that the following persist consults and then clears.
 */
#include "search/full/persist.hpp"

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
#include "search/full/index_log.hpp"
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

// Rendering copies this text as given, so a fixed value lets whole files be compared byte for
// byte. A persist stamps the current time instead, which is why the tests that go through it
// decode the file rather than compare its bytes.
constexpr std::string_view kPersistedAt = "2026-03-01T10:15:30.123+00:00";

// Terms that need escaping, non-ASCII text and a control character, listed out of order.
FullSearchIndex awkward_index() {
  // Ids 0 and 2 leave a gap on purpose: two documents give lastDocId 2 - 1 = 1, although the
  // highest id is 2. The lengths 3 and 2 give the mean 2.5.
  FullSearchIndex index;
  index.inverted = {{"x\ty\x01", {0}}, {"a\"b", {0, 2}}, {"grüße", {2}}};
  index.doc_lengths = {{2, 3}, {0, 2}};
  index.doc_locations = {{2, {0, 2}}, {0, {0, 0}}};
  index.idf = {{"grüße", 0.5}, {"a\"b", 0.1823215567939546}, {"x\ty\x01", 1.0}};
  index.total_docs = 2;
  index.avg_doc_length = 2.5;
  return index;
}

TEST(FullIndexFileTest, RenderedBytesAreFixedByTheIndex) {
  FullSearchIndex five;
  // The count disagrees with the single document listed, to show that lastDocId comes from
  // total_docs (5 - 1 = 4) and not from the id 4100 or the size of a map. The location fits the
  // id: 4100 = 2 * 2048 + 4.
  five.total_docs = 5;
  five.avg_doc_length = 1.0;
  five.inverted = {{"hund", {4100}}};
  five.doc_lengths = {{4100, 1}};
  five.doc_locations = {{4100, {2, 4}}};
  five.idf = {{"hund", 2.0}};
  FullSearchIndex uncountable;
  // One less than this is 2^64 - 2, which a signed 64-bit lastDocId cannot hold, so the rendered
  // value stops at 2^63 - 1. totalDocs itself is written unsigned and in full.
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
    const std::string bytes = render_full_index_file(
        c.index,
        {.program_version = "2.5.49", .tenant_id = "team_01", .persisted_at = kPersistedAt});
    // Byte equality pins the key order, the ascending entries and the number format, including 0.0
    // and 1.0 for whole doubles.
    EXPECT_EQ(bytes, c.bytes);
    Result<FullIndexFile> decoded = decode_full_index_file(bytes);
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(decoded->strip_semantics, "v3");
    // Decoding has to restore the same index, so escaped terms, the 2^64 - 1 count and weights
    // such as 0.1823215567939546 must survive the trip through text without loss.
    EXPECT_EQ(decoded->index, c.index);
  }
}

// The members of a well-formed file, to be varied one at a time.
using Members = std::vector<std::pair<std::string, std::string>>;

Members good_members() {
  // The values are raw JSON text, so strings carry their own quotes and a case can put in a value
  // of the wrong type. A vector of pairs keeps the key order and, unlike a map, admits the same
  // key twice. The numbers agree with each other: lengths 1 and 2 give the mean 1.5, and two
  // documents give lastDocId 1.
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

std::string object_text(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // Only the opening brace is there before the first member, so a size above 1 means a member
    // came before and a comma is due.
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":{}", key, value);
  }
  return out + "}";
}

// The value is JSON text and goes in unescaped. A key that good_members() does not list changes
// nothing and yields the well-formed file, so a misspelt key would make a refusal case fail by
// loading.
std::string with(std::string_view key, std::string_view value) {
  Members members = good_members();
  for (auto& member : members) {
    if (member.first == key) member.second = value;
  }
  return object_text(members);
}

std::string without(std::string_view key) {
  Members members = good_members();
  // Erasing from the member list before it is joined keeps the commas right whichever member goes,
  // the first and last included.
  std::erase_if(members, [&](const auto& member) { return member.first == key; });
  return object_text(members);
}

TEST(FullIndexFileTest, LoadRefusesEveryMalformedFileWithItsDecoderText) {
  const std::string good = object_text(good_members());
  Members twice = good_members();
  // The repeat comes last and has another value, so the file is refused for the second key itself
  // rather than for either number.
  twice.emplace_back("totalDocs", "3");
  // Each error is the decoder's text without the prefix that the load adds. Columns count from 1,
  // so an extra character after n bytes of good text is reported at n + 1. Errors inside a list
  // name the entry by its index from 0, as in inverted[1] for the second term.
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
       "docLocations[0]: expected struct DiskDocLocation, found null"},
      {with("docLocations", R"([[0,{"twigId":0}]])"),
       "docLocations[0]: missing field `twigPos` of struct DiskDocLocation"},
      {with("docLocations", R"([[0,{"twigPos":0}]])"),
       "docLocations[0]: missing field `twigId` of struct DiskDocLocation"},
      {with("docLocations", R"([[0,{"twigId":0,"twigId":1,"twigPos":0}]])"),
       "docLocations[0]: duplicate field `twigId` of struct DiskDocLocation"},
      {with("idf", R"([["hund",null]])"), "idf[0] weight: expected a number, found null"},
  };
  TempDir dir;
  const stdfs::path file = dir.path() / "full-index.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The cases share one path, so each write must replace the previous text. No log is created
    // here; a load skips a missing one, which leaves the file as the sole source of the error.
    write_file(file, c.text);
    Result<std::optional<FullSearchIndex>> loaded =
        load_full_search_index(file, dir.path() / "full-index-log.jsonl");
    ASSERT_FALSE(loaded);
    // The one-pass reader gives no reason when it gives up. The load then reads the whole text and
    // decodes it again, and the wording after the prefix comes from that second pass.
    EXPECT_EQ(loaded.error().text, "load_full_search_index parse: " + c.error);
  }
}

TEST(FullIndexFileTest, LoadFailsOnAFileThatCannotBeRead) {
  TempDir dir;
  const stdfs::path log = dir.path() / "full-index-log.jsonl";
  // Called directly, the load treats a missing file as a failure. load_full_index_async() looks
  // for the file first and answers with nothing instead, so the two must not be swapped where the
  // difference matters.
  Result<std::optional<FullSearchIndex>> missing = load_full_search_index(dir.path() / "none", log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "load_full_search_index read: No such file or directory");
  // A directory under the file's name exists but cannot be read as a file, which takes the path of
  // a failed read rather than that of a missing file.
  stdfs::create_directory(dir.path() / "full-index.json");
  Result<std::optional<FullSearchIndex>> directory =
      load_full_search_index(dir.path() / "full-index.json", log);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "load_full_search_index read: Is a directory");
}

std::string other_core_file() {
  Members members = good_members();
  for (auto& member : members) {
    if (member.first == "tenantId") member.second = R"("other")";
    // With two documents lastDocId would be 1. A load compares neither this value nor the tenant
    // id with anything, so 40 does not stop it.
    if (member.first == "lastDocId") member.second = "40";
  }
  return object_text(members);
}

// A refusal here is a success that holds no index, unlike the parse failures above. The generation
// is compared before the terms are looked at, and just that first check logs a line. An absent
// stripSemantics decodes as empty text and is refused as legacy, whereas a null one is a parse
// error.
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
    // A capture made anew for each case keeps the lines of one load from being counted in the
    // next.
    log::Capture capture;
    Result<std::optional<FullSearchIndex>> loaded =
        load_full_search_index(file, dir.path() / "full-index-log.jsonl");
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->has_value(), c.loads);
    std::vector<std::string> lines;
    for (const log::CapturedLine& line : capture.lines()) {
      // Lines from other loggers are left out, so the expectation of silence covers the index
      // logger alone.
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
  FullSearchIndex index;
  index.inverted = {{"hund", {0}}};
  index.doc_lengths = {{0, 1}};
  index.doc_locations = {{0, {0, 0}}};
  index.idf = {{"hund", 0.5}};
  index.total_docs = 1;
  index.avg_doc_length = 1.0;
  return index;
}

TEST(FullIndexLogReplayTest, LinesCountByTheMergeRule) {
  const struct {
    std::string_view name;
    std::string_view log;
    // The number of lines the replay applied, as it returns it; skipped and unusable lines add
    // nothing. In these cases it equals the growth of total_docs from the 1 of one_known_doc().
    std::uint64_t counted;
    std::uint64_t total_docs;
    // The key is const because the entries are compared with those of a map, whose value type has
    // a const key.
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
    // The replay changes the index in place, so each case needs its own copy to start from.
    FullSearchIndex index = one_known_doc();
    EXPECT_EQ(replay_fsi_log_text(index, c.log), c.counted);
    // A document counts as known once it has a length. Two lines for id 9 without docLength
    // therefore both count, 1 + 2 = 3, while the postings of "hund" still list 9 once. With a
    // length on the first line the second is skipped and the total is 2.
    EXPECT_EQ(index.total_docs, c.total_docs);
    EXPECT_THAT(index.doc_lengths, ::testing::ElementsAreArray(c.lengths));
    // A location needs both twigId and twigPos; with one of them missing the document is still
    // counted and its length kept, but no location is stored.
    EXPECT_THAT(index.doc_locations, ::testing::ElementsAreArray(c.locations));
    EXPECT_THAT(index.inverted.at("hund"), ::testing::ElementsAreArray(c.hund));
    // The replay never weighs terms: what only the log holds has no idf.
    EXPECT_EQ(index.idf.size(), 1u);
    // The mean stays as the file gave it: lengths 1 and 3 would average 2.0, yet the replay leaves
    // 1.0.
    EXPECT_EQ(index.avg_doc_length, 1.0);
  }
}

TEST(FullIndexLogReplayTest, LoadReplaysTheLogOverTheFileAndNeverLoadsALogAlone) {
  TempDir dir;
  const stdfs::path log = dir.path() / "full-index-log.jsonl";
  write_file(log,
             "{\"docId\":9,\"docLength\":1,\"tokens\":[\"katze\"],\"twigId\":0,\"twigPos\":9}\n");
  // Without "full-index.json" the call returns before it takes the guard or reads the log. An
  // index made from the log alone would hold just the latest documents and pass for a complete
  // one.
  Result<std::optional<FullSearchIndex>> alone =
      rt::testing::run(load_full_index_async(dir.path()));
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->has_value());

  write_file(dir.path() / "full-index.json", object_text(good_members()));
  // A load writes nothing, so the second round finds the same file and log and must reach the same
  // count, 2 from the file and 1 from the log, rather than adding document 9 again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result<std::optional<FullSearchIndex>> loaded =
        rt::testing::run(load_full_index_async(dir.path()));
    ASSERT_TRUE(loaded) << loaded.error().text;
    ASSERT_TRUE(loaded->has_value());
    const FullSearchIndex& index = **loaded;
    EXPECT_EQ(index.total_docs, 3u);
    // Still the value in the file; the lengths 1, 2 and 1 would average about 1.33.
    EXPECT_EQ(index.avg_doc_length, 1.5);
    EXPECT_THAT(index.doc_lengths, ElementsAre(Pair(0u, 1u), Pair(1u, 2u), Pair(9u, 1u)));
    EXPECT_THAT(index.inverted.at("katze"), ElementsAre(9u));
    EXPECT_FALSE(index.idf.contains("katze"));
  }
}

// ---- persist ----

FsiDoc pending_doc(window::DocId id, std::vector<std::string> tokens) {
  // Taken before the tokens are moved: members are initialized in order, tokens first, so a size
  // read for doc_length inside the initializer would see the moved-from vector.
  const std::uint64_t length = tokens.size();
  // The id is split at 2048 into twig and position: 5 becomes twig 0, position 5, and 2050 would
  // become twig 1, position 2.
  return FsiDoc{.tokens = std::move(tokens),
                .doc_id = id,
                .twig_id = id / 2048,
                .twig_pos = id % 2048,
                .doc_length = length};
}

std::string log_line(window::DocId id) {
  // The fixed second argument makes the line for an id come out the same on each call, so expected
  // log contents can be built with this helper and compared as whole text.
  return fsi_log_line(pending_doc(id, {"hund"}), 1700000000000);
}

TEST(FullIndexPersistTest, TheLogKeepsExactlyTheLinesTheWrittenIndexLacks) {
  const struct {
    std::string_view name;
    // No value means that the log does not exist before the persist, which is a different start
    // from an empty log.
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
    auto index = std::make_shared<const FullSearchIndex>(one_known_doc());
    // In the last case the index lacks document 5, so the persist adds it to a copy and writes
    // that. Document 5 is then held by the file and its line leaves the log.
    Status written =
        rt::testing::run(persist_full_search_index(dir.path(), "team_01", index, c.pending));
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_TRUE(stdfs::exists(dir.path() / "full-index-log.jsonl"));
    // Kept lines are copied unchanged and in their old order. The unusable "garbage" line goes
    // even though no document accounts for it, since a replay would not apply it either.
    EXPECT_EQ(read_file(dir.path() / "full-index-log.jsonl"), c.log_after);
    Result<FullIndexFile> file = decode_full_index_file(read_file(dir.path() / "full-index.json"));
    ASSERT_TRUE(file) << file.error().text;
    std::vector<window::DocId> ids;
    for (const auto& [id, length] : file->index.doc_lengths) ids.push_back(id);
    EXPECT_EQ(ids, c.written_ids);
    // The caller's index is never changed by a persist.
    EXPECT_EQ(*index, one_known_doc());
  }
}

TEST(FullIndexPersistTest, AFailedWriteLeavesTheLogUntouched) {
  TempDir dir;
  // Opening a directory for writing fails, also for a privileged user, so the failure does not
  // depend on file permissions.
  stdfs::create_directory(dir.path() / "full-index.json");
  write_file(dir.path() / "full-index-log.jsonl", log_line(5));
  Status written = rt::testing::run(persist_full_search_index(
      dir.path(), "team_01", std::make_shared<const FullSearchIndex>(one_known_doc())));
  ASSERT_FALSE(written);
  EXPECT_EQ(
      written.error().text,
      "write_file_fsync open " + (dir.path() / "full-index.json").string() + ": Is a directory");
  // The persist returns the error of the index write before it gets to the log. Were the log
  // settled first, a failed write could lose the record of documents that no file holds yet.
  EXPECT_EQ(read_file(dir.path() / "full-index-log.jsonl"), log_line(5));
}

std::vector<window::DocId> written_ids(const stdfs::path& dir) {
  Result<FullIndexFile> file = decode_full_index_file(read_file(dir / "full-index.json"));
  std::vector<window::DocId> ids;
  // A file that does not decode gives an empty list, which fails the callers' comparison with {0,
  // 5}. Documents that have a location but no length are not listed.
  if (file) {
    for (const auto& [id, length] : file->index.doc_lengths) ids.push_back(id);
  }
  return ids;
}

std::uint64_t loaded_docs(const stdfs::path& dir) {
  Result<std::optional<FullSearchIndex>> loaded = rt::testing::run(load_full_index_async(dir));
  // A failed load and a load that finds nothing both give 0, so this is of use only where a
  // positive count is expected.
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
  // The compaction has to run in this process: the persist learns of document 5 from the folded
  // ids recorded for the directory, not by comparing itself with the file. Had the file merely
  // been written with document 5 in it, the persist would replace it and drop the document.
  Result<full::CompactionCounts> compacted = rt::testing::run(full::compact_fsi_log(dir.path()));
  ASSERT_TRUE(compacted) << compacted.error().text;
  ASSERT_EQ(written_ids(dir.path()), (std::vector<window::DocId>{0, 5}));

  // The index holds {0}, so the folded 5 is lacking. The persist reads it back from the file,
  // merges it into the bytes already rendered and writes the union, with a count of 1 + 1 = 2.
  Status written = rt::testing::run(persist_full_search_index(
      dir.path(), "team_01", std::make_shared<const FullSearchIndex>(one_known_doc())));

  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written_ids(dir.path()), (std::vector<window::DocId>{0, 5}));
  // The held ids follow the union, so a line for document 5 would be dropped here as well.
  EXPECT_EQ(read_file(dir.path() / "full-index-log.jsonl"), "");
  EXPECT_EQ(loaded_docs(dir.path()), 2u);
  // Once written whole the file is the record: a later persist of a complete index is plain.
  Result<std::optional<FullSearchIndex>> loaded =
      rt::testing::run(load_full_index_async(dir.path()));
  ASSERT_TRUE(loaded && loaded->has_value());
  // The merge carries over postings, not just lengths: the ids of "hund" from both sides are
  // united in ascending order.
  EXPECT_THAT((*loaded)->inverted.at("hund"), ElementsAre(0u, 5u));
}

// A log line without docLength (an older writer's) is replayed into the loaded index; once a
// persist has written that index, the line leaves the log, so no later load counts it twice.
TEST(FullIndexPersistTest, ALineWithoutDocLengthLeavesTheLogOnceTheFileHoldsItsDocument) {
  TempDir dir;
  write_file(dir.path() / "full-index.json",
             render_full_index_file(one_known_doc(), {"1.0.0", "team_01", kPersistedAt}));
  // With no docLength the replay raises the count and stores the location and the postings, but no
  // length, so document 9 can be recognized in the index by its location alone.
  write_file(dir.path() / "full-index-log.jsonl",
             "{\"docId\":9,\"tokens\":[\"katze\"],\"twigId\":0,\"twigPos\":9}\n");
  Result<std::optional<FullSearchIndex>> loaded =
      rt::testing::run(load_full_index_async(dir.path()));
  ASSERT_TRUE(loaded && loaded->has_value());
  ASSERT_EQ((*loaded)->total_docs, 2u);

  // Two documents against one length tell held_ids() to look at the locations too: the length
  // gives {0}, the locations {0, 9}, and the merged list is {0, 9}.
  Status written = rt::testing::run(persist_full_search_index(
      dir.path(), "team_01", std::make_shared<const FullSearchIndex>(std::move(**loaded))));

  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(read_file(dir.path() / "full-index-log.jsonl"), "");
  // Had the line stayed, the replay would find no length for document 9, take it as new and bring
  // the count to 3.
  EXPECT_EQ(loaded_docs(dir.path()), 2u);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::search::full
