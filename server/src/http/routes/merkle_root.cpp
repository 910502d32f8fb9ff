#include "http/routes/merkle_root.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "http/message/response.hpp"
#include "http/routes/frame.hpp"
#include "http/routes/message_names.hpp"
#include "maintenance/state_write.hpp"
#include "merkle/merkle.hpp"
#include "perf/registry.hpp"
#include "state/tenant_state.hpp"

namespace velk::http::routes {
namespace {

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

// What the recomputation starts from, taken under the core's write lock.
struct MerkleSnapshot {
  std::filesystem::path twigs;
  std::filesystem::path root;
  merkle::TwigMerkleCache cache;
  std::uint64_t total = 0;
};

json::Value merkle_json(const TenantState& state) {
  json::Value out = json::Value::object();
  out["dirty"] = state.merkle_dirty;
  out["leafCount"] = state.merkle_leaf_count;
  out["merkleRoot"] = state.merkle_root ? json::Value(*state.merkle_root) : json::Value(nullptr);
  return out;
}

}  // namespace

boost::asio::awaitable<Result<Response>> handle_merkle_root(RouteInput input) {
  app::AppStateHandle app = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  CoreOrAnswer resolved = co_await resolve_core(std::move(app), std::move(core_id));
  if (!resolved) co_return std::move(resolved.error());
  const tenant::CoreHandle handle = std::move(*resolved);

  bool dirty = false;
  {
    tenant::CoreLock::ReadGuard core = co_await handle->read();
    dirty = core->state.merkle_dirty;
  }

  std::optional<MerkleSnapshot> snapshot;
  if (dirty) {
    tenant::CoreLock::WriteGuard core = co_await handle->write();
    if (core->state.merkle_dirty && core->writes.inflight_writes == 0) {
      snapshot = MerkleSnapshot{.twigs = core->paths.twigs,
                                .root = core->paths.root,
                                .cache = core->state.twig_merkle_cache,
                                .total = core->state.total_messages_on_disk};
    }
  }

  if (snapshot) {
    std::optional<merkle::Recomputed> computed =
        co_await merkle::recompute_async(snapshot->twigs, std::move(snapshot->cache));
    std::shared_ptr<const maintenance::CoreSnapshot> since;
    if (computed) {
      tenant::CoreLock::WriteGuard core = co_await handle->write();
      if (core->state.total_messages_on_disk == snapshot->total &&
          core->writes.inflight_writes == 0) {
        core->state.merkle_root = std::move(computed->root);
        core->state.merkle_leaf_count = computed->leaf_count;
        core->state.merkle_dirty = false;
        core->state.twig_merkle_cache = std::move(computed->cache);
        since = maintenance::snapshot_core(*core);
      }
    }
    if (since) {
      Result<maintenance::StateWrite> persisted = co_await maintenance::write_state_unless_changed(
          handle, snapshot->root, since, since->state.clone());
      if (!persisted) {
        perf::registry().persist_failures_total.fetch_add(1, std::memory_order_relaxed);
        logger()->warn("[Velk] persist_state failed: {}", persisted.error().text);
      } else if (*persisted == maintenance::StateWrite::kChanged) {
        co_await maintenance::keep_state_dirty(handle);
      }
    }
  }

  tenant::CoreLock::ReadGuard core = co_await handle->read();
  co_return json_response(200, merkle_json(core->state));
}

}  // namespace velk::http::routes
