#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"

// POST /rebuild-index: a core's full search index thrown away and built afresh from its twig
// files. The window index is not touched, and nothing is written to disk.
namespace velk::http::routes {

// core_write::rebuild_full_index: 200 {"docs": total docs, "success": true, "terms": distinct
// terms, "trigrams": 0}. A failed build answers 500 {"error": text} and leaves the core without a
// full index; a core that cannot be loaded answers 400 {"error": text}.
boost::asio::awaitable<Result<Response>> handle_rebuild_index(RouteInput input);

}  // namespace velk::http::routes
