#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

// The server's one asynchronous runtime: a multi-threaded I/O context for tasks, timers and
// sockets, and a blocking pool for file and index work, reached only through run_blocking().
namespace velk::rt {

namespace detail {
class BlockingFn;
boost::asio::awaitable<void> run_on_blocking_pool(BlockingFn fn);
}  // namespace detail

// Owns the I/O context, the threads that run it and the blocking pool.
class Runtime {
 public:
  // `threads` threads run tasks (0: one per CPU the process may run on); `blocking_threads` serve
  // run_blocking() (0: twice the hardware threads, at least 16). No thread runs tasks until run().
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

  // The runtime whose task thread is calling; nullptr on any other thread (the blocking pool's
  // included).
  [[nodiscard]] static Runtime* current() noexcept;

 private:
  friend boost::asio::awaitable<void> detail::run_on_blocking_pool(detail::BlockingFn fn);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts `task` as its own task on `executor` and returns at once. An exception escaping the task
// is logged and ends only that task.
void spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

namespace detail {

// run_on_blocking_pool(fn) runs `fn` on the current runtime's blocking pool, resumes the caller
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
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    detail::BlockingFn call(std::move(fn));
    co_await detail::run_on_blocking_pool(std::move(call));
  } else {
    static_assert(!std::is_reference_v<R>, "run_blocking: return a value, not a reference");
    std::optional<R> result;
    // The closure refers into this frame, which stays suspended until it has run.
    detail::BlockingFn call([&fn, &result] { result.emplace(std::invoke(fn)); });
    co_await detail::run_on_blocking_pool(std::move(call));
    co_return std::move(*result);
  }
}

}  // namespace velk::rt
