#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"

// The owner's routes over whole cores: the list of cores on disk, the status of a resident core,
// and deletion with its certificate. The core id comes from the path, validated by the router.
namespace velk::http::routes {

// The deletion certificate of core `core_id`: {"certId": "del_<id>_<cert_ms>", "deletedAt",
// "dirHash": "sha256:" + the first 16 hex digits of SHA-256 of "<id>:<hash_ms>:<messages>",
// "messageCount", "sessionCount", "tenantId", "version": "1.0"}. Pure.
struct CertificateInput {
  std::string core_id;
  std::int64_t cert_ms = 0;  // names the certificate
  std::int64_t hash_ms = 0;  // a second clock read, for dirHash
  std::string deleted_at;    // RFC 3339
  std::uint64_t message_count = 0;
  std::uint64_t session_count = 0;
};
[[nodiscard]] json::Value deletion_certificate(const CertificateInput& input);

// GET /admin/tenants: 200 {"count", "tenants": the ids of tenant::list_core_ids}; any listing
// failure gives the empty list. Takes no lock; loads no core.
boost::asio::awaitable<Result<message::Response>> tenants_list(message::RouteInput input);

// GET /admin/tenant/{id}/status: 200 {"checkpoints", "deleted", "evicted", "initialized",
// "merkleRoot", "sessions", "tenantId", "totalMessages", "twigs"} of the resident core; 404
// {"error": "Tenant not loaded"} when it is not resident (never loads it). Locks: `tenants`
// (read), within it the core (read).
boost::asio::awaitable<Result<message::Response>> core_status(message::RouteInput input);

// DELETE /admin/tenant/{id}: "default" answers 400 CANNOT_DELETE_DEFAULT_TENANT before anything
// else. Otherwise the live core (loaded when needed), under its write lock: the certificate is
// written pretty to <root>/deletion_certificates/<certId>.json ("[Velk] Deletion certificate dir
// failed: {}", "[Velk] Deletion certificate write failed: {}" at error level, neither stopping the
// deletion; "[Velk] Deletion certificate created: {}" at info level), then tenant::delete_core.
// After the core's lock is released the id is unregistered under the registry write lock, so a
// holder of the old handle resolves the id again, and its agent-key cache entry and remembered
// idempotent answers are dropped, so that a core made later under the id starts from nothing.
// 200 {"certificate", "deleted": true, "deletedAt", "messageCount", "sessionCount", "success":
// true, "tenantId"}. A load or deletion failure is passed on as the router failure, text and kind
// unchanged (500); the core then stays registered. Locks: those of tenant::lock_live_core; the core
// (write), released; `tenants` (write) with the core (write) inside unregister_core; the
// agent-store map; the idempotency cache.
boost::asio::awaitable<Result<message::Response>> core_delete(message::RouteInput input);

}  // namespace velk::http::routes
