#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/log_output.hpp"
#include "base/text.hpp"
#include "envcfg/envcfg.hpp"
#include "ffi/velk_core.h"
#include "rt/runtime.hpp"
#include "rt/threads.hpp"
#include "serve/run_server.hpp"
#include "state/tenant_state.hpp"
#include "tenant/core.hpp"
#include "tenant/registry.hpp"

namespace {

namespace asio = boost::asio;
using velk::serve::ListenAddress;

constexpr auto logger = &velk::log::logger<"velk_core::ffi">;

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kBadArgument = -1;
constexpr std::int32_t kAlreadyRegistered = -2;
constexpr std::int32_t kNotRegistered = -3;
constexpr std::int32_t kRuntimeFailed = -4;
constexpr std::int32_t kInvalidCoreId = -5;

// A registered server: its runtime, the host-side thread that keeps the runtime's task threads
// running until stop, and the SIGINT disposition to put back at stop when the run listens for it.
struct Embedded {
  std::unique_ptr<velk::rt::Runtime> runtime;
  std::thread driver;
  std::optional<struct sigaction> interrupt_before;
};

// The process-wide registration. `created` stays false until the first start that passes its
// argument checks; `server` is the registered server, if any.
struct Registration {
  std::mutex mutex;
  bool created = false;
  std::unique_ptr<Embedded> server;
  // Whether `server` is set, for velk_is_running on a runtime thread, which must not wait for a
  // stop that waits for that thread. Written under `mutex`.
  std::atomic<bool> registered{false};
};

Registration& registration() {
  // Never destroyed: a host that exits with a server registered must not tear it down from a
  // static destructor, behind the host's back.
  static Registration* const instance = new Registration();
  return *instance;
}

// The host owns its standard streams: every line of the library goes only to a Capture.
void keep_off_standard_streams() {
  static std::once_flag once;
  std::call_once(once, [] { velk::log::detach_stderr(); });
}

asio::awaitable<void> embedded_server_task(std::string data_dir, ListenAddress address,
                                           velk::serve::Listen listen) {
  std::filesystem::path dir(std::move(data_dir));
  velk::Status run = co_await velk::serve::run_server(std::move(dir), std::move(address), listen);
  if (!run) logger()->error("Server error: {}", run.error().text);
}

// The runtime's main task: tells the starter that the task threads run, then keeps them running
// (for a listing, also after the server run ended by itself) until stop.
asio::awaitable<void> serve_until_stopped(std::shared_ptr<std::promise<void>> started) {
  started->set_value();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
  const auto [error] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)error;
}

asio::awaitable<void> list_cores(std::string data_dir,
                                 std::shared_ptr<std::promise<std::vector<std::string>>> done) {
  std::filesystem::path dir(std::move(data_dir));
  auto listed = co_await velk::tenant::list_core_ids(std::move(dir));
  done->set_value(listed ? std::move(*listed) : std::vector<std::string>{});
}

// The listing on `runtime`, which must be running.
std::vector<std::string> list_on(velk::rt::Runtime& runtime, std::string data_dir) {
  auto done = std::make_shared<std::promise<std::vector<std::string>>>();
  std::future<std::vector<std::string>> ids = done->get_future();
  velk::rt::spawn(runtime.executor(), list_cores(std::move(data_dir), std::move(done)));
  return ids.get();
}

// A copy of `text` from malloc, for velk_free_string; null when memory ran out.
char* hand_out(const std::string& text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The text of a C string argument, or nullopt when it is null or not valid UTF-8.
std::optional<std::string> text_argument(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  if (!velk::text::is_valid_utf8(copy)) return std::nullopt;
  return copy;
}

// Stops the task threads, waits for them and for the blocking work, and destroys the runtime
// with every task still on it.
void tear_down(Embedded& server) {
  server.runtime->stop();
  if (server.driver.joinable()) server.driver.join();
  server.runtime.reset();
  if (server.interrupt_before) ::sigaction(SIGINT, &*server.interrupt_before, nullptr);
}

}  // namespace

extern "C" {

int32_t velk_start_server(uint16_t port, const char* data_dir) {
  if (velk::rt::on_runtime_thread()) return kBadArgument;
  std::optional<std::string> dir = text_argument(data_dir);
  if (!dir) return kBadArgument;
  // The router would otherwise take any malformed value as the owner's credential.
  if (!velk::envcfg::validate_internal_token()) return kBadArgument;

  Registration& reg = registration();
  std::lock_guard lock(reg.mutex);
  reg.created = true;
  if (reg.server) return kAlreadyRegistered;
  keep_off_standard_streams();

  auto server = std::make_unique<Embedded>();
  try {
    server->runtime = std::make_unique<velk::rt::Runtime>();
  } catch (const std::exception&) {
    return kRuntimeFailed;
  }
  struct sigaction interrupt {};
  auto listen = velk::serve::Listen::kNone;
  if (::sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler == SIG_DFL &&
      (interrupt.sa_flags & SA_SIGINFO) == 0) {
    listen = velk::serve::Listen::kInterrupt;
    server->interrupt_before = interrupt;
  }
  ListenAddress address{.ip = "127.0.0.1", .port = port};
  velk::rt::spawn(server->runtime->executor(),
                  embedded_server_task(std::move(*dir), std::move(address), listen));

  // Waiting for the task threads (not for the server) makes stop race-free: a stop can only
  // stop a runtime whose run() has begun.
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> running = started->get_future();
  try {
    velk::rt::Runtime* runtime = server->runtime.get();
    server->driver = std::thread([runtime, started] {
      try {
        runtime->run(serve_until_stopped(started));
      } catch (...) {
        try {
          started->set_exception(std::current_exception());
        } catch (const std::future_error&) {
          // Already started: the exception ended a running runtime, which stays registered.
        }
      }
    });
    running.get();
  } catch (const std::exception&) {
    if (server->driver.joinable()) server->driver.join();
    return kRuntimeFailed;
  }
  reg.server = std::move(server);
  reg.registered.store(true);
  return kOk;
}

int32_t velk_stop_server(void) {
  if (velk::rt::on_runtime_thread()) return kBadArgument;
  Registration& reg = registration();
  std::lock_guard lock(reg.mutex);
  if (!reg.created) return kNotRegistered;
  if (!reg.server) return kOk;
  // Under the lock: a start that waits for it must find the port free.
  tear_down(*reg.server);
  reg.server.reset();
  reg.registered.store(false);
  return kOk;
}

int32_t velk_is_running(void) {
  Registration& reg = registration();
  if (velk::rt::on_runtime_thread()) return reg.registered.load() ? 1 : 0;
  std::lock_guard lock(reg.mutex);
  return reg.server ? 1 : 0;
}

int32_t velk_tenant_call(const char* data_dir, char** out) {
  if (out == nullptr) return kBadArgument;
  std::optional<std::string> dir = text_argument(data_dir);
  if (!dir) return kBadArgument;
  if (velk::rt::on_runtime_thread()) return kBadArgument;

  std::vector<std::string> ids;
  {
    Registration& reg = registration();
    std::lock_guard lock(reg.mutex);
    if (reg.created) {
      if (!reg.server) return kNotRegistered;
      try {
        ids = list_on(*reg.server->runtime, std::move(*dir));
      } catch (const std::exception&) {
        ids.clear();  // a listing that failed, even by an exception, is an empty one
      }
    } else {
      keep_off_standard_streams();
      std::optional<velk::rt::Runtime> temporary;
      try {
        temporary.emplace();
        auto done = std::make_shared<std::promise<std::vector<std::string>>>();
        std::future<std::vector<std::string>> listed = done->get_future();
        temporary->run(list_cores(std::move(*dir), std::move(done)));
        ids = listed.get();
      } catch (const std::exception&) {
        return kRuntimeFailed;
      }
    }
  }
  velk::json::Value array = velk::json::Value::array();
  for (std::string& id : ids) array.push_back(std::move(id));
  char* text = hand_out(velk::json::dump(array));
  if (text == nullptr) return kRuntimeFailed;
  *out = text;
  return kOk;
}

int32_t velk_status_json(char** out) {
  if (out == nullptr) return kBadArgument;
  velk::json::Value status = {{"initialized", true},
                              {"service", "velk-core"},
                              {"status", "ok"},
                              {"version", velk_version()}};
  char* text = hand_out(velk::json::dump(status));
  if (text == nullptr) return kRuntimeFailed;
  *out = text;
  return kOk;
}

void velk_free_string(char* text) { std::free(text); }

int32_t velk_validate_tenant_id(const char* core_id) {
  std::optional<std::string> id = text_argument(core_id);
  if (!id) return kBadArgument;
  return velk::tenant::validate_core_id(*id) ? kOk : kInvalidCoreId;
}

const char* velk_version(void) {
  // Never destroyed, so that the pointer stays valid for the life of the process.
  static const std::string* const text =
      new std::string(std::string(velk::kPackageVersion) + "-unified");
  return text->c_str();
}

uint16_t velk_default_port(void) { return 18791; }

uint64_t velk_max_window_messages(void) { return velk::envcfg::max_window_messages(); }

uint32_t velk_constant_2048(void) { return 2048; }

uint32_t velk_constant_7(void) { return 7; }

}  // extern "C"
