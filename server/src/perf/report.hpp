#pragma once

#include "base/json.hpp"
#include "perf/registry.hpp"

// The telemetry report of GET /stats/perf and the reset of POST /stats/perf/reset, over the live
// atomic values: neither takes a lock, so a report taken while samples arrive is no snapshot.
namespace velk::perf {

// {count, max_us, mean_us (only when count > 0: sum / count rounded half away from zero, as a
// floating-point number), p50, p95, p99 (0 when empty)}.
[[nodiscard]] json::Value histogram_json(const LatencyHistogram& histogram);

// The report of `perf`: telemetry_version 2, enabled, and every histogram and counter under its
// section. Each counter is read once, as it is added.
[[nodiscard]] json::Value telemetry_report(const PerfRegistry& perf);
// The report of the process-wide registry (created if this is its first use).
[[nodiscard]] json::Value telemetry_report();

// Clears the request, I/O, eviction and recall histograms and the resettable counters of `perf`;
// load phases, append_open_wait, failure totals, gauges and last values are kept.
void reset_all(PerfRegistry& perf) noexcept;
// The same for the process-wide registry.
void reset_all() noexcept;

}  // namespace velk::perf
