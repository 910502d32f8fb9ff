#include "search/twig_line_cache.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

namespace velk::search::engine {
namespace {

TEST(TwigLineCacheTest, KeepsSettledFilesWithinItsBoundLeastRecentlyUsedFirstOut) {
  const auto facts = [](std::uint64_t inode, std::size_t lines, std::int64_t ctime_ns) {
    auto f = std::make_shared<TwigFileFacts>();
    f->identity =
        TwigFileIdentity{.device = 1, .inode = inode, .size = lines, .ctime_ns = ctime_ns};
    f->spans.resize(lines);
    f->facts.resize(lines);
    return f;
  };
  const std::chrono::nanoseconds clock(1'000);
  TwigLineCache cache(10, std::chrono::nanoseconds(100));
  cache.store("a", facts(1, 4, 800), clock);
  cache.store("b", facts(2, 4, 800), clock);
  EXPECT_EQ(cache.lines(), 8u);
  // Touching "a" makes "b" the oldest, so "c" pushes "b" out.
  EXPECT_NE(cache.find("a", facts(1, 4, 800)->identity), nullptr);
  cache.store("c", facts(3, 4, 800), clock);
  EXPECT_EQ(cache.find("b", facts(2, 4, 800)->identity), nullptr);
  EXPECT_NE(cache.find("a", facts(1, 4, 800)->identity), nullptr);
  EXPECT_EQ(cache.lines(), 8u);

  // Not kept: changed within the settle margin before the clock, or larger than the bound.
  cache.store("d", facts(4, 1, 901), clock);
  cache.store("e", facts(5, 11, 0), clock);
  EXPECT_EQ(cache.find("d", facts(4, 1, 901)->identity), nullptr);
  EXPECT_EQ(cache.find("e", facts(5, 11, 0)->identity), nullptr);

  // Another identity at the same path finds nothing and frees the old entry.
  EXPECT_EQ(cache.find("a", facts(9, 4, 800)->identity), nullptr);
  EXPECT_EQ(cache.files(), 1u);
  EXPECT_EQ(cache.lines(), 4u);
}

}  // namespace
}  // namespace velk::search::engine
