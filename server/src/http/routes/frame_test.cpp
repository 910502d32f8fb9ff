/*
 * Tests the shared handler helpers on a real state in a temporary directory. Core resolution is
 * run twice in one coroutine and its outcome flattened into a plain struct, so the expectations
 * stand outside the coroutine; the two fixed answers are compared as exact text.
 */
#include "http/routes/frame.hpp"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/testing.hpp"
#include "http/message/testing.hpp"
#include "http/routes/message_names.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"

namespace velk::http::routes {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

using test_support::TempDir;

template <class T>
T run_task(asio::awaitable<T> task) {
  return rt::testing::run(std::move(task), 2, 2);
}

// The outcome of resolve_twice: either `core` is true and the body is empty, or the status and
// body come from the error answer.
struct Resolved {
  bool core = false;
  bool same_as_resident = false;
  std::uint16_t status = 0;
  std::string body = {};
};

// Resolves the same id twice, then looks the core up in the registry itself, to show that all
// three give one handle.
asio::awaitable<Resolved> resolve_twice(app::AppStateHandle state, std::string id,
                                        std::uint16_t failure_status) {
  CoreOrAnswer first = co_await resolve_core(state, id, failure_status);
  if (!first) co_return Resolved{.status = first.error().status, .body = first.error().body};
  CoreOrAnswer second = co_await resolve_core(state, id, failure_status);
  // Stays empty when the registry lacks the id, and the comparison below then fails, since `first`
  // holds a loaded core.
  tenant::CoreHandle resident;
  {
    // The inner scope ends the registry's read guard before the result is built.
    auto registry = co_await state->tenants->read();
    const auto it = registry->cores.find(id);
    if (it != registry->cores.end()) resident = it->second;
  }
  co_return Resolved{.core = true,
                     .same_as_resident = second && *second == *first && resident == *first};
}

TEST(HandlerFrameTest, ResolveCoreLoadsOnceAndThenAnswersTheResidentHandle) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  const Resolved resolved = run_task(resolve_twice(state, "team_01", 400));
  EXPECT_TRUE(resolved.core);
  EXPECT_TRUE(resolved.same_as_resident);
  // Loading an id that had no directory creates one.
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "tenants" / "team_01"));
}

TEST(HandlerFrameTest, ResolveCoreAnswersALoadFailureWithTheGivenStatus) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  // A file where the core's directory belongs makes the load fail.
  stdfs::create_directories(dir.path() / "tenants");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // load.
  std::ofstream(dir.path() / "tenants" / "broken1") << "x";
  // Both rounds use one state, so the second also shows that a failed load leaves no core behind
  // to be found.
  for (const std::uint16_t status : {std::uint16_t{400}, std::uint16_t{500}}) {
    SCOPED_TRACE(status);
    const Resolved resolved = run_task(resolve_twice(state, "broken1", status));
    EXPECT_FALSE(resolved.core);
    EXPECT_EQ(resolved.status, status);
    // Text that does not parse becomes a null value, which the is_object check then reports with
    // the body.
    const json::Value body = json::parse(resolved.body).value_or(json::Value());
    ASSERT_TRUE(body.is_object()) << resolved.body;
    EXPECT_EQ(body.size(), 1u);
    EXPECT_FALSE(body.value("error", "").empty());
  }
}

TEST(HandlerFrameTest, HealthAndShutdownAnswerTheirFixedBodies) {
  // The default input carries no state, which works because the health handler never reads its
  // input.
  const Response health = run_task(message::testing::call_route(&handle_health, {}));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"initialized":true,"service":"velk-memory-core","status":"ok",)"
                         R"("version":"2.5.49-unified"})");
  // An assertion rather than an expectation: the next line indexes the first header.
  ASSERT_EQ(health.headers.size(), 1u);
  EXPECT_EQ(health.headers[0].value, "application/json");

  // Unlike health, shutdown dereferences the state, so it needs a real one.
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  const Response shutdown =
      run_task(message::testing::call_route(&handle_shutdown, {.state = state}));
  EXPECT_EQ(shutdown.status, 200);
  EXPECT_EQ(shutdown.body, R"({"status":"shutting down"})");
}

}  // namespace
}  // namespace velk::http::routes
