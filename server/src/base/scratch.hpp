#pragma once

#include <cstddef>
#include <utility>
#include <vector>

// Scratch space that a request's large temporaries borrow from their thread instead of the
// allocator. A per-request vector of a few hundred KiB, allocated anew, is mapped and unmapped
// every request when it reaches glibc's mmap threshold, and otherwise leaves free space at the
// top of an arena that a trim hands back: either way the next request faults its pages in again.
namespace velk::scratch {

// Vectors above this many bytes of capacity are freed rather than kept for the thread, so that
// one unusually large request does not pin its memory for the thread's lifetime.
inline constexpr std::size_t kKeptBytes = std::size_t{4} << 20;

// An empty vector holding the capacity this thread's last ThreadVector<T, Tag> gave back, which
// it takes over; on destruction it is cleared and given back to the thread it is destroyed on,
// unless its capacity exceeds kKeptBytes or that thread already keeps a larger one. One kept
// vector per element type, tag and thread; a second ThreadVector<T, Tag> alive at the same time
// on the thread simply starts empty, so a request that needs several lists of one element type
// at once names each by its own tag type. May be moved (also across a coroutine's suspension,
// which can resume it on another thread); the moved-from one gives nothing back.
template <typename T, typename Tag = void>
class ThreadVector {
 public:
  ThreadVector() : items_(std::exchange(kept(), std::vector<T>())) { items_.clear(); }
  // Takes `items` over, to give its capacity to the thread like its own: how a list lent out by
  // release() comes back.
  explicit ThreadVector(std::vector<T>&& items) noexcept : items_(std::move(items)) {}
  ThreadVector(ThreadVector&& other) noexcept : items_(std::move(other.items_)) {
    other.items_ = std::vector<T>();
  }
  ThreadVector(const ThreadVector&) = delete;
  ThreadVector& operator=(const ThreadVector&) = delete;
  ThreadVector& operator=(ThreadVector&&) = delete;
  ~ThreadVector() {
    items_.clear();
    std::vector<T>& slot = kept();
    if (items_.capacity() * sizeof(T) <= kKeptBytes && items_.capacity() > slot.capacity()) {
      slot = std::move(items_);
    }
  }

  // The vector with its capacity, for a list that must outlive this (a result handed on); the
  // capacity then goes back only through the adopting constructor, else it is freed.
  [[nodiscard]] std::vector<T> release() noexcept { return std::exchange(items_, std::vector<T>()); }

  [[nodiscard]] std::vector<T>& operator*() { return items_; }
  [[nodiscard]] const std::vector<T>& operator*() const { return items_; }
  [[nodiscard]] std::vector<T>* operator->() { return &items_; }
  [[nodiscard]] const std::vector<T>* operator->() const { return &items_; }

 private:
  // Not inlined: a compiler may keep a thread-local's address across a coroutine's suspension,
  // and the coroutine may resume on another thread.
  [[gnu::noinline]] static std::vector<T>& kept() {
    thread_local std::vector<T> vector;
    return vector;
  }

  std::vector<T> items_;
};

}  // namespace velk::scratch
