#pragma once

#include <cstddef>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

// The machinery under the async primitives: a FIFO of suspended tasks and the cores that the
// primitive templates wrap. Nothing here names Asio beyond the awaitable and executor types; the
// code that touches the scheduler lives in sync.cpp.
namespace velk::rt::detail {

// One suspended task. wake() posts the task's resumption to the executor the task runs on, so a
// waker never runs a waiter on its own stack. The list that holds a waiter owns it.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Schedules the resumption; called at most once, never under a primitive's lock.
  virtual void wake() = 0;
  // The executor the task resumes on, so that wake-ups delivered together (WakeBatch) can share
  // one post per executor; empty for a waiter that is no task, which is then woken on its own.
  [[nodiscard]] virtual boost::asio::any_io_executor executor() const { return {}; }
  // Resumes the task here and now, instead of wake(); only called on a thread that is running
  // executor(), at most once, never under a primitive's lock.
  virtual void resume() { wake(); }

  Waiter* next = nullptr;
  // Permits the waiter asks for (PermitQueue only).
  std::size_t permits = 0;
};

// Intrusive singly linked FIFO of owned waiters. Not synchronised: its holder guards it.
class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;
  WaiterList(WaiterList&& other) noexcept;
  WaiterList& operator=(WaiterList&&) = delete;
  // Deletes the waiters still queued without waking them (their tasks are destroyed).
  ~WaiterList();

  void push_back(Waiter* waiter) noexcept;
  [[nodiscard]] Waiter* front() const noexcept { return head_; }
  // Detaches and returns the first waiter (nullptr when empty); the caller owns it.
  Waiter* pop_front() noexcept;
  // Moves every waiter of this list to the end of `out`.
  void splice_to(WaiterList& out) noexcept;
  // Wakes and deletes every waiter, first to last.
  void wake_all() noexcept;
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

// A FIFO counting semaphore with weighted acquisition: a waiter is granted only when it is at the
// front of the queue and enough permits are free, so a large request (a writer of a read/write
// lock) is never overtaken by later small ones. Used by AsyncMutex, AsyncRwLock and
// AsyncSemaphore.
class PermitQueue {
 public:
  explicit PermitQueue(std::size_t permits) noexcept : available_(permits) {}
  PermitQueue(const PermitQueue&) = delete;
  PermitQueue& operator=(const PermitQueue&) = delete;

  // Completes once `n` permits are held by the caller. `n` must not exceed the permits the queue
  // was built with. A wait is not cancellable.
  boost::asio::awaitable<void> acquire(std::size_t n);
  // Takes `n` permits when nobody waits and enough are free; never suspends.
  [[nodiscard]] bool try_acquire(std::size_t n) noexcept;
  // Returns `n` permits and wakes the waiters at the front that now fit.
  void release(std::size_t n) noexcept;
  [[nodiscard]] std::size_t available() const noexcept;
  [[nodiscard]] std::size_t waiting() const noexcept;

  // Grants `waiter` at once when possible, otherwise queues it; used by the suspension code.
  void admit(Waiter* waiter) noexcept;

 private:
  mutable std::mutex mutex_;
  std::size_t available_;
  WaiterList waiters_;
};

}  // namespace velk::rt::detail
