#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"

// Core initialisation (POST /init): the request answered; the initialisation and its roll-back
// are core_write/init.hpp's.
namespace velk::http::routes {

// POST /init for the input's core through core_write::init_core; the body is not read. Answers
// 200 {"status": "initialized", "version": "2.5.49-unified"}; 400 {"error": "INVALID_TENANT_ID"}
// for an id that fails the core id rule (checked only when the core is not resident); 400
// {"error": text} when the core cannot be loaded; 500 {"error": text} when a directory cannot be
// created or "state.json" cannot be written, after the roll-back. Locks: those of
// core_write::init_core.
boost::asio::awaitable<Result<Response>> handle_init(RouteInput input);

}  // namespace velk::http::routes
