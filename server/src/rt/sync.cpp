#include "rt/sync.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/oneshot.hpp"
#include "rt/sync_hooks.hpp"

namespace asio = boost::asio;

namespace velk::rt {
namespace detail {
namespace {

std::atomic<PausePoint> timed_park_pause{nullptr};
std::atomic<std::uint64_t> timed_wait_expiry_count{0};

// Holds the completion handler of one suspended coroutine. Posting it through its associated
// executor resumes the coroutine on the executor it was running on.
template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}

  void wake() override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, std::move(handler_));
  }
  [[nodiscard]] asio::any_io_executor executor() const override {
    return asio::get_associated_executor(handler_);
  }
  void resume() override { std::move(handler_)(); }

 private:
  Handler handler_;
};

// A receiver's wait with a deadline: the channel's completion and the timer race for the one
// resumption. The parked waiter in the channel's slot decides it: complete() takes it out and
// wakes it (ended), or the expired timer withdraws it (timed out); whoever gets it resumes the
// task, the other does nothing. Shared by the waiter and the timer's handler.
template <class Handler>
class TimedWait {
 public:
  TimedWait(Handler handler, asio::any_io_executor executor)
      : executor_(std::move(executor)), timer_(executor_), handler_(std::move(handler)) {}

  [[nodiscard]] const asio::any_io_executor& executor() const noexcept { return executor_; }
  asio::steady_timer& timer() noexcept { return timer_; }
  // The two sides of a timer that may run out before the waiter is published: each notes its
  // own event and learns whether the other's came first. Exactly one of them then withdraws the
  // waiter: the timer's handler when the waiter was published first, the publisher otherwise.
  [[nodiscard]] bool expire_after_publish() {
    std::lock_guard lock(order_);
    expired_ = true;
    return published_;
  }
  [[nodiscard]] bool publish_after_expiry() {
    std::lock_guard lock(order_);
    published_ = true;
    return expired_;
  }

  // Resumes the task; called once, by the side that won, on a thread of executor().
  void finish(bool ended) {
    // The channel ended first: the timer has nothing left to do (its handler sees the abort).
    if (ended) timer_.cancel();
    Handler handler = std::move(*handler_);
    handler_.reset();
    std::move(handler)(ended);
  }

 private:
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  std::optional<Handler> handler_;
  std::mutex order_;
  bool expired_ = false;
  bool published_ = false;
};

template <class Handler>
class TimedWaiter final : public Waiter {
 public:
  explicit TimedWaiter(std::shared_ptr<TimedWait<Handler>> wait) : wait_(std::move(wait)) {}

  void wake() override {
    asio::post(wait_->executor(), [wait = wait_] { wait->finish(true); });
  }
  [[nodiscard]] asio::any_io_executor executor() const override { return wait_->executor(); }
  void resume() override { wait_->finish(true); }

 private:
  std::shared_ptr<TimedWait<Handler>> wait_;
};

// Parks a timed waiter for the suspended task whose completion handler is `handler`. The timer
// is started before the waiter is published, so that a completion on another thread, which
// cancels it, always finds the wait begun. So the timer can also run out before the waiter is
// published, when its handler finds nothing to take: then the waiter is taken back here, once
// published, since no one else would ever resume the task.
template <class Handler>
void park_timed(std::shared_ptr<OneShotCore> core, Handler handler,
                std::chrono::steady_clock::duration timeout) {
  asio::any_io_executor executor = asio::get_associated_executor(handler);
  auto wait = std::make_shared<TimedWait<Handler>>(std::move(handler), std::move(executor));
  auto* waiter = new TimedWaiter<Handler>(wait);
  wait->timer().expires_after(timeout);
  wait->timer().async_wait([wait, core, waiter](const boost::system::error_code& error) {
    if (error) return;  // cancelled: the channel ended and its wake-up resumes the task
    const bool published = wait->expire_after_publish();
    timed_wait_expiry_count.fetch_add(1);
    if (!published) return;  // the publisher withdraws it (below)
    if (!core->withdraw(waiter)) return;  // complete() took the waiter first
    delete waiter;
    wait->finish(false);
  });
  if (PausePoint pause = timed_park_pause.load()) pause();
  core->admit(waiter);
  // Only complete() can have taken the waiter besides this withdrawal, and once the channel has
  // ended its slot stays empty, so a waiter that complete() or admit() woke and deleted is never
  // matched here, nor a later wait's waiter at the same address.
  if (wait->publish_after_expiry() && core->withdraw(waiter)) {
    delete waiter;
    asio::post(wait->executor(), [wait] { wait->finish(false); });
  }
}

// Resumes, in order, tasks that wait on one executor; posted to that executor as one run.
class ResumeInOrder {
 public:
  explicit ResumeInOrder(WaiterList waiters) noexcept : waiters_(std::move(waiters)) {}

  void operator()() {
    // Should a resumption throw, the tasks after it are still woken, each on its own.
    struct WakeTheRest {
      WaiterList& rest;
      ~WakeTheRest() { rest.wake_all(); }
    } guard{waiters_};
    while (Waiter* waiter = waiters_.pop_front()) {
      std::unique_ptr<Waiter> owned(waiter);
      owned->resume();
    }
  }

 private:
  WaiterList waiters_;
};

// Suspends the calling coroutine and hands a waiter for it to `core.admit`, which either queues
// it or wakes it at once. Asio calls the initiation only after the coroutine has suspended, so a
// wake-up from another thread can never resume a frame that is still running.
template <class Core>
asio::awaitable<void> suspend_on(Core& core, std::size_t permits) {
  auto park = [&core, permits](auto handler) {
    auto* waiter = new HandlerWaiter<decltype(handler)>(std::move(handler));
    waiter->permits = permits;
    core.admit(waiter);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(park, asio::use_awaitable);
}

void wake_and_delete(Waiter* waiter) noexcept {
  waiter->wake();
  delete waiter;
}

}  // namespace

PausePoint set_timed_park_pause(PausePoint pause) noexcept { return timed_park_pause.exchange(pause); }

std::uint64_t timed_wait_expiries() noexcept { return timed_wait_expiry_count.load(); }

WaiterList::~WaiterList() {
  while (Waiter* waiter = pop_front()) delete waiter;
}

WaiterList::WaiterList(WaiterList&& other) noexcept
    : head_(std::exchange(other.head_, nullptr)),
      tail_(std::exchange(other.tail_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

void WaiterList::push_back(Waiter* waiter) noexcept {
  waiter->next = nullptr;
  if (tail_ == nullptr) {
    head_ = waiter;
  } else {
    tail_->next = waiter;
  }
  tail_ = waiter;
  ++size_;
}

Waiter* WaiterList::pop_front() noexcept {
  Waiter* waiter = head_;
  if (waiter == nullptr) return nullptr;
  head_ = waiter->next;
  if (head_ == nullptr) tail_ = nullptr;
  waiter->next = nullptr;
  --size_;
  return waiter;
}

void WaiterList::splice_to(WaiterList& out) noexcept {
  if (head_ == nullptr) return;
  if (out.tail_ == nullptr) {
    out.head_ = head_;
  } else {
    out.tail_->next = head_;
  }
  out.tail_ = tail_;
  out.size_ += size_;
  head_ = tail_ = nullptr;
  size_ = 0;
}

void WaiterList::wake_all() noexcept {
  while (Waiter* waiter = pop_front()) wake_and_delete(waiter);
}

asio::awaitable<void> PermitQueue::acquire(std::size_t n) {
  if (try_acquire(n)) co_return;
  co_await suspend_on(*this, n);
}

bool PermitQueue::try_acquire(std::size_t n) noexcept {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || available_ < n) return false;
  available_ -= n;
  return true;
}

void PermitQueue::admit(Waiter* waiter) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || available_ < waiter->permits) {
      waiters_.push_back(waiter);
      return;
    }
    available_ -= waiter->permits;
  }
  wake_and_delete(waiter);
}

void PermitQueue::release(std::size_t n) noexcept {
  WaiterList granted;
  {
    std::lock_guard lock(mutex_);
    available_ += n;
    while (Waiter* front = waiters_.front()) {
      if (front->permits > available_) break;
      available_ -= front->permits;
      granted.push_back(waiters_.pop_front());
    }
  }
  granted.wake_all();
}

std::size_t PermitQueue::available() const noexcept {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t PermitQueue::waiting() const noexcept {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

OneShotCore::~OneShotCore() { delete waiter_; }

bool OneShotCore::complete(bool has_value, WakeBatch* batch) noexcept {
  Waiter* waiter = nullptr;
  bool delivered = false;
  {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    done_ = true;
    has_value_ = has_value;
    delivered = !receiver_gone_;
    waiter = std::exchange(waiter_, nullptr);
  }
  if (waiter != nullptr) {
    if (batch != nullptr) {
      batch->waiters_.push_back(waiter);
    } else {
      wake_and_delete(waiter);
    }
  }
  return delivered;
}

bool OneShotCore::withdraw(Waiter* waiter) noexcept {
  std::lock_guard lock(mutex_);
  if (waiter_ != waiter) return false;
  waiter_ = nullptr;
  return true;
}

asio::awaitable<bool> OneShotCore::wait_for(std::shared_ptr<OneShotCore> self,
                                            std::chrono::steady_clock::duration timeout) {
  {
    std::lock_guard lock(self->mutex_);
    if (self->done_) co_return true;
  }
  auto park = [&self, timeout](auto handler) {
    park_timed(self, std::move(handler), timeout);
  };
  const bool ended = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      park, asio::use_awaitable);
  co_return ended;
}

void OneShotCore::drop_receiver() noexcept {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
}

asio::awaitable<bool> OneShotCore::wait() {
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    done = done_;
  }
  if (!done) co_await suspend_on(*this, 0);
  bool has_value = false;
  {
    std::lock_guard lock(mutex_);
    has_value = has_value_;
  }
  co_return has_value;
}

void OneShotCore::admit(Waiter* waiter) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (!done_) {
      // One receiver, so at most one parked waiter; a second wait replaces nothing.
      if (waiter_ == nullptr) {
        waiter_ = waiter;
        return;
      }
    }
  }
  wake_and_delete(waiter);
}

}  // namespace detail

void WakeBatch::release() noexcept {
  using detail::Waiter;
  using detail::WaiterList;
  while (Waiter* first = waiters_.pop_front()) {
    asio::any_io_executor executor = first->executor();
    if (!executor) {
      detail::wake_and_delete(first);
      continue;
    }
    WaiterList group;
    group.push_back(first);
    WaiterList others;
    while (Waiter* waiter = waiters_.pop_front()) {
      (waiter->executor() == executor ? group : others).push_back(waiter);
    }
    others.splice_to(waiters_);
    // Deferred: released from a task of the same executor, the run follows on this thread once
    // the releasing handler returns, instead of waking another thread for it.
    asio::defer(executor, detail::ResumeInOrder(std::move(group)));
  }
}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() noexcept {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->permits_.release(1);
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  co_await permits_.acquire(1);
  co_return Permit(this);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() noexcept {
  if (!permits_.try_acquire(1)) return std::nullopt;
  return Permit(this);
}

asio::awaitable<void> Notify::wait() { return detail::suspend_on(*this, 0); }

void Notify::admit(detail::Waiter* waiter) noexcept {
  std::lock_guard lock(mutex_);
  waiters_.push_back(waiter);
}

void Notify::notify_waiters() noexcept {
  detail::WaiterList woken;
  {
    std::lock_guard lock(mutex_);
    waiters_.splice_to(woken);
  }
  woken.wake_all();
}

std::size_t Notify::waiting() const noexcept {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace velk::rt
