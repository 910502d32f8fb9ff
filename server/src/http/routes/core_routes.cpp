#include "http/routes/core_routes.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "access/agent_store.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core_read/reads.hpp"
#include "core_write/repeats.hpp"
#include "crypto/sha256.hpp"
#include "http/message/response.hpp"
#include "rt/runtime.hpp"
#include "tenant/core.hpp"
#include "tenant/core_removal.hpp"
#include "tenant/registry.hpp"

namespace velk::http::routes {
namespace {

constexpr auto logger = &velk::log::logger<"velk_core::http::router">;

using message::Response;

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

boost::asio::awaitable<Result<Response>> tenants_list(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  Result<std::vector<std::string>> ids = co_await tenant::list_core_ids(state->base_dir);
  json::Value tenants = json::Value::array();
  if (ids) {
    for (std::string& id : *ids) tenants.push_back(std::move(id));
  }
  json::Value answer = json::Value::object();
  answer["count"] = tenants.size();
  answer["tenants"] = std::move(tenants);
  co_return message::json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> core_status(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  const std::optional<core_read::ResidentStatus> s =
      co_await core_read::resident_status(std::move(state), core_id);
  if (!s) co_return message::error_response(404, "Tenant not loaded");
  json::Value answer = json::Value::object();
  answer["checkpoints"] = s->checkpoints;
  answer["deleted"] = s->deleted;
  answer["evicted"] = s->evicted;
  answer["initialized"] = s->initialized;
  answer["merkleRoot"] = s->merkle_root ? json::Value(*s->merkle_root) : json::Value(nullptr);
  answer["sessions"] = s->sessions;
  answer["tenantId"] = core_id;
  answer["totalMessages"] = s->total_messages;
  answer["twigs"] = s->twigs;
  co_return message::json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> core_delete(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  if (core_id == tenant::kDefaultCoreId) {
    co_return message::error_response(400, "CANNOT_DELETE_DEFAULT_TENANT");
  }
  json::Value certificate;
  std::optional<std::string> deleted_at;
  {
    Result<tenant::WritableCore> live = co_await tenant::lock_live_core(state->tenants, core_id);
    if (!live) co_return fail(std::move(live.error()));
    tenant::Core& core = *live->core;
    const std::int64_t cert_ms = timeutil::unix_ms_now();
    const std::int64_t hash_ms = timeutil::unix_ms_now();
    const CertificateInput input{.core_id = core_id,
                                 .cert_ms = cert_ms,
                                 .hash_ms = hash_ms,
                                 .deleted_at = timeutil::now_rfc3339(),
                                 .message_count = core.messages.window->size(),
                                 .session_count = core.state.sessions.size()};
    certificate = deletion_certificate(input);
    auto write = [paths = core.paths, cert_id = certificate["certId"].get<std::string>(),
                  bytes = json::dump_pretty(certificate)] {
      write_certificate(paths, cert_id, bytes);
    };
    co_await rt::run_blocking(std::move(write));
    Status deleted = co_await tenant::delete_core(core, state->wal_buffers);
    if (!deleted) co_return fail(std::move(deleted.error()));
    deleted_at = core.deleted_at;
  }
  {
    auto registry = co_await state->tenants->write();
    co_await tenant::unregister_core(*registry, core_id);
  }
  co_await access::forget_agent_store(state->agent_stores, core_id);
  co_await core_write::forget_idempotent_answers(state, core_id);
  json::Value answer = json::Value::object();
  answer["deleted"] = true;
  answer["deletedAt"] = deleted_at ? json::Value(*deleted_at) : json::Value(nullptr);
  answer["messageCount"] = certificate["messageCount"];
  answer["sessionCount"] = certificate["sessionCount"];
  answer["certificate"] = std::move(certificate);
  answer["success"] = true;
  answer["tenantId"] = core_id;
  co_return message::json_response(200, answer);
}

}  // namespace velk::http::routes
