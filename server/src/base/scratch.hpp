#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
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

// An empty vector holding the capacity this thread's last ThreadVector<T> gave back, which it
// takes over; on destruction it is cleared and given back to the thread it is destroyed on,
// unless its capacity exceeds kKeptBytes or that thread already keeps a larger one. One kept
// vector per element type and thread; a second ThreadVector<T> alive at the same time on the
// thread simply starts empty. May be moved (also across a coroutine's suspension, which can
// resume it on another thread); the moved-from one gives nothing back.
template <typename T>
class ThreadVector {
 public:
  ThreadVector() : items_(std::exchange(kept(), std::vector<T>())) { items_.clear(); }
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

// How many vectors of one element type and tag the process keeps for SharedVector.
inline constexpr std::size_t kSharedKept = 2;

// Like ThreadVector, but what it gives back is the process's, not its thread's: at most
// kSharedKept vectors of one element type and tag are kept (each of at most kKeptBytes), and a
// SharedVector takes the one of most capacity. For lists made on the blocking pool: its many
// threads would each keep their own, and a burst of large requests would pin that much memory
// in every one of them for good. Any thread; a mutex per element type and tag guards the store,
// and neither side waits for it: a SharedVector that finds it held starts empty, and one that
// finds it held when giving back frees its vector. The store is a saving, never worth a sleep
// of the I/O threads that share it under load.
template <typename T, typename Tag = void>
class SharedVector {
 public:
  SharedVector() {
    Store& store = shared();
    const std::unique_lock<std::mutex> lock(store.mutex, std::try_to_lock);
    if (lock.owns_lock() && !store.kept.empty()) {
      items_ = std::move(store.kept.back());
      store.kept.pop_back();
    }
  }
  // Takes `items` over, to give back like its own: how a list lent out by release() comes back.
  explicit SharedVector(std::vector<T>&& items) noexcept : items_(std::move(items)) {}
  SharedVector(SharedVector&& other) noexcept : items_(std::move(other.items_)) {
    other.items_ = std::vector<T>();
  }
  SharedVector(const SharedVector&) = delete;
  SharedVector& operator=(const SharedVector&) = delete;
  SharedVector& operator=(SharedVector&&) = delete;
  ~SharedVector() {
    items_.clear();
    if (items_.capacity() == 0 || items_.capacity() * sizeof(T) > kKeptBytes) return;
    Store& store = shared();
    const std::unique_lock<std::mutex> lock(store.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // Ascending by capacity, so that the next taker gets the largest and a full store drops its
    // smallest.
    const auto at = std::lower_bound(store.kept.begin(), store.kept.end(), items_.capacity(),
                                     [](const std::vector<T>& kept, std::size_t capacity) {
                                       return kept.capacity() < capacity;
                                     });
    if (store.kept.size() < kSharedKept) {
      store.kept.insert(at, std::move(items_));
    } else if (at != store.kept.begin()) {
      store.kept.erase(store.kept.begin());
      store.kept.insert(at - 1, std::move(items_));
    }
  }

  // The vector with its capacity, for a list that must outlive this (a result handed on); the
  // capacity then goes back only through the adopting constructor, else it is freed.
  [[nodiscard]] std::vector<T> release() noexcept {
    return std::exchange(items_, std::vector<T>());
  }

  [[nodiscard]] std::vector<T>& operator*() { return items_; }
  [[nodiscard]] const std::vector<T>& operator*() const { return items_; }
  [[nodiscard]] std::vector<T>* operator->() { return &items_; }
  [[nodiscard]] const std::vector<T>* operator->() const { return &items_; }

 private:
  struct Store {
    std::mutex mutex;
    std::vector<std::vector<T>> kept;
  };
  static Store& shared() {
    static Store store;
    return store;
  }

  std::vector<T> items_;
};

}  // namespace velk::scratch
