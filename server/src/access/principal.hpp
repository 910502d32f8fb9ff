#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"

// Who is calling a core, and what that caller may do there. Everything here is a pure function
// of the principal: no lock, no file, no core.
namespace velk::access {

// The four permission names, compared byte for byte. Their order here is the order wherever the
// whole list is given.
inline constexpr std::string_view kPermRead = "read";
inline constexpr std::string_view kPermWrite = "write";
inline constexpr std::string_view kPermExport = "export";
inline constexpr std::string_view kPermDelete = "delete";

// True for exactly "read", "write", "export" and "delete" (case-sensitive; the legacy name
// "search_exclusion" is not one of them).
[[nodiscard]] bool is_known_permission(std::string_view name);

// The JSON array ["read","write","export","delete"], in that order.
[[nodiscard]] json::Value all_permissions_json();

// The key statuses; only "active" verifies.
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusRevoked = "revoked";

// One agent key of a core, as agents.json holds it.
struct AgentBinding {
  std::string key_id;    // "ak-" and 16 lowercase hex digits
  std::string agent_id;  // the agent that holds the key
  std::string key_hash;  // lowercase hex SHA-256 of the secret; the secret itself is never kept
  std::string name;
  std::vector<std::string> permissions;
  std::vector<std::string> scopes_legacy;  // read from old files, never written
  // Absent: every session of the core. Present (even empty): only the listed session ids.
  std::optional<std::vector<std::string>> allowed_sessions;
  std::string status;  // "active", "paused", "revoked"; any other text is kept and never verifies
  std::string created_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> last_used_at;  // kept as read; nothing sets it

  // True when allowed_sessions is absent, else when `session_id` is one of its entries (an empty
  // list allows no session, the empty id included).
  [[nodiscard]] bool allows_session(std::string_view session_id) const;

  friend bool operator==(const AgentBinding&, const AgentBinding&) = default;
};

// The caller of one request, resolved once by the router and owned by the request.
struct Principal {
  // The request carries the owner credential.
  struct Owner {
    friend bool operator==(const Owner&, const Owner&) = default;
  };
  // Not the owner, and no accepted agent key, on a core whose enforcement is off.
  struct Anonymous {
    friend bool operator==(const Anonymous&, const Anonymous&) = default;
  };
  // A verified agent key: a copy of its binding taken at verification, not updated afterwards.
  struct Agent {
    AgentBinding binding;
    friend bool operator==(const Agent&, const Agent&) = default;
  };

  // Always built explicitly by the router: `Principal{Principal::Agent{binding}}`.
  std::variant<Anonymous, Owner, Agent> who;

  [[nodiscard]] bool is_owner() const { return std::holds_alternative<Owner>(who); }
  // The binding of an agent principal; nullptr for the owner and an anonymous caller.
  [[nodiscard]] const AgentBinding* agent() const;
  // A copy of the agent's allowed-session list when it has one (possibly empty); none for the
  // owner, an anonymous caller and an agent key valid for every session.
  [[nodiscard]] std::optional<std::vector<std::string>> allowed_sessions() const;

  friend bool operator==(const Principal&, const Principal&) = default;
};

// A refused check: the status to answer with (always 403) and the error body.
struct Denial {
  std::uint16_t status = 403;
  json::Box body;
};

// The reasons of a refusal, under "reason".
inline constexpr std::string_view kReasonMissingPermission = "missing_permission";
inline constexpr std::string_view kReasonSessionNotAllowed = "session_not_allowed";
inline constexpr std::string_view kReasonSessionUnresolvable = "session_unresolvable";
inline constexpr std::string_view kReasonCorewide = "session_scoped_key_corewide";
inline constexpr std::string_view kReasonOwnerOnly = "owner_only";

// The owner and an anonymous caller pass. An agent without `permission` in its list is refused
// {"agentId","error":"PERMISSION_DENIED","reason":"missing_permission","required"}; then, when
// `session_id` is given and the key is session-scoped without it, {"agentId","error":
// "PERMISSION_DENIED","reason":"session_not_allowed","sessionId"}. The permission is tested
// first, so a missing permission never mentions the session.
[[nodiscard]] std::optional<Denial> require_permission(const Principal& principal,
                                                       std::string_view permission,
                                                       std::optional<std::string_view> session_id);

// require_permission with the session always given (an absent query parameter is the empty
// text, which no session list holds).
[[nodiscard]] std::optional<Denial> require_session_permission(const Principal& principal,
                                                               std::string_view permission,
                                                               std::string_view session_id);

// For operations with no view limited to some sessions: a session-scoped agent key (list present,
// even empty) is refused {"agentId","error":"PERMISSION_DENIED","hint":"this operation has no
// session-partial view; session-scoped keys cannot access it","reason":
// "session_scoped_key_corewide"} before its permissions are looked at; anyone else gets
// require_permission without a session.
[[nodiscard]] std::optional<Denial> require_corewide_permission(const Principal& principal,
                                                                std::string_view permission);

// For a write that may name its session (a body's "sessionId"): with a session, that session
// must be allowed (require_permission); a write naming none is a core-wide write
// (require_corewide_permission), so a session-scoped key cannot act outside its sessions, for
// example through a generated session id.
[[nodiscard]] std::optional<Denial> require_session_or_corewide_permission(
    const Principal& principal, std::string_view permission,
    std::optional<std::string_view> session_id);

// The session check of a batch write, after its write permission: only an agent is examined.
// Each item, in order, that is an object with a string "sessionId" must name a session the key
// allows; the first that does not is refused as require_permission refuses a session
// ({"agentId","error":"PERMISSION_DENIED","reason":"session_not_allowed","sessionId"}). Items
// without a string "sessionId" are not examined: the batch reports them as failed items.
[[nodiscard]] std::optional<Denial> require_item_sessions(const Principal& principal,
                                                          std::span<const json::Value> items);

// The body's "sessionId" when the body is an object holding it as a JSON string; none otherwise.
[[nodiscard]] std::optional<std::string> body_session_id(const json::Value& body);

// What looking up the session of an existing entry (for restriction or deletion) found.
struct EntrySession {
  enum class Found : std::uint8_t {
    kNowhere,       // no entry with that hash: the route answers its own not-found
    kSession,       // found, with the session id below (empty for a window record without one)
    kUnresolvable,  // found in a twig line whose session could not be read or is empty
  };
  Found found = Found::kNowhere;
  std::string session_id;
};

// How an entry-session check refuses an entry whose session could not be read. A route that
// changes the entry names the cause (session_unresolvable); a lookup refuses it as it refuses an
// entry of another session (session_not_allowed), so that its answer tells nothing about an
// entry the key may not see.
enum class UnreadableSession : std::uint8_t { kUnresolvable, kNotAllowed };

// The entry-session check that follows the route's permission check. Only a session-scoped
// agent is examined: an entry found nowhere passes; an unresolvable one is refused
// {"error":"PERMISSION_DENIED","reason":"session_unresolvable"}, or with "session_not_allowed"
// under UnreadableSession::kNotAllowed; a session outside the list (the empty session of a window
// record included, unless the list holds the empty text) {"error":"PERMISSION_DENIED","reason":
// "session_not_allowed"} (no further keys in either). Everyone else passes without looking.
[[nodiscard]] std::optional<Denial> require_entry_session(const Principal& principal,
                                                          const EntrySession& entry,
                                                          UnreadableSession unreadable);

// The owner-only rule of the maintenance routes: an agent is refused {"error":
// "PERMISSION_DENIED","hint": hint,"reason":"owner_only"}; the owner and an anonymous caller pass.
[[nodiscard]] std::optional<Denial> require_not_agent(const Principal& principal,
                                                      std::string_view hint);

}  // namespace velk::access
