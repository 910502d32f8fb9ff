/*
 * Sends checkpoint requests through the handler and compares three views of the outcome: the
 * answer, the core in memory and the state.json on disk. The helpers run each coroutine to its
 * end, so a test reads as plain sequential code. view_of copies the core's state under its read
 * guard, while state_file parses the file again. The tests cover refusal before loading, immediate
 * writing, the limit on stored checkpoints, a failed write and reloading.
 */
#include "http/routes/checkpoint.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/sessions.hpp"
#include "http/routes/testing.hpp"
#include "perf/registry.hpp"
#include "state/tenant_state.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using testing::call_route;
using testing::run;
using testing::TempDir;

constexpr std::string_view kCore = "team_01";

json::Value obj(std::string_view text) { return json::parse(text).value(); }

struct CoreView {
  TenantState state;
  bool dirty = false;
  std::uint64_t last_activity_ms = 0;
};

// The coroutine lambda captures nothing and takes the handle as a parameter, so its frame owns
// what it uses. State and flags are copied under one guard and belong together. Without a resident
// core the view is empty, with dirty false and no checkpoints.
CoreView view_of(const app::AppStateHandle& state) {
  auto copy = [](app::AppStateHandle app) -> asio::awaitable<CoreView> {
    tenant::CoreHandle handle = co_await testing::resident(app, std::string(kCore));
    if (!handle) co_return CoreView{};
    auto core = co_await handle->read();
    co_return CoreView{core->state.clone(), core->state_dirty, core->writes.last_activity_ms};
  };
  return run(copy(state));
}

// The state file of the core as written.
TenantState state_file(const stdfs::path& data_dir) {
  const std::string text =
      testing::read_file(tenant::core_paths(data_dir, kCore).root / "state.json");
  // An unreadable file is recorded as a failure but does not stop the test; the caller goes on
  // with a fresh state.
  Result<TenantState> read = TenantState::deserialize(text);
  EXPECT_TRUE(read) << (read ? "" : read.error().text);
  return read ? std::move(*read) : TenantState::create();
}

Response checkpoint(const app::AppStateHandle& state, std::string_view body) {
  return run(call_route(&handle_checkpoint, state, std::string(kCore), obj(body)));
}

TEST(CheckpointDecisionsTest, TypeAndSnapshotComeFromTheBodyOnlyInTheirForms) {
  struct Case {
    std::string body;
    std::string type;
    std::string snapshot;  // compact
  };
  // A type that is no string falls back to "session", whereas a snapshot of whatever kind is kept,
  // null included. The array body has neither key and gets both defaults. The dump sorts keys, so
  // {"b":1,"a":[2]} comes back with "a" first.
  const std::vector<Case> cases = {
      {"{}", "session", "{}"},
      {R"({"type":"manual","snapshot":{"b":1,"a":[2]}})", "manual", R"({"a":[2],"b":1})"},
      {R"({"type":5,"snapshot":null})", "session", "null"},
      {R"({"type":null,"snapshot":"text"})", "session", R"("text")"},
      {"[1,2]", "session", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Checkpoint made = checkpoint_from_body("s1", obj(c.body), 4, "T");
    EXPECT_EQ(made.session_id, "s1");
    EXPECT_EQ(made.type, c.type);
    EXPECT_EQ(made.message_count, 4u);
    EXPECT_EQ(json::dump(made.snapshot.get()), c.snapshot);
    EXPECT_EQ(made.timestamp, "T");
  }
}

TEST(CheckpointTest, RefusesBadBodiesBeforeTheCoreIsLoaded) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  struct Case {
    std::string body;
    std::string answer;
  };
  // The session id is checked before the content, so a null body, which lacks both, gets the
  // session message. The literals with "(string)" need the j delimiter, because a parenthesis
  // followed by a quote would end a plain raw string.
  const std::vector<Case> cases = {
      {"null", R"({"error":"sessionId required"})"},
      {R"({"content":"x"})", R"({"error":"sessionId required"})"},
      {R"({"sessionId":1,"content":"x"})", R"({"error":"sessionId required"})"},
      {R"({"sessionId":"s1"})", R"j({"error":"content required (string)"})j"},
      {R"({"sessionId":"s1","content":{}})", R"j({"error":"content required (string)"})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Response answer = checkpoint(state, c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, c.answer);
  }
  // The core's directory does not exist after five refused requests, so none of them got as far as
  // loading the core.
  EXPECT_FALSE(stdfs::exists(tenant::core_paths(dir.path(), kCore).root));
}

TEST(CheckpointTest, StoresEveryCheckpointAndWritesTheStateFileAtOnce) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  ASSERT_EQ(run(call_route(&handle_session_start, state, std::string(kCore),
                           obj(R"({"sessionId":"s1"})")))
                .status,
            200);
  // The session has no messages; its count is set to 7 by hand. A 7 in the answer can then only
  // come from the core's state, as the request carries no count. The session start above is needed
  // for find_session to find s1.
  auto count_seven = [](app::AppStateHandle app) -> asio::awaitable<void> {
    tenant::CoreHandle handle = co_await testing::resident(app, std::string(kCore));
    auto core = co_await handle->write();
    core->state.find_session("s1")->message_count = 7;
  };
  run(count_seven(state));

  const Response known = checkpoint(state, R"({"sessionId":"s1","content":"x","type":"manual"})");
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.body, R"({"messageCount":7,"sessionId":"s1","success":true})");
  // An unknown session is not refused; two identical requests store two checkpoints.
  const Response unknown = checkpoint(state, R"({"sessionId":"s9","content":"x"})");
  EXPECT_EQ(unknown.body, R"({"messageCount":0,"sessionId":"s9","success":true})");
  EXPECT_EQ(checkpoint(state, R"({"sessionId":"s9","content":"x"})").status, 200);

  // Read straight after the requests, with no flush or shutdown in between. One checkpoint for s1
  // and two for s9 make three, in the order of the requests.
  const TenantState written = state_file(dir.path());
  ASSERT_EQ(written.checkpoints.size(), 3u);
  EXPECT_EQ(written.checkpoints[0].session_id, "s1");
  EXPECT_EQ(written.checkpoints[0].type, "manual");
  EXPECT_EQ(written.checkpoints[0].message_count, 7u);
  ASSERT_TRUE(written.checkpoints[0].timestamp);
  EXPECT_TRUE(timeutil::parse_rfc3339(*written.checkpoints[0].timestamp));
  EXPECT_EQ(written.checkpoints[1].type, "session");
  EXPECT_EQ(written.checkpoints[1].session_id, "s9");
  EXPECT_EQ(written.checkpoints[2].session_id, "s9");
  EXPECT_TRUE(written.checkpoint_dedup_hashes.empty()) << "manual checkpoints are not deduped";
  EXPECT_EQ(view_of(state).state.checkpoints, written.checkpoints);
  // No WAL entry beyond the session start.
  EXPECT_EQ(testing::wal_entries(tenant::core_paths(dir.path(), kCore).wal).size(), 1u);
}

TEST(CheckpointTest, KeepsTheNewestHundred) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  auto many = [](app::AppStateHandle app) -> asio::awaitable<void> {
    // The loop index is the snapshot, which lets each checkpoint be told apart later. Of the 101
    // made, number 0 is dropped, so the list runs from 1 to 100 with the oldest first.
    for (int i = 0; i < 101; ++i) {
      const json::Value body = {{"sessionId", "s1"}, {"content", "x"}, {"snapshot", i}};
      Response answer = co_await call_route(&handle_checkpoint, app, std::string(kCore), body);
      EXPECT_EQ(answer.status, 200);
    }
  };
  run(many(state));
  const TenantState written = state_file(dir.path());
  ASSERT_EQ(written.checkpoints.size(), 100u);
  EXPECT_EQ(written.checkpoints.front().snapshot.get(), 1);
  EXPECT_EQ(written.checkpoints.back().snapshot.get(), 100);
}

TEST(CheckpointTest, AFailedStateWriteMarksTheCoreDirtySoTheNextPersistWritesIt) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  // A first write that succeeds sets the starting point: state.json exists and the core is not
  // dirty, so the flag seen later is due to the second request.
  ASSERT_EQ(checkpoint(state, R"({"sessionId":"s1","content":"x","snapshot":1})").status, 200);
  ASSERT_FALSE(view_of(state).dirty);
  // A directory where state.json belongs makes the rename of every state write fail.
  const stdfs::path state_path = tenant::core_paths(dir.path(), kCore).root / "state.json";
  // The file must be removed before a directory can take its name. The entry inside keeps the
  // directory from being empty.
  stdfs::remove(state_path);
  stdfs::create_directories(state_path / "blocked");
  // The registry is shared by the whole process and other tests may have raised the counter, so
  // only the difference is checked.
  const std::uint64_t failures_before =
      perf::registry().persist_failures_total.load(std::memory_order_relaxed);

  // Capturing has to begin before the request for its warning to be among the lines.
  log::Capture capture;
  const Response answer = checkpoint(state, R"({"sessionId":"s1","content":"x","snapshot":2})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"messageCount":0,"sessionId":"s1","success":true})");
  EXPECT_EQ(perf::registry().persist_failures_total.load(std::memory_order_relaxed),
            failures_before + 1);
  bool warned = false;
  for (const log::CapturedLine& line : capture.lines()) {
    warned = warned || (line.level == spdlog::level::warn &&
                        line.text.starts_with("[Velk] persist_state failed: "));
  }
  EXPECT_TRUE(warned);

  // The checkpoint stays in memory although the file write failed, and the dirty flag records that
  // the disk is behind.
  const CoreView after = view_of(state);
  EXPECT_TRUE(after.dirty);
  EXPECT_GT(after.last_activity_ms, 0u);
  ASSERT_EQ(after.state.checkpoints.size(), 2u);

  // Once the file can be written again, the next persist of the core carries the checkpoint.
  stdfs::remove_all(state_path);
  // Persists a copy of the in-memory state directly, standing for the core's next regular persist.
  auto persist = [](stdfs::path root, TenantState copy) -> asio::awaitable<Status> {
    Status done = co_await state::persist_state(std::move(root), std::move(copy));
    co_return done;
  };
  ASSERT_TRUE(run(persist(tenant::core_paths(dir.path(), kCore).root, after.state.clone())));
  const TenantState written = state_file(dir.path());
  ASSERT_EQ(written.checkpoints.size(), 2u);
  EXPECT_EQ(written.checkpoints[1].snapshot.get(), 2);
}

TEST(CheckpointTest, CheckpointsSurviveARestart) {
  TempDir dir;
  {
    const app::AppStateHandle state = app::AppState::create(dir.path());
    ASSERT_EQ(checkpoint(state, R"({"sessionId":"s1","content":"x","snapshot":{"k":"v"}})").status,
              200);
  }
  // Each round loads the files anew and adds one checkpoint, so the first ends with two and the
  // second with three, hence the lower bound. The second round also shows that a state which was
  // loaded and written again still keeps the first snapshot.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    const app::AppStateHandle state = app::AppState::create(dir.path());
    ASSERT_EQ(checkpoint(state, R"({"sessionId":"s1","content":"x","type":"t2"})").status, 200);
    const CoreView loaded = view_of(state);
    ASSERT_GE(loaded.state.checkpoints.size(), 2u);
    EXPECT_EQ(loaded.state.checkpoints[0].snapshot.get(), obj(R"({"k":"v"})"));
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
