/*
 * Tests the reads over a core's full index, from the pure rules up to the coroutines. The rule
 * tests call full_search_runs_here and collect_prefix_suggestions on hand-made data and need no
 * core. The read tests install a core in a temporary directory, run the coroutines to their end
 * and check the answers. The last one compares full_search with a direct search over every window
 * record, for each mix of window order and derived texts.
 */
#include "core_read/full_index_reads.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "core_read/testing.hpp"
#include "rt/testing.hpp"
#include "search/full/search.hpp"
#include "tenant/window.hpp"

namespace velk::core_read {
namespace VELK_TEST_UNIT {

// Only a search whose every match is a window record it was handed reads no twig file, and only a
// small one is ranked on the calling task.
TEST(FullSearchDecisionTest, OnlyASmallSearchOfWindowRecordsRunsOnTheCallingTask) {
  using Place = search::window::DiskDocLocation;
  const auto record = [](std::optional<std::uint64_t> id, std::optional<std::uint64_t> pos) {
    search::window::SearchCandidate c;
    c.twig_id = id;
    c.twig_pos = pos;
    return c;
  };
  // The places are out of order, so the binary search finds them only because the function sorts
  // its copy first. The last record has no twig id and is skipped, which is why a match at {0, 4}
  // counts as outside the window.
  const std::vector<search::window::SearchCandidate> window = {
      record(0, 7), record(1, 2), record(0, 3), record(std::nullopt, 4)};
  // All 257 places are in the window, so the count alone turns this case down.
  std::vector<Place> many(kInlineFullSearchMatches + 1, Place{0, 7});
  // The limit counts records and not distinct places: the 257th record finds the array of 256
  // full, although all of them share one place.
  std::vector<search::window::SearchCandidate> wide(kInlineFullSearchMatches + 1, record(0, 7));
  const struct {
    const char* name;
    std::vector<Place> places;
    const std::vector<search::window::SearchCandidate>* window;
    bool here;
  } cases[] = {
      {"no match", {}, &window, true},
      {"every match in the window", {{0, 3}, {0, 7}, {1, 2}}, &window, true},
      {"a match beyond the window", {{0, 3}, {2, 0}}, &window, false},
      {"a match at a record without a place", {{0, 4}}, &window, false},
      {"too many matches", many, &window, false},
      {"too many window records", {{0, 7}}, &wide, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full_search_runs_here(c.places, *c.window), c.here);
  }
}

TEST(SuggestTest, PrefixSuggestionsAreLowercasedMatchesUpToTheLimitInByteOrder) {
  search::full::FullSearchIndex index;
  // In UTF-8 the first byte of "ü" sorts after every ASCII letter, so "hündin" follows "hundert"
  // and ends the run of "hun", and "über" is the last term.
  for (const char* term : {"garten", "hund", "hunde", "hundert", "hündin", "huhn", "über"}) {
    index.inverted[term] = {0};
  }
  struct Case {
    const char* prefix;
    std::uint64_t limit;
    std::vector<std::string> want;
  };
  // Limit 0 stops the loop before its first term. For "hundes" the lower bound is "hündin" and for
  // "zz" it is "über"; neither has the prefix, so both answers are empty.
  const Case cases[] = {
      {"hun", 10, {"hund", "hunde", "hundert"}},
      {"HUN", 10, {"hund", "hunde", "hundert"}},
      {"hun", 2, {"hund", "hunde"}},
      {"hun", 0, {}},
      {"hü", 10, {"hündin"}},
      {"Ü", 10, {"über"}},
      {"hundes", 10, {}},
      {"zz", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(collect_prefix_suggestions(index, c.prefix, c.limit), c.want);
  }
}

struct FullReads {
  IndexStats stats = {};
  std::vector<search::window::DocId> searched = {};
  std::uint64_t search_total = 0;
  std::vector<std::string> suggested = {};
};

// Runs the three reads one after another on the same core. The checks are EXPECT ones because a
// failing ASSERT does a plain return, which a coroutine may not contain; a failed read leaves its
// fields at their defaults and the next one still runs.
boost::asio::awaitable<FullReads> read_full_index(app::AppStateHandle state) {
  FullReads out;
  ReadResult<IndexStats> stats = co_await index_stats(state, "team_01");
  EXPECT_TRUE(stats.has_value());
  if (stats) out.stats = *stats;
  ReadResult<search::full::FullSearchResult> searched =
      co_await full_search(state, "team_01", "birne", 10);
  EXPECT_TRUE(searched.has_value());
  if (searched) {
    for (const search::window::ScoredHit& hit : searched->hits) out.searched.push_back(hit.doc_id);
    // Hits come in the search's own order, so the ids are sorted to make the comparison
    // independent of the scores.
    std::sort(out.searched.begin(), out.searched.end());
    out.search_total = searched->total;
  }
  // Two bytes is the shortest prefix that suggest looks up; a shorter one gives an empty list
  // without touching the core.
  ReadResult<std::vector<std::string>> suggested = co_await suggest(state, "team_01", "BI", 10);
  EXPECT_TRUE(suggested.has_value());
  if (suggested) out.suggested = std::move(*suggested);
  co_return out;
}

// The full index holds every stored message, hidden ones too; a search of it never returns a
// deleted or restricted one.
TEST(FullIndexReadTest, TheWholeHistoryIsIndexedButItsHiddenMessagesAreNeverFound) {
  const test_support::TempDir dir;
  const test_support::ScopedEnv no_persist("VELK_INDEX_PERSIST", "0");
  const app::AppStateHandle state = app::AppState::create(dir.path());
  testing::install_core(*state, "team_01",
                        {{"s1", "h0", "birne alpha"},
                         {"s1", "h1", "birne beta"},
                         {"s2", "h2", "birne gamma"},
                         {"s1", "h3", "bissig delta"}},
                        {.deleted = {"h1"}, .restricted = {"h2"}});
  const FullReads read = rt::testing::run(read_full_index(state));
  EXPECT_EQ(read.stats.docs, 4u);
  // "birne" is in documents 0, 1 and 2; 1 is deleted and 2 is restricted, which leaves 0 and a
  // total of 1.
  EXPECT_EQ(read.searched, std::vector<search::window::DocId>{0});
  EXPECT_EQ(read.search_total, 1u);
  EXPECT_EQ(read.suggested, (std::vector<std::string>{"birne", "bissig"}));
}

// The search reads the window records at its matches' places from copies made under the core's
// lock, scored from the derived texts when they are in step: its answer is that of a search over
// the whole window, also when a later record repeats an earlier place (the later one wins) and
// the window so no longer ascends by place.
TEST(FullIndexReadTest, ASearchAnswersAsOneOverTheWholeWindowWould) {
  const test_support::TempDir dir;
  const test_support::ScopedEnv no_persist("VELK_INDEX_PERSIST", "0");
  for (const bool ascends : {true, false}) {
    for (const bool derived_in_step : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (ascends ? "ascending window" : "a place repeated")
                                        << (derived_in_step ? ", derived texts" : ""));
      // Gives team_ad, team_a, team_rd and team_r, so each combination has a core and a directory
      // of its own.
      const std::string id =
          std::string("team_") + (ascends ? "a" : "r") + (derived_in_step ? "d" : "");
      const app::AppStateHandle state = app::AppState::create(dir.path() / id);
      const tenant::CoreHandle handle =
          testing::install_core(*state, id,
                                {{"s1", "h0", "birne"},
                                 {"s1", "h1", "birne mit einem langen text dahinter"},
                                 {"s2", "h2", "birne gamma"},
                                 {"s1", "h3", "bissig delta"},
                                 {"s2", "h4", "noch eine birne mit text"}},
                                {.deleted = {"h2"}, .restricted = {}});
      {
        // full_search takes the core's read lock, so this write guard must end with the block
        // before the search starts.
        std::optional<tenant::CoreLock::WriteGuard> core = handle->try_write();
        ASSERT_TRUE(core.has_value());
        if (!ascends) {
          // The copy keeps the twig place of record 1, so pushing it after record 4 repeats an
          // earlier place and breaks the ascending order.
          tenant::WindowMessage later = (**core).messages.window->at(1);
          later.content = "birne kurz";
          tenant::push_window_message(**core, std::move(later));
        }
        // With derived texts in step the search is handed scores and no contents; without them it
        // is handed the contents and has to score them itself.
        if (derived_in_step) {
          tenant::refresh_window_derived_texts(**core);
        } else {
          (**core).messages.window_derived = nullptr;
        }
        ASSERT_EQ(tenant::window_places_ascend((**core).messages), ascends);
      }
      ReadResult<search::full::FullSearchResult> got =
          rt::testing::run(full_search(state, id, "birne", 10));
      ASSERT_TRUE(got.has_value());

      search::full::FullSearchInput whole;
      // The candidates' type, content and entry_hash are views into the window's records, so the
      // guard is kept until the results have been compared.
      std::optional<tenant::CoreLock::WriteGuard> core = handle->try_write();
      ASSERT_TRUE(core.has_value());
      // The search above has left its index resident in the core, and both searches must use the
      // same one for their scores to agree.
      whole.index = (**core).indexes.full_index;
      ASSERT_NE(whole.index, nullptr);
      const tenant::Window& window = *(**core).messages.window;
      for (std::size_t i = 0; i < window.size(); ++i) {
        const tenant::WindowMessage& m = window[i];
        search::window::SearchCandidate c;
        c.twig_id = m.twig_id;
        c.twig_pos = m.twig_pos;
        c.type = m.type;
        c.content = m.content;
        c.entry_hash = m.entry_hash;
        // full_search numbers a record as index_start_idx plus its position; the bare position
        // equals that only while the window starts at index 0.
        c.doc_id = i;
        whole.window.push_back(c);
      }
      whole.deleted = (**core).hidden.deleted_snapshot();
      whole.twig_dir = (**core).paths.twigs;
      whole.query = "birne";
      whole.twig_cache = nullptr;
      const search::full::FullSearchResult want = search::full::search_full_index_blocking(whole);
      EXPECT_EQ(got->hits, want.hits);
      EXPECT_EQ(got->total, want.total);
      // Four installed messages contain "birne" and h2 is deleted, which leaves 3. The repeated
      // record shares the place of h1, so it adds no match.
      EXPECT_EQ(got->total, 3u) << "the deleted match is never found";
    }
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_read
