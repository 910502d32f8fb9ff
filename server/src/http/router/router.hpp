#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "access/principal.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "http/router/route_table.hpp"

namespace velk::app {
struct AppState;
}  // namespace velk::app

// The request router: the one function that answers every HTTP request. In this order it
// decides whether the caller may talk to the server at all (internal token, protected mode),
// whether the caller is the owner, the optional API-key gate, the owner administration routes,
// the core the request is about, who the caller is for that core, and the route; then it runs the
// route inside the route frame (JSON body, permission, disk admission, latency sample). It holds
// no lock across its gates. Log target velk_core::http::router.
namespace velk::http::router {

inline constexpr std::string_view kInternalTokenHeader = "x-velk-internal-token";
inline constexpr std::string_view kAdminTokenHeader = "x-admin-token";
inline constexpr std::string_view kApiKeyHeader = "x-api-key";
inline constexpr std::string_view kAdminPrefix = "/admin/";

// What the router knows of one request, owned by the router call.
struct RequestContext {
  std::string method;
  std::string path;  // the target's path: no query, not decoded, not normalised
  handlers::QueryMap query;
  handlers::Headers headers;
  std::shared_ptr<handlers::BodyReader> body;  // read at most once, by routes with a JSON body
  std::optional<std::string> peer_address;     // see handlers::Request::peer_address
  std::shared_ptr<app::AppState> state;
  bool token_gate_passed = false;
  bool owner = false;
  std::string core_id;  // set at the core id step
  access::Principal principal;
};

// The settings the gates read, taken from the environment once per request.
struct GateSettings {
  std::optional<std::string> internal_token;  // envcfg::internal_token
  bool api_key_required = false;              // envcfg::api_key_required
  std::vector<std::string> api_keys;          // envcfg::api_keys
};

// The current values from the environment.
[[nodiscard]] GateSettings read_gate_settings();

// True for an IP address text in 127.0.0.0/8, "::1", or an IPv4-mapped IPv6 address in
// 127.0.0.0/8 ("::ffff:127.0.0.1"). Anything else, host names and the empty text included, is
// false. Pure.
[[nodiscard]] bool is_loopback_address(std::string_view address);

// Protected mode: without an internal token only loopback callers are served. True when the
// request comes from a peer that is not on the loopback interface (an unknown network peer
// included) while no token is set. Requests made inside the process (no peer) are never
// refused by it. Pure.
[[nodiscard]] bool refused_by_protected_mode(const GateSettings& settings,
                                             const std::optional<std::string>& peer_address);

// The internal-token gate: passed when no token is set (and protected mode does not refuse the
// peer), else when the "x-velk-internal-token" header (the empty text when absent) equals the
// token, compared in constant time. Pure.
[[nodiscard]] bool token_gate_passed(const GateSettings& settings, const handlers::Headers& headers,
                                     const std::optional<std::string>& peer_address);

// The owner flag: true when no token is set; otherwise when the "x-admin-token" header, or else
// the bearer secret of "authorization", equals the token (constant time). Pure.
[[nodiscard]] bool is_owner(const GateSettings& settings, const handlers::Headers& headers);

// The optional API-key gate: passed unless `api_key_required` is set and the key list is not
// empty; then the "x-api-key" header (the empty text when absent) must equal one listed key.
// Every listed key is compared in full, in constant time, so that the answer's timing tells
// nothing about which key or which byte differed. Pure.
[[nodiscard]] bool api_key_gate_passed(const GateSettings& settings,
                                       const handlers::Headers& headers);

// Answers one request, with the tables of route_table.hpp. The result is a response, or a
// router failure text (from the body reader or a route that cannot get its core) that the
// connection answers 413, 400 or 500. A refusal loads no core and writes no log line. The
// slow-request log runs when the call ends, also when it is abandoned. Locks: those of the
// agent-key store (principal), `tenants` then one core (read, disk admission only), and those of
// the route's own work.
boost::asio::awaitable<Result<handlers::Response>> route_request(
    handlers::Request request, std::shared_ptr<app::AppState> state);

// The same over other tables, for tests of the gates and the frame.
boost::asio::awaitable<Result<handlers::Response>> route_request_with(
    handlers::Request request, std::shared_ptr<app::AppState> state, std::span<const Route> routes,
    std::span<const AdminRoute> admin_routes);

}  // namespace velk::http::router
