/*
 * Pins down the pure decisions behind the full search route and the fixed answer of the eviction
 * route. The query table runs each map through full_search_query and compares the whole struct,
 * the hit test compares the dumped text byte for byte, and the eviction test runs the handler
 * coroutine to its finished response.
 */
#include "http/handlers/index_routes.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/handlers/testing.hpp"

namespace velk::http::handlers {
namespace VELK_TEST_UNIT {

using search::engine::ScoredHit;

TEST(FullSearchQueryTest, TextFallsBackToQueryAndLimitToTenByTable) {
  struct Case {
    QueryMap query;
    FullSearchQuery expected;
  };
  // A limit that does not parse as a whole gives the default 10, not an error.
  // 18446744073709551615 is the largest 64-bit value and passes, while one more must neither wrap
  // to 0 nor clamp. "+3" is accepted, but the leading blank in " 3" is not.
  const Case cases[] = {
      {{}, {"", 10}},
      {{{"q", "hund"}}, {"hund", 10}},
      {{{"query", "hund"}}, {"hund", 10}},
      {{{"q", "katze"}, {"query", "hund"}}, {"katze", 10}},
      {{{"q", ""}, {"query", "hund"}}, {"", 10}},  // q wins even when empty
      {{{"q", "a"}, {"limit", "0"}}, {"a", 0}},
      {{{"q", "a"}, {"limit", "+3"}}, {"a", 3}},
      {{{"q", "a"}, {"limit", "18446744073709551615"}}, {"a", 18446744073709551615u}},
      {{{"q", "a"}, {"limit", "18446744073709551616"}}, {"a", 10}},
      {{{"q", "a"}, {"limit", "-5"}}, {"a", 10}},
      {{{"q", "a"}, {"limit", "abc"}}, {"a", 10}},
      {{{"q", "a"}, {"limit", ""}}, {"a", 10}},
      {{{"q", "a"}, {"limit", " 3"}}, {"a", 10}},
  };
  for (const Case& c : cases) {
    std::string trace;
    // The rows carry no name, so the joined query pairs tell which one failed; the first row gives
    // an empty trace.
    for (const auto& [name, value] : c.query) trace += name + "=" + value + "&";
    SCOPED_TRACE(trace);
    EXPECT_EQ(full_search_query(c.query), c.expected);
  }
}

TEST(ScoredHitsJsonTest, KeepsTheGivenOrderAndWritesANonFiniteScoreAsNull) {
  EXPECT_EQ(scored_hits_json({}).dump(), "[]");
  // The ids 9, 2, 4, 5 are sorted neither by id nor by falling score, so a reordering would show.
  // Infinity and NaN have no JSON number form.
  const std::vector<ScoredHit> hits{
      {.doc_id = 9, .score = 0.5},
      {.doc_id = 2, .score = 1.25},
      {.doc_id = 4, .score = std::numeric_limits<double>::infinity()},
      {.doc_id = 5, .score = std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(scored_hits_json(hits).dump(),
            R"([{"docId":9,"score":0.5},{"docId":2,"score":1.25},{"docId":4,"score":null},)"
            R"({"docId":5,"score":null}])");
}

TEST(IndexEvictTest, AnswersTheFixedSuccess) {
  const Response answer = testing::run(testing::call_route(&handle_index_evict, {}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"evicted":"in-memory index cleared","success":true})");
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::handlers
