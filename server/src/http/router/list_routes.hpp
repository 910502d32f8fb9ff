#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/router/route_table.hpp"

// The list views the router answers itself (http/routes/list_views.hpp builds their
// answers): each gets its core through read_view_core and holds the registry's read lock only
// until it holds the core's read lock, which it keeps until the answer is built, or, for the
// views over the whole history, until that history is taken. A core that cannot be got or loaded
// fails the request with the load's text, which the connection answers 500 {"error": text}.
namespace velk::http::router {

// GET /message/by-index, /session/boundary/last, /timeline, /session/tail: answers over the
// core's whole history (history_views.hpp), read from the twig files as they stood under the
// core's read lock, which is released before the files are read; /timeline and /session/tail
// are sent while they are read. Fail, before any byte is sent, when a twig file changed
// meanwhile. Locks: read_view_core's, released once the history is taken.
boost::asio::awaitable<Result<message::Response>> message_by_index_route(RouteInput input);
boost::asio::awaitable<Result<message::Response>> session_boundary_last_route(RouteInput input);
boost::asio::awaitable<Result<message::Response>> timeline_route(RouteInput input);
boost::asio::awaitable<Result<message::Response>> session_tail_route(RouteInput input);

// GET /session/status: from the state's session records; reads no file. Locks: read_view_core's.
boost::asio::awaitable<Result<message::Response>> session_status_route(RouteInput input);

// GET /time/window, /time/around, /stream/chrono: the window session gate first (before any
// parameter or core), then the core's window; read no file. Locks: read_view_core's.
boost::asio::awaitable<Result<message::Response>> time_window_route(RouteInput input);
boost::asio::awaitable<Result<message::Response>> time_around_route(RouteInput input);
boost::asio::awaitable<Result<message::Response>> stream_chrono_route(RouteInput input);

}  // namespace velk::http::router
