#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/router/route_table.hpp"

// The list views the router answers itself: core_read chooses their messages under the core's
// read lock, which it lets go before it returns (the registry's read lock only until the core's
// is held); http/list_views builds their answers. A core that cannot be got or loaded fails the
// request with the load's text, which the connection answers 500 {"error": text}.
namespace velk::http::router {

// GET /message/by-index, /session/boundary/last, /timeline, /session/tail: answers over the
// core's whole history (history_views.hpp), read from the twig files as they stood under the
// core's read lock, which is released before the files are read; /timeline and /session/tail
// are sent while they are read. Fail, before any byte is sent, when a twig file changed
// meanwhile. Locks: core_read::read_history's, released once the history is taken.
boost::asio::awaitable<Result<message::Response>> message_by_index_route(RouteInput input);
boost::asio::awaitable<Result<message::Response>> session_boundary_last_route(RouteInput input);
boost::asio::awaitable<Result<message::Response>> timeline_route(RouteInput input);
boost::asio::awaitable<Result<message::Response>> session_tail_route(RouteInput input);

// GET /session/status: from the state's session records; reads no file. Locks:
// core_read::session_status's.
boost::asio::awaitable<Result<message::Response>> session_status_route(RouteInput input);

// GET /time/window, /time/around, /stream/chrono: the window session gate first (before any
// parameter or core), then the core's window; read no file. Locks: those of core_read's
// window_lists.hpp.
boost::asio::awaitable<Result<message::Response>> time_window_route(RouteInput input);
boost::asio::awaitable<Result<message::Response>> time_around_route(RouteInput input);
boost::asio::awaitable<Result<message::Response>> stream_chrono_route(RouteInput input);

}  // namespace velk::http::router
