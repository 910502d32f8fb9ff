#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "access/principal.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"

// Every HTTP route of the server as data: which method and exact path it answers, which gate the
// router applies before it, whether it reads a JSON body, and the function that answers it. The
// router (router.hpp) runs the gates and the frame; a new route is one more row here.
namespace velk::http::router {

// Where in the router's order a route is answered.
enum class Stage : std::uint8_t {
  // Right after the internal-token gate: no API-key gate, owner flag, core id or principal.
  kTokenOnly,
  // After the API-key gate; the caller must carry the owner credential itself, else 403
  // {"error":"PERMISSION_DENIED","hint": owner_hint,"reason":"owner_only"}.
  kOwnerCredential,
  // After the core id and the principal, inside the route frame.
  kCore,
};

enum class BodyKind : std::uint8_t {
  kNone,  // the body is never read
  kJson,  // read first with read_json_body; an empty body arrives as null
  // Read first with read_json_text_body: checked as kJson is, but handed over as text for a
  // route that reads it a piece at a time; an empty body arrives as the empty text.
  kJsonText,
  // Not read by the router: the route's function reads it through RouteInput::body_reader, for
  // an admin route that must refuse some requests before it looks at the body, and for the
  // import, which streams it to disk.
  kDeferred,
};

// The permission check of the route frame (access/principal.hpp).
enum class Check : std::uint8_t {
  kNone,        // nothing beyond the router's gates
  kPermission,  // require_permission with `permission` and the session of `session`
  kCorewide,    // require_corewide_permission with `permission`
  kOwnerOnly,   // require_not_agent with `owner_hint`
};

// The session id the permission check names.
enum class SessionFrom : std::uint8_t {
  kNone,   // no session
  kBody,   // the body's "sessionId" when it is a JSON string, else no session
  kQuery,  // the query parameter "sessionId", the empty text when absent
  // The body's "sessionId" when it is a JSON string, else the check is core-wide
  // (require_session_or_corewide_permission).
  kBodyElseCorewide,
};

// The latency histogram of perf::registry() that the route's handler time is recorded in.
enum class LatencySample : std::uint8_t { kNone, kWrite, kSessionStart, kRecall, kSearch };

// What a route's function receives, and the type of every route's function.
using message::RouteHandler;
using message::RouteInput;

// One route of the server outside "/admin/".
struct Route {
  std::string_view method = {};
  std::string_view path = {};  // matched byte for byte
  Stage stage = Stage::kCore;
  BodyKind body = BodyKind::kNone;
  Check check = Check::kNone;
  std::string_view permission = {};  // for kPermission and kCorewide
  SessionFrom session = SessionFrom::kNone;
  std::string_view owner_hint = {};  // for kOwnerCredential and kOwnerOnly
  bool disk_admission = false;       // 503 DISK_SPACE_LOW while the resident core's disk is low
  LatencySample sample = LatencySample::kNone;
  // The function runs in a task of its own (spawn_batch_task), so that it completes when its
  // client goes away.
  bool own_task = false;
  RouteHandler handler = nullptr;
};

// How an admin route's path is matched (all matchers refuse a core id that fails the core id
// rule, so no path is ever built from such an id).
enum class AdminPattern : std::uint8_t {
  kExact,      // the path equals `path`
  kCorePath,   // "/admin/tenant/" + core id + `path` (an empty `path`: the whole rest is the id)
  kKeyPath,    // "/admin/tenant/{core id}/keys/{key id}"
  kAgentPath,  // "/admin/tenant/{core id}/agents/{agent id}"
};

// One owner administration route below "/admin/"; the router admits only the owner.
struct AdminRoute {
  std::string_view method = {};
  AdminPattern pattern = AdminPattern::kExact;
  std::string_view path = {};  // kExact: the whole path; kCorePath: the suffix after the core id
  BodyKind body = BodyKind::kNone;
  RouteHandler handler = nullptr;
};

// The routes outside "/admin/", and the admin routes in the order they are tried.
[[nodiscard]] std::span<const Route> routes();
[[nodiscard]] std::span<const AdminRoute> admin_routes();

// The route of `routes` with exactly this method and path, or nullptr. Pure.
[[nodiscard]] const Route* find_route(std::span<const Route> routes, std::string_view method,
                                      std::string_view path);

// The first admin route of `routes` that `method` and `path` match, with the ids taken from the
// path (core id validated by tenant::validate_core_id; "default" included). Pure.
struct AdminMatch {
  const AdminRoute* route = nullptr;
  std::string core_id = {};
  std::string item_id = {};
  // A kDeferred route's body, unread.
  std::shared_ptr<message::BodyReader> body_reader = nullptr;
};
[[nodiscard]] std::optional<AdminMatch> match_admin_route(std::span<const AdminRoute> routes,
                                                          std::string_view method,
                                                          std::string_view path);

}  // namespace velk::http::router
