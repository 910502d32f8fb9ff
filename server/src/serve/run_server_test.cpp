/*
 * Tests address parsing, the flag clearing on its own, a failed bind and complete runs ended by a
 * real SIGTERM. The complete runs use the captured log in two ways: a helper task waits for a
 * chosen line before it sends the signal, and afterwards the positions of the lines show the order
 * of the shutdown steps. The trigger line decides which moment of start-up or serving the signal
 * hits. As the signal goes to the whole test process, it must not be sent before the server's
 * handler is installed.
 */
#include "serve/run_server.hpp"

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "base/testing.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "tenant/core.hpp"

namespace velk::serve {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

using test_support::TempDir;

// Drives a coroutine to its end on a test runtime and returns its result, so the tests themselves
// stay ordinary functions.
template <class T>
T run_task(asio::awaitable<T> task) {
  return rt::testing::run(std::move(task), 2, 2);
}

TEST(ListenAddressTest, OnlyAddressLiteralsParseAndIpv6NeedsBrackets) {
  struct Case {
    std::string host;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:18791"},
      {"0.0.0.0", "0.0.0.0:18791"},
      {"[::1]", "[::1]:18791"},
      {"[0:0:0:0:0:0:0:1]", "[::1]:18791"},
      {"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]:18791"},
      {"::1", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {"127.0.0.01", std::nullopt},
      {"127.1", std::nullopt},
      {" 127.0.0.1", std::nullopt},
      {"127.0.0.1:80", std::nullopt},
      {"[127.0.0.1]", std::nullopt},
      {"[fe80::1%lo]", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<ListenAddress> address = parse_listen_address(c.host, 18791);
    // Stops the test when just one side has a value, so the dereference of `c.text` below is
    // valid.
    ASSERT_EQ(address.has_value(), c.text.has_value());
    if (address) {
      EXPECT_EQ(address->text(), *c.text);
    }
  }
}

// Fills the registry with three cores, runs the clearing and checks the flags left behind, all in
// one task because the locks are awaited.
asio::awaitable<std::vector<std::string>> clear_two_of_three(app::AppStateHandle state) {
  for (const auto& [id, dirty] : std::vector<std::pair<std::string, bool>>{
           {"alpha", true}, {"beta", false}, {"gamma", true}}) {
    tenant::Core core(state->base_dir, id);
    core.indexes.fsi_dirty = dirty;
    // Set on all three cores, so beta can show that a pending persist without a dirty full index
    // is left alone.
    core.state_dirty = true;
    tenant::CoreHandle handle = tenant::make_core_handle(std::move(core));
    // This write guard ends with the loop pass; held any longer, it would block the registry read
    // inside clear_fsi_dirty_flags.
    auto registry = co_await state->tenants->write();
    registry->cores[id] = std::move(handle);
  }
  std::vector<std::string> cleared = co_await clear_fsi_dirty_flags(state);
  auto registry = co_await state->tenants->read();
  for (const auto& [id, handle] : registry->cores) {
    auto core = co_await handle->read();
    EXPECT_FALSE(core->indexes.fsi_dirty) << id;
    EXPECT_EQ(core->state_dirty, id == "beta") << id;
  }
  co_return cleared;
}

TEST(RunServerTest, ShutdownClearsFullIndexDirtyCoresOnlyAndLogsEach) {
  TempDir dir;
  velk::log::Capture capture;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  std::vector<std::string> cleared = run_task(clear_two_of_three(state));
  // The ids come back in the registry's iteration order, which the test does not rely on.
  std::sort(cleared.begin(), cleared.end());
  EXPECT_EQ(cleared, (std::vector<std::string>{"alpha", "gamma"}));
  EXPECT_TRUE(capture.contains(
      "[shutdown] FSI dirty flag cleared for tenant alpha (no persist, rebuilt on demand)"));
  EXPECT_FALSE(capture.contains(
      "[shutdown] FSI dirty flag cleared for tenant beta (no persist, rebuilt on demand)"));
}

TEST(RunServerTest, UnbindableAddressFailsNamingTheAddressWithoutAFlush) {
  TempDir dir;
  velk::log::Capture capture;
  const Status run =
      run_task(run_server(dir.path() / "data", ListenAddress{.ip = "192.0.2.1", .port = 1}));
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().text.starts_with("error binding to 192.0.2.1:1: ")) << run.error().text;
  EXPECT_FALSE(capture.contains("[server] Shutdown complete"));
  EXPECT_FALSE(capture.contains("[bg] Shutdown flush complete"));
}

// Matches beginnings because some lines go on with changing text, such as the listening address.
bool logged_prefix(const velk::log::Capture& capture, std::string_view prefix) {
  for (const velk::log::CapturedLine& line : capture.lines()) {
    if (line.text.starts_with(prefix)) return true;
  }
  return false;
}

// The prefix must belong to a line logged after spawn_ctrl_c_handler has run; an earlier SIGTERM
// would meet the default action and end the test process. `capture` is borrowed and must outlive
// the task.
asio::awaitable<void> signal_when_logged(const velk::log::Capture* capture, const char* prefix) {
  co_await rt::testing::wait_until([capture, prefix] { return logged_prefix(*capture, prefix); });
  ::kill(::getpid(), SIGTERM);
}

// Serves on a free loopback port and sends SIGTERM to the process once a line beginning with
// `prefix` has been logged.
asio::awaitable<Status> serve_and_signal(stdfs::path dir, const velk::log::Capture* capture,
                                         const char* prefix) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Started first, since run_server does not return until the shutdown this task triggers.
  rt::spawn(executor, signal_when_logged(capture, prefix));
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  ListenAddress address{.ip = "127.0.0.1", .port = 0};
  Status run = co_await run_server(std::move(dir), std::move(address));
  co_return run;
}

// Runs the server with a signal sent at `trigger`, then checks that the connections' shutdown, the
// flush and the completion line were logged in that order.
void expect_orderly_shutdown(const char* trigger) {
  TempDir dir;
  velk::log::Capture capture;
  const Status run = run_task(serve_and_signal(dir.path(), &capture, trigger));
  ASSERT_TRUE(run) << run.error().text;
  std::vector<std::string> texts;
  for (const velk::log::CapturedLine& line : capture.lines()) texts.push_back(line.text);
  // Gives the index of the first line with this beginning, or -1 when there is none.
  const auto at = [&texts](std::string_view prefix) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].starts_with(prefix)) return static_cast<int>(i);
    }
    return -1;
  };
  const int signal = at("[signal] Ctrl+C — graceful shutdown initiated");
  const int graceful = at("[server] Graceful shutdown initiated");
  const int flushed = at("[bg] Shutdown flush complete");
  const int complete = at("[server] Shutdown complete");
  // A missing line cannot slip through as -1: `graceful` is at least 0, so `flushed` must be at
  // least 1 and `complete` at least 2. The order of the signal and graceful lines is not compared.
  EXPECT_GE(signal, 0);
  EXPECT_GE(graceful, 0);
  EXPECT_LT(graceful, flushed);
  EXPECT_LT(flushed, complete);
}

// The listening line is the trigger, so the latch's action is what has to stop the server.
TEST(RunServerTest, SignalWhileServingEndsInAnOrderlyShutdown) {
  expect_orderly_shutdown("[server] Velk Core listening on ");
}

// The signal arrives after the Ctrl+C task exists and before the server waits for the
// notification: it must not be lost.
TEST(RunServerTest, SignalBeforeTheServerRunsIsNotLost) {
  expect_orderly_shutdown("[bg] Background tasks started");
}

}  // namespace
}  // namespace velk::serve
