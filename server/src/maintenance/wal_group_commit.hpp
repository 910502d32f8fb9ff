#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
struct AppState;
}

// The periodic group commit: flushes every core's WAL group-commit buffer that holds anything,
// once per batch window, so that a lone writer waits about one window for its commit.
namespace velk::maintenance {

// The batch window from the raw value of VELK_WAL_BATCH_WINDOW_MS: unset, unparsable (a sign
// other than one leading "+", any other character, overflow) 10 ms; 0 gives 1 ms. Pure.
[[nodiscard]] std::chrono::milliseconds wal_batch_window(std::optional<std::string_view> raw);
// The same read from the environment now.
[[nodiscard]] std::chrono::milliseconds wal_batch_window();

// One pass: takes the cores whose buffer holds a WAL item or a twig line and has directories
// (wal::buffer::flush_targets; no file work under its lock), then flushes them all at the same
// time, each through wal::buffer::flush_unless_writing (so one flush per core, its file appends
// bounded by the append semaphore; a core whose flush is writing is left to that flush, which
// writes what is queued behind it as it ends), and completes when every one of them has ended. A
// failure is logged as a warning (target velk_core::http::background, "[bg-wal-buffer] Group-commit
// flush failed for {core}: {error}") and does not stop the other flushes; success logs nothing.
// Locks: wal_buffers, for the scan and inside each flush; no core lock.
boost::asio::awaitable<void> wal_group_commit_pass(std::shared_ptr<app::AppState> state);

// The task: reads the window once, then runs wal_group_commit_pass on a PeriodicTimer of that
// window (first pass at once, passes never overlap, missed ticks fire back to back). Holds
// `state` for its whole life and never returns.
boost::asio::awaitable<void> wal_group_commit_task(std::shared_ptr<app::AppState> state);

}  // namespace velk::maintenance
