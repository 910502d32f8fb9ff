/*
 * Turns a checkpoint request into a stored record and an answer. The handler checks the two
 * required strings, lets checkpoint_from_body pick type and snapshot, and hands the record to
 * core_write, whose returned message count goes into the answer.
 */
#include "http/routes/checkpoint.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core_write/sessions.hpp"
#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"

namespace velk::http::routes {

namespace {

// False for a body that is no object and for a missing key, so a true result is what permits the
// unchecked get<std::string>() calls below.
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
  // The empty object stands only when the key is missing; a snapshot that is present replaces it
  // even when it is null.
  json::Value snapshot = json::Value::object();
  if (body.is_object()) {
    if (const auto it = body.find("snapshot"); it != body.end()) snapshot = *it;
  }
  checkpoint.snapshot = std::move(snapshot);
  checkpoint.timestamp = std::move(timestamp);
  return checkpoint;
}

boost::asio::awaitable<Result<Response>> handle_checkpoint(RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  json::Value body = std::move(input.body.get_mut());
  if (!has_string(body, "sessionId")) co_return error_response(400, "sessionId required");
  if (!has_string(body, "content")) co_return error_response(400, "content required (string)");
  std::string session_id = body["sessionId"].get<std::string>();

  // The message count and the time are the core's, filled in under its lock.
  Checkpoint checkpoint = checkpoint_from_body(session_id, body, 0, std::string());
  Result<std::uint64_t> message_count = co_await core_write::write_checkpoint(
      std::move(state), std::move(core_id), std::move(checkpoint));
  if (!message_count) co_return error_response(400, message_count.error().text);

  json::Value answer = json::Value::object();
  answer["messageCount"] = *message_count;
  answer["sessionId"] = session_id;
  answer["success"] = true;
  co_return json_response(200, answer);
}

}  // namespace velk::http::routes
