#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"

// GET /merkle/root: the core's Merkle root over every entry hash of its twig files, brought up
// to date on demand. Log target velk_core::http::handlers.
namespace velk::http::routes {

// 200 {"dirty": _merkleDirty, "leafCount": _merkleLeafCount, "merkleRoot": the root or null} as
// core_read::merkle_root leaves them. A core that cannot be got or loaded answers 400
// {"error": text}.
boost::asio::awaitable<Result<Response>> handle_merkle_root(RouteInput input);

}  // namespace velk::http::routes
