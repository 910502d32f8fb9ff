#include "tenant/evict.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "envcfg/envcfg.hpp"
#include "perf/histogram.hpp"
#include "perf/registry.hpp"
#include "runtimecfg/bridge.hpp"
#include "runtimecfg/mod.hpp"
#include "search/full/index_log.hpp"
#include "search/full/persist.hpp"
#include "tenant/registry.hpp"

namespace velk::tenant {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto logger = &velk::log::logger<"velk_core::tenant">;

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t now_ms(const EvictionContext& context) {
  return context.clock != nullptr ? context.clock() : wall_clock_ms();
}

// floor(value * pct / 100) without overflow.
std::uint64_t percent_of(std::uint64_t value, std::uint64_t pct) {
  return value / 100 * pct + value % 100 * pct / 100;
}

// What the persist phase writes for one evicted core, taken under its write lock.
struct EvictionRecord {
  std::string core_id;
  TenantState state;
  std::vector<search::full::FsiDoc> pending_fsi_docs;
  search::full::FullIndexHandle full_index;
  stdfs::path core_dir;
  search::window::dir_guard::DirGuard dir_guard;
};

// Whether the core's group-commit buffer holds anything unfinished. Locks: wal_buffers.
asio::awaitable<bool> buffer_busy(wal::buffer::WalBuffers buffers, std::string core_id) {
  if (!buffers) co_return false;
  auto map = co_await buffers->lock();
  const auto it = map->find(core_id);
  co_return it != map->end() &&
      (!it->second.empty() || it->second.flushing || it->second.failed.has_value());
}

// A core taken for eviction, with its id's load lock, held until its write-back has ended so
// that the next load of the id reads what the eviction wrote. Members in this order, so the guard
// is released before the lock it belongs to can go.
struct TakenCore {
  EvictionRecord record;
  LoadLockHandle load_lock;
  LoadLock::Guard loading;
};

// Takes the id's load lock without waiting (a request holding it may be waiting for the registry
// lock that the caller holds, and a load of the id may be running: the core stays for this pass),
// then, with the core's write lock tried in the same way (a core someone holds or waits for is in
// use and stays too), checks that nothing is left unfinished and takes its record, marking
// it evicted. Its buffer was flushed before the caller took the registry lock, since a flush waits
// for a sync that no request for any core should wait behind. Nothing when the core must stay
// resident.
asio::awaitable<std::optional<TakenCore>> take_for_eviction(CoreRegistry& registry,
                                                            std::string core_id,
                                                            EvictionContext context) {
  const auto found = registry.cores.find(core_id);
  if (found == registry.cores.end()) co_return std::nullopt;
  CoreHandle handle = found->second;

  {
    std::optional<CoreLock::ReadGuard> core = handle->try_read();
    if (!core || !eviction_allowed(**core)) co_return std::nullopt;
  }
  LoadLockHandle load_lock = registry.load_locks->get(core_id);
  std::optional<LoadLock::Guard> loading = load_lock->try_lock();
  if (!loading) co_return std::nullopt;

  std::optional<CoreLock::WriteGuard> locked = handle->try_write();
  if (!locked) co_return std::nullopt;
  CoreLock::WriteGuard& core = *locked;
  if (!eviction_allowed(*core)) co_return std::nullopt;
  // A writer may have queued more since the flush; it holds the core's write lock when it
  // queues, so under this lock the buffer can only drain, never grow.
  const bool busy = co_await buffer_busy(context.buffers, core_id);
  if (busy) {
    logger()->debug("[tenant] Eviction of {} deferred: group commit pending", core_id);
    co_return std::nullopt;
  }
  EvictionRecord record{core_id,
                        core->state.clone(),
                        std::move(core->indexes.pending_fsi_docs),
                        core->indexes.full_index,
                        core->paths.root,
                        core->dir_guard};
  core->indexes.pending_fsi_docs.clear();
  core->writes.evicted = true;
  core->indexes.fsi_dirty = false;
  core->indexes.fsi_log_pending = false;
  co_return TakenCore{std::move(record), std::move(load_lock), std::move(*loading)};
}

// Errors are dropped: the WAL and the twig files are the truth for the next load.
asio::awaitable<void> write_back(EvictionRecord record, EvictionWriters writers) {
  if (writers.state != nullptr) {
    Status written = co_await writers.state(record.core_dir, std::move(record.state));
    if (!written) {
      logger()->warn("[tenant] Eviction write-back of state.json failed for {}: {}", record.core_id,
                     written.error().text);
    }
  }
  // The saved index takes the pending documents too; the log gets them all the same, so that a
  // failure of either write leaves them recorded by the other.
  const bool saves_index =
      writers.full_index != nullptr && record.full_index && !record.full_index->inverted.empty();
  std::vector<search::full::FsiDoc> pending;
  if (saves_index) pending = record.pending_fsi_docs;
  if (writers.fsi_log != nullptr && !record.pending_fsi_docs.empty()) {
    Status written = co_await writers.fsi_log(record.dir_guard, record.core_dir,
                                              std::move(record.pending_fsi_docs));
    if (!written) {
      logger()->warn("[tenant] Eviction write-back of full-index-log.jsonl failed for {}: {}",
                     record.core_id, written.error().text);
    }
  }
  if (saves_index) {
    Status written = co_await writers.full_index(record.dir_guard, record.core_dir, record.core_id,
                                                 std::move(record.full_index), std::move(pending));
    if (!written) {
      logger()->warn("[tenant] Eviction write-back of full-index.json failed for {}: {}",
                     record.core_id, written.error().text);
    }
  }
}

}  // namespace

asio::awaitable<Status> append_fsi_log_writer(search::window::dir_guard::DirGuard guard,
                                              stdfs::path core_dir,
                                              std::vector<search::full::FsiDoc> docs) {
  Result<std::uint64_t> appended =
      co_await search::full::append_fsi_log(std::move(core_dir), docs, std::move(guard));
  if (!appended) co_return fail(std::move(appended.error()));
  co_return Status{};
}

asio::awaitable<Status> persist_full_index_writer(search::window::dir_guard::DirGuard guard,
                                                  stdfs::path core_dir, std::string core_id,
                                                  search::full::FullIndexSnapshot index,
                                                  std::vector<search::full::FsiDoc> pending) {
  Status written = co_await search::full::persist_full_search_index(
      std::move(core_dir), std::move(core_id), std::move(index), std::move(pending),
      std::move(guard));
  co_return written;
}

std::uint64_t idle_ms(std::uint64_t now_ms, std::uint64_t last_activity_ms) noexcept {
  return now_ms > last_activity_ms ? now_ms - last_activity_ms : 0;
}

bool is_idle(std::uint64_t now_ms, std::uint64_t last_activity_ms, std::uint64_t ttl_ms) noexcept {
  return idle_ms(now_ms, last_activity_ms) > ttl_ms;
}

std::uint64_t idle_eviction_quota(std::uint64_t resident, std::uint64_t cap,
                                  std::uint64_t idle_count, bool force) noexcept {
  if (resident > cap) return std::min(resident - cap, idle_count);
  return force ? idle_count : 0;
}

void order_idle_candidates(std::vector<EvictionCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const EvictionCandidate& a, const EvictionCandidate& b) {
                     return a.last_activity_ms < b.last_activity_ms;
                   });
}

std::optional<std::size_t> pick_lru(std::span<const EvictionCandidate> candidates) noexcept {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!best || candidates[i].last_activity_ms < candidates[*best].last_activity_ms) best = i;
  }
  return best;
}

bool eviction_allowed(const Core& core) noexcept {
  return !core.writes.evicted && core.writes.eviction_guard == 0 &&
         core.writes.inflight_writes == 0 && !core.indexes.fsi_flushing &&
         !core.indexes.fsi_compacting;
}

MemoryGuard memory_guard_level(std::uint64_t rss_mb, std::uint64_t limit_mb) noexcept {
  if (rss_mb > percent_of(limit_mb, 90)) return MemoryGuard::kHard;
  if (rss_mb > percent_of(limit_mb, 70)) return MemoryGuard::kSoft;
  return MemoryGuard::kNone;
}

namespace {

// What one eviction pass takes: idle cores (the idle pass), or the least recently active one.
struct EvictionPass {
  bool lru = false;
  bool force = false;                         // idle pass: evict idle cores within the cap too
  std::optional<std::string> except_core_id;  // LRU pass: never this core
};

// What bounds a pass, read under the registry lock.
struct PassLimits {
  std::uint64_t resident = 0;
  std::uint64_t cap = 0;
  std::uint64_t ttl_ms = 0;
  std::uint64_t now = 0;
};

PassLimits pass_limits(const CoreRegistry& registry, const EvictionPass& pass,
                       const EvictionContext& context) {
  PassLimits limits;
  limits.resident = registry.cores.size();
  if (pass.lru) return limits;
  limits.cap = envcfg::max_active_tenants();
  limits.now = now_ms(context);
  const std::uint64_t ttl_s = runtimecfg::bridge::get(runtimecfg::kMaxInactiveTenantTtlS);
  limits.ttl_ms = ttl_s > std::numeric_limits<std::uint64_t>::max() / 1000
                      ? std::numeric_limits<std::uint64_t>::max()
                      : ttl_s * 1000;
  return limits;
}

// An unforced idle pass has nothing to do within the cap.
bool nothing_to_do(const EvictionPass& pass, const PassLimits& limits) {
  return !pass.lru && !pass.force && limits.resident <= limits.cap;
}

std::uint64_t pass_quota(const EvictionPass& pass, const PassLimits& limits,
                         std::size_t candidates) {
  return pass.lru ? 1 : idle_eviction_quota(limits.resident, limits.cap, candidates, pass.force);
}

// The cores the pass may take, in registry order. The caller holds the registry lock (read or
// write). Locks: each core (read, tried only), one at a time.
asio::awaitable<std::vector<EvictionCandidate>> scan_candidates(const CoreRegistry& registry,
                                                                EvictionPass pass,
                                                                PassLimits limits) {
  std::vector<EvictionCandidate> candidates;
  for (const auto& [id, handle] : registry.cores) {
    if (pass.except_core_id && id == *pass.except_core_id) continue;
    // Tried only: under the registry lock a wait for one busy core would hold up every request
    // for every other. A core that is locked or waited for is in use, not idle.
    std::optional<CoreLock::ReadGuard> core = handle->try_read();
    if (!core || !eviction_allowed(**core)) continue;
    const std::uint64_t last_activity = (*core)->writes.last_activity_ms;
    if (!pass.lru && !is_idle(limits.now, last_activity, limits.ttl_ms)) continue;
    candidates.push_back(EvictionCandidate{id, last_activity});
  }
  co_return candidates;
}

// Flushes the group-commit buffers of the cores the pass is about to take, in the order it takes
// them, until as many as it may take have flushed, holding no registry lock while a flush waits
// for its sync. Returns the ids whose flush failed: their buffers failed closed, and the pass
// leaves them resident. Locks: registry (read) and each core (read) for the choice, released
// before the first flush; wal_buffers inside each flush.
asio::awaitable<std::set<std::string>> flush_before_taking(RegistryHandle registry,
                                                           EvictionPass pass,
                                                           EvictionContext context) {
  std::set<std::string> failed;
  if (!context.buffers) co_return failed;
  std::vector<EvictionCandidate> candidates;
  std::uint64_t quota = 0;
  {
    Registry::ReadGuard reg = co_await registry->read();
    const PassLimits limits = pass_limits(*reg, pass, context);
    if (nothing_to_do(pass, limits)) co_return failed;
    candidates = co_await scan_candidates(*reg, pass, limits);
    quota = pass_quota(pass, limits, candidates.size());
  }
  // The order in which the pass picks: the least recently active first, the first met on a tie.
  order_idle_candidates(candidates);
  std::uint64_t flushed = 0;
  for (const EvictionCandidate& candidate : candidates) {
    if (flushed >= quota) break;
    Result<std::uint64_t> written =
        co_await wal::buffer::flush_with_dir(context.buffers, candidate.core_id);
    if (!written) {
      logger()->debug("[tenant] Eviction of {} deferred: group commit failed: {}",
                      candidate.core_id, written.error().text);
      failed.insert(candidate.core_id);
      continue;
    }
    ++flushed;
  }
  co_return failed;
}

// The one eviction routine. First flushes the buffers of the cores it is about to take, with no
// registry lock held. Then, under the registry write lock: chooses the candidates again (each
// read under its core's read lock), takes up to the pass's quota of them, oldest activity first
// (a candidate that must stay makes room for the next one), and removes them from the registry,
// logging each. Then, with the registry released, writes each back and only afterwards releases
// its load lock and forgets it, so the next load of the id starts from what was written. The
// registry's write-back gate is shared from before the first core is taken until the last
// write-back has ended; when the shutdown flush holds or waits for it, the pass takes nothing.
// Records the pass's histograms and counters. Returns the evicted ids in eviction order.
asio::awaitable<std::vector<std::string>> evict_cores(RegistryHandle registry, EvictionPass pass,
                                                      EvictionContext context) {
  perf::PerfRegistry& perf = perf::registry();
  Clock::time_point run_start = Clock::now();
  if (pass.lru) {
    perf.evict_fires.fetch_add(1, std::memory_order_relaxed);
    perf.lru_evictions.fetch_add(1, std::memory_order_relaxed);
  }

  const std::set<std::string> unflushed = co_await flush_before_taking(registry, pass, context);

  std::shared_ptr<LoadLocks> load_locks;
  std::shared_ptr<WriteBackGate> gate;
  std::optional<WriteBackGate::ReadGuard> writing_back;
  std::vector<TakenCore> taken;
  {
    Registry::WriteGuard reg = co_await registry->write();
    load_locks = reg->load_locks;
    const PassLimits limits = pass_limits(*reg, pass, context);
    if (nothing_to_do(pass, limits)) co_return std::vector<std::string>{};
    gate = reg->write_backs;
    writing_back = gate->try_read();
    // The server is shutting down: its flush writes out every core that is still resident.
    if (!writing_back) co_return std::vector<std::string>{};
    if (!pass.lru) {
      run_start = Clock::now();
      perf.evict_fires.fetch_add(1, std::memory_order_relaxed);
    }

    std::vector<EvictionCandidate> candidates = co_await scan_candidates(*reg, pass, limits);
    if (!pass.lru) order_idle_candidates(candidates);
    const std::uint64_t quota = pass_quota(pass, limits, candidates.size());

    // On the sorted idle list pick_lru takes the front; for the LRU pass it is the choice itself.
    while (taken.size() < quota) {
      const std::optional<std::size_t> pick = pick_lru(candidates);
      if (!pick) break;
      std::string core_id = std::move(candidates[*pick].core_id);
      candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(*pick));
      if (unflushed.contains(core_id)) continue;
      std::optional<TakenCore> core = co_await take_for_eviction(*reg, std::move(core_id), context);
      if (core) taken.push_back(std::move(*core));
    }
    for (const TakenCore& core : taken) {
      reg->cores.erase(core.record.core_id);
      if (pass.lru) {
        logger()->warn("[tenant] Emergency LRU eviction: {}", core.record.core_id);
      } else {
        logger()->info("[tenant] Evicted stale tenant: {}", core.record.core_id);
      }
    }
  }

  const Clock::time_point persist_start = Clock::now();
  std::vector<std::string> evicted;
  for (TakenCore& slot : taken) {
    evicted.push_back(slot.record.core_id);
    {
      TakenCore core = std::move(slot);
      co_await write_back(std::move(core.record), context.writers);
    }
    // A load lock that a request still holds or waits for stays, so that request and any later
    // one serialise on the same lock and never load the id twice.
    (void)load_locks->forget(evicted.back());
  }
  writing_back.reset();
  if (!pass.lru) perf.evict_persist_after.record(perf::elapsed_micros(persist_start));
  perf.evict_run.record(perf::elapsed_micros(run_start));
  co_return evicted;
}

}  // namespace

asio::awaitable<std::uint64_t> evict_idle_cores(RegistryHandle registry, bool force,
                                                EvictionContext context) {
  EvictionPass pass;
  pass.force = force;
  const std::vector<std::string> evicted =
      co_await evict_cores(std::move(registry), std::move(pass), std::move(context));
  co_return evicted.size();
}

asio::awaitable<std::optional<std::string>> evict_lru_core(
    RegistryHandle registry, EvictionContext context, std::optional<std::string> except_core_id) {
  EvictionPass pass;
  pass.lru = true;
  pass.except_core_id = std::move(except_core_id);
  std::vector<std::string> evicted =
      co_await evict_cores(std::move(registry), std::move(pass), std::move(context));
  if (evicted.empty()) co_return std::nullopt;
  co_return std::move(evicted.front());
}

}  // namespace velk::tenant
