#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/router/route_table.hpp"

// GET /lookup, which the router answers itself.
namespace velk::http::router {

// GET /lookup. A session-scoped key must first be shown to own the entry's session
// (routes::check_entry_session, 403 {"error":"PERMISSION_DENIED","reason":
// "session_not_allowed"}; an entry found nowhere passes); then an absent or empty "entryHash"
// answers 400 {"error":"entryHash required"}. The position is core_read::lookup's (a failed twig
// scan answers 500 {"error": text}; no line answers 200 {"found": false}). Found: 200
// {"entryHash", "found": true, "twigId", "twigPos"}, with "message"
// (routes::lookup_message_json) when "includeMessage" is "1" or "true". Fails with the text of
// a core that cannot be loaded. Locks: those of the session check, then core_read::lookup's.
boost::asio::awaitable<Result<message::Response>> lookup_route(RouteInput input);

}  // namespace velk::http::router
