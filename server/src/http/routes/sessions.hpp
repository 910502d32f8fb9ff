#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"
#include "state/records.hpp"

// Starting and ending the sessions of a core (POST /session/start, POST /session/end): the
// requests read and answered; the writes are core_write/sessions.hpp's.
namespace velk::http::routes {

// ---- Decisions (pure) ----

// The record of a new session `id` from the start request's body (any JSON value; only string
// members "agentId", "model" and "startTime" are read): createdAt = startTime when given, else
// `created_now`; startTime as given or null; start_time always null; messageCount 0;
// lastActivity `activity_now`; endedAt null.
[[nodiscard]] SessionInfo new_session_info(std::string id, const json::Value& body,
                                           std::string created_now, std::string activity_now);

// ---- Handlers ----

// POST /session/start through core_write::start_session with the new_session_info of the body:
// an existing "sessionId" answers 200 {"existed": true, "sessionId", "success": true} and changes
// nothing; a started session answers 200 {"existed": false, ...}; a failed WAL append 500
// {"detail", "error": "SESSION_START_PERSIST_FAILED", "persistDegraded": true} without recording
// the session. A core that cannot be loaded answers 400 {"error": text}. Locks: those of
// core_write::start_session.
boost::asio::awaitable<Result<Response>> handle_session_start(RouteInput input);

// POST /session/end. "sessionId" and "content" must be strings (400 {"error": "sessionId
// required"} / {"error": "content required (string)"}, checked before the core is loaded; the
// content is not used). core_write::end_session, then 200 {"sessionId", "success": true}; a core
// that cannot be loaded answers 400 {"error": text}. Locks: those of core_write::end_session.
boost::asio::awaitable<Result<Response>> handle_session_end(RouteInput input);

}  // namespace velk::http::routes
