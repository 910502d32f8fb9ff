#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "http/message/http_message.hpp"
#include "state/records.hpp"
#include "state/tenant_state.hpp"

// Starting and ending the sessions of a core (POST /session/start, POST /session/end). A session
// must exist before messages can be appended to it; starting one writes a "session_start" entry
// straight to the core's write-ahead log before the core knows the session, so an acknowledged
// session survives a restart through WAL replay even before "state.json" is written.
namespace velk::http::handlers {

// ---- Decisions (pure) ----

// The id of a session started without a string "sessionId": `now_ms` in decimal, raised by one
// while the core already has a session of that id. Generated ids therefore never name an
// existing session, also when several starts fall within one millisecond (the caller holds the
// core's write lock from the choice until the session is recorded).
[[nodiscard]] std::string generated_session_id(const TenantState& state, std::uint64_t now_ms);

// The record of a new session `id` from the start request's body (any JSON value; only string
// members "agentId", "model" and "startTime" are read): createdAt = startTime when given, else
// `created_now`; startTime as given or null; start_time always null; messageCount 0;
// lastActivity `activity_now`; endedAt null.
[[nodiscard]] SessionInfo new_session_info(std::string id, const json::Value& body,
                                           std::string created_now, std::string activity_now);

// ---- Handlers ----

// POST /session/start. Under the core's write lock (tenant::lock_live_core): an existing
// "sessionId" answers 200 {"existed": true, "sessionId", "success": true} and changes nothing;
// otherwise the session (named, or generated_session_id) is appended to the WAL as
// "session_start" (key the id, data the compact SessionInfo), then recorded in the state
// (state_dirty, last_activity_ms set), answering 200 {"existed": false, ...}. A failed WAL append
// adds to groupcommit_failures_total, logs "[Velk] session_start WAL append failed for {}: {} —
// session NOT durable" and answers 500 {"detail", "error": "SESSION_START_PERSIST_FAILED",
// "persistDegraded": true} without recording the session. A core that cannot be loaded answers
// 400 {"error": text}. Locks: those of tenant::lock_live_core; the core (write) across the
// WAL append.
boost::asio::awaitable<Response> handle_session_start(app::AppStateHandle state,
                                                      std::string core_id, json::Value body);

// POST /session/end. "sessionId" and "content" must be strings (400 {"error": "sessionId
// required"} / {"error": "content required (string)"}, checked before the core is loaded; the
// content is not used). Under the core's write lock it stamps endedAt of a known session with
// the current time (an unknown session is no error) and sets state_dirty and last_activity_ms;
// answers 200 {"sessionId", "success": true}. Writes no file: the debounced persistence does.
// A core that cannot be loaded answers 400 {"error": text}. Locks: those of
// tenant::lock_live_core.
boost::asio::awaitable<Response> handle_session_end(app::AppStateHandle state, std::string core_id,
                                                    json::Value body);

}  // namespace velk::http::handlers
