#pragma once

// Helpers for tests that drive tasks on a real Runtime. Test code only: includes Asio.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/runtime.hpp"
#include "rt/sync_hooks.hpp"

namespace velk::rt::testing {

// How long wait_until() waits by default. Far beyond any state a test reaches (even under
// ThreadSanitizer), and well inside the test runner's time-out, so that a lost wake-up names its
// line instead of hanging until the runner kills the test.
inline constexpr std::chrono::milliseconds kWaitDeadline{30000};

// While alive, every blocking-pool job throws std::runtime_error(what) instead of running.
class ScopedBlockingFault {
 public:
  explicit ScopedBlockingFault(const char* what) : previous_(detail::set_blocking_fault(what)) {}
  ~ScopedBlockingFault() { detail::set_blocking_fault(previous_); }
  ScopedBlockingFault(const ScopedBlockingFault&) = delete;
  ScopedBlockingFault& operator=(const ScopedBlockingFault&) = delete;

 private:
  const char* previous_;
};

// While alive, every timed wait calls `pause` between starting its timer and publishing its
// waiter.
class ScopedTimedParkPause {
 public:
  explicit ScopedTimedParkPause(detail::PausePoint pause)
      : previous_(detail::set_timed_park_pause(pause)) {}
  ~ScopedTimedParkPause() { detail::set_timed_park_pause(previous_); }
  ScopedTimedParkPause(const ScopedTimedParkPause&) = delete;
  ScopedTimedParkPause& operator=(const ScopedTimedParkPause&) = delete;

 private:
  detail::PausePoint previous_;
};

// Lets every other ready task run before the caller continues.
inline boost::asio::awaitable<void> yield() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// Yields until `done()` holds. Ordering only: the clock is read only to give up. When `done()`
// still fails after `deadline` the process is aborted naming the caller's line, since the test's
// tasks may still refer to state that returning would destroy. g++ 12 destroys a closure
// temporary inside a co_await expression twice, so the predicate may only capture what has no
// destructor (pointers, references, numbers).
template <class Pred>
boost::asio::awaitable<void> wait_until(
    Pred done, std::chrono::milliseconds deadline = kWaitDeadline,
    std::source_location where = std::source_location::current()) {
  static_assert(std::is_trivially_destructible_v<Pred>,
                "wait_until: capture only pointers, references and numbers");
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      std::fprintf(stderr, "%s:%u: wait_until: condition not reached within %lld ms\n",
                   where.file_name(), static_cast<unsigned>(where.line()),
                   static_cast<long long>(deadline.count()));
      std::fflush(stderr);
      std::abort();
    }
    co_await yield();
  }
}

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

// Runs `task` to its end on a fresh Runtime of `threads` task threads and `blocking_threads`
// blocking threads, and returns its result. An exception escaping the task is rethrown.
template <class T>
T run(boost::asio::awaitable<T> task, std::size_t threads = 2, std::size_t blocking_threads = 4) {
  Runtime runtime(threads, blocking_threads);
  std::optional<T> out;
  runtime.run(store_result(std::move(task), &out));
  return std::move(*out);
}

inline void run(boost::asio::awaitable<void> task, std::size_t threads = 2,
                std::size_t blocking_threads = 4) {
  Runtime runtime(threads, blocking_threads);
  runtime.run(std::move(task));
}

}  // namespace velk::rt::testing
