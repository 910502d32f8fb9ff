/*
 * Keeps the number of resident cores and the memory of the process within bounds by means of two
 * periodic tasks. The eviction task looks at the core count alone, while the heap watchdog first
 * totals and publishes memory gauges, then lets a pure function choose between no action, a
 * warning, one eviction and a relief loop. Both act through the tenant evictions and then give
 * freed memory back, so that later working set readings can fall. They share no state of their
 * own, only the registry, the app state and the configured limits.
 */
#include "maintenance/eviction.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "envcfg/envcfg.hpp"
#include "envcfg/variables.hpp"
#include "runtimecfg/heap.hpp"
#include "maintenance/periodic.hpp"
#include "maintenance/resident.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "search/window/index.hpp"
#include "tenant/evict.hpp"
#include "tenant/memory.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;

constexpr auto logger = &velk::log::logger<"velk_core::http::background">;
constexpr std::chrono::milliseconds kEvictionPeriod = fixed_period(60'000);
constexpr std::uint64_t kDefaultHeapCheckMs =
    envcfg::number_default(envcfg::var::kHeapCheckInterval);

// Counts registry entries without locking the cores, so an evicted core still listed is included
// here although gauge_pass skips it.
asio::awaitable<std::uint64_t> resident_count(tenant::RegistryHandle tenants) {
  tenant::Registry::ReadGuard registry = co_await tenants->read();
  co_return static_cast<std::uint64_t>(registry->cores.size());
}

tenant::EvictionContext eviction_context(const app::AppState& state) {
  tenant::EvictionContext context;
  context.buffers = state.wal_buffers;
  return context;
}

asio::awaitable<HeapGauges> gauge_pass(tenant::RegistryHandle tenants) {
  HeapGauges gauges;
  std::vector<ResidentCore> cores = co_await resident_cores(std::move(tenants));
  for (auto& [id, handle] : cores) {
    tenant::CoreLock::ReadGuard core = co_await handle->read();
    // The list of handles was taken earlier, so a core may have been evicted before its lock was
    // obtained. The handle keeps the object alive, but it must not be counted.
    if (core->writes.evicted) continue;
    ++gauges.cores;
    if (const search::window::WindowIndexHandle& index = core->indexes.window_index) {
      const std::uint64_t trigrams = index->trigrams ? index->trigrams->trigram_index.size() : 0;
      // An estimate from entry counts, which avoids walking the index under the lock. With 1000
      // terms, 500 trigrams and 200 documents it gives 64 * 1500 + 24 * 200 = 100 800 bytes. A
      // core without an index adds nothing.
      gauges.index_bytes_total +=
          64 * (index->inverted.size() + trigrams) + 24 * index->doc_lengths.size();
    }
    gauges.lookup_bytes_total +=
        192 * static_cast<std::uint64_t>(core->messages.window ? core->messages.window->size() : 0);
  }
  co_return gauges;
}

// Each round evicts at least one core or returns, which is what makes the loop end even if the
// working set never falls. With three busy cores and a reading stuck above the target, two LRU
// rounds leave one core, and the count test then stops the loop.
asio::awaitable<void> relieve(std::shared_ptr<app::AppState> state, WorkingSetSource working_set,
                              std::uint64_t target_mb) {
  for (;;) {
    const std::uint64_t idle =
        co_await tenant::evict_idle_cores(state->tenants, true, eviction_context(*state));
    if (idle == 0) {
      std::optional<std::string> lru =
          co_await tenant::evict_lru_core(state->tenants, eviction_context(*state));
      // Nothing was idle and no LRU candidate was found, so another round could not free anything
      // either.
      if (!lru) co_return;
    }
    // Evicted cores freed their memory into the allocator; handing it back lets the next reading
    // of the working set see the relief.
    tenant::return_freed_memory();
    const std::uint64_t rss = working_set();
    const std::uint64_t left = co_await resident_count(state->tenants);
    if (left < 2 || rss <= target_mb) co_return;
  }
}

}  // namespace

asio::awaitable<std::uint64_t> tenant_eviction_pass(std::shared_ptr<app::AppState> state) {
  const std::uint64_t count = co_await resident_count(state->tenants);
  // Being exactly at the cap is allowed: with a cap of 2, two cores stay however idle they are,
  // and a third starts the eviction.
  if (count <= envcfg::max_active_tenants()) co_return 0;
  const std::uint64_t evicted =
      co_await tenant::evict_idle_cores(state->tenants, false, eviction_context(*state));
  // The memory is handed back only after a real eviction, since the trim has to walk the
  // allocator's arenas.
  if (evicted > 0) {
    logger()->info("[bg-eviction] Evicted {} stale tenants", evicted);
    tenant::return_freed_memory();
  }
  co_return evicted;
}

namespace {

asio::awaitable<void> tenant_eviction_tick(std::shared_ptr<app::AppState> state) {
  const std::uint64_t evicted = co_await tenant_eviction_pass(std::move(state));
  (void)evicted;
}

asio::awaitable<void> heap_watchdog_tick(std::shared_ptr<app::AppState> state) {
  // A busy core's short-lived buffers are freed into whichever arena allocated them, among
  // lasting allocations, and glibc keeps those pages resident: without handing them back the
  // working set grows with the appends although the memory in use does not, and this tick would
  // measure it. On the blocking pool, since a trim walks every arena.
  auto trim = [] { tenant::return_freed_memory(); };
  co_await rt::run_blocking(std::move(trim));
  const HeapGauges gauges =
      co_await heap_watchdog_pass(std::move(state), &tenant::process_working_set_mb);
  (void)gauges;
}

}  // namespace

asio::awaitable<void> tenant_eviction_task(std::shared_ptr<app::AppState> state) {
  auto pass = [state = std::move(state)] { return tenant_eviction_tick(state); };
  co_await run_periodic(kEvictionPeriod, std::move(pass));
}

// For 250 MiB this gives 2 * 70 + 50 * 70 / 100 = 140 + 35 = 175. The hundreds contribute whole
// numbers, so rounding down only the remainder gives the same floor as the full product would.
std::uint64_t heap_soft_threshold_mb(std::uint64_t limit_mb) noexcept {
  // limit * 70 / 100 without the product overflowing: the quotient and the remainder apart.
  return (limit_mb / 100) * 70 + (limit_mb % 100) * 70 / 100;
}

HeapAction heap_action(std::uint64_t rss_mb, std::uint64_t limit_mb, std::uint64_t target_mb,
                       std::uint64_t cores, std::uint64_t cap) noexcept {
  const bool too_many = cores > cap;
  if (!too_many && rss_mb <= heap_soft_threshold_mb(limit_mb)) return HeapAction::kNone;
  // The cap goes before memory, so a tick that breaks both limits makes only the small cap
  // eviction; relief can follow on a later tick once the count fits.
  if (too_many) return HeapAction::kTooManyCores;
  // The target may lie above the limit. Without the second test, 1001 MiB against a limit of 1000
  // and a target of 2000 would start relieve, which evicts before it first compares with the
  // target.
  if (rss_mb > limit_mb && rss_mb > target_mb) return HeapAction::kRelieve;
  return HeapAction::kWarnOnly;
}

asio::awaitable<HeapGauges> heap_watchdog_pass(std::shared_ptr<app::AppState> state,
                                               WorkingSetSource working_set) {
  HeapGauges gauges = co_await gauge_pass(state->tenants);
  perf::PerfRegistry& perf = perf::registry();
  // Relaxed order is enough because each gauge is a number on its own and guards no other data. A
  // reader may therefore see values from two different ticks.
  perf.index_bytes_total.store(gauges.index_bytes_total, std::memory_order_relaxed);
  perf.lookup_bytes_total.store(gauges.lookup_bytes_total, std::memory_order_relaxed);
  perf.cores.store(gauges.cores, std::memory_order_relaxed);
  // Read once and used for the gauge, the decision and the log line, so these three agree.
  gauges.rss_mb = working_set();
  perf.rss_mb.store(gauges.rss_mb, std::memory_order_relaxed);

  const std::uint64_t limit = runtimecfg::heap_limit_mb();
  const std::uint64_t target = runtimecfg::heap_pressure_target_mb();
  const std::uint64_t cap = envcfg::max_active_tenants();
  const std::uint64_t count = co_await resident_count(state->tenants);
  const HeapAction action = heap_action(gauges.rss_mb, limit, target, count, cap);
  if (action == HeapAction::kNone) co_return gauges;

  logger()->warn(
      "[bg-heap] pressure trigger: rss={} MiB > limit={} MiB (target={} MiB, tenants={}/{})",
      gauges.rss_mb, limit, target, count, cap);
  if (action == HeapAction::kTooManyCores) {
    const std::uint64_t idle =
        co_await tenant::evict_idle_cores(state->tenants, false, eviction_context(*state));
    // Over the cap with no idle core, the least recently used one goes instead, so a set of busy
    // cores still shrinks by one per tick.
    if (idle == 0) {
      std::optional<std::string> lru =
          co_await tenant::evict_lru_core(state->tenants, eviction_context(*state));
      (void)lru;
    }
    tenant::return_freed_memory();
  } else if (action == HeapAction::kRelieve) {
    co_await relieve(state, working_set, target);
  }
  // These figures predate any eviction above; the next tick is the first to publish its effect.
  co_return gauges;
}

asio::awaitable<void> heap_watchdog_task(std::shared_ptr<app::AppState> state) {
  const std::chrono::milliseconds period =
      period_setting(envcfg::lookup(envcfg::var::kHeapCheckInterval.name), kDefaultHeapCheckMs,
                     kDefaultHeapCheckMs);
  auto pass = [state = std::move(state)] { return heap_watchdog_tick(state); };
  co_await run_periodic(period, std::move(pass));
}

}  // namespace velk::maintenance
