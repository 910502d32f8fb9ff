#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "access/keys.hpp"
#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "http/message/route_input.hpp"

// The owner's routes over a core's agent keys: list, create, change one key, act on all keys of
// an agent. The request bodies are checked here, in a fixed order whose first failure answers
// 400; the store operations of access/keys.hpp do the rest. Key and agent ids are compared with
// the stored bindings and never build a path. No log line carries a secret.
namespace velk::http::routes {

// POST …/keys body checks, in order: "agentId" a non-empty text (MISSING_AGENT_ID); "name" a text
// or empty; "permissions" an array (MISSING_PERMISSIONS with its hint), each element a text
// (INVALID_PERMISSIONS) naming a permission (UNKNOWN_PERMISSION with "known" and "permission"),
// not empty (MISSING_PERMISSIONS without hint); "allowedSessions" absent or null, or an array of
// texts (INVALID_ALLOWED_SESSIONS); "expiresAt" kept when a text, else no expiry. A body that is
// not an object has none of the fields. Pure.
[[nodiscard]] tl::expected<access::NewKey, message::Response> parse_new_key(
    const json::Value& body);

// A checked PATCH …/keys/{keyId} body.
struct KeyPatch {
  std::optional<std::string> action;  // a text "action"; any other type is no action
  access::KeyFieldUpdate update;
};

// PATCH body checks, in order: "enabled" a boolean when present (INVALID_ENABLED); "expiresAt"
// a text or null when present (INVALID_EXPIRES_AT); "permissions" as on creation when present,
// but UNKNOWN_PERMISSION without "known"; "allowedSessions" null or an array of texts when
// present (INVALID_ALLOWED_SESSIONS); then MISSING_ACTION with its hint when there is neither an
// action nor a field. Pure.
[[nodiscard]] tl::expected<KeyPatch, message::Response> parse_key_patch(const json::Value& body);

// GET /admin/tenant/{id}/keys: 200 {"keys": key views in store order, "usage": usage view}.
// Locks: the agent-store cache, then the core's store (read), twice.
boost::asio::awaitable<Result<message::Response>> keys_list(message::RouteInput input);

// POST /admin/tenant/{id}/keys: 404 CORE_NOT_FOUND (with hint and "tenantId") when the core's
// directory does not exist, tested under the registry read lock before the body is read; then
// the body (a read failure is the router failure), parse_new_key, access::create_key (its
// failures 500 {"error": text}); 200 with the created key and its secret. A key created in a
// core whose store does not enforce keys logs a warning naming the core and the key id. Locks:
// `tenants` (read, released); then those of access::create_key and enforcement_status.
boost::asio::awaitable<Result<message::Response>> keys_create(message::RouteInput input);

// PATCH /admin/tenant/{id}/keys/{keyId}: parse_key_patch, then access::update_key; KEY_NOT_FOUND,
// UNKNOWN_ACTION, an unreadable store and a save failure answer 400 {"error": text}, a random
// generator failure 500. Locks: those of access::update_key.
boost::asio::awaitable<Result<message::Response>> key_update(message::RouteInput input);

// POST /admin/tenant/{id}/agents/{agentId}: "action" a text (else the empty text), then
// access::apply_agent_action; its failures answer 400 {"error": text}. Locks: those of
// access::apply_agent_action.
boost::asio::awaitable<Result<message::Response>> agent_action(message::RouteInput input);

}  // namespace velk::http::routes
