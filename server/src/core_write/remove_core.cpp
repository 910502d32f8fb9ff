/*
 * Deletes a core after writing a certificate of what it held. Under the core's write lock the
 * counts are taken, the certificate is built and written through the blocking runner, and the core
 * is deleted. Once that lock is released, the id leaves the registry and the caches kept by id are
 * cleared. A failed load or deletion returns before those later steps, while a certificate that
 * cannot be written is only logged.
 */
#include "core_write/remove_core.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "access/agent_store.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core_write/repeats.hpp"
#include "crypto/sha256.hpp"
#include "rt/runtime.hpp"
#include "tenant/core.hpp"
#include "tenant/core_removal.hpp"
#include "tenant/registry.hpp"

namespace velk::core_write {
namespace {

constexpr auto logger = &velk::log::logger<"velk_core::http::router">;

// Writes the certificate into the core's own deletion_certificates directory; every failure is
// logged and passed over, since a missing certificate must not keep a core from being deleted.
// Blocking.
void write_certificate(const tenant::CorePaths& paths, const std::string& cert_id,
                       const std::string& bytes) {
  const tenant::CertificateWrite written =
      tenant::write_deletion_certificate(paths, cert_id + ".json", bytes);
  switch (written.step) {
    case tenant::CertificateWrite::Step::kWritten:
      logger()->info("[Velk] Deletion certificate created: {}", cert_id);
      return;
    case tenant::CertificateWrite::Step::kDirFailed:
      logger()->error("[Velk] Deletion certificate dir failed: {}", written.error);
      return;
    case tenant::CertificateWrite::Step::kWriteFailed:
      logger()->error("[Velk] Deletion certificate write failed: {}", written.error);
      return;
  }
}

}  // namespace

json::Value deletion_certificate(const CertificateInput& input) {
  // The digest covers the id, the second clock read and the message count, joined by colons, as in
  // "team_01:1700000000004:12"; no file content goes into it.
  const std::string hashed = crypto::sha256_hex(
      fmt::format("{}:{}:{}", input.core_id, input.hash_ms, input.message_count));
  json::Value certificate = json::Value::object();
  certificate["certId"] = fmt::format("del_{}_{}", input.core_id, input.cert_ms);
  certificate["deletedAt"] = input.deleted_at;
  certificate["dirHash"] = "sha256:" + hashed.substr(0, 16);
  certificate["messageCount"] = input.message_count;
  certificate["sessionCount"] = input.session_count;
  certificate["tenantId"] = input.core_id;
  certificate["version"] = "1.0";
  return certificate;
}

boost::asio::awaitable<Result<RemovedCore>> remove_core(app::AppStateHandle state,
                                                        std::string core_id) {
  RemovedCore removed;
  {
    Result<tenant::WritableCore> live = co_await tenant::lock_live_core(state->tenants, core_id);
    if (!live) co_return fail(std::move(live.error()));
    tenant::Core& core = *live->core;
    const std::int64_t cert_ms = timeutil::unix_ms_now();
    const std::int64_t hash_ms = timeutil::unix_ms_now();
    // Both counts are read before delete_core runs. The message count is the size of the in-memory
    // window, not state.total_messages_on_disk.
    const CertificateInput input{.core_id = core_id,
                                 .cert_ms = cert_ms,
                                 .hash_ms = hash_ms,
                                 .deleted_at = timeutil::now_rfc3339(),
                                 .message_count = core.messages.window->size(),
                                 .session_count = core.state.sessions.size()};
    removed.certificate = deletion_certificate(input);
    // The closure owns copies of the paths, id and text, so the blocking work does not touch the
    // core. It is awaited before delete_core, so a deletion that then fails can leave a
    // certificate behind.
    auto write = [paths = core.paths, cert_id = removed.certificate["certId"].get<std::string>(),
                  bytes = json::dump_pretty(removed.certificate)] {
      write_certificate(paths, cert_id, bytes);
    };
    co_await rt::run_blocking(std::move(write));
    Status deleted = co_await tenant::delete_core(core, state->wal_buffers);
    if (!deleted) co_return fail(std::move(deleted.error()));
    removed.deleted_at = core.deleted_at;
  }
  {
    // The block above has ended and freed the core's write lock, which unregister_core takes
    // again; still holding it here would leave this request waiting for itself.
    auto registry = co_await state->tenants->write();
    co_await tenant::unregister_core(*registry, core_id);
  }
  co_await access::forget_agent_store(state->agent_stores, core_id);
  co_await forget_idempotent_answers(state, core_id);
  co_return removed;
}

}  // namespace velk::core_write
