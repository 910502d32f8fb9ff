#include "maintenance/wal_group_commit.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "envcfg/envcfg.hpp"
#include "envcfg/variables.hpp"
#include "maintenance/periodic.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "wal/buffer.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kDefaultWindowMs = envcfg::number_default(envcfg::var::kWalBatchWindowMs);
constexpr std::uint64_t kZeroWindowMs = 1;

constexpr auto logger = &velk::log::logger<"velk_core::http::background">;

// Flushes one target of a pass and logs its failure; tells `done`, when given, that it ended.
// A core whose flush is writing is left to it: that flush writes what is queued behind it as it
// ends, so waiting for its turn would only hold the pass (and every other core's writers, who
// wait for the next pass) behind one core's disk.
asio::awaitable<void> flush_target(std::shared_ptr<app::AppState> state, std::string core_id,
                                   std::optional<rt::OneShot<bool>::Sender> done) {
  Result<std::uint64_t> flushed =
      co_await wal::buffer::flush_unless_writing(state->wal_buffers, core_id);
  if (!flushed) {
    logger()->warn("[bg-wal-buffer] Group-commit flush failed for {}: {}", core_id,
                   flushed.error().text);
  }
  if (done) (void)done->send(true);
}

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
  if (targets.empty()) co_return;
  // Each core's flush is awaited by a task of its own, so a pass costs its slowest flush rather
  // than the sum of them: the writers of every core wait for the pass to come round, and one
  // core's syncs must not hold back another's. The append semaphore still bounds the file work.
  auto executor = co_await asio::this_coro::executor;
  std::vector<rt::OneShot<bool>::Receiver> ends;
  ends.reserve(targets.size() - 1);
  for (std::size_t i = 0; i + 1 < targets.size(); ++i) {
    auto [sender, receiver] = rt::OneShot<bool>::make();
    std::optional<rt::OneShot<bool>::Sender> done(std::move(sender));
    rt::spawn(executor, flush_target(state, std::move(targets[i].core_id), std::move(done)));
    ends.push_back(std::move(receiver));
  }
  co_await flush_target(state, std::move(targets.back().core_id), std::nullopt);
  // A closed channel is a flush that ended with the runtime; either way it is over.
  for (rt::OneShot<bool>::Receiver& end : ends) (void)co_await end.receive();
}

asio::awaitable<void> wal_group_commit_task(std::shared_ptr<app::AppState> state) {
  const std::chrono::milliseconds window = wal_batch_window();
  auto pass = [state = std::move(state)] { return wal_group_commit_pass(state); };
  co_await run_periodic(window, std::move(pass));
}

}  // namespace velk::maintenance
