#include "http/router/route_table.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "core_write/repeats.hpp"
#include "http/admin/core_routes.hpp"
#include "http/admin/import.hpp"
#include "http/admin/key_routes.hpp"
#include "http/admin/runtime_routes.hpp"
#include "http/handler_frame/frame.hpp"
#include "http/handlers/append.hpp"
#include "http/handlers/batch.hpp"
#include "http/handlers/checkpoint.hpp"
#include "http/handlers/delete.hpp"
#include "http/handlers/index_routes.hpp"
#include "http/handlers/init.hpp"
#include "http/handlers/sessions.hpp"
#include "http/integrity/export.hpp"
#include "http/integrity/maintenance.hpp"
#include "http/integrity/verify.hpp"
#include "http/message/response.hpp"
#include "http/read_views/merkle_root.hpp"
#include "http/read_views/read_views.hpp"
#include "http/restriction/restriction.hpp"
#include "http/router/list_routes.hpp"
#include "http/router/read_view.hpp"
#include "http/router/server.hpp"
#include "http/search_handlers/rebuild_index.hpp"
#include "http/search_handlers/recall.hpp"
#include "http/search_handlers/search.hpp"
#include "http/search_handlers/suggest.hpp"
#include "tenant/core.hpp"

namespace velk::http::router {
namespace {

using handlers::Response;

boost::asio::awaitable<Result<Response>> health_route(RouteInput) {
  co_return handlers::handle_health();
}

boost::asio::awaitable<Result<Response>> shutdown_route(RouteInput input) {
  co_return handlers::handle_shutdown(*input.state);
}

boost::asio::awaitable<Result<Response>> append_message_route(RouteInput input) {
  std::string caller = core_write::idempotency_caller(input.principal);
  Response answer = co_await handlers::handle_append_message(
      std::move(input.state), std::move(input.core_id), std::move(input.body), std::move(caller));
  co_return answer;
}

// The batch runs in a task of its own, so that it completes when its client goes away. A
// session-scoped key is checked against every item's session before the task starts, so a
// refused batch writes nothing. The items stay in the body's text until each is written.
boost::asio::awaitable<Result<Response>> message_batch_route(RouteInput input) {
  handlers::BatchItems items(std::move(input.body_text));
  if (input.principal.allowed_sessions()) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const json::Value item = items.item(i);
      if (std::optional<access::Denial> denial =
              access::require_item_sessions(input.principal, std::span(&item, 1))) {
        co_return handlers::json_response(denial->status, denial->body.get());
      }
    }
  }
  boost::asio::awaitable<Response> work =
      handlers::run_batch(std::move(input.state), std::move(input.core_id), std::move(items));
  Response answer = co_await spawn_batch_task(std::move(work));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> session_start_route(RouteInput input) {
  Response answer = co_await handlers::handle_session_start(
      std::move(input.state), std::move(input.core_id), input.body.get());
  co_return answer;
}

boost::asio::awaitable<Result<Response>> session_end_route(RouteInput input) {
  Response answer = co_await handlers::handle_session_end(
      std::move(input.state), std::move(input.core_id), input.body.get());
  co_return answer;
}

boost::asio::awaitable<Result<Response>> checkpoint_route(RouteInput input) {
  Response answer = co_await handlers::handle_checkpoint(
      std::move(input.state), std::move(input.core_id), input.body.get());
  co_return answer;
}

// The permission check names no session; the entry's own session is checked inside.
boost::asio::awaitable<Result<Response>> delete_message_route(RouteInput input) {
  return handlers::delete_route(std::move(input.principal), std::move(input.state),
                                std::move(input.core_id), std::move(input.query));
}

// The permission checks name no session; the entry's own session is checked inside.
boost::asio::awaitable<Result<Response>> restrict_route(RouteInput input) {
  return restriction::restrict_message(std::move(input.principal), std::move(input.state),
                                       std::move(input.core_id), std::move(input.body));
}

boost::asio::awaitable<Result<Response>> unrestrict_route(RouteInput input) {
  return restriction::unrestrict_message(std::move(input.principal), std::move(input.state),
                                         std::move(input.core_id), std::move(input.body));
}

boost::asio::awaitable<Result<Response>> auto_restrict_route(RouteInput input) {
  return restriction::auto_restrict(std::move(input.state), std::move(input.core_id),
                                    std::move(input.body));
}

boost::asio::awaitable<Result<Response>> correct_removed_route(RouteInput) {
  co_return restriction::correct_removed();
}

// The body is read (an empty one is null) and then ignored.
boost::asio::awaitable<Result<Response>> init_route(RouteInput input) {
  Response answer =
      co_await handlers::handle_init(std::move(input.state), std::move(input.core_id));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> index_stats_route(RouteInput input) {
  return handlers::handle_index_stats(std::move(input.state), std::move(input.core_id));
}

boost::asio::awaitable<Result<Response>> full_search_route(RouteInput input) {
  return handlers::handle_full_search(std::move(input.state), std::move(input.core_id),
                                      std::move(input.query));
}

boost::asio::awaitable<Result<Response>> index_evict_route(RouteInput) {
  co_return handlers::handle_index_evict();
}

boost::asio::awaitable<Result<Response>> search_route(RouteInput input) {
  Response answer =
      co_await handlers::handle_search(input.principal.allowed_sessions(), std::move(input.state),
                                       std::move(input.core_id), std::move(input.query));
  co_return answer;
}

// GET /recall and GET /full/recall: the mode comes from the query alone.
boost::asio::awaitable<Result<Response>> recall_route(RouteInput input) {
  Response answer =
      co_await handlers::handle_recall(input.principal.allowed_sessions(), std::move(input.state),
                                       std::move(input.core_id), std::move(input.query));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> fuzzy_route(RouteInput input) {
  Response answer =
      co_await handlers::handle_fuzzy(input.principal.allowed_sessions(), std::move(input.state),
                                      std::move(input.core_id), std::move(input.query));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> suggest_route(RouteInput input) {
  Response answer = co_await handlers::handle_suggest(
      std::move(input.state), std::move(input.core_id), std::move(input.query));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> rebuild_index_route(RouteInput input) {
  Response answer =
      co_await handlers::handle_rebuild_index(std::move(input.state), std::move(input.core_id));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> sessions_route(RouteInput input) {
  std::optional<std::vector<std::string>> allowed = input.principal.allowed_sessions();
  Response answer = co_await handlers::handle_sessions(std::move(allowed), std::move(input.state),
                                                       std::move(input.core_id));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> stats_route(RouteInput input) {
  Response answer =
      co_await handlers::handle_stats(std::move(input.state), std::move(input.core_id));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> merkle_root_route(RouteInput input) {
  Response answer =
      co_await handlers::handle_merkle_root(std::move(input.state), std::move(input.core_id));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> import_route(RouteInput input) {
  Response answer = co_await admin::handle_import(std::move(input.state), std::move(input.core_id),
                                                  std::move(input.body_text));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> export_route(RouteInput input) {
  return integrity::handle_export(std::move(input.state), std::move(input.core_id));
}

boost::asio::awaitable<Result<Response>> verify_route(RouteInput input) {
  return integrity::handle_verify(std::move(input.state), std::move(input.core_id));
}

boost::asio::awaitable<Result<Response>> wal_status_route(RouteInput input) {
  return integrity::handle_wal_status(std::move(input.state), std::move(input.core_id));
}

boost::asio::awaitable<Result<Response>> wal_replay_route(RouteInput input) {
  return integrity::handle_wal_replay(std::move(input.state), std::move(input.core_id));
}

boost::asio::awaitable<Result<Response>> prune_route(RouteInput input) {
  return integrity::handle_prune(std::move(input.state), std::move(input.core_id));
}

boost::asio::awaitable<Result<Response>> audit_log_route(RouteInput) {
  co_return integrity::audit_log_answer();
}

boost::asio::awaitable<Result<Response>> audit_download_route(RouteInput) {
  co_return integrity::audit_download_answer();
}

boost::asio::awaitable<Result<Response>> health_workers_route(RouteInput) {
  co_return integrity::health_workers_answer();
}

boost::asio::awaitable<Result<Response>> stats_perf_route(RouteInput) {
  co_return integrity::stats_perf_answer();
}

boost::asio::awaitable<Result<Response>> stats_perf_reset_route(RouteInput) {
  co_return integrity::stats_perf_reset_answer();
}

constexpr std::array kRoutes{
    Route{.method = "GET", .path = "/health", .stage = Stage::kTokenOnly, .handler = &health_route},
    Route{.method = "POST",
          .path = "/shutdown",
          .stage = Stage::kOwnerCredential,
          .owner_hint = "shutdown is an owner operation",
          .handler = &shutdown_route},
    Route{.method = "POST",
          .path = "/message",
          .body = BodyKind::kJson,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .session = SessionFrom::kBodyElseCorewide,
          .disk_admission = true,
          .sample = LatencySample::kWrite,
          .handler = &append_message_route},
    // The items' sessions are checked by the route itself, after write admission.
    Route{.method = "POST",
          .path = "/message/batch",
          .body = BodyKind::kJsonText,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .disk_admission = true,
          .handler = &message_batch_route},
    // Session writes name their session in the body; without one (a generated id) only a key
    // valid for the whole core may write.
    Route{.method = "POST",
          .path = "/session/start",
          .body = BodyKind::kJson,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .session = SessionFrom::kBodyElseCorewide,
          .sample = LatencySample::kSessionStart,
          .handler = &session_start_route},
    Route{.method = "POST",
          .path = "/session/end",
          .body = BodyKind::kJson,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .session = SessionFrom::kBodyElseCorewide,
          .handler = &session_end_route},
    Route{.method = "POST",
          .path = "/checkpoint",
          .body = BodyKind::kJson,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .session = SessionFrom::kBodyElseCorewide,
          .handler = &checkpoint_route},
    Route{.method = "DELETE",
          .path = "/delete",
          .check = Check::kPermission,
          .permission = access::kPermDelete,
          .handler = &delete_message_route},
    Route{.method = "PUT",
          .path = "/message/restrict",
          .body = BodyKind::kJson,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .handler = &restrict_route},
    Route{.method = "PUT",
          .path = "/message/unrestrict",
          .body = BodyKind::kJson,
          .check = Check::kPermission,
          .permission = access::kPermWrite,
          .handler = &unrestrict_route},
    // The age sweep restricts messages of every session.
    Route{.method = "POST",
          .path = "/auto-unrestrict",
          .body = BodyKind::kJson,
          .check = Check::kCorewide,
          .permission = access::kPermWrite,
          .handler = &auto_restrict_route},
    // Removed: answered without a body or a permission check.
    Route{.method = "PUT", .path = "/message/correct", .handler = &correct_removed_route},
    // Initialisation touches the whole core, so session-scoped keys are refused.
    Route{.method = "POST",
          .path = "/init",
          .body = BodyKind::kJson,
          .check = Check::kCorewide,
          .permission = access::kPermWrite,
          .handler = &init_route},
    // Both count or search every session of the core, so session-scoped keys are refused.
    Route{.method = "GET",
          .path = "/index/stats",
          .check = Check::kCorewide,
          .permission = access::kPermRead,
          .handler = &index_stats_route},
    Route{.method = "GET",
          .path = "/full/search",
          .check = Check::kCorewide,
          .permission = access::kPermRead,
          .handler = &full_search_route},
    Route{.method = "POST",
          .path = "/index/evict",
          .check = Check::kOwnerOnly,
          .owner_hint = "index evict is an owner operation",
          .handler = &index_evict_route},
    Route{.method = "GET",
          .path = "/search",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .sample = LatencySample::kSearch,
          .handler = &search_route},
    Route{.method = "GET",
          .path = "/recall",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .sample = LatencySample::kRecall,
          .handler = &recall_route},
    Route{.method = "GET",
          .path = "/full/recall",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &recall_route},
    Route{.method = "GET",
          .path = "/fuzzy",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &fuzzy_route},
    // The vocabulary spans every session.
    Route{.method = "GET",
          .path = "/suggest",
          .check = Check::kCorewide,
          .permission = access::kPermRead,
          .handler = &suggest_route},
    // A rebuild holds the core's write lock for a whole build, for every session at once.
    Route{.method = "POST",
          .path = "/rebuild-index",
          .check = Check::kCorewide,
          .permission = access::kPermWrite,
          .handler = &rebuild_index_route},
    Route{.method = "GET",
          .path = "/sessions",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &sessions_route},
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
          .handler = &stats_route},
    Route{.method = "GET", .path = "/merkle/root", .handler = &merkle_root_route},
    // An import rewrites every session's messages, so session-scoped keys are refused. The
    // items stay in the body's text until each is written.
    Route{.method = "POST",
          .path = "/import",
          .body = BodyKind::kJsonText,
          .check = Check::kCorewide,
          .permission = access::kPermWrite,
          .handler = &import_route},
    // The document holds every session's messages.
    Route{.method = "GET",
          .path = "/export",
          .check = Check::kCorewide,
          .permission = access::kPermExport,
          .handler = &export_route},
    // Its details name entries of every session, and it writes the core's state file.
    Route{.method = "GET",
          .path = "/verify",
          .check = Check::kCorewide,
          .permission = access::kPermRead,
          .handler = &verify_route},
    Route{.method = "GET", .path = "/wal/status", .handler = &wal_status_route},
    Route{.method = "POST",
          .path = "/wal/replay",
          .check = Check::kOwnerOnly,
          .owner_hint = "wal replay is an owner operation",
          .handler = &wal_replay_route},
    Route{.method = "POST",
          .path = "/prune",
          .check = Check::kOwnerOnly,
          .owner_hint = "prune is an owner operation",
          .handler = &prune_route},
    Route{.method = "GET", .path = "/audit/log", .handler = &audit_log_route},
    Route{.method = "GET", .path = "/audit/download", .handler = &audit_download_route},
    Route{.method = "GET", .path = "/health/workers", .handler = &health_workers_route},
    Route{.method = "GET",
          .path = "/stats/perf",
          .check = Check::kPermission,
          .permission = access::kPermRead,
          .handler = &stats_perf_route},
    Route{.method = "POST",
          .path = "/stats/perf/reset",
          .check = Check::kOwnerOnly,
          .owner_hint = "stats reset is an owner operation",
          .handler = &stats_perf_reset_route},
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

boost::asio::awaitable<Result<Response>> admin_runtime_get_route(RouteInput input) {
  Response answer = co_await admin::runtime_get(std::move(input.state));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> admin_runtime_set_route(RouteInput input) {
  Response answer = co_await admin::runtime_set(std::move(input.state), std::move(input.body));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> admin_tenants_route(RouteInput input) {
  Response answer = co_await admin::tenants_list(std::move(input.state));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> admin_runtime_reset_route(RouteInput input) {
  Response answer = co_await admin::runtime_reset(std::move(input.state), std::move(input.body));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> admin_keys_list_route(RouteInput input) {
  Response answer = co_await admin::keys_list(std::move(input.state), std::move(input.core_id));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> admin_keys_create_route(RouteInput input) {
  return admin::keys_create(std::move(input.state), std::move(input.core_id),
                            std::move(input.body_reader));
}

boost::asio::awaitable<Result<Response>> admin_key_update_route(RouteInput input) {
  Response answer = co_await admin::key_update(std::move(input.state), std::move(input.core_id),
                                               std::move(input.item_id), std::move(input.body));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> admin_agent_action_route(RouteInput input) {
  Response answer = co_await admin::agent_action(std::move(input.state), std::move(input.core_id),
                                                 std::move(input.item_id), std::move(input.body));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> admin_status_route(RouteInput input) {
  Response answer = co_await admin::core_status(std::move(input.state), std::move(input.core_id));
  co_return answer;
}

// The core of the path, loaded when it is not resident, and left resident.
boost::asio::awaitable<Result<Response>> admin_export_route(RouteInput input) {
  return integrity::handle_export(std::move(input.state), std::move(input.core_id));
}

boost::asio::awaitable<Result<Response>> admin_delete_route(RouteInput input) {
  return admin::core_delete(std::move(input.state), std::move(input.core_id));
}

// Tried in this order; the first row whose method and path match answers. Key creation reads
// its body itself, after it has found the core's directory.
constexpr std::array kAdminRoutes{
    AdminRoute{.method = "GET", .path = "/admin/runtime", .handler = &admin_runtime_get_route},
    AdminRoute{.method = "POST",
               .path = "/admin/runtime",
               .body = BodyKind::kJson,
               .handler = &admin_runtime_set_route},
    AdminRoute{.method = "GET", .path = "/admin/tenants", .handler = &admin_tenants_route},
    AdminRoute{.method = "POST",
               .path = "/admin/runtime/reset",
               .body = BodyKind::kJson,
               .handler = &admin_runtime_reset_route},
    AdminRoute{.method = "GET",
               .pattern = AdminPattern::kCorePath,
               .path = "/keys",
               .handler = &admin_keys_list_route},
    AdminRoute{.method = "POST",
               .pattern = AdminPattern::kCorePath,
               .path = "/keys",
               .body = BodyKind::kDeferred,
               .handler = &admin_keys_create_route},
    AdminRoute{.method = "PATCH",
               .pattern = AdminPattern::kKeyPath,
               .body = BodyKind::kJson,
               .handler = &admin_key_update_route},
    AdminRoute{.method = "POST",
               .pattern = AdminPattern::kAgentPath,
               .body = BodyKind::kJson,
               .handler = &admin_agent_action_route},
    AdminRoute{.method = "GET",
               .pattern = AdminPattern::kCorePath,
               .path = "/status",
               .handler = &admin_status_route},
    AdminRoute{.method = "GET",
               .pattern = AdminPattern::kCorePath,
               .path = "/export",
               .handler = &admin_export_route},
    AdminRoute{
        .method = "DELETE", .pattern = AdminPattern::kCorePath, .handler = &admin_delete_route},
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
        if (auto id = handlers::match_admin_core_path(path, route.path, &valid_core_id)) {
          return AdminMatch{.route = &route, .core_id = std::move(*id)};
        }
        break;
      case AdminPattern::kKeyPath:
      case AdminPattern::kAgentPath: {
        auto ids = route.pattern == AdminPattern::kKeyPath ? handlers::match_admin_key_path(path)
                                                           : handlers::match_admin_agent_path(path);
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
