/*
 * Shapes the JSON answers for a core's log and pruning operations and for a few process-wide
 * status routes. The first three handlers hand the state and core id to core_read, pass its error
 * on through `fail`, and otherwise map the result's fields to keys. The others ignore their input
 * and answer at once, from constants or from the perf registry. They are coroutines all the same,
 * so that they share one handler signature.
 */
#include "http/routes/upkeep.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core_read/integrity.hpp"
#include "http/message/response.hpp"
#include "perf/registry.hpp"
#include "perf/report.hpp"

namespace velk::http::routes {

boost::asio::awaitable<Result<Response>> handle_wal_status(message::RouteInput input) {
  Result<core_read::WalStatus> status =
      co_await core_read::wal_status(std::move(input.state), std::move(input.core_id));
  if (!status) co_return fail(std::move(status.error()));
  json::Value answer = json::Value::object();
  // "dir" appears only for a readable log, so a client can tell an unreadable log from an empty
  // one by the missing key; the two counts are written either way.
  if (status->readable) answer["dir"] = status->dir;
  answer["entries"] = status->entries;
  answer["files"] = status->files;
  co_return message::json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> handle_wal_replay(message::RouteInput input) {
  Result<core_read::WalReplay> replay =
      co_await core_read::wal_replay(std::move(input.state), std::move(input.core_id));
  if (!replay) co_return fail(std::move(replay.error()));
  // A replay can succeed as a call and still carry a persist error, so this test must come before
  // the success answer. Without it, entries applied in memory but not saved would be reported as
  // success.
  if (replay->persist_error) {
    json::Value failed = message::to_json(message::ErrorBody{.error = "WAL_REPLAY_PERSIST_FAILED",
                                                               .detail = *replay->persist_error});
    // Added to the error body's own fields. The count tells the caller how many entries were
    // applied although the save failed: 3 applied gives "replayed": 3 with status 500.
    failed["persistDegraded"] = true;
    failed["replayed"] = replay->replayed;
    co_return message::json_response(500, failed);
  }
  json::Value answer = json::Value::object();
  answer["replayed"] = replay->replayed;
  answer["success"] = true;
  co_return message::json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> handle_prune(message::RouteInput input) {
  Result<core_read::Prune> pruned =
      co_await core_read::prune(std::move(input.state), std::move(input.core_id));
  if (!pruned) co_return fail(std::move(pruned.error()));
  json::Value answer = json::Value::object();
  answer["success"] = true;
  // Disabled pruning still counts as success, but the answer has no "remaining", so clients must
  // not rely on that key.
  if (pruned->disabled) {
    answer["message"] = "MAX_MESSAGES=0, pruning disabled";
    answer["pruned"] = 0;
    co_return message::json_response(200, answer);
  }
  answer["pruned"] = pruned->pruned;
  answer["remaining"] = pruned->remaining;
  co_return message::json_response(200, answer);
}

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

boost::asio::awaitable<Result<Response>> health_workers_answer(message::RouteInput) {
  json::Value worker = json::Value::object();
  worker["letter"] = "a";
  worker["port"] = 0;
  worker["up"] = true;
  json::Value answer = json::Value::object();
  answer["workerTotal"] = 1;
  answer["workerUp"] = 1;
  // The inner braces make a one-element list, so "workers" is an array holding the object rather
  // than the object itself.
  answer["workers"] = json::Value::array({std::move(worker)});
  co_return message::json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> stats_perf_answer(message::RouteInput) {
  co_return message::json_response(200, perf::telemetry_report());
}

boost::asio::awaitable<Result<Response>> stats_perf_reset_answer(message::RouteInput) {
  // Runs before the answer is built and nothing is awaited in between, so a caller that sees
  // "reset": true knows the reset has already happened.
  perf::reset_all();
  json::Value answer = json::Value::object();
  answer["reset"] = true;
  answer["success"] = true;
  co_return message::json_response(200, answer);
}

}  // namespace velk::http::routes
