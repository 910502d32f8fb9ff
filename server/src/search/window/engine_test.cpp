/*
 * Pins the scoring and ordering rules of the window search with worked values. A message's
 * salience is its role weight, plus the logarithm of one plus its character count, capped at 5,
 * plus 100 when its lowercased text holds the whole prepared query. The first tests check these
 * terms alone, the fixture tests rank a small indexed window through rank_salience(), and the next
 * ones score single documents through salience_score(). The last tests cover the candidate
 * scorers, the two sort orders and the parsing of the type parameter.
 */
#include "search/window/engine.hpp"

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
#include "search/window/index.hpp"
#include "search/window/twig_line_cache.hpp"

namespace velk::search::window {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A type counts by its exact text: a capital letter or a trailing space already makes it unknown.
// An unknown type weighs 0 rather than failing, so such a message can still match and rank by its
// other terms.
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

// The term is ln(1 + characters), so empty text gives 0 and not minus infinity. The cap takes over
// between 147 and 148 characters: ln(148) is 4.9972, while ln(149) would be 5.0039 and is cut to
// 5.
TEST(EngineScoreTest, LengthTermCountsCharactersAndCapsAtFive) {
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
  // Ties the boundary to a written number, since the table takes its expected values from the same
  // std::log formula.
  EXPECT_NEAR(length_term(std::string(147, 'x')), 4.9972, 1e-4);
}

TEST(EngineScoreTest, IndexableLowerUsesTheTextPartsOfJsonTurns) {
  // Text parts are joined by one space, and none of the JSON syntax reaches the indexed text.
  EXPECT_EQ(indexable_lower(R"([{"type":"text","text":"Hund"},{"type":"text","text":"KATZE"}])"),
            "hund katze");
  // Outer blanks go, inner runs shrink to one space, and lowercasing reaches past ASCII.
  EXPECT_EQ(indexable_lower("  Straße  ÄRGER "), "straße ärger");
  EXPECT_EQ(indexable_lower(""), "");
  const DerivedText derived = derive_text("Hallo Welt");
  EXPECT_EQ(derived.indexable_lower, "hallo welt");
  EXPECT_EQ(derived.length_term, std::log(11.0));
}

// The input is in nanoseconds and the text in milliseconds: 370'000 ns is 0.37. Zero still prints
// both decimals, which keeps it apart from the bare "0" of a query without tokens.
TEST(EngineScoreTest, SearchTimeHasExactlyTwoDecimals) {
  using std::chrono::nanoseconds;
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

  // Not zero, so that mixing up doc ids and candidate positions shows: doc 107 is candidates_[7].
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
    std::vector<std::string_view> contents;
    // Each message takes a place in both lists, the one without content as an empty text, because
    // a document finds its candidate by position alone. Skipping 106 would shift 107 to 109 by
    // one.
    for (const Message& m : messages_) {
      contents.push_back(m.content ? std::string_view(*m.content) : std::string_view());
      candidates_.push_back(SalienceCandidate{
          m.session, m.type, m.content ? std::optional<std::string_view>(*m.content) : std::nullopt,
          m.hidden});
    }
    index_ = window::build_window_index(contents, kBase);
  }

  // The default limit equals the number of messages, so it never cuts a result.
  SalienceResult rank(std::string_view query, std::uint64_t limit = 10,
                      std::optional<std::string_view> session = std::nullopt) const {
    return rank_salience(index_, candidates_, query, limit, session, kBase);
  }

  // The content views in candidates_ point into these strings, so this vector must stay unchanged
  // once the constructor has filled it.
  std::vector<Message> messages_;
  std::vector<SalienceCandidate> candidates_;
  window::WindowIndex index_;
};

// The length term explains the decimals: 100 has 23 characters, so 3 + ln(24) = 6.1781. For 107
// the 10 characters of the extracted text count, not its JSON: 2 + 100 + ln(11) = 104.3979.
TEST_F(SalienceWindowTest, ScoresEveryMessageHoldingAllTokensBestFirst) {
  const SalienceResult r = rank("Hund Katze");
  // 107: assistant + whole-query bonus; 102 and 108 tie and keep doc id order; 103 has the
  // capitalised type "User" (weight 0); 100 and 101 hold both words but not the phrase; 105 is
  // hidden; 109 lacks "katze".
  EXPECT_THAT(r.hits,
              ElementsAre(ScoredHit{107, 104.3979}, ScoredHit{102, 103.3979},
                          ScoredHit{108, 103.3979}, ScoredHit{103, 102.3979},
                          ScoredHit{100, 6.1781}, ScoredHit{101, 5.1781}, ScoredHit{104, 2.7726}));
  EXPECT_EQ(r.total_matches, 7u);
  EXPECT_NE(r.search_time, "0");
  EXPECT_THAT(r.search_time, ::testing::MatchesRegex("[0-9]+\\.[0-9][0-9]"));
}

// The total is taken after the session filter but before the limit, so a limit of 0 returns no
// hits and still a total of 7. Every query token must occur: "hund pferd" finds nothing, although
// "hund" alone would.
TEST_F(SalienceWindowTest, SessionLimitAndMissingTermsNarrowTheHits) {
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
    // For "der hund", 109 holds the phrase and gets 3 + 100 + ln(13) = 105.5649, while 101 holds
    // just the token "hund" and stays at 2 + ln(24) = 5.1781.
    EXPECT_EQ(r.hits, c.hits);
    EXPECT_EQ(r.total_matches, c.total);
    EXPECT_THAT(r.search_time, ::testing::MatchesRegex("[0-9]+\\.[0-9][0-9]"));
  }
}

// Blank text, stop words, two-letter words and punctuation all yield no token. The bare "0" tells
// such an answer from a search that was timed and found nothing.
TEST_F(SalienceWindowTest, QueryWithoutTokensAnswersAtOnce) {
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
  // These four describe 100 to 103, so 104, 107 and 108 drop out although the index lists them for
  // both words.
  const SalienceResult cut =
      rank_salience(index_, first_four, "hund katze", 10, std::nullopt, kBase);
  EXPECT_THAT(cut.hits, ElementsAre(ScoredHit{102, 103.3979}, ScoredHit{103, 102.3979},
                                    ScoredHit{100, 6.1781}, ScoredHit{101, 5.1781}));

  // The base has to move with the start of the span: with kBase + 8, position 0 is doc 108 again.
  // The session filter then removes 109.
  const std::span<const SalienceCandidate> from_eight(candidates_.data() + 8, 2);
  const SalienceResult shifted =
      rank_salience(index_, from_eight, "hund katze", 10, "s2", kBase + 8);
  EXPECT_THAT(shifted.hits, ElementsAre(ScoredHit{108, 103.3979}));
  // The span covers 108 and 109, so these ids lie just before and just after it; both give no
  // value instead of a score.
  EXPECT_EQ(salience_score(from_eight, kBase + 8, "hund", 107), std::nullopt);
  EXPECT_EQ(salience_score(from_eight, kBase + 8, "hund", 110), std::nullopt);
}

// Hits come from the index, not from a scan of the candidates, so a full candidate list changes
// nothing here. The query has a token, hence a measured time and not "0".
TEST_F(SalienceWindowTest, EmptyIndexMatchesNothing) {
  const window::WindowIndex empty;
  const SalienceResult r = rank_salience(empty, candidates_, "hund", 10, std::nullopt, kBase);
  EXPECT_THAT(r.hits, IsEmpty());
  EXPECT_EQ(r.total_matches, 0u);
  EXPECT_THAT(r.search_time, ::testing::MatchesRegex("[0-9]+\\.[0-9][0-9]"));
}

TEST(SalienceScoreTest, ScoresRoleLengthAndWholeQueryBonus) {
  // 147 characters stay just below the cap of the length term and 200 lie beyond it: 2 + 4.9972
  // against 2 + 5 for the assistant rows.
  const std::string long_text(147, 'x');
  const std::string longer_text(200, 'x');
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
    // Compared exactly, so the score must come rounded to four decimals: 103 + ln(15) is 105.70805
    // and becomes 105.7081. Absent and empty content both have a length term of 0, which leaves
    // the role weight of 3.
    EXPECT_EQ(hit->score, c.score);
  }
}

TEST(SalienceScoreTest, CachedDerivedTextIsUsedAsGiven) {
  // The scorer trusts the caller's cache: a cache that disagrees with the content shows it.
  const DerivedText cached{"ganz anderer text", 1.25};
  const std::vector<SalienceCandidate> candidates = {
      {"s", "user", "hund", false, &cached},
  };
  // 3 for the role, 100 for the phrase found in the cached text, and the cached 1.25 in place of a
  // computed length term.
  EXPECT_EQ(salience_score(candidates, 0, "anderer", 0)->score, 104.25);
  // "hund" stands in the content but not in the cached text, so no bonus is added.
  EXPECT_EQ(salience_score(candidates, 0, "hund", 0)->score, 4.25);
}

// The query goes through the same clean-up as message text, because the bonus looks for one inside
// the other: a tab or a capital left in the query would keep it from matching.
TEST(SalienceScoreTest, PreparedQueryIsLowercasedIndexableText) {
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

// The doc id is the row number, so a test can use it as an index into its table of expected
// values.
std::vector<SearchCandidate> candidates_of(const std::vector<CandidateRow>& rows) {
  std::vector<SearchCandidate> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SearchCandidate c;
    c.type = rows[i].type;
    c.timestamp = rows[i].timestamp;
    c.content = rows[i].content;
    c.doc_id = i;
    out.push_back(c);
  }
  return out;
}

// The pointers refer to the elements of the given vector, which must outlive them and must not
// grow meanwhile.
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
  // Indexed by doc id: role weight plus length term, with no bonus as there is no query. The empty
  // thinking text keeps its weight of 1, and 300 characters of an unweighted type reach the cap of
  // 5.
  const double expected[] = {3.0 + std::log(11.0), 2.0 + std::log(6.0), 1.0, 5.0,
                             3.0 + std::log(4.0)};

  const struct {
    std::string_view name;
    // An empty set means no filter, unlike a set whose names match nothing, which drops all rows.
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
    for (const ScoredCandidate& s : score_candidates_typed(ptrs, c.allowed)) {
      docs.push_back(s.candidate->doc_id);
      EXPECT_EQ(s.score, expected[s.candidate->doc_id]);
    }
    EXPECT_EQ(docs, c.docs);
  }

  // The untyped scorer hands out one candidate per next(), in input order. The count after the
  // loop is needed because a sequence that ended early would pass the checks inside it.
  ScoredCandidates all = score_candidates(ptrs);
  std::size_t n = 0;
  while (auto s = all.next()) {
    EXPECT_EQ(s->candidate, ptrs[n]);
    ++n;
  }
  EXPECT_EQ(n, ptrs.size());
}

// A higher score beats any date, so 4 leads although it is older than 0, 1 and 2. Among equal
// scores the later timestamp wins, and equal timestamps keep their input order, 0 before 2.
TEST(CandidateOrderTest, RecallOrderBreaksScoreTiesByNewerTimestamp) {
  const std::vector<CandidateRow> rows = {
      {"", "2024-01-01T10:00:00+00:00", ""},  // 0
      {"", "2024-01-02T10:00:00+00:00", ""},  // 1: a day later
      {"", "2024-01-01T10:00:00+00:00", ""},  // 2: same text as 0
      {"", "2024-01-01", ""},                 // 3: a prefix of 0's text sorts first
      {"", "2023-12-31T23:59:59+00:00", ""},  // 4
  };
  const std::vector<SearchCandidate> candidates = candidates_of(rows);
  std::vector<ScoredCandidate> hits = {{&candidates[0], 1.0},
                                       {&candidates[1], 1.0},
                                       {&candidates[2], 1.0},
                                       {&candidates[3], 1.0},
                                       {&candidates[4], 2.5}};
  sort_hits(hits);
  std::vector<DocId> order;
  for (const ScoredCandidate& h : hits) order.push_back(h.candidate->doc_id);
  EXPECT_THAT(order, ElementsAre(4, 1, 0, 2, 3));

  // No score takes part here, so 4, first in the order above, falls to the end.
  std::vector<const SearchCandidate*> newest = pointers(candidates);
  sort_newest_first(newest);
  order.clear();
  for (const SearchCandidate* c : newest) order.push_back(c->doc_id);
  EXPECT_THAT(order, ElementsAre(1, 0, 2, 3, 4));
}

// A blank value, or "all" or "full" standing alone, means no filter. Inside a list, as in
// "user,,all", "all" is a name like the others.
TEST(CandidateOrderTest, TypeParameterSplitsAtCommasAndTrims) {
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
    // split_types() gives no name a special meaning, so "all" comes back as a name where the
    // filter is absent. Both functions drop empty pieces and trim Unicode blanks too.
    EXPECT_EQ(split_types(c.type), c.names);
  }
}

}  // namespace
}  // namespace velk::search::window
