#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"
#include "tenant/core.hpp"

// What every handler shares: how it gets its core, and the two handlers that need none.
namespace velk::http::routes {

// The service name GET /health reports; the console reads it.
inline constexpr std::string_view kServiceName = "velk-memory-core";

// A core for a handler, or the complete answer the handler gives instead.
using CoreOrAnswer = tl::expected<tenant::CoreHandle, Response>;

// The core `core_id` (validated by the router): the resident handle, found under a short read
// lock of `state->tenants` that is released before anything else happens, else the handle that
// tenant::get_or_load_core loads. A load failure gives the answer `failure_status`
// {"error": the failure's text}; handlers pass 400, POST /import 500. Locks: `tenants` (read,
// released); then those of get_or_load_core.
boost::asio::awaitable<CoreOrAnswer> resolve_core(app::AppStateHandle state, std::string core_id,
                                                  std::uint16_t failure_status = 400);

// GET /health: 200 {"initialized": true, "service": kServiceName, "status": "ok", "version":
// "<package version>-unified"}. Reads nothing of its input or the state; never fails.
boost::asio::awaitable<Result<Response>> handle_health(RouteInput input);

// POST /shutdown (the router admits only the owner): wakes every task waiting on
// `state->shutdown` now, then answers 200 {"status": "shutting down"}. Never fails.
boost::asio::awaitable<Result<Response>> handle_shutdown(RouteInput input);

}  // namespace velk::http::routes
