#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

// Fixed-bucket latency histograms, recorded from any thread without a lock.
namespace velk::perf {

// Upper bounds of the buckets in microseconds, shared by every histogram. A bound is exclusive:
// a sample equal to a bound counts in the next bucket up.
inline constexpr std::array<std::uint64_t, 28> kBucketBounds = {
    1,     2,     4,      8,      16,     32,      64,      128,     256,   512,
    1000,  1500,  2000,   3000,   4000,   5000,    7500,    10000,   15000, 25000,
    50000, 75000, 100000, 250000, 500000, 1000000, 5000000, 15000000};

// Buckets 0..27 hold the samples below their bound; bucket 28 those of 15000000 and more.
inline constexpr std::size_t kBucketCount = kBucketBounds.size() + 1;

// Index of the bucket that counts sample `micros`.
[[nodiscard]] std::size_t bucket_index(std::uint64_t micros) noexcept;

// One measured operation. Each field is an independent atomic word: a reader may see a sample in
// a bucket before it shows in count, sum or max.
struct LatencyHistogram {
  std::array<std::atomic<std::uint64_t>, kBucketCount> buckets{};
  // Sum of the samples in microseconds; wraps around on overflow.
  std::atomic<std::uint64_t> sum{0};
  std::atomic<std::uint64_t> count{0};
  // Largest sample, 0 while empty.
  std::atomic<std::uint64_t> max{0};

  // Adds one sample in microseconds. Never blocks, never allocates.
  void record(std::uint64_t micros) noexcept;

  // The upper bound of the first bucket at which the running count reaches ceil(q * count); the
  // largest sample when that rank lies in the overflow bucket. nullopt while empty.
  [[nodiscard]] std::optional<std::uint64_t> percentile(double q) const noexcept;

  // Clears the buckets, then sum, count and max, each by its own store.
  void reset() noexcept;
};

// Whole microseconds from `start` to now on the monotonic clock (truncated; 0 if negative).
[[nodiscard]] std::uint64_t elapsed_micros(std::chrono::steady_clock::time_point start) noexcept;

// Raises `peak` to `value` when `value` is larger; lock-free.
void raise_to(std::atomic<std::uint64_t>& peak, std::uint64_t value) noexcept;

}  // namespace velk::perf
