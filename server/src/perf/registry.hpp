#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "perf/histogram.hpp"

// The process-wide record of every latency histogram and counter that the telemetry report
// shows. Each field is named by its key in the report.
namespace velk::perf {

using Counter = std::atomic<std::uint64_t>;

struct PerfRegistry {
  // Handler times measured by the request router, from dispatch to the ready answer.
  LatencyHistogram write;
  LatencyHistogram session_start;
  LatencyHistogram recall;
  LatencyHistogram search;
  // Wait for a core's write lock on the single-message append path.
  LatencyHistogram tenant_acquire;
  // One group-commit flush of one core's buffer.
  LatencyHistogram wal_groupcommit_flush;
  // A WAL segment resolution that had to list the directory.
  LatencyHistogram wal_resolve_full;
  // From taking the append permit until the file is open.
  LatencyHistogram append_open_wait;
  // Phases of loading a core from disk, and the whole load (`total`).
  LatencyHistogram state_read;
  LatencyHistogram window_tail_read;
  LatencyHistogram lookup_build;
  LatencyHistogram twig_normalize;
  LatencyHistogram wal_replay;
  // Nothing records it; it stays empty.
  LatencyHistogram merkle_rebuild;
  LatencyHistogram total;
  // Eviction passes and the writing out after idle-core eviction.
  LatencyHistogram evict_run;
  LatencyHistogram evict_persist_after;
  // Debounced persistence: compaction of "messages.jsonl" and one persist of one core.
  LatencyHistogram compact_run;
  LatencyHistogram persist_debounce_run;
  // Time per core per pass of the full-index flush task.
  LatencyHistogram fsi_flush_task;
  LatencyHistogram merkle_recompute;
  LatencyHistogram fsi_log_compact;
  // Recall, search and fuzzy phases.
  LatencyHistogram claim;
  LatencyHistogram d16_wait;
  LatencyHistogram materialize;
  LatencyHistogram query;
  // Blocking-pool build or load of a full search index.
  LatencyHistogram materialize_blocking;

  // Totals (only added to), gauges (raised and lowered), last values and peaks.
  Counter wal_lines{0};                   // total: WAL lines replayed by core loads
  Counter wal_inflight_open{0};           // gauge: appends holding a permit
  Counter wal_spawn_pending{0};           // gauge: appends started and not finished
  Counter persist_failures_total{0};      // total
  Counter evict_fires{0};                 // total: eviction passes that went ahead
  Counter groupcommit_failures_total{0};  // total
  Counter emfile_total{0};                // total: opens failed with too many open files
  Counter hits{0};                        // total: WAL segment cache answers
  Counter misses{0};                      // total: WAL segment cache misses
  Counter session_not_found{0};           // total
  Counter commit_failed{0};               // nothing updates it
  Counter rss_mb{0};                      // last: working set in MiB
  Counter index_bytes_total{0};           // last
  Counter lookup_bytes_total{0};          // last
  Counter cores{0};                       // last: resident cores
  Counter peak_index_build_bytes{0};      // peak: MiB despite the name
  Counter heap_soft_evictions{0};         // total
  Counter heap_hard_evictions{0};         // total
  Counter lru_evictions{0};               // total
  Counter fsi_evictions{0};               // total
  Counter delta_rebuild{0};               // total
  Counter singleflight_join{0};           // total
  Counter cache_size{0};                  // last: idempotency cache size after its trim
  Counter evictions{0};                   // total: idempotency entries trimmed
  Counter returned_kb_last{0};            // nothing updates it
  Counter run_ms_last{0};                 // nothing updates it

  // Not reported: the working set in MiB just before the last full window-index rebuild.
  Counter index_build_rss_before_mb{0};

  const bool enabled = true;
};

// A new registry: every histogram empty, every counter 0, enabled.
[[nodiscard]] std::unique_ptr<PerfRegistry> init_registry();

// The process-wide registry, created by the first call (concurrent first callers wait for that
// one creation) and never freed.
[[nodiscard]] PerfRegistry& registry();

// After a full window-index rebuild: the growth of the working set since
// index_build_rss_before_mb (0 when it shrank) raises peak_index_build_bytes.
void record_index_build_growth(PerfRegistry& perf, std::uint64_t rss_after_mb) noexcept;

}  // namespace velk::perf
