#include "http/router/route_table.hpp"

#include <array>

#include "http/router/list_routes.hpp"
#include "http/router/read_view.hpp"
#include "http/routes/append.hpp"
#include "http/routes/batch.hpp"
#include "http/routes/checkpoint.hpp"
#include "http/routes/core_routes.hpp"
#include "http/routes/delete.hpp"
#include "http/routes/export.hpp"
#include "http/routes/frame.hpp"
#include "http/routes/import.hpp"
#include "http/routes/index_routes.hpp"
#include "http/routes/init.hpp"
#include "http/routes/key_routes.hpp"
#include "http/routes/merkle_root.hpp"
#include "http/routes/read_views.hpp"
#include "http/routes/rebuild_index.hpp"
#include "http/routes/recall.hpp"
#include "http/routes/restriction.hpp"
#include "http/routes/runtime_routes.hpp"
#include "http/routes/search.hpp"
#include "http/routes/sessions.hpp"
#include "http/routes/suggest.hpp"
#include "http/routes/upkeep.hpp"
#include "http/routes/verify.hpp"
#include "tenant/core.hpp"

namespace velk::http::router {
namespace {

constexpr std::array kRoutes{
    Route{.method = "GET",
          .path = "/health",
          .stage = Stage::kTokenOnly,
          .handler = &routes::handle_health},
    Route{.method = "POST",
          .path = "/shutdown",
          .stage = Stage::kOwnerCredential,
          .owner_hint = "shutdown is an owner operation",
          .handler = &routes::handle_shutdown},
    Route{.method = "POST",
          .path = "/message",
          .body = BodyKind::kJson,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .session = SessionFrom::kBodyElseCorewide,
          .disk_admission = true,
          .sample = LatencySample::kWrite,
          .handler = &routes::handle_append_message},
    // The items' sessions are checked by the route itself, after write admission. It runs in a
    // task of its own, so that it completes when its client goes away; the items stay in the
    // body's text until each is written.
    Route{.method = "POST",
          .path = "/message/batch",
          .body = BodyKind::kJsonText,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .disk_admission = true,
          .own_task = true,
          .handler = &routes::run_batch},
    // Session writes name their session in the body; without one (a generated id) only a key
    // valid for the whole core may write.
    Route{.method = "POST",
          .path = "/session/start",
          .body = BodyKind::kJson,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .session = SessionFrom::kBodyElseCorewide,
          .sample = LatencySample::kSessionStart,
          .handler = &routes::handle_session_start},
    Route{.method = "POST",
          .path = "/session/end",
          .body = BodyKind::kJson,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .session = SessionFrom::kBodyElseCorewide,
          .handler = &routes::handle_session_end},
    Route{.method = "POST",
          .path = "/checkpoint",
          .body = BodyKind::kJson,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .session = SessionFrom::kBodyElseCorewide,
          .handler = &routes::handle_checkpoint},
    // The permission check names no session; the entry's own session is checked inside.
    Route{.method = "DELETE",
          .path = "/delete",
          .check = Check::kPermission,
          .permission = access::kPermDelete,
          .handler = &routes::delete_route},
    // The permission checks name no session; the entry's own session is checked inside.
    Route{.method = "PUT",
          .path = "/message/restrict",
          .body = BodyKind::kJson,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .handler = &routes::restrict_message},
    Route{.method = "PUT",
          .path = "/message/unrestrict",
          .body = BodyKind::kJson,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .handler = &routes::unrestrict_message},
    // The age sweep restricts messages of every session.
    Route{.method = "POST",
          .path = "/auto-unrestrict",
          .body = BodyKind::kJson,
          .check = Check::kCorewide,
          .permission = access::kPermWrite,
          .handler = &routes::auto_restrict},
    // Removed: answered without a body or a permission check.
    Route{.method = "PUT", .path = "/message/correct", .handler = &routes::correct_removed},
    // Initialisation touches the whole core, so session-scoped keys are refused. The body is read
    // (an empty one is null) and then ignored.
    Route{.method = "POST",
          .path = "/init",
          .body = BodyKind::kJson,
          .check = Check::kCorewide,
          .permission = access::kPermWrite,
          .handler = &routes::handle_init},
    // Both count or search every session of the core, so session-scoped keys are refused.
    Route{.method = "GET",
          .path = "/index/stats",
          .check = Check::kCorewide,
          .permission = access::kPermRead,
          .handler = &routes::handle_index_stats},
    Route{.method = "GET",
          .path = "/full/search",
          .check = Check::kCorewide,
          .permission = access::kPermRead,
          .handler = &routes::handle_full_search},
    Route{.method = "POST",
          .path = "/index/evict",
          .check = Check::kOwnerOnly,
          .owner_hint = "index evict is an owner operation",
          .handler = &routes::handle_index_evict},
    Route{.method = "GET",
          .path = "/search",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .sample = LatencySample::kSearch,
          .handler = &routes::handle_search},
    Route{.method = "GET",
          .path = "/recall",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .sample = LatencySample::kRecall,
          .handler = &routes::handle_recall},
    // The same function as GET /recall: the mode comes from the query alone.
    Route{.method = "GET",
          .path = "/full/recall",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &routes::handle_recall},
    Route{.method = "GET",
          .path = "/fuzzy",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &routes::handle_fuzzy},
    // The vocabulary spans every session.
    Route{.method = "GET",
          .path = "/suggest",
          .check = Check::kCorewide,
          .permission = access::kPermRead,
          .handler = &routes::handle_suggest},
    // A rebuild holds the core's write lock for a whole build, for every session at once.
    Route{.method = "POST",
          .path = "/rebuild-index",
          .check = Check::kCorewide,
          .permission = access::kPermWrite,
          .handler = &routes::handle_rebuild_index},
    Route{.method = "GET",
          .path = "/sessions",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &routes::handle_sessions},
    // The entry's own session is checked by the route, before the hash is required.
    Route{.method = "GET",
          .path = "/lookup",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &lookup_route},
    // The counts span every session, so session-scoped keys are refused.
    Route{.method = "GET",
          .path = "/stats",
          .check = Check::kCorewide,
          .permission = access::kPermRead,
          .handler = &routes::handle_stats},
    Route{.method = "GET", .path = "/merkle/root", .handler = &routes::handle_merkle_root},
    // An import rewrites every session's messages, so session-scoped keys are refused. The
    // body, which may be far larger than any other, is streamed to disk by the route itself.
    Route{.method = "POST",
          .path = "/import",
          .body = BodyKind::kDeferred,
          .check = Check::kCorewide,
          .permission = access::kPermWrite,
          .handler = &routes::handle_import},
    // The document holds every session's messages.
    Route{.method = "GET",
          .path = "/export",
          .check = Check::kCorewide,
          .permission = access::kPermExport,
          .handler = &routes::handle_export},
    // Its details name entries of every session, and it writes the core's state file.
    Route{.method = "GET",
          .path = "/verify",
          .check = Check::kCorewide,
          .permission = access::kPermRead,
          .handler = &routes::handle_verify},
    Route{.method = "GET", .path = "/wal/status", .handler = &routes::handle_wal_status},
    Route{.method = "POST",
          .path = "/wal/replay",
          .check = Check::kOwnerOnly,
          .owner_hint = "wal replay is an owner operation",
          .handler = &routes::handle_wal_replay},
    Route{.method = "POST",
          .path = "/prune",
          .check = Check::kOwnerOnly,
          .owner_hint = "prune is an owner operation",
          .handler = &routes::handle_prune},
    Route{.method = "GET", .path = "/audit/log", .handler = &routes::audit_log_answer},
    Route{.method = "GET", .path = "/audit/download", .handler = &routes::audit_download_answer},
    Route{.method = "GET", .path = "/health/workers", .handler = &routes::health_workers_answer},
    Route{.method = "GET",
          .path = "/stats/perf",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &routes::stats_perf_answer},
    Route{.method = "POST",
          .path = "/stats/perf/reset",
          .check = Check::kOwnerOnly,
          .owner_hint = "stats reset is an owner operation",
          .handler = &routes::stats_perf_reset_answer},
    // The message's own session is checked by the route, once it knows the message.
    Route{.method = "GET",
          .path = "/message/by-index",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &message_by_index_route},
    // Narrowed to a session-scoped key's sessions by the route.
    Route{.method = "GET",
          .path = "/timeline",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &timeline_route},
    Route{.method = "GET",
          .path = "/session/tail",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .session = SessionFrom::kQuery,
          .handler = &session_tail_route},
    Route{.method = "GET",
          .path = "/session/status",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .session = SessionFrom::kQuery,
          .handler = &session_status_route},
    Route{.method = "GET",
          .path = "/session/boundary/last",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .session = SessionFrom::kQuery,
          .handler = &session_boundary_last_route},
    // A session-scoped key must name one of its sessions; the routes check it first.
    Route{.method = "GET",
          .path = "/time/window",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &time_window_route},
    Route{.method = "GET",
          .path = "/time/around",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &time_around_route},
    Route{.method = "GET",
          .path = "/stream/chrono",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &stream_chrono_route},
};

// Tried in this order; the first row whose method and path match answers. Key creation reads
// its body itself, after it has found the core's directory.
constexpr std::array kAdminRoutes{
    AdminRoute{.method = "GET", .path = "/admin/runtime", .handler = &routes::runtime_get},
    AdminRoute{.method = "POST",
               .path = "/admin/runtime",
               .body = BodyKind::kJson,
               .handler = &routes::runtime_set},
    AdminRoute{.method = "GET", .path = "/admin/tenants", .handler = &routes::tenants_list},
    AdminRoute{.method = "POST",
               .path = "/admin/runtime/reset",
               .body = BodyKind::kJson,
               .handler = &routes::runtime_reset},
    AdminRoute{.method = "GET",
               .pattern = AdminPattern::kCorePath,
               .path = "/keys",
               .handler = &routes::keys_list},
    AdminRoute{.method = "POST",
               .pattern = AdminPattern::kCorePath,
               .path = "/keys",
               .body = BodyKind::kDeferred,
               .handler = &routes::keys_create},
    AdminRoute{.method = "PATCH",
               .pattern = AdminPattern::kKeyPath,
               .body = BodyKind::kJson,
               .handler = &routes::key_update},
    AdminRoute{.method = "POST",
               .pattern = AdminPattern::kAgentPath,
               .body = BodyKind::kJson,
               .handler = &routes::agent_action},
    AdminRoute{.method = "GET",
               .pattern = AdminPattern::kCorePath,
               .path = "/status",
               .handler = &routes::core_status},
    // The core of the path, loaded when it is not resident, and left resident.
    AdminRoute{.method = "GET",
               .pattern = AdminPattern::kCorePath,
               .path = "/export",
               .handler = &routes::handle_export},
    AdminRoute{
        .method = "DELETE", .pattern = AdminPattern::kCorePath, .handler = &routes::core_delete},
};

bool valid_core_id(std::string_view id) { return tenant::validate_core_id(id).has_value(); }

}  // namespace

std::span<const Route> routes() { return kRoutes; }

std::span<const AdminRoute> admin_routes() { return kAdminRoutes; }

const Route* find_route(std::span<const Route> table, std::string_view method,
                        std::string_view path) {
  for (const Route& route : table) {
    if (route.path == path && route.method == method) return &route;
  }
  return nullptr;
}

std::optional<AdminMatch> match_admin_route(std::span<const AdminRoute> table,
                                            std::string_view method, std::string_view path) {
  for (const AdminRoute& route : table) {
    if (route.method != method) continue;
    switch (route.pattern) {
      case AdminPattern::kExact:
        if (path == route.path) return AdminMatch{.route = &route};
        break;
      case AdminPattern::kCorePath:
        if (auto id = message::match_admin_core_path(path, route.path, &valid_core_id)) {
          return AdminMatch{.route = &route, .core_id = std::move(*id)};
        }
        break;
      case AdminPattern::kKeyPath:
      case AdminPattern::kAgentPath: {
        auto ids = route.pattern == AdminPattern::kKeyPath ? message::match_admin_key_path(path)
                                                           : message::match_admin_agent_path(path);
        if (ids && valid_core_id(ids->core_id)) {
          return AdminMatch{.route = &route,
                            .core_id = std::move(ids->core_id),
                            .item_id = std::move(ids->item_id)};
        }
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace velk::http::router
