#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"

// The owner's routes over whole cores: the list of cores on disk, the status of a resident core,
// and deletion with its certificate. The core id comes from the path, validated by the router.
namespace velk::http::routes {

// GET /admin/tenants: 200 {"count", "tenants": the ids of tenant::list_core_ids}; any listing
// failure gives the empty list. Takes no lock; loads no core.
boost::asio::awaitable<Result<message::Response>> tenants_list(message::RouteInput input);

// GET /admin/tenant/{id}/status: 200 {"checkpoints", "deleted", "evicted", "initialized",
// "merkleRoot", "sessions", "tenantId", "totalMessages", "twigs"} of the resident core; 404
// {"error": "Tenant not loaded"} when it is not resident (never loads it). Locks: `tenants`
// (read), within it the core (read).
boost::asio::awaitable<Result<message::Response>> core_status(message::RouteInput input);

// DELETE /admin/tenant/{id}: "default" answers 400 CANNOT_DELETE_DEFAULT_TENANT before anything
// else. Otherwise core_write::remove_core: 200 {"certificate", "deleted": true, "deletedAt",
// "messageCount", "sessionCount", "success": true, "tenantId"}. A load or deletion failure is
// passed on as the router failure, text and kind unchanged (500).
boost::asio::awaitable<Result<message::Response>> core_delete(message::RouteInput input);

}  // namespace velk::http::routes
