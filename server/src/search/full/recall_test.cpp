/*
 * Checks the full-history recall from the inside out: first the cascade that picks documents, then
 * the matching of window records to twig places, then whole recalls over a small twig directory.
 * The helpers at the top build an index from plain texts, and the fixtures add a twig file, a
 * window record and hidden marks on top. Most tests hold a table of cases and compare with literal
 * results or with a second route to the same answer, such as a recall without a cache. The cache
 * tests have to warm their cache first, since a cold one would not exercise the stored spans and
 * facts.
 */
#include "search/full/recall.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "base/time.hpp"
#include "rt/testing.hpp"
#include "search/window/fuzzy.hpp"
#include "search/window/twig_line_cache.hpp"
#include "twig/twig.hpp"

namespace velk::search::full {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAreArray;
using window::DocId;

// The id fixes the document's twig place as well as its identity, because index_of() derives the
// place from it.
struct Doc {
  window::DocId id;
  std::string content;
};

// Splits each id into twig id and position by division and remainder, so small ids all fall in
// twig 0 at the position equal to the id. No twig file is written, which is enough for tests that
// stop at the matches.
FullSearchIndex index_of(const std::vector<Doc>& docs) {
  FullSearchIndex index;
  for (const Doc& d : docs) {
    full::add_full_document(index, d.content, d.id, d.id / twig::kTwigCapacity,
                            d.id % twig::kTwigCapacity);
  }
  return index;
}

// A stage is seen to run or not through a document that no earlier stage could have found. In the
// first case baloo is a synonym of hund, so document 5 would show up if the second stage ran after
// five full matches.
TEST(FullRecallMatchesTest, EachStageOfTheCascadeIsUsedOnlyWhenTheOneBeforeFoundTooFew) {
  struct Case {
    std::string name;
    std::vector<Doc> docs;
    std::string query;
    std::vector<window::DocId> expected;
  };
  // For "gruen blau" the first stage finds documents 0 and 1, which is fewer than five, so the
  // second stage adds document 2, which holds blau alone. That makes three, so the similar-term
  // stage stays out and document 3 is left.
  const std::vector<Case> cases = {
      {"five documents with every term: no synonym is consulted",
       {{0, "hund eins"},
        {1, "hund zwei"},
        {2, "hund drei"},
        {3, "hund vier"},
        {4, "hund fuenf"},
        {5, "baloo sechs"}},
       "hund",
       {0, 1, 2, 3, 4}},
      {"two with every term and a synonym reach three together",
       {{0, "hund eins"}, {1, "hund zwei"}, {2, "baloo drei"}, {3, "haus vier"}},
       "hund",
       {0, 1, 2}},
      {"fewer than three after the synonyms: similar vocabulary terms join, even for one document",
       {{0, "katzenklo eins"}, {1, "haus zwei"}},
       "katzenkla",
       {0}},
      {"every term is required in the first stage, any term counts in the second",
       {{0, "rot gruen blau"}, {1, "gruen blau"}, {2, "blau"}, {3, "gelb"}},
       "gruen blau",
       {0, 1, 2}},
      {"a text of stop words and short words has no terms", {{0, "the and of"}}, "the of to", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ElementsAreArray() compares in order, so this also holds the cascade to ascending document
    // ids, however many stages contributed.
    EXPECT_THAT(full_recall_matches(index_of(c.docs), c.query), ElementsAreArray(c.expected));
  }
}

// A budget may withhold the answer but must not shorten it: a caller that gets a value can use it
// without asking whether a stage was cut off.
TEST(FullRecallMatchesTest, WithinABudgetTheCascadeAnswersAsWithoutOneOrNotAtAll) {
  const std::vector<Doc> docs = {{0, "hund eins"},   {1, "hund zwei"},     {2, "hund drei"},
                                 {3, "hund vier"},   {4, "hund fuenf"},    {5, "baloo sechs"},
                                 {6, "haus sieben"}, {7, "katzenklo acht"}};
  const FullSearchIndex index = index_of(docs);
  struct Case {
    std::string name;
    std::string query;
    std::size_t budget;
    bool answered;
  };
  // The pairs of cases sit on both sides of the limit. hund has 5 postings, so 5 is enough and 4
  // is not; hund eins costs 5 + 1 = 6 and fails at 5. A query without terms reads no postings, so
  // even a budget of 0 answers it.
  const std::vector<Case> cases = {
      {"all terms found enough within the budget", "hund", 5, true},
      {"their postings exceed it", "hund", 4, false},
      {"every term counts: two terms of 5 and 1 documents", "hund eins", 5, false},
      // baloo (1) in the first stage, then baloo again and its synonym hund (5).
      {"the synonyms' postings count too", "baloo", 7, true},
      {"the synonym stage past the budget", "baloo", 6, false},
      {"no term at all", "the of", 0, true},
      {"the similar-term stage is never run within a budget", "katzenkla", 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<FullRecallMatches> within =
        find_full_recall_matches_within(index, c.query, c.budget);
    ASSERT_EQ(within.has_value(), c.answered);
    if (!within) continue;
    // The unlimited cascade is the reference here, so the documents and their places are both
    // compared, entry by entry.
    const FullRecallMatches all = find_full_recall_matches(index, c.query);
    EXPECT_EQ(within->docs, all.docs);
    EXPECT_EQ(within->places, all.places);
  }
}

TEST(FullRecallMatchesTest, TheSimilarTermStageEndsAtItsBudgetWithWhatItFound) {
  const FullSearchIndex index =
      index_of({{0, "katzenklo eins"}, {1, "hausboot zwei"}, {2, "gartenzaun drei"}});
  // No term is in the index, so only the similar-term stage finds anything; the first term comes
  // three times. The finder is asked for however few terms, since scans spend no budget.
  const std::string query = "katzenkla katzenkla hausbooz katzenkla gartenzaum";
  window::SimilarTermFinder finder(index.inverted);
  // Measures a term's price by searching with a budget far larger than needed and subtracting what
  // is left. Measuring instead of writing numbers down keeps the cases exact when the finder's
  // work units change, provided a term costs the same here as inside the cascade.
  const auto cost = [&finder](std::string_view term) {
    constexpr std::size_t kPlenty = 1'000'000;
    window::WorkBudget budget(kPlenty);
    EXPECT_TRUE(finder.find(term, budget).has_value());
    return kPlenty - budget.left();
  };
  const std::size_t first = cost("katzenkla");
  const std::size_t second = cost("hausbooz");
  const std::size_t third = cost("gartenzaum");
  struct Case {
    std::string name;
    std::size_t budget;
    std::vector<window::DocId> expected;
  };
  // The terms are searched in order of first appearance, so the budget cuts from the end. With
  // first + second - 1 the first term is paid for, the second falls one unit short, and document 0
  // alone remains. The repeated katzenkla must not be charged again, or the exact sum of three
  // would not reach gartenzaum.
  const std::vector<Case> cases = {
      {"the default budget", kSimilarTermBudget, {0, 1, 2}},
      {"a repeated term costs once", first + second + third, {0, 1, 2}},
      {"short by one: the last term is not searched", first + second + third - 1, {0, 1}},
      {"enough for the first term only", first + second - 1, {0}},
      {"nothing to spend", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument of 0 lets no term be scanned, which sends even this short query through
    // the finder and its budget.
    EXPECT_THAT(full_recall_matches(index, query, c.budget, 0), ElementsAreArray(c.expected));
  }
}

// The choice between scanning and the finder is one of cost, so it must not show in the result.
// Each query runs with scanning forced, with the finder forced and with the default threshold, and
// the three answers have to agree.
TEST(FullRecallMatchesTest, ScanningTheVocabularyForFewTermsFindsWhatTheFinderFinds) {
  const FullSearchIndex index = index_of({{0, "katzenklo eins"},
                                          {1, "hausboot zwei"},
                                          {2, "gartenzaun drei"},
                                          {3, "hausbau vier"},
                                          {4, "projektplan fuenf"},
                                          {5, "projektplanung sechs"},
                                          {6, "straße sieben"},
                                          {7, "strasse acht"},
                                          {8, "über neun"},
                                          {9, "katzen zehn"}});
  struct Case {
    std::string name;
    std::string query;
    bool finds;
  };
  // The threshold counts distinct terms, not words. The fourth query has five words but four
  // distinct terms, which is still within kScannedSimilarTerms; the fifth has five distinct terms
  // and so takes the finder by default.
  const std::vector<Case> cases = {
      {"one typo", "katzenkla", true},
      {"one word unlike any", "qqqqxx", false},
      {"a typo in a word beside one unlike any", "hausbooz qqqqxx", true},
      {"the most distinct terms that are scanned, one of them repeated",
       "katzenkla gartenzaum hausboos gartenzaum projektplam", true},
      {"one distinct term more than are scanned",
       "katzenkla gartenzaum hausboos projektplam strase", true},
      {"umlauts and ß", "strase uber straße", true},
      {"many terms, most unlike any", "xqzv wvut katzenkla ponm lkji hgfe dcba zyxw", true},
  };
  constexpr std::size_t kAlwaysScan = std::numeric_limits<std::size_t>::max();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<window::DocId> scanned =
        full_recall_matches(index, c.query, kSimilarTermBudget, kAlwaysScan);
    EXPECT_EQ(full_recall_matches(index, c.query, kSimilarTermBudget, 0), scanned);
    EXPECT_EQ(full_recall_matches(index, c.query), scanned);
    // Without this the comparison could pass with both ways finding nothing. The case of a word
    // unlike any other expects exactly that, and the rest must find something.
    EXPECT_EQ(!scanned.empty(), c.finds);
  }
}

// Runs the same records and places through each route of records_at_places() that applies: the
// galloping search when the records ascend, and the walk over the records otherwise, with or
// without a lookup depending on the order of the places.
TEST(RecordsAtPlacesTest, FindsTheRecordsAWindowPlaceLookupFindsInRecordOrder) {
  using Place = window::DiskDocLocation;
  struct Case {
    const char* name;
    std::vector<Place> records;
    std::vector<Place> places;
  };
  // A long run of records, so that places far apart are searched for across long gallops.
  std::vector<Place> run;
  // Records 0 to 2047 lie in twig 0 and records 2048 to 2999 in twig 1 at positions 0 to 951.
  // After a match at record 0, the search for (0, 2047) probes records 1, 2, 4 and so on up to
  // 2048, which is no longer below it, and then halves the range from 1025 to 2048 down to record
  // 2047.
  for (std::uint64_t i = 0; i < 3000; ++i) run.push_back({i / 2048, i % 2048});
  // Places that go back make the ascending route start over from record 0. For places (0, 3), (0,
  // 1), (0, 3) it appends 2, 0 and 2, and must sort and drop repeats to give 0 and 2. In the long
  // run, (1, 951) is the last record and (1, 952) lies just past it.
  const std::vector<Case> cases = {
      {"both ascend", {{0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}}, {{0, 2}, {1, 0}, {1, 1}}},
      {"few places far apart among many records",
       {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 9}},
       {{0, 0}, {0, 9}}},
      {"the records go back and repeat a place",
       {{0, 5}, {0, 6}, {0, 2}, {0, 6}, {1, 0}},
       {{0, 2}, {0, 6}, {0, 6}}},
      {"the records go back below the first place", {{0, 5}, {0, 1}, {0, 7}}, {{0, 1}, {0, 7}}},
      {"two records at one place, both found", {{0, 1}, {0, 3}, {0, 3}, {0, 4}}, {{0, 3}}},
      {"the places go back", {{0, 1}, {0, 2}, {0, 3}}, {{0, 3}, {0, 1}}},
      {"the places go back and repeat one", {{0, 1}, {0, 2}, {0, 3}}, {{0, 3}, {0, 1}, {0, 3}}},
      {"the twig id counts before the position", {{0, 9}, {1, 0}}, {{1, 0}}},
      {"places before, between and after the records",
       {{0, 4}, {0, 6}, {1, 2}},
       {{0, 0}, {0, 5}, {1, 0}, {1, 2}, {1, 3}, {7, 0}}},
      {"no place of any record", {{0, 1}, {0, 3}}, {{0, 2}, {2, 0}}},
      {"every place beyond the last record", {{0, 1}, {0, 3}}, {{0, 4}, {9, 9}}},
      {"the first and the last of a long run and one between",
       run,
       {{0, 0}, {0, 2047}, {1, 0}, {1, 951}, {1, 952}}},
      {"no places", {{0, 1}}, {}},
      {"no records", {}, {{0, 1}}},
  };
  // Compares by twig id first and position second and accepts equal neighbours, which is the order
  // that RecordOrder::kAscending promises.
  const auto ascending = [](const std::vector<Place>& places) {
    return std::is_sorted(places.begin(), places.end(), [](const Place& a, const Place& b) {
      return std::pair(a.twig_id, a.twig_pos) < std::pair(b.twig_id, b.twig_pos);
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected indexes come from asking a WindowPlaceLookup about each record in turn, the
    // slow but plain definition of the result. The lookup itself is checked against literal
    // answers in its own test.
    std::vector<std::size_t> expected;
    const WindowPlaceLookup lookup(c.places);
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      if (!lookup.at(c.records[i].twig_id, c.records[i].twig_pos).empty()) expected.push_back(i);
    }
    // A caller vouches for ascending records only when they do ascend.
    std::vector<RecordOrder> orders = {RecordOrder::kAny};
    if (ascending(c.records)) orders.push_back(RecordOrder::kAscending);
    for (const RecordOrder order : orders) {
      SCOPED_TRACE(order == RecordOrder::kAny ? "any order" : "ascending records");
      // The leading 42 stands for what a caller already had in the vector. It is larger than the
      // matches of the short cases, so a sort reaching over the whole vector instead of the
      // appended part would move it from the front.
      std::vector<std::size_t> found = {42};
      records_at_places(
          c.records.size(), [&c](std::size_t i) { return c.records[i]; }, c.places, found, order);
      // Stops the test before front() and erase() would touch an empty vector.
      ASSERT_FALSE(found.empty());
      EXPECT_EQ(found.front(), 42u) << "appended, not replaced";
      found.erase(found.begin());
      EXPECT_EQ(found, expected);
    }
  }
}

// Places that are out of order need a different arrangement inside the lookup than ascending ones,
// yet the answer must be the same kind: all indexes into the caller's places, in ascending order,
// with repeats of a place kept.
TEST(WindowPlaceLookupTest, FindsEveryMatchAtAPlaceWhetherOrNotThePlacesAscend) {
  using Place = window::DiskDocLocation;
  struct Case {
    const char* name;
    std::vector<Place> places;
    Place asked;
    std::vector<std::size_t> expected;
  };
  // In the second case (0, 1) is stored at indexes 1 and 3 with another twig's place between them,
  // so the lookup has to bring together matches that are not neighbours in the input.
  const std::vector<Case> cases = {
      {"ascending, two matches at one place", {{0, 1}, {0, 3}, {0, 3}, {1, 0}}, {0, 3}, {1, 2}},
      {"committed out of order", {{0, 5}, {0, 1}, {1, 0}, {0, 1}}, {0, 1}, {1, 3}},
      {"the twig id counts before the position", {{1, 0}, {0, 7}}, {0, 7}, {1}},
      {"no match there", {{0, 1}, {0, 3}}, {0, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowPlaceLookup lookup(c.places);
    const std::span<const std::size_t> found = lookup.at(c.asked.twig_id, c.asked.twig_pos);
    EXPECT_THAT(std::vector<std::size_t>(found.begin(), found.end()), ElementsAreArray(c.expected));
  }
}

// Builds one message as a JSON object on one line. Nothing is escaped, so the arguments must hold
// no quotes, backslashes or line breaks, and the caller adds the newline that ends the line.
std::string twig_line(std::string_view hash, std::string_view session, std::string_view type,
                      std::string_view content, std::string_view timestamp) {
  return "{\"content\":\"" + std::string(content) + "\",\"entryHash\":\"" + std::string(hash) +
         "\",\"sessionId\":\"" + std::string(session) + "\",\"timestamp\":\"" +
         std::string(timestamp) + "\",\"type\":\"" + std::string(type) + "\"}";
}

// Replaces the file if it exists. The stream is a temporary, closed at the end of the statement,
// so a recall that follows sees the full text.
void write_file(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps the order of the response, so comparing the result checks the ranking as well as the
// selection.
std::vector<std::string> hashes_of(const window::RecallResponse& response) {
  std::vector<std::string> out;
  for (const window::SearchHit& hit : response.messages) out.push_back(hit.entry_hash);
  return out;
}

// Twig 0 holds a line, a blank line (a hole that still counts as a position), an unparsable
// line and two more messages; twig 1 is missing. The window still holds the message at twig 0
// position 4, marked deleted there.
class FullRecallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(twig::file_path(dir_.path(), 0),
               twig_line("h0", "s1", "user", "apfel rot", "2025-01-01T00:00:00Z") + "\n" + "   \n" +
                   "{not json\n" +
                   twig_line("h3", "s2", "assistant", "apfel gruen", "2025-01-01T00:00:03Z") +
                   "\n" + twig_line("h4", "s1", "user", "apfel gelb", "2025-01-01T00:00:04Z") +
                   "\n");
    // Doc 9 has no location: it is looked up at 9 / 2048, 9 % 2048, past the end of twig 0.
    for (window::DocId id : {0, 1, 2, 3, 4, 9}) {
      full::add_full_document(index_, "apfel", id, 0, id);
    }
    index_.doc_locations.erase(9);
    // A document in the missing twig 1.
    full::add_full_document(index_, "apfel", 2048, 1, 0);
    window_records_.push_back({"h4", "s1", "user", "apfel gelb", "2025-01-01T00:00:04Z"});
  }

  // Takes a copy of the index and the current value of window_deleted_, so both must be set before
  // the call. The candidates refer to the strings in window_records_, which must stay unchanged
  // while the input is in use. Every record is put at twig 0 position 4; a test with another place
  // has to correct it. The twig cache stays the shared one unless the caller replaces it.
  FullRecallInput input(std::string query) const {
    FullRecallInput in;
    in.index = std::make_shared<const FullSearchIndex>(index_);
    for (const Record& r : window_records_) {
      window::SearchCandidate c;
      c.twig_id = 0;
      c.twig_pos = 4;
      c.entry_hash = r.hash;
      c.session_id = r.session;
      c.type = r.type;
      c.content = r.content;
      c.timestamp = r.timestamp;
      c.deleted = window_deleted_;
      in.window.push_back(c);
    }
    in.twig_dir = dir_.path();
    in.query = std::move(query);
    return in;
  }

  struct Record {
    std::string hash, session, type, content, timestamp;
  };
  test_support::TempDir dir_;
  FullSearchIndex index_;
  std::vector<Record> window_records_;
  bool window_deleted_ = false;
};

TEST_F(FullRecallTest, MatchesAreReadFromTheWindowOrTheirTwigLineAndHolesAreSkipped) {
  const window::RecallResponse response = full_recall_blocking(input("apfel"));
  // User (3) ranks above assistant (2); of the two user messages the longer text scores more.
  EXPECT_THAT(hashes_of(response), ElementsAreArray({"h4", "h0", "h3"}));
  // Seven documents match, but four give no candidate: document 1 is a blank line, 2 does not
  // parse, 9 lies past the end and 2048 is in a missing file. A match without a readable message
  // must not be counted.
  EXPECT_EQ(response.total_matches, 3u);
  EXPECT_EQ(response.count, 3u);
  ASSERT_EQ(response.messages.size(), 3u);
  // The message keeps position 3 because the blank and the unparsable line before it hold
  // positions 1 and 2. Skipping them while counting would shift every later message.
  EXPECT_EQ(response.messages[2].twig_pos, 3u);
  EXPECT_EQ(response.messages[2].type, "assistant");
  EXPECT_EQ(response.query, "apfel");
  EXPECT_FALSE(response.session_id.has_value());

  // A caller that found the matches first may let the index go before the rest of the recall.
  FullRecallInput released = input("apfel");
  // The matches have to be found before the index is released, and they carry their places with
  // them, so the recall no longer needs doc_locations.
  released.matches = find_full_recall_matches(*released.index, "apfel");
  released.index.reset();
  const window::RecallResponse without_index = full_recall_blocking(released);
  EXPECT_THAT(hashes_of(without_index), ElementsAreArray({"h4", "h0", "h3"}));
  EXPECT_EQ(without_index.total_matches, 3u);
}

// Filters must act before the count and the limit. Unfiltered, h3 ranks third, so with the limit
// of 1 applied first the scoped key for s2 would get no message at all.
TEST_F(FullRecallTest, HiddenMessagesAndOtherSessionsNeverCountOrFillTheLimit) {
  struct Case {
    std::string name = {};
    bool window_deleted = false;
    std::vector<std::string> deleted = {};
    std::vector<std::string> restricted = {};
    std::optional<std::vector<std::string>> allowed = {};
    std::string session = {};
    std::string type = {};
    std::uint64_t limit = 20;
    std::vector<std::string> expected = {};
    std::uint64_t total = 0;
  };
  // With the window record marked deleted, h4 must vanish although its twig line is intact and
  // unmarked: the recall must not fall back to the line. An allowed list that is present but empty
  // admits no session, unlike an absent one, which admits all.
  const std::vector<Case> cases = {
      {.name = "the window record's own deleted flag hides it",
       .window_deleted = true,
       .expected = {"h0", "h3"},
       .total = 2},
      {.name = "a twig line in the deleted set",
       .deleted = {"h0"},
       .expected = {"h4", "h3"},
       .total = 2},
      {.name = "a window message in the restricted set",
       .restricted = {"h4"},
       .expected = {"h0", "h3"},
       .total = 2},
      {.name = "a scoped key's sessions are filtered before the limit",
       .allowed = std::vector<std::string>{"s2"},
       .limit = 1,
       .expected = {"h3"},
       .total = 1},
      {.name = "an empty session list admits nothing", .allowed = std::vector<std::string>{}},
      {.name = "the session parameter", .session = "s2", .expected = {"h3"}, .total = 1},
      {.name = "a type list with a blank after the comma",
       .type = "thinking, assistant",
       .expected = {"h3"},
       .total = 1},
      {.name = "a lone comma filters nothing",
       .type = ",",
       .expected = {"h4", "h0", "h3"},
       .total = 3},
      {.name = "limit 0 keeps none but counts all", .limit = 0, .total = 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before input(), which copies the flag into the window candidate.
    window_deleted_ = c.window_deleted;
    FullRecallInput in = input("apfel");
    in.deleted = std::make_shared<const window::EntryHashSet>(c.deleted);
    in.restricted = std::make_shared<const window::EntryHashSet>(c.restricted);
    in.allowed_sessions = c.allowed;
    in.session_id = c.session;
    in.type = c.type;
    in.limit = c.limit;
    const window::RecallResponse response = full_recall_blocking(in);
    EXPECT_THAT(hashes_of(response), ElementsAreArray(c.expected));
    EXPECT_EQ(response.total_matches, c.total);
    EXPECT_EQ(response.count, c.expected.size());
  }
}

TEST_F(FullRecallTest, TheSameSessionTypeAndContentCountsOnceKeepingTheNewer) {
  // The lines old and new differ in hash and time alone, so they are one message and the later
  // stays. The line other has the same type and content in another session and therefore counts
  // separately, which makes the total 2 out of 3 matches.
  write_file(twig::file_path(dir_.path(), 0),
             twig_line("old", "s1", "user", "birne", "2025-01-01T00:00:00Z") + "\n" +
                 twig_line("new", "s1", "user", "birne", "2025-01-02T00:00:00Z") + "\n" +
                 twig_line("other", "s2", "user", "birne", "2025-01-01T00:00:00Z") + "\n");
  index_ = FullSearchIndex();
  for (window::DocId id : {0, 1, 2}) full::add_full_document(index_, "birne", id, 0, id);
  window_records_.clear();
  const window::RecallResponse response = full_recall_blocking(input("birne"));
  EXPECT_THAT(hashes_of(response), ElementsAreArray({"new", "other"}));
  EXPECT_EQ(response.total_matches, 2u);
}

// Goes through the awaitable full_recall() rather than the blocking call, so handing the work to
// the pool and back is covered too. The session and type are returned even though no cascade has
// anything to search for.
TEST_F(FullRecallTest, AnEmptyQueryAnswersNothingAndEchoesTheParameters) {
  FullRecallInput in = input("");
  in.session_id = "s1";
  in.type = "all";
  const window::RecallResponse response = rt::testing::run(full_recall(std::move(in)));
  EXPECT_TRUE(response.messages.empty());
  EXPECT_EQ(response.total_matches, 0u);
  EXPECT_EQ(response.session_id, std::optional<std::string>("s1"));
  EXPECT_EQ(response.type, std::optional<std::string>("all"));
}

// A cache that keeps a file's line spans as soon as the coarse clock has passed its change time,
// and recalls over the fixture with it once the clock has, so that each case runs on stored spans.
class FullRecallTwigCacheTest : public FullRecallTest {
 protected:
  window::RecallResponse recall(window::TwigLineCache* cache) const {
    FullRecallInput in = input("apfel");
    in.twig_cache = cache;
    return full_recall_blocking(in);
  }

  // Sets no window, so h4 comes from its twig line here, while the recall takes it from the window
  // record.
  FullSearchResult full_search(window::TwigLineCache* cache) const {
    FullSearchInput in;
    in.index = std::make_shared<const FullSearchIndex>(index_);
    in.query = "apfel";
    in.twig_dir = dir_.path();
    in.twig_cache = cache;
    return search_full_index_blocking(in);
  }

  // Runs `search` until twig 0 is held (twig 1 does not exist).
  template <class Search>
  void prime(window::TwigLineCache& cache, Search search) {
    // One search may not be enough, because a file changed too recently is not kept yet. The loop
    // repeats the search with short pauses and gives up after ten seconds instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cache.files() < 1 && std::chrono::steady_clock::now() < deadline) {
      search();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A fatal failure leaves this helper but not the test that called it, so the caller goes on
    // with a cold cache and the failure is still reported.
    ASSERT_EQ(cache.files(), 1u);
  }

  stdfs::path twig0() const { return twig::file_path(dir_.path(), 0); }

  // The fixture as SetUp() leaves it, its twig file written anew.
  void reset() {
    // SetUp() adds to the index and the window records instead of replacing them, so both are
    // emptied first; otherwise a second run would leave two window records at one place.
    index_ = FullSearchIndex();
    window_records_.clear();
    window_deleted_ = false;
    SetUp();
  }
};

std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The echoed query, session and type are left out, since they come from the input and not from the
// twig lines.
void expect_same_answer(const window::RecallResponse& got, const window::RecallResponse& want) {
  EXPECT_EQ(got.messages, want.messages);
  EXPECT_EQ(got.total_matches, want.total_matches);
  EXPECT_EQ(got.count, want.count);
}

// Each case warms a new cache, changes the file behind its back and compares with a recall that
// has no cache. The stored spans, the open descriptor and the remembered identity all describe the
// old file at that moment.
TEST_F(FullRecallTwigCacheTest, AChangedTruncatedGrownOrReplacedTwigFileGivesTheAnswerOfNoCache) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> change;
  };
  const Case cases[] = {
      {"unchanged", [](const stdfs::path&) {}},
      {"rewritten in place at the same size",
       [](const stdfs::path& twig0) {
         std::string bytes = read_bytes(twig0);
         // A new content for h0, and the unparsable line becomes an object of the same length.
         bytes.replace(bytes.find("apfel rot"), 9, "apfel tor");
         // Both texts are 9 bytes long, so the file size gives no hint of the change. Document 2,
         // which had no candidate before, now gets one with an empty entry hash and the type
         // unknown.
         bytes.replace(bytes.find("{not json"), 9, R"({"a":"b"})");
         std::ofstream(twig0, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"truncated after its first line",
       [](const stdfs::path& twig0) {
         // Keeps the first line with its newline. h3 is now past the end, while h4 is still
         // answered from the window.
         stdfs::resize_file(twig0, read_bytes(twig0).find('\n') + 1);
       }},
      {"grown up to the place of the document without a location",
       [](const stdfs::path& twig0) {
         // The file had positions 0 to 4. The four empty lines take 5 to 8, which puts h9 at
         // position 9, where document 9 is looked up for want of a location.
         std::ofstream(twig0, std::ios::binary | std::ios::app)
             << "\n\n\n\n"
             << twig_line("h9", "s1", "user", "apfel neu", "2025-01-01T00:00:09Z") << "\n";
       }},
      {"replaced through a rename",
       [](const stdfs::path& twig0) {
         // The rename puts a different file under the same name, while a descriptor opened earlier
         // still reads the old one. The two empty lines after r0 keep r3 at position 3, where
         // document 3 points.
         const stdfs::path fresh = twig0.parent_path() / "fresh";
         std::ofstream(fresh, std::ios::binary)
             << twig_line("r0", "s3", "assistant", "apfel", "2025-02-01T00:00:00Z") << "\n\n\n"
             << twig_line("r3", "s3", "user", "apfel apfel", "2025-02-01T00:00:03Z") << "\n";
         stdfs::rename(fresh, twig0);
       }},
      {"removed", [](const stdfs::path& twig0) { stdfs::remove(twig0); }},
      {"removed and written anew, as a core deletion or an import does",
       [](const stdfs::path& twig0) {
         stdfs::remove(twig0);
         std::ofstream(twig0, std::ios::binary)
             << twig_line("n0", "s4", "user", "apfel neu", "2025-03-01T00:00:00Z") << "\n";
       }},
      {"its directory moved away and another put in its place",
       [](const stdfs::path& twig0) {
         // The old file keeps its content and merely has another path, so checking the open
         // descriptor alone would not reveal the change.
         const stdfs::path dir = twig0.parent_path();
         stdfs::rename(dir, dir.string() + "-old");
         stdfs::create_directory(dir);
         std::ofstream(twig0, std::ios::binary)
             << twig_line("d0", "s5", "user", "apfel", "2025-04-01T00:00:00Z") << "\n";
       }},
      {"no longer valid UTF-8 at the same size",
       [](const stdfs::path& twig0) {
         // The byte 0xFF cannot occur in UTF-8. One such byte in the line of h3 makes the whole
         // file unusable, so h0 is lost as well and h4 remains from the window.
         std::string bytes = read_bytes(twig0);
         bytes[bytes.find("gruen")] = '\xff';
         std::ofstream(twig0, std::ios::binary | std::ios::trunc) << bytes;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    window::TwigLineCache cache(1000, std::chrono::nanoseconds(0));
    prime(cache, [&] { (void)recall(&cache); });
    const window::RecallResponse before = recall(nullptr);
    expect_same_answer(recall(&cache), before);
    // The recall over stored facts read its lines through a held descriptor of twig 0, whose
    // identity it knows without a stat() from now on: what follows must see past both.
    EXPECT_EQ(cache.open_files(), 1u);
    EXPECT_EQ(cache.known_identities(), 1u);
    c.change(twig0());
    const window::RecallResponse uncached = recall(nullptr);
    // Every change alters the answer, so a stale span cannot pass unseen.
    if (c.name != std::string_view("unchanged")) {
      // The comparison above uses a string_view because c.name is a character pointer, and
      // comparing pointers would not compare the text.
      EXPECT_NE(uncached.messages, before.messages);
    }
    expect_same_answer(recall(&cache), uncached);
    // The file as changed is held again in its turn, and answers the same.
    expect_same_answer(recall(&cache), uncached);
    // The error_code overload keeps a failed cleanup from throwing out of the test, and a
    // directory that does not exist is not an error.
    std::error_code ignored;
    stdfs::remove_all(dir_.path().string() + "-old", ignored);
  }
}

// The recall and the full-index search share one cache but do not store the same things in it.
// Each must cope with entries left by the other, where what it needs beyond the line spans may be
// absent.
TEST_F(FullRecallTwigCacheTest, ACacheFilledByEitherFullSearchAnswersTheOtherAsWithoutIt) {
  const window::RecallResponse recalled = recall(nullptr);
  const FullSearchResult searched = full_search(nullptr);
  ASSERT_EQ(recalled.total_matches, 3u);
  ASSERT_EQ(searched.total, 3u) << "h0, h3 and h4, all from their lines";
  {
    SCOPED_TRACE("filled by the full-index search, read by the recall");
    window::TwigLineCache cache(1000, std::chrono::nanoseconds(0));
    prime(cache, [&] { (void)full_search(&cache); });
    expect_same_answer(recall(&cache), recalled);
    EXPECT_EQ(full_search(&cache).hits, searched.hits);
  }
  {
    SCOPED_TRACE("filled by the recall, read by the full-index search");
    window::TwigLineCache cache(1000, std::chrono::nanoseconds(0));
    prime(cache, [&] { (void)recall(&cache); });
    // Five includes the blank and the unparsable line. Their spans are needed too, because a
    // document's position is counted over all lines.
    EXPECT_EQ(cache.lines(), 5u) << "every line of twig 0 has its span";
    EXPECT_EQ(full_search(&cache).hits, searched.hits);
    expect_same_answer(recall(&cache), recalled);
  }
}

// Lines ranked on stored recall facts: duplicates whose key text splits differently, a
// duplicate in the window, ties of score and timestamp, a non-object line, every filter. Each
// case is answered as the shared scoring tail answers the same candidates built from the parsed
// lines (the recall before it kept any facts), with and without a warm cache.
class FullRecallFactsTest : public FullRecallTwigCacheTest {
 protected:
  void SetUp() override {
    // Joined with bars, k0 and k1 both read a|b|c|kirsche eins although their sessions and types
    // differ. k2, k3, k4 and k9 share session, type and content, with k3 and k9 equal in time as
    // well. k5 and k6 tie in length and timestamp. The ninth entry is what the recall makes of a
    // line that is no object: empty texts and the type unknown.
    records_ = {
        {"k0", "a|b", "c", "kirsche eins", "2025-01-01T00:00:00Z"},
        {"k1", "a", "b|c", "kirsche eins", "2025-01-01T00:00:00Z"},
        {"k2", "s1", "user", "kirsche", "2025-01-02T00:00:00Z"},
        {"k3", "s1", "user", "kirsche", "2025-01-03T00:00:00Z"},
        {"k4", "s1", "user", "kirsche", "2025-01-01T00:00:00Z"},
        {"k5", "s2", "assistant", "kirsche zwei", "2025-01-05T00:00:00Z"},
        {"k6", "s2", "assistant", "kirsche drei", "2025-01-05T00:00:00Z"},
        {"k7", "s3", "thinking", "kirsche", "2025-01-04T00:00:00.5Z"},
        {"", "", "unknown", "", ""},
        {"k9", "s1", "user", "kirsche", "2025-01-03T00:00:00Z"},
    };
    std::string text;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const Record& r = records_[i];
      text += (i == 8 ? std::string("[1,2]")
                      : twig_line(r.hash, r.session, r.type, r.content, r.timestamp)) +
              "\n";
      // Each document is indexed under the same word whatever its line holds, so the line [1,2] is
      // matched as well and has to pass through the ranking.
      full::add_full_document(index_, "kirsche", i, 0, i);
    }
    write_file(twig::file_path(dir_.path(), 0), text);
    // The window holds the last line again, with its own deleted flag.
    window_records_ = {records_.back()};
  }

  FullRecallInput kirsche(window::TwigLineCache* cache) const {
    FullRecallInput in = input("kirsche");
    // input() places the record at position 4, where it would stand in for k4. The last position
    // makes it replace the line of k9, whose text it repeats.
    for (window::SearchCandidate& c : in.window) c.twig_pos = records_.size() - 1;
    in.twig_cache = cache;
    return in;
  }

  // The candidates as the recall built them from the parsed lines, the window record in the
  // place of its line, answered by the scoring tail.
  window::RecallResponse expected(const FullRecallInput& in) const {
    std::vector<window::SearchCandidate> all;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const Record& r = i + 1 == records_.size() ? window_records_.front() : records_[i];
      window::SearchCandidate c;
      c.twig_id = 0;
      c.twig_pos = i;
      c.doc_id = i;
      c.entry_hash = r.hash;
      c.session_id = r.session;
      c.type = r.type;
      c.content = r.content;
      c.timestamp = r.timestamp;
      // A hidden mark can come from the record's own flag or from the set of entry hashes, and
      // either one is enough. The flag applies to the last candidate alone, since that is the one
      // taken from the window.
      c.deleted = (i + 1 == records_.size() && window_deleted_) || in.deleted->contains(r.hash);
      c.restricted = in.restricted->contains(r.hash);
      all.push_back(c);
    }
    const window::RecallParams params{.query = in.query,
                                      .session_id = in.session_id,
                                      .limit = in.limit,
                                      .type = in.type,
                                      .from = in.from,
                                      .to = in.to};
    // Holds pointers into all, so it is filled after the last push_back(); growing the vector
    // later could move the candidates and leave the pointers dangling.
    std::vector<const window::SearchCandidate*> visible;
    for (const window::SearchCandidate& c : all) {
      const bool allowed = !in.allowed_sessions ||
                           std::find(in.allowed_sessions->begin(), in.allowed_sessions->end(),
                                     c.session_id) != in.allowed_sessions->end();
      if (window::is_visible(c, params) && allowed) visible.push_back(&c);
    }
    return window::score_and_answer_recall(visible, params);
  }

  std::vector<Record> records_;
};

TEST_F(FullRecallFactsTest, RankingOnStoredFactsAnswersAsTheParsedLinesDo) {
  struct Case {
    std::string name = {};
    std::uint64_t limit = 20;
    std::string session = {};
    std::string type = {};
    std::optional<std::int64_t> from = {};
    std::optional<std::int64_t> to = {};
    std::optional<std::vector<std::string>> allowed = {};
    std::vector<std::string> deleted = {};
    std::vector<std::string> restricted = {};
    bool window_deleted = false;
  };
  // Equals the timestamps of k3 and k9 to the millisecond, so the from and to cases test the
  // bounds themselves and not just values on either side.
  const std::int64_t jan3 = *timeutil::parse_rfc3339_ms("2025-01-03T00:00:00Z");
  const std::vector<Case> cases = {
      {.name = "every line"},
      {.name = "limit 1", .limit = 1},
      {.name = "limit 3 ends inside a tie", .limit = 3},
      {.name = "limit 0", .limit = 0},
      {.name = "a session", .session = "s1"},
      {.name = "a session with a bar", .session = "a|b"},
      {.name = "types", .type = "user, thinking"},
      {.name = "a type with a bar", .type = "b|c"},
      {.name = "from", .from = jan3},
      {.name = "to", .to = jan3},
      {.name = "a scoped key", .allowed = std::vector<std::string>{"s2", "a"}},
      {.name = "the newest duplicate deleted after the facts were kept", .deleted = {"k3"}},
      {.name = "a restricted line and a restricted window record", .restricted = {"k5", "k9"}},
      {.name = "the window record deleted", .window_deleted = true},
  };
  // One cache serves every case. The facts are stored by an unfiltered recall, so filters, limits
  // and hidden sets that come later must be applied to them at recall time and cannot be part of
  // what was stored.
  window::TwigLineCache cache(1000, std::chrono::nanoseconds(0));
  prime(cache, [&] { (void)full_recall_blocking(kirsche(&cache)); });
  const std::size_t kept = cache.recall_bytes_held();
  EXPECT_GT(kept, 0u) << "the recall stored the facts of the lines it read";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_deleted_ = c.window_deleted;
    FullRecallInput in = kirsche(&cache);
    in.limit = c.limit;
    in.session_id = c.session;
    in.type = c.type;
    in.from = c.from;
    in.to = c.to;
    in.allowed_sessions = c.allowed;
    in.deleted = std::make_shared<const window::EntryHashSet>(c.deleted);
    in.restricted = std::make_shared<const window::EntryHashSet>(c.restricted);
    const window::RecallResponse want = expected(in);
    expect_same_answer(full_recall_blocking(in), want);
    // The same input without a cache is held to the same reference, so a difference in the case
    // above points to the stored facts and not to the scoring.
    in.twig_cache = nullptr;
    expect_same_answer(full_recall_blocking(in), want);
  }
  // An unchanged byte count after all cases shows that they ran on the facts already held and did
  // not add entries for each new filter.
  EXPECT_EQ(cache.recall_bytes_held(), kept) << "a warm recall learns nothing new";
}

}  // namespace
}  // namespace velk::search::full
