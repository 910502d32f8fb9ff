#include "http/routes/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include "base/scratch.hpp"
#include "base/testing.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/recall.hpp"
#include "rt/runtime.hpp"
#include "search/window/fuzzy.hpp"
#include "search/window/index.hpp"

namespace velk::http::routes {
namespace {


tenant::WindowMessage message(std::string session, std::string entry_hash, std::string content) {
  tenant::WindowMessage m;
  m.session_id = std::move(session);
  m.type = "user";
  m.timestamp = "2024-01-01T10:00:00+00:00";
  m.entry_hash = std::move(entry_hash);
  m.content = std::move(content);
  m.twig_id = 0;
  m.twig_pos = 7;
  return m;
}

TEST(SearchDecisionTest, ThresholdParsesNumbersAndTheirWordsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<double> want;  // NaN stands for not-a-number
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"0.5", 0.5},
      {"+0.5", 0.5},
      {"-1", -1.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e-1", 0.1},
      {"0.7000000000000001", 0.7000000000000001},
      {"inf", inf},
      {"Infinity", inf},
      {"-inf", -inf},
      {"NaN", nan},
      {"nan", nan},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {" 0.5", std::nullopt},
      {"0.5 ", std::nullopt},
      {"0,5", std::nullopt},
      {"abc", std::nullopt},
      {"0x1p3", std::nullopt},
      {"nan(1)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> got = parse_threshold(std::string_view(c.text));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    if (std::isnan(*c.want)) {
      EXPECT_TRUE(std::isnan(*got));
    } else {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(parse_threshold(std::nullopt), std::nullopt);
}

TEST(SearchDecisionTest, TheSessionFilterOfAScopedCallerIsOneOfItsSessionsOrNone) {
  struct Case {
    const char* name;
    std::optional<std::string_view> requested;
    access::SessionScope allowed;
    std::string search;
    std::optional<std::string> fuzzy;
  };
  const Case cases[] = {
      {"no restriction, absent", std::nullopt, access::SessionScope{}, "", std::nullopt},
      {"no restriction, named", "s2", access::SessionScope{}, "s2", "s2"},
      {"no restriction, empty is a fuzzy filter", "", access::SessionScope{}, "", ""},
      {"listed", "s1", access::SessionScope::only({"s1"}), "s1", "s1"},
      {"not listed", "s2", access::SessionScope::only({"s1"}), "", std::nullopt},
      {"empty list", "s1", access::SessionScope::only({}), "", std::nullopt},
      {"scoped, absent", std::nullopt, access::SessionScope::only({"s1"}), "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_search_session(c.requested, c.allowed), c.search);
    EXPECT_EQ(effective_fuzzy_session(c.requested, c.allowed), c.fuzzy);
  }
}

TEST(SearchDecisionTest, CandidatesHideDeletedRestrictedAndOtherSessionsButKeepTheirPlaces) {
  const tenant::Window window = {message("s1", "a", "alpha"), message("s1", "b", "beta"),
                                 message("s2", "c", "gamma"), message("s1", "d", "delta")};
  const search::window::EntryHashSet deleted = {"a"};
  const search::window::EntryHashSet restricted = {"d"};
  const access::SessionScope scoped = access::SessionScope::only({"s1"});

  std::vector<search::window::SalienceCandidate> all;
  search_candidate_iter(window, nullptr, deleted, restricted, access::SessionScope{}, all);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(all[0].hidden);
  EXPECT_FALSE(all[1].hidden);
  EXPECT_EQ(all[1].content, "beta");
  EXPECT_FALSE(all[2].hidden);
  EXPECT_EQ(all[2].session_id, "s2");
  EXPECT_TRUE(all[3].hidden);

  std::vector<search::window::SalienceCandidate> own;
  search_candidate_iter(window, nullptr, deleted, restricted, scoped, own);
  ASSERT_EQ(own.size(), 4u);
  EXPECT_TRUE(own[2].hidden) << "another session's message is out before ranking";
  EXPECT_FALSE(own[1].hidden);

  std::vector<search::window::RecallCandidate> recall;
  window_recall_candidates(window, 40, deleted, restricted, scoped, nullptr, recall);
  ASSERT_EQ(recall.size(), 4u);
  for (std::size_t i = 0; i < recall.size(); ++i) EXPECT_EQ(recall[i].doc_id, 40 + i);
  EXPECT_TRUE(recall[0].deleted);
  EXPECT_FALSE(recall[0].restricted);
  EXPECT_FALSE(recall[1].deleted || recall[1].restricted);
  EXPECT_TRUE(recall[2].restricted) << "another session's message is never scored";
  EXPECT_TRUE(recall[3].restricted);
  EXPECT_EQ(recall[1].twig_pos, std::optional<std::uint64_t>(7));
}

// The handlers fill the thread's scratch vectors, which still hold the previous request's
// candidates (another window, other hidden messages, another caller's sessions).
TEST(SearchDecisionTest, CandidatesReusedFromAnotherRequestEqualFreshOnes) {
  const tenant::Window big = {message("s1", "a", "alpha"), message("s2", "b", "beta"),
                              message("s1", "c", "gamma")};
  const tenant::Window small = {message("s2", "x", "xi")};
  const search::window::EntryHashSet none;
  const search::window::EntryHashSet hidden = {"a", "x"};
  const access::SessionScope only_s1 = access::SessionScope::only({"s1"});
  struct Request {
    const tenant::Window* window;
    std::uint64_t start;
    const search::window::EntryHashSet* deleted;
    access::SessionScope allowed;
  };
  const Request requests[] = {
      {&big, 10, &hidden, only_s1},
      {&big, 20, &none, access::SessionScope{}},
      {&small, 5, &none, only_s1},
      {&big, 10, &hidden, access::SessionScope{}},
      {&small, 7, &hidden, access::SessionScope{}},
  };
  const auto same = [](const search::window::SalienceCandidate& a, const search::window::SalienceCandidate& b) {
    return a.session_id == b.session_id && a.type == b.type && a.content == b.content &&
           a.hidden == b.hidden && a.derived == b.derived;
  };
  const auto same_recall = [](const search::window::RecallCandidate& a, const search::window::RecallCandidate& b) {
    return a.twig_id == b.twig_id && a.twig_pos == b.twig_pos && a.session_id == b.session_id &&
           a.type == b.type && a.timestamp == b.timestamp && a.content == b.content &&
           a.entry_hash == b.entry_hash && a.doc_id == b.doc_id && a.deleted == b.deleted &&
           a.restricted == b.restricted && a.derived == b.derived;
  };
  for (const Request& r : requests) {
    SCOPED_TRACE("window of " + std::to_string(r.window->size()) + " from " +
                 std::to_string(r.start));
    std::vector<search::window::SalienceCandidate> fresh;
    search_candidate_iter(*r.window, nullptr, *r.deleted, none, r.allowed, fresh);
    scratch::ThreadVector<search::window::SalienceCandidate> reused;
    search_candidate_iter(*r.window, nullptr, *r.deleted, none, r.allowed, *reused);
    EXPECT_TRUE(std::equal(reused->begin(), reused->end(), fresh.begin(), fresh.end(), same));

    std::vector<search::window::RecallCandidate> fresh_recall;
    window_recall_candidates(*r.window, r.start, *r.deleted, none, r.allowed, nullptr,
                             fresh_recall);
    scratch::ThreadVector<search::window::RecallCandidate> reused_recall;
    window_recall_candidates(*r.window, r.start, *r.deleted, none, r.allowed, nullptr,
                             *reused_recall);
    EXPECT_TRUE(std::equal(reused_recall->begin(), reused_recall->end(), fresh_recall.begin(),
                           fresh_recall.end(), same_recall));
  }
}

// Who learns which words through "fuzzyMatches": a caller limited to sessions hears only of the
// words of messages it may read; every other caller hears of every word of the window, as ever.
// Each query word is a term of its own; "vaultaa" and its three neighbours all match "vaultaa".
TEST(SearchDecisionTest, FuzzyMatchesNameOnlyWordsTheCallerMayRead) {
  const tenant::Window window = {
      message("sa", "h0", "amberly vaultab vaultac vaultad"),
      message("sb", "h1", "bronzer vaultaa"),
      message("sa", "h2", "cobalts"),
      message("sa", "h3", "denimes"),
      message("sa", "h4", "emeralds"),
      message("sb", "h5", "emeralds"),
  };
  const search::window::EntryHashSet deleted = {"h2"};
  const search::window::EntryHashSet restricted = {"h3"};
  constexpr search::window::DocId kStart = 100;
  std::vector<std::string_view> contents;
  for (const tenant::WindowMessage& m : window) contents.push_back(m.content);
  const search::window::WindowIndex index = search::window::build_window_index(contents, kStart);
  using Listed = std::vector<std::string>;
  const access::SessionScope sa = access::SessionScope::only({"sa"});
  const struct {
    std::string_view name;
    access::SessionScope allowed;
    std::string_view query;
    std::map<std::string, Listed> matches;
  } cases[] = {
      {"another session's word", sa, "bronzer", {{"bronzer", {}}}},
      {"a word of an allowed session", sa, "amberly", {{"amberly", {"amberly"}}}},
      {"a word only of a deleted message", sa, "cobalts", {{"cobalts", {}}}},
      {"a word only of a restricted message", sa, "denimes", {{"denimes", {}}}},
      {"a word of a readable and an unreadable message",
       sa,
       "emeralds",
       {{"emeralds", {"emeralds"}}}},
      {"the three listed are three readable ones",
       sa,
       "vaultaa",
       {{"vaultaa", {"vaultab", "vaultac", "vaultad"}}}},
      {"both sessions",
       access::SessionScope::only({"sa", "sb"}),
       "bronzer vaultaa",
       {{"bronzer", {"bronzer"}}, {"vaultaa", {"vaultaa", "vaultab", "vaultac"}}}},
      {"a key allowed no session",
       access::SessionScope::only({}),
       "amberly emeralds",
       {{"amberly", {}}, {"emeralds", {}}}},
      {"a caller of every session, hidden messages too",
       access::SessionScope{},
       "bronzer cobalts denimes vaultaa",
       {{"bronzer", {"bronzer"}},
        {"cobalts", {"cobalts"}},
        {"denimes", {"denimes"}},
        {"vaultaa", {"vaultaa", "vaultab", "vaultac"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<search::window::SalienceCandidate> candidates;
    search_candidate_iter(window, nullptr, deleted, restricted, c.allowed, candidates);
    const search::window::FuzzyLookupResult found =
        search::window::fuzzy_lookup(index, candidates, c.query, 10, std::nullopt, std::nullopt, kStart,
                             fuzzy_listed_terms(c.allowed));
    EXPECT_EQ(found.fuzzy_matches, c.matches);
  }
}

TEST(SearchDecisionTest, HitsMapToTheirOwnWindowMessageAfterATrim) {
  const tenant::Window window = {message("s1", "a", "alpha"), message("s2", "b", "beta")};
  const std::optional<json::Value> second = hit_to_json(101, window, 100, access::SessionScope{});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->dump(),
            R"({"content":"beta","entryHash":"b","sessionId":"s2",)"
            R"("timestamp":"2024-01-01T10:00:00+00:00","twigId":0,"twigPos":7,"type":"user"})");
  EXPECT_EQ(hit_to_json(99, window, 100, access::SessionScope{}), std::nullopt);
  EXPECT_EQ(hit_to_json(102, window, 100, access::SessionScope{}), std::nullopt);
  EXPECT_EQ(hit_to_json(101, window, 100, access::SessionScope::only({"s1"})), std::nullopt);
  EXPECT_EQ(hit_to_json(100, window, 100, access::SessionScope::only({})), std::nullopt);
}

TEST(RecallDecisionTest, TimeBoundsAreMillisecondsOrRfc3339) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"1704103200000", 1704103200000},
      {"+1704103200000", 1704103200000},
      {"-5", -5},
      {"  1704103200000 ", 1704103200000},
      {"2024-01-01T10:00:00+00:00", 1704103200000},
      {"2024-01-01T11:00:00.9999+01:00", 1704103200999},
      {"2024-01-01 10:00:00Z", 1704103200000},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+-5", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-01-01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal_param(c.text), c.want);
  }
}

TEST(RecallDecisionTest, ParametersFollowTheirDefaultsAndOnlyTrueSelectsTheFullMode) {
  struct Case {
    const char* name;
    QueryMap query;
    std::string text;
    std::uint64_t limit;
    bool full;
  };
  const Case cases[] = {
      {"empty", {}, "", 20, false},
      {"q wins even empty", {{"q", ""}, {"query", "hund"}}, "", 20, false},
      {"query", {{"query", "hund"}}, "hund", 20, false},
      {"limit 0", {{"limit", "0"}}, "", 0, false},
      {"limit abc", {{"limit", "abc"}}, "", 20, false},
      {"limit -1", {{"limit", "-1"}}, "", 20, false},
      {"limit with a blank", {{"limit", " 3"}}, "", 20, false},
      {"limit +", {{"limit", "+"}}, "", 20, false},
      {"full true", {{"full", "true"}}, "", 20, true},
      {"full True", {{"full", "True"}}, "", 20, false},
      {"full 1", {{"full", "1"}}, "", 20, false},
      {"full yes", {{"full", "yes"}}, "", 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecallQuery got = read_recall_query(c.query);
    EXPECT_EQ(got.query, c.text);
    EXPECT_EQ(got.limit, c.limit);
    EXPECT_EQ(got.full, c.full);
  }
}

TEST(RecallDecisionTest, TheSessionFilterCountsOnlyWhatItRemoves) {
  struct Case {
    const char* name;
    access::SessionScope allowed;
    std::uint64_t total;
    std::uint64_t count;
    std::uint64_t want_total;
  };
  const Case cases[] = {
      {"absent keeps all", access::SessionScope{}, 10, 3, 10},
      {"one removed", access::SessionScope::only({"s1"}), 10, 2, 9},
      {"empty list", access::SessionScope::only({}), 10, 0, 7},
      {"never below the kept", access::SessionScope::only({"s1"}), 1, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    search::window::RecallResponse response;
    for (const char* session : {"s1", "s2", "s1"}) {
      search::window::SearchHit hit;
      hit.session_id = session;
      response.messages.push_back(hit);
    }
    response.count = 3;
    response.total_matches = c.total;
    retain_hits_in_allowed_sessions(response, c.allowed);
    EXPECT_EQ(response.count, c.count);
    EXPECT_EQ(response.messages.size(), c.count);
    EXPECT_EQ(response.total_matches, c.want_total);
  }
}

}  // namespace
}  // namespace velk::http::routes
