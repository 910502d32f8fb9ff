/*
 * Starts and ends the sessions of a core, each under the core's write lock, which a handler keeps
 * until it returns. A start picks an id, builds the record, appends it to the write-ahead log and
 * only then puts it into the core's state. An end stamps the record in the state and marks the
 * state dirty, with no log entry. Body members are read through string_member, so a value of
 * another type counts as absent.
 */
#include "http/handlers/sessions.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "http/message/response.hpp"
#include "perf/registry.hpp"
#include "tenant/registry.hpp"
#include "wal/wal.hpp"

namespace velk::http::handlers {

namespace {

// A pointer to the logger function of this target, so the logger is fetched at each use, as in
// logger()->error(...).
constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

// The member `key` of an object body when it is a JSON string.
std::optional<std::string> string_member(const json::Value& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// 500 {"detail", "error": code, "persistDegraded": true}: the change did not reach the log.
Response persist_failed(std::string_view code, const std::string& detail) {
  json::Value answer = to_json(ErrorBody{.error = std::string(code), .detail = detail});
  answer["persistDegraded"] = true;
  return json_response(500, answer);
}

std::uint64_t now_ms() {
  // A clock before 1970 gives a negative value, which the cast would turn into a huge number; it
  // becomes 0 instead.
  const std::int64_t ms = timeutil::unix_ms_now();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

// With now_ms 1000 and sessions "1000" and "1001" present, the loop stops at "1002".
std::string generated_session_id(const TenantState& state, std::uint64_t now_ms) {
  std::uint64_t candidate = now_ms;
  while (state.find_session(std::to_string(candidate)) != nullptr) ++candidate;
  return std::to_string(candidate);
}

SessionInfo new_session_info(std::string id, const json::Value& body, std::string created_now,
                             std::string activity_now) {
  SessionInfo info;
  info.id = std::move(id);
  info.agent_id = string_member(body, "agentId");
  info.model = string_member(body, "model");
  info.start_time_camel = string_member(body, "startTime");
  // The client's startTime is taken as it stands, with no check of its format. It must already be
  // in start_time_camel here, since createdAt copies it from there.
  info.created_at = info.start_time_camel ? *info.start_time_camel : std::move(created_now);
  info.start_time_snake = std::nullopt;
  info.message_count = 0;
  info.last_activity = std::move(activity_now);
  info.ended_at = std::nullopt;
  return info;
}

boost::asio::awaitable<Response> handle_session_start(app::AppStateHandle state,
                                                      std::string core_id, json::Value body) {
  const std::optional<std::string> named = string_member(body, "sessionId");

  // writable keeps the lock for the rest of the coroutine, also while the append is awaited. Two
  // starts naming the same id therefore run one after the other, and the second finds the session.
  Result<tenant::WritableCore> writable = co_await tenant::lock_live_core(state->tenants, core_id);
  if (!writable) co_return error_response(400, writable.error().text);
  tenant::Core& core = *writable->core;

  std::string session_id;
  if (named) {
    // A repeated start counts as a success and leaves the record alone, even when the body now
    // names another agent or model.
    if (core.state.find_session(*named) != nullptr) {
      json::Value answer = json::Value::object();
      answer["existed"] = true;
      answer["sessionId"] = *named;
      answer["success"] = true;
      co_return json_response(200, answer);
    }
    session_id = *named;
  } else {
    session_id = generated_session_id(core.state, now_ms());
  }

  std::string created_now = timeutil::now_rfc3339();
  std::string activity_now = timeutil::now_rfc3339();
  SessionInfo info =
      new_session_info(session_id, body, std::move(created_now), std::move(activity_now));
  std::string data;
  // The log text must be made before info is moved into the state further down; both come from the
  // same record, so a replay restores what the core holds.
  write_json(data, info);

  // The log entry comes first: a session the core knows is one that a restart brings back.
  Status appended =
      co_await wal::append_entry(core.paths.wal, "session_start", session_id, std::move(data));
  if (!appended) {
    // Relaxed order is enough for a counter that orders no other memory access.
    perf::registry().groupcommit_failures_total.fetch_add(1, std::memory_order_relaxed);
    logger()->error("[Velk] session_start WAL append failed for {}: {} — session NOT durable",
                    session_id, appended.error().text);
    // Leaving here keeps the state untouched, so a retry with the same id finds no session and
    // tries the append again.
    co_return persist_failed("SESSION_START_PERSIST_FAILED", appended.error().text);
  }

  core.state.upsert_session(session_id, std::move(info));
  core.state_dirty = true;
  core.last_activity_ms = now_ms();

  json::Value answer = json::Value::object();
  answer["existed"] = false;
  answer["sessionId"] = session_id;
  answer["success"] = true;
  co_return json_response(200, answer);
}

boost::asio::awaitable<Response> handle_session_end(app::AppStateHandle state, std::string core_id,
                                                    json::Value body) {
  const std::optional<std::string> session_id = string_member(body, "sessionId");
  // Both checks come before the lock, so a malformed request neither loads a core nor waits for
  // one.
  if (!session_id) co_return error_response(400, "sessionId required");
  if (!string_member(body, "content")) co_return error_response(400, "content required (string)");

  Result<tenant::WritableCore> writable = co_await tenant::lock_live_core(state->tenants, core_id);
  if (!writable) co_return error_response(400, writable.error().text);
  tenant::Core& core = *writable->core;

  // Ending a session a second time overwrites endedAt with the later time.
  if (SessionInfo* session = core.state.find_session(*session_id)) {
    session->ended_at = timeutil::now_rfc3339();
  }
  // Reached for an unknown session too, so even such a call counts as activity of the core.
  core.state_dirty = true;
  core.last_activity_ms = now_ms();

  json::Value answer = json::Value::object();
  answer["sessionId"] = *session_id;
  answer["success"] = true;
  co_return json_response(200, answer);
}

}  // namespace velk::http::handlers
