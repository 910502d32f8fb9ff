#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "access/principal.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"

namespace velk::app {
struct AppState;
}  // namespace velk::app

// What the router hands every route's function, and the one type those functions have, so that
// the route table (http/router/route_table.hpp) names the functions themselves. Here, below every
// module that answers a route.
namespace velk::http::message {

// What a route's function receives; moved into the call.
struct RouteInput {
  std::shared_ptr<app::AppState> state = nullptr;
  std::string core_id = {};  // validated; empty for the routes answered before the core id
  QueryMap query = {};
  json::Box body = {};         // null unless the route reads a JSON body
  std::string body_text = {};  // the body of a route that reads it as text
  access::Principal principal = {};
  // Admin pattern routes: the core id comes from the path (in core_id, validated) and the key or
  // agent id from the path as sent.
  std::string item_id = {};
  // The body of a route that reads it itself, unread.
  std::shared_ptr<BodyReader> body_reader = nullptr;
};

// A route's answer: a response, or a router failure that the connection answers 413, 400 or 500
// by its kind (http/router/server.hpp failure_response).
using RouteHandler = boost::asio::awaitable<Result<Response>> (*)(RouteInput input);

}  // namespace velk::http::message
