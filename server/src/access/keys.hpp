#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "access/agent_store.hpp"
#include "access/principal.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

// The owner's operations on a core's agent keys: list, count, create, change one key, act on
// all keys of one agent. Request parsing and validation belong to the routes; these take parsed
// values. Every change runs under the core's store write lock from copying the bindings to
// replacing the snapshot, and the snapshot is replaced only after agents.json was written, so
// memory and file stay equal. None of them loads the core.
namespace velk::access {

inline constexpr std::string_view kKeyIdPrefix = "ak-";

// ---- Key material ----

// Base64 with the URL-safe alphabet ("-" and "_") and no "=" padding.
[[nodiscard]] std::string encode_base64url(std::span<const std::uint8_t> bytes);

// A key secret: 32 bytes of os_random_bytes in encode_base64url, 43 characters. Fails as
// os_random_bytes; there is no weaker fallback.
[[nodiscard]] Result<std::string> new_key_secret();

// "ak-" followed by random_hex_id(): 19 characters. Fails as os_random_bytes.
[[nodiscard]] Result<std::string> new_key_id();

// ---- Views ----

// One element of the key listing: {agentId, allowedSessions (array or null), createdAt,
// expiresAt (text or null), keyId, name, permissions, status}. Never the hash, the secret,
// scopes_legacy or last_used_at.
[[nodiscard]] json::Value key_view(const AgentBinding& binding);

// The usage view of a core's store.
struct EnforcementStatus {
  std::uint64_t active_bindings = 0;  // count_active_keys at the time of the call
  bool enforcement_active = false;
  // agents.json exists but could not be read (the store is closed); not part of the view.
  bool store_unreadable = false;
};

// {"activeBindings": n, "enforcementActive": flag}.
[[nodiscard]] json::Value to_value(const EnforcementStatus& status);

// ---- Failures of the changing operations ----

enum class KeyOpFailure : std::uint8_t {
  kKeyNotFound,      // text "KEY_NOT_FOUND"
  kUnknownAction,    // text "UNKNOWN_ACTION"
  kStoreUnreadable,  // the core's agents.json is unreadable; nothing may replace it
  kSaveFailed,       // writing agents.json failed; the text is the write's error
  kRandomFailed,     // the OS random generator failed; nothing was changed (answer 500)
};

struct KeyOpError {
  KeyOpFailure kind = KeyOpFailure::kSaveFailed;
  std::string text;
};

template <class T>
using KeyOpResult = tl::expected<T, KeyOpError>;

// ---- Reading ----

// The core's bindings in store order (map them with key_view). A core without agents.json has
// none. Locks: the cache map, then the store's read lock.
boost::asio::awaitable<std::vector<AgentBinding>> list_keys(AgentStoresHandle cache,
                                                            std::string core_id);

// The core's usage view. Locks: as list_keys.
boost::asio::awaitable<EnforcementStatus> enforcement_status(AgentStoresHandle cache,
                                                             std::string core_id);

// ---- Creating ----

struct NewKey {
  std::string agent_id;                  // non-empty (checked by the route)
  std::string name;                      // may be empty
  std::vector<std::string> permissions;  // known names, in request order, duplicates kept
  std::optional<std::vector<std::string>> allowed_sessions;
  std::optional<std::string> expires_at;  // stored unchecked
};

struct CreatedKey {
  AgentBinding binding;
  std::string secret;  // returned once to the owner; only its hash is stored
};

// key_view(created.binding) plus "secret".
[[nodiscard]] json::Value created_key_answer(const CreatedKey& created);

// Appends a new active key (fresh id and secret, created_at now, no scopes_legacy, no
// last_used_at) and saves the store, enforcement_active unchanged. Failures: kStoreUnreadable,
// kRandomFailed (nothing saved), kSaveFailed (the cache keeps the old bindings). Does not check
// that the core exists. Locks: the cache map, then the store's write lock.
boost::asio::awaitable<KeyOpResult<CreatedKey>> create_key(AgentStoresHandle cache,
                                                           std::string core_id, NewKey key);

// ---- Changing one key ----

// The field update of a key; a member left unset leaves that field alone.
struct KeyFieldUpdate {
  std::optional<bool> enabled = std::nullopt;  // true: "active", false: "paused"
  // Set: the expiry becomes the inner value (none clears it).
  std::optional<std::optional<std::string>> expires_at = std::nullopt;
  std::optional<std::vector<std::string>> permissions = std::nullopt;
  // Set: the session list becomes the inner value (none: every session allowed).
  std::optional<std::optional<std::vector<std::string>>> allowed_sessions = std::nullopt;

  [[nodiscard]] bool empty() const {
    return !enabled && !expires_at && !permissions && !allowed_sessions;
  }
};

struct KeyUpdateAnswer {
  std::string action;  // the action given, or "update"
  std::string key_id;
  std::optional<std::string> secret;  // rotation only
};

// {"action", "keyId"} and, for a rotation, "secret".
[[nodiscard]] json::Value to_value(const KeyUpdateAnswer& answer);

// Finds the key `key_id` (else kKeyNotFound), applies `action` when given ("pause", "unpause",
// "revoke": status revoked and expires_at now, "rotate": new secret and hash, created_at now,
// status active, and the field update is then skipped; any other text kUnknownAction with
// nothing saved), then the field update, and saves. Failures also kStoreUnreadable,
// kRandomFailed (rotation; nothing saved) and kSaveFailed. Locks: as create_key.
boost::asio::awaitable<KeyOpResult<KeyUpdateAnswer>> update_key(AgentStoresHandle cache,
                                                                std::string core_id,
                                                                std::string key_id,
                                                                std::optional<std::string> action,
                                                                KeyFieldUpdate update);

// ---- Acting on all keys of an agent ----

struct AgentActionAnswer {
  std::string action;
  std::uint64_t affected = 0;
  std::string agent_id;
};

// {"action", "affected", "agentId"}.
[[nodiscard]] json::Value to_value(const AgentActionAnswer& answer);

// "pause" (status paused), "resume" (active) or "remove" (revoked, expires_at now) on every key
// of `agent_id` that is not revoked, then saves the store (also when none changed, which may
// create the core's agents.json). Any other action is kUnknownAction and nothing is saved,
// whether or not the agent has keys. Failures also kStoreUnreadable and kSaveFailed. Locks: as
// create_key.
boost::asio::awaitable<KeyOpResult<AgentActionAnswer>> apply_agent_action(AgentStoresHandle cache,
                                                                          std::string core_id,
                                                                          std::string agent_id,
                                                                          std::string action);

}  // namespace velk::access
