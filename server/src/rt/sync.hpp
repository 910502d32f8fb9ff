#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/wait_list.hpp"

// Asynchronous locks for tasks on the multi-threaded runtime. Each lock owns the data it
// protects; a guard is the only way to reach it. Common rules:
// - Waiting tasks are served first come, first served; a released lock passes straight to the
//   first waiter, so a task arriving later can never barge ahead of one already waiting.
// - A woken task resumes on its own executor, posted there by the releasing task; it never runs
//   on the releaser's stack.
// - Guards are move-only and release in their destructor without suspending. A guard belongs to
//   one task: never store it in shared state or hand it to another task.
// - A wait cannot be cancelled (per-operation cancellation is ignored); it ends when granted, or
//   when the runtime running the waiting task is destroyed: the frame then leaves an empty
//   placeholder that the lock discards, and a grant that reached it passes on to the next waiter,
//   so a lock shared by several runtimes (a process-wide semaphore) outlives one of them intact.
// - A lock must outlive its guards, and must not be destroyed while tasks wait on it.
namespace velk::rt {

// Mutual exclusion over a value of type T.
template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) noexcept : owner_(owner) {}
    void unlock() noexcept {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->permits_.release(1);
    }
    AsyncMutex* owner_;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes when the caller holds the lock.
  boost::asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits for it; never suspends.
  std::optional<Guard> try_lock() noexcept {
    if (!permits_.try_acquire(1)) return std::nullopt;
    return Guard(this);
  }
  // Tasks waiting for the lock now (diagnostics and tests).
  [[nodiscard]] std::size_t waiting() const noexcept { return permits_.waiting(); }

 private:
  detail::PermitQueue permits_{1};
  T value_;
};

// Shared reading or exclusive writing of a value of type T. Requests are served in arrival
// order: readers that arrive while a writer waits queue behind it, so writers are not starved;
// consecutive readers at the front of the queue are admitted together.
template <class T>
class AsyncRwLock {
  // A writer takes every permit, a reader one.
  static constexpr std::size_t kWriterPermits = std::numeric_limits<std::uint32_t>::max();

 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }

    const T& operator*() const noexcept { return owner_->value_; }
    const T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(const AsyncRwLock* owner) noexcept : owner_(owner) {}
    void unlock() noexcept {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->permits_.release(1);
    }
    const AsyncRwLock* owner_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* owner) noexcept : owner_(owner) {}
    void unlock() noexcept {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->permits_.release(kWriterPermits);
    }
    AsyncRwLock* owner_;
  };

  template <class... Args>
  explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Completes when the caller shares the lock with the other readers.
  boost::asio::awaitable<ReadGuard> read() const;
  // Completes when the caller holds the lock alone.
  boost::asio::awaitable<WriteGuard> write();
  // Shared access when no writer holds or waits for the lock; never suspends.
  std::optional<ReadGuard> try_read() const noexcept {
    if (!permits_.try_acquire(1)) return std::nullopt;
    return ReadGuard(this);
  }
  // Exclusive access when the lock is free and nobody waits; never suspends.
  std::optional<WriteGuard> try_write() noexcept {
    if (!permits_.try_acquire(kWriterPermits)) return std::nullopt;
    return WriteGuard(this);
  }
  // Tasks waiting for the lock now (diagnostics and tests).
  [[nodiscard]] std::size_t waiting() const noexcept { return permits_.waiting(); }
  // The value without the lock, for members that are safe to read so (atomics): a gate that
  // only reads a flag would otherwise queue behind every writer of the value.
  [[nodiscard]] const T& unlocked() const noexcept { return value_; }

 private:
  mutable detail::PermitQueue permits_{kWriterPermits};
  T value_;
};

// The coroutines are defined outside the classes, so that a lock type that many units use can be
// compiled once: `extern template class` beside its alias, `template class` in one source file.
// (Member functions defined in the class are inline, which an extern template does not stop.)
template <class T>
boost::asio::awaitable<typename AsyncMutex<T>::Guard> AsyncMutex<T>::lock() {
  co_await permits_.acquire(1);
  co_return Guard(this);
}

template <class T>
boost::asio::awaitable<typename AsyncRwLock<T>::ReadGuard> AsyncRwLock<T>::read() const {
  co_await permits_.acquire(1);
  co_return ReadGuard(this);
}

template <class T>
boost::asio::awaitable<typename AsyncRwLock<T>::WriteGuard> AsyncRwLock<T>::write() {
  co_await permits_.acquire(kWriterPermits);
  co_return WriteGuard(this);
}

// A FIFO counting semaphore. Each acquire takes one permit; the permit guard returns it.
class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* owner) noexcept : owner_(owner) {}
    void release() noexcept;
    AsyncSemaphore* owner_;
  };

  explicit AsyncSemaphore(std::size_t permits) noexcept : permits_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Completes when the caller holds one permit; callers are served in arrival order.
  boost::asio::awaitable<Permit> acquire();
  // A permit when one is free and nobody waits; never suspends.
  std::optional<Permit> try_acquire() noexcept;
  // Free permits and waiting tasks now (diagnostics and tests).
  [[nodiscard]] std::size_t available() const noexcept { return permits_.available(); }
  [[nodiscard]] std::size_t waiting() const noexcept { return permits_.waiting(); }

 private:
  detail::PermitQueue permits_;
};

// Wakes the tasks that wait at the moment of notification. Keeps no permit: a notification with
// nobody waiting is lost, and a task that starts waiting afterwards waits for the next one.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Completes at the first notify_waiters() after the caller has suspended here.
  boost::asio::awaitable<void> wait();
  // Wakes exactly the tasks waiting now; never suspends.
  void notify_waiters() noexcept;
  // Tasks waiting now (diagnostics and tests).
  [[nodiscard]] std::size_t waiting() const noexcept;

  // Queues `waiter`; used by the suspension code.
  void admit(detail::Waiter* waiter) noexcept;

 private:
  mutable std::mutex mutex_;
  detail::WaiterList waiters_;
};

}  // namespace velk::rt
