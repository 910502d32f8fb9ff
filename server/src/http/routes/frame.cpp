/*
 * Turns a core id into a handle or a finished error answer, and answers the health and shutdown
 * requests, which need no core. A handler that resolves a core returns the error side of the
 * result as its own response.
 */
#include "http/routes/frame.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"
#include "state/tenant_state.hpp"
#include "tenant/resident.hpp"

namespace velk::http::routes {

boost::asio::awaitable<CoreOrAnswer> resolve_core(app::AppStateHandle state, std::string core_id,
                                                  std::uint16_t failure_status) {
  Result<tenant::ResidentCore> found =
      co_await tenant::resident_or_load(state->tenants, std::move(core_id));
  if (!found) co_return tl::unexpected(error_response(failure_status, found.error().text));
  co_return std::move(found->handle);
}

boost::asio::awaitable<Result<Response>> handle_health(RouteInput) {
  // The answer never changes, and health checks come often: built once.
  static const Response answer = [] {
    json::Value body = json::Value::object();
    body["initialized"] = true;
    body["service"] = std::string(kServiceName);
    body["status"] = "ok";
    body["version"] = std::string(kStateVersion);
    return json_response(200, body);
  }();
  // Returns a copy, since the static is const; each request owns its headers and body.
  co_return answer;
}

boost::asio::awaitable<Result<Response>> handle_shutdown(RouteInput input) {
  const app::AppStateHandle state = std::move(input.state);
  // Waiters are notified before the answer is built, so shutdown work may begin before the client
  // has its 200.
  state->shutdown->notify_waiters();
  json::Value body = json::Value::object();
  body["status"] = "shutting down";
  co_return json_response(200, body);
}

}  // namespace velk::http::routes
