#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "access/agent_store.hpp"
#include "base/json.hpp"
#include "rt/sync.hpp"
#include "runtimecfg/mod.hpp"
#include "tenant/core.hpp"
#include "wal/buffer.hpp"

// The one shared state of a running server, handed by reference count to the HTTP server, every
// request, the background tasks and the Ctrl+C task.
//
// Lock order (a task that holds several takes them in this order, and never waits for an earlier
// one while holding a later one):
//   1. a core id's load lock (tenant::CoreRegistry::load_locks), waited for only while no other
//      is held; a holder of `tenants` may take one by try_lock alone, which never waits;
//   2. `tenants`, the resident-core registry;
//   3. one core's lock (tenant::CoreHandle);
//   4. one core's idempotency cache (`idempotency`), one at a time: a store that sweeps another
//      core's cache only tries that lock and never waits for it. The map of caches has a short
//      lock of its own, which never waits for anything while held;
//   5. `wal_buffers`.
// The agent-store map comes before one core's agent store. The runtime settings store's locks
// and the settings bridge lock are never held together; the load-lock table's plain mutex is
// innermost and never held across a suspension. No registry lock is held while waiting for a
// load lock, nor during a core's disk load; a writer releases its core before it waits for its
// group commit; eviction holds the registry write lock while it write-locks and drops each
// evicted core, and writes it back afterwards holding only its load lock; deletion releases the
// core before it takes the registry write lock.
namespace velk::app {

namespace stdfs = std::filesystem;

// One remembered answer of a successful write.
struct IdempotencyEntry {
  std::uint64_t stored_at = 0;  // Unix ms when stored (0 for a clock before the epoch)
  json::Box answer;             // the write's new-entry answer
};

// The caller and the request's idempotency key as sent, within one core's cache. The caller
// ("owner", "anonymous" or "agent:" + key id) keeps one caller's key from replaying another's.
struct IdempotencyKey {
  std::string caller;
  std::string key;

  friend auto operator<=>(const IdempotencyKey&, const IdempotencyKey&) = default;
};

struct IdempotencyKeyHash {
  [[nodiscard]] std::size_t operator()(const IdempotencyKey& key) const noexcept;
};

// One core's remembered answers, also ordered by the time they were stored, so that the expired
// ones are found without looking at the others. Bounded by the answers its core stored within
// the TTL before the cache's last sweep (core_write::idempotency_sweep); emptied when its core
// is deleted.
//
// Invariant: every entry has exactly one place in the time order, at its own stored_at. Replacing
// an entry moves its place, so no place left over from an earlier answer can remove a later one.
class IdempotencyCache {
 public:
  IdempotencyCache() = default;
  // The time order points into the entries, so a copy would point into the original.
  IdempotencyCache(const IdempotencyCache&) = delete;
  IdempotencyCache& operator=(const IdempotencyCache&) = delete;

  // The entry under `key`, or null; valid until the cache next changes. O(1) on average.
  [[nodiscard]] const IdempotencyEntry* find(const IdempotencyKey& key) const;
  // Stores `entry` under `key`, replacing an earlier entry and its place in the time order.
  // O(1) on average when `entry` is stored no earlier than the latest entry, O(log n) otherwise.
  void assign(IdempotencyKey key, IdempotencyEntry entry);
  // Removes every entry stored at or before `cutoff_ms`; returns how many. O(1) on average for
  // each entry removed and nothing for those that stay.
  std::uint64_t erase_stored_through(std::uint64_t cutoff_ms);
  // Removes every entry; returns how many.
  std::uint64_t clear() noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

 private:
  // stored_at -> the key of the entry stored then, inside its node of entries_ (nodes never move,
  // not even when the table grows).
  using TimeOrder = std::multimap<std::uint64_t, const IdempotencyKey*>;
  struct Slot {
    IdempotencyEntry entry;
    TimeOrder::iterator place;
  };

  // Hashed rather than ordered: a writer that sends a fresh key with every request looks its key
  // up and stores it under its core's lock, where a walk down a tree of a minute's keys (a cache
  // miss at every level) held the lock longer than the rest of the append's bookkeeping.
  std::unordered_map<IdempotencyKey, Slot, IdempotencyKeyHash> entries_;
  TimeOrder by_time_;
};

// The idempotency caches of all cores, one per core id, each behind its own lock, so that keyed
// writes of different cores never wait for each other. They live here rather than in the core so
// that a core's answers outlive its eviction. A cache, once made for an id, stays for the life of
// the state (a deleted core's is emptied in place), so whoever found one never writes into a cache
// that nobody else can see. Bounded by the core ids that stored an answer. The map's own lock is
// held only to find or make one cache, to pick the next one to sweep, or to count the entries.
class IdempotencyCaches {
 public:
  using Locked = rt::AsyncMutex<IdempotencyCache>;

  IdempotencyCaches() = default;
  IdempotencyCaches(const IdempotencyCaches&) = delete;
  IdempotencyCaches& operator=(const IdempotencyCaches&) = delete;

  // The cache of `core_id`, made empty when there is none; valid as long as this object.
  [[nodiscard]] Locked& of(std::string_view core_id);
  // The cache of `core_id`, or null when none was made.
  [[nodiscard]] Locked* find(std::string_view core_id);
  // The next cache in id order after the one this returned last (from the first again after the
  // last), passing over `except_core_id`; null when there is no other.
  [[nodiscard]] Locked* next_to_sweep(std::string_view except_core_id);
  // Adds `delta` (what one change made under one cache's lock added minus what it removed) to the
  // number of entries over all caches and stores that number into `gauge` under the same lock,
  // so that the gauge never shows an older total than the last change. Returns the number.
  std::uint64_t count(std::int64_t delta, std::atomic<std::uint64_t>& gauge);

 private:
  std::mutex mutex_;
  std::map<std::string, Locked, std::less<>> caches_;
  std::string last_swept_;
  std::uint64_t total_ = 0;
};

// Fields in the order of construction. Never moved after construction; no field is reassigned,
// only the contents behind the locks change. The shared-handle fields may be cloned and held
// without the whole state.
// When a message write last arrived, from any task and without a lock, so that reads can make way
// for writes while writes arrive and keep their own speed while none do.
class WriteActivity {
 public:
  // How long after a write's arrival writes count as arriving.
  static constexpr std::chrono::milliseconds kRecent{100};

  void note() noexcept;
  [[nodiscard]] bool recent() const noexcept;

 private:
  // steady_clock nanoseconds of the last arrival; none yet at first.
  std::atomic<std::int64_t> last_ns_{std::numeric_limits<std::int64_t>::min()};
};

struct AppState {
  // The data directory, unchanged (it may be relative or empty).
  const stdfs::path base_dir;
  // The resident cores with their load locks, holding their own copy of base_dir. A shared
  // handle, so the tenant functions that take it need nothing of this record.
  const tenant::RegistryHandle tenants;
  // Notify-all without memory: wakes the tasks waiting at the moment of the notification.
  const std::shared_ptr<rt::Notify> shutdown;
  // The per-core group-commit buffers, each with the directories its flushes write to.
  const wal::buffer::WalBuffers wal_buffers;
  // Answers of recent keyed writes, one cache per core id.
  IdempotencyCaches idempotency;
  // Message writes, noted as they arrive.
  WriteActivity write_activity;
  // The agent-key stores of the cores, loaded on first use, with their own copy of base_dir.
  const access::AgentStoresHandle agent_stores;
  // The runtime-setting overrides and their file base_dir/"kernel-runtime-config.json".
  const std::shared_ptr<runtimecfg::RuntimeStore> runtime_store;

  // AppState::new: creates the data directory with its parents (a failure is only logged, as the
  // warning "[Velk] Data directory not created: {error}" of velk_core::app), builds the empty
  // registry, buffers and caches, and loads the runtime settings file (a missing or unusable file
  // gives empty overrides, silently). Never fails. Blocking: one directory creation and one file
  // read on the calling thread, so call it once before serving. Does not publish the settings
  // bridge.
  [[nodiscard]] static std::shared_ptr<AppState> create(stdfs::path base_dir);

  AppState(stdfs::path base_dir, std::shared_ptr<runtimecfg::RuntimeStore> store);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

using AppStateHandle = std::shared_ptr<AppState>;

}  // namespace velk::app
