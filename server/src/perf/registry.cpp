#include "perf/registry.hpp"

namespace velk::perf {

std::unique_ptr<PerfRegistry> init_registry() { return std::make_unique<PerfRegistry>(); }

PerfRegistry& registry() {
  // Deliberately never freed: tasks and blocking-pool threads may record until the process ends.
  static PerfRegistry* const instance = init_registry().release();
  return *instance;
}

void record_index_build_growth(PerfRegistry& perf, std::uint64_t rss_after_mb) noexcept {
  const std::uint64_t before = perf.index_build_rss_before_mb.load(std::memory_order_relaxed);
  const std::uint64_t growth = rss_after_mb > before ? rss_after_mb - before : 0;
  raise_to(perf.peak_index_build_bytes, growth);
}

}  // namespace velk::perf
