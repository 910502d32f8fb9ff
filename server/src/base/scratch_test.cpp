#include "base/scratch.hpp"

#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

namespace velk::scratch {
namespace {

TEST(ThreadVectorTest, KeepsCapacityForItsThreadUpToTheCap) {
  const std::size_t small = 1000;
  const std::size_t past_cap = kKeptBytes / sizeof(std::uint64_t) + 1;
  {
    ThreadVector<std::uint64_t> first;
    first->assign(small, 7);
  }
  std::size_t kept_here = 0;
  {
    ThreadVector<std::uint64_t> second;
    EXPECT_TRUE(second->empty()) << "the last request's entries are gone";
    kept_here = second->capacity();
    EXPECT_GE(kept_here, small);
    std::thread([&] {
      ThreadVector<std::uint64_t> elsewhere;
      EXPECT_EQ(elsewhere->capacity(), 0u) << "another thread has its own";
    }).join();
    second->reserve(past_cap);
  }
  ThreadVector<std::uint64_t> after_large;
  EXPECT_EQ(after_large->capacity(), 0u) << "a vector past the cap is freed, not kept";
}

TEST(ThreadVectorTest, EachTagKeepsItsOwnCapacityForOneElementType) {
  struct First;
  struct Second;
  {
    ThreadVector<std::uint64_t, First> first;
    ThreadVector<std::uint64_t, Second> second;
    first->assign(100, 1);
    second->assign(2000, 2);
  }
  ThreadVector<std::uint64_t, First> first;
  ThreadVector<std::uint64_t, Second> second;
  EXPECT_GE(first->capacity(), 100u);
  EXPECT_LT(first->capacity(), 2000u) << "not the other tag's vector";
  EXPECT_GE(second->capacity(), 2000u);
}

}  // namespace
}  // namespace velk::scratch
