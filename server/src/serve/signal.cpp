/*
 * Turns the first SIGINT or SIGTERM into one log line and one notification on the state's shutdown
 * notifier. The signal set is filled before the task is spawned and then moved into it, so the
 * task owns both the set and a state handle while it waits.
 */
#include "serve/signal.hpp"

#include <csignal>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "rt/runtime.hpp"

namespace velk::serve {
namespace {

namespace asio = boost::asio;

constexpr auto logger = &velk::log::logger<"velk_core::http::signal">;

// `signals` is null when listening could not be set up.
asio::awaitable<void> ctrl_c_task(app::AppStateHandle state,
                                  std::unique_ptr<asio::signal_set> signals, Listen listen) {
  if (signals) {
    // as_tuple returns an error as a value instead of throwing, so a wait that ends in an error
    // still goes on to start the shutdown.
    const auto [error, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)error;
    (void)number;
    // Once the set is gone the default action (ending the process at once) would come back.
    signals.reset();
    // Must follow the reset, which would otherwise overwrite the ignore setting with the default
    // action.
    std::signal(SIGINT, SIG_IGN);
    if (listen == Listen::kInterruptAndTerminate) std::signal(SIGTERM, SIG_IGN);
  }
  logger()->info("[signal] Ctrl+C — graceful shutdown initiated");
  state->shutdown->notify_waiters();
}

}  // namespace

void spawn_ctrl_c_handler(asio::any_io_executor executor, app::AppStateHandle state,
                          Listen listen) {
  if (listen == Listen::kNone) return;
  auto signals = std::make_unique<asio::signal_set>(executor);
  boost::system::error_code error;
  // Registered here and not in the task: a signal that arrives before the task reaches its wait is
  // queued by the set.
  signals->add(SIGINT, error);
  if (!error && listen == Listen::kInterruptAndTerminate) signals->add(SIGTERM, error);
  // A null set makes the task skip the wait and notify at once.
  if (error) signals.reset();
  rt::spawn(executor, ctrl_c_task(std::move(state), std::move(signals), listen));
}

}  // namespace velk::serve
