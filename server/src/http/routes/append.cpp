/*
 * Turns the body of a message post into one entry of a core and answers once that entry is
 * committed. The body is checked and read into an AppendRequest first, so a malformed one is
 * answered 400 before the write path is called. The write then has two awaited stages:
 * append_message either settles the outcome itself or queues the entry, and only a queued entry
 * goes on to await_commit. Outcomes of both stages become JSON answers here, while a body that
 * fails parsing already carries its finished Response as the error value.
 */
#include "http/routes/append.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "core_write/append.hpp"
#include "core_write/repeats.hpp"
#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/write_answers.hpp"

namespace velk::http::routes {
namespace {

namespace asio = boost::asio;

// The string under `key` at the top level when the key is there (nullopt for another type),
// else under the same key of the nested "message" object.
std::optional<std::string> field_with_fallback(const json::Value& body, const char* key) {
  // A top-level key wins even when its value is unusable: {"type": 5, "message": {"type": "user"}}
  // gives nullopt, so the caller's default applies and "user" is not looked at.
  if (const auto top = body.find(key); top != body.end()) {
    if (top->is_string()) return top->get<std::string>();
    return std::nullopt;
  }
  const auto nested = body.find("message");
  if (nested == body.end() || !nested->is_object()) return std::nullopt;
  const auto inner = nested->find(key);
  if (inner == nested->end() || !inner->is_string()) return std::nullopt;
  return inner->get<std::string>();
}

Response integrity_gate_answer() {
  json::Value body = json::Value::object();
  body["error"] = "CORE_INTEGRITY_COMPROMISED";
  body["fatal"] = true;
  body["hint"] = std::string(kIntegrityHint) + std::string(kIntegrityReadHint);
  body["integrityDegraded"] = true;
  return json_response(503, body);
}

// The request of `body`, its content left empty unless `copy_content`.
tl::expected<AppendRequest, Response> read_append_request(const json::Value& body,
                                                          bool copy_content) {
  // A body that is not an object, such as [], gets the same answer as an object without a session
  // id.
  if (!body.is_object()) return tl::unexpected(error_response(400, "sessionId required"));
  const auto session = body.find("sessionId");
  if (session == body.end() || !session->is_string()) {
    return tl::unexpected(error_response(400, "sessionId required"));
  }
  const auto content = body.find("content");
  if (content == body.end() || !content->is_string()) {
    return tl::unexpected(error_response(400, "content required (string)"));
  }
  AppendRequest request;
  request.message.session_id = session->get<std::string>();
  // The type of content is checked above in either mode, which lets the overload that moves it
  // fetch the string without checking again.
  if (copy_content) request.message.content = content->get<std::string>();
  request.message.type = field_with_fallback(body, "type").value_or("unknown");
  std::optional<std::string> timestamp = field_with_fallback(body, "timestamp");
  // A conditional rather than value_or, whose argument would be evaluated, and the clock read,
  // even with a timestamp given.
  request.message.timestamp = timestamp ? std::move(*timestamp) : timeutil::now_rfc3339();
  request.message.source_id = field_with_fallback(body, "sourceId");
  // A key of another type is ignored rather than refused, and the message is then written without
  // a remembered answer.
  if (const auto key = body.find("idempotencyKey"); key != body.end() && key->is_string()) {
    request.idempotency_key = key->get<std::string>();
  }
  return request;
}

}  // namespace

tl::expected<AppendRequest, Response> parse_append_request(const json::Value& body) {
  return read_append_request(body, true);
}

tl::expected<AppendRequest, Response> parse_append_request(json::Value&& body) {
  tl::expected<AppendRequest, Response> request = read_append_request(body, false);
  // Success means body is an object with a string under "content", so find and get_ref cannot
  // miss. On failure the body is left untouched.
  if (request) request->message.content = std::move(body.find("content")->get_ref<std::string&>());
  return request;
}

asio::awaitable<Result<Response>> handle_append_message(RouteInput input) {
  // Activity is noted before parsing, so a request that ends in 400 counts as well.
  app::AppStateHandle state = std::move(input.state);
  // From here on window reads make way for the write (see core_read::read_window).
  state->write_activity.note();
  std::string core_id = std::move(input.core_id);
  json::Box body = std::move(input.body);
  std::string caller = core_write::idempotency_caller(input.principal);
  tl::expected<AppendRequest, Response> request = parse_append_request(std::move(body.get_mut()));
  if (!request) co_return std::move(request.error());
  std::optional<core_write::RememberedAnswer> remembered;
  // The key is stored together with the caller, so equal keys under different caller values stay
  // distinct. The answer function is the one used for the final 200 below, which keeps a replay in
  // the same form as the first answer.
  if (request->idempotency_key) {
    remembered = core_write::RememberedAnswer{
        .key = app::IdempotencyKey{.caller = std::move(caller),
                                   .key = std::move(*request->idempotency_key)},
        .answer = &new_entry_answer};
  }

  using Kind = core_write::AppendOutcome::Kind;
  // state and core_id are passed without a move because await_commit needs them afterwards; the
  // message is given up here.
  core_write::AppendOutcome placed = co_await core_write::append_message(
      state, core_id, std::move(request->message), std::move(remembered));
  // Each case except kQueued returns, so placed.handle and placed.queued are used below only for a
  // queued entry.
  switch (placed.kind) {
    case Kind::kUnavailable:
      co_return error_response(400, placed.error);
    case Kind::kSessionNotFound:
      co_return error_response(404, "Session not found");
    case Kind::kIntegrityDegraded:
      co_return integrity_gate_answer();
    case Kind::kDegraded:
      co_return json_response(500, persist_degraded_answer(core_write::kDegradedCoreError));
    case Kind::kReplayed:
      co_return json_response(200, placed.replay.get());
    case Kind::kRepeat: {
      // Only a conflicting repeat is an error; another kind gets 200, and both bodies come from
      // repeat_answer.
      const int status = placed.repeat.kind == core_write::Repeat::Kind::kConflict ? 409 : 200;
      co_return json_response(status, repeat_answer(placed.repeat));
    }
    case Kind::kQueued:
      break;
  }

  Result<core_write::EntryOutcome> committed = co_await core_write::await_commit(
      state, std::move(core_id), std::move(placed.handle), std::move(*placed.queued));
  // Same body shape as kDegraded above, but with the text of this commit's own error.
  if (!committed) co_return json_response(500, persist_degraded_answer(committed.error().text));
  co_return json_response(200, new_entry_answer(*committed));
}

}  // namespace velk::http::routes
