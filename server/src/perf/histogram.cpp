/*
 * Counts latency samples in fixed buckets and estimates percentiles by walking the bucket counts
 * upwards. Updates are separate relaxed atomic operations, so a percentile read during recording
 * may combine a total and buckets from slightly different moments.
 */
#include "perf/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velk::perf {

std::size_t bucket_index(std::uint64_t micros) noexcept {
  // Finds the first bound strictly greater than the sample: 1000 passes the bound 1000 and gives
  // index 11. With no such bound the end position gives 28, the overflow bucket.
  const auto* first_above = std::upper_bound(kBucketBounds.begin(), kBucketBounds.end(), micros);
  return static_cast<std::size_t>(first_above - kBucketBounds.begin());
}

void LatencyHistogram::record(std::uint64_t micros) noexcept {
  buckets[bucket_index(micros)].fetch_add(1, std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
  sum.fetch_add(micros, std::memory_order_relaxed);
  raise_to(max, micros);
}

std::optional<std::uint64_t> LatencyHistogram::percentile(double q) const noexcept {
  const std::uint64_t total = count.load(std::memory_order_relaxed);
  if (total == 0) return std::nullopt;

  // For samples 10, 10, 10 and 5000000, q = 0.5 gives rank 2, reached at bound 16.
  const double wanted = std::ceil(q * static_cast<double>(total));
  std::uint64_t rank = 0;
  // 2^64 is exactly representable; anything at or above it saturates, NaN and negatives give 0.
  if (wanted >= 18446744073709551616.0) {
    rank = std::numeric_limits<std::uint64_t>::max();
  } else if (wanted > 0) {
    rank = static_cast<std::uint64_t>(wanted);
  }

  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kBucketBounds.size(); ++i) {
    running += buckets[i].load(std::memory_order_relaxed);
    // Rank 0 returns the first bound at once, even when that bucket is empty.
    if (running >= rank) return kBucketBounds[i];
  }
  return max.load(std::memory_order_relaxed);
}

void LatencyHistogram::reset() noexcept {
  for (auto& bucket : buckets) bucket.store(0, std::memory_order_relaxed);
  sum.store(0, std::memory_order_relaxed);
  count.store(0, std::memory_order_relaxed);
  max.store(0, std::memory_order_relaxed);
}

std::uint64_t elapsed_micros(std::chrono::steady_clock::time_point start) noexcept {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

void raise_to(std::atomic<std::uint64_t>& peak, std::uint64_t value) noexcept {
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once another thread has stored a value at
  // least as large.
  while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace velk::perf
