/*
 * Writes automatic checkpoints for resident cores that have seen recent activity. Each tick reads
 * the interval setting and runs one pass, which tests a core under its read lock, copies its
 * session counts, then takes the write lock to stamp the core and add the checkpoints to its
 * state. The matching log lines are gathered in memory as one batch per core. They reach the disk
 * only after the pass, in separately spawned appends, so no core lock is held during file work.
 */
#include "maintenance/checkpoint.hpp"

#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "fs/fs.hpp"
#include "maintenance/periodic.hpp"
#include "maintenance/resident.hpp"
#include "rt/runtime.hpp"
#include "runtimecfg/bridge.hpp"
#include "state/records.hpp"
#include "tenant/replay.hpp"
#include "wal/wal.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;

constexpr auto logger = &velk::log::logger<"velk_core::http::background">;
// The tick limits how finely the interval can act: with an interval of 20 s, a core stamped at 0 s
// is not due at the 15 s tick and gets its next checkpoints at about 30 s.
constexpr std::chrono::milliseconds kPeriod = fixed_period(15'000);

// Unsigned subtraction would wrap when the stored time is ahead: now 100 and then 250 give 0 here,
// not a huge age.
std::uint64_t since(std::uint64_t now_ms, std::uint64_t then_ms) {
  return now_ms > then_ms ? now_ms - then_ms : 0;
}

// Saturates instead of wrapping, so a huge setting stays a huge interval and does not turn into a
// short one.
std::uint64_t interval_millis(std::uint64_t interval_s) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return interval_s > kMax / 1000 ? kMax : interval_s * 1000;
}

std::uint64_t wall_ms() {
  const std::int64_t now = timeutil::unix_ms_now();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// A copy of what a checkpoint needs from a session, so that it outlives the read lock it was taken
// under.
struct SessionCount {
  std::string session_id;
  std::uint64_t message_count = 0;
};

// Under the core's write lock: stamps the pass and adds the checkpoints.
CheckpointBatch checkpoint_core(tenant::Core& core, std::uint64_t now_ms,
                                const std::vector<SessionCount>& sessions) {
  // Stamped before the loop, so a core without sessions, or whose checkpoints are all refused,
  // also waits a full interval before the next pass takes it up.
  core.writes.last_auto_checkpoint_ms = now_ms;
  CheckpointBatch batch;
  batch.core_id = core.id;
  batch.wal_dir = core.paths.wal;
  json::Value snapshot = json::Value::object();
  snapshot["background"] = true;
  for (const SessionCount& session : sessions) {
    Checkpoint checkpoint{.session_id = session.session_id,
                          .type = "auto",
                          .message_count = session.message_count,
                          .snapshot = json::Box(snapshot),
                          .timestamp = timeutil::now_rfc3339()};
    // Serialized first, because the next line moves the checkpoint into the state.
    std::string data = checkpoint.serialize();
    // A refused checkpoint gets no log line, which keeps the batch to what the state accepted.
    if (!tenant::add_checkpoint(core.state, std::move(checkpoint))) continue;
    if (batch.lines.empty()) batch.lines.reserve(4096);
    std::string key = fmt::format("checkpoint:{}:{}", session.session_id, session.message_count);
    const wal::WalEntry entry =
        wal::WalEntry::create("checkpoint", std::move(key), std::move(data));
    entry.write_compact(batch.lines);
    batch.lines.push_back('\n');
    ++batch.entries;
  }
  return batch;
}

}  // namespace

// With an interval of 60000, now 100000, activity at 70000 and the last pass at 40000, the ages
// are 30000 and 60000, so the core is due; a last pass at 40001 would make it wait.
bool checkpoint_due(std::uint64_t now_ms, std::uint64_t last_activity_ms,
                    std::uint64_t last_auto_checkpoint_ms, std::uint64_t interval_ms) noexcept {
  return since(now_ms, last_activity_ms) < interval_ms &&
         since(now_ms, last_auto_checkpoint_ms) >= interval_ms;
}

asio::awaitable<std::vector<CheckpointBatch>> checkpoint_pass(std::shared_ptr<app::AppState> state,
                                                              std::uint64_t now_ms,
                                                              std::uint64_t interval_s) {
  std::vector<CheckpointBatch> batches;
  if (interval_s == 0) co_return batches;
  const std::uint64_t interval_ms = interval_millis(interval_s);
  std::vector<ResidentCore> cores = co_await resident_cores(state->tenants);
  for (auto& [id, handle] : cores) {
    std::vector<SessionCount> sessions;
    {
      // Idle cores are passed over with the read lock alone. The guard ends with this block,
      // before the write lock is requested, since waiting for that while still reading would block
      // on itself.
      tenant::CoreLock::ReadGuard core = co_await handle->read();
      if (core->writes.evicted || core->deleted ||
          !checkpoint_due(now_ms, core->writes.last_activity_ms,
                          core->writes.last_auto_checkpoint_ms, interval_ms)) {
        continue;
      }
      for (const auto& [session_id, info] : core->state.sessions) {
        sessions.push_back(SessionCount{session_id, info.message_count});
      }
    }
    tenant::CoreLock::WriteGuard core = co_await handle->write();
    // Taken out of the registry between the two locks: its next load replays the WAL.
    if (core->writes.evicted || core->deleted) continue;
    CheckpointBatch batch = checkpoint_core(*core, now_ms, sessions);
    // A core without new entries keeps its stamp but yields no batch, so no empty append is
    // started for it.
    if (batch.entries > 0) batches.push_back(std::move(batch));
  }
  co_return batches;
}

asio::awaitable<void> checkpoint_wal_append(std::filesystem::path wal_dir, std::string lines) {
  Result<std::filesystem::path> segment = co_await wal::resolve_segment_path(std::move(wal_dir));
  if (!segment) {
    logger()->warn("[bg-checkpoint] WAL append failed: {}", segment.error().text);
    co_return;
  }
  Status appended = co_await fs::append_file_fsync(*segment, std::move(lines),
                                                   fs::should_sync(fs::Durability::kLog));
  if (!appended) logger()->warn("[bg-checkpoint] WAL append failed: {}", appended.error().text);
}

namespace {

asio::awaitable<void> checkpoint_tick(std::shared_ptr<app::AppState> state) {
  const std::uint64_t interval_s = runtimecfg::bridge::get("checkpoint_interval_s");
  std::vector<CheckpointBatch> batches = co_await checkpoint_pass(state, wall_ms(), interval_s);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (CheckpointBatch& batch : batches) {
    // The path and lines move into the spawned coroutine, which may outlive this batch list; a
    // slow append to one core's log does not hold up the others.
    rt::spawn(executor, checkpoint_wal_append(std::move(batch.wal_dir), std::move(batch.lines)));
  }
}

}  // namespace

asio::awaitable<void> checkpoint_task(std::shared_ptr<app::AppState> state) {
  // The closure keeps its own handle and passes a copy to each tick, because it is called again
  // for every period.
  auto pass = [state = std::move(state)] { return checkpoint_tick(state); };
  co_await run_periodic(kPeriod, std::move(pass));
}

}  // namespace velk::maintenance
