#include "runtimecfg/bridge.hpp"

#include <mutex>
#include <utility>

namespace velk::runtimecfg::bridge {

BridgeMap entries_for(const RuntimeOverrides& overrides, std::int64_t now) {
  BridgeMap entries;
  entries.reserve(kParamCount);
  for (const RuntimeParamDef& row : runtime_params()) {
    const auto stored = overrides.values.find(row.name);
    const std::uint64_t base =
        stored != overrides.values.end() ? stored->second : env_or_default(row.name);
    BridgeEntry entry{std::nullopt, base, base};
    if (auto temporary = overrides.diagnostics.find(row.name);
        temporary != overrides.diagnostics.end() && now < temporary->second.expires_at) {
      entry.expires_at = temporary->second.expires_at;
      entry.value = temporary->second.value;
    }
    entries.emplace(std::string(row.name), entry);
  }
  return entries;
}

void Bridge::publish(BridgeMap entries) {
  {
    std::unique_lock lock(mutex_);
    map_.swap(entries);
  }
  // `entries` now holds the previous map, freed here, outside the lock.
}

std::uint64_t Bridge::get(std::string_view name, std::int64_t now) {
  {
    std::shared_lock lock(mutex_);
    const auto it = map_.find(name);
    if (it == map_.end()) {
      lock.unlock();
      return env_or_default(name);
    }
    const BridgeEntry& entry = it->second;
    if (!entry.expires_at || now < *entry.expires_at) return entry.value;
  }
  // Expired. A publication may have replaced the entry since the read lock was released, so
  // the expiry is decided again on what the map holds now.
  std::unique_lock lock(mutex_);
  const auto it = map_.find(name);
  if (it == map_.end()) {
    lock.unlock();
    return env_or_default(name);
  }
  BridgeEntry& entry = it->second;
  if (entry.expires_at && now >= *entry.expires_at) {
    entry = BridgeEntry{std::nullopt, entry.fallback, entry.fallback};
  }
  return entry.value;
}

std::optional<BridgeEntry> Bridge::entry(std::string_view name) const {
  std::shared_lock lock(mutex_);
  const auto it = map_.find(name);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

Bridge& runtime_bridge() {
  // Never destroyed, so that lookups from threads still running at exit stay valid.
  static Bridge* const bridge = new Bridge();
  return *bridge;
}

void publish(const RuntimeOverrides& overrides, std::int64_t now) {
  runtime_bridge().publish(entries_for(overrides, now));
}

boost::asio::awaitable<void> sync_from_store(std::shared_ptr<RuntimeStore> store) {
  auto turn = co_await store->changes.lock();
  std::shared_ptr<const RuntimeOverrides> current = co_await snapshot(store);
  publish(*current, unix_now());
}

std::uint64_t get(std::string_view name) { return runtime_bridge().get(name, unix_now()); }

}  // namespace velk::runtimecfg::bridge
