#pragma once

// Helpers for tests that drive tasks on a real Runtime. Test code only: includes Asio.

#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/runtime.hpp"

namespace velk::rt::testing {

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

// Lets every other ready task run before the caller continues.
inline boost::asio::awaitable<void> yield() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// Yields until `done()` holds. Ordering only, no clock: a test that never reaches the state hangs
// and is ended by the test runner. g++ 12 destroys a closure temporary inside a co_await
// expression twice, so the predicate may only capture what has no destructor (pointers,
// references, numbers).
template <class Pred>
boost::asio::awaitable<void> wait_until(Pred done) {
  static_assert(std::is_trivially_destructible_v<Pred>,
                "wait_until: capture only pointers, references and numbers");
  while (!done()) co_await yield();
}

}  // namespace velk::rt::testing
