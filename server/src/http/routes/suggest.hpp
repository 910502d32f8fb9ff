#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"

// GET /suggest: the terms of a core's full search index that complete a prefix. The vocabulary
// spans every session, so the route admits only callers valid for the whole core.
namespace velk::http::routes {

// "prefix" (else "q", else empty) and "limit" (default 10), answered with core_read::suggest as
// a bare JSON array (a prefix under two bytes gives [] without touching the core); 400 {"error":
// text} when the core cannot be loaded, 500 {"error": text} when its full index cannot be made
// resident. Locks: those of core_read::suggest.
boost::asio::awaitable<Result<Response>> handle_suggest(RouteInput input);

}  // namespace velk::http::routes
