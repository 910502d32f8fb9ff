#include "rt/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/log.hpp"
#include "rt/threads.hpp"
#include "rt/wait_tracker.hpp"

namespace asio = boost::asio;

namespace velk::rt {
namespace {

thread_local Runtime* t_current = nullptr;
// Set on a blocking-pool or reading-pool thread by its first job.
thread_local bool t_blocking_pool = false;
thread_local bool t_reading_pool = false;

std::atomic<const char*> g_blocking_fault{nullptr};

// The CPUs this process may run on, not those of the machine: a server confined to a few of
// them (taskset, a container's CPU set) that ran a thread per machine CPU would time-slice more
// handlers than can run at once, and a handler that holds a core's lock while it computes would
// hold it for as many times longer.
std::size_t hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0) return static_cast<std::size_t>(allowed);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// An exception that escapes a handler (a completion inside a library, not a task's own body)
// would otherwise end the process for every connection and core; the context stays usable after
// it, so the worker logs it and goes on serving.
void run_until_stopped(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      velk::log::get("velk_core::rt")->error("[rt] Handler ended by an exception: {}", e.what());
    } catch (...) {
      velk::log::get("velk_core::rt")->error("[rt] Handler ended by an exception of unknown type");
    }
  }
}

// The lowest priority of the fair scheduler, for the calling thread only (on Linux a thread's
// nice value is its own). Not the idle class: a read holds its core's lock while it computes, so
// it must keep a share of a busy machine, or that core's writers would wait behind it for as
// long as other work kept every CPU busy. An unprivileged process may always lower its priority;
// should that fail the reads run at the usual one.
void lower_reading_priority() {
  if (t_reading_pool) return;
  t_reading_pool = true;
  t_blocking_pool = true;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

}  // namespace

struct Runtime::Impl {
  Impl(std::size_t task_threads, std::size_t pool_threads)
      : threads(task_threads),
        blocking_threads(pool_threads),
        read_turns(task_threads),
        pool(pool_threads),
        reading_pool(task_threads) {}

  std::size_t threads;
  std::size_t blocking_threads;
  // Declared before the context, whose destruction destroys the suspended tasks that still hold
  // turns.
  AsyncSemaphore read_turns;
  // Declared before the pools so that they are joined while the context still accepts the
  // resumptions their finished work posts.
  asio::io_context io;
  asio::thread_pool pool;
  asio::thread_pool reading_pool;
};

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads) {
  const std::size_t hw = hardware_threads();
  if (threads == 0) threads = hw;
  if (blocking_threads == 0) blocking_threads = std::max<std::size_t>(16, 2 * hw);
  impl_ = std::make_unique<Impl>(threads, blocking_threads);
}

// The tasks that never finished are destroyed with the I/O context. Those that wait in an rt lock
// or channel are owned by it, not by the context, and a lock that outlives the runtime (a
// process-wide one, or one of another runtime) would keep them, and all they hold, for ever, and
// later post their grant to a context that is gone; so their waits end first.
Runtime::~Runtime() {
  impl_->io.stop();
  detail::close_waits(impl_->io);
  impl_->pool.join();
  impl_->reading_pool.join();
}

void Runtime::run(asio::awaitable<void> main) {
  asio::io_context& io = impl_->io;
  io.restart();
  auto work = asio::make_work_guard(io);
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(main), [&io, &failure](std::exception_ptr error) {
    failure = error;
    io.stop();
  });

  std::vector<std::thread> workers;
  workers.reserve(impl_->threads);
  for (std::size_t i = 0; i < impl_->threads; ++i) {
    workers.emplace_back([this, &io] {
      t_current = this;
      run_until_stopped(io);
      t_current = nullptr;
    });
  }
  for (std::thread& worker : workers) worker.join();
  work.reset();
  if (failure) std::rethrow_exception(failure);
}

void Runtime::stop() noexcept { impl_->io.stop(); }

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

std::size_t Runtime::threads() const noexcept { return impl_->threads; }

std::size_t Runtime::blocking_threads() const noexcept { return impl_->blocking_threads; }

std::size_t Runtime::reading_threads() const noexcept { return impl_->threads; }

Runtime* Runtime::current() noexcept { return t_current; }

bool on_runtime_thread() noexcept { return t_current != nullptr || t_blocking_pool; }

void spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    static const auto log = velk::log::get("velk_core::rt");
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log->error("[rt] Task ended by an exception: {}", e.what());
    } catch (...) {
      log->error("[rt] Task ended by an exception of unknown type");
    }
  });
}

namespace {

Runtime& current_or_abort(const char* what) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) {
    std::fprintf(stderr, "%s awaited outside a runtime task\n", what);
    std::abort();
  }
  return *runtime;
}

}  // namespace

asio::awaitable<ReadTurn> take_read_turn() {
  Runtime& runtime = current_or_abort("rt::take_read_turn");
  AsyncSemaphore::Permit permit = co_await runtime.impl_->read_turns.acquire();
  co_return ReadTurn(std::move(permit));
}

namespace detail {

const char* set_blocking_fault(const char* what) noexcept {
  return g_blocking_fault.exchange(what, std::memory_order_acq_rel);
}

asio::awaitable<void> run_on_pool(Pool which, BlockingFn fn) {
  Runtime& runtime =
      current_or_abort(which == Pool::kBlocking ? "rt::run_blocking" : "rt::ReadTurn::run");
  asio::thread_pool& pool =
      which == Pool::kBlocking ? runtime.impl_->pool : runtime.impl_->reading_pool;
  std::exception_ptr failure;
  auto hand_over = [&pool, which, &fn, &failure](auto handler) {
    // The coroutine is suspended from here on, so its frame (fn, failure) stays put until the
    // handler resumes it.
    asio::post(pool, [handler = std::move(handler), which, &fn, &failure]() mutable {
      if (which == Pool::kReading) lower_reading_priority();
      t_blocking_pool = true;
      try {
        const char* fault = which == Pool::kBlocking
                                ? g_blocking_fault.load(std::memory_order_acquire)
                                : nullptr;
        if (fault != nullptr) throw std::runtime_error(fault);
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, std::move(handler));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(hand_over,
                                                                        asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail
}  // namespace velk::rt
