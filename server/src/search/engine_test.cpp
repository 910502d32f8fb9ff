/*
 * Checks the scoring formulas, the window ranking, the candidate orderings and the full-index
 * search against scores worked out by hand. The window tests share a fixture of ten messages whose
 * index starts at document 100. The full-index tests write small twig files into a temporary
 * directory and list every document under one word, so that the files and the window decide what
 * is found. The cache tests build on that fixture: they fill a cache, change a file or the hidden
 * hashes, and demand the answer a search without cache gives.
 */
#include "search/engine.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "rt/testing.hpp"
#include "search/full_index.hpp"
#include "search/index.hpp"
#include "search/twig_line_cache.hpp"

namespace velk::search::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A capital letter or a trailing blank is enough to lose the weight: role_weight() neither folds
// case nor trims.
TEST(EngineScoreTest, RoleWeightComparesTypesExactly) {
  const struct {
    std::string_view type;
    double weight;
  } cases[] = {{"user", 3.0},   {"assistant", 2.0}, {"thinking", 1.0}, {"User", 0.0},
               {"system", 0.0}, {"", 0.0},          {"user ", 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    EXPECT_EQ(role_weight(c.type), c.weight);
  }
}

TEST(EngineScoreTest, LengthTermCountsCharactersAndCapsAtFive) {
  // The rows with 147 and 148 characters stand on either side of the cap: ln(148) is just under 5,
  // ln(149) just over it and cut to 5.0.
  const struct {
    std::string text;
    double expected;
  } cases[] = {
      {"", 0.0},
      {"a", std::log(2.0)},
      // Two-byte characters count once each.
      {"äöü", std::log(4.0)},
      {std::string(147, 'x'), std::log(148.0)},
      {std::string(148, 'x'), 5.0},
      {std::string(1000, 'x'), 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(length_term(c.text), c.expected);
  }
  // Checks the last value below the cap as a plain number, since the table computes its
  // expectation with the same std::log as the code.
  EXPECT_NEAR(length_term(std::string(147, 'x')), 4.9972, 1e-4);
}

TEST(EngineScoreTest, IndexableLowerUsesTheTextPartsOfJsonTurns) {
  // The text parts are joined by one blank. In the next case outer blanks vanish and runs of
  // blanks shrink to one, while "ß" stays a single letter.
  EXPECT_EQ(indexable_lower(R"([{"type":"text","text":"Hund"},{"type":"text","text":"KATZE"}])"),
            "hund katze");
  EXPECT_EQ(indexable_lower("  Straße  ÄRGER "), "straße ärger");
  EXPECT_EQ(indexable_lower(""), "");
  const DerivedText derived = derive_text("Hallo Welt");
  EXPECT_EQ(derived.indexable_lower, "hallo welt");
  EXPECT_EQ(derived.length_term, std::log(11.0));
}

TEST(EngineScoreTest, SearchTimeHasExactlyTwoDecimals) {
  using std::chrono::nanoseconds;
  // Zero prints as "0.00" and not as "0", which the searches reserve for a query without tokens.
  const struct {
    std::int64_t ns;
    std::string_view text;
  } cases[] = {{0, "0.00"},
               {370'000, "0.37"},
               {12'000'000, "12.00"},
               {1'234'560'000, "1234.56"},
               {3'000'000'000, "3000.00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(format_search_time(nanoseconds(c.ns)), c.text);
  }
}

// A small window starting at doc id 100: record i is the message with doc id 100 + i.
class SalienceWindowTest : public ::testing::Test {
 protected:
  struct Message {
    std::string session;
    std::string type;
    std::optional<std::string> content;
    bool hidden = false;
  };

  // Not zero, so that a mix-up of document ids and positions in the candidate list shows in the
  // results.
  static constexpr DocId kBase = 100;

  SalienceWindowTest() {
    messages_ = {
        {"s1", "user", "Der Hund jagt die Katze"},                                   // 100
        {"s1", "assistant", "Hund und Katze schlafen"},                              // 101
        {"s2", "thinking", "hund katze"},                                            // 102
        {"s1", "User", "hund katze"},                                                // 103
        {"s2", "system", "Katze ohne Hund"},                                         // 104
        {"s2", "user", "hund katze", /*hidden=*/true},                               // 105
        {"s1", "user", std::nullopt},                                                // 106
        {"s1", "assistant", R"([{"type":"text","text":"Hund"},{"text":"Katze"}])"},  // 107
        {"s2", "thinking", "hund katze"},                                            // 108
        {"s1", "user", "nur der hund"},                                              // 109
    };
    // These views and the candidates point into messages_, which therefore has to be filled before
    // the loop and left unchanged afterwards.
    std::vector<std::string_view> contents;
    for (const Message& m : messages_) {
      // A message without content is indexed as empty text rather than left out, so that record i
      // keeps document id 100 + i.
      contents.push_back(m.content ? std::string_view(*m.content) : std::string_view());
      candidates_.push_back(SalienceCandidate{
          m.session, m.type, m.content ? std::optional<std::string_view>(*m.content) : std::nullopt,
          m.hidden});
    }
    index_ = index::build_window_index(contents, kBase);
  }

  SalienceResult rank(std::string_view query, std::uint64_t limit = 10,
                      std::optional<std::string_view> session = std::nullopt) const {
    return rank_salience(index_, candidates_, query, limit, session, kBase);
  }

  std::vector<Message> messages_;
  // Borrows its text from messages_ and is used together with index_: both must describe the same
  // messages in the same order.
  std::vector<SalienceCandidate> candidates_;
  index::WindowIndex index_;
};

TEST_F(SalienceWindowTest, ScoresEveryMessageHoldingAllTokensBestFirst) {
  // Document 100 has 23 characters and scores ln(24) + 3 = 6.1781; 101 is equally long but weighs
  // 2. Document 107 extracts to "hund katze", giving ln(11) + 2 + 100 = 104.3979.
  const SalienceResult r = rank("Hund Katze");
  // 107: assistant + whole-query bonus; 102 and 108 tie and keep doc id order; 103 has the
  // capitalised type "User" (weight 0); 100 and 101 hold both words but not the phrase; 105 is
  // hidden; 109 lacks "katze".
  EXPECT_THAT(r.hits,
              ElementsAre(ScoredHit{107, 104.3979}, ScoredHit{102, 103.3979},
                          ScoredHit{108, 103.3979}, ScoredHit{103, 102.3979},
                          ScoredHit{100, 6.1781}, ScoredHit{101, 5.1781}, ScoredHit{104, 2.7726}));
  // Ten messages less 105, which is hidden, 106, which has no content, and 109, which lacks a
  // word.
  EXPECT_EQ(r.total_matches, 7u);
  EXPECT_NE(r.search_time, "0");
  EXPECT_THAT(r.search_time, ::testing::MatchesRegex("[0-9]+\\.[0-9][0-9]"));
}

TEST_F(SalienceWindowTest, SessionLimitAndMissingTermsNarrowTheHits) {
  // The total ignores the limit but respects the session. In the phrase case, document 109 reads
  // "nur der hund", 12 characters, and gets ln(13) + 3 + 100 = 105.5649, while 101 lacks "der
  // hund" and stays at 5.1781.
  const struct {
    std::string_view name;
    std::string_view query;
    std::uint64_t limit;
    std::optional<std::string_view> session;
    std::vector<ScoredHit> hits;
    std::uint64_t total;
  } cases[] = {
      {"session s2", "hund katze", 10, "s2", {{102, 103.3979}, {108, 103.3979}, {104, 2.7726}}, 3},
      {"limit 2", "hund katze", 2, std::nullopt, {{107, 104.3979}, {102, 103.3979}}, 7},
      {"limit 0 still counts", "hund katze", 0, std::nullopt, {}, 7},
      {"unknown session", "hund", 10, "s9", {}, 0},
      {"one word unknown to the window", "hund pferd", 10, std::nullopt, {}, 0},
      // "der" is a stop word and drops out of the tokens, but stays in the phrase.
      {"phrase bonus uses the whole query",
       "der hund",
       10,
       "s1",
       {{100, 106.1781}, {109, 105.5649}, {101, 5.1781}, {107, 4.3979}, {103, 2.3979}},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const SalienceResult r = rank(c.query, c.limit, c.session);
    EXPECT_EQ(r.hits, c.hits);
    EXPECT_EQ(r.total_matches, c.total);
    EXPECT_THAT(r.search_time, ::testing::MatchesRegex("[0-9]+\\.[0-9][0-9]"));
  }
}

TEST_F(SalienceWindowTest, QueryWithoutTokensAnswersAtOnce) {
  // Covers the ways to end up without tokens: nothing at all, blanks, stop words, words of two
  // letters and bare punctuation.
  for (std::string_view query : {"", "   ", "die und der", "ab ok", "!!"}) {
    SCOPED_TRACE(std::string(query));
    const SalienceResult r = rank(query);
    EXPECT_THAT(r.hits, IsEmpty());
    EXPECT_EQ(r.total_matches, 0u);
    EXPECT_EQ(r.search_time, "0");
  }
}

TEST_F(SalienceWindowTest, DocumentsOutsideTheCandidateListAreDropped) {
  // The index still holds documents the list no longer describes (cut at the back), and a base
  // past the first documents drops those at the front.
  const std::span<const SalienceCandidate> first_four(candidates_.data(), 4);
  // Documents 104, 107 and 108 still match in the index but lie behind the four candidates, so
  // they must neither be scored nor counted.
  const SalienceResult cut =
      rank_salience(index_, first_four, "hund katze", 10, std::nullopt, kBase);
  EXPECT_THAT(cut.hits, ElementsAre(ScoredHit{102, 103.3979}, ScoredHit{103, 102.3979},
                                    ScoredHit{100, 6.1781}, ScoredHit{101, 5.1781}));

  const std::span<const SalienceCandidate> from_eight(candidates_.data() + 8, 2);
  // With the base moved to 108 the span describes 108 and 109. Documents 102 and 104 belong to
  // session s2 but lie before the base, and the session filter must drop them without reading the
  // span.
  const SalienceResult shifted =
      rank_salience(index_, from_eight, "hund katze", 10, "s2", kBase + 8);
  EXPECT_THAT(shifted.hits, ElementsAre(ScoredHit{108, 103.3979}));
  // 107 is just before the base and 110 just behind the last candidate, so both edges of the range
  // test are covered.
  EXPECT_EQ(salience_score(from_eight, kBase + 8, "hund", 107), std::nullopt);
  EXPECT_EQ(salience_score(from_eight, kBase + 8, "hund", 110), std::nullopt);
}

TEST_F(SalienceWindowTest, EmptyIndexMatchesNothing) {
  const index::WindowIndex empty;
  // The query does have a token, so a measured time is expected here and not the "0" of an empty
  // query.
  const SalienceResult r = rank_salience(empty, candidates_, "hund", 10, std::nullopt, kBase);
  EXPECT_THAT(r.hits, IsEmpty());
  EXPECT_EQ(r.total_matches, 0u);
  EXPECT_THAT(r.search_time, ::testing::MatchesRegex("[0-9]+\\.[0-9][0-9]"));
}

TEST(SalienceScoreTest, ScoresRoleLengthAndWholeQueryBonus) {
  const std::string long_text(147, 'x');
  const std::string longer_text(200, 'x');
  // The two long texts lie on either side of the length cap: 147 characters give 4.9972 + 2 =
  // 6.9972, and 200 give 5 + 2 = 7.
  const std::vector<SalienceCandidate> candidates = {
      {"s", "user", "Ein HUND bellt"}, {"s", "User", "Ein HUND bellt"},
      {"s", "user", std::nullopt},     {"s", "user", ""},
      {"s", "assistant", long_text},   {"s", "assistant", longer_text},
  };
  const struct {
    DocId doc;
    std::string_view q;
    double score;
  } cases[] = {
      {0, "hund", 105.7081},                   // 3 + 100 + ln(15)
      {1, "hund", 102.7081},                   // capitalised type: no role weight
      {0, "katze", 5.7081},  {0, "", 5.7081},  // an empty prepared query never earns the bonus
      {2, "hund", 3.0},      {3, "", 3.0},    {4, "y", 6.9972}, {5, "y", 7.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    SCOPED_TRACE(std::string(c.q));
    const auto hit = salience_score(candidates, 0, c.q, c.doc);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->doc_id, c.doc);
    EXPECT_EQ(hit->score, c.score);
  }
}

TEST(SalienceScoreTest, CachedDerivedTextIsUsedAsGiven) {
  // The scorer trusts the caller's cache: a cache that disagrees with the content shows it.
  const DerivedText cached{"ganz anderer text", 1.25};
  const std::vector<SalienceCandidate> candidates = {
      {"s", "user", "hund", false, &cached},
  };
  // 1.25 + 3 + 100, because the phrase is found in the cached text. The next line looks for the
  // word that only the content holds and gets 1.25 + 3 without the bonus.
  EXPECT_EQ(salience_score(candidates, 0, "anderer", 0)->score, 104.25);
  EXPECT_EQ(salience_score(candidates, 0, "hund", 0)->score, 4.25);
}

TEST(SalienceScoreTest, PreparedQueryIsLowercasedIndexableText) {
  // The tab between two words becomes a plain blank, so the phrase can match content that went
  // through the same conversion.
  EXPECT_EQ(prepare_salience_query("  Der HUND\tbellt "), "der hund bellt");
  EXPECT_EQ(prepare_salience_query(R"({"text":"Hund"})"), "hund");
  EXPECT_EQ(prepare_salience_query(""), "");
}

// Candidates for the scorers and orderings.
struct CandidateRow {
  std::string type;
  std::string timestamp;
  std::string content;
};

std::vector<SearchCandidate> candidates_of(const std::vector<CandidateRow>& rows) {
  std::vector<SearchCandidate> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SearchCandidate c;
    c.type = rows[i].type;
    c.timestamp = rows[i].timestamp;
    c.content = rows[i].content;
    // The document id equals the row number, so the tests can name the expected order by row.
    c.doc_id = i;
    out.push_back(c);
  }
  return out;
}

// The pointers lead into the given vector, which must not grow or go away while they are in use.
std::vector<const SearchCandidate*> pointers(const std::vector<SearchCandidate>& candidates) {
  std::vector<const SearchCandidate*> out;
  for (const SearchCandidate& c : candidates) out.push_back(&c);
  return out;
}

TEST(CandidateScorerTest, TypedScorerSkipsTypesOutsideANonEmptySet) {
  const std::vector<CandidateRow> rows = {
      {"user", "t", "Hallo Welt"},
      {"assistant", "t", "Hallo"},
      {"thinking", "t", ""},
      {"system", "t", std::string(300, 'a')},
      {"user", "t", R"([{"text":"ÄÖÜ"}])"},
  };
  const std::vector<SearchCandidate> candidates = candidates_of(rows);
  const std::vector<const SearchCandidate*> ptrs = pointers(candidates);
  // Indexed by document id, so the same table serves each type filter. The 300 letters of the
  // system message reach the cap and score 5.0 without a role weight.
  const double expected[] = {3.0 + std::log(11.0), 2.0 + std::log(6.0), 1.0, 5.0,
                             3.0 + std::log(4.0)};

  const struct {
    std::string_view name;
    std::vector<std::string_view> allowed;
    std::vector<DocId> docs;
  } cases[] = {
      {"empty set", {}, {0, 1, 2, 3, 4}},
      {"user only", {"user"}, {0, 4}},
      {"user and thinking", {"thinking", "user"}, {0, 2, 4}},
      {"no such type", {"User"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<DocId> docs;
    // Walks the scorer as a range, while the loop further down calls next() directly; both ways
    // must give the candidates in input order.
    for (const ScoredCandidate& s : score_candidates_typed(ptrs, c.allowed)) {
      docs.push_back(s.candidate->doc_id);
      EXPECT_EQ(s.score, expected[s.candidate->doc_id]);
    }
    EXPECT_EQ(docs, c.docs);
  }

  ScoredCandidates all = score_candidates(ptrs);
  std::size_t n = 0;
  while (auto s = all.next()) {
    EXPECT_EQ(s->candidate, ptrs[n]);
    ++n;
  }
  // Catches a scorer that stops early, which the comparison inside the loop would not notice.
  EXPECT_EQ(n, ptrs.size());
}

TEST(CandidateOrderTest, RecallOrderBreaksScoreTiesByNewerTimestamp) {
  const std::vector<CandidateRow> rows = {
      {"", "2024-01-01T10:00:00+00:00", ""},  // 0
      {"", "2024-01-02T10:00:00+00:00", ""},  // 1: a day later
      {"", "2024-01-01T10:00:00+00:00", ""},  // 2: same text as 0
      {"", "2024-01-01", ""},                 // 3: a prefix of 0's text sorts first
      {"", "2023-12-31T23:59:59+00:00", ""},  // 4
  };
  const std::vector<SearchCandidate> candidates = candidates_of(rows);
  // Row 4 is the oldest but has the best score and must lead. The other four tie, so the timestamp
  // decides among them, and rows 0 and 2 stay in input order.
  std::vector<ScoredCandidate> hits = {{&candidates[0], 1.0},
                                       {&candidates[1], 1.0},
                                       {&candidates[2], 1.0},
                                       {&candidates[3], 1.0},
                                       {&candidates[4], 2.5}};
  sort_hits(hits);
  std::vector<DocId> order;
  for (const ScoredCandidate& h : hits) order.push_back(h.candidate->doc_id);
  EXPECT_THAT(order, ElementsAre(4, 1, 0, 2, 3));

  // The same rows without scores: row 4 now falls to the end because it is the oldest.
  std::vector<const SearchCandidate*> newest = pointers(candidates);
  sort_newest_first(newest);
  order.clear();
  for (const SearchCandidate* c : newest) order.push_back(c->doc_id);
  EXPECT_THAT(order, ElementsAre(1, 0, 2, 3, 4));
}

TEST(CandidateOrderTest, TypeParameterSplitsAtCommasAndTrims) {
  // Shows where the two functions part: "all" alone is a name to split_types() but no filter to
  // recall_type_filter(). In "user,,all" it is a name to both. The last row trims a no-break space
  // and an ideographic space.
  const struct {
    std::string_view type;
    std::optional<std::vector<std::string_view>> filter;
    std::vector<std::string_view> names;
  } cases[] = {
      {"", std::nullopt, {}},
      {"all", std::nullopt, {"all"}},
      {"full", std::nullopt, {"full"}},
      {" , ,\t", std::nullopt, {}},
      {"user", std::vector<std::string_view>{"user"}, {"user"}},
      {" user , assistant ",
       std::vector<std::string_view>{"user", "assistant"},
       {"user", "assistant"}},
      {"user,,all", std::vector<std::string_view>{"user", "all"}, {"user", "all"}},
      {"\u00a0thinking\u3000", std::vector<std::string_view>{"thinking"}, {"thinking"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    EXPECT_EQ(recall_type_filter(c.type), c.filter);
    EXPECT_EQ(split_types(c.type), c.names);
  }
}

// ---------------------------------------------------------------------------------------------
// Full-index search

TEST(FullSearchTest, MatchAllTermsIntersectsThePostingsOfEveryQueryToken) {
  // "maus" is known to the index but has no documents, which must end in the same empty result as
  // a word the index lacks.
  const index::Inverted inverted = {
      {"garten", {5}}, {"hund", {1, 2, 5}}, {"katze", {2, 5, 9}}, {"maus", {}}};
  struct Case {
    const char* query;
    std::vector<DocId> expected;
  };
  // The missing word "vogel" stands once first and once last, since the first word is copied and
  // later ones are intersected. "hund hund" intersects a list with itself and must lose nothing.
  const Case cases[] = {
      {"hund", {1, 2, 5}},
      {"Hund, KATZE!", {2, 5}},
      {"katze hund garten", {5}},
      {"hund hund", {1, 2, 5}},
      {"hund vogel", {}},
      {"vogel hund", {}},
      {"maus", {}},
      {"und ok", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(match_all_terms(inverted, c.query), c.expected);
  }
}

// A core of three twig files (twig 1 missing) and a window holding twig 3 and a newer copy of
// one line of twig 0. The index lists every document under "hund"; the twig lines decide what
// is found and how it scores.
class FullSearchOverTwigsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("twig_000000.jsonl",
          "{\"type\":\"user\",\"content\":\"Der Hund bellt laut\",\"entryHash\":\"h0\"}\n"
          "{\"type\":\"user\",\"content\":\"overridden by the window\",\"entryHash\":\"h1\"}\n"
          "   \n"
          "not json\n"
          "{\"content\":\"Hund\",\"entryHash\":\"h4\"}\n"
          "{\"type\":\"user\",\"entryHash\":\"h5\"}\n"
          "{\"type\":\"user\",\"content\":\"Hund\",\"entryHash\":\"hidden\"}\n"
          "[1,2]\n"
          "{\"type\":\"user\",\"content\":\"Hund\",\"entryHash\":\"gone\"}\n"
          "{\"type\":\"user\",\"content\":\"Hund\",\"entryHash\":\"h9\"}\r\n"
          "{\"type\":\"assistant\",\"content\":\"" +
              std::string(200, 'x') + "\",\"entryHash\":\"h10\"}");
    write("twig_000002.jsonl",
          "{}\n{}\n{}\n{}\n{\"type\":\"thinking\",\"content\":\"Hund im Garten\"}\n");
    // twig 3 lies only in the window.
    write("twig_000003.jsonl", "{\"type\":\"assistant\",\"content\":\"stale\"}\n");

    auto index = std::make_shared<index::FullSearchIndex>();
    // Document 50 points behind the last line of twig 0, and 2048 and 2049 point into the missing
    // twig 1. None of the three may give a hit or an error.
    const std::pair<DocId, index::DiskDocLocation> docs[] = {
        {0, {0, 0}},   {1, {0, 1}},   {2, {0, 2}},    {3, {0, 3}},    {4, {0, 4}},
        {5, {0, 5}},   {6, {0, 6}},   {7, {0, 7}},    {8, {0, 8}},    {9, {0, 9}},
        {10, {0, 10}}, {50, {0, 50}}, {2048, {1, 0}}, {2049, {1, 1}}, {6144, {3, 0}},
    };
    for (const auto& [doc, place] : docs) {
      index::add_full_document(*index, "hund", doc, place.twig_id, place.twig_pos);
    }
    // No location: read from doc id / 2048 and doc id % 2048, twig 2 line 4.
    index::add_full_document(*index, "hund laut", 4100, 0, 0);
    index->doc_locations.erase(4100);
    // Set by hand because the loop lists document 0 only under "hund", although its line holds
    // "laut" too.
    index->inverted["laut"] = {0, 4100};
    input_.index = index;
    input_.twig_dir = dir_.path();
    input_.limit = 20;
    // Two messages share place (0, 1), so the later one must win: "Der Hund schläft" has 16
    // characters and scores ln(17) + 2 = 4.8332, where the older one would give 4.6094.
    input_.window = {
        window_message(0, 1, "user", "Hund", "w1-old"),
        window_message(0, 1, "assistant", "Der Hund schläft", "w1"),
        window_message(3, 0, "user", "Hund", "w3"),
    };
    // One line is hidden through each set, so a search that looked at only one of them would
    // return a hit too many.
    input_.deleted = std::make_shared<const EntryHashSet>(EntryHashSet{"gone"});
    input_.restricted = std::make_shared<const EntryHashSet>(EntryHashSet{"hidden"});
  }

  SearchCandidate window_message(std::uint64_t twig_id, std::uint64_t twig_pos,
                                 std::string_view type, std::string_view content,
                                 std::string_view hash) {
    SearchCandidate c;
    c.twig_id = twig_id;
    c.twig_pos = twig_pos;
    c.type = type;
    c.content = content;
    c.entry_hash = hash;
    return c;
  }

  void write(const char* name, const std::string& bytes) {
    // Binary mode keeps the line ends as written. Opening truncates an existing file, and the
    // temporary stream closes at the end of the statement, so a search afterwards sees the
    // complete bytes.
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
  }

  test_support::TempDir dir_;
  FullSearchInput input_;
};

TEST_F(FullSearchOverTwigsTest, HitsAreReadFromTheWindowOrTheirTwigLineAndRankedByRoleAndLength) {
  // Of the sixteen listed documents nine remain: 2 and 3 are no messages, 6 and 8 are hidden, and
  // 50, 2048 and 2049 have no line.
  const std::vector<ScoredHit> all = {
      {10, 7.0},       // assistant, length term capped at 5
      {0, 5.9957},     // user, 19 characters
      {1, 4.8332},     // the later window message at its place
      {9, 4.6094},     // user, 4 characters, equal to the next: ascending doc id
      {6144, 4.6094},  // from the window, twig 3's file not read
      {4100, 3.7081},  // no location: twig 2, line 4, thinking
      {5, 3.0},        // no content
      {4, 1.6094},     // no type: "unknown"
      {7, 0.0},        // not an object
  };
  struct Case {
    const char* name;
    const char* query;
    std::uint64_t limit;
    std::vector<ScoredHit> hits;
    std::uint64_t total;
  };
  // The total stays at 9 whatever the limit. "laut" is listed for documents 0 and 4100 only, which
  // leaves entries 1 and 5 of the full list.
  const Case cases[] = {
      {"every hit", "hund", 20, all, 9},
      {"limited", "Hund", 2, {all[0], all[1]}, 9},
      {"limit 0", "hund", 0, {}, 9},
      {"two terms", "laut hund", 20, {all[1], all[5]}, 2},
      {"one term the index lacks", "hund katze", 20, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    input_.query = c.query;
    input_.limit = c.limit;
    const FullSearchResult result = search_full_index_blocking(input_);
    EXPECT_EQ(result.hits, c.hits);
    EXPECT_EQ(result.total, c.total);
    EXPECT_THAT(result.search_time, ::testing::MatchesRegex("[0-9]+\\.[0-9][0-9]"));
  }
}

TEST_F(FullSearchOverTwigsTest, QueryWithoutTokensFindsNothingAndTakesNoTime) {
  for (const char* query : {"", "und ok", "  "}) {
    SCOPED_TRACE(query);
    input_.query = query;
    // Compares the complete result, so the time must be the plain "0" too.
    EXPECT_EQ(search_full_index_blocking(input_), (FullSearchResult{{}, "0", 0}));
  }
}

TEST_F(FullSearchOverTwigsTest, OnTheRuntimeTheSameHitsComeBackAlsoWhenThePoolFails) {
  input_.query = "laut hund";
  const FullSearchResult expected = search_full_index_blocking(input_);
  ASSERT_EQ(expected.total, 2u);
  {
    // The time differs from run to run, so only hits and total are compared. The call takes a
    // copy, which leaves input_ usable for the next search.
    FullSearchResult result = rt::testing::run(search_full_index(input_));
    EXPECT_EQ(result.hits, expected.hits);
    EXPECT_EQ(result.total, 2u);
  }
  // While this object lives, the blocking pool fails, so the search has to finish on its fallback
  // road with the same hits.
  rt::testing::ScopedBlockingFault fault("pool gone");
  FullSearchResult result = rt::testing::run(search_full_index(input_));
  EXPECT_EQ(result.hits, expected.hits);
  EXPECT_EQ(result.total, 2u);
}

// A cache that keeps facts as soon as the coarse clock has moved past a file's change time, and
// a search over the fixture with it once the clock has, so that the case runs on stored facts.
class FullSearchTwigCacheTest : public FullSearchOverTwigsTest {
 protected:
  FullSearchResult search(TwigLineCache* cache) {
    // Works on a copy, so that the cache is not left behind in input_ for later searches.
    FullSearchInput input = input_;
    input.twig_cache = cache;
    return search_full_index_blocking(input);
  }

  // Searches until both twig files with hits of `input_.query` are held (the clock moved on).
  void prime(TwigLineCache& cache) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Two files is the most this fixture can store: twig 1 does not exist and the only hit in twig
    // 3 comes from the window. The deadline turns a cache that stores nothing into a failed test
    // instead of an endless loop.
    while (cache.files() < 2 && std::chrono::steady_clock::now() < deadline) {
      (void)search(&cache);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A failure here leaves only prime(); the calling test carries on and fails in its own checks.
    ASSERT_EQ(cache.files(), 2u);
  }

  std::filesystem::path twig0() const { return dir_.path() / "twig_000000.jsonl"; }
};

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(FullSearchTwigCacheTest, AChangedTruncatedGrownOrReplacedTwigFileGivesTheAnswerOfNoCache) {
  struct Case {
    const char* name;
    const char* query;
    // Given twig 0's path and the search input.
    std::function<void(const std::filesystem::path&, FullSearchInput&)> change;
  };
  const Case cases[] = {
      {"unchanged", "hund", [](const std::filesystem::path&, FullSearchInput&) {}},
      {"another query over the stored lines", "laut hund",
       [](const std::filesystem::path&, FullSearchInput&) {}},
      {"rewritten in place at the same size",
       "hund",
       [](const std::filesystem::path& twig0, FullSearchInput& input) {
         // Both replacements keep the length, so the file size cannot reveal the change. Document
         // 0 falls from 5.9957 to 2.9957 and document 9 from 4.6094 to 1.6094.
         std::string bytes = read_bytes(twig0);
         // Line 0 gets a type without weight and line 9 loses its type, at the same length.
         bytes.replace(bytes.find("\"user\""), 6, "\"xxxx\"");
         bytes.replace(bytes.find("\"type\":\"user\",\"content\":\"Hund\",\"entryHash\":\"h9\""),
                       14, "\"tipe\":\"user\",");
         std::ofstream(twig0, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"truncated",
       "hund",
       [](const std::filesystem::path& twig0, FullSearchInput& input) {
         const std::string bytes = read_bytes(twig0);
         std::filesystem::resize_file(twig0, bytes.find("[1,2]"));
       }},
      {"grown by an append that completes its last line",
       "hund",
       [](const std::filesystem::path& twig0, FullSearchInput& input) {
         // The last line has no newline, so the new bytes join it and it is no longer valid JSON.
         // Document 10 is lost although none of the old bytes changed.
         std::ofstream(twig0, std::ios::binary | std::ios::app) << "x\"}\n{}\n";
       }},
      {"replaced through a rename",
       "hund",
       [](const std::filesystem::path& twig0, FullSearchInput& input) {
         const std::filesystem::path fresh = twig0.parent_path() / "fresh";
         std::ofstream(fresh, std::ios::binary)
             << "{\"type\":\"assistant\",\"content\":\"Hund\"}\n\n\n\n\n"
                "{\"type\":\"user\",\"content\":\"Hund Hund Hund\",\"entryHash\":\"h5\"}\n";
         std::filesystem::rename(fresh, twig0);
       }},
      {"removed",
       "hund",
       [](const std::filesystem::path& twig0, FullSearchInput&) {
         // Stored facts must not outlive their file: the hits from twig 0 disappear, while the
         // window's message for document 1 remains.
         std::filesystem::remove(twig0);
       }},
      {"no longer valid UTF-8 at the same size",
       "hund",
       [](const std::filesystem::path& twig0, FullSearchInput& input) {
         std::string bytes = read_bytes(twig0);
         // The byte 0xff cannot occur in UTF-8. It replaces a single letter, so the size stays as
         // it was.
         bytes[bytes.find("bellt")] = '\xff';
         std::ofstream(twig0, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"an entry hash of a stored line deleted since",
       "hund",
       [](const std::filesystem::path& twig0, FullSearchInput& input) {
         // The file is untouched and its stored facts still hold. Only the hidden sets differ, so
         // the search must test documents 9 and 4 against the new sets instead of repeating the
         // earlier hits.
         input.deleted = std::make_shared<const EntryHashSet>(EntryHashSet{"h9"});
         input.restricted = std::make_shared<const EntryHashSet>(EntryHashSet{"h4"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs once more for each case: it writes all twig files anew and resets input_, which undoes
    // the change of the case before.
    SetUp();
    input_.query = "hund";
    // A line whose entry hash may be hidden is read again on every search, which would check
    // the file on the way; without any, the stored facts alone answer.
    input_.deleted = no_entry_hashes();
    input_.restricted = no_entry_hashes();
    TwigLineCache cache(1000, std::chrono::nanoseconds(0));
    prime(cache);
    // Confirms that cached and uncached searches agree before the change, so a later difference
    // comes from the change itself.
    ASSERT_EQ(search(&cache).hits, search(nullptr).hits);
    const FullSearchResult before = search(nullptr);
    c.change(twig0(), input_);
    // Set only now, since the cache was filled with "hund". The case "laut hund" therefore runs on
    // lines stored by another query.
    input_.query = c.query;
    const FullSearchResult uncached = search(nullptr);
    // Every change alters the answer, so a stale fact cannot pass unseen.
    if (c.query == std::string_view("hund") && c.name != std::string_view("unchanged")) {
      // Left out for the unchanged file, which must give equal hits, and for "laut hund", whose
      // hits would differ through the query alone.
      EXPECT_NE(uncached.hits, before.hits);
    }
    const FullSearchResult cached = search(&cache);
    EXPECT_EQ(cached.hits, uncached.hits);
    EXPECT_EQ(cached.total, uncached.total);
    // The answer the change leads to is stored again in its turn.
    EXPECT_EQ(search(&cache).hits, uncached.hits);
  }
}

TEST_F(FullSearchTwigCacheTest, StoredFactsGiveTheSameHitsAsReadingTheFiles) {
  input_.query = "hund";
  const FullSearchResult uncached = search(nullptr);
  TwigLineCache cache(1000, std::chrono::nanoseconds(0));
  prime(cache);
  // Twig 0 holds 11 lines and twig 2 five; twig 3 was never read, its hit lies in the window.
  EXPECT_EQ(cache.lines(), 16u);
  const FullSearchResult cached = search(&cache);
  EXPECT_EQ(cached.hits, uncached.hits);
  EXPECT_EQ(cached.total, 9u);
}

}  // namespace
}  // namespace velk::search::engine
