#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "core_write/write_path.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"

// POST /message: one turn of a conversation written into a core. Log target
// velk_core::http::handlers.
namespace velk::http::routes {

// The body of POST /message as the write reads it.
struct AppendRequest {
  core_write::NewMessage message;
  std::optional<std::string> idempotency_key;
};

// Reads the body. "sessionId" and "content" must be top-level strings (else 400 {"error":
// "sessionId required"}, then 400 {"error":"content required (string)"}). "type", "timestamp"
// and "sourceId" are taken from the top level when present there (a value that is not a string
// then gives the default), else from the object under "message"; defaults "unknown", the current
// UTC time in RFC 3339, and no source id (an empty text is a source id). "idempotencyKey" only at
// the top level, when a string. Reads the clock only for a missing timestamp.
[[nodiscard]] tl::expected<AppendRequest, Response> parse_append_request(const json::Value& body);
// The same, taking the body over: the content is moved out of it instead of copied, which a long
// content makes worth it.
[[nodiscard]] tl::expected<AppendRequest, Response> parse_append_request(json::Value&& body);

// POST /message for the validated core and the parsed body; an idempotency key is remembered for
// core_write::idempotency_caller() of the principal. Answers 200 with {entryHash, messageCount,
// success, totalMessagesOnDisk, twigId, twigPos} once the entry's WAL line and twig line are on
// disk; 200 replays and duplicates and 409 TURN_ID_CONFLICT without writing; 400 for the body or
// a core that cannot be loaded; 404 {"error":"Session not found"}; 503 CORE_INTEGRITY_COMPROMISED;
// 500 {"error", "fatal": true, "persistDegraded": true} when the commit fails (the core is then
// reloaded from disk before it writes again). Every VELK_CHECKPOINT_INTERVAL messages it also
// writes an automatic checkpoint. Never fails otherwise. Locks: registry (read; write for the
// memory guard's eviction and after a failed commit); the core (write) for the checks and the
// queueing, released while the commit is awaited, and again for applying it; under it the
// idempotency cache and the WAL buffers, never together (core_write::append_message).
boost::asio::awaitable<Result<Response>> handle_append_message(RouteInput input);

}  // namespace velk::http::routes
