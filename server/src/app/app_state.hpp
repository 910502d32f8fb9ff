#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "access/agent_store.hpp"
#include "base/json.hpp"
#include "rt/sync.hpp"
#include "runtimecfg/mod.hpp"
#include "tenant/core.hpp"
#include "wal/buffer.hpp"

// The one shared state of a running server, handed by reference count to the HTTP server, every
// request, the background tasks and the Ctrl+C task.
//
// Lock order (a task that holds several takes them in this order, and never waits for an earlier
// one while holding a later one):
//   1. a core id's load lock (tenant::CoreRegistry::load_locks), waited for only while no other
//      is held; a holder of `tenants` may take one by try_lock alone, which never waits;
//   2. `tenants`, the resident-core registry;
//   3. one core's lock (tenant::CoreHandle);
//   4. `idempotency`;
//   5. `wal_buffers`, then `flush_dirs`.
// The agent-store map comes before one core's agent store. The runtime settings store's locks
// and the settings bridge lock are never held together; the load-lock table's plain mutex is
// innermost and never held across a suspension. No registry lock is held while waiting for a
// load lock, nor during a core's disk load; a writer releases its core before it waits for its
// group commit; eviction holds the registry write lock while it write-locks and drops each
// evicted core, and writes it back afterwards holding only its load lock; deletion releases the
// core before it takes the registry write lock.
namespace velk::app {

namespace stdfs = std::filesystem;

// One remembered answer of a successful write.
struct IdempotencyEntry {
  std::uint64_t stored_at = 0;  // Unix ms when stored (0 for a clock before the epoch)
  json::Box answer;             // the write's new-entry answer
};

// (core id, caller, the request's idempotency key as sent) -> the remembered answer. The caller
// ("owner", "anonymous" or "agent:" + key id) keeps one caller's key from replaying another's.
using IdempotencyKey = std::tuple<std::string, std::string, std::string>;
using IdempotencyCache = std::map<IdempotencyKey, IdempotencyEntry>;

// Fields in the order of construction. Never moved after construction; no field is reassigned,
// only the contents behind the locks change. The shared-handle fields may be cloned and held
// without the whole state.
struct AppState {
  // The data directory, unchanged (it may be relative or empty).
  const stdfs::path base_dir;
  // The resident cores with their load locks, holding their own copy of base_dir. A shared
  // handle, so the tenant functions that take it need nothing of this record.
  const tenant::RegistryHandle tenants;
  // Notify-all without memory: wakes the tasks waiting at the moment of the notification.
  const std::shared_ptr<rt::Notify> shutdown;
  // The per-core group-commit buffers and the directories their flushes write to.
  const wal::buffer::WalBuffers wal_buffers;
  const wal::buffer::FlushDirs flush_dirs;
  // Answers of recent writes by (core id, idempotency key).
  rt::AsyncMutex<IdempotencyCache> idempotency;
  // The agent-key stores of the cores, loaded on first use, with their own copy of base_dir.
  const access::AgentStoresHandle agent_stores;
  // The runtime-setting overrides and their file base_dir/"kernel-runtime-config.json".
  const std::shared_ptr<runtimecfg::RuntimeStore> runtime_store;

  // AppState::new: creates the data directory with its parents (a failure is ignored and not
  // logged), builds the empty registry, buffers and caches, and loads the runtime settings file
  // (a missing or unusable file gives empty overrides, silently). Never fails. Blocking: one
  // directory creation and one file read on the calling thread, so call it once before serving.
  // Does not publish the settings bridge.
  [[nodiscard]] static std::shared_ptr<AppState> create(stdfs::path base_dir);

  AppState(stdfs::path base_dir, std::shared_ptr<runtimecfg::RuntimeStore> store);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

using AppStateHandle = std::shared_ptr<AppState>;

}  // namespace velk::app
