#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/router/route_table.hpp"
#include "tenant/core.hpp"

// The read views the router answers itself: how they get and lock their core, and GET /lookup.
namespace velk::http::router {

// A read-locked core for a read view. Members in this order, so that they are released in the
// reverse one: the core's read lock, the handle, then the registry's read lock when it was kept.
struct ReadView {
  std::optional<tenant::Registry::ReadGuard> registry;
  tenant::CoreHandle handle;
  tenant::CoreLock::ReadGuard core;
};

// The core `core_id` read-locked: a resident core under the registry's read lock, which stays
// held with the view so that no eviction takes the core away while the view answers; else the
// core tenant::get_or_load_core loads, with no registry lock kept. Fails with the load's text.
// Locks: `tenants` (read, kept or released), then the core (read, kept).
boost::asio::awaitable<Result<ReadView>> read_view_core(app::AppStateHandle state,
                                                        std::string core_id);

// GET /lookup. A session-scoped key must first be shown to own the entry's session
// (routes::check_entry_session, 403 {"error":"PERMISSION_DENIED","reason":
// "session_not_allowed"}; an entry found nowhere passes); then an absent or empty "entryHash"
// answers 400 {"error":"entryHash required"}. The position comes from the core's entry
// positions, else from twig::scan_entries (its failure answers 500 {"error": text}; no line
// answers 200 {"found": false}). Found: 200 {"entryHash", "found": true, "twigId", "twigPos"},
// with "message" (routes::handle_lookup) when "includeMessage" is "1" or "true". Fails with
// the text of a core that cannot be loaded. Locks: those of the session check, then
// read_view_core's, held across the scan and the message read.
boost::asio::awaitable<Result<message::Response>> lookup_route(RouteInput input);

}  // namespace velk::http::router
