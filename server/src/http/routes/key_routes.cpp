/*
 * Reads and answers the requests on a core's agent keys. The two parse functions turn a JSON body
 * into a typed value or a ready 400 Response, which the handlers pass on as it is. The keys
 * themselves are read and changed by the access functions, through state->agent_stores. Both
 * creation and update parse the body before the store is changed, so a body refused by its parser
 * alters no key.
 */
#include "http/routes/key_routes.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "access/principal.hpp"
#include "base/log.hpp"
#include "core_read/reads.hpp"
#include "http/message/response.hpp"

namespace velk::http::routes {
namespace {

constexpr auto logger = &velk::log::logger<"velk_core::http::router">;

using message::ErrorBody;
using message::Response;

constexpr std::string_view kPermissionsHint =
    "required: permissions: subset of [read, write, export, delete]";
constexpr std::string_view kMissingActionHint =
    "action=rotate|revoke|pause|unpause or field update "
    "(enabled/expiresAt/permissions/allowedSessions)";
constexpr std::string_view kCoreNotFoundHint =
    "create the core first (POST /init) — key creation does not create cores";

// Returns the unexpected part alone, which converts to an expected of any value type, so parsers
// with different results can share it.
tl::unexpected<Response> refuse(std::string_view code) {
  return tl::unexpected(message::error_response(400, code));
}

// Null means absent; a member given as JSON null yields a pointer to that null, and the callers
// rely on the difference. A body that is not an object has no members, so creating a key with []
// ends in MISSING_AGENT_ID. The pointer leads into the body and lasts no longer than it.
const json::Value* member(const json::Value& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

// The elements of a permission list, each a known name; `with_known` adds the four names to the
// refusal of an unknown one, as creation answers.
tl::expected<std::vector<std::string>, Response> permission_list(const json::Value& list,
                                                                 bool with_known) {
  // The caller has already checked that the list is an array. The first bad element ends the loop
  // and decides the answer; good names keep their order, and duplicates are not removed.
  std::vector<std::string> names;
  for (const json::Value& element : list) {
    if (!element.is_string()) return refuse("INVALID_PERMISSIONS");
    std::string name = element.get<std::string>();
    if (!access::is_known_permission(name)) {
      json::Value answer = message::to_json(ErrorBody{.error = "UNKNOWN_PERMISSION"});
      if (with_known) answer["known"] = access::all_permissions_json();
      answer["permission"] = std::move(name);
      return tl::unexpected(message::json_response(400, answer));
    }
    names.push_back(std::move(name));
  }
  // Applies to updates as well, so a patch cannot leave a key with an empty permission list.
  if (names.empty()) return refuse("MISSING_PERMISSIONS");
  return names;
}

// An empty array is accepted and gives an empty list, which stays distinct from null; null is for
// the callers to handle before they come here.
tl::expected<std::vector<std::string>, Response> session_list(const json::Value& list) {
  if (!list.is_array()) return refuse("INVALID_ALLOWED_SESSIONS");
  std::vector<std::string> sessions;
  for (const json::Value& element : list) {
    if (!element.is_string()) return refuse("INVALID_ALLOWED_SESSIONS");
    sessions.push_back(element.get<std::string>());
  }
  return sessions;
}

Response key_op_failure(const access::KeyOpError& error, std::uint16_t status) {
  // A failure of kind kRandomFailed is the server's own, so it answers 500 whatever status the
  // caller passed.
  const std::uint16_t chosen = error.kind == access::KeyOpFailure::kRandomFailed ? 500 : status;
  return message::error_response(chosen, error.text);
}

}  // namespace

// The order of the checks decides which error is reported: agentId, then permissions, then
// allowedSessions. A name or expiresAt that is not a string counts as not given. With
// {"agentId":"a","permissions":[]} the list passes the array check and is then refused by
// permission_list, with MISSING_PERMISSIONS and no hint.
tl::expected<access::NewKey, Response> parse_new_key(const json::Value& body) {
  access::NewKey key;
  const json::Value* agent = member(body, "agentId");
  // The type test must stand before get_ref, which throws when the value is not a string.
  if (agent == nullptr || !agent->is_string() || agent->get_ref<const std::string&>().empty()) {
    return refuse("MISSING_AGENT_ID");
  }
  key.agent_id = agent->get<std::string>();
  if (const json::Value* name = member(body, "name"); name != nullptr && name->is_string()) {
    key.name = name->get<std::string>();
  }
  const json::Value* permissions = member(body, "permissions");
  if (permissions == nullptr || !permissions->is_array()) {
    return tl::unexpected(message::error_response(
        400, ErrorBody{.error = "MISSING_PERMISSIONS", .hint = std::string(kPermissionsHint)}));
  }
  tl::expected<std::vector<std::string>, Response> names = permission_list(*permissions, true);
  if (!names) return tl::unexpected(std::move(names.error()));
  key.permissions = std::move(*names);
  // On creation null and absent mean the same: allowed_sessions keeps its default.
  if (const json::Value* sessions = member(body, "allowedSessions");
      sessions != nullptr && !sessions->is_null()) {
    tl::expected<std::vector<std::string>, Response> list = session_list(*sessions);
    if (!list) return tl::unexpected(std::move(list.error()));
    key.allowed_sessions = std::move(*list);
  }
  if (const json::Value* expires = member(body, "expiresAt");
      expires != nullptr && expires->is_string()) {
    key.expires_at = expires->get<std::string>();
  }
  return key;
}

// Here an absent field means no change, so presence and value are kept apart. Each field given is
// checked, even when an action is given too.
tl::expected<KeyPatch, Response> parse_key_patch(const json::Value& body) {
  KeyPatch patch;
  if (const json::Value* action = member(body, "action");
      action != nullptr && action->is_string()) {
    patch.action = action->get<std::string>();
  }
  if (const json::Value* enabled = member(body, "enabled")) {
    if (!enabled->is_boolean()) return refuse("INVALID_ENABLED");
    patch.update.enabled = enabled->get<bool>();
  }
  if (const json::Value* expires = member(body, "expiresAt")) {
    if (expires->is_string()) {
      patch.update.expires_at = std::optional<std::string>(expires->get<std::string>());
    } else if (expires->is_null()) {
      // The outer optional says that the field changes, the inner one holds the new value.
      // {"expiresAt":null} therefore sets the outer with an empty inner, while {} leaves the outer
      // empty. Assigning std::nullopt would empty the outer one and turn a clearing into no
      // change.
      patch.update.expires_at = std::optional<std::string>();
    } else {
      return refuse("INVALID_EXPIRES_AT");
    }
  }
  if (const json::Value* permissions = member(body, "permissions")) {
    if (!permissions->is_array()) return refuse("INVALID_PERMISSIONS");
    tl::expected<std::vector<std::string>, Response> names = permission_list(*permissions, false);
    if (!names) return tl::unexpected(std::move(names.error()));
    patch.update.permissions = std::move(*names);
  }
  if (const json::Value* sessions = member(body, "allowedSessions")) {
    if (sessions->is_null()) {
      patch.update.allowed_sessions = std::optional<std::vector<std::string>>();
    } else {
      tl::expected<std::vector<std::string>, Response> list = session_list(*sessions);
      if (!list) return tl::unexpected(std::move(list.error()));
      patch.update.allowed_sessions = std::optional<std::vector<std::string>>(std::move(*list));
    }
  }
  // An action that is not a string was skipped above, so {"action":5} alone ends here, while
  // {"action":5,"enabled":true} passes as a field update. Whether an action's name is known is not
  // checked here.
  if (!patch.action && patch.update.empty()) {
    return tl::unexpected(message::error_response(
        400, ErrorBody{.error = "MISSING_ACTION", .hint = std::string(kMissingActionHint)}));
  }
  return patch;
}

boost::asio::awaitable<Result<Response>> keys_list(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  std::vector<access::AgentBinding> bindings =
      co_await access::list_keys(state->agent_stores, core_id);
  const access::EnforcementStatus usage =
      co_await access::enforcement_status(state->agent_stores, core_id);
  json::Value keys = json::Value::array();
  for (const access::AgentBinding& binding : bindings) keys.push_back(access::key_view(binding));
  json::Value answer = json::Value::object();
  answer["keys"] = std::move(keys);
  answer["usage"] = access::to_value(usage);
  co_return message::json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> keys_create(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  std::shared_ptr<message::BodyReader> body = std::move(input.body_reader);
  // Asked before the body is read, so a request for a core that does not exist gets its 404
  // whatever its body holds.
  const bool exists = co_await core_read::core_directory_exists(state, core_id);
  if (!exists) {
    json::Value answer = message::to_json(
        ErrorBody{.error = "CORE_NOT_FOUND", .hint = std::string(kCoreNotFoundHint)});
    answer["tenantId"] = core_id;
    co_return message::json_response(404, answer);
  }
  Result<json::Value> parsed = co_await message::read_json_body(std::move(body));
  // A body that cannot be read or parsed fails the Result itself; one that parses but has wrong
  // fields gets the 400 built by parse_new_key.
  if (!parsed) co_return fail(std::move(parsed.error()));
  tl::expected<access::NewKey, Response> key = parse_new_key(*parsed);
  if (!key) co_return std::move(key.error());
  // The core id is passed without a move because the status query and the warning below still need
  // it.
  access::KeyOpResult<access::CreatedKey> created =
      co_await access::create_key(state->agent_stores, core_id, std::move(*key));
  if (!created) co_return message::error_response(500, created.error().text);
  const access::EnforcementStatus usage =
      co_await access::enforcement_status(state->agent_stores, core_id);
  // The key has been created and is answered with 200 all the same; the log alone tells that it
  // has no effect on callers yet.
  if (!usage.enforcement_active) {
    logger()->warn(
        "[admin] Key {} of core {} binds no caller: the core does not enforce agent keys",
        created->binding.key_id, core_id);
  }
  co_return message::json_response(200, access::created_key_answer(*created));
}

boost::asio::awaitable<Result<Response>> key_update(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  std::string key_id = std::move(input.item_id);
  json::Box body = std::move(input.body);
  // The body arrives already parsed here, unlike in keys_create, which reads it through the body
  // reader.
  tl::expected<KeyPatch, Response> patch = parse_key_patch(body.get());
  if (!patch) co_return std::move(patch.error());
  access::KeyOpResult<access::KeyUpdateAnswer> answer =
      co_await access::update_key(state->agent_stores, std::move(core_id), std::move(key_id),
                                  std::move(patch->action), std::move(patch->update));
  if (!answer) co_return key_op_failure(answer.error(), 400);
  co_return message::json_response(200, access::to_value(*answer));
}

boost::asio::awaitable<Result<Response>> agent_action(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  std::string agent_id = std::move(input.item_id);
  json::Box body = std::move(input.body);
  // Stays empty when the action is missing or not a string; apply_agent_action then gets the empty
  // text and decides on the answer.
  std::string action;
  if (const json::Value* given = member(body.get(), "action");
      given != nullptr && given->is_string()) {
    action = given->get<std::string>();
  }
  access::KeyOpResult<access::AgentActionAnswer> answer = co_await access::apply_agent_action(
      state->agent_stores, std::move(core_id), std::move(agent_id), std::move(action));
  if (!answer) co_return key_op_failure(answer.error(), 400);
  co_return message::json_response(200, access::to_value(*answer));
}

}  // namespace velk::http::routes
