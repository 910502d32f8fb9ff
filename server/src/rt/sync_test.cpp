/*
 * Drives the asynchronous locks and the notifier with real tasks on a multi-threaded runtime and
 * checks who gets in, when, and in what order. Each test passes a scenario coroutine to the
 * runtime; the scenario spawns small worker tasks that take a lock, log to a shared journal and
 * hold on for a while. Ordering comes from polling observable state, such as the number of
 * waiters, before the next step, not from sleeping. Scenarios finish by draining their workers,
 * often by queueing last for the same lock, because workers hold raw pointers to locals of the
 * scenario and the test.
 */
#include "rt/sync.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "rt/testing.hpp"

namespace velk::rt {
namespace {

using boost::asio::awaitable;
using testing::wait_until;
using testing::yield;

// More than one task thread, so that workers can really run in parallel and an exclusion failure
// has a chance to show.
constexpr std::size_t kThreads = 4;

// Order in which tasks got their turn, shared between tasks on different threads.
struct Journal {
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  // Returns a copy taken under the mutex, so the caller can inspect it while tasks keep appending.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return entries;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return entries.size();
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

// Keeps a guard held until `gate` is notified, or across one yield when there is no gate.
awaitable<void> hold(Notify* gate) {
  if (gate != nullptr) {
    co_await gate->wait();
  } else {
    co_await yield();
  }
}

// Lets the `holders` tasks parked at `gate` go on (a Notify keeps no permit, so wait for them).
awaitable<void> open_gate(Notify* gate, std::size_t holders) {
  co_await wait_until([gate, holders] { return gate->waiting() == holders; });
  gate->notify_waiters();
}

// --- AsyncMutex ------------------------------------------------------------------------------

awaitable<void> lock_and_log(AsyncMutex<int>* mutex, std::string name, Journal* journal,
                             Notify* gate) {
  // The guard lives until the coroutine ends, so the increment, the log entry and the wait in
  // hold() all happen under the lock. Journal order is therefore lock order, and the final value
  // counts the holders.
  auto guard = co_await mutex->lock();
  ++*guard;
  journal->add(std::move(name));
  co_await hold(gate);
}

// Queues w0 to w7 behind a held mutex, releases it, then adds a latecomer while w0 is kept inside
// by its gate. Without that gate w0 could finish early and the waiter counts checked below would
// be unstable.
awaitable<void> mutex_waiters_in_arrival_order(AsyncMutex<int>* mutex, Journal* journal) {
  auto executor = co_await boost::asio::this_coro::executor;
  Notify first_holds;
  {
    auto held = co_await mutex->lock();
    for (std::size_t i = 0; i < 8; ++i) {
      Notify* gate = i == 0 ? &first_holds : nullptr;
      spawn(executor, lock_and_log(mutex, "w" + std::to_string(i), journal, gate));
      // Spawning in order does not fix arrival order on several threads; seeing each task in the
      // queue before spawning the next does.
      co_await wait_until([mutex, i] { return mutex->waiting() == i + 1; });
    }
  }
  // The release handed the lock to w0, so a caller arriving now must queue behind all of them.
  EXPECT_FALSE(mutex->try_lock().has_value());
  spawn(executor, lock_and_log(mutex, "late", journal, nullptr));
  // w0 now holds the lock, so the queue is w1 to w7 plus the latecomer: 7 + 1 = 8.
  co_await wait_until([mutex] { return mutex->waiting() == 8; });
  co_await open_gate(&first_holds, 1);
  // Queued behind everyone: once it holds the lock, every other task is done with it.
  auto last = co_await mutex->lock();
  EXPECT_EQ(journal->size(), 9u);
}

TEST(AsyncMutexTest, WaitersAcquireInArrivalOrderAndLaterCallersCannotBarge) {
  Runtime runtime(kThreads, 2);
  AsyncMutex<int> mutex(0);
  // Locals declared after the runtime are destroyed before it, so the scenario must not return
  // while a task still uses them.
  Journal journal;
  runtime.run(mutex_waiters_in_arrival_order(&mutex, &journal));

  EXPECT_EQ(journal.snapshot(),
            (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "late"}));
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  // The first star opens the optional, the second reaches the guarded int: eight queued tasks and
  // the latecomer each added one to 0.
  EXPECT_EQ(**guard, 9);
}

struct Counter {
  // Deliberately a plain long: only the mutex under test protects it, so lost updates would show
  // in the total.
  long value = 0;
  // Set when two tasks are inside the critical section at once.
  std::atomic<int> inside{0};
  // Stays true once set, so an overlap is still visible after both tasks have left.
  std::atomic<bool> overlapped{false};
};

awaitable<void> increment_many(AsyncMutex<Counter>* mutex, int rounds, std::atomic<int>* done) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mutex->lock();
    // fetch_add returns the count before this task entered; anything but 0 means another task is
    // already inside.
    if (guard->inside.fetch_add(1) != 0) guard->overlapped = true;
    const long before = guard->value;
    // Suspends between reading and writing the value, with the lock still held. A second task let
    // in here would read the same old value and one increment would vanish. With 500 rounds this
    // happens 72 times per task (i = 0, 7, ..., 497).
    if (i % 7 == 0) co_await yield();
    guard->value = before + 1;
    guard->inside.fetch_sub(1);
  }
  // Reached after the last guard is gone, since each guard ends with its loop round; this is also
  // the task's last use of the shared counter.
  done->fetch_add(1);
}

awaitable<void> many_incrementers(AsyncMutex<Counter>* mutex, int tasks, int rounds) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::atomic<int> done{0};
  for (int t = 0; t < tasks; ++t) spawn(executor, increment_many(mutex, rounds, &done));
  // The counter lives in this frame, so the frame must stay until the last task has reported.
  co_await wait_until([&done, tasks] { return done.load() == tasks; });
}

TEST(AsyncMutexTest, ManyTasksOnSeveralThreadsLoseNoIncrement) {
  Runtime runtime(kThreads, 2);
  AsyncMutex<Counter> mutex;
  runtime.run(many_incrementers(&mutex, 64, 500));

  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->value, 64 * 500);
  EXPECT_FALSE((*guard)->overlapped.load());
  EXPECT_EQ(mutex.waiting(), 0u);
}

// --- AsyncSemaphore --------------------------------------------------------------------------

awaitable<void> acquire_and_log(AsyncSemaphore* semaphore, std::string name, Journal* journal,
                                std::atomic<int>* in_use, std::atomic<int>* peak) {
  auto permit = co_await semaphore->acquire();
  const int now = in_use->fetch_add(1) + 1;
  int seen = peak->load();
  // Raises the peak to at least `now`. A failed exchange reloads `seen`: with now = 3 and seen =
  // 2, if another task stores 3 first, seen becomes 3 and the loop ends.
  while (now > seen && !peak->compare_exchange_weak(seen, now)) {
  }
  journal->add(std::move(name));
  co_await yield();
  // Runs before the permit is returned at the end of the coroutine, so the count cannot include a
  // task whose permit has already passed on.
  in_use->fetch_sub(1);
}

// Holds its permit until its own gate opens, so the test decides when each permit comes back.
awaitable<void> acquire_log_and_hold(AsyncSemaphore* semaphore, std::string name, Journal* journal,
                                     Notify* gate) {
  auto permit = co_await semaphore->acquire();
  journal->add(std::move(name));
  co_await gate->wait();
}

// Holds both permits, queues six tasks, then returns permits one at a time and records who logged
// after each return. At most one new entry can appear per step, so the last journal entry names
// the task just admitted.
awaitable<void> semaphore_waiters_in_arrival_order(AsyncSemaphore* semaphore, Journal* journal,
                                                   std::vector<std::string>* seen_after_each) {
  auto executor = co_await boost::asio::this_coro::executor;
  constexpr std::size_t kWaiters = 6;
  // Sized once and not resized: a Notify can be neither copied nor moved, and the tasks keep
  // pointers to the elements.
  std::vector<Notify> gates(kWaiters);
  {
    auto first = co_await semaphore->acquire();
    auto second = co_await semaphore->acquire();
    EXPECT_FALSE(semaphore->try_acquire().has_value());
    for (std::size_t i = 0; i < kWaiters; ++i) {
      spawn(executor, acquire_log_and_hold(semaphore, "s" + std::to_string(i), journal, &gates[i]));
      co_await wait_until([semaphore, i] { return semaphore->waiting() == i + 1; });
    }
    // Gives back one permit while keeping the other: `first` drops its own and takes over the one
    // from `second`. Only s0 can enter until the block ends, when the remaining permit goes to s1.
    first = std::move(second);
    co_await wait_until([journal] { return journal->size() == 1; });
    seen_after_each->push_back(journal->snapshot().back());
  }
  co_await wait_until([journal] { return journal->size() == 2; });
  seen_after_each->push_back(journal->snapshot().back());
  // Each returned permit goes to the longest waiter, two holders at a time.
  for (std::size_t i = 0; i < kWaiters; ++i) {
    Notify* gate = &gates[i];
    // A task logs before it waits at its gate, so a journal entry alone does not prove that a
    // notification would reach it.
    co_await wait_until([gate] { return gate->waiting() == 1; });
    // Both permits are in use while s(i) and s(i+1) hold them. At the last task, s4 may or may not
    // have returned its permit yet, so the count is not fixed and is not checked.
    if (i + 1 < kWaiters) {
      EXPECT_EQ(semaphore->available(), 0u);
    }
    gate->notify_waiters();
    // Opening gate i admits s(i+2), making i + 3 entries: gate 0 lets in s2 as the third. The last
    // two gates have no successor to wait for.
    if (i + 2 < kWaiters) {
      co_await wait_until([journal, i] { return journal->size() == i + 3; });
      seen_after_each->push_back(journal->snapshot().back());
    }
  }
  // Waits for s4 and s5 to leave before the gates they used are destroyed.
  co_await wait_until([semaphore] { return semaphore->available() == 2; });
}

TEST(AsyncSemaphoreTest, EachReturnedPermitGoesToTheLongestWaiter) {
  Runtime runtime(kThreads, 2);
  AsyncSemaphore semaphore(2);
  Journal journal;
  std::vector<std::string> seen_after_each;
  runtime.run(semaphore_waiters_in_arrival_order(&semaphore, &journal, &seen_after_each));

  EXPECT_EQ(seen_after_each, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "s5"}));
  EXPECT_EQ(semaphore.available(), 2u);
}

awaitable<void> many_permit_users(AsyncSemaphore* semaphore, std::atomic<int>* peak) {
  auto executor = co_await boost::asio::this_coro::executor;
  Journal journal;
  std::atomic<int> in_use{0};
  for (int i = 0; i < 200; ++i) {
    spawn(executor, acquire_and_log(semaphore, "x", &journal, &in_use, peak));
  }
  co_await wait_until([&journal] { return journal.size() == 200; });
  // All 200 tasks have logged, but some may still be about to lower `in_use`, a local of this
  // frame. Each does so before returning its permit, so three free permits mean that nobody will
  // touch it again.
  co_await wait_until([semaphore] { return semaphore->available() == 3; });
}

TEST(AsyncSemaphoreTest, ConcurrentHoldersNeverExceedThePermitCount) {
  Runtime runtime(kThreads, 2);
  AsyncSemaphore semaphore(3);
  std::atomic<int> peak{0};
  runtime.run(many_permit_users(&semaphore, &peak));
  // Only a lower bound of 1: how many tasks overlap depends on scheduling, while exceeding 3 would
  // be an error under any schedule.
  EXPECT_GE(peak.load(), 1);
  EXPECT_LE(peak.load(), 3);
}

// --- AsyncRwLock -----------------------------------------------------------------------------

awaitable<void> read_and_log(AsyncRwLock<int>* lock, std::string name, Journal* journal,
                             Notify* gate) {
  auto guard = co_await lock->read();
  // Logging the value with the name shows which writes came before this read.
  journal->add(name + "=" + std::to_string(*guard));
  co_await hold(gate);
}

awaitable<void> write_and_log(AsyncRwLock<int>* lock, std::string name, Journal* journal,
                              Notify* gate) {
  auto guard = co_await lock->write();
  ++*guard;
  journal->add(name + "=" + std::to_string(*guard));
  co_await hold(gate);
}

awaitable<void> readers_share(AsyncRwLock<int>* lock, Journal* journal) {
  auto executor = co_await boost::asio::this_coro::executor;
  {
    auto held = co_await lock->read();
    // Another task reads while this one still holds its read guard.
    spawn(executor, read_and_log(lock, "r", journal, nullptr));
    // Can finish only if the second reader gets in while `held` is alive; a lock that kept readers
    // apart would run into the deadline here.
    co_await wait_until([journal] { return journal->size() == 1; });
    // The guard obtained here is a temporary, released at the end of the statement, so it does not
    // affect the next check.
    EXPECT_TRUE(lock->try_read().has_value());
    EXPECT_FALSE(lock->try_write().has_value());
  }
  // A writer needs every reader gone, so this waits for the spawned reader to release its guard.
  auto last = co_await lock->write();
}

TEST(AsyncRwLockTest, ReadersShareTheLock) {
  Runtime runtime(kThreads, 2);
  AsyncRwLock<int> lock(5);
  Journal journal;
  runtime.run(readers_share(&lock, &journal));
  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"r=5"}));
  EXPECT_TRUE(lock.try_write().has_value());
}

// Builds the queue w1, then r1 and r2 in either order, then w2, behind one active reader. w1 is
// gated after admission so that the remaining three waiters can be counted.
awaitable<void> writer_not_starved(AsyncRwLock<int>* lock, Journal* journal) {
  auto executor = co_await boost::asio::this_coro::executor;
  Notify writer_holds;
  {
    auto held = co_await lock->read();
    spawn(executor, write_and_log(lock, "w1", journal, &writer_holds));
    co_await wait_until([lock] { return lock->waiting() == 1; });
    // Readers arriving after the waiting writer queue behind it, even though the lock is only
    // read-held.
    EXPECT_FALSE(lock->try_read().has_value());
    spawn(executor, read_and_log(lock, "r1", journal, nullptr));
    spawn(executor, read_and_log(lock, "r2", journal, nullptr));
    // One writer plus two readers. They are awaited as a pair because their order between
    // themselves does not matter, but both must be queued before w2.
    co_await wait_until([lock] { return lock->waiting() == 3; });
    spawn(executor, write_and_log(lock, "w2", journal, nullptr));
    co_await wait_until([lock] { return lock->waiting() == 4; });
    EXPECT_EQ(journal->size(), 0u);
  }
  // Releasing the last reader granted the writer alone.
  EXPECT_EQ(lock->waiting(), 3u);
  co_await open_gate(&writer_holds, 1);
  auto last = co_await lock->write();
  // This request queued behind w2, so w1, r1, r2 and w2 have all logged by now.
  EXPECT_EQ(journal->size(), 4u);
}

TEST(AsyncRwLockTest, WaitingWriterIsNotStarvedByLaterReadersAndOrderIsKept) {
  Runtime runtime(kThreads, 2);
  AsyncRwLock<int> lock(0);
  Journal journal;
  runtime.run(writer_not_starved(&lock, &journal));

  std::vector<std::string> order = journal.snapshot();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "w1=1");
  // r1 and r2 were admitted together, in either order of logging, both before w2.
  EXPECT_TRUE((order[1] == "r1=1" && order[2] == "r2=1") ||
              (order[1] == "r2=1" && order[2] == "r1=1"));
  // The value 2 shows that w2 built on the write of w1; the readers saw 1, between the two.
  EXPECT_EQ(order[3], "w2=2");
}

// Queues three readers and then a writer behind a held write lock. The readers stay inside on a
// shared gate, which keeps the writer queued while the count is checked.
awaitable<void> readers_behind_writer_admitted_together(AsyncRwLock<int>* lock, Journal* journal) {
  auto executor = co_await boost::asio::this_coro::executor;
  Notify readers_hold;
  {
    auto held = co_await lock->write();
    for (std::size_t i = 0; i < 3; ++i) {
      spawn(executor, read_and_log(lock, "r" + std::to_string(i), journal, &readers_hold));
      co_await wait_until([lock, i] { return lock->waiting() == i + 1; });
    }
    spawn(executor, write_and_log(lock, "w", journal, nullptr));
    co_await wait_until([lock] { return lock->waiting() == 4; });
  }
  // One release admitted all three queued readers at once; only the writer still waits.
  EXPECT_EQ(lock->waiting(), 1u);
  // Needs all three readers at the gate at the same time, each with its guard, so it also proves
  // that they share the lock.
  co_await open_gate(&readers_hold, 3);
  auto last = co_await lock->write();
  EXPECT_EQ(journal->size(), 4u);
}

TEST(AsyncRwLockTest, ReleasedWriterAdmitsAllReadersQueuedAtTheFront) {
  Runtime runtime(kThreads, 2);
  AsyncRwLock<int> lock(0);
  Journal journal;
  runtime.run(readers_behind_writer_admitted_together(&lock, &journal));
  std::vector<std::string> order = journal.snapshot();
  ASSERT_EQ(order.size(), 4u);
  // The three readers may log in any order, so only the writer's place and value are checked.
  EXPECT_EQ(order[3], "w=1");
}

// --- Notify ----------------------------------------------------------------------------------

awaitable<void> wait_and_log(Notify* notify, std::string name, Journal* journal) {
  co_await notify->wait();
  journal->add(std::move(name));
}

// Checks both edges of a notification: one sent with nobody waiting is not saved up, and one sent
// to a and b does not carry over to c.
awaitable<void> notify_wakes_only_current_waiters(Notify* notify, Journal* journal) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Nobody waits: this notification must leave nothing behind.
  notify->notify_waiters();
  spawn(executor, wait_and_log(notify, "a", journal));
  spawn(executor, wait_and_log(notify, "b", journal));
  // The second condition ends the wait if a stale notification lets a task through, so the check
  // below reports it instead of the deadline aborting the process.
  co_await wait_until([notify, journal] { return notify->waiting() == 2 || journal->size() > 0; });
  EXPECT_EQ(journal->size(), 0u);

  notify->notify_waiters();
  // The waiters have left the list by the time the call returns, even if their tasks have not
  // resumed yet.
  EXPECT_EQ(notify->waiting(), 0u);
  spawn(executor, wait_and_log(notify, "c", journal));
  co_await wait_until([journal] { return journal->size() == 2; });
  // Again accepts the wrong outcome as well: c either parks or, if the earlier notification
  // leaked, logs a third entry.
  co_await wait_until([notify, journal] { return notify->waiting() == 1 || journal->size() > 2; });
  // c started waiting after the notification, so it is still waiting.
  EXPECT_EQ(journal->size(), 2u);

  notify->notify_waiters();
  co_await wait_until([journal] { return journal->size() == 3; });
}

TEST(NotifyTest, WakesExactlyTheTasksWaitingAtThatMomentAndKeepsNoPermit) {
  Runtime runtime(kThreads, 2);
  Notify notify;
  Journal journal;
  runtime.run(notify_wakes_only_current_waiters(&notify, &journal));
  std::vector<std::string> order = journal.snapshot();
  // Stops the test before the index below could run past the end. The order of a and b is left
  // open, as they resume on several threads.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[2], "c");
}

}  // namespace
}  // namespace velk::rt
