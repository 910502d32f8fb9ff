/*
 * Runs the session handlers against real cores in temporary directories and checks the answer, the
 * resident state and the log on disk. Most tests create an AppState on a fresh directory, send
 * requests through call_route and then read the state back as a copy with state_of. Two tests
 * cover the pure decisions on ids and new records without a core. The last test goes beyond
 * sessions and checks the permissions of the files that a core leaves behind after several routes
 * have written to it.
 */
#include "http/routes/sessions.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "base/time.hpp"
#include "core_write/sessions.hpp"
#include "fs/testing.hpp"
#include "http/routes/append.hpp"
#include "http/routes/checkpoint.hpp"
#include "http/routes/delete.hpp"
#include "http/routes/init.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/testing.hpp"
#include "http/routes/write_testing.hpp"
#include "perf/registry.hpp"
#include "state/records.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using core_write::generated_session_id;
using test_support::ScopedEnv;
using testing::body_of;
using testing::call_route;
using testing::run;
using testing::TempDir;

constexpr std::string_view kCore = "team_01";

// The text must be valid JSON, because the result of the parse is unwrapped on the spot.
json::Value obj(std::string_view text) { return json::parse(text).value(); }

// The wanted record for new_session_info: the id "s" and the activity "LATER" are the arguments
// the test passes, and the fields not set here must keep their defaults.
SessionInfo info(std::optional<std::string> agent, std::optional<std::string> model,
                 std::string created, std::optional<std::string> start) {
  SessionInfo session;
  session.id = "s";
  session.agent_id = std::move(agent);
  session.model = std::move(model);
  session.created_at = std::move(created);
  session.start_time_camel = std::move(start);
  session.last_activity = "LATER";
  return session;
}

SessionInfo named(std::string id) {
  SessionInfo session;
  session.id = std::move(id);
  return session;
}

// A copy of the resident core's state.
TenantState state_of(const app::AppStateHandle& state, std::string core_id = std::string(kCore)) {
  // The lambda captures nothing and takes its inputs as parameters by value, so they live in the
  // coroutine's own frame while it is suspended.
  auto copy = [](app::AppStateHandle app, std::string id) -> asio::awaitable<TenantState> {
    tenant::CoreHandle handle = co_await testing::resident(app, id);
    // A core that cannot be made resident reads as an empty state, so a test that expects a
    // session there finds none.
    if (!handle) co_return TenantState::create();
    auto core = co_await handle->read();
    // Cloned while `core` is held; the caller can then look at the copy without holding anything.
    co_return core->state.clone();
  };
  return run(copy(state, std::move(core_id)));
}

bool core_dirty(const app::AppStateHandle& state) {
  auto read = [](app::AppStateHandle app) -> asio::awaitable<bool> {
    tenant::CoreHandle handle = co_await testing::resident(app, std::string(kCore));
    // A core that is not resident counts as not dirty, so an EXPECT_TRUE on the result also shows
    // that the core is there.
    if (!handle) co_return false;
    auto core = co_await handle->read();
    co_return core->state_dirty;
  };
  return run(read(state));
}

// The id is the given time in decimal, or the next free number above it. With 1000, 1001 and 1003
// taken, both 1000 and 1001 lead to 1002, and 1003 leads to 1004. 999 and 0 are free and stay as
// they are.
TEST(SessionDecisionsTest, GeneratedSessionIdsNeverNameAnExistingSession) {
  TenantState state = TenantState::create();
  EXPECT_EQ(generated_session_id(state, 1000), "1000");
  for (const char* id : {"1000", "1001", "1003"}) state.upsert_session(id, named(id));
  struct Case {
    std::uint64_t now;
    std::string id;
  };
  for (const Case& c :
       std::vector<Case>{{999, "999"}, {1000, "1002"}, {1001, "1002"}, {1003, "1004"}, {0, "0"}}) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(generated_session_id(state, c.now), c.id);
  }
}

// Bodies that are not objects give the same record as an empty object. "start_time", "endedAt" and
// "messageCount" in a body have no effect, and a number for "startTime" leaves the creation time
// at "NOW".
TEST(SessionDecisionsTest, NewSessionInfoTakesOnlyStringMembers) {
  struct Case {
    std::string body;
    SessionInfo expected;
  };
  const std::vector<Case> cases = {
      {"{}", info(std::nullopt, std::nullopt, "NOW", std::nullopt)},
      {"null", info(std::nullopt, std::nullopt, "NOW", std::nullopt)},
      {R"(["agentId","a"])", info(std::nullopt, std::nullopt, "NOW", std::nullopt)},
      {R"({"agentId":"a1","model":"m1","startTime":"2025-01-01T00:00:00Z","start_time":"x"})",
       info("a1", "m1", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z")},
      {R"({"agentId":5,"model":null,"startTime":17,"endedAt":"x","messageCount":3})",
       info(std::nullopt, std::nullopt, "NOW", std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(new_session_info("s", obj(c.body), "NOW", "LATER"), c.expected);
  }
}

TEST(SessionStartTest, CreatesTheSessionAfterItsWalEntryAndLeavesARepeatUntouched) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());

  const Response first = run(
      call_route(&handle_session_start, state, std::string(kCore),
                 obj(R"({"sessionId":"s1","agentId":"a1","startTime":"2025-01-01T00:00:00Z"})")));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"existed":false,"sessionId":"s1","success":true})");

  // The copy must stay in a variable: `session` points into it and serves further down as the
  // record from before the repeated start.
  const TenantState after = state_of(state);
  const SessionInfo* session = after.find_session("s1");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->agent_id, "a1");
  EXPECT_EQ(session->created_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(session->start_time_camel, "2025-01-01T00:00:00Z");
  EXPECT_EQ(session->start_time_snake, std::nullopt);
  ASSERT_TRUE(session->last_activity);
  // The activity time comes from the clock even though the request gave a start time, so only its
  // form can be checked.
  EXPECT_TRUE(timeutil::parse_rfc3339(*session->last_activity));
  EXPECT_TRUE(core_dirty(state));

  const std::vector<wal::WalEntry> entries =
      testing::wal_entries(tenant::core_paths(dir.path(), kCore).wal);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "session_start");
  EXPECT_EQ(entries[0].key, "s1");
  // The log entry must carry the whole record exactly as write_json writes it, since a reload has
  // nothing else to rebuild the session from before a state file exists.
  std::string expected_data;
  write_json(expected_data, *session);
  EXPECT_EQ(entries[0].data, expected_data);

  // The repeat brings another agent and a model, so a handler that merged or replaced the record
  // would fail the comparison below. The log must also still hold a single entry.
  const Response again = run(call_route(&handle_session_start, state, std::string(kCore),
                                        obj(R"({"sessionId":"s1","agentId":"a2","model":"m"})")));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"existed":true,"sessionId":"s1","success":true})");
  EXPECT_EQ(*state_of(state).find_session("s1"), *session);
  EXPECT_EQ(testing::wal_entries(tenant::core_paths(dir.path(), kCore).wal).size(), 1u);
}

// Forty starts without an id are awaited one after another, quickly enough that their clock
// readings can coincide. Ids taken from the time alone would then collide.
TEST(SessionStartTest, GeneratedIdsAreDistinctEvenWithinOneMillisecond) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  // Concurrent starts on one runtime: many fall within the same millisecond.
  auto burst = [](app::AppStateHandle app) -> asio::awaitable<std::vector<Response>> {
    std::vector<Response> answers;
    for (int i = 0; i < 40; ++i) {
      // An empty object and a null body take turns; neither names a session, so both must get a
      // generated id.
      const json::Value body = i % 2 == 0 ? json::Value::object() : json::Value();
      Response answer = co_await call_route(&handle_session_start, app, std::string(kCore), body);
      answers.push_back(std::move(answer));
    }
    co_return answers;
  };
  // Read before the first start, this is a lower bound for the ids: one begins at the current time
  // and only moves upward when that number is taken.
  const std::int64_t before = timeutil::unix_ms_now();
  const std::vector<Response> answers = run(burst(state));
  std::set<std::string> ids;
  for (const Response& answer : answers) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json::Value body = body_of(answer);
    EXPECT_EQ(body["existed"], false);
    const std::string id = body["sessionId"].get<std::string>();
    EXPECT_GE(std::stoll(id), before) << "decimal milliseconds";
    ids.insert(id);
  }
  // The set drops duplicates, so equal sizes mean that no id was given twice. The next check shows
  // that no start overwrote another's session either.
  EXPECT_EQ(ids.size(), answers.size());
  EXPECT_EQ(state_of(state).sessions.size(), answers.size());
}

// The order to protect is log first, state second: when the append fails, the answer is 500 and
// the session must not show up in memory.
TEST(SessionStartTest, AFailedWalAppendLeavesTheSessionUnknown) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  // Load the core, then put a file where its WAL directory belongs.
  ASSERT_EQ(run(call_route(&handle_session_start, state, std::string(kCore),
                           obj(R"({"sessionId":"s0"})")))
                .status,
            200);
  const stdfs::path wal_dir = tenant::core_paths(dir.path(), kCore).wal;
  stdfs::remove_all(wal_dir);
  testing::put_file(wal_dir, "not a directory");
  // The counter belongs to the whole process and may already have been raised by other tests, so
  // only the difference is checked.
  const std::uint64_t failures_before =
      perf::registry().groupcommit_failures_total.load(std::memory_order_relaxed);

  // Capturing begins after the setup, so lines logged by the successful start of s0 do not count.
  log::Capture capture;
  const Response answer = run(
      call_route(&handle_session_start, state, std::string(kCore), obj(R"({"sessionId":"s1"})")));
  EXPECT_EQ(answer.status, 500);
  const json::Value body = body_of(answer);
  EXPECT_EQ(body["error"], "SESSION_START_PERSIST_FAILED");
  EXPECT_EQ(body["persistDegraded"], true);
  ASSERT_TRUE(body["detail"].is_string());
  EXPECT_FALSE(body["detail"].get<std::string>().empty());
  EXPECT_EQ(body.size(), 3u);
  EXPECT_EQ(state_of(state).find_session("s1"), nullptr);
  EXPECT_EQ(perf::registry().groupcommit_failures_total.load(std::memory_order_relaxed),
            failures_before + 1);
  // The log line must quote the same detail as the answer, so the two can be matched up.
  EXPECT_TRUE(capture.contains("[Velk] session_start WAL append failed for s1: " +
                               body["detail"].get<std::string>() + " — session NOT durable"));
}

// Runs the same start with group commit syncing off and on. The strict setting is held at "0" in
// both rounds, so a difference can only come from the first setting.
TEST(SessionStartTest, AStartIsSyncedBeforeItIsAnsweredExactlyWhenGroupCommitSyncs) {
  for (const char* setting : {"0", "1"}) {
    SCOPED_TRACE(setting);
    TempDir dir;
    // Both variables are set before the AppState is created, so it cannot have read other values.
    const ScopedEnv sync("VELK_GROUPCOMMIT_FSYNC", setting);
    const ScopedEnv strict("VELK_STRICT_FSYNC", "0");
    const app::AppStateHandle state = app::AppState::create(dir.path());
    // The core does not exist yet, and weakly_canonical accepts a path whose last parts are
    // missing. Resolving links matters because the recorded paths are compared as text.
    const stdfs::path wal_dir = stdfs::weakly_canonical(tenant::core_paths(dir.path(), kCore).wal);
    fs::testing::SyncRecorder synced;
    const Response answer = run(
        call_route(&handle_session_start, state, std::string(kCore), obj(R"({"sessionId":"s1"})")));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Taken after the answer has arrived, so a sync found here happened no later than the answer.
    const std::vector<std::string> paths = synced.paths();
    if (std::string_view(setting) == "0") {
      EXPECT_TRUE(paths.empty());
      continue;
    }
    const std::string segment =
        (wal_dir / ("wal_" + timeutil::today_stamp() + "__00.jsonl")).string();
    // Exactly one sync is wanted for the file and one for its directory. On POSIX systems, syncing
    // a new file does not by itself make its name in the directory durable.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), segment), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), wal_dir.string()), 1)
        << "the new segment's directory entry";
  }
}

// The model is sent only with the first start, so finding "m1" later proves that the record came
// from the log and not from the repeated request.
TEST(SessionStartTest, AStartedSessionComesBackFromTheLogAfterARestart) {
  TempDir dir;
  {
    // The inner scope lets go of the first state before the directory is opened again, as a
    // restart would.
    const app::AppStateHandle state = app::AppState::create(dir.path());
    ASSERT_EQ(run(call_route(&handle_session_start, state, std::string(kCore),
                             obj(R"({"sessionId":"s1","model":"m1"})")))
                  .status,
              200);
  }
  // No state.json was written: the session lives only in the WAL so far.
  ASSERT_FALSE(stdfs::exists(tenant::core_paths(dir.path(), kCore).root / "state.json"));
  // The second round shows that loading and answering a repeat in the first did not lose the
  // session.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    const app::AppStateHandle state = app::AppState::create(dir.path());
    const Response again = run(
        call_route(&handle_session_start, state, std::string(kCore), obj(R"({"sessionId":"s1"})")));
    EXPECT_EQ(again.body, R"({"existed":true,"sessionId":"s1","success":true})");
    const TenantState loaded = state_of(state);
    const SessionInfo* session = loaded.find_session("s1");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->model, "m1");
  }
}

// The rows with a wrong or missing sessionId must get the sessionId message whether or not content
// is present; only a good id leads to the content check.
TEST(SessionEndTest, RefusesBadBodiesBeforeTheCoreIsLoaded) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  struct Case {
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"null", R"({"error":"sessionId required"})"},
      {R"(["s1"])", R"({"error":"sessionId required"})"},
      {R"({"content":"bye"})", R"({"error":"sessionId required"})"},
      {R"({"sessionId":7,"content":"bye"})", R"({"error":"sessionId required"})"},
      {R"({"sessionId":"s1"})", R"j({"error":"content required (string)"})j"},
      {R"({"sessionId":"s1","content":null})", R"j({"error":"content required (string)"})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Response answer =
        run(call_route(&handle_session_end, state, std::string(kCore), obj(c.body)));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, c.answer);
  }
  // The core's directory was never made, which shows that the refusals came before the core was
  // loaded.
  EXPECT_FALSE(stdfs::exists(tenant::core_paths(dir.path(), kCore).root));
}

// Ending a session twice succeeds both times, and so does ending one that was never started. The
// unknown id must not create a session.
TEST(SessionEndTest, StampsAKnownSessionAndAcceptsAnUnknownOne) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  ASSERT_EQ(run(call_route(&handle_session_start, state, std::string(kCore),
                           obj(R"({"sessionId":"s1"})")))
                .status,
            200);
  const std::string before = timeutil::now_rfc3339();

  const Response ended = run(call_route(&handle_session_end, state, std::string(kCore),
                                        obj(R"({"sessionId":"s1","content":"x"})")));
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(ended.body, R"({"sessionId":"s1","success":true})");
  const std::optional<std::string> first_end = state_of(state).find_session("s1")->ended_at;
  ASSERT_TRUE(first_end);
  ASSERT_TRUE(timeutil::parse_rfc3339(*first_end));
  // Equality is allowed because two readings of the clock can give the same time.
  EXPECT_GE(*timeutil::parse_rfc3339(*first_end), *timeutil::parse_rfc3339(before));

  const Response again = run(call_route(&handle_session_end, state, std::string(kCore),
                                        obj(R"({"sessionId":"s1","content":"y"})")));
  EXPECT_EQ(again.status, 200);
  const std::optional<std::string> second_end = state_of(state).find_session("s1")->ended_at;
  ASSERT_TRUE(second_end);
  // The second end may renew the time or leave it alone; it must only not move it back.
  EXPECT_GE(*timeutil::parse_rfc3339(*second_end), *timeutil::parse_rfc3339(*first_end));

  // Taken just before the request, so that the whole set of sessions can be compared and not just
  // the missing id looked up.
  const TenantState before_unknown = state_of(state);
  const Response unknown = run(call_route(&handle_session_end, state, std::string(kCore),
                                          obj(R"({"sessionId":"nobody","content":""})")));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"sessionId":"nobody","success":true})");
  EXPECT_EQ(state_of(state).sessions, before_unknown.sessions);
  // Session end writes no log entry.
  EXPECT_EQ(testing::wal_entries(tenant::core_paths(dir.path(), kCore).wal).size(), 1u);
}

// A plain file sits where the core's directory belongs, so loading fails for both handlers. The
// end request has a complete body, which keeps its 400 from being one of the member checks.
TEST(SessionHandlersTest, ACoreThatCannotBeLoadedIsAnswered400WithTheLoadText) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  testing::put_file(dir.path() / "tenants" / "broken1", "a file where the core belongs");
  const Response start =
      run(call_route(&handle_session_start, state, "broken1", obj(R"({"sessionId":"s1"})")));
  const Response end = run(call_route(&handle_session_end, state, "broken1",
                                      obj(R"({"sessionId":"s1","content":"x"})")));
  for (const Response& answer : {start, end}) {
    EXPECT_EQ(answer.status, 400);
    const json::Value body = body_of(answer);
    // One member means that the answer holds the error text alone, without the detail and flag of
    // a failed append.
    EXPECT_EQ(body.size(), 1u);
    EXPECT_FALSE(body.value("error", "").empty()) << answer.body;
  }
}

// With a umask of 0 the system removes no permission bits, so the modes found are those the
// program asked for. Init, start, append, checkpoint and delete are run first to have many kinds
// of file written.
TEST(CoreFilesTest, EveryFileAndDirectoryOfANewCoreIsForTheOwnerOnlyWhateverTheUmask) {
  const test_support::ScopedUmask open_umask(0);
  const ScopedEnv flush_each("VELK_WAL_BATCH_MAX_ENTRIES", "1");
  TempDir dir;
  // A directory the test does not create itself, so its mode is the program's doing and can be
  // checked with the rest.
  const stdfs::path data = dir.path() / "data";
  // The second round loads the core from its files, which writes them again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const app::AppStateHandle state = app::AppState::create(data);
    ASSERT_EQ(run(call_route(&handle_init, state, std::string(kCore))).status, 200);
    ASSERT_EQ(run(call_route(&handle_session_start, state, std::string(kCore),
                             obj(R"({"sessionId":"s1"})")))
                  .status,
              200);
    const Response stored = run(write_testing::append_message(
        state, std::string(kCore), obj(R"({"sessionId":"s1","content":"hello"})"), "owner"));
    ASSERT_EQ(stored.status, 200) << stored.body;
    ASSERT_EQ(run(call_route(&handle_checkpoint, state, std::string(kCore),
                             obj(R"({"sessionId":"s1","content":"x"})")))
                  .status,
              200);
    // Deletes the message that was just appended, using the hash from its answer.
    QueryMap query;
    query["entryHash"] = body_of(stored)["entryHash"].get<std::string>();
    ASSERT_EQ(run(handle_delete(state, std::string(kCore), query)).status, 200);
  }

  std::vector<std::string> seen;
  // Returns void because ASSERT_EQ leaves the enclosing function with a bare return; a failed
  // lstat therefore ends the check of this path, not the whole test.
  auto check = [&seen, &data](const stdfs::path& path) {
    struct stat info {};
    // lstat looks at the entry itself and does not follow a symbolic link to its target.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // Directories need the execute bit to be entered, hence 0700 against 0600. The mask 07777
    // drops the file type but keeps the setuid, setgid and sticky bits, so these must be clear
    // too.
    const mode_t expected = S_ISDIR(info.st_mode) ? 0700 : 0600;
    EXPECT_EQ(info.st_mode & 07777, expected) << path;
    seen.push_back(stdfs::relative(path, data).string());
  };
  // The recursive iterator yields only what lies below its start, so the top directory is checked
  // separately.
  check(data);
  for (const stdfs::directory_entry& entry : stdfs::recursive_directory_iterator(data)) {
    check(entry.path());
  }
  const std::string core = "tenants/" + std::string(kCore);
  // Guards against a walk that passes because it met too little: the main kinds of file and the
  // log directory must be among the paths seen.
  for (const std::string& kind : {core + "/state.json", core + "/messages.jsonl",
                                  core + "/twigs/twig_000000.jsonl", core + "/wal"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), kind), seen.end()) << kind;
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
