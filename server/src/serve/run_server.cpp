/*
 * Turns a host and port into a canonical listen address and carries one server run from creating
 * the state to the final flush. The shutdown latch is armed right after the state exists and is
 * given its action once the server is bound, so a notification in between is kept. When serving
 * ends without an error, the dirty flags are cleared first and the flush follows; a failed bind or
 * a failed run returns before both. Registry and core locks are taken one after the other, not
 * nested.
 */
#include "serve/run_server.hpp"

#include <memory>
#include <utility>

#include <arpa/inet.h>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <netinet/in.h>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "http/router/router.hpp"
#include "http/router/server.hpp"
#include "maintenance/launcher.hpp"
#include "maintenance/shutdown.hpp"
#include "runtimecfg/bridge.hpp"
#include "serve/shutdown_latch.hpp"
#include "serve/signal.hpp"
#include "tenant/core.hpp"

namespace velk::serve {
namespace {

namespace asio = boost::asio;

constexpr auto logger = &velk::log::logger<"velk_core::http::router">;

}  // namespace

std::string ListenAddress::text() const {
  return is_v6() ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

// A colon occurs in every IPv6 literal and in no dotted quad, so the text alone tells the families
// apart.
bool ListenAddress::is_v6() const { return ip.find(':') != std::string::npos; }

std::optional<ListenAddress> parse_listen_address(std::string_view host, std::uint16_t port) {
  // INET6_ADDRSTRLEN is the larger of the two address text sizes, so one buffer serves both
  // families.
  char canonical[INET6_ADDRSTRLEN] = {};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // The copy gives inet_pton the terminating zero that a string_view lacks. "[]" leaves an empty
    // literal, which is rejected.
    const std::string literal(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, literal.c_str(), &v6) != 1) return std::nullopt;
    // Writing the parsed bytes back gives one spelling per address: "0:0:0:0:0:0:0:1" becomes
    // "::1", so the defaulted comparison treats both inputs as equal.
    if (::inet_ntop(AF_INET6, &v6, canonical, sizeof canonical) == nullptr) return std::nullopt;
    return ListenAddress{.ip = canonical, .port = port};
  }
  const std::string literal(host);
  in_addr v4{};
  // inet_pton takes exactly four decimal parts, none with a leading zero.
  if (::inet_pton(AF_INET, literal.c_str(), &v4) != 1) return std::nullopt;
  if (::inet_ntop(AF_INET, &v4, canonical, sizeof canonical) == nullptr) return std::nullopt;
  return ListenAddress{.ip = canonical, .port = port};
}

asio::awaitable<std::vector<std::string>> clear_fsi_dirty_flags(app::AppStateHandle state) {
  std::vector<std::string> ids;
  {
    // The inner block releases the registry before the first core is locked.
    auto registry = co_await state->tenants->read();
    ids.reserve(registry->cores.size());
    for (const auto& [id, handle] : registry->cores) ids.push_back(id);
  }
  std::vector<std::string> cleared;
  for (const std::string& id : ids) {
    tenant::CoreHandle handle;
    {
      // Copying the handle keeps the core alive once the registry lock is gone, so waiting for its
      // write lock does not hold up registry users.
      auto registry = co_await state->tenants->read();
      const auto it = registry->cores.find(id);
      if (it != registry->cores.end()) handle = it->second;
    }
    // The core left the registry after the ids were copied.
    if (!handle) continue;
    auto core = co_await handle->write();
    // Eviction is checked under the core's own lock, since it may have happened while this task
    // waited. A core with just `state_dirty` set is skipped and keeps that flag.
    if (core->writes.evicted || !core->indexes.fsi_dirty) continue;
    core->indexes.fsi_dirty = false;
    core->state_dirty = false;
    logger()->info(
        "[shutdown] FSI dirty flag cleared for tenant {} (no persist, rebuilt on demand)", id);
    cleared.push_back(id);
  }
  co_return cleared;
}

asio::awaitable<Status> run_server(std::filesystem::path data_dir, ListenAddress address,
                                   serve::Listen listen) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  app::AppStateHandle state = app::AppState::create(std::move(data_dir));
  const std::shared_ptr<ShutdownLatch> latch = ShutdownLatch::arm(*state->shutdown);
  // The latch's action holds the server, whose dispatch holds the state that holds the latch:
  // a run destroyed where it waits (its runtime ended) must break that ring too.
  struct DisarmOnExit {
    ShutdownLatch& latch;
    ~DisarmOnExit() { latch.disarm(); }
  } disarm_on_exit{*latch};
  serve::spawn_ctrl_c_handler(executor, state, listen);
  co_await runtimecfg::bridge::sync_from_store(state->runtime_store);
  maintenance::spawn_background_tasks(state);

  // Each request gets its own copy of the state handle, and the stored callable keeps the state
  // alive as long as the server.
  http::router::Dispatch dispatch = [state](http::message::Request request) {
    return http::router::route_request(std::move(request), state);
  };
  Result<http::router::Server> bound =
      http::router::Server::bind(executor, address.ip, address.port, std::move(dispatch));
  if (!bound) co_return fail(std::move(bound.error()));
  const auto server = std::make_shared<http::router::Server>(std::move(*bound));
  // If the latch has already tripped, shutdown() is called right here, ahead of run().
  latch->on_trip([server] { server->shutdown(); });

  Status served = co_await server->run();
  // Serving is over, so the action and its hold on the server are dropped before the flush instead
  // of at the end of the coroutine.
  latch->disarm();
  if (!served) co_return fail(std::move(served.error()));

  // Must come before the flush, so that the flush finds the persist-pending flag of these cores
  // already down.
  const std::vector<std::string> cleared = co_await clear_fsi_dirty_flags(state);
  (void)cleared;
  co_await maintenance::shutdown_flush(state);
  logger()->info("[server] Shutdown complete");
  co_return Status{};
}

}  // namespace velk::serve
