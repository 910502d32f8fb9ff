#include "tenant/evict.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "envcfg/envcfg.hpp"
#include "http/perf/histogram.hpp"
#include "http/perf/registry.hpp"
#include "runtimecfg/bridge.hpp"
#include "runtimecfg/mod.hpp"
#include "tenant/registry.hpp"

namespace velk::tenant {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log = velk::log::get("velk_core::tenant");
  return log;
}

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
  std::vector<search::index::FsiDoc> pending_fsi_docs;
  search::index::FullIndexHandle full_index;
  stdfs::path core_dir;
};

// Whether the core's group-commit buffer holds anything unfinished. Locks: wal_buffers.
asio::awaitable<bool> buffer_busy(wal::buffer::WalBuffers buffers, std::string core_id) {
  if (!buffers) co_return false;
  auto map = co_await buffers->lock();
  const auto it = map->find(core_id);
  co_return it != map->end() &&
      (!it->second.empty() || it->second.flushing || it->second.failed.has_value());
}

// Flushes the core's buffer, then under its write lock checks that nothing is left unfinished
// and takes its record, marking it evicted. Nothing when the core must stay resident.
asio::awaitable<std::optional<EvictionRecord>> take_for_eviction(CoreRegistry& registry,
                                                                 std::string core_id,
                                                                 EvictionContext context) {
  const auto found = registry.cores.find(core_id);
  if (found == registry.cores.end()) co_return std::nullopt;
  CoreHandle handle = found->second;

  {
    CoreLock::ReadGuard core = co_await handle->read();
    if (!eviction_allowed(*core)) co_return std::nullopt;
  }
  if (context.buffers) {
    Result<std::uint64_t> flushed = co_await wal::buffer::flush_with_dir(context.buffers, core_id);
    if (!flushed) {
      logger()->debug("[tenant] Eviction of {} deferred: group commit failed: {}", core_id,
                      flushed.error().text);
      co_return std::nullopt;
    }
  }

  CoreLock::WriteGuard core = co_await handle->write();
  if (!eviction_allowed(*core)) co_return std::nullopt;
  // A writer may have queued more while the flush ran; it holds the core's write lock when it
  // queues, so under this lock the buffer can only drain, never grow.
  const bool busy = co_await buffer_busy(context.buffers, core_id);
  if (busy) {
    logger()->debug("[tenant] Eviction of {} deferred: group commit pending", core_id);
    co_return std::nullopt;
  }
  EvictionRecord record{core_id, core->state.clone(), std::move(core->pending_fsi_docs),
                        core->full_index, core->paths.root};
  core->pending_fsi_docs.clear();
  core->evicted = true;
  core->fsi_dirty = false;
  core->fsi_log_pending = false;
  co_return record;
}

void unregister(CoreRegistry& registry, const std::string& core_id) {
  registry.cores.erase(core_id);
  // A load lock that a request still holds stays, so that request and any later one serialise
  // on the same lock and never load the id twice.
  (void)forget_load_lock(registry, core_id);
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
  if (writers.fsi_log != nullptr && !record.pending_fsi_docs.empty()) {
    Status written = co_await writers.fsi_log(record.core_dir, std::move(record.pending_fsi_docs));
    if (!written) {
      logger()->warn("[tenant] Eviction write-back of full-index-log.jsonl failed for {}: {}",
                     record.core_id, written.error().text);
    }
  }
  if (writers.full_index != nullptr && record.full_index && !record.full_index->inverted.empty()) {
    Status written =
        co_await writers.full_index(record.core_dir, record.core_id, std::move(record.full_index));
    if (!written) {
      logger()->warn("[tenant] Eviction write-back of full-index.json failed for {}: {}",
                     record.core_id, written.error().text);
    }
  }
}

}  // namespace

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
  return !core.evicted && core.eviction_guard == 0 && core.inflight_writes == 0 &&
         !core.fsi_flushing && !core.fsi_compacting;
}

MemoryGuard memory_guard_level(std::uint64_t rss_mb, std::uint64_t limit_mb) noexcept {
  if (rss_mb > percent_of(limit_mb, 90)) return MemoryGuard::kHard;
  if (rss_mb > percent_of(limit_mb, 70)) return MemoryGuard::kSoft;
  return MemoryGuard::kNone;
}

asio::awaitable<std::uint64_t> evict_idle_cores(CoreRegistry& registry, bool force,
                                                EvictionContext context) {
  const std::uint64_t cap = envcfg::max_active_tenants();
  const std::uint64_t resident = registry.cores.size();
  if (!force && resident <= cap) co_return 0;

  http::perf::PerfRegistry& perf = http::perf::registry();
  const Clock::time_point run_start = Clock::now();
  perf.evict_fires.fetch_add(1, std::memory_order_relaxed);

  const std::uint64_t now = now_ms(context);
  const std::uint64_t ttl_s = runtimecfg::bridge::get(runtimecfg::kMaxInactiveTenantTtlS);
  const std::uint64_t ttl_ms = ttl_s > std::numeric_limits<std::uint64_t>::max() / 1000
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : ttl_s * 1000;

  std::vector<EvictionCandidate> idle;
  for (auto it = registry.cores.begin(); it != registry.cores.end(); ++it) {
    CoreLock::ReadGuard core = co_await it->second->read();
    if (eviction_allowed(*core) && is_idle(now, core->last_activity_ms, ttl_ms)) {
      idle.push_back(EvictionCandidate{it->first, core->last_activity_ms});
    }
  }
  order_idle_candidates(idle);
  const std::uint64_t quota = idle_eviction_quota(resident, cap, idle.size(), force);

  std::vector<EvictionRecord> records;
  for (const EvictionCandidate& candidate : idle) {
    if (records.size() >= quota) break;
    std::optional<EvictionRecord> record =
        co_await take_for_eviction(registry, candidate.core_id, context);
    if (record) records.push_back(std::move(*record));
  }
  for (const EvictionRecord& record : records) {
    unregister(registry, record.core_id);
    logger()->info("[tenant] Evicted stale tenant: {}", record.core_id);
  }

  const Clock::time_point persist_start = Clock::now();
  const std::uint64_t evicted = records.size();
  for (EvictionRecord& record : records) {
    co_await write_back(std::move(record), context.writers);
  }
  perf.evict_persist_after.record(http::perf::elapsed_micros(persist_start));
  perf.evict_run.record(http::perf::elapsed_micros(run_start));
  co_return evicted;
}

asio::awaitable<std::optional<std::string>> evict_lru_core(
    CoreRegistry& registry, EvictionContext context, std::optional<std::string> except_core_id) {
  http::perf::PerfRegistry& perf = http::perf::registry();
  const Clock::time_point run_start = Clock::now();
  perf.evict_fires.fetch_add(1, std::memory_order_relaxed);
  perf.lru_evictions.fetch_add(1, std::memory_order_relaxed);

  std::vector<EvictionCandidate> eligible;
  for (auto it = registry.cores.begin(); it != registry.cores.end(); ++it) {
    if (except_core_id && it->first == *except_core_id) continue;
    CoreLock::ReadGuard core = co_await it->second->read();
    if (eviction_allowed(*core)) {
      eligible.push_back(EvictionCandidate{it->first, core->last_activity_ms});
    }
  }

  std::optional<EvictionRecord> record;
  while (!record) {
    const std::optional<std::size_t> pick = pick_lru(eligible);
    if (!pick) break;
    std::string core_id = std::move(eligible[*pick].core_id);
    eligible.erase(eligible.begin() + static_cast<std::ptrdiff_t>(*pick));
    std::optional<EvictionRecord> taken =
        co_await take_for_eviction(registry, std::move(core_id), context);
    record = std::move(taken);
  }
  if (!record) {
    perf.evict_run.record(http::perf::elapsed_micros(run_start));
    co_return std::nullopt;
  }

  std::string evicted = record->core_id;
  unregister(registry, evicted);
  logger()->warn("[tenant] Emergency LRU eviction: {}", evicted);
  co_await write_back(std::move(*record), context.writers);
  perf.evict_run.record(http::perf::elapsed_micros(run_start));
  co_return evicted;
}

asio::awaitable<std::optional<std::string>> evict_lru_core_except(RegistryHandle registry,
                                                                  std::string except_core_id,
                                                                  EvictionContext context) {
  Registry::WriteGuard locked = co_await registry->write();
  std::optional<std::string> evicted =
      co_await evict_lru_core(*locked, std::move(context), std::move(except_core_id));
  co_return evicted;
}

}  // namespace velk::tenant
