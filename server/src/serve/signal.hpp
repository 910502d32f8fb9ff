#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace velk::app {
struct AppState;
}  // namespace velk::app

// The Ctrl+C task: the console's interrupt (SIGINT) and a service manager's stop request
// (SIGTERM) both start the graceful shutdown.
namespace velk::serve {

// Which signals start the graceful shutdown.
enum class Listen : std::uint8_t {
  // The program's own: SIGINT and SIGTERM.
  kInterruptAndTerminate,
  // A server embedded in a host process: SIGINT only, as the host's SIGTERM is its own.
  kInterrupt,
  // None: the host handles SIGINT itself. No Ctrl+C task is started.
  kNone,
};

// Starts listening for the signals `listen` names before it returns, so that a signal arriving
// from then on is never lost, and spawns the Ctrl+C task on `executor` with `state`. At the
// first of them the task logs "[signal] Ctrl+C — graceful shutdown initiated" (info,
// velk_core::http::signal), wakes the tasks waiting on `state->shutdown`, drops `state` and
// ends; later signals of the set are ignored, so that a second Ctrl+C cannot cut the shutdown
// flush short. When listening cannot be set up, the task logs and notifies at once. The handle
// of the task is not kept; a task still waiting when the runtime ends is destroyed with it.
void spawn_ctrl_c_handler(boost::asio::any_io_executor executor,
                          std::shared_ptr<app::AppState> state,
                          Listen listen = Listen::kInterruptAndTerminate);

}  // namespace velk::serve
