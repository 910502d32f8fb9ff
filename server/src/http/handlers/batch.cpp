#include "http/handlers/batch.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "http/handlers/response.hpp"
#include "http/perf/registry.hpp"
#include "tenant/registry.hpp"

namespace velk::http::handlers {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log = velk::log::get("velk_core::http::handlers");
  return log;
}

std::optional<std::string> string_at(const json::Value& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json::Value integrity_gate_item() {
  json::Value answer = json::Value::object();
  answer["batchConflict"] = true;
  answer["error"] = "CORE_INTEGRITY_COMPROMISED";
  answer["fatal"] = true;
  answer["hint"] = std::string(kIntegrityHint);
  answer["integrityDegraded"] = true;
  return answer;
}

BatchEntryOutcome settled(json::Value answer) {
  return BatchEntryOutcome{.kind = BatchEntryOutcome::Kind::kSettled, .answer = std::move(answer)};
}

BatchEntryOutcome rejected(std::string error) {
  return BatchEntryOutcome{.kind = BatchEntryOutcome::Kind::kRejected, .error = std::move(error)};
}

// A queued item of the batch with its place among the results.
struct Waiting {
  std::size_t index = 0;
  QueuedMessage queued;
};

}  // namespace

std::vector<json::Value> batch_items(const json::Value& body) {
  if (!body.is_object()) return {};
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return {};
  return std::vector<json::Value>(messages->begin(), messages->end());
}

json::Value normalize_batch_item(const json::Value& item) {
  json::Value normalized = json::Value::object();
  const bool object = item.is_object();
  const auto nested = object ? item.find("message") : item.end();
  const bool has_nested = object && nested != item.end() && nested->is_object();
  const auto take = [&](const char* key, bool from_nested) {
    if (object) {
      if (const auto own = item.find(key); own != item.end()) return *own;
      if (from_nested && has_nested) {
        if (const auto inner = nested->find(key); inner != nested->end()) return *inner;
      }
    }
    return json::Value();
  };
  normalized["sessionId"] = take("sessionId", false);
  normalized["type"] = take("type", true);
  normalized["content"] = take("content", true);
  normalized["timestamp"] = take("timestamp", true);
  normalized["sourceId"] = take("sourceId", true);
  return normalized;
}

asio::awaitable<BatchEntryOutcome> append_batch_entry(app::AppStateHandle state,
                                                      std::string core_id, tenant::Core& core,
                                                      json::Value item, PendingWrites& pending) {
  std::optional<std::string> session_id = string_at(item, "sessionId");
  if (!session_id) co_return rejected("sessionId required");
  if (core.state.find_session(*session_id) == nullptr) co_return rejected("Session not found");
  if (core.state.integrity_degraded) co_return settled(integrity_gate_item());

  NewMessage message{.session_id = std::move(*session_id),
                     .type = string_at(item, "type").value_or("unknown"),
                     .content = string_at(item, "content").value_or(std::string()),
                     .source_id = string_at(item, "sourceId")};
  std::optional<std::string> timestamp = string_at(item, "timestamp");
  message.timestamp = timestamp ? std::move(*timestamp) : timeutil::now_rfc3339();

  MessageHashes hashes = hash_message(message);
  Repeat repeat = co_await check_repeats(core, message, hashes, &pending);
  if (repeat.kind == Repeat::Kind::kDuplicate) co_return settled(repeat.answer.get());
  if (repeat.kind == Repeat::Kind::kConflict) {
    json::Value answer = repeat.answer.get();
    answer["batchConflict"] = true;
    co_return settled(std::move(answer));
  }
  pending.add(message, hashes);
  QueuedMessage queued =
      co_await place_message(std::move(state), std::move(core_id), core, std::move(message),
                             std::move(hashes), LineForm::kBatch);
  BatchEntryOutcome outcome{.kind = BatchEntryOutcome::Kind::kQueued};
  outcome.queued.emplace(std::move(queued));
  co_return outcome;
}

ItemResult batch_item_result(std::uint64_t index, const json::Value& answer) {
  json::Value result = json::Value::object();
  const bool object = answer.is_object();
  const auto flag = [&](const char* key) {
    if (!object) return false;
    const auto it = answer.find(key);
    return it != answer.end() && it->is_boolean() && it->get<bool>();
  };
  if (flag("batchConflict")) {
    const auto error = answer.find("error");
    const auto mismatch = answer.find("contentMismatch");
    result["conflict"] = true;
    result["contentMismatch"] =
        mismatch != answer.end() && mismatch->is_boolean() ? mismatch->get<bool>() : true;
    result["detail"] = answer;
    result["error"] = error != answer.end() && error->is_string() ? error->get<std::string>()
                                                                  : std::string("TURN_ID_CONFLICT");
    result["index"] = index;
    result["ok"] = false;
    return ItemResult{.result = std::move(result), .ok = false};
  }
  if (flag("success")) {
    result["index"] = index;
    result["ok"] = true;
    result["result"] = answer;
    return ItemResult{.result = std::move(result), .ok = true};
  }
  result["detail"] = answer;
  result["error"] = "WRITE_REJECTED";
  result["index"] = index;
  result["ok"] = false;
  return ItemResult{.result = std::move(result), .ok = false};
}

json::Value rejected_item_result(std::uint64_t index, std::string_view error) {
  json::Value result = json::Value::object();
  result["error"] = std::string(error);
  result["index"] = index;
  result["ok"] = false;
  return result;
}

asio::awaitable<Response> run_batch(app::AppStateHandle state, std::string core_id,
                                    std::vector<json::Value> items) {
  Result<tenant::CoreHandle> resolved = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!resolved) co_return error_response(500, resolved.error().text);
  Result<tenant::WritableCore> writable =
      co_await tenant::relock_live_core(state->tenants, core_id, std::move(*resolved));
  if (!writable) co_return error_response(500, writable.error().text);
  const tenant::CoreHandle handle = writable->handle;

  json::Value results = json::Value::array();
  std::uint64_t processed = 0;
  std::uint64_t failed = 0;
  std::vector<Waiting> waiting;
  {
    tenant::CoreLock::WriteGuard core = std::move(writable->core);
    if (core->persist_degraded) {
      { tenant::CoreLock::WriteGuard release = std::move(core); }
      co_await retire_failed_core(state, core_id);
      co_return json_response(500, persist_degraded_answer(kDegradedCoreError));
    }
    PendingWrites pending;
    for (std::size_t i = 0; i < items.size(); ++i) {
      BatchEntryOutcome outcome = co_await append_batch_entry(
          state, core_id, *core, normalize_batch_item(items[i]), pending);
      switch (outcome.kind) {
        case BatchEntryOutcome::Kind::kRejected:
          results.push_back(rejected_item_result(i, outcome.error));
          ++failed;
          break;
        case BatchEntryOutcome::Kind::kSettled: {
          ItemResult item = batch_item_result(i, outcome.answer.get());
          results.push_back(item.result.get());
          ++(item.ok ? processed : failed);
          break;
        }
        case BatchEntryOutcome::Kind::kQueued:
          // Filled in once the commit is confirmed and the item applied.
          results.push_back(json::Value());
          ++processed;
          waiting.push_back(Waiting{.index = i, .queued = std::move(*outcome.queued)});
          break;
      }
    }
  }

  for (Waiting& entry : waiting) {
    std::optional<Status> outcome = co_await entry.queued.commit.receive();
    if (outcome && *outcome) continue;
    const std::string error =
        outcome ? outcome->error().text : std::string("commit channel closed");
    {
      tenant::CoreLock::WriteGuard core = co_await handle->write();
      core->persist_degraded = true;
      core->state.merkle_dirty = true;
      // Every queued item is settled here: those behind a failed commit fail with it.
      settle_inflight(*core, waiting.size());
    }
    perf::registry().groupcommit_failures_total.fetch_add(1, std::memory_order_relaxed);
    if (outcome) {
      logger()->error(
          "[batch] Group-commit flush failed for {}: {} — write NOT durable, manual restart "
          "recommended (persist degraded)",
          core_id, error);
    } else {
      logger()->error(
          "[batch] Group-commit channel closed for {} — write NOT durable (persist "
          "degraded)",
          core_id);
    }
    co_await retire_failed_core(state, core_id);
    co_return json_response(500, persist_degraded_answer(error));
  }

  if (!waiting.empty()) {
    tenant::CoreLock::WriteGuard core = co_await handle->write();
    settle_inflight(*core, waiting.size());
    for (const Waiting& entry : waiting) {
      const PlacedMessage& placed = entry.queued.placed;
      apply_committed(*core, placed);
      json::Value answer = new_entry_answer(
          placed, session_message_count(*core, placed.message.session_id), placed.sequence + 1);
      results[entry.index] = batch_item_result(entry.index, answer).result.get();
    }
  }

  Result<std::uint64_t> flushed = co_await wal::buffer::flush_with_dir(state->wal_buffers, core_id);
  if (!flushed) {
    logger()->error("[batch] Final group-commit flush failed for {}: {}", core_id,
                    flushed.error().text);
    co_await retire_failed_core(state, core_id);
    json::Value body = json::Value::object();
    body["error"] = flushed.error().text;
    body["fatal"] = true;
    co_return json_response(500, body);
  }

  json::Value body = json::Value::object();
  body["batch"] = true;
  body["failed"] = failed;
  body["processed"] = processed;
  body["results"] = std::move(results);
  body["success"] = true;
  co_return json_response(200, body);
}

}  // namespace velk::http::handlers
