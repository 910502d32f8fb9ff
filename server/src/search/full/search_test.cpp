#include "search/full/search.hpp"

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
#include "search/full/index.hpp"
#include "search/window/index.hpp"
#include "search/window/twig_line_cache.hpp"

namespace velk::search::full {
namespace VELK_TEST_UNIT {

TEST(FullSearchTest, MatchAllTermsIntersectsThePostingsOfEveryQueryToken) {
  const window::Inverted inverted = {
      {"garten", {5}}, {"hund", {1, 2, 5}}, {"katze", {2, 5, 9}}, {"maus", {}}};
  struct Case {
    const char* query;
    std::vector<window::DocId> expected;
  };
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

    auto index = std::make_shared<full::FullSearchIndex>();
    const std::pair<window::DocId, window::DiskDocLocation> docs[] = {
        {0, {0, 0}},   {1, {0, 1}},   {2, {0, 2}},    {3, {0, 3}},    {4, {0, 4}},
        {5, {0, 5}},   {6, {0, 6}},   {7, {0, 7}},    {8, {0, 8}},    {9, {0, 9}},
        {10, {0, 10}}, {50, {0, 50}}, {2048, {1, 0}}, {2049, {1, 1}}, {6144, {3, 0}},
    };
    for (const auto& [doc, place] : docs) {
      full::add_full_document(*index, "hund", doc, place.twig_id, place.twig_pos);
    }
    // No location: read from doc id / 2048 and doc id % 2048, twig 2 line 4.
    full::add_full_document(*index, "hund laut", 4100, 0, 0);
    index->doc_locations.erase(4100);
    index->inverted["laut"] = {0, 4100};
    input_.index = index;
    input_.twig_dir = dir_.path();
    input_.limit = 20;
    input_.window = {
        window_message(0, 1, "user", "Hund", "w1-old"),
        window_message(0, 1, "assistant", "Der Hund schläft", "w1"),
        window_message(3, 0, "user", "Hund", "w3"),
    };
    input_.deleted = std::make_shared<const window::EntryHashSet>(window::EntryHashSet{"gone"});
    input_.restricted =
        std::make_shared<const window::EntryHashSet>(window::EntryHashSet{"hidden"});
  }

  window::SearchCandidate window_message(std::uint64_t twig_id, std::uint64_t twig_pos,
                                         std::string_view type, std::string_view content,
                                         std::string_view hash) {
    window::SearchCandidate c;
    c.twig_id = twig_id;
    c.twig_pos = twig_pos;
    c.type = type;
    c.content = content;
    c.entry_hash = hash;
    return c;
  }

  void write(const char* name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
  }

  test_support::TempDir dir_;
  FullSearchInput input_;
};

TEST_F(FullSearchOverTwigsTest, HitsAreReadFromTheWindowOrTheirTwigLineAndRankedByRoleAndLength) {
  const std::vector<window::ScoredHit> all = {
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
    std::vector<window::ScoredHit> hits;
    std::uint64_t total;
  };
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
    EXPECT_EQ(search_full_index_blocking(input_), (FullSearchResult{{}, "0", 0}));
  }
}

TEST_F(FullSearchOverTwigsTest, OnTheRuntimeTheSameHitsComeBackAlsoWhenThePoolFails) {
  input_.query = "laut hund";
  const FullSearchResult expected = search_full_index_blocking(input_);
  ASSERT_EQ(expected.total, 2u);
  {
    FullSearchResult result = rt::testing::run(search_full_index(input_));
    EXPECT_EQ(result.hits, expected.hits);
    EXPECT_EQ(result.total, 2u);
  }
  rt::testing::ScopedBlockingFault fault("pool gone");
  FullSearchResult result = rt::testing::run(search_full_index(input_));
  EXPECT_EQ(result.hits, expected.hits);
  EXPECT_EQ(result.total, 2u);
}

// A cache that keeps facts as soon as the coarse clock has moved past a file's change time, and
// a search over the fixture with it once the clock has, so that the case runs on stored facts.
class FullSearchTwigCacheTest : public FullSearchOverTwigsTest {
 protected:
  FullSearchResult search(window::TwigLineCache* cache) {
    FullSearchInput input = input_;
    input.twig_cache = cache;
    return search_full_index_blocking(input);
  }

  // Searches until both twig files with hits of `input_.query` are held (the clock moved on).
  void prime(window::TwigLineCache& cache) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cache.files() < 2 && std::chrono::steady_clock::now() < deadline) {
      (void)search(&cache);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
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
      {"rewritten in place at the same size", "hund",
       [](const std::filesystem::path& twig0, FullSearchInput& input) {
         std::string bytes = read_bytes(twig0);
         // Line 0 gets a type without weight and line 9 loses its type, at the same length.
         bytes.replace(bytes.find("\"user\""), 6, "\"xxxx\"");
         bytes.replace(bytes.find("\"type\":\"user\",\"content\":\"Hund\",\"entryHash\":\"h9\""),
                       14, "\"tipe\":\"user\",");
         std::ofstream(twig0, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"truncated", "hund",
       [](const std::filesystem::path& twig0, FullSearchInput& input) {
         const std::string bytes = read_bytes(twig0);
         std::filesystem::resize_file(twig0, bytes.find("[1,2]"));
       }},
      {"grown by an append that completes its last line", "hund",
       [](const std::filesystem::path& twig0, FullSearchInput& input) {
         std::ofstream(twig0, std::ios::binary | std::ios::app) << "x\"}\n{}\n";
       }},
      {"replaced through a rename", "hund",
       [](const std::filesystem::path& twig0, FullSearchInput& input) {
         const std::filesystem::path fresh = twig0.parent_path() / "fresh";
         std::ofstream(fresh, std::ios::binary)
             << "{\"type\":\"assistant\",\"content\":\"Hund\"}\n\n\n\n\n"
                "{\"type\":\"user\",\"content\":\"Hund Hund Hund\",\"entryHash\":\"h5\"}\n";
         std::filesystem::rename(fresh, twig0);
       }},
      {"removed", "hund",
       [](const std::filesystem::path& twig0, FullSearchInput&) {
         std::filesystem::remove(twig0);
       }},
      {"no longer valid UTF-8 at the same size", "hund",
       [](const std::filesystem::path& twig0, FullSearchInput& input) {
         std::string bytes = read_bytes(twig0);
         bytes[bytes.find("bellt")] = '\xff';
         std::ofstream(twig0, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"an entry hash of a stored line deleted since", "hund",
       [](const std::filesystem::path& twig0, FullSearchInput& input) {
         input.deleted = std::make_shared<const window::EntryHashSet>(window::EntryHashSet{"h9"});
         input.restricted =
             std::make_shared<const window::EntryHashSet>(window::EntryHashSet{"h4"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    input_.query = "hund";
    // A line whose entry hash may be hidden is read again on every search, which would check
    // the file on the way; without any, the stored facts alone answer.
    input_.deleted = window::no_entry_hashes();
    input_.restricted = window::no_entry_hashes();
    window::TwigLineCache cache(1000, std::chrono::nanoseconds(0));
    prime(cache);
    ASSERT_EQ(search(&cache).hits, search(nullptr).hits);
    const FullSearchResult before = search(nullptr);
    c.change(twig0(), input_);
    input_.query = c.query;
    const FullSearchResult uncached = search(nullptr);
    // Every change alters the answer, so a stale fact cannot pass unseen.
    if (c.query == std::string_view("hund") && c.name != std::string_view("unchanged")) {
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
  window::TwigLineCache cache(1000, std::chrono::nanoseconds(0));
  prime(cache);
  // Twig 0 holds 11 lines and twig 2 five; twig 3 was never read, its hit lies in the window.
  EXPECT_EQ(cache.lines(), 16u);
  const FullSearchResult cached = search(&cache);
  EXPECT_EQ(cached.hits, uncached.hits);
  EXPECT_EQ(cached.total, 9u);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::search::full
