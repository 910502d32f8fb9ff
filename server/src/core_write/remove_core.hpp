#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

// Removing a whole core, with the certificate that records what was removed. Log target
// velk_core::http::router.
namespace velk::core_write {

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

struct RemovedCore {
  json::Value certificate;
  std::optional<std::string> deleted_at;  // as tenant::delete_core set it
};

// The live core `core_id` (loaded when needed), under its write lock: the certificate is written
// pretty to <root>/deletion_certificates/<certId>.json ("[Velk] Deletion certificate dir failed:
// {}", "[Velk] Deletion certificate write failed: {}" at error level, neither stopping the
// removal; "[Velk] Deletion certificate created: {}" at info level), then tenant::delete_core.
// After the core's lock is released the id is unregistered under the registry write lock, so a
// holder of the old handle resolves the id again, and its agent-key cache entry and remembered
// idempotent answers are dropped, so that a core made later under the id starts from nothing.
// A load or deletion failure is returned, text and kind unchanged; the core then stays
// registered. The caller refuses the default core first. Locks: those of tenant::lock_live_core;
// the core (write), released; `tenants` (write) with the core (write) inside unregister_core; the
// agent-store map; the idempotency cache.
boost::asio::awaitable<Result<RemovedCore>> remove_core(app::AppStateHandle state,
                                                        std::string core_id);

}  // namespace velk::core_write
