/*
 * Checks that window reads show a caller only what its session scope admits, leave out deleted and
 * restricted messages, and rank the same whether candidates are built for the whole window or just
 * for the matches. The SearchDecisionTest cases call the helpers directly on small hand-built
 * windows, where a doc id is the window's start plus the message's position. The WindowReadTest
 * cases run the coroutines against an AppState in a temporary directory and boil the answers down
 * to sorted entry hashes and a total, or to the failures they gave. A core must be installed in
 * the state before a read can find it; the last test leaves that out on purpose.
 */
#include "core_read/window_search.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "base/scratch.hpp"
#include "base/testing.hpp"
#include "core_read/full_index_reads.hpp"
#include "core_read/recall.hpp"
#include "core_read/testing.hpp"
#include "core_read/window.hpp"
#include "rt/testing.hpp"
#include "search/text/tokenizer.hpp"
#include "search/window/fuzzy.hpp"
#include "search/window/index.hpp"
#include "tenant/window.hpp"

namespace velk::core_read {
namespace VELK_TEST_UNIT {

// Builds a window message that differs from its neighbours only in session, hash and content. The
// fixed timestamp and twig position 7 are asserted further down, so changing them here breaks
// those tests.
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

// The two helpers answer in different types. The search's result is a plain string, in which an
// absent and an empty request both come out as ""; the lookup's is an optional, so that a
// requested "" stays a filter of its own, apart from no filter at all.
TEST(SearchDecisionTest, TheSessionFilterOfAScopedCallerIsOneOfItsSessionsOrNone) {
  struct Case {
    const char* name;
    std::optional<std::string_view> requested;
    access::SessionScope allowed;
    std::string search;
    std::optional<std::string> fuzzy;
  };
  // A request outside the scope is dropped and not refused: "s2" asked by a caller limited to "s1"
  // gives "" and nullopt, the same as asking for nothing. The filter alone therefore does not keep
  // other sessions out; the candidates' hidden flags have to do that.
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

// Hidden messages are flagged and stay in the vector. Removing them would shift the later ones,
// and a position would no longer lead from a doc id to its message.
TEST(SearchDecisionTest, CandidatesHideDeletedRestrictedAndOtherSessionsButKeepTheirPlaces) {
  // One message for each reason to be hidden: "a" is deleted, "d" is restricted and "c" belongs to
  // a session the scoped caller lacks. Only "b" stays visible in both rounds.
  const tenant::Window window = {message("s1", "a", "alpha"), message("s1", "b", "beta"),
                                 message("s2", "c", "gamma"), message("s1", "d", "delta")};
  const search::window::EntryHashSet deleted = {"a"};
  const search::window::EntryHashSet restricted = {"d"};
  const access::SessionScope scoped = access::SessionScope::only({"s1"});

  std::vector<search::window::SalienceCandidate> all = {};
  search_candidate_iter(window, nullptr, deleted, restricted, access::SessionScope{}, all);
  // Fatal on a wrong size, because the lines below index into the vector.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(all[0].hidden);
  EXPECT_FALSE(all[1].hidden);
  EXPECT_EQ(all[1].content, "beta");
  EXPECT_FALSE(all[2].hidden);
  EXPECT_EQ(all[2].session_id, "s2");
  EXPECT_TRUE(all[3].hidden);

  std::vector<search::window::SalienceCandidate> own = {};
  // Same window and same hidden sets; only the scope changes, so the flag that flips on "c" can
  // come from nothing else.
  search_candidate_iter(window, nullptr, deleted, restricted, scoped, own);
  ASSERT_EQ(own.size(), 4u);
  EXPECT_TRUE(own[2].hidden) << "another session's message is out before ranking";
  EXPECT_FALSE(own[1].hidden);

  std::vector<search::window::RecallCandidate> recall = {};
  // The recall's candidates carry their doc ids themselves, counted from the start given here: 40,
  // 41, 42 and 43 for the four messages.
  window_recall_candidates(window, 40, deleted, restricted, scoped, nullptr, recall);
  ASSERT_EQ(recall.size(), 4u);
  for (std::size_t i = 0; i < recall.size(); ++i) EXPECT_EQ(recall[i].doc_id, 40 + i);
  // A recall candidate keeps the reasons apart, with one flag for deleted and one for restricted.
  // A message outside the scope has no flag of its own and is reported as restricted, as "c" shows
  // below.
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
  // Three messages against one, so that going from one window to the other makes the reused vector
  // shrink and later grow again.
  const tenant::Window big = {message("s1", "a", "alpha"), message("s2", "b", "beta"),
                              message("s1", "c", "gamma")};
  const tenant::Window small = {message("s2", "x", "xi")};
  const search::window::EntryHashSet none;
  // Names one message of each window, so the same set hides something in both.
  const search::window::EntryHashSet hidden = {"a", "x"};
  const access::SessionScope only_s1 = access::SessionScope::only({"s1"});
  struct Request {
    const tenant::Window* window;
    std::uint64_t start;
    const search::window::EntryHashSet* deleted;
    access::SessionScope allowed;
  };
  // The order matters, since each request meets what the one before left behind. The first flags
  // "a" as deleted and "b" as out of scope; the second hides nothing, so a flag that was not reset
  // would show. The third cuts three candidates to one, and the fourth goes back to three.
  const Request requests[] = {
      {&big, 10, &hidden, only_s1},
      {&big, 20, &none, access::SessionScope{}},
      {&small, 5, &none, only_s1},
      {&big, 10, &hidden, access::SessionScope{}},
      {&small, 7, &hidden, access::SessionScope{}},
  };
  const auto same = [](const search::window::SalienceCandidate& a,
                       const search::window::SalienceCandidate& b) {
    return a.session_id == b.session_id && a.type == b.type && a.content == b.content &&
           a.hidden == b.hidden && a.derived == b.derived;
  };
  // Compares the doc id too, which depends on the request's start: "a" is 10 in the first request
  // and 20 in the second, so an id left from before would be noticed.
  const auto same_recall = [](const search::window::RecallCandidate& a,
                              const search::window::RecallCandidate& b) {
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
    // Made inside the loop, so each request takes the thread's vector anew after the one before
    // has let go of it, while `fresh` starts out empty each time.
    scratch::ThreadVector<search::window::SalienceCandidate> reused;
    search_candidate_iter(*r.window, nullptr, *r.deleted, none, r.allowed, *reused);
    // With both end iterators given, std::equal also fails on different lengths, so a leftover
    // candidate at the tail is caught as well.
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

// The reads build candidates only for the messages the query matched; the answers must be those
// of ranking over one candidate per window message, whatever is hidden, scoped or filtered.
TEST(SearchDecisionTest, CandidatesOfTheMatchesAloneRankAsTheWholeWindow) {
  // The last message has only near forms of the words, "harbour" and "lanterns". It gives the
  // similar-term query something to find beside the exact words.
  const tenant::Window window = {
      message("s1", "h0", "harbor lantern tide"),  message("s2", "h1", "lantern"),
      message("s1", "h2", "harbor tide"),          message("s2", "h3", "tide harbor lantern"),
      message("s1", "h4", "quiet lantern harbor"), message("s3", "h5", "harbour lanterns"),
  };
  const search::window::EntryHashSet none;
  const search::window::EntryHashSet deleted = {"h3"};
  const search::window::EntryHashSet restricted = {"h4"};
  // Not zero, so that code mixing up a doc id and a position in the window would give a wrong
  // answer here: the messages are 40 to 45.
  constexpr search::window::DocId kStart = 40;
  std::vector<std::string_view> contents = {};
  // The views point into the window's own strings, so the window must outlive them and must not
  // change while they are used.
  for (const tenant::WindowMessage& m : window) contents.push_back(m.content);
  const search::window::WindowIndex index = search::window::build_window_index(contents, kStart);
  const access::SessionScope s1 = access::SessionScope::only({"s1"});
  // An empty scope `{}` is the unrestricted one, unlike only({}), which admits no session. The
  // session is the caller's filter, applied on top of the scope.
  const struct {
    std::string_view name;
    std::string_view query;
    const search::window::EntryHashSet* deleted;
    const search::window::EntryHashSet* restricted;
    access::SessionScope scope;
    std::optional<std::string_view> session;
  } cases[] = {
      {"one term", "lantern", &none, &none, {}, std::nullopt},
      {"two terms", "harbor tide", &none, &none, {}, std::nullopt},
      {"hidden matches", "harbor lantern", &deleted, &restricted, {}, std::nullopt},
      {"a limited scope", "harbor", &deleted, &none, s1, std::nullopt},
      {"a session filter", "lantern", &none, &restricted, {}, "s2"},
      {"no match, then similar terms", "lanternz", &none, &none, {}, std::nullopt},
      {"no token", "  ", &none, &none, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<search::window::SalienceCandidate> all;
    // The reference answer: one candidate per window message, with kStart tying the index's doc
    // ids to positions in `all`.
    search_candidate_iter(window, nullptr, *c.deleted, *c.restricted, c.scope, all);
    const search::window::SalienceResult whole =
        search::window::rank_salience(index, all, c.query, 10, c.session, kStart);
    // The matches come from the index and the query alone and know nothing of scope or hidden
    // messages. Those rules enter through the candidates built for `matches.docs`, so a hidden
    // match still has to be dropped in the ranking.
    const search::window::SalienceMatches matches =
        search::window::salience_matches(index, c.query);
    std::vector<search::window::SalienceCandidate> at;
    // `at` belongs to exactly these matches. The ranking below gets no kStart, so it must be given
    // the same `matches` the candidates were built from.
    search_candidates_at(window, nullptr, *c.deleted, *c.restricted, c.scope, kStart, matches.docs,
                         at);
    const search::window::SalienceResult sparse =
        search::window::rank_salience_matches(matches, at, c.query, 10, c.session);
    EXPECT_EQ(sparse.hits, whole.hits);
    EXPECT_EQ(sparse.total_matches, whole.total_matches);
    // The two ways are separate runs and need not take the same time, so only whether the time is
    // "0" has to agree.
    EXPECT_EQ(sparse.search_time == "0", whole.search_time == "0");

    // The blank query has been compared for the search by now; just the recall half is left out
    // for it.
    if (!search::text::has_token(c.query)) continue;
    // The recall says "no session filter" with an empty string where the search uses nullopt. Both
    // recall runs share these parameters, so they can differ only in their candidates.
    const search::window::RecallParams params{.query = c.query,
                                              .session_id = c.session.value_or("")};
    std::vector<search::window::RecallCandidate> recall_all;
    window_recall_candidates(window, kStart, *c.deleted, *c.restricted, c.scope, nullptr,
                             recall_all);
    const search::window::RecallResponse recall_whole =
        search::window::search(index, recall_all, params);
    // As with the search, the matched doc ids are found first, and the same list then goes both to
    // the candidate builder and to the ranking.
    const std::vector<search::window::DocId> matched =
        search::window::recall_matches(index, c.query);
    std::vector<search::window::RecallCandidate> recall_at;
    window_recall_candidates_at(window, kStart, *c.deleted, *c.restricted, c.scope, nullptr,
                                matched, recall_at);
    const search::window::RecallResponse recall_sparse =
        search::window::search_matches(matched, recall_at, params);
    EXPECT_EQ(recall_sparse.messages, recall_whole.messages);
    EXPECT_EQ(recall_sparse.total_matches, recall_whole.total_matches);
    EXPECT_EQ(recall_sparse.count, recall_whole.count);
  }
}

// Who learns which words through "fuzzyMatches": a caller limited to sessions hears only of the
// words of messages it may read; every other caller hears of every word of the window, as ever.
// Each query word is a term of its own; "vaultaa" and its three neighbours all match "vaultaa".
TEST(SearchDecisionTest, FuzzyMatchesNameOnlyWordsTheCallerMayRead) {
  // "emeralds" stands in a message of each session, so a caller of "sa" may hear of it through
  // "h4" although "h5" is closed to it. "vaultaa" stands only in "sb", its three neighbours only
  // in "sa".
  const tenant::Window window = {
      message("sa", "h0", "amberly vaultab vaultac vaultad"),
      message("sb", "h1", "bronzer vaultaa"),
      message("sa", "h2", "cobalts"),
      message("sa", "h3", "denimes"),
      message("sa", "h4", "emeralds"),
      message("sb", "h5", "emeralds"),
  };
  // Makes "cobalts" a word of a deleted message only; the restricted set below does the same for
  // "denimes".
  const search::window::EntryHashSet deleted = {"h2"};
  const search::window::EntryHashSet restricted = {"h3"};
  constexpr search::window::DocId kStart = 100;
  std::vector<std::string_view> contents = {};
  for (const tenant::WindowMessage& m : window) contents.push_back(m.content);
  const search::window::WindowIndex index = search::window::build_window_index(contents, kStart);
  using Listed = std::vector<std::string>;
  const access::SessionScope sa = access::SessionScope::only({"sa"});
  const struct {
    std::string_view name;
    access::SessionScope allowed;
    std::string_view query;
    // Keyed by query word, with the listed terms in their expected order. A word with nothing to
    // list keeps its key with an empty list, so the answer does not lose the query word.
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
  // At most three terms are listed for a word, and the choice must come after the scope's filter.
  // Unrestricted, "vaultaa" lists "vaultaa", "vaultab" and "vaultac". For "sa" the first is not
  // readable, and "vaultad" moves up; filtering after the cut would leave only two.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<search::window::SalienceCandidate> candidates;
    search_candidate_iter(window, nullptr, deleted, restricted, c.allowed, candidates);
    // The candidates' flags do not settle the listed words by themselves: an unrestricted caller
    // still gets "cobalts" although its message is hidden. What may be listed is chosen by the
    // last argument, from the scope.
    const search::window::FuzzyLookupResult found =
        search::window::fuzzy_lookup(index, candidates, c.query, 10, std::nullopt, std::nullopt,
                                     kStart, fuzzy_listed_terms(c.allowed));
    EXPECT_EQ(found.fuzzy_matches, c.matches);
  }
}

TEST(SearchDecisionTest, HitsMapToTheirOwnWindowMessageAfterATrim) {
  const tenant::Window window = {message("s1", "a", "alpha"), message("s2", "b", "beta")};
  // Doc id 101 in a window that starts at 100 is position 1.
  const tenant::WindowMessage* second = hit_message(101, window, 100, access::SessionScope{});
  ASSERT_NE(second, nullptr);
  // Compares addresses: the result points at the window's own message, so it is valid only as long
  // as the window is.
  EXPECT_EQ(second, &window[1]);
  EXPECT_EQ(window_hit(*second), (WindowHit{.content = "beta",
                                            .entry_hash = "b",
                                            .session_id = "s2",
                                            .timestamp = "2024-01-01T10:00:00+00:00",
                                            .twig_id = 0,
                                            .twig_pos = 7,
                                            .type = "user"}));
  // 99 lies before the window's start, as the id of a message trimmed since would. An unsigned 99
  // - 100 would wrap around, so the lower bound needs a check of its own. 102 is position 2, one
  // past the last message.
  EXPECT_EQ(hit_message(99, window, 100, access::SessionScope{}), nullptr);
  EXPECT_EQ(hit_message(102, window, 100, access::SessionScope{}), nullptr);
  // The scope is checked again when a hit is turned into its message: the id is in range here, but
  // "b" belongs to "s2".
  EXPECT_EQ(hit_message(101, window, 100, access::SessionScope::only({"s1"})), nullptr);
  EXPECT_EQ(hit_message(100, window, 100, access::SessionScope::only({})), nullptr);
}

namespace asio = boost::asio;

// Five messages that all match "birne": two sessions, one deleted, one restricted.
const std::vector<testing::StoredMessage> kStored = {
    {"s1", "h0", "birne alpha"}, {"s1", "h1", "birne beta"},    {"s2", "h2", "birne gamma"},
    {"s1", "h3", "birne delta"}, {"s2", "h4", "birne epsilon"},
};
// Leaves "h0" of "s1" and "h2" and "h4" of "s2" as the readable messages.
const testing::Hidden kHidden = {.deleted = {"h1"}, .restricted = {"h3"}};

// The entry hashes and the total one read gave.
struct Found {
  std::vector<std::string> hashes = {};
  // As the read reported it, not counted from the hashes, so a total that includes hidden messages
  // fails even when the hits are right.
  std::uint64_t total = 0;
  friend bool operator==(const Found&, const Found&) = default;
};

// Sorts the hashes, because these tests ask which messages were found and not how they ranked.
Found found_of(const std::vector<WindowHit>& hits, std::uint64_t total) {
  Found out{.total = total};
  for (const WindowHit& hit : hits) out.hashes.push_back(hit.entry_hash);
  std::sort(out.hashes.begin(), out.hashes.end());
  return out;
}

Found found_of(const search::window::RecallResponse& response) {
  Found out{.total = response.total_matches};
  for (const search::window::SearchHit& hit : response.messages)
    out.hashes.push_back(hit.entry_hash);
  std::sort(out.hashes.begin(), out.hashes.end());
  return out;
}

// A read that fails leaves its entry empty, which looks the same as finding nothing.
struct EveryRead {
  Found search = {};
  Found fuzzy = {};
  Found recall = {};
  Found full_recall = {};
};

// Runs the four reads one after the other with the same scope and session. The parameters are
// taken by value, so the coroutine's own frame keeps them alive while it is suspended.
asio::awaitable<EveryRead> read_every_way(app::AppStateHandle state, access::SessionScope scope,
                                          std::optional<std::string> session) {
  EveryRead out;
  SearchQuery search_query{.text = "birne", .session = session};
  ReadResult<SearchResult> searched =
      co_await search_window(state, "team_01", scope, std::move(search_query));
  if (searched) out.search = found_of(searched->hits, searched->total_matches);
  FuzzyQuery fuzzy_query{.text = "birne", .session = session};
  ReadResult<FuzzyResult> looked_up =
      co_await fuzzy_window(state, "team_01", scope, std::move(fuzzy_query));
  if (looked_up) out.fuzzy = found_of(looked_up->hits, looked_up->total_matches);
  // A limit of 10 is above the number of stored messages, so no hit is missing because of a cut.
  RecallQuery asked{.query = "birne", .session_id = session.value_or(""), .limit = 10};
  ReadResult<search::window::RecallResponse> recalled =
      co_await recall(state, "team_01", scope, asked);
  if (recalled) out.recall = found_of(*recalled);
  // The same question again, now over the whole history and not just the window.
  asked.full = true;
  ReadResult<search::window::RecallResponse> full = co_await recall(state, "team_01", scope, asked);
  if (full) out.full_recall = found_of(*full);
  // Tells a failed read from an empty answer, which some of the cases expect.
  EXPECT_TRUE(searched && looked_up && recalled && full) << "a read failed";
  co_return out;
}

// The search and the lookup drop a requested session the scope does not admit and read every
// admitted one; the recall keeps the request and finds nothing outside the scope.
TEST(WindowReadTest, EveryReadShowsOnlyWhatTheScopeAdmitsAndNeverAHiddenMessage) {
  // Declared before the state, so that it is destroyed after it and the directory outlasts its
  // user.
  const test_support::TempDir dir;
  const test_support::ScopedEnv no_persist("VELK_INDEX_PERSIST", "0");
  const app::AppStateHandle state = app::AppState::create(dir.path());
  testing::install_core(*state, "team_01", kStored, kHidden);
  using Hashes = std::vector<std::string>;
  struct Case {
    const char* name;
    access::SessionScope scope;
    std::optional<std::string> session;
    Hashes searched;  // by the search and the lookup
    Hashes recalled;  // by the recall, over the window and over the whole history
  };
  // The case that sets the reads apart is "s2" asked with a scope of "s1": the search and the
  // lookup drop the request and find "h0", while the recall keeps it and finds nothing.
  const Case cases[] = {
      {"every session", {}, std::nullopt, {"h0", "h2", "h4"}, {"h0", "h2", "h4"}},
      {"every session, s2 asked", {}, "s2", {"h2", "h4"}, {"h2", "h4"}},
      {"scoped to s1", access::SessionScope::only({"s1"}), std::nullopt, {"h0"}, {"h0"}},
      {"scoped to s1, s1 asked", access::SessionScope::only({"s1"}), "s1", {"h0"}, {"h0"}},
      {"scoped to s1, s2 asked", access::SessionScope::only({"s1"}), "s2", {"h0"}, {}},
      {"scoped to both",
       access::SessionScope::only({"s2", "s1"}),
       std::nullopt,
       {"h0", "h2", "h4"},
       {"h0", "h2", "h4"}},
      {"scoped to no session", access::SessionScope::only({}), std::nullopt, {}, {}},
      {"scoped to a session with no message", access::SessionScope::only({"s9"}), "s9", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EveryRead read = rt::testing::run(read_every_way(state, c.scope, c.session));
    // The total must equal the number of readable messages, so hidden ones may not be counted
    // either.
    const Found searched{.hashes = c.searched, .total = c.searched.size()};
    const Found recalled{.hashes = c.recalled, .total = c.recalled.size()};
    EXPECT_EQ(read.search, searched);
    EXPECT_EQ(read.fuzzy, searched);
    EXPECT_EQ(read.recall, recalled);
    EXPECT_EQ(read.full_recall, recalled);
  }
}

// A failed read comes back as an empty Found. The callers expect at least three hashes, so a
// failure cannot pass as a success.
asio::awaitable<Found> search_birne(app::AppStateHandle state) {
  SearchQuery query{.text = "birne"};
  ReadResult<SearchResult> searched =
      co_await search_window(state, "team_01", access::SessionScope{}, std::move(query));
  if (!searched) co_return Found{};
  co_return found_of(searched->hits, searched->total_matches);
}

// The lookup's counterpart, needed because the trigram table is put to the test through a lookup.
asio::awaitable<Found> fuzzy_birne(app::AppStateHandle state) {
  FuzzyQuery query{.text = "birne"};
  ReadResult<FuzzyResult> found =
      co_await fuzzy_window(state, "team_01", access::SessionScope{}, std::move(query));
  if (!found) co_return Found{};
  co_return found_of(found->hits, found->total_matches);
}

// Each step leaves the window index as a core can find it, and the next read must rank over an
// index that covers the whole window.
TEST(WindowReadTest, AReadMakesTheWindowIndexCoverTheWindowBeforeItRanks) {
  const test_support::TempDir dir;
  const test_support::ScopedEnv no_persist("VELK_INDEX_PERSIST", "0");
  const app::AppStateHandle state = app::AppState::create(dir.path());
  const tenant::CoreHandle core = testing::install_core(*state, "team_01", kStored, kHidden);
  // Changes the core under its write lock. No read is running between the steps, so try_write need
  // not wait, and the guard is let go when the lambda returns, before the next read wants the
  // core. A failed ASSERT_TRUE leaves only this lambda, not the test.
  const auto with_core = [&core](auto change) {
    std::optional<tenant::CoreLock::WriteGuard> guard = core->try_write();
    ASSERT_TRUE(guard.has_value());
    change(**guard);
  };
  {
    SCOPED_TRACE("no index yet");
    EXPECT_EQ(rt::testing::run(search_birne(state)), (Found{{"h0", "h2", "h4"}, 3}));
  }
  {
    SCOPED_TRACE("a message appended without the index");
    // Puts "h5" into the window but not into the index, and marks the index as stale. A search
    // over the old index would still find three messages; the expected four show that it was
    // brought up to date first.
    with_core([](tenant::Core& c) {
      tenant::WindowMessage added;
      added.session_id = "s2";
      added.type = "user";
      added.entry_hash = "h5";
      added.content = "birne zeta";
      added.twig_pos = 5;
      tenant::push_window_message(c, std::move(added));
      c.indexes.window_stale = true;
    });
    EXPECT_EQ(rt::testing::run(search_birne(state)), (Found{{"h0", "h2", "h4", "h5"}, 4}));
  }
  {
    SCOPED_TRACE("an index without its trigram table, for a lookup");
    // Swaps in an index that covers all the window's messages but has had no trigram table made
    // for it. It starts at the core's own index_start_idx, so that its doc ids still lead to the
    // right messages.
    with_core([](tenant::Core& c) {
      std::vector<std::string_view> contents;
      for (const tenant::WindowMessage& m : *c.messages.window) contents.push_back(m.content);
      c.indexes.window_index = std::make_shared<search::window::WindowIndex>(
          search::window::build_window_index(contents, c.state.index_start_idx));
    });
    EXPECT_EQ(rt::testing::run(fuzzy_birne(state)), (Found{{"h0", "h2", "h4", "h5"}, 4}));
  }
  // Looks at the core itself: the lookup must have completed the index the core holds, not a
  // private copy that the next read would have to make again.
  with_core([](tenant::Core& c) {
    EXPECT_TRUE(tenant::window_index_usable(c));
    EXPECT_FALSE(search::window::trigram_index(*c.indexes.window_index).empty());
  });
}

// Asks seven reads of one core id and returns the failures in the order of the calls.
asio::awaitable<std::vector<ReadFailure>> read_unloadable(app::AppStateHandle state,
                                                          std::string id) {
  std::vector<ReadFailure> failures = {};
  std::vector<std::string> texts = {};
  // A read that succeeds adds nothing, so it shows up as a list shorter than the seven the caller
  // expects.
  const auto note = [&failures, &texts](const auto& result) {
    if (result) return;
    failures.push_back(result.error().failure);
    texts.push_back(result.error().error.text);
  };
  const access::SessionScope every;
  SearchQuery search_query{.text = "birne"};
  ReadResult<SearchResult> searched = co_await search_window(state, id, every, search_query);
  note(searched);
  FuzzyQuery fuzzy_query{.text = "birne"};
  ReadResult<FuzzyResult> looked_up = co_await fuzzy_window(state, id, every, fuzzy_query);
  note(looked_up);
  RecallQuery asked{.query = "birne"};
  ReadResult<search::window::RecallResponse> recalled = co_await recall(state, id, every, asked);
  note(recalled);
  asked.full = true;
  ReadResult<search::window::RecallResponse> full = co_await recall(state, id, every, asked);
  note(full);
  ReadResult<IndexStats> stats = co_await index_stats(state, id);
  note(stats);
  ReadResult<search::full::FullSearchResult> full_searched =
      co_await full_search(state, id, "birne", 10);
  note(full_searched);
  // Two characters are enough for the prefix to reach the core, unlike the single one tried at the
  // end.
  ReadResult<std::vector<std::string>> suggested = co_await suggest(state, id, "bi", 10);
  note(suggested);
  // The reads must pass on one and the same error text, so each is compared with the first.
  for (const std::string& text : texts) EXPECT_EQ(text, texts.front());
  // The emptiness test comes first because front() on an empty vector is undefined.
  EXPECT_FALSE(texts.empty() || texts.front().empty());
  // Too short a prefix asks nothing of the core, so it cannot fail.
  ReadResult<std::vector<std::string>> short_prefix = co_await suggest(state, id, "b", 10);
  EXPECT_TRUE(short_prefix && short_prefix->empty());
  co_return failures;
}

TEST(WindowReadTest, ACoreThatCannotBeLoadedFailsEveryReadWithTheLoadsError) {
  const test_support::TempDir dir;
  // No core is installed in this state, so the id used below has nothing behind it.
  const app::AppStateHandle state = app::AppState::create(dir.path());
  const std::vector<ReadFailure> failures =
      rt::testing::run(read_unloadable(state, "Not-A-Core-Id"));
  // One failure for each of the seven reads, all of the same kind. A read added to the coroutine
  // has to raise this number.
  EXPECT_EQ(failures, std::vector<ReadFailure>(7, ReadFailure::kCoreUnavailable));
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_read
