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
  const std::vector<search::window::SearchCandidate> window = {
      record(0, 7), record(1, 2), record(0, 3), record(std::nullopt, 4)};
  std::vector<Place> many(kInlineFullSearchMatches + 1, Place{0, 7});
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
  for (const char* term : {"garten", "hund", "hunde", "hundert", "hündin", "huhn", "über"}) {
    index.inverted[term] = {0};
  }
  struct Case {
    const char* prefix;
    std::uint64_t limit;
    std::vector<std::string> want;
  };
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
    std::sort(out.searched.begin(), out.searched.end());
    out.search_total = searched->total;
  }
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
  EXPECT_EQ(read.searched, std::vector<search::window::DocId>{0});
  EXPECT_EQ(read.search_total, 1u);
  EXPECT_EQ(read.suggested, (std::vector<std::string>{"birne", "bissig"}));
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_read
