#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "search/window/engine.hpp"
#include "search/window/index.hpp"

namespace velk::search::window {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct Message {
  std::string session;
  std::string type;
  std::string timestamp;
  std::string content;
  bool deleted = false;
  bool restricted = false;
};

// A window of messages starting at doc id `base`, with its index (trigram maps built, as the
// recall handler prepares it) and one candidate per message; message i has entry hash "h<i>".
class Window {
 public:
  Window(std::vector<Message> messages, DocId base) : messages_(std::move(messages)) {
    for (std::size_t i = 0; i < messages_.size(); ++i) hashes_.push_back("h" + std::to_string(i));
    std::vector<std::string_view> contents;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      const Message& m = messages_[i];
      contents.push_back(m.content);
      SearchCandidate c;
      c.twig_id = 0;
      c.twig_pos = base + i;
      c.session_id = m.session;
      c.type = m.type;
      c.timestamp = m.timestamp;
      c.content = m.content;
      c.entry_hash = hashes_[i];
      c.doc_id = base + i;
      c.deleted = m.deleted;
      c.restricted = m.restricted;
      candidates_.push_back(c);
    }
    index_ = window::build_window_index(contents, base);
    window::ensure_trigram_index(index_);
  }

  RecallResponse recall(const RecallParams& params) const {
    return search(index_, candidates_, params);
  }

  const window::WindowIndex& index() const { return index_; }
  std::vector<SearchCandidate>& candidates() { return candidates_; }

 private:
  std::vector<Message> messages_;
  std::vector<std::string> hashes_;
  std::vector<SearchCandidate> candidates_;
  window::WindowIndex index_;
};

std::vector<std::string> hashes_of(const RecallResponse& r) {
  std::vector<std::string> out;
  for (const SearchHit& hit : r.messages) out.push_back(hit.entry_hash);
  return out;
}

std::string day(int d) {
  return "2024-01-" + std::string(d < 10 ? "0" : "") + std::to_string(d) + "T10:00:00+00:00";
}

// The cascade window: "alpha beta" in five visible documents (and two hidden ones), "alpha
// gamma" in four, "balu" (a synonym of "hund") in three, "zeta" once.
std::vector<Message> cascade_messages() {
  return {
      {"s1", "user", day(1), "alpha beta one"},                                      // h0
      {"s1", "assistant", day(2), "alpha beta two"},                                 // h1
      {"s2", "user", day(3), "alpha beta three gamma"},                              // h2
      {"s1", "thinking", day(4), "alpha beta four gamma"},                           // h3
      {"s1", "user", day(5), "alpha beta five gamma"},                               // h4
      {"s1", "user", day(6), "alpha gamma six"},                                     // h5
      {"s1", "system", day(7), "alpha only seven"},                                  // h6
      {"s2", "user", day(8), "balu spielt"},                                         // h7
      {"s1", "assistant", day(9), "balu schläft"},                                   // h8
      {"s1", "user", day(10), "balu frisst"},                                        // h9
      {"s1", "user", day(11), "zeta"},                                               // h10
      {"s1", "user", day(12), "alpha beta deleted", /*deleted=*/true},               // h11
      {"s1", "user", day(13), "alpha beta restricted", false, /*restricted=*/true},  // h12
  };
}

TEST(RecallCascadeTest, EachStageWidensOnlyWhenTheLastFoundTooFew) {
  const Window window(cascade_messages(), 10);
  const struct {
    std::string_view name;
    std::string_view query;
    std::vector<std::string> hashes;
  } cases[] = {
      // Seven documents hold both terms (five visible): the first stage stands, so "alpha"
      // alone (h5, h6) is not matched.
      {"all terms", "Alpha BETA", {"h2", "h4", "h0", "h1", "h3"}},
      // Four documents hold both: the synonym stage unites each term's own postings.
      {"four fall through", "alpha gamma", {"h2", "h4", "h5", "h0", "h1", "h3", "h6"}},
      // No "hund" anywhere; three documents hold its synonym "balu". Equal scores: newer first.
      {"synonyms", "hund", {"h9", "h7", "h8"}},
      // Neither the term nor a synonym occurs; the similar vocabulary term "zeta" brings in one
      // document, however few that is.
      {"similar terms", "zetaa", {"h10"}},
      {"nothing similar", "qqqqq", {}},
      {"blanks are a query", "   ", {}},
      {"stop words only", "die und the", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const RecallResponse r = window.recall({.query = c.query});
    EXPECT_EQ(hashes_of(r), c.hashes);
    EXPECT_EQ(r.count, c.hashes.size());
    EXPECT_EQ(r.total_matches, c.hashes.size());
    EXPECT_EQ(r.query, c.query);
  }
}

TEST(RecallCascadeTest, SimilarTermStageTakesTheFiveBestTermsOfEachTerm) {
  // Scores against "abcdefg", best first: abcdefgh 0.8, abcdefx 0.7, abcdefghi 0.629,
  // abcdefxy 0.543, abcdefghij 0.475, then abcdexx 0.457 and abcxefg 0.45, which pass the
  // threshold but are not among the five.
  const Window window({{"s", "user", day(1), "abcdexx"},
                       {"s", "user", day(2), "abcdefgh"},
                       {"s", "user", day(3), "abcxefg"},
                       {"s", "user", day(4), "abcdefx"},
                       {"s", "user", day(5), "abcdefghi"},
                       {"s", "user", day(6), "abcdefxy"},
                       {"s", "user", day(7), "abcdefghij"}},
                      0);
  const RecallResponse r = window.recall({.query = "abcdefg"});
  // Longer contents score higher; equal lengths newer first.
  EXPECT_THAT(hashes_of(r), ElementsAre("h6", "h4", "h5", "h1", "h3"));
}

TEST(RecallCascadeTest, SimilarTermStageNeedsTheTrigramMaps) {
  std::vector<std::string_view> contents = {"zeta"};
  const window::WindowIndex plain = window::build_window_index(contents, 0);
  SearchCandidate c;
  c.content = contents[0];
  const std::vector<SearchCandidate> candidates = {c};
  EXPECT_THAT(search(plain, candidates, {.query = "zetaa"}).messages, IsEmpty());
  EXPECT_EQ(search(plain, candidates, {.query = "zeta"}).count, 1u);
}

TEST(RecallSearchTest, FiltersEchoesAndLimits) {
  const Window window(cascade_messages(), 10);
  const struct {
    std::string_view name;
    RecallParams params;
    std::vector<std::string> hashes;
    std::uint64_t total;
  } cases[] = {
      {"session", {.query = "alpha beta", .session_id = "s2"}, {"h2"}, 1},
      {"limit", {.query = "alpha beta", .limit = 2}, {"h2", "h4"}, 5},
      {"limit 0 still counts", {.query = "alpha beta", .limit = 0}, {}, 5},
      {"type all", {.query = "alpha beta", .type = "all"}, {"h2", "h4", "h0", "h1", "h3"}, 5},
      {"type full", {.query = "alpha beta", .type = "full"}, {"h2", "h4", "h0", "h1", "h3"}, 5},
      {"two types with blanks",
       {.query = "alpha gamma", .type = " user ,\tassistant "},
       {"h2", "h4", "h5", "h0", "h1"},
       5},
      {"only commas and blanks: no filter",
       {.query = "alpha gamma", .type = " , ,"},
       {"h2", "h4", "h5", "h0", "h1", "h3", "h6"},
       7},
      {"type is case-sensitive", {.query = "alpha beta", .type = "User"}, {}, 0},
      {"from", {.query = "alpha beta", .from = 1704362400000}, {"h4", "h3"}, 2},  // day 4
      {"to", {.query = "alpha beta", .to = 1704362400000}, {"h2", "h0", "h1", "h3"}, 4},
      {"from and to",
       {.query = "alpha beta", .from = 1704189600000, .to = 1704362400000},  // days 2 to 4
       {"h2", "h1", "h3"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const RecallResponse r = window.recall(c.params);
    EXPECT_EQ(hashes_of(r), c.hashes);
    EXPECT_EQ(r.count, c.hashes.size());
    EXPECT_EQ(r.total_matches, c.total);
    EXPECT_EQ(r.session_id, c.params.session_id.empty()
                                ? std::nullopt
                                : std::optional<std::string>(c.params.session_id));
    EXPECT_EQ(r.type,
              c.params.type.empty() ? std::nullopt : std::optional<std::string>(c.params.type));
  }
}

TEST(RecallSearchTest, HitsCarryCleanedContentAndNoOptionalFields) {
  const std::string content =
      "  vorher <<<BEGIN_FERROWIN_INTERNAL_CONTEXT>>> geheim <<<END_FERROWIN_INTERNAL_CONTEXT>>> "
      "nachher\r\n";
  const Window window({{"s1", "user", day(1), content}}, 7);
  const RecallResponse r = window.recall({.query = "vorher"});
  ASSERT_EQ(r.messages.size(), 1u);
  const SearchHit& hit = r.messages[0];
  EXPECT_EQ(hit.content, "vorher  nachher");
  EXPECT_EQ(hit.twig_id, 0u);
  EXPECT_EQ(hit.twig_pos, 7u);
  EXPECT_EQ(hit.entry_hash, "h0");
  EXPECT_EQ(hit.session_id, "s1");
  EXPECT_EQ(hit.type, "user");
  EXPECT_EQ(hit.timestamp, day(1));
  EXPECT_EQ(hit.from, std::nullopt);
  EXPECT_EQ(hit.from_id, std::nullopt);
  EXPECT_EQ(hit.pi_anchor, std::nullopt);
  EXPECT_EQ(hit.model, std::nullopt);
}

TEST(RecallSearchTest, DuplicatesKeepTheNewerOfEqualScores) {
  const Window window(
      {
          {"s1", "user", day(5), "hund bellt"},      // h0: newer than its twin h1
          {"s1", "user", day(3), "hund bellt"},      // h1
          {"s1", "user", day(4), "hund bellt!"},     // h2: other content
          {"s2", "user", day(1), "hund bellt"},      // h3: other session
          {"s1", "thinking", day(2), "hund bellt"},  // h4: other type
          {"s1", "user", day(6), "hund bellt"},      // h5: same as h0, equal score, newer
          {"s1", "user", day(6), "hund bellt"},      // h6: same timestamp as h5, comes later
      },
      0);
  const RecallResponse r = window.recall({.query = "hund bellt"});
  // Of h0, h1, h5, h6 only the last of the newest stays; h2 scores higher by its length.
  EXPECT_THAT(hashes_of(r), ElementsAre("h2", "h6", "h3", "h4"));
  EXPECT_EQ(r.total_matches, 4u);
}

TEST(RecallSearchTest, DuplicateKeyIsTheJoinedText) {
  // The key is sessionId|type|content as one text, so a "|" inside a part can make two different
  // triples one key. All types here weigh 0; scores differ only by content length.
  const Window window(
      {
          {"a|b", "x", day(3), "hund eins"},  // h0: "a|b|x|hund eins"
          {"a", "b|x", day(4), "hund eins"},  // h1: the same text, equal score, newer
          {"a", "b", day(1), "x|hund eins"},  // h2: the same text, higher score, oldest
          {"a", "bx", day(5), "hund eins"},   // h3: one byte shorter, its own key
          {"a", "b|y", day(6), "hund eins"},  // h4: as long as h1, one byte differs
      },
      0);
  const RecallResponse r = window.recall({.query = "hund eins"});
  EXPECT_THAT(hashes_of(r), ElementsAre("h2", "h4", "h3"));
  EXPECT_EQ(r.total_matches, 3u);
}

TEST(RecallSearchTest, DuplicateKeyHashTellsApartContentsThatDifferOnlyInTheMiddle) {
  // The messages of one session whose contents share their opening and a long common ending, as
  // templated turns do: a hash of only the key's first and last bytes filed them all under one
  // value, and removing duplicates then compared each candidate with every one before it. An
  // ordinary key and one longer than a kilobyte are hashed differently; both count every byte.
  for (const std::size_t ending_size : {std::size_t{120}, std::size_t{3000}}) {
    SCOPED_TRACE(ending_size);
    const std::string ending(ending_size, '.');
    std::vector<SearchCandidate> turns(64);
    std::vector<std::string> contents(turns.size());
    std::set<std::size_t> hashes;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      char turn[24];
      std::snprintf(turn, sizeof turn, "%03zu", i);
      contents[i] = "run r1 client 3|turn " + std::string(turn) + ": " + ending;
      turns[i].session_id = "soak-1a2b-3c4d5e6f-c3";
      turns[i].type = "user";
      turns[i].content = contents[i];
      hashes.insert(duplicate_key_hash(turns[i]));
    }
    EXPECT_EQ(hashes.size(), turns.size());

    // The same text split otherwise by a "|" inside a part is the same key, and hashes alike.
    SearchCandidate joined = turns[0];
    joined.type = "user|run r1 client 3";
    joined.content = std::string_view(contents[0]).substr(joined.type.size() - 4);
    EXPECT_EQ(duplicate_key_hash(joined), duplicate_key_hash(turns[0]));
  }
}

TEST(RecallSearchTest, UnparsableTimestampCountsAsTheEpoch) {
  const Window window({{"s", "user", "gestern", "hund eins"}, {"s", "user", day(1), "hund zwei"}},
                      0);
  const struct {
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    std::vector<std::string> hashes;
  } cases[] = {
      {1, std::nullopt, {"h1"}},
      {std::nullopt, 0, {"h0"}},
      {0, 0, {"h0"}},
      // Unbounded, the timestamp is only compared as text: "g" sorts after "2".
      {std::nullopt, std::nullopt, {"h0", "h1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.value_or(-1));
    SCOPED_TRACE(c.to.value_or(-1));
    const RecallResponse r = window.recall({.query = "hund", .from = c.from, .to = c.to});
    EXPECT_EQ(hashes_of(r), c.hashes);
  }
}

TEST(RecallSearchTest, CandidatesAreFoundByDocIdWhereverTheyStand) {
  Window window(cascade_messages(), 10);
  // Shuffle the list and give doc 12 (h2) a second candidate later in the list, which then
  // stands for it.
  std::vector<SearchCandidate> shuffled(window.candidates().rbegin(), window.candidates().rend());
  SearchCandidate replacement = window.candidates()[2];
  replacement.entry_hash = "h2-later";
  replacement.session_id = "s9";
  shuffled.push_back(replacement);
  const RecallResponse r = search(window.index(), shuffled, {.query = "alpha beta"});
  EXPECT_THAT(hashes_of(r), ElementsAre("h2-later", "h4", "h0", "h1", "h3"));
  const RecallResponse s2 =
      search(window.index(), shuffled, {.query = "alpha beta", .session_id = "s2"});
  EXPECT_THAT(s2.messages, IsEmpty());

  // Documents of the index that no candidate describes give nothing.
  const std::span<const SearchCandidate> first_two(window.candidates().data(), 2);
  EXPECT_THAT(hashes_of(search(window.index(), first_two, {.query = "alpha beta"})),
              ElementsAre("h0", "h1"));
}

TEST(RecallListingTest, EmptyQueryListsNewestVisibleMessagesOfEverySession) {
  const Window window(cascade_messages(), 10);
  const struct {
    std::string_view name;
    RecallParams params;
    std::vector<std::string> hashes;
    std::uint64_t total;
  } cases[] = {
      {"all", {.limit = 3}, {"h10", "h9", "h8"}, 11},
      {"session is not applied", {.session_id = "s2", .limit = 2}, {"h10", "h9"}, 11},
      {"bounds are not applied", {.limit = 1, .from = 1893456000000}, {"h10"}, 11},
      {"one type", {.type = "assistant"}, {"h8", "h1"}, 2},
      {"two types", {.type = "thinking, system"}, {"h6", "h3"}, 2},
      {"all is a type name here", {.type = "all"}, {}, 0},
      {"no name admits nothing", {.type = " , "}, {}, 0},
      {"limit 0", {.limit = 0}, {}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const RecallResponse r = window.recall(c.params);
    EXPECT_EQ(hashes_of(r), c.hashes);
    EXPECT_EQ(r.count, c.hashes.size());
    EXPECT_EQ(r.total_matches, c.total);
    EXPECT_EQ(r.query, "");
  }
}

TEST(RecallListingTest, ListingKeepsDuplicatesAndSortsByTimestampText) {
  const Window window({{"s", "user", day(2), "same"},
                       {"s", "user", day(2), "same"},
                       {"s", "user", "2024-01-02", "same"},
                       {"s", "user", day(3), "same"}},
                      0);
  EXPECT_THAT(hashes_of(window.recall({})), ElementsAre("h3", "h0", "h1", "h2"));
}

TEST(SynonymTest, ExpansionAppendsNewSynonymsOfInputTermsInTableOrder) {
  const struct {
    std::vector<std::string> terms;
    std::vector<std::string> expanded;
  } cases[] = {
      {{"velk", "memory"}, {"velk", "memory", "gedächtnis", "velko"}},
      {{"413"}, {"413", "fehler", "error", "upload", "nginx"}},
      {{"katze", "maus"}, {"katze", "maus"}},
      {{}, {}},
      // Duplicates of the input stay; synonyms of synonyms are not looked up.
      {{"hund", "hund"}, {"hund", "hund", "baloo", "balu", "pitbull"}},
      {{"balu", "geld"},
       {"balu", "geld", "baloo", "hund", "pitbull", "galerie", "fördermittel", "förderung",
        "funding", "zuschuss"}},
      {{"Hund"}, {"Hund"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.terms));
    EXPECT_EQ(expand_synonyms(c.terms), c.expanded);
  }
}

TEST(SynonymTest, TableHoldsTwentyKeys) {
  const std::vector<std::string_view> keys = {
      "hund",       "baloo",  "balu",  "pitbull",  "geld",    "fördermittel", "gründung",
      "startup",    "memory", "velk",  "fehler",   "413",     "upload",       "webseite",
      "gedächtnis", "server", "nginx", "branding", "funding", "dashboard"};
  for (std::string_view key : keys) {
    SCOPED_TRACE(std::string(key));
    EXPECT_FALSE(synonyms_of(key).empty());
  }
  EXPECT_THAT(synonyms_of("dashboard"), ElementsAre("webseite", "seite", "übersicht"));
  EXPECT_THAT(synonyms_of("nginx"), ElementsAre("server", "webserver", "proxy"));
  for (std::string_view not_key : {"velko", "galerie", "error", "website", ""}) {
    SCOPED_TRACE(std::string(not_key));
    EXPECT_TRUE(synonyms_of(not_key).empty());
  }
}

}  // namespace
}  // namespace velk::search::window
