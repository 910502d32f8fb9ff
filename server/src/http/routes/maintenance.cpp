/*
 * Answers the maintenance requests of a server: the state of a core's write-ahead log, its replay,
 * the pruning figures, and some fixed or process-wide reports. The three core handlers load the
 * core first and hand a load error back as a failed result instead of a response. They then hold
 * its lock until they return, for reading in status and prune, for writing in replay. Replay
 * depends on its order: apply the entries, persist the state, and only then clear the log. The
 * remaining handlers ignore their input and touch no core.
 */
#include "http/routes/maintenance.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "envcfg/envcfg.hpp"
#include "http/message/response.hpp"
#include "storage/load.hpp"
#include "perf/registry.hpp"
#include "perf/report.hpp"
#include "rt/runtime.hpp"
#include "state/tenant_state.hpp"
#include "storage/compact.hpp"
#include "tenant/core.hpp"
#include "tenant/registry.hpp"
#include "tenant/replay.hpp"
#include "wal/wal.hpp"

namespace velk::http::routes {
namespace {

// Holds the accessor, not a logger, so the logger is fetched at each use.
constexpr auto logger = &velk::log::logger<"velk_core::http::router">;

// Blocking directory scan, to be run off the coroutine's thread. It reports errors through the
// error code and does not throw for them: a directory that cannot be opened counts as 0, and a
// failure midway keeps the count so far.
std::uint64_t count_wal_files(const std::filesystem::path& wal_dir) {
  std::uint64_t files = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(wal_dir, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The start of the name alone decides, not is_segment_file: a stray file that is named like
    // a segment shows here, although no replay reads it.
    if (it->path().filename().string().starts_with(wal::kSegmentStart)) ++files;
  }
  return files;
}

}  // namespace

// Reports without changing the log. A log that cannot be read still answers 200, with zero counts
// and without "dir", so the presence of "dir" tells an empty log from an unreadable one.
boost::asio::awaitable<Result<Response>> handle_wal_status(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  Result<tenant::CoreHandle> handle = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!handle) co_return fail(std::move(handle.error()));
  // Held across the awaits below, so that no holder of the write lock, such as a replay, changes
  // the core between reading the entries and counting the files.
  tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
  const std::filesystem::path wal_dir = core->paths.wal;
  Result<wal::WalReadResult> read = co_await wal::read_entries(wal_dir);
  json::Value answer = json::Value::object();
  if (!read) {
    answer["entries"] = 0;
    answer["files"] = 0;
    co_return message::json_response(200, answer);
  }
  // The lambda owns a copy of the path, as it runs elsewhere and should not depend on this frame.
  auto list = [wal_dir] { return count_wal_files(wal_dir); };
  const std::uint64_t files = co_await rt::run_blocking(std::move(list));
  answer["dir"] = wal_dir.string();
  answer["entries"] = static_cast<std::uint64_t>(read->entries.size());
  answer["files"] = files;
  co_return message::json_response(200, answer);
}

// Entries are applied to the live core, so the write lock covers the whole sequence. With an
// unreadable log nothing is applied, and the answer is a success with "replayed" 0.
boost::asio::awaitable<Result<Response>> handle_wal_replay(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  Result<tenant::CoreHandle> handle = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!handle) co_return fail(std::move(handle.error()));
  tenant::CoreLock::WriteGuard core = co_await (*handle)->write();
  Result<wal::WalReadResult> read = co_await wal::read_entries(core->paths.wal);
  json::Value answer = json::Value::object();
  answer["replayed"] = 0;
  answer["success"] = true;
  if (!read) co_return message::json_response(200, answer);

  for (const auto& [file, entry] : read->entries) tenant::replay_wal_entry(*core, entry);
  // Counts the entries read and handed to the replay, whatever each of them changed in the core.
  const std::uint64_t replayed = read->entries.size();
  // Must succeed before the segments are cleared: until then the log is what can restore these
  // entries after a restart.
  Status persisted = co_await state::persist_state(core->paths.root, core->state.clone(),
                                                   fs::Durability::kLogHandover);
  if (!persisted) {
    perf::registry().persist_failures_total.fetch_add(1, std::memory_order_relaxed);
    logger()->warn("[Velk] persist_state failed: {}", persisted.error().text);
    // The replayed entries stay in memory and the segments stay on disk; the flag records that the
    // saved state lags behind. The 500 answer still gives the number replayed.
    core->state_dirty = true;
    json::Value failed = message::to_json(
        message::ErrorBody{.error = "WAL_REPLAY_PERSIST_FAILED", .detail = persisted.error().text});
    failed["persistDegraded"] = true;
    failed["replayed"] = replayed;
    co_return message::json_response(500, failed);
  }
  // A failure here does not change the answer, because the state is already persisted.
  Result<std::uint64_t> cleared = co_await wal::clear_segments(core->paths.wal);
  if (!cleared) {
    // A segment left behind only replays again, harmlessly, at the next load.
    logger()->warn("[Velk] WAL clear after replay failed for {}: {}", core_id,
                   cleared.error().text);
  }
  answer["replayed"] = replayed;
  co_return message::json_response(200, answer);
}

// A maximum of 0 switches pruning off and returns before any message is loaded or compaction is
// run.
boost::asio::awaitable<Result<Response>> handle_prune(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  Result<tenant::CoreHandle> handle = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!handle) co_return fail(std::move(handle.error()));
  tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
  const std::uint64_t max = envcfg::max_messages();
  json::Value answer = json::Value::object();
  answer["success"] = true;
  if (max == 0) {
    answer["message"] = "MAX_MESSAGES=0, pruning disabled";
    answer["pruned"] = 0;
    co_return message::json_response(200, answer);
  }
  Result<std::vector<velk::message::LoadedMessage>> messages =
      co_await velk::storage::load_messages(core->paths.twigs);
  // A failed load counts as no messages, which makes both figures 0 instead of failing the
  // request.
  const std::uint64_t total = messages ? messages->size() : 0;
  // The comparison keeps the unsigned subtraction from wrapping. With 120 messages and a maximum
  // of 100 this gives 20, and "remaining" is 100; with 80 messages it gives 0 and 80.
  const std::uint64_t pruned = total > max ? total - max : 0;
  Result<std::uint64_t> compacted = co_await storage::compact::compact_jsonl(core->paths.root);
  (void)compacted;  // the answer reports the twig count, which the compaction does not change
  answer["pruned"] = pruned;
  answer["remaining"] = total - pruned;
  co_return message::json_response(200, answer);
}

// Constant answer: the count is 0 whatever the server has logged, and the message points to the
// logs.
boost::asio::awaitable<Result<Response>> audit_log_answer(message::RouteInput) {
  json::Value answer = json::Value::object();
  answer["count"] = 0;
  answer["entries"] = json::Value::array();
  answer["message"] = "Audit log available in server logs";
  co_return message::json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> audit_download_answer(message::RouteInput) {
  json::Value answer = json::Value::object();
  answer["available"] = false;
  answer["message"] = "Audit logs in server log output";
  co_return message::json_response(200, answer);
}

// Fixed description of a single worker that is up; nothing is probed, so it says no more than that
// the server answers.
boost::asio::awaitable<Result<Response>> health_workers_answer(message::RouteInput) {
  json::Value worker = json::Value::object();
  worker["letter"] = "a";
  worker["port"] = 0;
  worker["up"] = true;
  json::Value answer = json::Value::object();
  answer["workerTotal"] = 1;
  answer["workerUp"] = 1;
  answer["workers"] = json::Value::array({std::move(worker)});
  co_return message::json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> stats_perf_answer(message::RouteInput) {
  co_return message::json_response(200, perf::telemetry_report());
}

// Resets before answering and asks for no confirmation. The figures are not returned, so a caller
// who wants them must read the report first.
boost::asio::awaitable<Result<Response>> stats_perf_reset_answer(message::RouteInput) {
  perf::reset_all();
  json::Value answer = json::Value::object();
  answer["reset"] = true;
  answer["success"] = true;
  co_return message::json_response(200, answer);
}

}  // namespace velk::http::routes
