/*
 * Decides whether a presented secret opens one of a core's agent keys. verify_agent_key takes the
 * core's snapshot under a read lock, upgrades bindings that carry only legacy scopes under a write
 * lock, and hands the resulting snapshot to match_agent_key. The expiry test is shared by matching
 * and counting, so both judge a key's lifetime alike.
 */
#include "access/verify.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/log.hpp"
#include "crypto/sha256.hpp"

namespace velk::access {
namespace {

constexpr auto logger = &velk::log::logger<"velk_core::access">;

bool needs_migration(const AgentBinding& binding) {
  return binding.permissions.empty() && !binding.scopes_legacy.empty();
}

timeutil::Instant current_instant() { return timeutil::to_instant(timeutil::now()); }

}  // namespace

std::optional<std::string_view> normalize_permission(std::string_view name) {
  for (const std::string_view known : {kPermRead, kPermWrite, kPermExport, kPermDelete}) {
    if (name == known) return known;
  }
  if (name == kLegacySearchExclusion) return kPermRead;
  return std::nullopt;
}

bool migrate_legacy_scopes(std::vector<AgentBinding>& bindings) {
  bool changed = false;
  for (AgentBinding& binding : bindings) {
    if (!needs_migration(binding)) continue;
    std::vector<std::string> mapped;
    mapped.reserve(binding.scopes_legacy.size());
    for (const std::string& legacy : binding.scopes_legacy) {
      if (const auto name = normalize_permission(legacy)) mapped.emplace_back(*name);
    }
    binding.permissions = std::move(mapped);
    changed = true;
  }
  return changed;
}

bool expiry_passes(const std::optional<std::string>& expires_at, timeutil::Instant now) {
  if (!expires_at) return true;
  const std::optional<timeutil::Instant> expiry = timeutil::parse_rfc3339(*expires_at);
  return expiry && *expiry >= now;
}

std::uint64_t count_active_keys(const std::vector<AgentBinding>& bindings, timeutil::Instant now) {
  return static_cast<std::uint64_t>(
      std::count_if(bindings.begin(), bindings.end(), [now](const AgentBinding& b) {
        // Looser than the test in match_agent_key: a paused key is counted here but opens nothing
        // there.
        return b.status != kStatusRevoked && expiry_passes(b.expires_at, now);
      }));
}

std::uint64_t count_active_keys(const std::vector<AgentBinding>& bindings) {
  return count_active_keys(bindings, current_instant());
}

std::optional<AgentBinding> match_agent_key(const CoreAgentStore& store, std::string_view secret,
                                            timeutil::Instant now) {
  if (!store.enforcement_active) return std::nullopt;
  const std::string digest = crypto::sha256_hex_fmt(secret);
  for (const AgentBinding& binding : store.bindings) {
    // A binding that fails on status or expiry does not end the search, so a revoked key cannot
    // hide a later active one with the same digest.
    if (binding.key_hash == digest && binding.status == kStatusActive &&
        expiry_passes(binding.expires_at, now)) {
      return binding;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<AgentBinding>> verify_agent_key(AgentStoresHandle cache,
                                                                     std::string core_id,
                                                                     std::string secret) {
  // Copied out first, because the cache handle is moved away on the next line and the save below
  // still needs the path.
  const stdfs::path base_dir = cache->base_dir;
  AgentStoreHandle handle = co_await load_agent_store(std::move(cache), core_id);
  std::shared_ptr<const CoreAgentStore> snapshot;
  bool migrate = false;
  {
    // The block ends the read lock before the write lock is requested; asking for it while still
    // holding this one would wait on itself.
    auto slot = co_await handle->read();
    snapshot = slot->snapshot;
    // An unreadable store is left out, since saving it would replace the damaged file's content.
    migrate = !slot->unreadable &&
              std::any_of(snapshot->bindings.begin(), snapshot->bindings.end(), needs_migration);
  }
  if (migrate) {
    auto slot = co_await handle->write();
    // Another verification may have migrated the snapshot while this one waited.
    CoreAgentStore copy = *slot->snapshot;
    if (migrate_legacy_scopes(copy.bindings)) {
      Status saved = co_await persist_agent_store(base_dir, core_id, copy);
      // The migrated view is right whether or not it reached the disk; the file keeps its old
      // content until the next successful write.
      if (!saved) {
        logger()->warn("[agent-store] Migrated scopes of core {} not saved: {}", core_id,
                       saved.error().text);
      }
      // Only the pointer is replaced, so a task still holding the old snapshot keeps a consistent
      // store.
      slot->snapshot = std::make_shared<const CoreAgentStore>(std::move(copy));
    }
    // Taken even when this task changed nothing, as another may have replaced the snapshot between
    // the two locks.
    snapshot = slot->snapshot;
  }
  // The clock is read after all the waiting, so a key that expired meanwhile is refused.
  co_return match_agent_key(*snapshot, secret, current_instant());
}

}  // namespace velk::access
