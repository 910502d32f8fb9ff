#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "access/agent_store.hpp"
#include "access/principal.hpp"
#include "base/time.hpp"

// Whether a presented secret belongs to one of a core's agent keys, and the permission
// vocabulary of old stores.
namespace velk::access {

// The legacy permission name, which stands for "read".
inline constexpr std::string_view kLegacySearchExclusion = "search_exclusion";

// "read", "write", "export", "delete" map to themselves and "search_exclusion" to "read"
// (exact, case-sensitive); any other text to none. The view refers to a static constant.
[[nodiscard]] std::optional<std::string_view> normalize_permission(std::string_view name);

// For each binding whose permissions are empty and whose scopes_legacy is not, sets permissions
// to the normalized legacy names in order (unknown ones left out, repeats kept) and counts it as
// changed, even when the new list is empty. scopes_legacy itself is kept. True when at least one
// binding changed.
[[nodiscard]] bool migrate_legacy_scopes(std::vector<AgentBinding>& bindings);

// The expiry test: true when `expires_at` is absent, or parses as an RFC 3339 date-time
// (timeutil::parse_rfc3339) that is not earlier than `now`, to the nanosecond. A text that does
// not parse never passes.
[[nodiscard]] bool expiry_passes(const std::optional<std::string>& expires_at,
                                 timeutil::Instant now);

// The bindings whose status is not exactly "revoked" and whose expiry passes at `now` (paused
// keys count; an unparsable expiry does not). The one-argument form uses the current time.
[[nodiscard]] std::uint64_t count_active_keys(const std::vector<AgentBinding>& bindings,
                                              timeutil::Instant now);
[[nodiscard]] std::uint64_t count_active_keys(const std::vector<AgentBinding>& bindings);

// The key of `store` that `secret` opens, at `now`: none when enforcement is off (the secret is
// then not even hashed); otherwise the first binding, in list order, whose key_hash equals the
// lowercase hex SHA-256 of the secret's bytes, whose status is exactly "active" and whose expiry
// passes. The digest comparison is a plain one: it compares digests, never secrets.
[[nodiscard]] std::optional<AgentBinding> match_agent_key(const CoreAgentStore& store,
                                                          std::string_view secret,
                                                          timeutil::Instant now);

// Verifies a Bearer secret presented to `core_id` (which must satisfy the core id rule): loads
// the core's store (load_agent_store; a missing file is the empty store, an unreadable one the
// closed store), migrates legacy scopes once and writes the store back when that changed
// something (a failed write is dropped with the warning "[agent-store] Migrated scopes of core {}
// not saved: {}"; the migrated snapshot is kept), then match_agent_key at the current time.
// Returns an independent copy of the binding, or none. Never fails; never logs the secret; never
// loads the core. Locks: the cache map, then the handle's read lock, then
// (only when a migration is due) its write lock, one at a time.
boost::asio::awaitable<std::optional<AgentBinding>> verify_agent_key(AgentStoresHandle cache,
                                                                     std::string core_id,
                                                                     std::string secret);

}  // namespace velk::access
