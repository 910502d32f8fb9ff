/*
 * Turns one request into one answer through a fixed chain of early returns. route_request_with
 * fills a RequestContext and finds the route row, whose stage decides how far along the chain it
 * is answered: run_front_route before there is a core id, run_core_route at the end, with
 * dispatch_admin taking the admin prefix in between. The context is shared by the steps, and
 * building a RouteInput moves parts of it out, so whatever reads the query or principal must run
 * earlier. Refusals are ordinary responses; a Result failure is passed up for the connection to
 * answer.
 */
#include "http/router/router.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/keys.hpp"
#include "access/verify.hpp"
#include "app/app_state.hpp"
#include "base/log.hpp"
#include "envcfg/envcfg.hpp"
#include "http/message/response.hpp"
#include "http/router/server.hpp"
#include "perf/registry.hpp"
#include "runtimecfg/bridge.hpp"
#include "tenant/core.hpp"

namespace velk::http::router {
namespace {

namespace asio = boost::asio;
using message::ErrorBody;
using message::Response;

constexpr auto logger = &velk::log::logger<"velk_core::http::router">;

constexpr std::string_view kBrowserHint =
    "no VELK_INTERNAL_TOKEN is set, so requests a web page may have sent (a Host or Origin other "
    "than localhost or an IP address, or Sec-Fetch-Site cross-site or same-site) are refused; "
    "call without a browser, at 127.0.0.1 or localhost, or set VELK_INTERNAL_TOKEN and send it";

// A refused header's value in the log: its start only, so that no header can stretch a line
// (the log escapes control characters itself).
constexpr std::size_t kLoggedValueBytes = 64;

constexpr std::string_view kProtectedHint =
    "no VELK_INTERNAL_TOKEN is set, so only loopback clients are served; set "
    "VELK_INTERNAL_TOKEN to serve other clients";

// Handed to the slow-request guard as a function pointer. The threshold is looked up only while
// the log is enabled; otherwise slow_ms keeps its default.
SlowRequestSettings slow_request_settings() {
  SlowRequestSettings settings;
  settings.enabled = runtimecfg::bridge::get(runtimecfg::kRequestLogEnabled);
  if (settings.enabled != 0) {
    settings.slow_ms = runtimecfg::bridge::get(runtimecfg::kRequestLogSlowMs);
  }
  return settings;
}

// Asks protected mode again only to choose the wording: a peer refused for want of a token gets
// the hint on setting one, while a caller with a wrong or absent token gets the bare 401.
Response unauthorized(const GateSettings& settings, const RequestContext& ctx) {
  if (refused_by_protected_mode(settings, ctx.peer_address)) {
    return message::error_response(
        401, ErrorBody{.error = "UNAUTHORIZED", .hint = std::string(kProtectedHint)});
  }
  return message::error_response(401, "UNAUTHORIZED");
}

RefusalLogThrottle& refusal_log_throttle() {
  // One throttle for the whole process, so the limit holds across connections and threads; the
  // language makes its first construction thread-safe.
  static RefusalLogThrottle throttle;
  return throttle;
}

Response browser_refused(const BrowserRefusal& refusal) {
  const std::string_view reason = refusal_reason(refusal.kind);
  // The throttle governs the log line alone, and the 403 below is sent either way. A true answer
  // uses up the interval, so admit must be called once per refusal and only when the line will be
  // written.
  if (refusal_log_throttle().admit(refusal.kind, std::chrono::steady_clock::now())) {
    // A value of 70 bytes is logged as its first 64 followed by "..."; one of exactly 64 bytes is
    // logged whole, without the dots.
    const std::string_view value = refusal.value.substr(0, kLoggedValueBytes);
    logger()->warn(
        "[server] Refused a request a web page may have sent ({}: {} \"{}{}\"); refusals of this "
        "kind are logged at most once a minute",
        reason, refusal.field, value, value.size() < refusal.value.size() ? "..." : "");
  }
  return message::error_response(403, ErrorBody{.error = "PERMISSION_DENIED",
                                                .hint = std::string(kBrowserHint),
                                                .reason = std::string(reason)});
}

Response permission_denied(std::uint16_t status, std::string_view hint,
                           std::optional<std::string> reason = std::nullopt) {
  return message::error_response(status, ErrorBody{.error = "PERMISSION_DENIED",
                                                   .hint = std::string(hint),
                                                   .reason = std::move(reason)});
}

Response unknown_route(const RequestContext& ctx) {
  return message::error_response(
      404, ErrorBody{.error = "NOT_FOUND",
                     .message = fmt::format("Unknown route: {} {}", ctx.method, ctx.path)});
}

Response denial_response(const access::Denial& denial) {
  return message::json_response(denial.status, denial.body.get());
}

// The pointer leads into the process-wide registry and is not owned by the caller; null means that
// the route is not timed.
perf::LatencyHistogram* histogram(LatencySample sample) {
  switch (sample) {
    case LatencySample::kNone:
      return nullptr;
    case LatencySample::kWrite:
      return &perf::registry().write;
    case LatencySample::kSessionStart:
      return &perf::registry().session_start;
    case LatencySample::kRecall:
      return &perf::registry().recall;
    case LatencySample::kSearch:
      return &perf::registry().search;
  }
  return nullptr;
}

// The route's function, in a task of its own when the route asks for one, timed into its
// latency histogram when it has one.
asio::awaitable<Result<Response>> run_handler(const Route& route, RouteInput input) {
  perf::LatencyHistogram* const samples = histogram(route.sample);
  // The clock starts before the handler is called, so the sample includes any wait for the
  // separate task to be scheduled.
  const auto start = std::chrono::steady_clock::now();
  asio::awaitable<Result<Response>> work = route.handler(std::move(input));
  if (route.own_task) work = spawn_batch_task(std::move(work));
  Result<Response> answer = co_await std::move(work);
  // A failure result is recorded just like a success, but an exception leaving the co_await above
  // skips the sample.
  if (samples != nullptr) samples->record(perf::elapsed_micros(start));
  co_return answer;
}

// The body of a route that reads one, as a value or as text; null and empty otherwise.
struct RouteBody {
  json::Box value = {};
  std::string text = {};
};

// Fails with the body reader's text.
asio::awaitable<Result<RouteBody>> route_body(BodyKind kind,
                                              std::shared_ptr<message::BodyReader> body) {
  switch (kind) {
    // Neither kind touches the reader here. For kDeferred the caller has already taken it aside
    // for the handler.
    case BodyKind::kNone:
    case BodyKind::kDeferred:
      break;
    case BodyKind::kJson: {
      Result<json::Value> parsed = co_await message::read_json_body(std::move(body));
      if (!parsed) co_return fail(std::move(parsed.error()));
      co_return RouteBody{.value = json::Box(std::move(*parsed))};
    }
    case BodyKind::kJsonText: {
      Result<std::string> text = co_await message::read_json_text_body(std::move(body));
      if (!text) co_return fail(std::move(text.error()));
      co_return RouteBody{.text = std::move(*text)};
    }
  }
  co_return RouteBody{};
}

// An empty result means allowed. `body` holds a value only for kJson routes; for the other kinds
// it is null, so kBody then names no session and kBodyElseCorewide becomes the core-wide check.
std::optional<access::Denial> check_permission(const Route& route,
                                               const access::Principal& principal,
                                               const json::Value& body,
                                               const message::QueryMap& query) {
  switch (route.check) {
    case Check::kNone:
      return std::nullopt;
    case Check::kCorewide:
      return access::require_corewide_permission(principal, route.permission);
    case Check::kOwnerOnly:
      return access::require_not_agent(principal, route.owner_hint);
    case Check::kPermission:
      break;
  }
  // Only kPermission gets this far; the other checks have returned without looking at `session`.
  switch (route.session) {
    case SessionFrom::kNone:
      return access::require_permission(principal, route.permission, std::nullopt);
    case SessionFrom::kQuery:
      // An absent parameter is passed as a present but empty session id, unlike kNone, which
      // passes no session at all.
      return access::require_session_permission(
          principal, route.permission,
          message::query_value(query, "sessionId").value_or(std::string_view()));
    case SessionFrom::kBody:
    case SessionFrom::kBodyElseCorewide: {
      const std::optional<std::string> session = access::body_session_id(body);
      std::optional<std::string_view> named;
      // `named` is a view into `session`, so `session` has to stay alive and unchanged until the
      // access call has returned.
      if (session) named = *session;
      if (route.session == SessionFrom::kBody) {
        return access::require_permission(principal, route.permission, named);
      }
      return access::require_session_or_corewide_permission(principal, route.permission, named);
    }
  }
  return std::nullopt;
}

// Write admission: the resident core's disk-low flag. A core that is not resident is admitted.
// The flag is read without the core's lock, so that admission does not queue behind the core's
// writers. Locks: `tenants` (read), released.
asio::awaitable<bool> resident_disk_low(app::AppStateHandle state, std::string core_id) {
  // The read guard lives until the coroutine ends, which keeps `it` valid while the flag is read.
  // Both parameters are taken by value so that they live in the coroutine frame across this
  // suspension.
  auto registry = co_await state->tenants->read();
  const auto it = registry->cores.find(core_id);
  if (it == registry->cores.end()) co_return false;
  co_return it->second->unlocked().writes.disk_low.load();
}

// Owner, agent, anonymous; or the 401 answer when the core enforces agent keys. Locks: the
// agent-key store's (through access).
asio::awaitable<tl::expected<access::Principal, Response>> resolve_principal(
    const RequestContext& ctx) {
  // The owner is settled before any key store is consulted, so enforcement cannot lock the owner
  // out of a core. With no internal token set the owner flag is true, and the rest is not reached.
  if (ctx.owner) co_return access::Principal{access::Principal::Owner{}};
  const std::optional<std::string_view> bearer = message::bearer_secret(ctx.headers);
  if (bearer) {
    std::string secret(*bearer);
    std::optional<access::AgentBinding> binding =
        co_await access::verify_agent_key(ctx.state->agent_stores, ctx.core_id, std::move(secret));
    // A secret that does not verify is not refused here. It falls through to the enforcement test,
    // so on a core without enforcement its bearer continues as anonymous.
    if (binding) co_return access::Principal{access::Principal::Agent{std::move(*binding)}};
  }
  const access::EnforcementStatus status =
      co_await access::enforcement_status(ctx.state->agent_stores, ctx.core_id);
  if (status.enforcement_active) {
    // The hint tells a key that was sent but not accepted from no key at all.
    co_return tl::unexpected(
        permission_denied(401, bearer ? "invalid, paused or revoked agent key for this core"
                                      : "agent key required for this core (enforcement active)"));
  }
  co_return access::Principal{access::Principal::Anonymous{}};
}

asio::awaitable<Result<Response>> dispatch_admin(RequestContext& ctx,
                                                 std::span<const AdminRoute> admin_routes) {
  // Tested before the path is matched, so a caller who is not the owner gets the same 401 for
  // existing and unknown admin paths.
  if (!ctx.owner) {
    co_return permission_denied(401, "owner administration requires X-Admin-Token");
  }
  std::optional<AdminMatch> match = match_admin_route(admin_routes, ctx.method, ctx.path);
  if (!match) co_return message::error_response(404, "Unknown admin route");
  std::shared_ptr<message::BodyReader> unread;
  // The reader must be set aside before the next line, which moves ctx.body away whatever the
  // kind; otherwise a deferred route would receive a null reader.
  if (match->route->body == BodyKind::kDeferred) unread = std::move(ctx.body);
  Result<RouteBody> body = co_await route_body(match->route->body, std::move(ctx.body));
  if (!body) co_return fail(std::move(body.error()));
  // Moving the ids out of `match` leaves match->route usable, because it points into the table.
  // The principal can be fixed as Owner since others were refused above.
  RouteInput input{.state = ctx.state,
                   .core_id = std::move(match->core_id),
                   .query = std::move(ctx.query),
                   .body = std::move(body->value),
                   .body_text = std::move(body->text),
                   .principal = access::Principal{access::Principal::Owner{}},
                   .item_id = std::move(match->item_id),
                   .body_reader = std::move(unread)};
  // Called directly rather than through run_handler, so admin routes have no latency sample and no
  // task of their own.
  Result<Response> answer = co_await match->route->handler(std::move(input));
  co_return answer;
}

// A route answered before the core id: its body when it takes one, then its function.
asio::awaitable<Result<Response>> run_front_route(const Route& route, RequestContext& ctx) {
  Result<RouteBody> body = co_await route_body(route.body, std::move(ctx.body));
  if (!body) co_return fail(std::move(body.error()));
  // core_id is left empty because these routes are answered before one is read. Callers without
  // the owner flag get a default-constructed principal, not a resolved one.
  RouteInput input{
      .state = ctx.state,
      .query = std::move(ctx.query),
      .body = std::move(body->value),
      .body_text = std::move(body->text),
      .principal = ctx.owner ? access::Principal{access::Principal::Owner{}} : access::Principal{}};
  Result<Response> answer = co_await run_handler(route, std::move(input));
  co_return answer;
}

// The route frame: body, permission, disk admission, work with its latency sample.
asio::awaitable<Result<Response>> run_core_route(const Route& route, RequestContext& ctx) {
  std::shared_ptr<message::BodyReader> unread;
  // Same order as in dispatch_admin: the deferred reader is kept before ctx.body is moved from.
  if (route.body == BodyKind::kDeferred) unread = std::move(ctx.body);
  Result<RouteBody> body = co_await route_body(route.body, std::move(ctx.body));
  if (!body) co_return fail(std::move(body.error()));
  // Runs after the body is read because the session may be named in it, so an unreadable body
  // fails before a missing permission is reported. It also needs ctx.query and ctx.principal
  // intact, which are moved out further down.
  if (std::optional<access::Denial> denial =
          check_permission(route, ctx.principal, body->value.get(), ctx.query)) {
    co_return denial_response(*denial);
  }
  // Comes after the permission check, so a caller without permission gets the denial even while
  // the disk is low.
  if (route.disk_admission) {
    const bool low = co_await resident_disk_low(ctx.state, ctx.core_id);
    if (low) {
      co_return message::error_response(
          503, ErrorBody{.error = "DISK_SPACE_LOW",
                         .hint = "write admission paused: disk below disk_min_mb; free space or "
                                 "raise VELK_MIN_DISK_MB"});
    }
  }
  // From here the query and principal in `ctx` are moved from. core_id is copied and stays
  // readable.
  RouteInput input{.state = ctx.state,
                   .core_id = ctx.core_id,
                   .query = std::move(ctx.query),
                   .body = std::move(body->value),
                   .body_text = std::move(body->text),
                   .principal = std::move(ctx.principal),
                   .body_reader = std::move(unread)};
  Result<Response> answer = co_await run_handler(route, std::move(input));
  co_return answer;
}

}  // namespace

asio::awaitable<Result<Response>> route_request(message::Request request,
                                                app::AppStateHandle state) {
  // Not a coroutine itself: it returns the awaitable of the general form with the server's own
  // tables.
  return route_request_with(std::move(request), std::move(state), routes(), admin_routes());
}

// The tables are passed as views and used after suspensions, so their rows must outlive the
// returned awaitable.
asio::awaitable<Result<Response>> route_request_with(message::Request request,
                                                     app::AppStateHandle state,
                                                     std::span<const Route> route_table,
                                                     std::span<const AdminRoute> admin_table) {
  RequestContext ctx;
  ctx.method = std::move(request.method);
  ctx.path = std::string(message::request_path(request.target));
  // Created as soon as method and path are known, so refusals by the gates are covered as well.
  // `ctx` is declared first and therefore outlives the guard, and neither string is moved from
  // later.
  const SlowRequestGuard slow_request(ctx.method, ctx.path, &slow_request_settings);
  ctx.query = message::parse_query(request.target);
  ctx.headers = std::move(request.headers);
  ctx.body = std::move(request.body);
  ctx.peer_address = std::move(request.peer_address);
  ctx.state = std::move(state);

  // Read once, so that the gates below judge the request by the same settings even if the
  // environment changes meanwhile.
  const GateSettings settings = read_gate_settings();
  ctx.token_gate_passed = token_gate_passed(settings, ctx.headers, ctx.peer_address);
  // The first operand matters: is_owner is true whenever no token is set, so without it a remote
  // peer refused by protected mode would still be flagged as owner.
  ctx.owner = ctx.token_gate_passed && is_owner(settings, ctx.headers);
  // After the token gate, so that protected mode still answers a remote peer first; a request
  // made inside the process has no browser behind it, as protected mode also assumes.
  if (ctx.token_gate_passed && ctx.peer_address) {
    if (const std::optional<BrowserRefusal> refusal = browser_refusal(settings, ctx.headers)) {
      co_return browser_refused(*refusal);
    }
  }
  // Looked up early because the row's stage decides which gates apply. A missing row is not
  // answered yet, so a caller who fails a gate gets that refusal and not a 404.
  const Route* const route = find_route(route_table, ctx.method, ctx.path);

  if (route != nullptr && route->stage == Stage::kTokenOnly) {
    if (!ctx.token_gate_passed) co_return unauthorized(settings, ctx);
    Result<Response> answer = co_await run_front_route(*route, ctx);
    co_return answer;
  }
  // The same gate for the remaining requests, unknown paths included; from here on the token gate
  // has passed.
  if (!ctx.token_gate_passed) co_return unauthorized(settings, ctx);
  if (!api_key_gate_passed(settings, ctx.headers)) {
    co_return message::error_response(
        401, ErrorBody{.error = "UNAUTHORIZED", .message = "Invalid or missing API key"});
  }
  // The whole prefix ends here, so an unmatched admin path gets the admin 404 and never reaches
  // the core steps. "/admin" without the final slash does not match and goes on as an ordinary
  // path.
  if (ctx.path.starts_with(kAdminPrefix)) {
    Result<Response> answer = co_await dispatch_admin(ctx, admin_table);
    co_return answer;
  }
  if (route != nullptr && route->stage == Stage::kOwnerCredential) {
    // Reached only after the API-key gate, so with that gate on, the owner needs a listed key as
    // well as the owner credential.
    if (!ctx.owner) co_return permission_denied(403, route->owner_hint, "owner_only");
    Result<Response> answer = co_await run_front_route(*route, ctx);
    co_return answer;
  }

  ctx.core_id = message::request_core_id(ctx.headers, ctx.query);
  // Validated before resolve_principal uses the id to look in the agent-key stores; a bad id is
  // answered 400 even when the path is unknown.
  if (Status valid = tenant::validate_core_id(ctx.core_id); !valid) {
    co_return message::error_response(400, valid.error().text);
  }
  tl::expected<access::Principal, Response> principal = co_await resolve_principal(ctx);
  if (!principal) co_return std::move(principal.error());
  ctx.principal = std::move(*principal);

  // Rows of the two earlier stages have returned by now. The 404 comes last, so an agent-key
  // refusal takes precedence over an unknown path.
  if (route == nullptr || route->stage != Stage::kCore) co_return unknown_route(ctx);
  Result<Response> answer = co_await run_core_route(*route, ctx);
  co_return answer;
}

}  // namespace velk::http::router
