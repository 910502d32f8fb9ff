/*
 * Turns the live values of a registry into the JSON telemetry report and sets the resettable part
 * of them back to 0. telemetry_report() builds the report section by section, passing histograms
 * through histogram_json() and counters through read(). reset_all() works from two hand-written
 * lists of fields. A new registry field therefore needs a line in telemetry_report() to be shown
 * and, if a reset is to clear it, an entry in one of those lists.
 */
#include "perf/report.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace velk::perf {
namespace {

// Relaxed order is enough because each number stands for itself; two counters read in a row, such
// as hits and misses, may belong to slightly different moments.
std::uint64_t read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

json::Value histogram_json(const LatencyHistogram& histogram) {
  json::Value out = json::Value::object();
  // Loaded once and reused: the test and the division see the same number, so a reset between them
  // cannot cause a division by zero. The sum is loaded later and may already include a sample that
  // this count misses.
  const std::uint64_t count = histogram.count.load(std::memory_order_relaxed);
  out["count"] = count;
  if (count != 0) {
    const std::uint64_t sum = histogram.sum.load(std::memory_order_relaxed);
    out["mean_us"] = std::round(static_cast<double>(sum) / static_cast<double>(count));
  }
  // An empty histogram has no percentile; the 0 keeps these three keys present, whereas mean_us is
  // left out.
  out["p50"] = histogram.percentile(0.5).value_or(0);
  out["p95"] = histogram.percentile(0.95).value_or(0);
  out["p99"] = histogram.percentile(0.99).value_or(0);
  out["max_us"] = histogram.max.load(std::memory_order_relaxed);
  return out;
}

json::Value telemetry_report(const PerfRegistry& perf) {
  json::Value report = json::Value::object();
  report["telemetry_version"] = 2;
  report["enabled"] = perf.enabled;

  // A braced list of pairs that each begin with a string becomes a JSON object.
  report["handlers"] = {
      {"write", histogram_json(perf.write)},
      {"session_start", histogram_json(perf.session_start)},
      {"recall", histogram_json(perf.recall)},
      {"search", histogram_json(perf.search)},
  };
  // The outer braces make this an object with one key; without them the pair would become a
  // two-element array.
  report["locks"] = {{"tenant_acquire", histogram_json(perf.tenant_acquire)}};
  report["io"] = {
      {"wal_groupcommit_flush", histogram_json(perf.wal_groupcommit_flush)},
      {"wal_resolve_full", histogram_json(perf.wal_resolve_full)},
      {"compact_run", histogram_json(perf.compact_run)},
      {"persist_debounce_run", histogram_json(perf.persist_debounce_run)},
      {"fsi_flush_task", histogram_json(perf.fsi_flush_task)},
      {"merkle_recompute", histogram_json(perf.merkle_recompute)},
      {"fsi_log_compact", histogram_json(perf.fsi_log_compact)},
      {"materialize_blocking", histogram_json(perf.materialize_blocking)},
  };

  json::Value load_phases = json::Value::object();
  load_phases["state_read"] = histogram_json(perf.state_read);
  load_phases["window_tail_read"] = histogram_json(perf.window_tail_read);
  load_phases["lookup_build"] = histogram_json(perf.lookup_build);
  load_phases["twig_normalize"] = histogram_json(perf.twig_normalize);
  load_phases["wal_replay"] = histogram_json(perf.wal_replay);
  load_phases["merkle_rebuild"] = histogram_json(perf.merkle_rebuild);
  load_phases["total"] = histogram_json(perf.total);
  load_phases["wal_lines"] = read(perf.wal_lines);

  json::Value persistence = json::Value::object();
  persistence["append_open_wait"] = histogram_json(perf.append_open_wait);
  // load_phases must be complete here: the move leaves it null, and a key assigned to it
  // afterwards would silently miss the report. The same holds for the other sections that are
  // moved in.
  persistence["load_phases"] = std::move(load_phases);
  persistence["wal_inflight_open"] = read(perf.wal_inflight_open);
  persistence["wal_spawn_pending"] = read(perf.wal_spawn_pending);
  persistence["emfile_total"] = read(perf.emfile_total);
  persistence["persist_failures_total"] = read(perf.persist_failures_total);
  persistence["groupcommit_failures_total"] = read(perf.groupcommit_failures_total);
  persistence["lru_evictions"] = read(perf.lru_evictions);
  persistence["fsi_evictions"] = read(perf.fsi_evictions);
  report["persistence"] = std::move(persistence);

  json::Value eviction = json::Value::object();
  eviction["evict_run"] = histogram_json(perf.evict_run);
  eviction["evict_persist_after"] = histogram_json(perf.evict_persist_after);
  eviction["evict_fires"] = read(perf.evict_fires);
  report["eviction"] = std::move(eviction);

  report["recall_phases"] = {
      {"claim", histogram_json(perf.claim)},
      {"d16_wait", histogram_json(perf.d16_wait)},
      {"materialize", histogram_json(perf.materialize)},
      {"query", histogram_json(perf.query)},
  };

  json::Value claim_paths = json::Value::object();
  claim_paths["delta_rebuild"] = read(perf.delta_rebuild);
  claim_paths["singleflight_join"] = read(perf.singleflight_join);
  report["claim_paths"] = std::move(claim_paths);

  json::Value wal_cache = json::Value::object();
  wal_cache["hits"] = read(perf.hits);
  wal_cache["misses"] = read(perf.misses);
  report["wal_cache"] = std::move(wal_cache);

  json::Value rejects = json::Value::object();
  rejects["session_not_found"] = read(perf.session_not_found);
  rejects["commit_failed"] = read(perf.commit_failed);
  report["rejects"] = std::move(rejects);

  json::Value window_index = json::Value::object();
  window_index["index_bytes_total"] = read(perf.index_bytes_total);
  window_index["lookup_bytes_total"] = read(perf.lookup_bytes_total);
  window_index["cores"] = read(perf.cores);
  window_index["peak_index_build_bytes"] = read(perf.peak_index_build_bytes);
  report["window_index"] = std::move(window_index);

  json::Value idempotency = json::Value::object();
  idempotency["cache_size"] = read(perf.cache_size);
  idempotency["evictions"] = read(perf.evictions);
  report["idempotency"] = std::move(idempotency);

  json::Value eviction_trim = json::Value::object();
  eviction_trim["returned_kb_last"] = read(perf.returned_kb_last);
  eviction_trim["run_ms_last"] = read(perf.run_ms_last);
  report["eviction_trim"] = std::move(eviction_trim);

  report["rss_mb"] = read(perf.rss_mb);
  report["heap_soft_evictions"] = read(perf.heap_soft_evictions);
  report["heap_hard_evictions"] = read(perf.heap_hard_evictions);
  return report;
}

json::Value telemetry_report() { return telemetry_report(registry()); }

// Not one atomic step: a sample recorded while this runs may be wiped from one field and survive
// in another.
void reset_all(PerfRegistry& perf) noexcept {
  // Pointers, because the atomics inside a histogram cannot be copied.
  LatencyHistogram* const histograms[] = {
      &perf.write,
      &perf.session_start,
      &perf.recall,
      &perf.search,
      &perf.tenant_acquire,
      &perf.wal_groupcommit_flush,
      &perf.wal_resolve_full,
      &perf.evict_run,
      &perf.evict_persist_after,
      &perf.compact_run,
      &perf.persist_debounce_run,
      &perf.fsi_flush_task,
      &perf.merkle_recompute,
      &perf.fsi_log_compact,
      &perf.claim,
      &perf.d16_wait,
      &perf.materialize,
      &perf.query,
      &perf.materialize_blocking,
  };
  for (LatencyHistogram* histogram : histograms) histogram->reset();

  // Gauges have to stay out of this list: if wal_inflight_open were set to 0 while an append holds
  // its permit, the later decrement would wrap round to 2^64 - 1. The idempotency evictions and
  // both heap eviction totals are kept as well.
  Counter* const counters[] = {
      &perf.evict_fires,   &perf.lru_evictions,     &perf.fsi_evictions,
      &perf.delta_rebuild, &perf.singleflight_join, &perf.hits,
      &perf.misses,        &perf.session_not_found, &perf.commit_failed,
  };
  for (Counter* counter : counters) counter->store(0, std::memory_order_relaxed);
}

void reset_all() noexcept { reset_all(registry()); }

}  // namespace velk::perf
