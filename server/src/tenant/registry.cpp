#include "tenant/registry.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "rt/runtime.hpp"
#include "state/tenant_state.hpp"
#include "tenant/core_removal.hpp"
#include "tenant/hidden_entries.hpp"
#include "wal/wal.hpp"

namespace velk::tenant {

namespace {

constexpr auto logger = &velk::log::logger<"velk_core::tenant">;

// The handle of `core_id` when it is resident and its core is not evicted, else null. The
// caller holds a lock on the registry, which outlives this call.
boost::asio::awaitable<CoreHandle> live_handle(const CoreRegistry& registry,
                                               const std::string& core_id) {
  const auto it = registry.cores.find(core_id);
  if (it == registry.cores.end()) co_return nullptr;
  CoreHandle handle = it->second;
  // The flag alone, so that finding a core does not queue behind its writers.
  if (handle->unlocked().writes.evicted) co_return nullptr;
  co_return handle;
}

// Whether the metadata of `path` (following a symbolic link) can be read.
bool metadata_readable(const stdfs::path& path) {
  std::error_code ec;
  const stdfs::file_status status = stdfs::status(path, ec);
  return !ec && stdfs::exists(status);
}

// Blocking listing of <data_dir>/tenants.
Result<std::vector<std::string>> list_core_ids_blocking(const stdfs::path& data_dir) {
  std::vector<std::string> ids;
  const stdfs::path tenants = data_dir / state::kTenantsDirName;
  if (!metadata_readable(tenants)) return ids;
  std::error_code ec;
  for (stdfs::directory_iterator it(tenants, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const stdfs::file_status status = it->symlink_status(type_ec);
    if (type_ec) return fail_io("{}", type_ec.message());
    if (!stdfs::is_directory(status)) continue;
    std::string name = it->path().filename().string();
    if (name == kDefaultCoreId || is_valid_core_id(name)) ids.push_back(std::move(name));
  }
  if (ec) return fail_io("{}", ec.message());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Runs the registry's loader. The caller holds the id's load lock.
boost::asio::awaitable<Result<CoreHandle>> run_loader(CoreLoader loader, stdfs::path data_dir,
                                                      std::string core_id) {
  if (loader == nullptr) co_return fail("load {}: the core registry has no loader", core_id);
  Result<CoreHandle> loaded = co_await loader(std::move(data_dir), std::move(core_id));
  co_return loaded;
}

}  // namespace

RegistryHandle make_registry(stdfs::path data_dir, CoreLoader loader) {
  CoreRegistry registry;
  registry.data_dir = std::move(data_dir);
  registry.loader = loader;
  return std::make_shared<Registry>(std::move(registry));
}

boost::asio::awaitable<Result<CoreHandle>> get_or_load_core(RegistryHandle registry,
                                                            std::string core_id) {
  if (Status valid = validate_core_id(core_id); !valid) co_return fail(std::move(valid.error()));

  LoadLockHandle load_lock;
  {
    Registry::ReadGuard reg = co_await registry->read();
    CoreHandle live = co_await live_handle(*reg, core_id);
    if (live) co_return live;
    load_lock = reg->load_locks->get(core_id);
  }
  LoadLock::Guard loading = co_await load_lock->lock();

  stdfs::path data_dir;
  CoreLoader loader = nullptr;
  {
    Registry::ReadGuard reg = co_await registry->read();
    CoreHandle live = co_await live_handle(*reg, core_id);
    if (live) co_return live;
    data_dir = reg->data_dir;
    loader = reg->loader;
  }

  // No registry lock during the disk load: holding even the read lock would queue every registry
  // writer behind the load, and every later reader behind them. The load lock alone keeps other
  // loads of this id, insertions and an eviction's write-back of it away.
  Result<CoreHandle> loaded = co_await run_loader(loader, std::move(data_dir), core_id);
  if (!loaded) co_return fail(std::move(loaded.error()));

  Registry::WriteGuard reg = co_await registry->write();
  const auto it = reg->cores.find(core_id);
  if (it != reg->cores.end() && it->second != *loaded) {
    // Every insertion holds this id's load lock, so a live core here means a load lock entry was
    // dropped while held. Keep the registered core: ours has handed out nothing yet.
    CoreHandle live = co_await live_handle(*reg, core_id);
    if (live) {
      logger()->warn("[tenant] Discarded a second load of resident core {}", core_id);
      co_return live;
    }
  }
  reg->cores.insert_or_assign(core_id, *loaded);
  co_return loaded;
}

boost::asio::awaitable<Result<WritableCore>> lock_live_core(RegistryHandle registry,
                                                            std::string core_id) {
  for (;;) {
    Result<CoreHandle> handle = co_await get_or_load_core(registry, core_id);
    if (!handle) co_return fail(std::move(handle.error()));
    CoreLock::WriteGuard core = co_await (*handle)->write();
    if (!core->writes.evicted) co_return WritableCore{std::move(*handle), std::move(core)};
  }
}

boost::asio::awaitable<Result<WritableCore>> relock_live_core(RegistryHandle registry,
                                                              std::string core_id,
                                                              CoreHandle handle) {
  if (handle) {
    CoreLock::WriteGuard core = co_await handle->write();
    if (!core->writes.evicted) co_return WritableCore{std::move(handle), std::move(core)};
  }
  Result<WritableCore> fresh = co_await lock_live_core(std::move(registry), std::move(core_id));
  co_return fresh;
}

boost::asio::awaitable<Result<CoreHandle>> load_core_locked(CoreRegistry& registry,
                                                            std::string core_id) {
  if (Status valid = validate_core_id(core_id); !valid) co_return fail(std::move(valid.error()));

  CoreHandle live = co_await live_handle(registry, core_id);
  if (live) co_return live;

  // A request holding this load lock needs the registry lock that our caller holds before it can
  // release it (for its re-check or its insertion), so waiting here could deadlock, and an
  // eviction holding it is writing files back, which no one should wait for under the registry
  // write lock: refuse instead.
  LoadLockHandle load_lock = registry.load_locks->get(core_id);
  std::optional<LoadLock::Guard> loading = load_lock->try_lock();
  if (!loading) {
    co_return fail("load_core_locked {}: the core is being loaded by another request, retry",
                   core_id);
  }

  Result<CoreHandle> loaded = co_await run_loader(registry.loader, registry.data_dir, core_id);
  if (!loaded) co_return fail(std::move(loaded.error()));
  registry.cores.insert_or_assign(core_id, *loaded);
  co_return loaded;
}

boost::asio::awaitable<void> unregister_core(CoreRegistry& registry, std::string core_id) {
  const auto it = registry.cores.find(core_id);
  if (it != registry.cores.end()) {
    CoreHandle handle = it->second;
    {
      CoreLock::WriteGuard core = co_await handle->write();
      core->writes.evicted = true;
    }
    registry.cores.erase(core_id);
  }
  (void)registry.load_locks->forget(core_id);
}

boost::asio::awaitable<Result<std::vector<std::string>>> list_core_ids(stdfs::path data_dir) {
  auto work = [data_dir = std::move(data_dir)] { return list_core_ids_blocking(data_dir); };
  Result<std::vector<std::string>> ids = co_await rt::run_blocking(std::move(work));
  co_return ids;
}

boost::asio::awaitable<Status> delete_core(Core& core, wal::buffer::WalBuffers buffers) {
  // Writes queued before the deletion are committed and applied to the state they were placed
  // in, and answered from it; the fresh state below then starts empty, as the files it describes
  // are about to go. The caller holds the core's lock, so the flush applies them under it.
  if (buffers) {
    Result<std::uint64_t> flushed = co_await wal::buffer::flush_with_dir(buffers, core.id, &core);
    if (!flushed) {
      logger()->warn("[tenant] Flush before deleting {} failed: {}", core.id, flushed.error().text);
    }
  }
  core.deleted = true;
  core.deleted_at = timeutil::now_rfc3339();
  install_state(core, TenantState::create());

  co_await search::window::dir_guard::retire(core.paths.root, core.dir_guard);

  auto remove = [paths = core.paths, core_id = core.id] {
    return remove_core_from_disk(paths, core_id);
  };
  Status removed = co_await rt::run_blocking(std::move(remove));
  co_return removed;
}

}  // namespace velk::tenant
