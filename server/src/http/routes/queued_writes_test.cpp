#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "http/message/testing.hpp"
#include "http/routes/core_routes.hpp"
#include "http/routes/import.hpp"
#include "http/routes/write_testing.hpp"
#include "rt/testing.hpp"
#include "tenant/registry.hpp"
#include "wal/buffer.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
using routes::write_testing::ScopedEnv;
using routes::write_testing::TempDir;

// A route that holds its core's write lock while it flushes the core's queued writes.
enum class Holder { kDeletion, kImport };

struct HolderRun {
  bool ended = false;
  int holder_status = 0;
  std::optional<Result<std::uint64_t>> ahead;
  message::Response answers[3];
  std::atomic<int> settled{0};  // the holder, the flush ahead and the three appends
};

asio::awaitable<void> run_holder(app::AppStateHandle state, Holder holder, HolderRun* run) {
  message::RouteInput input{.state = std::move(state), .core_id = "team_01"};
  message::RouteHandler route = &core_delete;
  if (holder == Holder::kImport) {
    input.body_text = R"({"messages":[]})";
    route = &handle_import;
  }
  message::Response answer = co_await message::testing::call_route(route, std::move(input));
  run->holder_status = answer.status;
  run->settled.fetch_add(1);
}

asio::awaitable<void> flush_ahead(app::AppStateHandle state, HolderRun* run) {
  Result<std::uint64_t> flushed =
      co_await wal::buffer::flush_with_dir(state->wal_buffers, "team_01");
  run->ahead.emplace(std::move(flushed));
  run->settled.fetch_add(1);
}

asio::awaitable<void> append(app::AppStateHandle state, int i, HolderRun* run) {
  json::Value body = json::Value::object();
  body["sessionId"] = "s1";
  body["content"] = "queued " + std::to_string(i);
  body["timestamp"] = "t" + std::to_string(i);
  body["type"] = "user";
  run->answers[i] =
      co_await routes::write_testing::append_message(state, "team_01", std::move(body), "owner");
  run->settled.fetch_add(1);
}

// Waits until `count` of the tasks have settled, for at most 10 s: a deadlock never ends, and the
// runtime's end then drops the stuck tasks.
asio::awaitable<void> wait_settled(HolderRun* run, int count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (run->settled.load() < count && std::chrono::steady_clock::now() < give_up) {
    co_await rt::testing::yield();
  }
  run->ended = run->settled.load() == count;
}

// Creates the core with session "s1" and queues appends 0 and 1, which wait for a flush.
asio::awaitable<tenant::CoreHandle> queue_two_appends(app::AppStateHandle state, HolderRun* run) {
  tenant::CoreHandle handle = co_await routes::write_testing::core_with_sessions(
      state, "team_01", routes::write_testing::ids("s1"));
  if (!handle) co_return handle;
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < 2; ++i) rt::spawn(executor, append(state, i, run));
  co_await rt::testing::wait_until([b = state->wal_buffers.get()] {
    auto map = b->try_lock();
    if (!map) return false;
    const auto it = (*map)->find("team_01");
    return it != (*map)->end() && it->second.items.size() == 2u;
  });
  co_return handle;
}

// Two appends are queued; a writer holds the core's lock while a third append and then the route
// queue for it, and a flush of the core, which takes the two as its batch, comes to wait behind
// them. The third append is queued behind that batch, so the route, which gets the lock next,
// has to wait for the flush ahead, and asks for its flush once that one already waits for the
// lock.
asio::awaitable<void> hold_while_a_flush_waits(app::AppStateHandle state, Holder holder,
                                               HolderRun* run) {
  tenant::CoreHandle handle = co_await queue_two_appends(state, run);
  if (!handle) co_return;
  auto executor = co_await asio::this_coro::executor;
  std::optional<tenant::CoreLock::WriteGuard> placing;
  placing.emplace(co_await handle->write());
  rt::spawn(executor, append(state, 2, run));
  co_await rt::testing::wait_until([h = handle.get()] { return h->waiting() == 1u; });
  rt::spawn(executor, run_holder(state, holder, run));
  co_await rt::testing::wait_until([h = handle.get()] { return h->waiting() == 2u; });
  rt::spawn(executor, flush_ahead(state, run));
  co_await rt::testing::wait_until([h = handle.get()] { return h->waiting() == 3u; });
  placing.reset();

  co_await wait_settled(run, 5);
}

TEST(QueuedWritesTest, ARouteHoldingTheCoreEndsItsFlushWhileAFlushAheadWaitsForTheLock) {
  struct Case {
    const char* name;
    Holder holder;
  };
  const std::vector<Case> cases = {{"deletion", Holder::kDeletion}, {"import", Holder::kImport}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv queue_up{"VELK_WAL_BATCH_MAX_ENTRIES", "1000"};
    TempDir dir;
    app::AppStateHandle state = app::AppState::create(dir.path());
    HolderRun run;
    rt::testing::run(hold_while_a_flush_waits(state, c.holder, &run));

    if (!run.ended) {
      ADD_FAILURE() << "the route and the flush ahead wait for each other";
      continue;
    }
    EXPECT_EQ(run.holder_status, 200);
    ASSERT_TRUE(run.ahead.has_value());
    ASSERT_TRUE(*run.ahead) << run.ahead->error().text;
    EXPECT_EQ(**run.ahead, 4u) << "the two appends' entries and twig lines";
    for (const message::Response& answer : run.answers)
      EXPECT_EQ(answer.status, 200) << answer.body;
  }
}

// What the core record shows once the route and the two appends have settled.
struct RecordSeen {
  std::uint64_t inflight_writes = 0;
  std::size_t window = 0;
  bool deleted = false;
  bool window_file = false;  // <root>/messages.jsonl, which a deletion removes
};

// Two appends are queued and a writer holds the core's lock; the route queues for it, then a
// flush of the core takes the two as its batch, writes them and comes to wait behind the route.
// Nothing is queued behind that batch, so the route's flush finds the buffer empty while the
// batch still waits to be applied.
asio::awaitable<void> hold_while_a_drained_flush_waits(app::AppStateHandle state, Holder holder,
                                                       HolderRun* run, RecordSeen* seen) {
  tenant::CoreHandle handle = co_await queue_two_appends(state, run);
  if (!handle) co_return;
  auto executor = co_await asio::this_coro::executor;
  std::optional<tenant::CoreLock::WriteGuard> placing;
  placing.emplace(co_await handle->write());
  rt::spawn(executor, run_holder(state, holder, run));
  co_await rt::testing::wait_until([h = handle.get()] { return h->waiting() == 1u; });
  rt::spawn(executor, flush_ahead(state, run));
  co_await rt::testing::wait_until([h = handle.get()] { return h->waiting() == 2u; });
  placing.reset();

  co_await wait_settled(run, 4);
  if (!run->ended) co_return;
  tenant::CoreLock::WriteGuard core = co_await handle->write();
  seen->inflight_writes = core->writes.inflight_writes;
  seen->window = core->messages.window->size();
  seen->deleted = core->deleted;
  seen->window_file = std::filesystem::exists(core->paths.root / "messages.jsonl");
}

// The route goes on only once the batch ahead is on disk and applied under its lock: the
// deletion removes the core's files after the pass has appended the two messages to the window
// file, which an apply after it would create again, and the import rebuilds its window from twig
// files that hold them, so they are not applied a second time on top.
TEST(QueuedWritesTest, ARouteHoldingTheCoreWaitsForTheFlushAheadEvenWithNothingQueuedBehind) {
  struct Case {
    const char* name;
    Holder holder;
    RecordSeen expected;
  };
  const std::vector<Case> cases = {
      {"deletion", Holder::kDeletion, {.window = 2, .deleted = true, .window_file = false}},
      {"import", Holder::kImport, {.window = 2, .deleted = false, .window_file = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv queue_up{"VELK_WAL_BATCH_MAX_ENTRIES", "1000"};
    TempDir dir;
    app::AppStateHandle state = app::AppState::create(dir.path());
    HolderRun run;
    RecordSeen seen;
    rt::testing::run(hold_while_a_drained_flush_waits(state, c.holder, &run, &seen));

    if (!run.ended) {
      ADD_FAILURE() << "the route and the flush ahead wait for each other";
      continue;
    }
    EXPECT_EQ(run.holder_status, 200);
    ASSERT_TRUE(run.ahead.has_value());
    ASSERT_TRUE(*run.ahead) << run.ahead->error().text;
    EXPECT_EQ(**run.ahead, 4u) << "the two appends' entries and twig lines";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(run.answers[i].status, 200) << run.answers[i].body;
    EXPECT_EQ(seen.inflight_writes, 0u);
    EXPECT_EQ(seen.window, c.expected.window);
    EXPECT_EQ(seen.deleted, c.expected.deleted);
    EXPECT_EQ(seen.window_file, c.expected.window_file);
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
