/*
 * Turns the requests that start and end a session into calls of core_write and their outcomes into
 * responses. Members are read through string_member, which treats a missing member and one of
 * another type alike. A start builds a draft record from the body and passes it on with the
 * optional session id; the outcome's kind then picks the answer. An end checks its two required
 * members first, so a bad body is answered before core_write is called.
 */
#include "http/routes/sessions.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/result.hpp"
#include "base/time.hpp"
#include "core_write/sessions.hpp"
#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"

namespace velk::http::routes {

namespace {

// The member `key` of an object body when it is a JSON string.
std::optional<std::string> string_member(const json::Value& body, const char* key) {
  // The body may be any JSON value, so an array or null counts as having no members.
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

// Without `existed` the key is left out altogether, which is the form of the answer to a session
// end.
json::Value session_answer(std::optional<bool> existed, const std::string& session_id) {
  json::Value answer = json::Value::object();
  if (existed) answer["existed"] = *existed;
  answer["sessionId"] = session_id;
  answer["success"] = true;
  return answer;
}

}  // namespace

SessionInfo new_session_info(std::string id, const json::Value& body, std::string created_now,
                             std::string activity_now) {
  SessionInfo info;
  info.id = std::move(id);
  info.agent_id = string_member(body, "agentId");
  info.model = string_member(body, "model");
  info.start_time_camel = string_member(body, "startTime");
  // The given start time is copied, not moved, because both fields keep it; `created_now` is then
  // unused.
  info.created_at = info.start_time_camel ? *info.start_time_camel : std::move(created_now);
  info.start_time_snake = std::nullopt;
  info.message_count = 0;
  info.last_activity = std::move(activity_now);
  info.ended_at = std::nullopt;
  return info;
}

boost::asio::awaitable<Result<Response>> handle_session_start(RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  json::Value body = std::move(input.body.get_mut());
  std::optional<std::string> named = string_member(body, "sessionId");
  std::string created_now = timeutil::now_rfc3339();
  std::string activity_now = timeutil::now_rfc3339();
  // The draft has an empty id because the requested one travels separately in `named`. The answers
  // use the id that start_session reports, which is also the only one known here when the body
  // named none.
  SessionInfo draft =
      new_session_info(std::string(), body, std::move(created_now), std::move(activity_now));

  using Kind = core_write::SessionStart::Kind;
  const core_write::SessionStart started = co_await core_write::start_session(
      std::move(state), std::move(core_id), std::move(named), std::move(draft));
  switch (started.kind) {
    case Kind::kUnavailable:
      co_return error_response(400, started.error);
    case Kind::kPersistFailed:
      co_return persist_failed("SESSION_START_PERSIST_FAILED", started.error);
    case Kind::kExisted:
      co_return json_response(200, session_answer(true, started.session_id));
    case Kind::kStarted:
      break;
  }
  co_return json_response(200, session_answer(false, started.session_id));
}

boost::asio::awaitable<Result<Response>> handle_session_end(RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  json::Value body = std::move(input.body.get_mut());
  std::optional<std::string> session_id = string_member(body, "sessionId");
  // A body that lacks both members is told about sessionId, since that is checked first.
  if (!session_id) co_return error_response(400, "sessionId required");
  // Only the type matters: an empty string passes.
  if (!string_member(body, "content")) co_return error_response(400, "content required (string)");

  // The id is not moved from, because the answer below still names it.
  Status ended =
      co_await core_write::end_session(std::move(state), std::move(core_id), *session_id);
  if (!ended) co_return error_response(400, ended.error().text);
  co_return json_response(200, session_answer(std::nullopt, *session_id));
}

}  // namespace velk::http::routes
