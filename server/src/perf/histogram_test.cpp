/*
 * Checks bucket borders, percentile ranks, totals and reset on small histograms whose results can
 * be worked out by hand, then runs several recording threads against one histogram to show that no
 * update is lost.
 */
#include "perf/histogram.hpp"

#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velk::perf {
namespace {

TEST(LatencyHistogramTest, SampleLandsInTheBucketOfTheFirstBoundAboveIt) {
  struct Case {
    std::uint64_t sample;
    std::size_t bucket;
  };
  // Pairs such as 511 and 512, or 14999999 and 15000000, sit on both sides of a bound and prove
  // that a bound belongs to the bucket above it.
  const Case cases[] = {
      {0, 0},    {1, 1},     {2, 2},         {511, 9},       {512, 10},
      {999, 10}, {1000, 11}, {14999999, 27}, {15000000, 28}, {UINT64_MAX, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(bucket_index(c.sample), c.bucket);
    LatencyHistogram histogram;
    histogram.record(c.sample);
    // Looks at every bucket, so a sample counted twice or in a second place fails too.
    for (std::size_t i = 0; i < kBucketCount; ++i) {
      EXPECT_EQ(histogram.buckets[i].load(), i == c.bucket ? 1u : 0u) << "bucket " << i;
    }
  }
}

TEST(LatencyHistogramTest, PercentileIsTheBoundWhereTheRankIsReachedOrTheMaxInOverflow) {
  struct Case {
    std::vector<std::uint64_t> samples;
    double q;
    std::optional<std::uint64_t> expected;
  };
  // For 1000 and 2001, q = 0.95 gives ceil(1.9) = 2, reached in the bucket below 3000. Results are
  // bucket bounds, so a lone 3000 reports 4000; only the overflow bucket reports a real sample.
  const Case cases[] = {
      {{}, 0.5, std::nullopt},
      {{3000}, 0.5, 4000},
      {{3000}, 0.95, 4000},
      {{3000}, 0.99, 4000},
      {{3000}, 0.0, 1},
      {{20000000}, 0.5, 20000000},
      {{20000000}, 0.99, 20000000},
      {{10, 10, 10, 5000000}, 0.5, 16},
      {{10, 10, 10, 5000000}, 0.99, 15000000},
      {{10, 10, 10, 5000000}, 0.0, 1},
      {{1000, 2001}, 0.5, 1500},
      {{1000, 2001}, 0.95, 3000},
      // A rank beyond the count is reached nowhere below the overflow bucket.
      {{1000, 2001}, 2.0, 2001},
      {{1000, 2001}, -1.0, 1},
      {{1000, 2001}, std::nan(""), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.samples.size() << " samples, q=" << c.q);
    LatencyHistogram histogram;
    for (std::uint64_t sample : c.samples) histogram.record(sample);
    EXPECT_EQ(histogram.percentile(c.q), c.expected);
  }
}

TEST(LatencyHistogramTest, RecordKeepsCountSumAndMaxAndResetClearsThem) {
  LatencyHistogram histogram;
  histogram.record(3000);
  // The smaller sample comes second, to show that max doesn't fall back.
  histogram.record(20);
  EXPECT_EQ(histogram.count.load(), 2u);
  EXPECT_EQ(histogram.sum.load(), 3020u);
  EXPECT_EQ(histogram.max.load(), 3000u);

  histogram.reset();
  EXPECT_EQ(histogram.count.load(), 0u);
  EXPECT_EQ(histogram.sum.load(), 0u);
  EXPECT_EQ(histogram.max.load(), 0u);
  EXPECT_EQ(histogram.percentile(0.5), std::nullopt);
  for (const auto& bucket : histogram.buckets) EXPECT_EQ(bucket.load(), 0u);
}

TEST(LatencyHistogramTest, ConcurrentRecordersLoseNoSampleAndKeepTheLargestMax) {
  LatencyHistogram histogram;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&histogram, t] {
      // One call in 80000 records 7 instead of 5, which explains the extra 2 in the expected sum.
      // Both values lie from 4 to below 8, so a single bucket must hold every sample.
      for (int i = 0; i < kPerThread; ++i) histogram.record(t == 3 && i == 500 ? 7 : 5);
    });
  }
  // The counters use relaxed ordering, so joining is what guarantees that the reads below see
  // every update.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(histogram.count.load(), std::uint64_t{kThreads * kPerThread});
  EXPECT_EQ(histogram.sum.load(), std::uint64_t{kThreads * kPerThread * 5 + 2});
  EXPECT_EQ(histogram.max.load(), 7u);
  EXPECT_EQ(histogram.buckets[bucket_index(5)].load(), std::uint64_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace velk::perf
