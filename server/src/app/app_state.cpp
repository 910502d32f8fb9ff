/*
 * Keeps the remembered answers of keyed writes, notes when writes arrive and builds the shared
 * state. An answer cache pairs a hash table for lookup with a time index that points at the
 * table's keys, so storing, expiring and clearing must change both together. The set of caches
 * finds one under its own short lock and returns it unlocked; the caller then locks that cache.
 */
#include "app/app_state.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "fs/fs.hpp"
#include "tenant/registry.hpp"

namespace velk::app {

std::size_t IdempotencyKeyHash::operator()(const IdempotencyKey& key) const noexcept {
  const std::hash<std::string_view> hash;
  const std::size_t caller = hash(key.caller);
  // The usual mix of two hashes into one, so that swapping the texts changes the result.
  return hash(key.key) ^ (caller + 0x9e3779b97f4a7c15ULL + (caller << 6) + (caller >> 2));
}

const IdempotencyEntry* IdempotencyCache::find(const IdempotencyKey& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second.entry;
}

void IdempotencyCache::assign(IdempotencyKey key, IdempotencyEntry entry) {
  const auto [it, inserted] = entries_.try_emplace(std::move(key));
  Slot& slot = it->second;
  // The old place must go before slot.place is overwritten, as that iterator is the only direct
  // handle to it.
  if (!inserted) by_time_.erase(slot.place);
  // Answers are stored in clock order but for a clock set back, so the end is nearly always the
  // place, and a hint that is right costs no walk down the tree.
  slot.place = by_time_.emplace_hint(by_time_.end(), entry.stored_at, &it->first);
  slot.entry = std::move(entry);
}

std::uint64_t IdempotencyCache::erase_stored_through(std::uint64_t cutoff_ms) {
  std::uint64_t removed = 0;
  // Times ascend, so the first one past the cutoff ends the loop: with 90, 100 and 101 and a
  // cutoff of 100, two entries go.
  for (auto it = by_time_.begin(); it != by_time_.end() && it->first <= cutoff_ms;) {
    // The entry goes first, while its key can still be read through the index. That pointer then
    // dangles until the next line drops it unread.
    entries_.erase(entries_.find(*it->second));
    it = by_time_.erase(it);
    ++removed;
  }
  return removed;
}

std::uint64_t IdempotencyCache::clear() noexcept {
  const std::uint64_t removed = entries_.size();
  by_time_.clear();
  entries_.clear();
  return removed;
}

IdempotencyCaches::Locked& IdempotencyCaches::of(std::string_view core_id) {
  const std::lock_guard lock(mutex_);
  // The map compares views directly, so a string is built only for a new id. Its nodes never move,
  // so the reference stays good after the lock is released.
  if (const auto it = caches_.find(core_id); it != caches_.end()) return it->second;
  return caches_.try_emplace(std::string(core_id)).first->second;
}

IdempotencyCaches::Locked* IdempotencyCaches::find(std::string_view core_id) {
  const std::lock_guard lock(mutex_);
  const auto it = caches_.find(core_id);
  return it == caches_.end() ? nullptr : &it->second;
}

IdempotencyCaches::Locked* IdempotencyCaches::next_to_sweep(std::string_view except_core_id) {
  const std::lock_guard lock(mutex_);
  auto it = caches_.upper_bound(last_swept_);
  // Two turns are enough because at most one id is passed over. With a, b and c, b swept last and
  // c excepted, the first turn skips c and the second wraps round to a.
  for (int turn = 0; turn < 2; ++turn, ++it) {
    if (it == caches_.end()) it = caches_.begin();
    if (it == caches_.end()) return nullptr;
    if (it->first != except_core_id) {
      last_swept_ = it->first;
      return &it->second;
    }
  }
  return nullptr;
}

std::uint64_t IdempotencyCaches::count(std::int64_t delta, std::atomic<std::uint64_t>& gauge) {
  const std::lock_guard lock(mutex_);
  // The total is unsigned, so a negative delta is taken off by its size: 10 with -3 gives 7. A
  // delta must never remove more than was counted, or the total wraps.
  total_ = delta < 0 ? total_ - static_cast<std::uint64_t>(-delta)
                     : total_ + static_cast<std::uint64_t>(delta);
  gauge.store(total_, std::memory_order_relaxed);
  return total_;
}

namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void WriteActivity::note() noexcept { last_ns_.store(steady_ns(), std::memory_order_relaxed); }

bool WriteActivity::recent() const noexcept {
  const std::int64_t last = last_ns_.load(std::memory_order_relaxed);
  // The starting mark is tested first, because subtracting the smallest 64-bit value from the
  // current time would overflow.
  return last != std::numeric_limits<std::int64_t>::min() &&
         steady_ns() - last <= std::chrono::nanoseconds(kRecent).count();
}

// The parameter is moved into base_dir first, so the later initializers read the member and depend
// on its being declared before them.
AppState::AppState(stdfs::path dir, std::shared_ptr<runtimecfg::RuntimeStore> store)
    : base_dir(std::move(dir)),
      tenants(tenant::make_registry(base_dir)),
      shutdown(std::make_shared<rt::Notify>()),
      wal_buffers(wal::buffer::make_wal_buffers()),
      agent_stores(std::make_shared<access::AgentStoreCache>(base_dir)),
      runtime_store(std::move(store)) {}

std::shared_ptr<AppState> AppState::create(stdfs::path base_dir) {
  // The settings file is read only after its directory exists, so a fresh directory never looks
  // like an unreadable one.
  if (!base_dir.empty()) {
    const Status made = fs::ensure_dir_now(base_dir);
    if (!made) {
      log::get("velk_core::app")->warn("[Velk] Data directory not created: {}", made.error().text);
    }
  }
  std::shared_ptr<runtimecfg::RuntimeStore> store = runtimecfg::open_store(base_dir);
  return std::make_shared<AppState>(std::move(base_dir), std::move(store));
}

}  // namespace velk::app
