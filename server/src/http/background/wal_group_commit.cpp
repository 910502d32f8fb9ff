/*
 * Flushes buffered WAL writes of the cores at a regular interval. The task reads the window from
 * the environment once at its start, so later changes have no effect on it, and gives run_periodic
 * a pass that collects the flush targets and flushes them one after another.
 */
#include "http/background/wal_group_commit.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "envcfg/envcfg.hpp"
#include "envcfg/variables.hpp"
#include "http/background/periodic.hpp"
#include "wal/buffer.hpp"

namespace velk::http::background {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kDefaultWindowMs = envcfg::number_default(envcfg::var::kWalBatchWindowMs);
constexpr std::uint64_t kZeroWindowMs = 1;

constexpr auto logger = &velk::log::logger<"velk_core::http::background">;

}  // namespace

std::chrono::milliseconds wal_batch_window(std::optional<std::string_view> raw) {
  return period_setting(raw, kDefaultWindowMs, kZeroWindowMs);
}

std::chrono::milliseconds wal_batch_window() {
  return wal_batch_window(envcfg::lookup(envcfg::var::kWalBatchWindowMs.name));
}

asio::awaitable<void> wal_group_commit_pass(std::shared_ptr<app::AppState> state) {
  std::vector<wal::buffer::FlushTarget> targets =
      co_await wal::buffer::flush_targets(state->wal_buffers);
  for (wal::buffer::FlushTarget& target : targets) {
    Result<std::uint64_t> flushed =
        co_await wal::buffer::flush_with_dir(state->wal_buffers, target.core_id);
    // A failure is logged and the loop goes on, so one core's error does not keep the remaining
    // targets from being flushed.
    if (!flushed) {
      logger()->warn("[bg-wal-buffer] Group-commit flush failed for {}: {}", target.core_id,
                     flushed.error().text);
    }
  }
}

asio::awaitable<void> wal_group_commit_task(std::shared_ptr<app::AppState> state) {
  const std::chrono::milliseconds window = wal_batch_window();
  // The closure owns the state for as long as the task runs and gives each pass its own shared
  // pointer.
  auto pass = [state = std::move(state)] { return wal_group_commit_pass(state); };
  co_await run_periodic(window, std::move(pass));
}

}  // namespace velk::http::background
