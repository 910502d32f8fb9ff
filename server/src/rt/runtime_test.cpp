#include "rt/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "rt/sync.hpp"
#include "rt/testing.hpp"

#if defined(__SANITIZE_THREAD__)
// Asio frees the shared target of an any_io_executor (here the strand) after a release decrement
// and an acquire fence. ThreadSanitizer does not model fences (g++ says so with -Wtsan), so it
// reports that free as a race with the decrement on another thread.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor\n";
}
#endif

namespace velk::rt {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

struct Observed {
  std::atomic<int> value{0};
  std::atomic<bool> fn_on_task_thread{true};
  std::atomic<bool> resumed_on_runtime{false};
  std::atomic<bool> resumed_on_strand{false};
  std::atomic<bool> done{false};
  std::string moved_text;
  std::string error_text;
};

awaitable<void> blocking_value_and_threads(Runtime* runtime, Observed* seen) {
  auto work = [seen] {
    seen->fn_on_task_thread = Runtime::current() != nullptr;
    return 42;
  };
  const int value = co_await run_blocking(std::move(work));
  seen->value = value;
  seen->resumed_on_runtime = Runtime::current() == runtime;
}

TEST(RunBlockingTest, RunsOffTheTaskThreadsAndReturnsTheValue) {
  Runtime runtime(2, 2);
  Observed seen;
  runtime.run(blocking_value_and_threads(&runtime, &seen));
  EXPECT_EQ(seen.value.load(), 42);
  EXPECT_FALSE(seen.fn_on_task_thread.load());
  EXPECT_TRUE(seen.resumed_on_runtime.load());
}

// Runs on a strand: after each blocking call the task must be back on that strand.
awaitable<void> on_strand(asio::strand<asio::any_io_executor> strand, Observed* seen) {
  bool all_on_strand = true;
  for (int i = 0; i < 20; ++i) {
    auto nothing = [] {};
    co_await run_blocking(nothing);
    all_on_strand = all_on_strand && strand.running_in_this_thread();
  }
  seen->resumed_on_strand = all_on_strand;
  seen->done = true;
}

awaitable<void> spawn_on_strand(Observed* seen) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, on_strand(strand, seen), asio::detached);
  co_await testing::wait_until([seen] { return seen->done.load(); });
}

TEST(RunBlockingTest, ResumesTheCallerOnItsOwnExecutor) {
  Runtime runtime(4, 2);
  Observed seen;
  runtime.run(spawn_on_strand(&seen));
  EXPECT_TRUE(seen.resumed_on_strand.load());
}

awaitable<void> move_only_and_throwing(Observed* seen) {
  auto owned = std::make_unique<std::string>("moved in");
  auto read_owned = [owned = std::move(owned)] { return *owned; };
  std::string text = co_await run_blocking(std::move(read_owned));
  seen->moved_text = text;
  try {
    auto fail = [] { throw std::runtime_error("disk on fire"); };
    co_await run_blocking(fail);
  } catch (const std::runtime_error& e) {
    seen->error_text = e.what();
  }
}

TEST(RunBlockingTest, AcceptsMoveOnlyClosuresAndRethrowsToTheCaller) {
  Runtime runtime(2, 1);
  Observed seen;
  runtime.run(move_only_and_throwing(&seen));
  EXPECT_EQ(seen.moved_text, "moved in");
  EXPECT_EQ(seen.error_text, "disk on fire");
}

struct Reads {
  std::atomic<int> holding_turn{0};
  std::atomic<int> computing{0};
  std::atomic<int> most_computing{0};
  std::atomic<int> finished{0};
  std::atomic<bool> release{false};
  std::atomic<bool> off_task_threads{true};
  std::atomic<bool> all_lowered{true};
  std::atomic<bool> resumed_on_runtime{true};
  std::atomic<int> sum{0};
  int task_thread_nice = 0;
  std::string error_text;
};

int own_nice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

awaitable<void> one_read(Runtime* runtime, Reads* reads, int n) {
  ReadTurn turn = co_await take_read_turn();
  ++reads->holding_turn;
  auto compute = [reads, n] {
    if (Runtime::current() != nullptr) reads->off_task_threads = false;
    if (own_nice() != 19) reads->all_lowered = false;
    const int now = ++reads->computing;
    int most = reads->most_computing.load();
    while (now > most && !reads->most_computing.compare_exchange_weak(most, now)) {
    }
    const auto deadline = std::chrono::steady_clock::now() + testing::kWaitDeadline;
    while (!reads->release.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --reads->computing;
    return n;
  };
  reads->sum += co_await turn.run(std::move(compute));
  if (Runtime::current() != runtime) reads->resumed_on_runtime = false;
  --reads->holding_turn;
  ++reads->finished;
}

awaitable<void> reads_beyond_the_turns(Runtime* runtime, Reads* reads) {
  auto executor = co_await asio::this_coro::executor;
  for (int n = 1; n <= 5; ++n) spawn(executor, one_read(runtime, reads, n));
  co_await testing::wait_until([reads] { return reads->computing.load() == 2; });
  // The three without a turn stay queued for one, however long the two compute.
  for (int i = 0; i < 50; ++i) co_await testing::yield();
  EXPECT_EQ(reads->holding_turn.load(), 2);
  reads->release = true;
  co_await testing::wait_until([reads] { return reads->finished.load() == 5; });
  ReadTurn turn = co_await take_read_turn();
  try {
    auto fail = [] { throw std::runtime_error("index on fire"); };
    co_await turn.run(fail);
  } catch (const std::runtime_error& e) {
    reads->error_text = e.what();
  }
  reads->task_thread_nice = own_nice();
}

// Reads compute on the reading pool, at the lowest priority, never more at once than there are
// turns, and their tasks resume on the runtime with the value or the exception; the task threads
// keep the priority they had.
TEST(ReadTurnTest, NoMoreReadsComputeThanTurnsOffTheTaskThreadsAtTheLowestPriority) {
  const int nice_before = own_nice();
  Runtime runtime(2, 1);
  EXPECT_EQ(runtime.reading_threads(), 2U);
  Reads reads;
  runtime.run(reads_beyond_the_turns(&runtime, &reads));
  EXPECT_EQ(reads.most_computing.load(), 2);
  EXPECT_EQ(reads.sum.load(), 15);
  EXPECT_TRUE(reads.off_task_threads.load());
  EXPECT_TRUE(reads.all_lowered.load());
  EXPECT_TRUE(reads.resumed_on_runtime.load());
  EXPECT_EQ(reads.error_text, "index on fire");
  EXPECT_EQ(reads.task_thread_nice, nice_before);
}

struct OrHere {
  std::atomic<int> calls{0};
  std::atomic<bool> last_on_task_thread{false};
  int with_pool = 0;
  int with_failing_pool = 0;
};

awaitable<void> on_pool_or_here(OrHere* seen) {
  auto work = [seen] {
    ++seen->calls;
    seen->last_on_task_thread = Runtime::current() != nullptr;
    return 7;
  };
  seen->with_pool = co_await run_blocking_or_here(work);
  EXPECT_FALSE(seen->last_on_task_thread.load());
  const testing::ScopedBlockingFault fault("pool gone");
  seen->with_failing_pool = co_await run_blocking_or_here(work);
  EXPECT_TRUE(seen->last_on_task_thread.load());
}

// The work runs once on the blocking pool; when the pool fails it, once more on the caller.
TEST(RunBlockingTest, OrHereFallsBackToTheCallingTaskOnlyWhenThePoolFails) {
  Runtime runtime(2, 1);
  OrHere seen;
  runtime.run(on_pool_or_here(&seen));
  EXPECT_EQ(seen.with_pool, 7);
  EXPECT_EQ(seen.with_failing_pool, 7);
  EXPECT_EQ(seen.calls.load(), 2);
}

awaitable<void> park_forever(Notify* never) { co_await never->wait(); }

awaitable<void> start_background_and_return(Notify* never, Observed* seen) {
  auto executor = co_await asio::this_coro::executor;
  spawn(executor, park_forever(never));
  co_await testing::wait_until([never] { return never->waiting() == 1; });
  seen->done = true;
}

// A runtime confined to fewer CPUs than the machine has runs one task thread per CPU it may use,
// and the blocking pool keeps its floor of 16.
TEST(RuntimeTest, DefaultThreadCountsFollowTheCpusTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  const int cpus = CPU_COUNT(&all);
  struct Case {
    int allowed;
  };
  for (const Case c : {Case{1}, Case{2}, Case{cpus}}) {
    if (c.allowed > cpus) continue;
    SCOPED_TRACE(c.allowed);
    std::size_t threads = 0;
    std::size_t blocking = 0;
    // In a thread of its own, so that narrowing its CPUs leaves the test process's alone.
    std::thread probe([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < c.allowed; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &some);
          ++taken;
        }
      }
      if (::sched_setaffinity(0, sizeof(some), &some) != 0) return;
      Runtime runtime;
      threads = runtime.threads();
      blocking = runtime.blocking_threads();
    });
    probe.join();
    EXPECT_EQ(threads, static_cast<std::size_t>(c.allowed));
    EXPECT_EQ(blocking, std::max<std::size_t>(16, 2 * static_cast<std::size_t>(c.allowed)));
  }
}

TEST(RuntimeTest, RunReturnsWhenMainEndsWhileOtherTasksStillWait) {
  Runtime runtime(2, 1);
  // Declared after the runtime, so it is destroyed first, taking the parked task with it.
  Notify never;
  Observed seen;
  runtime.run(start_background_and_return(&never, &seen));
  EXPECT_TRUE(seen.done.load());
  EXPECT_EQ(never.waiting(), 1u);
}

awaitable<void> throw_from_main() {
  auto nothing = [] {};
  co_await run_blocking(nothing);
  throw std::logic_error("main failed");
}

TEST(RuntimeTest, ExceptionFromMainIsRethrownByRunAndTheRuntimeRunsAgain) {
  Runtime runtime(2, 1);
  EXPECT_THROW(runtime.run(throw_from_main()), std::logic_error);
  Observed seen;
  runtime.run(blocking_value_and_threads(&runtime, &seen));
  EXPECT_EQ(seen.value.load(), 42);
}

// A handler that throws runs outside any task's body (like a parser callback inside a library's
// read operation); the task that comes after it must still run on the same worker threads.
awaitable<void> survive_throwing_handler(Observed* seen) {
  auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [] { throw std::runtime_error("field value too large"); });
  asio::post(executor, [] { throw 7; });
  co_await testing::yield();
  co_await testing::yield();
  seen->value = 42;
}

TEST(RuntimeTest, HandlerExceptionIsLoggedAndTheWorkersGoOn) {
  Runtime runtime(1, 1);
  Observed seen;
  runtime.run(survive_throwing_handler(&seen));
  EXPECT_EQ(seen.value.load(), 42);
}

awaitable<void> wait_for_what_never_comes() {
  co_await testing::wait_until([] { return false; }, std::chrono::milliseconds(50));
}

TEST(WaitUntilDeathTest, AConditionThatNeverHoldsEndsTheProgramNamingTheWaitingLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(testing::run(wait_for_what_never_comes(), 1, 1),
               "runtime_test\\.cpp:[0-9]+: wait_until: condition not reached within 50 ms");
}

}  // namespace
}  // namespace velk::rt
