#include "maintenance/shutdown.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "envcfg/envcfg.hpp"
#include "fs/fs.hpp"
#include "perf/registry.hpp"
#include "search/full/index.hpp"
#include "search/full/index_log.hpp"
#include "state/tenant_state.hpp"
#include "tenant/core.hpp"
#include "wal/buffer.hpp"
#include "wal/wal.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;

constexpr auto logger = &velk::log::logger<"velk_core::http::background">;

std::vector<std::string> resident_ids(const tenant::CoreRegistry& registry) {
  std::vector<std::string> ids;
  ids.reserve(registry.cores.size());
  for (const auto& [id, handle] : registry.cores) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Phase 1: the ids of every resident core.
asio::awaitable<std::set<std::string>> resident_set(tenant::RegistryHandle tenants) {
  tenant::Registry::ReadGuard registry = co_await tenants->read();
  const std::vector<std::string> ids = resident_ids(*registry);
  co_return std::set<std::string>(ids.begin(), ids.end());
}

// Phase 2: returns the ids whose flush failed.
asio::awaitable<std::set<std::string>> flush_buffers(std::shared_ptr<app::AppState> state,
                                                     std::set<std::string> resident) {
  std::vector<std::string> buffered;
  {
    auto map = co_await state->wal_buffers->lock();
    for (const auto& [id, buffer] : *map) buffered.push_back(id);
  }
  std::sort(buffered.begin(), buffered.end());

  std::set<std::string> failed;
  std::uint64_t total = 0;
  for (const std::string& id : buffered) {
    if (!resident.contains(id)) continue;
    Result<std::uint64_t> flushed = co_await wal::buffer::flush_with_dir(state->wal_buffers, id);
    if (flushed) {
      total += *flushed;
    } else {
      logger()->warn("[bg-wal-buffer] Group-commit flush failed for {}: {}", id,
                     flushed.error().text);
      failed.insert(id);
    }
  }
  if (total > 0) logger()->info("[bg] Shutdown: flushed {} buffered group-commit entries", total);
  co_return failed;
}

// Whether nothing of the core is still in memory only: no buffered write, no flush in flight,
// and no batch that failed closed (its lines may be in the WAL but not in the twig files).
asio::awaitable<bool> buffer_settled(wal::buffer::WalBuffers buffers, std::string id) {
  auto map = co_await buffers->lock();
  auto it = map->find(id);
  if (it == map->end()) co_return true;
  const wal::buffer::WalBuffer& buffer = it->second;
  co_return buffer.empty() && !buffer.flushing && !buffer.failed;
}

// Appends the queued documents as one block; the caller holds the core's write lock, so the list
// cannot change meanwhile. Emptied only on success.
asio::awaitable<void> append_pending_fsi_docs(tenant::Core& core) {
  Result<std::uint64_t> appended = co_await search::full::append_fsi_log(
      core.paths.root, core.indexes.pending_fsi_docs, core.dir_guard);
  if (!appended) {
    logger()->warn("[bg] Shutdown: full-index-log.jsonl append failed for {}: {}", core.id,
                   appended.error().text);
  }
  core.indexes.fsi_log_pending = false;
}

// Phase 3 for one core, under its write lock. The state file goes first: the WAL segments hold
// changes that an older state file may lack, so they go only once the new one is on disk and no
// write of the core is left outside both.
asio::awaitable<void> write_out_core(std::shared_ptr<app::AppState> state, std::string id,
                                     tenant::Core& core, bool flush_failed) {
  if (core.indexes.fsi_log_pending || !core.indexes.pending_fsi_docs.empty()) {
    co_await append_pending_fsi_docs(core);
  }

  Status persisted =
      co_await state::persist_state(core.paths.root, core.state, fs::Durability::kLogHandover);
  if (!persisted) {
    perf::registry().persist_failures_total.fetch_add(1, std::memory_order_relaxed);
    logger()->warn("[Velk] persist_state failed: {}", persisted.error().text);
    logger()->warn("[bg] Shutdown: kept WAL segments of {}: state.json not written", id);
    co_return;
  }
  bool settled = !flush_failed;
  if (settled) {
    const bool drained = co_await buffer_settled(state->wal_buffers, id);
    settled = drained;
  }
  if (!settled) {
    logger()->warn("[bg] Shutdown: kept WAL segments of {}: group-commit buffer not flushed", id);
    co_return;
  }
  // A segment left behind is replayed by the next load, which is harmless.
  Result<std::uint64_t> cleared = co_await wal::clear_segments(core.paths.wal);
  if (!cleared) {
    logger()->warn("[bg] Shutdown: WAL clear failed for {}: {}", id, cleared.error().text);
  }
}

}  // namespace

asio::awaitable<void> shutdown_flush(std::shared_ptr<app::AppState> state) {
  // An evicted core is out of the registry while its write-back runs, so the passes below cannot
  // see it: wait for those write-backs, and hold the gate to the end so that no eviction takes a
  // core these passes are about to write out.
  std::shared_ptr<tenant::WriteBackGate> gate;
  {
    tenant::Registry::ReadGuard registry = co_await state->tenants->read();
    gate = registry->write_backs;
  }
  const tenant::WriteBackGate::WriteGuard no_evictions = co_await gate->write();

  std::set<std::string> resident = co_await resident_set(state->tenants);
  std::set<std::string> failed = co_await flush_buffers(state, std::move(resident));

  tenant::Registry::ReadGuard registry = co_await state->tenants->read();
  for (const std::string& id : resident_ids(*registry)) {
    auto it = registry->cores.find(id);
    if (it == registry->cores.end()) continue;
    tenant::CoreLock::WriteGuard core = co_await it->second->write();
    co_await write_out_core(state, id, *core, failed.contains(id));
  }
  logger()->info("[bg] Shutdown flush complete");
}

}  // namespace velk::maintenance
