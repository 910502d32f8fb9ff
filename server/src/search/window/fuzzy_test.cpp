/*
 * Checks the similarity scoring, the vocabulary search under a work budget and the ranked lookup
 * against values worked out by hand or against a slower reference. The term tests build a small
 * index from literal texts, the finder tests compare each answer with a full scan of the same
 * vocabulary, and the lookup tests share a fixture of six messages, one of them hidden. Trigram
 * maps are the state to watch: term matching finds nothing until they exist, and the lookup
 * overloads differ in whose copy of the index receives them. Scores are mostly compared exactly,
 * so expected values repeat the same arithmetic.
 */
#include "search/window/fuzzy.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "search/text/tokenizer.hpp"
#include "search/window/index.hpp"

namespace velk::search::window {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// 0.6 * Jaccard + 0.4 * edit similarity, written out as the expected values below are.
double blend(double jaccard, double edit) { return 0.6 * jaccard + 0.4 * edit; }

// Builds the trigram maps at once, because fuzzy_match_term() takes the index as const and cannot
// add them itself. The text at position i gets doc id base + i.
window::WindowIndex index_of(const std::vector<std::string_view>& contents, DocId base = 0) {
  window::WindowIndex index = window::build_window_index(contents, base);
  window::ensure_trigram_index(index);
  return index;
}

std::vector<std::string> terms_of(const std::vector<FuzzyMatch>& matches) {
  std::vector<std::string> out;
  for (const FuzzyMatch& m : matches) out.push_back(m.term);
  return out;
}

TEST(FuzzyMatchTermTest, ScoresTrigramOverlapAndEditSimilarity) {
  const window::WindowIndex index =
      index_of({"hunde bellen", "hund hundert", "katze katzen kater"});
  const struct {
    std::string_view term;
    double threshold;
    std::vector<FuzzyMatch> matches;
  } cases[] = {
      {"hunde",
       0.4,
       {{"hunde", 1.0},
        {"hund", blend(2.0 / 3.0, 1.0 - 1.0 / 2.0)},
        {"hundert", blend(3.0 / 5.0, 1.0 - 2.0 / 3.0)}}},
      {"hunde", 0.7, {{"hunde", 1.0}}},
      // An equal term passes every threshold up to 1.0.
      {"katze", 1.0, {{"katze", 1.0}}},
      {"katze",
       0.25,
       {{"katze", 1.0},
        {"katzen", blend(3.0 / 4.0, 1.0 - 1.0 / 3.0)},
        {"kater", blend(1.0 / 5.0, 1.0 - 2.0 / 3.0)}}},
      // Trigrams come from the lowercased term with its other characters dropped, while the
      // edit similarity compares the term as given.
      {"KAT-ZE", 0.6, {{"katze", blend(1.0, 0.0)}}},
      // Fewer than three trigram characters: no trigrams, no matches.
      {"ab", 0.0, {}},
      {"é-ü", 0.0, {}},
      {"", 0.0, {}},
      {"qqqq", 0.0, {}},
  };
  // Whole matches are compared, so order, spelling and the exact double all count. The expected
  // scores go through blend() to round in the same way as the scores under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term));
    SCOPED_TRACE(c.threshold);
    EXPECT_EQ(fuzzy_match_term(index, c.term, c.threshold), c.matches);
  }
}

TEST(FuzzyMatchTermTest, ThresholdIsInclusive) {
  // Against "abcdefgh": J = 3/6 and E = 1 - 3/4 make exactly 0.4.
  const window::WindowIndex index = index_of({"bcdefgdy"});
  // 0.6 * 0.5 + 0.4 * 0.25 lands on the threshold itself, so a strict comparison would drop the
  // term.
  EXPECT_THAT(fuzzy_match_term(index, "abcdefgh", 0.4), ElementsAre(FuzzyMatch{"bcdefgdy", 0.4}));

  // J = 5/10 and E = 1 - 4/5 make 0.38: dropped at 0.4, kept at 0.38. The trigram set of the
  // vocabulary term is given as the index holds it, which is all the score reads.
  window::WindowIndex crafted;
  // The index is put together by hand because the trigrams below are not those the word would
  // really give. They are chosen for the overlap: "abcdefghi" has seven trigrams, the list has
  // eight and five are common, so the union is 7 + 8 - 5 = 10.
  crafted.inverted["abcdewxyz"] = {0};
  auto maps = std::make_shared<window::TrigramMaps>();
  const std::vector<std::string> trigrams = {"abc", "bcd", "cde", "def",
                                             "efg", "xx1", "xx2", "xx3"};
  // Both directions must be filled: trigram_index leads from a trigram to the terms that hold it,
  // and term_trigrams gives the size of a term's own set for the Jaccard part.
  for (const std::string& t : trigrams) maps->trigram_index[t] = {"abcdewxyz"};
  maps->term_trigrams["abcdewxyz"] = trigrams;
  crafted.trigrams = maps;
  EXPECT_THAT(fuzzy_match_term(crafted, "abcdefghi", 0.4), IsEmpty());
  EXPECT_THAT(fuzzy_match_term(crafted, "abcdefghi", 0.38),
              ElementsAre(FuzzyMatch{"abcdewxyz", 0.38}));
}

// The threshold of 0.1 is low on purpose. With no common trigram but E = 0.5, "abxdeyghzj" would
// still score 0.4 * 0.5 = 0.2 and pass, so its absence shows that it was never a candidate, not
// that its score was too low.
TEST(FuzzyMatchTermTest, OnlyTermsSharingATrigramAreConsidered) {
  // "abxdeyghzj" is three substitutions from "abcdefghij" (E = 0.5) but shares no trigram.
  const window::WindowIndex index = index_of({"abxdeyghzj abcdefgxyz"});
  EXPECT_EQ(terms_of(fuzzy_match_term(index, "abcdefghij", 0.1)),
            std::vector<std::string>{"abcdefgxyz"});
  EXPECT_EQ(text::edit_similarity("abcdefghij", "abxdeyghzj", 10), 0.5);

  // Without the trigram maps nothing is found.
  std::vector<std::string_view> contents = {"hunde"};
  // Built without ensure_trigram_index(), so even an equal term at threshold 0.0 is not found.
  const window::WindowIndex unlinked = window::build_window_index(contents, 0);
  EXPECT_THAT(fuzzy_match_term(unlinked, "hunde", 0.0), IsEmpty());
}

// Each of the three terms shares abc with "abcw" and differs in the last letter, so J is 1/3 and
// the distance is 1 for all of them. Only the tie rule can decide their order.
TEST(FuzzyMatchTermTest, EqualScoresComeInTermOrder) {
  const window::WindowIndex index = index_of({"abcx abcy abcz"});
  const std::vector<FuzzyMatch> matches = fuzzy_match_term(index, "abcw", 0.0);
  EXPECT_EQ(terms_of(matches), (std::vector<std::string>{"abcx", "abcy", "abcz"}));
}

TEST(FuzzyVocabularyEditTest, LowercasesTheTermButNotTheKeys) {
  // The int values are never read; a plain map shows that the template needs nothing but string
  // keys. "HUNDE" sorts first here and would win with 1.0 if the term were not lowercased.
  const std::map<std::string, int> vocabulary = {{"hund", 0},  {"HUNDE", 0},   {"hunde", 0},
                                                 {"katze", 0}, {"hundert", 0}, {"xyz", 0}};
  const std::vector<FuzzyMatch> matches = fuzzy_vocabulary_edit(vocabulary, "HUNDE");
  // hunde 1.0; hund d=1 of max 2; hundert d=2 of max 3 is below 0.4; "HUNDE" compares exactly.
  EXPECT_THAT(matches, ElementsAre(FuzzyMatch{"hunde", 1.0}, FuzzyMatch{"hund", 0.5}));

  // The same call over a real index, whose keys the tokenizer has already lowercased.
  const window::WindowIndex index = index_of({"Hunde hund"});
  EXPECT_THAT(fuzzy_vocabulary_edit(index.inverted, "hunde"),
              ElementsAre(FuzzyMatch{"hunde", 1.0}, FuzzyMatch{"hund", 0.5}));
}

// offer() skips a key when the lengths alone rule out 0.4. A shortcut that is too eager would lose
// matches silently, so each word is searched in the whole vocabulary and compared with a loop that
// takes no shortcut.
TEST(FuzzyVocabularyEditTest, LengthShortcutAgreesWithTheFullComparison) {
  // Every pair over a vocabulary of many lengths and shapes, against the similarity itself.
  std::vector<std::string> words;
  const std::string letters = "abcdeäöß";
  for (std::size_t len = 1; len <= 14; ++len) {
    for (std::size_t variant = 0; variant < 6; ++variant) {
      std::string w;
      for (std::size_t i = 0; i < len; ++i) {
        // Steps through the eight letters with a stride of variant + 1, starting at variant.
        // Length 3 with variant 1 picks 1, 3 and 5, which spells "bdä".
        const std::size_t pick = (i * (variant + 1) + variant) % 8;
        // The first five letters take one byte each and the last three take two, so pick 6 starts
        // at byte 5 + 1 * 2 = 7. Mixing them makes byte length and character length differ, which
        // a shortcut that confuses the two would not survive.
        w += pick < 5 ? std::string(1, letters[pick])
                      : std::string(letters.substr(5 + (pick - 5) * 2, 2));
      }
      words.push_back(w);
    }
  }
  std::map<std::string, int> vocabulary;
  for (const std::string& w : words) vocabulary[w] = 0;

  for (const std::string& term : words) {
    SCOPED_TRACE(term);
    std::vector<FuzzyMatch> expected;
    for (const auto& [key, unused] : vocabulary) {
      // The cap is the longer byte length, as fuzzy_vocabulary_edit() documents; another cap could
      // give other scores. The words are already lowercase, so the term can be passed as it is.
      const double e = text::edit_similarity(term, key, std::max(term.size(), key.size()));
      if (e >= 0.4) expected.push_back(FuzzyMatch{key, e});
    }
    // A stable sort keeps equal scores in map order, which is the order the keys are offered in.
    // With std::sort, ties could move and the comparison below would fail at random.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const FuzzyMatch& a, const FuzzyMatch& b) { return a.score > b.score; });
    EXPECT_EQ(fuzzy_vocabulary_edit(vocabulary, term), expected);
  }
}

// Gives each word the single posting 0, since only the keys matter to the searches. Repeated words
// collapse into one key.
window::Inverted vocabulary_of(const std::vector<std::string>& words) {
  window::Inverted vocabulary;
  for (const std::string& w : words) vocabulary[w] = {0};
  return vocabulary;
}

// The scan is the reference: the finder may be faster but must return the same matches, scores and
// order. The second case aims at pairs counted with repetition: "aaaa" holds the pair aa three
// times and "aaaaa" four times, so they share three, where a plain set of pairs would count one.
TEST(SimilarTermFinderTest, FindsWhatTheVocabularyScanFindsInTheSameOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> vocabulary;
    std::vector<std::string> terms;
  };
  std::vector<Case> cases = {
      {"ordinary words, typos and case",
       {"house",   "hause",     "haus",   "hose",       "mouse",   "houses",      "hotel",
        "hovel",   "katzenklo", "katzen", "gartenzaun", "gärtner", "straße",      "strasse",
        "über",    "uber",      "hund",   "hunde",      "hundert", "projektplan", "projekt",
        "planung", "ab",        "abc",    "xyz"},
       {"hoxse", "HOUSE", "katzenkla", "gartenzaum", "strase", "ueber", "hnud", "häuser",
        "projektplam", "abc", "qqqq", "Straße"}},
      {"repeated letters, whose pairs repeat",
       {"aaaa", "aaab", "aaba", "baaa", "abab", "aaaaaa", "aaaaaaaaa", "bbbb"},
       {"aaaa", "aaaaa", "abba", "aaaaaaaa", "baab"}},
  };
  // Words of a small alphabet, so that many pairs of them are near one another.
  Case generated{"generated words of one to twelve characters", {}, {}};
  // A fixed start value makes the generated words the same on every run, so a failure can be
  // repeated.
  std::uint64_t state = 7;
  const auto word = [&state] {
    const auto next = [&state](std::uint64_t n) {
      // A linear congruential step; the unsigned product wraps modulo 2^64 by definition. The
      // result is taken from the high bits because the low bits of such a generator repeat after
      // short periods.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return (state >> 33) % n;
    };
    // The letters are strings because "ä" takes two bytes. Pairs and lengths must be counted in
    // characters for the finder to agree with the scan.
    static const std::vector<std::string> letters = {"a", "b", "c", "ä"};
    std::string w;
    const std::uint64_t len = 1 + next(12);
    for (std::uint64_t i = 0; i < len; ++i) w += letters[next(letters.size())];
    return w;
  };
  for (int i = 0; i < 1500; ++i) generated.vocabulary.push_back(word());
  for (int i = 0; i < 300; ++i) generated.terms.push_back(word());
  cases.push_back(generated);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const window::Inverted vocabulary = vocabulary_of(c.vocabulary);
    // One finder serves all terms of a case, so shared-pair counts left over from one search would
    // distort the next.
    SimilarTermFinder finder(vocabulary);
    for (const std::string& term : c.terms) {
      SCOPED_TRACE(term);
      // The largest possible budget, so that an empty optional cannot come from running out of
      // units.
      WorkBudget budget(std::numeric_limits<std::size_t>::max());
      EXPECT_EQ(finder.find(term, budget), fuzzy_vocabulary_edit(vocabulary, term));
    }
  }

  // A typo in the middle of a short word leaves no trigram in common, yet the word is similar.
  const std::vector<std::string> typo = text::char_trigrams("hoxse");
  // The two words do share the character pairs ho and se, which is what lets the finder reach one
  // from the other.
  for (const std::string& trigram : text::char_trigrams("house")) {
    EXPECT_EQ(std::find(typo.begin(), typo.end(), trigram), typo.end());
  }
}

// The cost is measured rather than written down: a first search with plenty of units tells what it
// spent, and the same search is then repeated with exactly that much and with one unit less.
TEST(SimilarTermFinderTest, ATermThatWouldSpendMoreThanItsBudgetHasNoAnswer) {
  const window::Inverted vocabulary =
      vocabulary_of({"hund", "hunde", "hundert", "katze", "katzen", "kater"});
  SimilarTermFinder finder(vocabulary);
  constexpr std::size_t kPlenty = 1'000'000;
  WorkBudget plenty(kPlenty);
  const std::optional<std::vector<FuzzyMatch>> all = finder.find("hunde", plenty);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, fuzzy_vocabulary_edit(vocabulary, "hunde"));
  const std::size_t cost = kPlenty - plenty.left();
  ASSERT_GT(cost, 0U);

  WorkBudget exact(cost);
  EXPECT_EQ(finder.find("hunde", exact), all);
  // Spending the last unit is still allowed; spend() fails only when more is asked for than is
  // left.
  EXPECT_EQ(exact.left(), 0U);

  WorkBudget short_by_one(cost - 1);
  EXPECT_EQ(finder.find("hunde", short_by_one), std::nullopt);
  // The failed spend also takes what remained, so the budget ends at zero and even a single unit
  // is refused afterwards. Further searches on the same budget therefore fail as well.
  EXPECT_EQ(short_by_one.left(), 0U);
  EXPECT_FALSE(short_by_one.spend(1));

  // A search given up halfway leaves nothing behind for the next one.
  WorkBudget again(kPlenty);
  // The counts per vocabulary term must return to zero on the early exit too. Otherwise this
  // search would start from the counts of the abandoned one.
  EXPECT_EQ(finder.find("hunde", again), all);
  WorkBudget other(kPlenty);
  EXPECT_EQ(finder.find("katzen", other), fuzzy_vocabulary_edit(vocabulary, "katzen"));
}

// Five characters give 0.8 - 0.1 = 0.7 and nineteen give 0.42. Twenty reach the floor of 0.4, and
// twenty-five would fall to 0.3 without it.
TEST(FuzzyThresholdTest, DefaultFallsWithQueryLengthToAFloor) {
  const struct {
    std::string_view query;
    double threshold;
  } cases[] = {
      {"", 0.8},
      {"hunde", 0.7},
      {"hundehütte", 0.6},  // ten characters, eleven bytes
      {"abcdefghijklmnopqrs", 0.42},
      {"abcdefghijklmnopqrst", 0.4},
      {"abcdefghijklmnopqrstuvwxy", 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    EXPECT_DOUBLE_EQ(default_fuzzy_threshold(c.query), c.threshold);
    // EXPECT_DOUBLE_EQ tolerates a few units in the last place, so this line adds that rounding
    // never takes the threshold below the floor.
    EXPECT_GE(default_fuzzy_threshold(c.query), 0.4);
  }
}

// The lookup window, starting at doc id 50.
class FuzzyLookupTest : public ::testing::Test {
 protected:
  // Not zero, so that code which forgets to subtract the base from a doc id before reading a
  // candidate fails here.
  static constexpr DocId kBase = 50;

  FuzzyLookupTest() {
    contents_ = {
        "hunde bellen laut",  // 50
        "der hund schläft",   // 51
        "hundert katzen",     // 52
        "katze miaut",        // 53, hidden
        "kater schnurrt",     // 54
        "hunde und katzen",   // 55
    };
    const char* sessions[] = {"s1", "s1", "s2", "s1", "s2", "s1"};
    for (std::size_t i = 0; i < contents_.size(); ++i) {
      // Position 3 is doc id 53, the only message that holds "katze". That term can therefore
      // match while none of its documents may be answered.
      candidates_.push_back(SalienceCandidate{sessions[i], "user", contents_[i], i == 3});
    }
    std::vector<std::string_view> views(contents_.begin(), contents_.end());
    // As the window upkeep leaves it: the trigram maps are built on first need.
    plain_ = window::build_window_index(views, kBase);
  }

  FuzzyLookupResult lookup(std::string_view query, std::optional<double> threshold,
                           std::uint64_t limit = 10,
                           std::optional<std::string_view> session = std::nullopt) {
    // The lookup builds missing trigram maps in the index it is given. Working on a copy leaves
    // plain_ without maps, so each call starts from the same state.
    window::WindowIndex index = plain_;
    return fuzzy_lookup(index, candidates_, query, limit, threshold, session, kBase);
  }

  std::vector<std::string> contents_;
  std::vector<SalienceCandidate> candidates_;
  window::WindowIndex plain_;
};

// For "hunde katze" at 0.4, document 55 gets 1.0 for "hunde" plus about 0.717 for "katzen", and 52
// gets about 0.493 + 0.717 = 1.21, which puts it ahead of 50 with 1.0. With "hunde hund", the term
// "hund" scores 1.0 from one token and 0.6 from the other; only the better one counts, or 51 would
// reach 1.6.
TEST_F(FuzzyLookupTest, DocumentsSumTheBestScoreOfEachMatchedTerm) {
  const double hund = blend(2.0 / 3.0, 1.0 - 1.0 / 2.0);
  const double hundert = blend(3.0 / 5.0, 1.0 - 2.0 / 3.0);
  const double katzen = blend(3.0 / 4.0, 1.0 - 1.0 / 3.0);
  const struct {
    std::string_view name;
    std::string_view query;
    std::optional<double> threshold;
    std::vector<ScoredHit> hits;
    std::map<std::string, std::vector<std::string>> matches;
  } cases[] = {
      {"default threshold 0.7 for five characters",
       "Hunde",
       std::nullopt,
       {{50, 1.0}, {55, 1.0}},
       {{"hunde", {"hunde"}}}},
      {"lower threshold",
       "hunde",
       0.4,
       {{50, 1.0}, {55, 1.0}, {51, hund}, {52, hundert}},
       {{"hunde", {"hunde", "hund", "hundert"}}}},
      // 53 holds "katze" but is hidden; 52 and 55 add up their two terms.
      {"two tokens",
       "hunde katze",
       0.4,
       {{55, 1.0 + katzen}, {52, hundert + katzen}, {50, 1.0}, {51, hund}},
       {{"hunde", {"hunde", "hund", "hundert"}}, {"katze", {"katze", "katzen"}}}},
      // Both tokens match "hund" and "hunde"; each term counts once with its better score.
      {"best score over tokens",
       "hunde hund",
       0.4,
       {{50, 1.0}, {51, 1.0}, {55, 1.0}, {52, hundert}},
       {{"hund", {"hund", "hunde"}}, {"hunde", {"hunde", "hund", "hundert"}}}},
      {"same in the other token order",
       "hund hunde",
       0.4,
       {{50, 1.0}, {51, 1.0}, {55, 1.0}, {52, hundert}},
       {{"hund", {"hund", "hunde"}}, {"hunde", {"hunde", "hund", "hundert"}}}},
      {"given threshold used unchanged",
       "hunde katzen",
       0.95,
       {{55, 2.0}, {50, 1.0}, {52, 1.0}},
       {{"hunde", {"hunde"}}, {"katzen", {"katzen"}}}},
      {"tokens without matches", "pferd esel", std::nullopt, {}, {{"esel", {}}, {"pferd", {}}}},
      {"not a number matches nothing", "hunde", std::nan(""), {}, {{"hunde", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const FuzzyLookupResult r = lookup(c.query, c.threshold);
    EXPECT_EQ(r.hits, c.hits);
    // Holds because the default limit of 10 is above the number of documents, so nothing is cut
    // off.
    EXPECT_EQ(r.total_matches, c.hits.size());
    EXPECT_EQ(r.fuzzy_matches, c.matches);
    // NaN is not equal to itself, so it needs its own check. No score is >= NaN, which is why that
    // case lists the token with no terms.
    if (c.threshold.has_value() && std::isnan(*c.threshold)) {
      EXPECT_TRUE(std::isnan(r.threshold));
    } else {
      EXPECT_EQ(r.threshold, c.threshold.value_or(default_fuzzy_threshold(c.query)));
    }
    EXPECT_THAT(r.search_time, ::testing::MatchesRegex("[0-9]+\\.[0-9][0-9]"));
  }
}

// At 0.45 the terms hunde, hund, hundert, katze and katzen pass and "kater" does not, so 54 is
// missing from session s2 although it belongs to it. An empty session string is a value that no
// candidate carries, unlike nullopt, which switches the filter off.
TEST_F(FuzzyLookupTest, SessionLimitAndCandidateRangeFilterDocuments) {
  const double hund = blend(2.0 / 3.0, 1.0 - 1.0 / 2.0);
  const double katzen = blend(3.0 / 4.0, 1.0 - 1.0 / 3.0);
  const double hundert = blend(3.0 / 5.0, 1.0 - 2.0 / 3.0);
  const struct {
    std::string_view name;
    std::uint64_t limit;
    std::optional<std::string_view> session;
    std::size_t candidate_count;
    std::vector<ScoredHit> hits;
    std::uint64_t total;
  } cases[] = {
      {"session s2", 10, "s2", 6, {{52, hundert + katzen}}, 1},
      {"empty session is a filter too", 10, "", 6, {}, 0},
      {"limit", 1, std::nullopt, 6, {{55, 1.0 + katzen}}, 4},
      {"limit 0 still counts", 0, std::nullopt, 6, {}, 4},
      // Documents the candidate list no longer describes are not answered.
      {"candidates cut short",
       10,
       std::nullopt,
       3,
       {{52, hundert + katzen}, {50, 1.0}, {51, hund}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    window::WindowIndex index = plain_;
    // The index still holds postings up to 55 while the span may end at 52, so a position has to
    // be checked against the span's size before it is read.
    const std::span<const SalienceCandidate> candidates(candidates_.data(), c.candidate_count);
    const FuzzyLookupResult r =
        fuzzy_lookup(index, candidates, "hunde katze", c.limit, 0.45, c.session, kBase);
    EXPECT_EQ(r.hits, c.hits);
    EXPECT_EQ(r.total_matches, c.total);
  }
}

// A term is visible through the documents the candidates describe: 53 is hidden, 54 lies beyond
// a list cut short after 52, and a term the index does not hold has no document at all.
TEST_F(FuzzyLookupTest, ATermIsVisibleWhenOneOfItsDocumentsHasAVisibleCandidate) {
  const struct {
    std::string_view term;
    std::size_t candidate_count;
    bool visible;
  } cases[] = {
      {"katzen", 6, true},  {"katze", 6, false}, {"kater", 6, true},  {"kater", 3, false},
      {"hundert", 3, true}, {"pferd", 6, false}, {"hunde", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term) + " over " + std::to_string(c.candidate_count));
    const std::span<const SalienceCandidate> candidates(candidates_.data(), c.candidate_count);
    // plain_ has no trigram maps, and none are needed: visibility is decided from the postings and
    // the candidates alone.
    EXPECT_EQ(term_is_visible(plain_, candidates, c.term, kBase), c.visible);
  }
}

// Hiding 50 and 55 leaves "hunde" without a visible document; the documents answered stay the
// same either way, since a hidden document is never answered.
TEST_F(FuzzyLookupTest, VisibleTermsListOnlyTermsOfVisibleDocuments) {
  std::vector<SalienceCandidate> candidates = candidates_;
  // Together with 53, hidden by the fixture, this takes away the last visible document of "hunde"
  // and "katze". "hund" stays visible through 51, and "hundert" and "katzen" through 52.
  candidates[0].hidden = true;
  candidates[5].hidden = true;
  const struct {
    std::string_view name;
    ListedTerms listed;
    std::map<std::string, std::vector<std::string>> matches;
  } cases[] = {
      {"every term",
       ListedTerms::kAll,
       {{"hunde", {"hunde", "hund", "hundert"}}, {"katze", {"katze", "katzen"}}}},
      {"visible terms",
       ListedTerms::kVisible,
       {{"hunde", {"hund", "hundert"}}, {"katze", {"katzen"}}}},
  };
  std::optional<FuzzyLookupResult> first;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    window::WindowIndex index = plain_;
    const FuzzyLookupResult r =
        fuzzy_lookup(index, candidates, "hunde katze", 10, 0.4, std::nullopt, kBase, c.listed);
    EXPECT_EQ(r.fuzzy_matches, c.matches);
    // The first case's result is the reference. The listing mode may change the named terms but
    // not the hits or their total.
    if (!first) {
      first = r;
      continue;
    }
    EXPECT_EQ(r.hits, first->hits);
    EXPECT_EQ(r.total_matches, first->total_matches);
  }
}

TEST_F(FuzzyLookupTest, QueryWithoutTokensAnswersAtOnceWithoutBuildingTrigrams) {
  const struct {
    std::string_view query;
    std::optional<double> threshold;
    // Compared exactly below, so the first case repeats the formula for its eleven characters
    // instead of writing 0.58, which might round differently.
    double used;
  } cases[] = {
      {"die und der", std::nullopt, 0.8 - 0.02 * 11},
      {"ab", 0.9, 0.9},
      {"", std::nullopt, 0.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    window::WindowIndex index = plain_;
    const FuzzyLookupResult r =
        fuzzy_lookup(index, candidates_, c.query, 10, c.threshold, std::nullopt, kBase);
    EXPECT_THAT(r.hits, IsEmpty());
    EXPECT_EQ(r.total_matches, 0u);
    EXPECT_THAT(r.fuzzy_matches, IsEmpty());
    EXPECT_EQ(r.search_time, "0");
    EXPECT_EQ(r.threshold, c.used);
    // Building the maps is work a query without tokens has no use for, so the index must come back
    // without them.
    EXPECT_THAT(window::trigram_index(index), IsEmpty());
  }

  // The counterpart: one usable token is enough to make the lookup build the maps in the caller's
  // own index.
  window::WindowIndex index = plain_;
  (void)fuzzy_lookup(index, candidates_, "hunde", 10, std::nullopt, std::nullopt, kBase);
  EXPECT_THAT(window::trigram_index(index), ::testing::Not(IsEmpty()));
}

TEST_F(FuzzyLookupTest, AnIndexThatMustNotChangeAnswersAsIfItHadTheTrigramMaps) {
  // Being const, this object selects the overload that may not change its argument.
  const window::WindowIndex without = plain_;
  window::WindowIndex with = plain_;
  window::ensure_trigram_index(with);
  for (const char* query : {"hunde", "katze hund", "zzz"}) {
    SCOPED_TRACE(query);
    const FuzzyLookupResult a =
        fuzzy_lookup(without, candidates_, query, 10, std::nullopt, std::nullopt, kBase);
    // The cast is needed because a non-const object would select the overload that updates the
    // index in place. Both sides then run the same overload and differ only in whether the maps
    // exist.
    const FuzzyLookupResult b =
        fuzzy_lookup(static_cast<const window::WindowIndex&>(with), candidates_, query, 10,
                     std::nullopt, std::nullopt, kBase);
    EXPECT_EQ(a.hits, b.hits);
    EXPECT_EQ(a.fuzzy_matches, b.fuzzy_matches);
    EXPECT_EQ(a.total_matches, b.total_matches);
  }
  EXPECT_THAT(window::trigram_index(without), IsEmpty()) << "the maps went to a private copy";
}

TEST_F(FuzzyLookupTest, SnapshotIsCopiedBeforeTheTrigramMapsAreBuilt) {
  // Plays the version that other holders keep using; the snapshot starts as a second pointer to
  // the same object.
  const auto core_index = std::make_shared<window::WindowIndex>(plain_);
  window::WindowIndexSnapshot snapshot = core_index;
  const FuzzyLookupResult r =
      fuzzy_lookup(snapshot, candidates_, "hunde", 10, std::nullopt, std::nullopt, kBase);
  EXPECT_THAT(r.hits, ElementsAre(ScoredHit{50, 1.0}, ScoredHit{55, 1.0}));
  // A new address shows that the caller's snapshot was moved to a copy. The next two checks show
  // that only the copy received the maps.
  EXPECT_NE(snapshot.get(), core_index.get());
  EXPECT_THAT(window::trigram_index(*core_index), IsEmpty());
  EXPECT_THAT(window::trigram_index(*snapshot), ::testing::Not(IsEmpty()));

  // With the maps in place the snapshot is used as it is.
  const window::WindowIndexSnapshot prepared = snapshot;
  (void)fuzzy_lookup(snapshot, candidates_, "katze", 10, std::nullopt, std::nullopt, kBase);
  EXPECT_EQ(snapshot.get(), prepared.get());

  // A null snapshot must not be dereferenced but gives the answer of an empty index. The query
  // token is still listed, with no terms, although six candidates are passed in.
  window::WindowIndexSnapshot none;
  const FuzzyLookupResult empty =
      fuzzy_lookup(none, candidates_, "hunde", 10, std::nullopt, std::nullopt, kBase);
  EXPECT_THAT(empty.hits, IsEmpty());
  EXPECT_THAT(empty.fuzzy_matches, ElementsAre(Pair("hunde", IsEmpty())));
}

}  // namespace
}  // namespace velk::search::window
