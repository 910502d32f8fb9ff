#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "runtimecfg/mod.hpp"

// The process-wide bridge: the effective value of every runtime setting, published from the
// store, so that any component can look a setting up by name at each use without touching the
// store. Until the first publication every lookup falls through to env_or_default().
namespace velk::runtimecfg::bridge {

struct BridgeEntry {
  std::optional<std::int64_t> expires_at;  // only while a temporary override is in force
  std::uint64_t value = 0;                 // the value answered
  std::uint64_t fallback = 0;              // takes over at expiry; equals value without expires_at

  friend bool operator==(const BridgeEntry&, const BridgeEntry&) = default;
};

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

using BridgeMap = std::unordered_map<std::string, BridgeEntry, NameHash, std::equal_to<>>;

// The ten entries for `overrides` at `now`: base is the stored override, else env_or_default();
// an unexpired temporary override gives {its expiry, its value, base}, otherwise {none, base,
// base}. Names outside the table get no entry. Reads the environment.
[[nodiscard]] BridgeMap entries_for(const RuntimeOverrides& overrides, std::int64_t now);

// A map of settings behind a blocking read/write lock that is held only for the map access,
// never across a wait, a file-system call or an environment read. Thread-safe.
class Bridge {
 public:
  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Replaces the whole map in one write-locked swap; the old map is freed after the lock.
  void publish(BridgeMap entries);

  // The value of `name` at `now` (Unix seconds): env_or_default() when there is no entry (outside
  // the lock; 0 for a name outside the table); the fallback when the entry's temporary override
  // has expired (now >= expires_at), which turns the entry into a plain one holding the fallback;
  // else the entry's value. An expiry never overwrites an entry published after it was seen.
  [[nodiscard]] std::uint64_t get(std::string_view name, std::int64_t now);

  // The entry of `name` as it stands, for diagnostics and tests.
  [[nodiscard]] std::optional<BridgeEntry> entry(std::string_view name) const;

 private:
  mutable std::shared_mutex mutex_;
  BridgeMap map_;
};

// The process-wide bridge, created empty on first use and never destroyed.
[[nodiscard]] Bridge& runtime_bridge();

// runtime_bridge().publish(entries_for(overrides, now)).
void publish(const RuntimeOverrides& overrides, std::int64_t now);

// Publishes the store's current overrides at the current time into runtime_bridge(). Never
// fails. Locks: the store's `changes`, within it the store's `overrides` (read, released), then
// the bridge lock.
boost::asio::awaitable<void> sync_from_store(std::shared_ptr<RuntimeStore> store);

// The effective value of a setting now: runtime_bridge().get(name, unix_now()). Never fails; 0
// for a name outside the table. The lookup every consumer calls at each use.
[[nodiscard]] std::uint64_t get(std::string_view name);

}  // namespace velk::runtimecfg::bridge
