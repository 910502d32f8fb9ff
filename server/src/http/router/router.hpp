#pragma once

#include <array>
#include <atomic>
#include <chrono>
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
// decides whether the caller may talk to the server at all (internal token, protected mode, the
// browser guard), whether the caller is the owner, the optional API-key gate, the owner
// administration routes, the core the request is about, who the caller is for that core, and the
// route; then it runs the route inside the route frame (JSON body, permission, disk admission,
// latency sample). It holds no lock across its gates. Log target velk_core::http::router.
namespace velk::http::router {

inline constexpr std::string_view kInternalTokenHeader = "x-velk-internal-token";
inline constexpr std::string_view kAdminTokenHeader = "x-admin-token";
inline constexpr std::string_view kApiKeyHeader = "x-api-key";
inline constexpr std::string_view kAdminPrefix = "/admin/";

// What the router knows of one request, owned by the router call.
struct RequestContext {
  std::string method;
  std::string path;  // the target's path: no query, not decoded, not normalised
  message::QueryMap query;
  message::Headers headers;
  std::shared_ptr<message::BodyReader> body;  // read at most once, by routes with a JSON body
  std::optional<std::string> peer_address;    // see message::Request::peer_address
  std::shared_ptr<app::AppState> state;
  bool token_gate_passed = false;
  bool owner = false;
  std::string core_id;  // set at the core id step
  access::Principal principal;
};

// The settings the gates read, taken from the environment once per request.
struct GateSettings {
  std::optional<std::string> internal_token;  // envcfg::internal_token
  std::string listen_host;                    // VELK_HOST, read only while no token is set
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
[[nodiscard]] bool token_gate_passed(const GateSettings& settings, const message::Headers& headers,
                                     const std::optional<std::string>& peer_address);

// ---- Browser guard ----
//
// Without a token every loopback caller is the owner, and a web browser on this machine is a
// loopback caller: a page of any site can send simple cross-site requests (no preflight) and,
// through a host name of its own that resolves to 127.0.0.1, read the answers too. So while no
// token is set a request that bears the marks of such a page is refused before any route.
// Programs without a browser (curl, SDKs, agent runtimes) bear none of them. With a token the
// guard is off: a page cannot send the token headers without a preflight, never granted here.

enum class BrowserRefusalKind {
  kForeignHost,     // a Host that is not a local authority: a rebound host name
  kForeignOrigin,   // an Origin whose host is not a local authority, "null" included
  kCrossSiteFetch,  // Sec-Fetch-Site "cross-site" or "same-site"
};
inline constexpr std::size_t kBrowserRefusalKinds = 3;

struct BrowserRefusal {
  BrowserRefusalKind kind = BrowserRefusalKind::kForeignHost;
  std::string_view field;  // the header's name as the guard spells it: Host, Origin, ...
  std::string_view value;  // the refused value; points into the request's headers
};

// The host of an HTTP authority "host" or "host:port", lower-cased, an IPv6 address with its
// brackets. nullopt when `authority` is not one: empty; userinfo ("127.0.0.1@evil"); a port that
// is not one to five digits up to 65535; a ":" outside brackets in the host; a byte other than
// letters, digits, "-", "." and "_" in a name, or other than hexadecimal digits, ":" and "." in
// brackets. Pure.
[[nodiscard]] std::optional<std::string> authority_host(std::string_view authority);

// The host of a serialised origin "scheme://authority", as authority_host gives it. nullopt for
// "null", for a malformed scheme or authority, and for anything after the authority (a path,
// even "/"), which no browser sends. Pure.
[[nodiscard]] std::optional<std::string> origin_host(std::string_view origin);

// True for a host (as authority_host gives it) that no site can point at this machine: "localhost"
// or a name ending in ".localhost" (one final dot allowed, as in "localhost."), an IPv4 address in
// dotted-decimal form, a bracketed IPv6 address, or `listen_host` (VELK_HOST, letter case ignored,
// empty: none). Pure.
[[nodiscard]] bool is_local_host(std::string_view host, std::string_view listen_host);

// The guard's decision: nullopt while a token is set, and for a request whose every Host and
// Origin field names a local host and whose every Sec-Fetch-Site field is other than
// "cross-site" and "same-site" (letter case ignored). A request without Host passes it (the
// connection answers that case itself). Of several findings the first in the order Host, Origin,
// Sec-Fetch-Site. Pure.
[[nodiscard]] std::optional<BrowserRefusal> browser_refusal(const GateSettings& settings,
                                                            const message::Headers& headers);

// The refusal's code in the 403 answer and the log line: "foreign_host", "foreign_origin" or
// "cross_site_fetch".
[[nodiscard]] std::string_view refusal_reason(BrowserRefusalKind kind);

// Lets the first log line of each refusal kind through, then at most one per kind and interval,
// so that a page sending a request a second cannot fill the log. Thread-safe, lock-free.
class RefusalLogThrottle {
 public:
  static constexpr std::chrono::seconds kInterval{60};
  // True when a line for `kind` may be written at `now`; a true answer starts a new interval.
  [[nodiscard]] bool admit(BrowserRefusalKind kind, std::chrono::steady_clock::time_point now);

 private:
  // Per kind, the steady-clock instant (nanoseconds) from which the next line may go.
  std::array<std::atomic<std::int64_t>, kBrowserRefusalKinds> next_ns_{};
};

// The owner flag: true when no token is set; otherwise when the "x-admin-token" header, or else
// the bearer secret of "authorization", equals the token (constant time). Pure.
[[nodiscard]] bool is_owner(const GateSettings& settings, const message::Headers& headers);

// The optional API-key gate: passed unless `api_key_required` is set and the key list is not
// empty; then the "x-api-key" header (the empty text when absent) must equal one listed key.
// Every listed key is compared in full, in constant time, so that the answer's timing tells
// nothing about which key or which byte differed. Pure.
[[nodiscard]] bool api_key_gate_passed(const GateSettings& settings,
                                       const message::Headers& headers);

// Answers one request, with the tables of route_table.hpp. The result is a response, or a
// router failure text (from the body reader or a route that cannot get its core) that the
// connection answers 413, 400 or 500. A refusal loads no core; only the browser guard's refusals
// write a log line, at most one per kind and minute. The slow-request log runs when the call
// ends, also when it is abandoned. Locks: those of the agent-key store (principal), `tenants` then
// one core (read, disk admission only), and those of the route's own work.
boost::asio::awaitable<Result<message::Response>> route_request(
    message::Request request, std::shared_ptr<app::AppState> state);

// The same over other tables, for tests of the gates and the frame.
boost::asio::awaitable<Result<message::Response>> route_request_with(
    message::Request request, std::shared_ptr<app::AppState> state, std::span<const Route> routes,
    std::span<const AdminRoute> admin_routes);

}  // namespace velk::http::router
