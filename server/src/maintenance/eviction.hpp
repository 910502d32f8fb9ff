#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
struct AppState;
}

// The bounds on resident cores and on the process's memory: the eviction task evicts idle cores
// while more are resident than VELK_MAX_ACTIVE_TENANTS allows; the heap watchdog publishes the
// memory gauges and evicts cores under memory pressure. The evictions themselves are
// tenant::evict_idle_cores and tenant::evict_lru_core. Log target velk_core::http::background.
namespace velk::maintenance {

// One eviction pass: when more cores are resident than envcfg::max_active_tenants(), an unforced
// idle eviction; when it evicted any, "[bg-eviction] Evicted {n} stale tenants" (info) and the
// freed memory is handed back to the system. Returns the number evicted. Locks: registry (read,
// for the count), then those of tenant::evict_idle_cores.
boost::asio::awaitable<std::uint64_t> tenant_eviction_pass(std::shared_ptr<app::AppState> state);

// The task: tenant_eviction_pass every 60 s, for ever.
boost::asio::awaitable<void> tenant_eviction_task(std::shared_ptr<app::AppState> state);

// What the heap watchdog does on one tick. Pure.
enum class HeapAction {
  kNone,          // neither the soft threshold nor the core cap is passed
  kWarnOnly,      // triggered, but no rule evicts: the warn line alone
  kTooManyCores,  // more cores than the cap: one unforced idle eviction, else one LRU eviction
  kRelieve,       // over the limit and the target within the cap: the relief loop
};

// The soft threshold floor(limit * 70 / 100) MiB, exact in unsigned 64-bit arithmetic.
[[nodiscard]] std::uint64_t heap_soft_threshold_mb(std::uint64_t limit_mb) noexcept;

// Triggered when rss > heap_soft_threshold_mb(limit) or cores > cap; then kTooManyCores when
// cores > cap, else kRelieve when rss > limit and rss > target, else kWarnOnly.
[[nodiscard]] HeapAction heap_action(std::uint64_t rss_mb, std::uint64_t limit_mb,
                                     std::uint64_t target_mb, std::uint64_t cores,
                                     std::uint64_t cap) noexcept;

// The process working set in MiB (0 when it cannot be measured): tenant::process_working_set_mb,
// or a stand-in in tests.
using WorkingSetSource = std::uint64_t (*)();

// The gauges of one watchdog tick, as published into the perf registry.
struct HeapGauges {
  std::uint64_t cores = 0;
  std::uint64_t index_bytes_total = 0;   // 64 x (terms + trigrams) + 24 x documents, per core
  std::uint64_t lookup_bytes_total = 0;  // 192 x window length, per core
  std::uint64_t rss_mb = 0;
};

// One watchdog tick:
// 1. gauges: each resident core under its read lock; stores cores, index_bytes_total,
//    lookup_bytes_total, then rss_mb (one reading of `working_set`);
// 2. heap_action with runtimecfg::heap_limit_mb(), runtimecfg::heap_pressure_target_mb(), the resident
//    count and envcfg::max_active_tenants(); when triggered logs the warning "[bg-heap] pressure
//    trigger: rss={} MiB > limit={} MiB (target={} MiB, tenants={}/{})";
// 3. kTooManyCores: an unforced idle eviction, and one LRU eviction when it evicted none;
//    kRelieve: forced idle eviction, else one LRU eviction (the loop ends when none is found),
//    the memory handed back to the system (malloc_trim) and the working set read afresh,
//    repeated until fewer than 2 cores are resident or the working set is at or below the target
//    (tested after each round, so one core alone is still evicted).
// Returns the gauges published. Locks: registry (read, for resident_cores), released; then one
// core (read) at a time for the gauges, an evicted one not counted; the evictions take their own.
boost::asio::awaitable<HeapGauges> heap_watchdog_pass(std::shared_ptr<app::AppState> state,
                                                      WorkingSetSource working_set);

// The task: reads VELK_HEAP_CHECK_INTERVAL once (milliseconds; unusable values and 0 give 5000),
// then at that period, for ever: the allocator's free pages handed back to the system
// (tenant::return_freed_memory, on the blocking pool) and heap_watchdog_pass with the process's
// own working set.
boost::asio::awaitable<void> heap_watchdog_task(std::shared_ptr<app::AppState> state);

}  // namespace velk::maintenance
