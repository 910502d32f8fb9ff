/*
 * Checks the query and JSON decisions against tables and exact text, and runs the handlers as
 * coroutines. The longest test shows that a read waiting for its index to be built does not hold
 * the core's lock against writers. It takes every free build permit, spawns the read, waits until
 * the read queues for a permit, tries the write lock, then frees the permits and waits for the
 * answer. ReadBesideAppend carries the inputs and the findings between the coroutines.
 */
#include "http/routes/index_routes.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/testing.hpp"
#include "rt/sync.hpp"
#include "search/full/index.hpp"
#include "twig/twig.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
using search::window::ScoredHit;

// The rows for limit include both sides of the overflow: 18446744073709551615 is the largest
// std::uint64_t and is kept, one more does not fit and falls back to 10. A minus sign, letters, an
// empty value and a leading space fall back too, but a leading plus is read.
TEST(FullSearchQueryTest, TextFallsBackToQueryAndLimitToTenByTable) {
  struct Case {
    QueryMap query;
    FullSearchQuery expected;
  };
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
    for (const auto& [name, value] : c.query) trace += name + "=" + value + "&";
    SCOPED_TRACE(trace);
    EXPECT_EQ(full_search_query(c.query), c.expected);
  }
}

// The ids 9, 2, 4, 5 and the scores 0.5, 1.25 follow no ranking, so a sort by id or by falling
// score would show. Comparing the dumped text checks the order of the keys as well.
TEST(ScoredHitsJsonTest, KeepsTheGivenOrderAndWritesANonFiniteScoreAsNull) {
  EXPECT_EQ(scored_hits_json({}).dump(), "[]");
  const std::vector<ScoredHit> hits{
      {.doc_id = 9, .score = 0.5},
      {.doc_id = 2, .score = 1.25},
      {.doc_id = 4, .score = std::numeric_limits<double>::infinity()},
      {.doc_id = 5, .score = std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(scored_hits_json(hits).dump(),
            R"([{"docId":9,"score":0.5},{"docId":2,"score":1.25},{"docId":4,"score":null},)"
            R"({"docId":5,"score":null}])");
}

using Route = asio::awaitable<Result<Response>> (*)(RouteInput);

// Lives in the test's frame and is reached by plain pointer from both coroutines, so it must
// outlive them. That holds because the waiting coroutine ends only after answered is set, which is
// the last thing read_into does with it.
struct ReadBesideAppend {
  Route route = nullptr;
  QueryMap query = {};
  std::shared_ptr<app::AppState> state = {};
  tenant::CoreHandle core = {};
  std::optional<Response> answer = {};
  std::atomic<bool> answered{false};
  bool core_free_during_build = false;
};

asio::awaitable<void> read_into(ReadBesideAppend* t) {
  RouteInput input{.state = t->state, .core_id = "team_01", .query = t->query};
  Response answer = co_await testing::call_route(t->route, std::move(input));
  t->answer = std::move(answer);
  // Stored after the answer with release order; the acquire load that waits for it therefore sees
  // the answer complete.
  t->answered.store(true, std::memory_order_release);
}

// The read waits for a build permit, which the test holds, and only then is the core's write
// lock, which every append takes, tried.
asio::awaitable<void> read_waiting_for_its_build(ReadBesideAppend* t) {
  rt::AsyncSemaphore& permits = search::full::fsi_build_semaphore();
  std::vector<rt::AsyncSemaphore::Permit> held;
  // Drains the semaphore whatever its size, so that the read cannot find a free permit.
  while (std::optional<rt::AsyncSemaphore::Permit> p = permits.try_acquire()) {
    held.push_back(std::move(*p));
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, read_into(t), asio::detached);
  // Once one waiter is queued the read has reached its build. Trying the lock sooner would only
  // show that the read had not started.
  co_await rt::testing::wait_until([p = &permits] { return p->waiting() == 1; });
  // Only success is recorded; the guard is a temporary and is gone at the end of the statement.
  t->core_free_during_build = t->core->try_write().has_value();
  // Destroying the permits lets the queued read build its index; the wait below would not end
  // without it.
  held.clear();
  co_await rt::testing::wait_until([t] { return t->answered.load(std::memory_order_acquire); });
}

TEST(FullIndexRoutesTest, AReadWhoseIndexIsBeingBuiltLeavesTheCoreFreeForAppends) {
  struct Case {
    const char* name;
    Route route;
    QueryMap query;
    const char* field;  // of the answer, holding the core's three documents
  };
  const Case cases[] = {
      {"GET /full/search", &handle_full_search, {{"q", "birne"}}, "total"},
      {"GET /index/stats", &handle_index_stats, {}, "docs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const test_support::ScopedEnv no_persist("VELK_INDEX_PERSIST", "0");
    ReadBesideAppend t{
        .route = c.route, .query = c.query, .state = app::AppState::create(dir.path() / "data")};
    {
      tenant::Core core(t.state->base_dir, "team_01");
      std::filesystem::create_directories(core.paths.twigs);
      std::ofstream out(twig::file_path(core.paths.twigs, 0), std::ios::binary);
      // Each line contains "birne", so the search total and the document count must both come out
      // as 3.
      for (int i = 0; i < 3; ++i) {
        out << R"({"content":"birne nummer)" << i << R"(","entryHash":"h)" << i
            << R"(","sessionId":"s","timestamp":"2025-01-01T00:00:00Z","twigId":0,"twigPos":)" << i
            << R"(,"type":"user"})"
            << "\n";
      }
      // The core is put together by hand instead of being loaded, so its count is set to match the
      // three lines written above.
      core.messages.tokenizable_count = 3;
      t.core = tenant::make_core_handle(std::move(core));
      // Nothing else uses the registry yet, so trying is enough. The guard ends with this block,
      // before the route has to look the core up.
      std::optional<tenant::Registry::WriteGuard> registry = t.state->tenants->try_write();
      ASSERT_TRUE(registry.has_value());
      (*registry)->cores["team_01"] = t.core;
    }

    testing::run(read_waiting_for_its_build(&t));

    EXPECT_TRUE(t.core_free_during_build) << "an append would have waited for the whole build";
    ASSERT_TRUE(t.answer.has_value());
    EXPECT_EQ(t.answer->status, 200);
    EXPECT_EQ(testing::body_of(*t.answer)[c.field], 3);
  }
}

// The input is default-made, which is enough because the handler reads nothing from it.
TEST(IndexEvictTest, AnswersTheFixedSuccess) {
  const Response answer = testing::run(testing::call_route(&handle_index_evict, {}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"evicted":"in-memory index cleared","success":true})");
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
