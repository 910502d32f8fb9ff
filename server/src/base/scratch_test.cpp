/*
 * Checks which capacity comes back after a vector is destroyed, per thread for ThreadVector and
 * process-wide for SharedVector. The kept vectors outlive the objects that borrow them, so each
 * step depends on what earlier scopes gave back, and the braces decide when that happens.
 */
#include "base/scratch.hpp"

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velk::scratch {
namespace {

TEST(ThreadVectorTest, KeepsCapacityForItsThreadUpToTheCap) {
  const std::size_t small = 1000;
  // With 8-byte elements this is 4194304 / 8 + 1 = 524289, one element over the cap.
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
    // Taking the kept vector left this thread's slot empty, so once this one is freed nothing
    // remains.
    second->reserve(past_cap);
  }
  ThreadVector<std::uint64_t> after_large;
  EXPECT_EQ(after_large->capacity(), 0u) << "a vector past the cap is freed, not kept";
}

TEST(SharedVectorTest, KeepsTheLargestFewForTheWholeProcessUpToTheCap) {
  // A tag local to the test gives it a store that no other code shares.
  struct Tag;
  using Vector = SharedVector<std::uint64_t, Tag>;
  const auto give_back = [](std::size_t capacity) {
    std::vector<std::uint64_t> items;
    items.reserve(capacity);
    items.push_back(1);
    const Vector adopted(std::move(items));
  };
  // The store goes from {100} to {100, 300}; 200 then finds it full, drops 100 and leaves {200,
  // 300}.
  for (const std::size_t capacity : {100, 300, 200}) give_back(capacity);
  std::size_t taken = 0;
  std::thread([&] {
    Vector elsewhere;
    EXPECT_TRUE(elsewhere->empty()) << "the last user's entries are gone";
    taken = elsewhere->capacity();
  }).join();
  EXPECT_EQ(taken, 300u) << "any thread takes the largest kept";
  {
    Vector first;
    Vector second;
    Vector third;
    EXPECT_EQ(first->capacity(), 300u) << "given back by the other thread";
    EXPECT_EQ(second->capacity(), 200u);
    EXPECT_EQ(third->capacity(), 0u) << "only kSharedKept are kept: the smallest was dropped";
  }
  give_back(kKeptBytes / sizeof(std::uint64_t) + 1);
  Vector after_large;
  EXPECT_LT(after_large->capacity() * sizeof(std::uint64_t), kKeptBytes)
      << "a vector past the cap is freed, not kept";
  std::vector<std::uint64_t> lent = after_large.release();
  EXPECT_EQ(after_large->capacity(), 0u);
  const std::size_t lent_capacity = lent.capacity();
  { const Vector adopted(std::move(lent)); }
  // The adopting vector must be destroyed first, since its destructor returns the capacity taken
  // here.
  Vector back;
  EXPECT_EQ(back->capacity(), lent_capacity) << "a released vector comes back through adoption";
}

}  // namespace
}  // namespace velk::scratch
