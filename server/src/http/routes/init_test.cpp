/*
 * Runs handle_init on temporary data directories and checks the answer, the files left on disk and
 * whether the core stays resident. Most failures are provoked by replacing the registry's loader
 * before init: the substitute loads the core, then blocks what init writes next or reports an
 * error. Tests that retry put tenant::load_core back first. RemovalProbe installs a hook that
 * tries the id's load lock just before a fresh directory is removed, and passes its findings
 * through globals. One table calls may_remove_fresh_core directly.
 */
#include "http/routes/init.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "core_write/init.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/sessions.hpp"
#include "http/routes/testing.hpp"
#include "state/tenant_state.hpp"
#include "tenant/load.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using core_write::may_remove_fresh_core;
using testing::call_route;
using testing::run;
using testing::TempDir;

constexpr std::string_view kCore = "team_01";
// Compared as whole text, so the order of the keys and the version are pinned along with the
// status.
constexpr std::string_view kInitialized = R"({"status":"initialized","version":"2.5.49-unified"})";

json::Value obj(std::string_view text) { return json::parse(text).value(); }

tenant::CorePaths paths_of(const stdfs::path& data_dir) {
  return tenant::core_paths(data_dir, kCore);
}

// Runs the handler to its end before returning, so the assertions that follow see the disk and the
// registry after any roll-back.
Response init(const app::AppStateHandle& state, std::string_view core_id = kCore) {
  return run(call_route(&handle_init, state, std::string(core_id)));
}

// Looks only for a core already held; get_or_load_core would load a missing one and hide that it
// had been unloaded.
bool is_resident(const app::AppStateHandle& state) {
  return run(testing::resident(state, std::string(kCore))) != nullptr;
}

void use_loader(const app::AppStateHandle& state, tenant::CoreLoader loader) {
  // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
  // the coroutine's frame, whereas captures stay in the lambda object and could be gone when the
  // coroutine resumes.
  auto set = [](app::AppStateHandle app, tenant::CoreLoader fn) -> asio::awaitable<void> {
    // The loader is a field of the registry, so it is replaced under the write guard, which is
    // released when this coroutine ends.
    auto registry = co_await app->tenants->write();
    registry->loader = fn;
  };
  run(set(state, loader));
}

// Loaders that load the core as usual and then break what init writes next.
asio::awaitable<Result<tenant::CoreHandle>> load_then_block_state_file(stdfs::path data_dir,
                                                                       std::string core_id) {
  // The core is loaded before the path is blocked, so the load itself succeeds and the failure
  // falls on init's own write.
  Result<tenant::CoreHandle> loaded = co_await tenant::load_core(data_dir, core_id);
  // A directory where state.json belongs: the rename of every state write fails.
  const stdfs::path state_file = tenant::core_paths(data_dir, core_id).root / "state.json";
  std::error_code ignored;
  stdfs::remove(state_file, ignored);
  // A regular file cannot be renamed over a directory. The child "x" keeps the directory from
  // being empty, so a plain remove cannot clear the way either.
  stdfs::create_directories(state_file / "x");
  co_return loaded;
}

asio::awaitable<Result<tenant::CoreHandle>> load_then_break_wal_dir(stdfs::path data_dir,
                                                                    std::string core_id) {
  Result<tenant::CoreHandle> loaded = co_await tenant::load_core(data_dir, core_id);
  const tenant::CorePaths paths = tenant::core_paths(data_dir, core_id);
  // The name has to be free before the link is made, since creating a symlink fails when the path
  // already exists.
  stdfs::remove_all(paths.wal);
  testing::put_file(paths.root / "plain.txt", "a file");
  // A link into a path below a plain file: it exists as nothing and cannot be created.
  stdfs::create_directory_symlink(paths.root / "plain.txt" / "wal", paths.wal);
  co_return loaded;
}

// The real load runs first so that the directories it creates are on disk when the error is
// returned. A loader that failed at once would leave the roll-back nothing to remove.
asio::awaitable<Result<tenant::CoreHandle>> load_then_fail(stdfs::path data_dir,
                                                           std::string core_id) {
  Result<tenant::CoreHandle> loaded = co_await tenant::load_core(data_dir, core_id);
  (void)loaded;
  co_return fail("load refused for the test");
}

// Gives an empty list for a directory that cannot be opened. The names are sorted because
// directory iteration has no defined order, and the callers compare whole lists.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms of the constructor and of increment end the loop on failure, where the
  // plain forms would throw.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Matches the start of a line only, so a caller need not know the error text or path that follows.
bool logged_starting(const log::Capture& capture, std::string_view prefix) {
  for (const log::CapturedLine& line : capture.lines()) {
    if (line.text.starts_with(prefix)) return true;
  }
  return false;
}

// What the hook before a fresh directory's removal saw: whether the id's load lock was free,
// so that a load of the id could run while the directory went away.
std::shared_ptr<tenant::LoadLocks> g_load_locks;
// The hook is a plain function without captures, so its findings go through globals; they are
// atomic so that they can be read from another thread than the one that set them.
std::atomic<bool> g_removal_seen{false};
std::atomic<bool> g_load_lock_free{false};

void probe_load_lock() {
  g_removal_seen = true;
  // Only tries the lock: init is expected to hold it here, and waiting for it inside init's own
  // removal would never end. The flag is set and not cleared, so a single free moment is enough to
  // fail the test.
  if (g_load_locks->get(std::string(kCore))->try_lock()) g_load_lock_free = true;
}

// Installs the hook for one scope and puts the previous one back at its end. The results must be
// read while the probe is in use or before another one resets them.
struct RemovalProbe {
  explicit RemovalProbe(const app::AppStateHandle& state) {
    auto locks =
        [](app::AppStateHandle app) -> asio::awaitable<std::shared_ptr<tenant::LoadLocks>> {
      auto registry = co_await app->tenants->read();
      co_return registry->load_locks;
    };
    // The locks and both flags are set before the hook is installed, because the hook dereferences
    // g_load_locks without a check.
    g_load_locks = run(locks(state));
    g_removal_seen = false;
    g_load_lock_free = false;
    previous = core_write::detail::set_before_fresh_removal_hook(&probe_load_lock);
  }
  ~RemovalProbe() {
    // The hook is taken out before the locks are dropped, the reverse of the constructor's order,
    // so it cannot run on an empty pointer.
    core_write::detail::set_before_fresh_removal_hook(previous);
    g_load_locks.reset();
  }
  // A copy would restore the previous hook a second time and drop the locks under the first probe.
  RemovalProbe(const RemovalProbe&) = delete;
  RemovalProbe& operator=(const RemovalProbe&) = delete;
  core_write::detail::BeforeFreshRemovalHook previous = nullptr;
};

// The first row is the control: a fresh core with nothing recorded may be removed. Each later row
// changes one thing, either the fresh flag or one piece of the core's state, so a wrong answer
// points at the condition that was missed.
TEST(InitDecisionsTest, OnlyAFreshCoreThatRecordedNothingMayBeRemoved) {
  TempDir dir;
  struct Case {
    std::string name;
    bool fresh;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*touch)(tenant::Core&);
    bool removable;
  };
  const std::vector<Case> cases = {
      {"fresh, untouched", true, [](tenant::Core&) {}, true},
      {"not fresh", false, [](tenant::Core&) {}, false},
      {"a session", true, [](tenant::Core& c) { c.state.upsert_session("s", SessionInfo{}); },
       false},
      {"a checkpoint", true, [](tenant::Core& c) { c.state.push_checkpoint(Checkpoint{}); }, false},
      {"a deletion", true, [](tenant::Core& c) { c.state.add_deleted_entry("h"); }, false},
      {"a restriction", true, [](tenant::Core& c) { c.state.add_restricted_entry("h"); }, false},
      {"a message", true, [](tenant::Core& c) { c.state.total_messages_on_disk = 1; }, false},
      {"a write in flight", true, [](tenant::Core& c) { c.writes.inflight_writes = 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one row's change does not reach the next.
    tenant::Core core(dir.path(), std::string(kCore));
    c.touch(core);
    EXPECT_EQ(may_remove_fresh_core(c.fresh, core), c.removable);
  }
}

TEST(InitTest, CreatesTheTreeAndAnInitialisedStateFileThatSurvivesARestart) {
  TempDir dir;
  {
    const app::AppStateHandle state = app::AppState::create(dir.path());
    const Response answer = init(state);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kInitialized);
    EXPECT_TRUE(is_resident(state));
  }
  const tenant::CorePaths paths = paths_of(dir.path());
  for (const stdfs::path& sub : {paths.wal, paths.twigs, paths.archive}) {
    EXPECT_TRUE(stdfs::is_directory(sub)) << sub;
  }
  Result<TenantState> written =
      TenantState::deserialize(testing::read_file(paths.root / "state.json"));
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->initialized);

  // Each pass creates a new AppState, whose registry holds no core, and so acts as a restart. The
  // second pass also shows that the file left by the first can be loaded again.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    const app::AppStateHandle state = app::AppState::create(dir.path());
    EXPECT_EQ(init(state).body, kInitialized);
    Result<TenantState> again =
        TenantState::deserialize(testing::read_file(paths.root / "state.json"));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->initialized);
  }
}

TEST(InitTest, ARepeatedInitKeepsTheResidentCoreAndItsSessions) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  log::Capture capture;
  ASSERT_EQ(init(state).status, 200);
  // Puts a session into the core between the two inits; an init that started over with an empty
  // state would lose it.
  ASSERT_EQ(run(call_route(&handle_session_start, state, std::string(kCore),
                           obj(R"({"sessionId":"s1"})")))
                .status,
            200);
  const tenant::CoreHandle before = run(testing::resident(state, std::string(kCore)));
  EXPECT_EQ(init(state).body, kInitialized);
  EXPECT_EQ(run(testing::resident(state, std::string(kCore))), before) << "not reloaded";
  // Counts loads over both inits and the session start. One line means the core was loaded by the
  // first init and reused from then on.
  int loads = 0;
  for (const log::CapturedLine& line : capture.lines()) {
    if (line.text.starts_with("[tenant] Loaded team_01")) ++loads;
  }
  EXPECT_EQ(loads, 1);
  Result<TenantState> written =
      TenantState::deserialize(testing::read_file(paths_of(dir.path()).root / "state.json"));
  ASSERT_TRUE(written);
  // Read from the file, not from memory: the state on disk after the second init must still hold
  // the session.
  EXPECT_NE(written->find_session("s1"), nullptr);
}

TEST(InitTest, AnIdOutsideTheRuleIsRefusedWithoutTouchingTheDisk) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  // The ids are empty, too short, written with a capital, and shaped like a path that leads to a
  // parent directory.
  for (const std::string_view id : {"", "abc", "Team_01", "../x1"}) {
    SCOPED_TRACE(id);
    const Response answer = init(state, id);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"error":"INVALID_TENANT_ID"})");
  }
  // A load would have created this directory, so its absence shows that the id was refused before
  // the disk was used.
  EXPECT_FALSE(stdfs::exists(dir.path() / "tenants"));
  // The same AppState then accepts a valid id, so the refusals have left nothing behind that
  // blocks it.
  EXPECT_EQ(init(state, "default").status, 200);
}

TEST(InitTest, AFailedFirstWriteOfAFreshCoreRemovesItsDirectoryAndUnloadsIt) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  use_loader(state, &load_then_block_state_file);
  log::Capture capture;
  const Response answer = init(state);
  EXPECT_EQ(answer.status, 500);
  const json::Value body = testing::body_of(answer);
  // The answer holds the error and no other member.
  ASSERT_EQ(body.size(), 1u);
  // Taken from the answer and then looked for in the log line, so both must carry the same text.
  const std::string failure = body.value("error", "");
  EXPECT_TRUE(failure.starts_with("atomic_write_json rename: ")) << failure;
  EXPECT_TRUE(capture.contains("[init] R358-W02: Erstpersistenz fehlgeschlagen (" + failure +
                               "), frisches Kernverzeichnis " + paths_of(dir.path()).root.string() +
                               " zurückgerollt"));
  EXPECT_FALSE(stdfs::exists(paths_of(dir.path()).root));
  EXPECT_FALSE(is_resident(state));

  // The next request starts over from nothing.
  use_loader(state, &tenant::load_core);
  EXPECT_EQ(init(state).body, kInitialized);
  EXPECT_TRUE(is_resident(state));
}

// The files are put in place before init, so the load finds the core's directory and the core does
// not count as fresh. The roll-back may then clear what the failed write left, but not the
// directory.
TEST(InitTest, AFailedWriteOfAnExistingCoreRemovesOnlyItsStateTempFiles) {
  TempDir dir;
  const tenant::CorePaths paths = paths_of(dir.path());
  testing::put_file(paths.root / "notes.txt", "kept");
  // Has the name of a temporary file but is a directory. It must survive and must not be counted,
  // which is why the log line expected below says 1 and not 2.
  testing::put_file(paths.root / "state.kept.tmp" / "inside", "a directory is no temp file");
  testing::put_file(paths.twigs / "twig_000000.jsonl", "");
  // The core loads; then a directory takes the place of state.json, which is not written.
  testing::put_file(paths.root / "state.json", TenantState::create().serialize_pretty());
  const app::AppStateHandle state = app::AppState::create(dir.path());
  use_loader(state, &load_then_block_state_file);

  log::Capture capture;
  const Response answer = init(state);
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(
      testing::body_of(answer).value("error", "").starts_with("atomic_write_json rename: "));
  // The failed rename left its temporary file, which the roll-back removed.
  EXPECT_TRUE(
      capture.contains("[init] R358-W02: 1 Tmp-Rest(s) nach Erstpersistenz-Fehler entfernt"));
  // The message for a removed fresh directory starts with this text, so its absence shows that the
  // other branch of the roll-back ran.
  EXPECT_FALSE(logged_starting(capture, "[init] R358-W02: Erstpersistenz"));
  // Here "state.json" is the directory that blocked the rename, not the file written at the start;
  // that file was removed by the loader.
  EXPECT_EQ(names_in(paths.root), (std::vector<std::string>{"archive", "notes.txt", "state.json",
                                                            "state.kept.tmp", "twigs", "wal"}));
  EXPECT_TRUE(stdfs::exists(paths.twigs / "twig_000000.jsonl"));
  EXPECT_FALSE(is_resident(state));
}

TEST(InitTest, AFailedWriteOfAResidentCoreUnloadsItAndLeavesItsHolderUninitialised) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  // Loaded before init and held throughout, so init works on a resident core and the test can
  // still look at that core once the registry has let go of it.
  const tenant::CoreHandle held =
      run(tenant::get_or_load_core(state->tenants, std::string(kCore))).value_or(nullptr);
  ASSERT_NE(held, nullptr);
  // Blocks the path after the load, so this test needs no substitute loader.
  stdfs::create_directories(paths_of(dir.path()).root / "state.json" / "x");

  EXPECT_EQ(init(state).status, 500);
  EXPECT_FALSE(is_resident(state));
  auto read = [](tenant::CoreHandle handle) -> asio::awaitable<std::pair<bool, bool>> {
    // Both flags are read under one guard and so belong to the same moment.
    auto core = co_await handle->read();
    co_return std::pair{core->state.initialized, core->writes.evicted};
  };
  const auto [initialized, evicted] = run(read(held));
  // The file was not written, so the core in memory must not claim to be initialised either.
  EXPECT_FALSE(initialized);
  EXPECT_TRUE(evicted) << "holders of the old handle resolve the core again";
  EXPECT_TRUE(stdfs::exists(paths_of(dir.path()).root)) << "an existing directory stays";
}

// Runs once with the core's directory absent and once with it present; the outcome differs only in
// whether that directory is still there at the end.
TEST(InitTest, ADirectoryThatCannotBeCreatedStopsBeforeTheStateFile) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing core" : "fresh core");
    TempDir dir;
    const tenant::CorePaths paths = paths_of(dir.path());
    if (existed) stdfs::create_directories(paths.root);
    const app::AppStateHandle state = app::AppState::create(dir.path());
    use_loader(state, &load_then_break_wal_dir);
    log::Capture capture;
    const Response answer = init(state);
    EXPECT_EQ(answer.status, 500);
    const std::string failure = testing::body_of(answer).value("error", "");
    EXPECT_TRUE(failure.starts_with("ensure_dir " + paths.wal.string() + ": ")) << failure;
    // The directories come before the state file, so a failure there leaves no state.json.
    EXPECT_FALSE(stdfs::exists(paths.root / "state.json"));
    EXPECT_FALSE(is_resident(state));
    // Covers both passes in one line: the root is gone when the load created it and stays when it
    // was there before.
    EXPECT_EQ(stdfs::exists(paths.root), existed);
    // No state write was begun, so there was no temporary file to clear away.
    EXPECT_FALSE(logged_starting(capture, "[init] R358-W02: 1 Tmp"));
  }
}

// The substitute loader creates the tree and then fails. The answer is 400, unlike the 500 of a
// failed write, because the core never became available.
TEST(InitTest, ALoadFailureRemovesOnlyADirectoryTheLoadCreated) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing core" : "fresh core");
    TempDir dir;
    const tenant::CorePaths paths = paths_of(dir.path());
    if (existed) testing::put_file(paths.root / "notes.txt", "kept");
    const app::AppStateHandle state = app::AppState::create(dir.path());
    use_loader(state, &load_then_fail);
    const Response answer = init(state);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"error":"load refused for the test"})");
    EXPECT_EQ(stdfs::exists(paths.root), existed);
    // The directory alone is not enough: its content must have been left in place too.
    if (existed) {
      EXPECT_TRUE(stdfs::exists(paths.root / "notes.txt"));
    }
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

// Covers the two ways that lead to the removal, a failed write and a failed load, since each has
// to hold the load lock for itself.
TEST(InitTest, AFreshDirectoryIsRemovedOnlyWhileNoLoadOfTheIdCanRun) {
  struct Case {
    std::string name;
    tenant::CoreLoader loader;
    int status;
  };
  const std::vector<Case> cases = {
      {"the first write fails", &load_then_block_state_file, 500},
      {"the load fails", &load_then_fail, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const app::AppStateHandle state = app::AppState::create(dir.path());
    use_loader(state, c.loader);
    {
      const RemovalProbe probe(state);
      EXPECT_EQ(init(state).status, c.status);
      // Without this check the next one would also pass when the hook was not called at all.
      EXPECT_TRUE(g_removal_seen);
      EXPECT_FALSE(g_load_lock_free) << "a load of the id could recreate the tree under removal";
    }
    EXPECT_FALSE(stdfs::exists(paths_of(dir.path()).root));
    EXPECT_FALSE(is_resident(state));

    use_loader(state, &tenant::load_core);
    // The retry has to load the same id, so it also shows that the load lock was given back after
    // the removal.
    EXPECT_EQ(init(state).body, kInitialized);
    EXPECT_TRUE(stdfs::is_directory(paths_of(dir.path()).wal));
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
