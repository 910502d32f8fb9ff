#pragma once

// Helpers for the tests that call a route's function directly. Test code only.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "access/principal.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"

namespace velk::http::message::testing {

// The answer of `handler` to `input`, for a route whose function answers every request: a
// router failure is a test failure, given back as status 0 with the failure's text as the body.
inline boost::asio::awaitable<Response> call_route(RouteHandler handler, RouteInput input) {
  Result<Response> answer = co_await handler(std::move(input));
  if (!answer) {
    ADD_FAILURE() << "the route failed: " << answer.error().text;
    Response failed;
    failed.status = 0;
    failed.body = std::move(answer.error().text);
    co_return failed;
  }
  co_return std::move(*answer);
}

// The same, with the input of a route that reads the core `core_id` of `state` and the JSON body
// `body`.
inline boost::asio::awaitable<Response> call_route(RouteHandler handler,
                                                   std::shared_ptr<app::AppState> state,
                                                   std::string core_id, json::Box body = {}) {
  return call_route(handler, RouteInput{.state = std::move(state),
                                        .core_id = std::move(core_id),
                                        .body = std::move(body)});
}

// A caller whose allowed_sessions() is `allowed`: an agent key limited to those sessions, else
// the owner.
inline access::Principal principal_allowed(std::optional<std::vector<std::string>> allowed) {
  if (!allowed) return access::Principal{access::Principal::Owner{}};
  access::AgentBinding binding;
  binding.key_id = "ak-0000000000000001";
  binding.allowed_sessions = std::move(allowed);
  return access::Principal{access::Principal::Agent{std::move(binding)}};
}

}  // namespace velk::http::message::testing
