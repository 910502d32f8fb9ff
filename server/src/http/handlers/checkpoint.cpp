/*
 * Records a checkpoint on request and saves the core's state right after. The body is checked
 * before any lock is taken; then the message count is read, the checkpoint built and appended, and
 * the state written, all under one write lock on the core. The building step takes the count and
 * the time as arguments, so it needs neither the core nor the clock.
 */
#include "http/handlers/checkpoint.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "http/message/response.hpp"
#include "perf/registry.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"

namespace velk::http::handlers {

namespace {

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

// A true result also means that body[key] may be read: on a const JSON value operator[] needs an
// existing key, since it cannot insert one.
bool has_string(const json::Value& body, const char* key) {
  if (!body.is_object()) return false;
  const auto it = body.find(key);
  return it != body.end() && it->is_string();
}

}  // namespace

Checkpoint checkpoint_from_body(std::string session_id, const json::Value& body,
                                std::uint64_t message_count, std::string timestamp) {
  Checkpoint checkpoint;
  checkpoint.session_id = std::move(session_id);
  checkpoint.type = has_string(body, "type") ? body["type"].get<std::string>() : "session";
  checkpoint.message_count = message_count;
  json::Value snapshot = json::Value::object();
  if (body.is_object()) {
    if (const auto it = body.find("snapshot"); it != body.end()) snapshot = *it;
  }
  checkpoint.snapshot = std::move(snapshot);
  checkpoint.timestamp = std::move(timestamp);
  return checkpoint;
}

boost::asio::awaitable<Response> handle_checkpoint(app::AppStateHandle state, std::string core_id,
                                                   json::Value body) {
  if (!has_string(body, "sessionId")) co_return error_response(400, "sessionId required");
  if (!has_string(body, "content")) co_return error_response(400, "content required (string)");
  std::string session_id = body["sessionId"].get<std::string>();

  Result<tenant::WritableCore> writable = co_await tenant::lock_live_core(state->tenants, core_id);
  if (!writable) co_return error_response(400, writable.error().text);
  tenant::Core& core = *writable->core;

  const SessionInfo* session = core.state.find_session(session_id);
  // The count is copied out before the state changes, so the checkpoint and the answer carry the
  // same number.
  const std::uint64_t message_count = session != nullptr ? session->message_count : 0;
  core.state.push_checkpoint(
      checkpoint_from_body(session_id, body, message_count, timeutil::now_rfc3339()));

  Status persisted = co_await state::persist_state(core.paths.root, core.state.clone());
  if (!persisted) {
    perf::registry().persist_failures_total.fetch_add(1, std::memory_order_relaxed);
    logger()->warn("[Velk] persist_state failed: {}", persisted.error().text);
    // The checkpoint is only in memory now; the debounced persistence writes it.
    core.state_dirty = true;
    const std::int64_t now = timeutil::unix_ms_now();
    // A clock set before 1970 gives a negative number, which the cast would wrap to a huge one: -1
    // would become 18446744073709551615. It is held at 0 instead.
    core.last_activity_ms = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  }

  json::Value answer = json::Value::object();
  answer["messageCount"] = message_count;
  answer["sessionId"] = session_id;
  answer["success"] = true;
  co_return json_response(200, answer);
}

}  // namespace velk::http::handlers
