// A runtime that ends while its tasks wait on locks that outlive it (process-wide ones, or those
// of another runtime): nothing of it may stay behind in them.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "rt/testing.hpp"

namespace velk::rt {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// The locks and channels of a test, alive before and after every runtime of it.
struct Outliving {
  AsyncSemaphore semaphore{1};
  AsyncMutex<int> mutex{0};
  AsyncRwLock<int> rwlock{0};
  Notify notify;
  std::optional<OneShot<int>::Sender> sender;
  std::optional<OneShot<int>::Receiver> receiver;
};

awaitable<void> acquire_semaphore(Outliving* locks) {
  AsyncSemaphore::Permit permit = co_await locks->semaphore.acquire();
}
awaitable<void> lock_mutex(Outliving* locks) { auto guard = co_await locks->mutex.lock(); }
awaitable<void> write_rwlock(Outliving* locks) { auto guard = co_await locks->rwlock.write(); }
awaitable<void> read_rwlock(Outliving* locks) { auto guard = co_await locks->rwlock.read(); }
awaitable<void> wait_notify(Outliving* locks) { co_await locks->notify.wait(); }
awaitable<void> receive_value(Outliving* locks) {
  OneShot<int>::Receiver receiver = std::move(*locks->receiver);
  locks->receiver.reset();
  const std::optional<int> value = co_await receiver.receive();
  (void)value;
}
awaitable<void> receive_with_deadline(Outliving* locks) {
  OneShot<int>::Receiver receiver = std::move(*locks->receiver);
  locks->receiver.reset();
  const bool ended = co_await receiver.wait_for(std::chrono::hours(1));
  (void)ended;
}

// Spawns `waiter` and returns once `waits()` says it has reached its wait, ending the run.
awaitable<void> spawn_and_wait_until(awaitable<void> (*waiter)(Outliving*), Outliving* locks,
                                     const std::function<bool()>* waits) {
  spawn(co_await asio::this_coro::executor, waiter(locks));
  co_await testing::wait_until([waits] { return (*waits)(); });
}

TEST(RuntimeEndTest, AnEndedRuntimesWaitLeavesTheLockAndTheLockServesOthersAfterwards) {
  struct Case {
    std::string name;
    // Makes the task's wait block (run on this thread, before the runtime).
    std::function<void(Outliving&)> block;
    awaitable<void> (*waiter)(Outliving*);
    // The task has reached its wait.
    std::function<bool(Outliving&)> waits;
    // The waiters the lock queues.
    std::function<std::size_t(Outliving&)> queued;
    // Unblocks, after the runtime has gone: a wake-up for its task would land in freed memory.
    std::function<void(Outliving&)> unblock;
    // The lock is whole again.
    std::function<bool(Outliving&)> whole;
  };
  std::optional<AsyncSemaphore::Permit> permit;
  std::optional<AsyncMutex<int>::Guard> mutex_guard;
  std::optional<AsyncRwLock<int>::ReadGuard> read_guard;
  std::optional<AsyncRwLock<int>::WriteGuard> write_guard;
  const std::vector<Case> cases = {
      {"semaphore", [&](Outliving& l) { permit = l.semaphore.try_acquire(); }, acquire_semaphore,
       [](Outliving& l) { return l.semaphore.waiting() == 1; },
       [](Outliving& l) { return l.semaphore.waiting(); }, [&](Outliving&) { permit.reset(); },
       [](Outliving& l) { return l.semaphore.available() == 1; }},
      {"mutex", [&](Outliving& l) { mutex_guard = l.mutex.try_lock(); }, lock_mutex,
       [](Outliving& l) { return l.mutex.waiting() == 1; },
       [](Outliving& l) { return l.mutex.waiting(); }, [&](Outliving&) { mutex_guard.reset(); },
       [](Outliving& l) { return l.mutex.try_lock().has_value(); }},
      {"writer behind a reader", [&](Outliving& l) { read_guard = l.rwlock.try_read(); },
       write_rwlock, [](Outliving& l) { return l.rwlock.waiting() == 1; },
       [](Outliving& l) { return l.rwlock.waiting(); },
       [&](Outliving&) { read_guard.reset(); },
       [](Outliving& l) { return l.rwlock.try_write().has_value(); }},
      {"reader behind a writer", [&](Outliving& l) { write_guard = l.rwlock.try_write(); },
       read_rwlock, [](Outliving& l) { return l.rwlock.waiting() == 1; },
       [](Outliving& l) { return l.rwlock.waiting(); },
       [&](Outliving&) { write_guard.reset(); },
       [](Outliving& l) { return l.rwlock.try_write().has_value(); }},
      {"notify", [](Outliving&) {}, wait_notify, [](Outliving& l) { return l.notify.waiting() == 1; },
       [](Outliving& l) { return l.notify.waiting(); },
       [](Outliving& l) { l.notify.notify_waiters(); },
       [](Outliving& l) { return l.notify.waiting() == 0; }},
      {"one-shot receive",
       [](Outliving& l) {
         auto [tx, rx] = OneShot<int>::make();
         l.sender.emplace(std::move(tx));
         l.receiver.emplace(std::move(rx));
       },
       receive_value, [](Outliving& l) { return !l.receiver; },
       [](Outliving&) -> std::size_t { return 0; },
       // The task, and with it the receiver, is gone: the send finds nobody.
       [](Outliving& l) { EXPECT_FALSE(l.sender->send(7)); }, [](Outliving&) { return true; }},
      {"one-shot wait with a deadline",
       [](Outliving& l) {
         auto [tx, rx] = OneShot<int>::make();
         l.sender.emplace(std::move(tx));
         l.receiver.emplace(std::move(rx));
       },
       receive_with_deadline, [](Outliving& l) { return !l.receiver; },
       [](Outliving&) -> std::size_t { return 0; },
       [](Outliving& l) { EXPECT_FALSE(l.sender->send(7)); }, [](Outliving&) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outliving locks;
    c.block(locks);
    const std::function<bool()> waits = [&] { return c.waits(locks); };
    {
      Runtime runtime(2, 2);
      runtime.run(spawn_and_wait_until(c.waiter, &locks, &waits));
    }
    EXPECT_EQ(c.queued(locks), 0u);
    c.unblock(locks);
    EXPECT_TRUE(c.whole(locks));
    locks.sender.reset();
  }
}

awaitable<void> release_to_queued_task_and_end(Outliving* locks) {
  AsyncSemaphore::Permit held = co_await locks->semaphore.acquire();
  spawn(co_await asio::this_coro::executor, acquire_semaphore(locks));
  co_await testing::wait_until([locks] { return locks->semaphore.waiting() == 1; });
  // Stopped first, the one task thread runs no handler after this one: the grant below posts
  // the queued task's resumption, which never runs.
  Runtime::current()->stop();
  { AsyncSemaphore::Permit released = std::move(held); }
}

TEST(RuntimeEndTest, APermitGrantedToATaskThatNeverResumedIsHandedBack) {
  Outliving locks;
  {
    Runtime runtime(1, 1);
    runtime.run(release_to_queued_task_and_end(&locks));
    EXPECT_EQ(locks.semaphore.available(), 0u);  // granted, not yet taken
  }
  EXPECT_EQ(locks.semaphore.available(), 1u);
  EXPECT_EQ(locks.semaphore.waiting(), 0u);
}

// Runs `task` on its own runtime on another thread; wait() returns once it has finished.
class LiveRuntime {
 public:
  explicit LiveRuntime(awaitable<void> task)
      : thread_([this, task = std::move(task)]() mutable {
          runtime_.run(std::move(task));
          done_.set_value();
        }) {}
  ~LiveRuntime() { thread_.join(); }
  LiveRuntime(const LiveRuntime&) = delete;
  LiveRuntime& operator=(const LiveRuntime&) = delete;

  // Whether the task finished within the test's deadline.
  bool finished() {
    return done_future_.wait_for(testing::kWaitDeadline) == std::future_status::ready;
  }

 private:
  Runtime runtime_{2, 2};
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
  std::thread thread_;
};

awaitable<void> hold_permit_and_wait_for_ever(Outliving* locks) {
  AsyncSemaphore::Permit held = co_await locks->semaphore.acquire();
  co_await locks->notify.wait();
}

// Once its task holds the permit, starts the live runtime's task, which queues for it.
awaitable<void> spawn_holder_then_live_waiter(Outliving* locks,
                                              const std::function<void()>* start_live) {
  spawn(co_await asio::this_coro::executor, hold_permit_and_wait_for_ever(locks));
  co_await testing::wait_until([locks] { return locks->notify.waiting() == 1; });
  (*start_live)();
  co_await testing::wait_until([locks] { return locks->semaphore.waiting() == 1; });
}

TEST(RuntimeEndTest, APermitHeldByAnEndedRuntimesTaskPassesToAWaiterOfALiveRuntime) {
  Outliving locks;
  std::optional<LiveRuntime> live;
  {
    Runtime ending(2, 2);
    const std::function<void()> start_live = [&] { live.emplace(acquire_semaphore(&locks)); };
    ending.run(spawn_holder_then_live_waiter(&locks, &start_live));
  }
  ASSERT_TRUE(live->finished());
  live.reset();
  EXPECT_EQ(locks.semaphore.available(), 1u);
  EXPECT_EQ(locks.notify.waiting(), 0u);
}

awaitable<void> queue_writer_until_reader_waits(Outliving* locks) {
  spawn(co_await asio::this_coro::executor, write_rwlock(locks));
  co_await testing::wait_until([locks] { return locks->rwlock.waiting() == 2; });
}

awaitable<void> read_once_writer_queued(Outliving* locks) {
  co_await testing::wait_until([locks] { return locks->rwlock.waiting() == 1; });
  co_await read_rwlock(locks);
}

TEST(RuntimeEndTest, AWithdrawnWriterLetsTheReadersQueuedBehindItIn) {
  Outliving locks;
  std::optional<AsyncRwLock<int>::ReadGuard> reading = locks.rwlock.try_read();
  ASSERT_TRUE(reading.has_value());
  std::optional<LiveRuntime> live;
  {
    Runtime ending(2, 2);
    live.emplace(read_once_writer_queued(&locks));
    ending.run(queue_writer_until_reader_waits(&locks));
  }
  // Only readers hold the lock now, so the queued reader needs nobody's release.
  ASSERT_TRUE(live->finished());
  live.reset();
  reading.reset();
  EXPECT_TRUE(locks.rwlock.try_write().has_value());
}

}  // namespace
}  // namespace velk::rt
