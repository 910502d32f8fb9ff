/*
 * Turns a caller and what it asks for into a verdict: an empty optional lets the request go on, a
 * filled one carries a 403 and its JSON body. The checks look at the principal's agent binding;
 * without one there is nothing to restrict, so the owner and an anonymous caller pass. The
 * session, core-wide and optional-session variants end in require_permission unless they refuse
 * earlier. No state is kept between calls, so a verdict has effect only if the caller tests it.
 */
#include "access/principal.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace velk::access {
namespace {

constexpr std::string_view kPermissionDenied = "PERMISSION_DENIED";
constexpr std::string_view kCorewideHint =
    "this operation has no session-partial view; session-scoped keys cannot access it";

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

Denial deny(json::Value body) { return Denial{403, json::Box(std::move(body))}; }

json::Value refusal(std::string_view reason) {
  json::Value body = json::Value::object();
  body["error"] = kPermissionDenied;
  body["reason"] = reason;
  return body;
}

// Adds the caller's own agent id to the common body. The entry-session and owner-only refusals do
// without it, so their bodies are not built here.
json::Value agent_refusal(const AgentBinding& binding, std::string_view reason) {
  json::Value body = refusal(reason);
  body["agentId"] = binding.agent_id;
  return body;
}

}  // namespace

bool is_known_permission(std::string_view name) {
  return name == kPermRead || name == kPermWrite || name == kPermExport || name == kPermDelete;
}

json::Value all_permissions_json() {
  return json::Value::array({kPermRead, kPermWrite, kPermExport, kPermDelete});
}

bool AgentBinding::allows_session(std::string_view session_id) const {
  return !allowed_sessions || contains(*allowed_sessions, session_id);
}

// The pointer leads into the variant itself, so it is valid only while the principal lives and
// `who` is not reassigned.
const AgentBinding* Principal::agent() const {
  const Agent* agent = std::get_if<Agent>(&who);
  return agent != nullptr ? &agent->binding : nullptr;
}

std::optional<std::vector<std::string>> Principal::allowed_sessions() const {
  const AgentBinding* binding = agent();
  if (binding == nullptr) return std::nullopt;
  return binding->allowed_sessions;
}

std::optional<Denial> require_permission(const Principal& principal, std::string_view permission,
                                         std::optional<std::string_view> session_id) {
  const AgentBinding* binding = principal.agent();
  if (binding == nullptr) return std::nullopt;
  if (!contains(binding->permissions, permission)) {
    json::Value body = agent_refusal(*binding, kReasonMissingPermission);
    body["required"] = permission;
    return deny(std::move(body));
  }
  // An absent session passes even for a session-scoped key; an operation that spans sessions
  // therefore needs require_corewide_permission. The empty text counts as given and is looked up
  // in the list.
  if (!session_id || binding->allows_session(*session_id)) return std::nullopt;
  json::Value body = agent_refusal(*binding, kReasonSessionNotAllowed);
  body["sessionId"] = *session_id;
  return deny(std::move(body));
}

std::optional<Denial> require_session_permission(const Principal& principal,
                                                 std::string_view permission,
                                                 std::string_view session_id) {
  return require_permission(principal, permission, session_id);
}

std::optional<Denial> require_corewide_permission(const Principal& principal,
                                                  std::string_view permission) {
  const AgentBinding* binding = principal.agent();
  // Tests that the list is present, not what it holds, so a key with an empty list is refused here
  // too.
  if (binding != nullptr && binding->allowed_sessions) {
    json::Value body = agent_refusal(*binding, kReasonCorewide);
    body["hint"] = kCorewideHint;
    return deny(std::move(body));
  }
  return require_permission(principal, permission, std::nullopt);
}

std::optional<Denial> require_session_or_corewide_permission(
    const Principal& principal, std::string_view permission,
    std::optional<std::string_view> session_id) {
  if (session_id) return require_permission(principal, permission, session_id);
  return require_corewide_permission(principal, permission);
}

std::optional<Denial> require_item_sessions(const Principal& principal,
                                            std::span<const json::Value> items) {
  const AgentBinding* binding = principal.agent();
  if (binding == nullptr || !binding->allowed_sessions) return std::nullopt;
  for (const json::Value& item : items) {
    const std::optional<std::string> session = body_session_id(item);
    // A skipped item does not end the scan: for a key limited to "A", the sessions 1 (a number)
    // and then "C" are refused at "C".
    if (!session || binding->allows_session(*session)) continue;
    json::Value body = agent_refusal(*binding, kReasonSessionNotAllowed);
    body["sessionId"] = *session;
    return deny(std::move(body));
  }
  return std::nullopt;
}

std::optional<std::string> body_session_id(const json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("sessionId");
  // The type test must come before get, which throws on a value that is not a string.
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Denial> require_entry_session(const Principal& principal, const EntrySession& entry,
                                            UnreadableSession unreadable) {
  const AgentBinding* binding = principal.agent();
  if (binding == nullptr || !binding->allowed_sessions) return std::nullopt;
  // Only the unreadable case depends on the route; a readable session outside the list gets
  // session_not_allowed either way.
  const std::string_view unresolvable = unreadable == UnreadableSession::kUnresolvable
                                            ? kReasonSessionUnresolvable
                                            : kReasonSessionNotAllowed;
  switch (entry.found) {
    case EntrySession::Found::kNowhere:
      return std::nullopt;
    case EntrySession::Found::kUnresolvable:
      return deny(refusal(unresolvable));
    case EntrySession::Found::kSession:
      if (binding->allows_session(entry.session_id)) return std::nullopt;
      return deny(refusal(kReasonSessionNotAllowed));
  }
  // Reached only when `found` holds none of the enumerators; such a value is refused rather than
  // let through.
  return deny(refusal(unresolvable));
}

std::optional<Denial> require_not_agent(const Principal& principal, std::string_view hint) {
  if (principal.agent() == nullptr) return std::nullopt;
  json::Value body = json::Value::object();
  body["error"] = kPermissionDenied;
  body["hint"] = hint;
  body["reason"] = kReasonOwnerOnly;
  return deny(std::move(body));
}

}  // namespace velk::access
