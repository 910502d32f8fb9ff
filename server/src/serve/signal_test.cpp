/*
 * Sends real signals to the test process and checks that the first starts the shutdown once and
 * the second has no effect. One task waits on the notifier while another installs the handler and
 * raises the signals. The log is examined after the runtime is gone, when no task can add to it.
 */
#include "serve/signal.hpp"

#include <csignal>
#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"

namespace velk::serve {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// `woken` points into the test function's frame, which outlives the runtime.
asio::awaitable<void> wait_for_shutdown(app::AppStateHandle state, bool* woken) {
  co_await state->shutdown->wait();
  *woken = true;
}

// Waits on the notifier, raises `first` and, once the notification arrived, `second` (which
// must be ignored), then lets the runtime settle.
asio::awaitable<void> signal_twice(app::AppStateHandle state, int first, int second, bool* woken) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  rt::spawn(executor, wait_for_shutdown(state, woken));
  rt::Notify* notify = state->shutdown.get();
  // The notifier wakes just the tasks already waiting, so the signal is held back until the waiter
  // is counted; sent earlier, it could leave `woken` false for good.
  co_await rt::testing::wait_until([notify] { return notify->waiting() == 1; });
  spawn_ctrl_c_handler(executor, state);
  ::kill(::getpid(), first);
  // The handler sets the signals to ignored before it notifies, so once `woken` is true the second
  // signal can be raised without ending the process.
  co_await rt::testing::wait_until([woken] { return *woken; });
  ::kill(::getpid(), second);
  // Gives a wrongly handled second signal time to log another line.
  for (int i = 0; i < 100; ++i) co_await rt::testing::yield();
}

void expect_one_shutdown(int first, int second) {
  // The process id keeps test processes running side by side out of each other's directory.
  const stdfs::path dir =
      stdfs::temp_directory_path() / ("velk-signal-" + std::to_string(::getpid()));
  velk::log::Capture capture;
  bool woken = false;
  {
    // The block destroys the runtime before the checks, while `woken` and `capture` are still
    // alive.
    rt::Runtime runtime(2, 2);
    runtime.run(signal_twice(app::AppState::create(dir), first, second, &woken));
  }
  EXPECT_TRUE(woken);
  int lines = 0;
  for (const velk::log::CapturedLine& line : capture.lines()) {
    if (line.text == "[signal] Ctrl+C — graceful shutdown initiated") {
      ++lines;
      EXPECT_EQ(line.logger, "velk_core::http::signal");
    }
  }
  EXPECT_EQ(lines, 1);
  std::error_code ec;
  // With an error code, a failed cleanup does not throw and fail the test.
  stdfs::remove_all(dir, ec);
}

// The process survives the second signal: after the first, both are ignored.
TEST(SignalTest, InterruptNotifiesOnceAndLaterSignalsAreIgnored) {
  expect_one_shutdown(SIGINT, SIGINT);
}

// The second signal differs from the first, which shows that one signal of the set silences the
// other kind too.
TEST(SignalTest, TerminationRequestDoesTheSameAsAnInterrupt) {
  expect_one_shutdown(SIGTERM, SIGINT);
}

}  // namespace
}  // namespace velk::serve
