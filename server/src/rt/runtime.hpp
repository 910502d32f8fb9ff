#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/sync.hpp"

// The server's one asynchronous runtime: a multi-threaded I/O context for tasks, timers and
// sockets, a blocking pool for file and index work, reached only through run_blocking(), and a
// reading pool for the computing of searches, reached only through a ReadTurn.
namespace velk::rt {

namespace detail {
class BlockingFn;
enum class Pool { kBlocking, kReading };
boost::asio::awaitable<void> run_on_pool(Pool pool, BlockingFn fn);
}  // namespace detail

class ReadTurn;

// Owns the I/O context, the threads that run it and the blocking pool.
class Runtime {
 public:
  // `threads` threads run tasks (0: one per CPU the process may run on); `blocking_threads` serve
  // run_blocking() (0: twice the hardware threads, at least 16); as many reading threads as task
  // threads serve ReadTurn::run(). No thread runs tasks until run().
  explicit Runtime(std::size_t threads = 0, std::size_t blocking_threads = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Waits for the blocking work still queued or running, then destroys the tasks that never
  // finished. A task destroyed while it waits on a lock or channel withdraws from it (a grant
  // already on its way is handed back), so locks that outlive this runtime stay usable by other
  // runtimes.
  ~Runtime();

  // Runs `main` on the task threads and returns once it has finished (or stop() was called);
  // tasks that are still pending then stay suspended. An exception escaping `main` is rethrown
  // here. Call from a thread that is not one of this runtime's.
  void run(boost::asio::awaitable<void> main);
  // Makes run() return soon, from any thread, without waiting for the pending tasks.
  void stop() noexcept;

  // The executor of the I/O context, for spawning tasks and building timers and sockets.
  [[nodiscard]] boost::asio::any_io_executor executor() const;
  [[nodiscard]] std::size_t threads() const noexcept;
  [[nodiscard]] std::size_t blocking_threads() const noexcept;
  [[nodiscard]] std::size_t reading_threads() const noexcept;

  // The runtime whose task thread is calling; nullptr on any other thread (the blocking pool's
  // included).
  [[nodiscard]] static Runtime* current() noexcept;

 private:
  friend boost::asio::awaitable<void> detail::run_on_pool(detail::Pool pool,
                                                         detail::BlockingFn fn);
  friend boost::asio::awaitable<ReadTurn> take_read_turn();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts `task` as its own task on `executor` and returns at once. An exception escaping the task
// is logged and ends only that task.
void spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

namespace detail {

// run_on_pool(pool, fn) runs `fn` on that pool of the current runtime, resumes the caller
// on its own executor and rethrows what `fn` threw.

// Test hook: while `what` is not null, every job handed to a blocking pool throws
// std::runtime_error(what) instead of running, as a job that ends abnormally would. Returns the
// value installed before. `what` must stay valid while installed.
const char* set_blocking_fault(const char* what) noexcept;

// A move-only nullary callable, so that run_blocking() accepts move-only closures.
class BlockingFn {
 public:
  template <class F>
  explicit BlockingFn(F fn) : impl_(std::make_unique<Model<F>>(std::move(fn))) {}
  void operator()() { impl_->call(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F f) : fn(std::move(f)) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Concept> impl_;
};

// Runs `fn()` on `pool` and completes with its result (see run_blocking()).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(Pool pool, F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    BlockingFn call(std::move(fn));
    co_await run_on_pool(pool, std::move(call));
  } else {
    static_assert(!std::is_reference_v<R>, "run on a pool: return a value, not a reference");
    std::optional<R> result;
    // The closure refers into this frame, which stays suspended until it has run.
    BlockingFn call([&fn, &result] { result.emplace(std::invoke(fn)); });
    co_await run_on_pool(pool, std::move(call));
    co_return std::move(*result);
  }
}

}  // namespace detail

// Runs `fn()` on the blocking pool of the runtime whose task calls it, and completes with its
// result once it has returned; the caller resumes on its own executor, never on the pool. `fn`
// may return void; an exception thrown by `fn` is rethrown to the caller. Must be awaited from a
// task of a Runtime (the process is aborted otherwise). Not cancellable.
//
// g++ 12 destroys a capturing closure written inside the co_await expression twice, so name the
// closure first:
//   auto work = [path] { return read_file(path); };
//   Result<std::string> text = co_await rt::run_blocking(std::move(work));
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return detail::run_on(detail::Pool::kBlocking, std::move(fn));
}

// Runs `fn()` as run_blocking() does and, when that ends in an exception (the pool could not take
// the job, or `fn` threw there), calls `fn()` once more on the calling task. For work without an
// error result of its own, which a pool that fails only makes slower. `fn` stays in this frame,
// so a closure may refer into the caller's.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_or_here(F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R> && !std::is_reference_v<R>,
                "run_blocking_or_here: return a value");
  std::optional<R> result;
  try {
    auto call = [&fn] { return std::invoke(fn); };
    R on_pool = co_await run_blocking(std::move(call));
    result.emplace(std::move(on_pool));
  } catch (...) {
  }
  if (!result) result.emplace(std::invoke(fn));
  co_return std::move(*result);
}

// A place on the reading pool of the runtime whose task took it. The pool's threads run at the
// lowest CPU priority, so that a burst of searches leaves the task threads, and with them every
// write's steps, the CPUs they need; and there are only as many turns as reading threads, so a
// read that holds a core's lock is computing, never queued behind other reads for a thread while
// the core's writers wait for it.
//
// Take the turn before the core's lock, and hold no lock while taking it: a task that waited for
// a turn while holding a lock could keep the holders of every turn waiting for that lock.
//   rt::ReadTurn turn = co_await rt::take_read_turn();
//   auto guard = co_await core->read();
//   auto work = [&] { return rank(*guard); };
//   Ranked ranked = co_await turn.run(std::move(work));
class ReadTurn {
 public:
  ReadTurn(ReadTurn&&) noexcept = default;
  ReadTurn& operator=(ReadTurn&&) noexcept = default;

  // Runs `fn()` on the reading pool, as run_blocking() runs it on the blocking pool: the caller
  // resumes on its own executor with the result, or with what `fn` threw.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F fn);

 private:
  friend boost::asio::awaitable<ReadTurn> take_read_turn();
  explicit ReadTurn(AsyncSemaphore::Permit permit) noexcept : permit_(std::move(permit)) {}
  AsyncSemaphore::Permit permit_;
};

// Completes when the calling task holds a turn; turns are handed out in arrival order. Must be
// awaited from a task of a Runtime (the process is aborted otherwise).
boost::asio::awaitable<ReadTurn> take_read_turn();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> ReadTurn::run(F fn) {
  return detail::run_on(detail::Pool::kReading, std::move(fn));
}

}  // namespace velk::rt
