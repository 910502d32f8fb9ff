/*
 * Checks the telemetry report and its reset against two tables that tie each reported registry
 * field to its place in the JSON and to whether a reset clears it. fill_distinctly() gives the
 * fields values that follow from their row number, and the tests walk the same tables in the same
 * order to work out what to expect. census() covers the opposite direction by counting what the
 * report really holds, so that an extra entry shows too. The remaining tests fix the key order,
 * the exact text of a histogram and the rules of the process-wide registry.
 */
#include "perf/report.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace velk::perf {
namespace {

// `pointer` is a JSON pointer, a path such as "/io/compact_run" into the report; `field` is a
// pointer to member, so one table serves any registry instance.
struct HistogramSlot {
  const char* pointer;
  LatencyHistogram PerfRegistry::*field;
  bool reset;
};

// The same for a counter, whose path leads to a plain number instead of a histogram object.
struct CounterSlot {
  const char* pointer;
  Counter PerfRegistry::*field;
  bool reset;
};

// Where each registry field appears in the report, and whether a reset clears it.
const HistogramSlot kHistograms[] = {
    {"/handlers/write", &PerfRegistry::write, true},
    {"/handlers/session_start", &PerfRegistry::session_start, true},
    {"/handlers/recall", &PerfRegistry::recall, true},
    {"/handlers/search", &PerfRegistry::search, true},
    {"/locks/tenant_acquire", &PerfRegistry::tenant_acquire, true},
    {"/io/wal_groupcommit_flush", &PerfRegistry::wal_groupcommit_flush, true},
    {"/io/wal_resolve_full", &PerfRegistry::wal_resolve_full, true},
    {"/io/compact_run", &PerfRegistry::compact_run, true},
    {"/io/persist_debounce_run", &PerfRegistry::persist_debounce_run, true},
    {"/io/fsi_flush_task", &PerfRegistry::fsi_flush_task, true},
    {"/io/merkle_recompute", &PerfRegistry::merkle_recompute, true},
    {"/io/fsi_log_compact", &PerfRegistry::fsi_log_compact, true},
    {"/io/materialize_blocking", &PerfRegistry::materialize_blocking, true},
    {"/persistence/append_open_wait", &PerfRegistry::append_open_wait, false},
    {"/persistence/load_phases/state_read", &PerfRegistry::state_read, false},
    {"/persistence/load_phases/window_tail_read", &PerfRegistry::window_tail_read, false},
    {"/persistence/load_phases/lookup_build", &PerfRegistry::lookup_build, false},
    {"/persistence/load_phases/twig_normalize", &PerfRegistry::twig_normalize, false},
    {"/persistence/load_phases/wal_replay", &PerfRegistry::wal_replay, false},
    {"/persistence/load_phases/merkle_rebuild", &PerfRegistry::merkle_rebuild, false},
    {"/persistence/load_phases/total", &PerfRegistry::total, false},
    {"/eviction/evict_run", &PerfRegistry::evict_run, true},
    {"/eviction/evict_persist_after", &PerfRegistry::evict_persist_after, true},
    {"/recall_phases/claim", &PerfRegistry::claim, true},
    {"/recall_phases/d16_wait", &PerfRegistry::d16_wait, true},
    {"/recall_phases/materialize", &PerfRegistry::materialize, true},
    {"/recall_phases/query", &PerfRegistry::query, true},
};

// The row decides the expected value: wal_lines in the first row gets 1000, lru_evictions in the
// seventh 1006 and run_ms_last in the last 1025. index_build_rss_before_mb has no row because the
// report does not show it.
const CounterSlot kCounters[] = {
    {"/persistence/load_phases/wal_lines", &PerfRegistry::wal_lines, false},
    {"/persistence/wal_inflight_open", &PerfRegistry::wal_inflight_open, false},
    {"/persistence/wal_spawn_pending", &PerfRegistry::wal_spawn_pending, false},
    {"/persistence/persist_failures_total", &PerfRegistry::persist_failures_total, false},
    {"/persistence/groupcommit_failures_total", &PerfRegistry::groupcommit_failures_total, false},
    {"/persistence/emfile_total", &PerfRegistry::emfile_total, false},
    {"/persistence/lru_evictions", &PerfRegistry::lru_evictions, true},
    {"/persistence/fsi_evictions", &PerfRegistry::fsi_evictions, true},
    {"/eviction/evict_fires", &PerfRegistry::evict_fires, true},
    {"/wal_cache/hits", &PerfRegistry::hits, true},
    {"/wal_cache/misses", &PerfRegistry::misses, true},
    {"/rejects/session_not_found", &PerfRegistry::session_not_found, true},
    {"/rejects/commit_failed", &PerfRegistry::commit_failed, true},
    {"/rss_mb", &PerfRegistry::rss_mb, false},
    {"/window_index/index_bytes_total", &PerfRegistry::index_bytes_total, false},
    {"/window_index/lookup_bytes_total", &PerfRegistry::lookup_bytes_total, false},
    {"/window_index/cores", &PerfRegistry::cores, false},
    {"/window_index/peak_index_build_bytes", &PerfRegistry::peak_index_build_bytes, false},
    {"/heap_soft_evictions", &PerfRegistry::heap_soft_evictions, false},
    {"/heap_hard_evictions", &PerfRegistry::heap_hard_evictions, false},
    {"/claim_paths/delta_rebuild", &PerfRegistry::delta_rebuild, true},
    {"/claim_paths/singleflight_join", &PerfRegistry::singleflight_join, true},
    {"/idempotency/cache_size", &PerfRegistry::cache_size, false},
    {"/idempotency/evictions", &PerfRegistry::evictions, false},
    {"/eviction_trim/returned_kb_last", &PerfRegistry::returned_kb_last, false},
    {"/eviction_trim/run_ms_last", &PerfRegistry::run_ms_last, false},
};

// Every histogram gets a different number of samples and every counter a different value, so a
// field reported under the wrong key, twice or not at all shows.
void fill_distinctly(PerfRegistry& perf) {
  // Starts at 1 so that no histogram stays empty; the 27th and last row gets 27 samples.
  std::uint64_t n = 1;
  for (const HistogramSlot& slot : kHistograms) {
    // The samples are all 100, so the histograms differ in count but share one maximum and one set
    // of percentiles, which the reset test relies on.
    for (std::uint64_t i = 0; i < n; ++i) (perf.*slot.field).record(100);
    ++n;
  }
  // Far above the sample counts 1 to 27 and the telemetry version 2, so a counter cannot be
  // mistaken for one of those.
  std::uint64_t value = 1000;
  for (const CounterSlot& slot : kCounters) (perf.*slot.field).store(value++);
}

// Counts the histogram objects and the unsigned numbers (histogram fields excluded) in `v`.
void census(const json::Value& v, std::vector<std::uint64_t>& histogram_counts,
            std::vector<std::uint64_t>& numbers) {
  // A leaf. Booleans such as `enabled` match neither test and are not counted.
  if (!v.is_object()) {
    if (v.is_number_unsigned() || v.is_number_integer()) numbers.push_back(v.get<std::uint64_t>());
    return;
  }
  // The p50 key marks a histogram object. Returning here keeps its own numbers, such as max_us,
  // out of `numbers`.
  if (v.contains("p50")) {
    histogram_counts.push_back(v["count"].get<std::uint64_t>());
    return;
  }
  // The recursion appends to the same two vectors, so they collect the totals of the whole tree.
  for (const auto& [key, child] : v.items()) census(child, histogram_counts, numbers);
}

TEST(TelemetryReportTest, EveryHistogramAndCounterAppearsOnceUnderItsKey) {
  auto perf = init_registry();
  fill_distinctly(*perf);
  const json::Value report = telemetry_report(*perf);

  std::uint64_t n = 1;
  for (const HistogramSlot& slot : kHistograms) {
    SCOPED_TRACE(slot.pointer);
    // at() throws when the path does not exist, so a missing key fails the test instead of reading
    // as 0.
    const json::Value& h = report.at(json::Value::json_pointer(slot.pointer));
    EXPECT_EQ(h.at("count").get<std::uint64_t>(), n++);
  }
  std::uint64_t value = 1000;
  for (const CounterSlot& slot : kCounters) {
    SCOPED_TRACE(slot.pointer);
    EXPECT_EQ(report.at(json::Value::json_pointer(slot.pointer)).get<std::uint64_t>(), value++);
  }

  std::vector<std::uint64_t> histogram_counts;
  std::vector<std::uint64_t> numbers;
  // The loops above prove that each expected key holds its own field; the census proves that
  // nothing else is there. A counter reported under a second key would make 28 numbers.
  census(report, histogram_counts, numbers);
  EXPECT_EQ(histogram_counts.size(), 27u);
  // The 26 counters and telemetry_version.
  EXPECT_EQ(numbers.size(), 27u);
  EXPECT_EQ(report.at("telemetry_version"), 2);
  EXPECT_EQ(report.at("enabled"), true);
}

// Runs on an untouched registry, which also shows that sections are not left out while their
// values are 0.
TEST(TelemetryReportTest, TopLevelKeysComeOutInByteOrder) {
  auto perf = init_registry();
  const json::Value report = telemetry_report(*perf);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"claim_paths", "enabled", "eviction", "eviction_trim",
                                            "handlers", "heap_hard_evictions",
                                            "heap_soft_evictions", "idempotency", "io", "locks",
                                            "persistence", "recall_phases", "rejects", "rss_mb",
                                            "telemetry_version", "wal_cache", "window_index"}));
}

// Fixes the serialized text, including the missing mean_us of an empty histogram.
TEST(TelemetryReportTest, HistogramObjectText) {
  LatencyHistogram empty;
  EXPECT_EQ(json::dump(histogram_json(empty)), R"({"count":0,"max_us":0,"p50":0,"p95":0,"p99":0})");

  // The sum 3001 over 2 samples is 1500.5, rounded to 1501 and written as 1501.0 because it is a
  // double. The percentiles are approximate and may exceed the largest sample: p95 is 3000
  // although the maximum is 2001.
  LatencyHistogram two;
  two.record(1000);
  two.record(2001);
  EXPECT_EQ(json::dump(histogram_json(two)),
            R"({"count":2,"max_us":2001,"mean_us":1501.0,"p50":1500,"p95":3000,"p99":3000})");
}

TEST(TelemetryReportTest, ResetClearsOnlyTheResettableValues) {
  auto perf = init_registry();
  fill_distinctly(*perf);
  reset_all(*perf);
  const json::Value report = telemetry_report(*perf);

  std::uint64_t n = 1;
  for (const HistogramSlot& slot : kHistograms) {
    SCOPED_TRACE(slot.pointer);
    const json::Value& h = report.at(json::Value::json_pointer(slot.pointer));
    // The row number is still the sample count for kept histograms: append_open_wait, in row 14,
    // must keep 14, while write in row 1 drops to 0.
    const std::uint64_t expected = slot.reset ? 0 : n;
    EXPECT_EQ(h.at("count").get<std::uint64_t>(), expected);
    EXPECT_EQ(h.at("max_us").get<std::uint64_t>(), slot.reset ? 0u : 100u);
    // 128 is what percentile() answers for samples of 100; it is not clamped to the maximum.
    EXPECT_EQ(h.at("p50").get<std::uint64_t>(), slot.reset ? 0u : 128u);
    // mean_us disappears only when the count is 0, so its absence confirms the reset.
    EXPECT_EQ(h.contains("mean_us"), !slot.reset);
    // Advances for cleared rows too, or the later rows would no longer match what
    // fill_distinctly() stored.
    ++n;
  }
  std::uint64_t value = 1000;
  for (const CounterSlot& slot : kCounters) {
    SCOPED_TRACE(slot.pointer);
    // For example, lru_evictions falls from 1006 to 0, while rss_mb keeps its 1013.
    const std::uint64_t expected = slot.reset ? 0 : value;
    EXPECT_EQ(report.at(json::Value::json_pointer(slot.pointer)).get<std::uint64_t>(), expected);
    ++value;
  }
}

TEST(PerfRegistryTest, ProcessRegistryIsOneInstanceAndIndexBuildGrowthOnlyRaisesThePeak) {
  EXPECT_EQ(&registry(), &registry());

  // A registry of its own, so the process-wide one stays untouched.
  auto perf = init_registry();
  // The calls below do not change this starting value, so each growth is measured from 100: 130
  // gives 30 and sets the peak, and 110 gives 10 and leaves it.
  perf->index_build_rss_before_mb = 100;
  record_index_build_growth(*perf, 130);
  EXPECT_EQ(perf->peak_index_build_bytes.load(), 30u);
  record_index_build_growth(*perf, 110);
  EXPECT_EQ(perf->peak_index_build_bytes.load(), 30u);
  // A shrinking working set is growth 0, never a wrapped-around difference.
  record_index_build_growth(*perf, 50);
  EXPECT_EQ(perf->peak_index_build_bytes.load(), 30u);
}

}  // namespace
}  // namespace velk::perf
