#include "rt/sync.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/oneshot.hpp"
#include "rt/sync_hooks.hpp"
#include "rt/wait_tracker.hpp"

namespace asio = boost::asio;

namespace velk::rt {
namespace detail {
namespace {

std::atomic<PausePoint> timed_park_pause{nullptr};
std::atomic<std::uint64_t> timed_wait_expiry_count{0};

// The end of a runtime's waits. A task that waits in one of these locks or channels is owned by
// its waiter, not by its runtime's I/O context, so a runtime destroyed while its tasks wait in a
// lock that outlives it (a process-wide one, or one of another runtime) would leave them there:
// their frames, and all they hold, kept for ever, a later grant posted to a context that is gone,
// and the permits granted with it lost. So every waiter of a task is registered with its
// context's tracker, and close_waits() ends them all: each task's frame goes to the context for
// destruction with it, and the waiter stays behind as a husk that the lock drops (PermitQueue and
// the channel at once, Notify at its next use) and that no wake-up resumes, a grant to it being
// handed on. A grant that reached a task before (its resumption posted, never run) is given back
// by the frame itself when it is destroyed (GrantSlot).

// Guards every tracker's set and each task waiter's tracker_ and ended_; taken once when a task
// suspends and once when it is woken, never while a lock's own mutex is held.
std::mutex& tracking_mutex() {
  static std::mutex* const instance = new std::mutex();
  return *instance;
}

// Husks that no lock has dropped yet: while there are none, the locks need not look for them.
std::atomic<std::size_t> husks_alive{0};

class WaitTracker;

// A waiter that holds a suspended task.
class TaskWaiter : public Waiter {
 public:
  TaskWaiter() = default;
  TaskWaiter(const TaskWaiter&) = delete;
  TaskWaiter& operator=(const TaskWaiter&) = delete;
  ~TaskWaiter() override;

  // Where the waiter waits: `queue` gets back the permits of a grant that reaches it as a husk,
  // and `granted` (in the task's frame) is set when a grant's wake-up takes it; `channel` is the
  // one-shot that parks it. Null for what does not apply.
  struct Place {
    PermitQueue* queue = nullptr;
    bool* granted = nullptr;
    OneShotCore* channel = nullptr;
  };
  // Registers with the tracker of `executor`'s context, before the waiter is admitted.
  void track(const asio::any_io_executor& executor, Place place);
  // A wake-up that has taken this waiter from its queue asks whether it may resume the task:
  // false for a husk.
  [[nodiscard]] bool claim() noexcept;
  // What a grant gave to a husk goes back.
  void refund() noexcept {
    if (place_.queue != nullptr) place_.queue->release(permits);
  }
  [[nodiscard]] bool husk() const noexcept { return ended_.load(std::memory_order_acquire); }

 private:
  friend class WaitTracker;
  // Destroys the held task handler, which hands the frame to its context for destruction.
  virtual void drop_task() noexcept = 0;

  WaitTracker* tracker_ = nullptr;
  std::atomic<bool> ended_{false};
  Place place_;
};

// The registered task waiters of one execution context: an Asio service of the context, so that
// it ends them when the context is destroyed at the latest, before the scheduler destroys its
// queued handlers.
class WaitTracker final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitTracker(asio::execution_context& context) : service(context) {}
  ~WaitTracker() override { close(); }

  static WaitTracker& of(const asio::any_io_executor& executor) {
    return asio::use_service<WaitTracker>(asio::query(executor, asio::execution::context));
  }

  // Under tracking_mutex().
  void add(TaskWaiter* waiter) { waiters_.insert(waiter); }
  void remove(TaskWaiter* waiter) noexcept { waiters_.erase(waiter); }

  // Turns every registered waiter into a husk and destroys its task handler, then lets the locks
  // that queue them drop them.
  void close() noexcept {
    std::vector<PermitQueue*> queues;
    std::vector<std::pair<OneShotCore*, TaskWaiter*>> channels;
    {
      std::lock_guard lock(tracking_mutex());
      for (TaskWaiter* waiter : waiters_) {
        waiter->ended_.store(true, std::memory_order_release);
        waiter->tracker_ = nullptr;
        husks_alive.fetch_add(1);
        // Posts the frame's destruction to the context (never runs it here), so no lock is
        // taken meanwhile.
        waiter->drop_task();
        if (waiter->place_.queue != nullptr) queues.push_back(waiter->place_.queue);
        if (waiter->place_.channel != nullptr) {
          channels.emplace_back(waiter->place_.channel, waiter);
        }
      }
      waiters_.clear();
    }
    // A lock or channel that queues a husk outlives it (or is being destroyed by a frame of this
    // context, which no thread runs now), so these calls find it alive.
    for (PermitQueue* queue : queues) queue->release(0);
    for (auto& [core, waiter] : channels) {
      if (core->withdraw(waiter)) delete waiter;
    }
  }

 private:
  void shutdown() override { close(); }

  std::unordered_set<TaskWaiter*> waiters_;
};

asio::execution_context::id WaitTracker::id;

TaskWaiter::~TaskWaiter() {
  std::lock_guard lock(tracking_mutex());
  if (tracker_ != nullptr) tracker_->remove(this);
  if (husk()) husks_alive.fetch_sub(1);
}

void TaskWaiter::track(const asio::any_io_executor& executor, Place place) {
  WaitTracker& tracker = WaitTracker::of(executor);
  place_ = place;
  std::lock_guard lock(tracking_mutex());
  tracker_ = &tracker;
  tracker.add(this);
}

bool TaskWaiter::claim() noexcept {
  std::lock_guard lock(tracking_mutex());
  if (husk()) return false;
  if (tracker_ != nullptr) tracker_->remove(this);
  tracker_ = nullptr;
  if (place_.granted != nullptr) *place_.granted = true;
  return true;
}

// Holds the completion handler of one suspended coroutine. Posting it through its associated
// executor resumes the coroutine on the executor it was running on.
template <class Handler>
class HandlerWaiter final : public TaskWaiter {
 public:
  explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}

  void wake() override {
    auto executor = asio::get_associated_executor(*handler_);
    asio::post(executor, std::move(*handler_));
  }
  [[nodiscard]] asio::any_io_executor executor() const override {
    return asio::get_associated_executor(*handler_);
  }
  void resume() override { std::move(*handler_)(); }

 private:
  void drop_task() noexcept override { handler_.reset(); }

  std::optional<Handler> handler_;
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
  // Destroys the task handler without running it; no thread runs executor() any more.
  void drop() noexcept { handler_.reset(); }

  // Resumes the task; called once, by the side that won, on a thread of executor().
  void finish(bool ended) {
    // The channel ended first: the timer has nothing left to do (its handler sees the abort).
    if (ended) timer_.cancel();
    if (!handler_) return;  // the runtime ended the wait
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
class TimedWaiter final : public TaskWaiter {
 public:
  explicit TimedWaiter(std::shared_ptr<TimedWait<Handler>> wait) : wait_(std::move(wait)) {}

  void wake() override {
    asio::post(wait_->executor(), [wait = wait_] { wait->finish(true); });
  }
  [[nodiscard]] asio::any_io_executor executor() const override { return wait_->executor(); }
  void resume() override { wait_->finish(true); }

 private:
  void drop_task() noexcept override { wait_->drop(); }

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
  waiter->track(wait->executor(), {.channel = core.get()});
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
asio::awaitable<void> suspend_on(Core& core, std::size_t permits, bool* granted = nullptr) {
  auto park = [&core, permits, granted](auto handler) {
    (void)granted;  // read only by a permit queue's waiter
    auto* waiter = new HandlerWaiter<decltype(handler)>(std::move(handler));
    waiter->permits = permits;
    TaskWaiter::Place place;
    if constexpr (std::is_same_v<Core, PermitQueue>) place = {.queue = &core, .granted = granted};
    if constexpr (std::is_same_v<Core, OneShotCore>) place = {.channel = &core};
    waiter->track(waiter->executor(), place);
    core.admit(waiter);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(park, asio::use_awaitable);
}

// Whether a wake-up that has taken `waiter` from its queue may resume it. A husk may not: it is
// deleted here, and what a grant gave it goes back.
bool claim_or_drop(Waiter* waiter) noexcept {
  auto* task = dynamic_cast<TaskWaiter*>(waiter);
  if (task == nullptr || task->claim()) return true;
  task->refund();
  delete task;
  return false;
}

bool is_husk(const Waiter* waiter) noexcept {
  const auto* task = dynamic_cast<const TaskWaiter*>(waiter);
  return task != nullptr && task->husk();
}

// Takes the husks out of `list`, into `dropped`; under the lock that guards `list`.
void take_husks(WaiterList& list, WaiterList& dropped) noexcept {
  if (husks_alive.load() == 0) return;
  WaiterList kept;
  while (Waiter* waiter = list.pop_front()) (is_husk(waiter) ? dropped : kept).push_back(waiter);
  kept.splice_to(list);
}

// Deletes queued husks, which were granted nothing; outside every lock.
void delete_all(WaiterList& husks) noexcept {
  while (Waiter* waiter = husks.pop_front()) delete waiter;
}

void wake_and_delete(Waiter* waiter) noexcept {
  if (!claim_or_drop(waiter)) return;
  waiter->wake();
  delete waiter;
}

// The permits a task waits for, kept in its frame: granted under the queue's lock, taken when the
// task resumes. A frame destroyed in between, after its resumption was posted to a runtime that
// then ended, gives them back here.
class GrantSlot {
 public:
  GrantSlot(PermitQueue& queue, std::size_t permits) noexcept : queue_(queue), permits_(permits) {}
  GrantSlot(const GrantSlot&) = delete;
  GrantSlot& operator=(const GrantSlot&) = delete;
  ~GrantSlot() {
    bool granted = false;
    {
      std::lock_guard lock(tracking_mutex());
      granted = granted_ && !taken_;
    }
    if (granted) queue_.release(permits_);
  }
  bool* flag() noexcept { return &granted_; }
  void take() noexcept {
    std::lock_guard lock(tracking_mutex());
    taken_ = true;
  }

 private:
  PermitQueue& queue_;
  std::size_t permits_;
  bool granted_ = false;
  bool taken_ = false;
};

}  // namespace

void close_waits(asio::execution_context& context) noexcept {
  asio::use_service<WaitTracker>(context).close();
}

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
  GrantSlot slot(*this, n);
  co_await suspend_on(*this, n, slot.flag());
  slot.take();
}

bool PermitQueue::try_acquire(std::size_t n) noexcept {
  WaiterList husks;
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    take_husks(waiters_, husks);
    if (waiters_.empty() && available_ >= n) {
      available_ -= n;
      taken = true;
    }
  }
  delete_all(husks);
  return taken;
}

void PermitQueue::admit(Waiter* waiter) noexcept {
  WaiterList husks;
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    take_husks(waiters_, husks);
    if (!waiters_.empty() || available_ < waiter->permits) {
      waiters_.push_back(waiter);
      queued = true;
    } else {
      available_ -= waiter->permits;
    }
  }
  delete_all(husks);
  if (!queued) wake_and_delete(waiter);
}

// release(0) is how an ended runtime makes a queue drop its husks and grant those behind them.
void PermitQueue::release(std::size_t n) noexcept {
  WaiterList husks;
  WaiterList granted;
  {
    std::lock_guard lock(mutex_);
    available_ += n;
    take_husks(waiters_, husks);
    while (Waiter* front = waiters_.front()) {
      if (front->permits > available_) break;
      available_ -= front->permits;
      granted.push_back(waiters_.pop_front());
    }
  }
  delete_all(husks);
  granted.wake_all();
}

std::size_t PermitQueue::available() const noexcept {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t PermitQueue::waiting() const noexcept {
  std::lock_guard lock(mutex_);
  std::size_t live = 0;
  for (const Waiter* waiter = waiters_.front(); waiter != nullptr; waiter = waiter->next) {
    if (!is_husk(waiter)) ++live;
  }
  return live;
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
    if (!detail::claim_or_drop(first)) continue;
    asio::any_io_executor executor = first->executor();
    if (!executor) {
      detail::wake_and_delete(first);
      continue;
    }
    WaiterList group;
    group.push_back(first);
    WaiterList others;
    while (Waiter* waiter = waiters_.pop_front()) {
      if (detail::is_husk(waiter)) {
        (void)detail::claim_or_drop(waiter);
      } else if (waiter->executor() == executor) {
        group.push_back(waiter);
      } else {
        others.push_back(waiter);
      }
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
  detail::WaiterList husks;
  {
    std::lock_guard lock(mutex_);
    detail::take_husks(waiters_, husks);
    waiters_.push_back(waiter);
  }
  detail::delete_all(husks);
}

void Notify::notify_waiters() noexcept {
  detail::WaiterList woken;
  {
    std::lock_guard lock(mutex_);
    waiters_.splice_to(woken);
  }
  woken.wake_all();
}

// Husks count as gone: no notification reaches them, and the next admit() drops them.
std::size_t Notify::waiting() const noexcept {
  std::lock_guard lock(mutex_);
  std::size_t live = 0;
  for (const detail::Waiter* waiter = waiters_.front(); waiter != nullptr;
       waiter = waiter->next) {
    if (!detail::is_husk(waiter)) ++live;
  }
  return live;
}

}  // namespace velk::rt
