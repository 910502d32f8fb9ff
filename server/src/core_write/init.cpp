#include "core_write/init.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/result.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"

namespace velk::core_write {

namespace {

namespace stdfs = std::filesystem;

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

std::atomic<detail::BeforeFreshRemovalHook> g_before_fresh_removal_hook{nullptr};

// Blocking: the whole tree at `dir`, the outcome ignored.
void remove_tree(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

boost::asio::awaitable<void> remove_fresh_tree(stdfs::path dir) {
  if (const detail::BeforeFreshRemovalHook hook =
          g_before_fresh_removal_hook.load(std::memory_order_acquire)) {
    hook();
  }
  auto remove = [dir = std::move(dir)] { remove_tree(dir); };
  co_await rt::run_blocking(std::move(remove));
}

// The registry's load-lock table, which is never replaced and so outlives the registry lock.
boost::asio::awaitable<std::shared_ptr<tenant::LoadLocks>> load_locks_of(
    app::AppStateHandle state) {
  auto registry = co_await state->tenants->read();
  co_return registry->load_locks;
}

}  // namespace

namespace detail {
BeforeFreshRemovalHook set_before_fresh_removal_hook(BeforeFreshRemovalHook hook) noexcept {
  return g_before_fresh_removal_hook.exchange(hook, std::memory_order_acq_rel);
}
}  // namespace detail

bool may_remove_fresh_core(bool fresh, const tenant::Core& core) {
  const TenantState& s = core.state;
  return fresh && s.sessions.empty() && s.checkpoints.empty() && s.deleted_entries.empty() &&
         s.restricted_entries.empty() && s.total_messages_on_disk == 0 &&
         core.writes.inflight_writes == 0;
}

std::uint32_t remove_state_temp_files(const stdfs::path& core_dir) {
  // The contract's rule rather than fs::is_temp_file_of's, which passes over "state.tmp" and
  // "state..tmp".
  const std::string prefix = std::string(fs::file_stem(state::kStateFileName)) + ".";
  std::uint32_t removed = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(core_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(fs::kTempSuffix)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

boost::asio::awaitable<Initialisation> init_core(app::AppStateHandle state, std::string core_id) {
  const stdfs::path core_dir = tenant::core_paths(state->base_dir, core_id).root;

  tenant::CoreHandle handle;
  {
    auto registry = co_await state->tenants->read();
    const auto it = registry->cores.find(core_id);
    if (it != registry->cores.end()) handle = it->second;
  }
  bool fresh = false;
  if (!handle) {
    if (!tenant::validate_core_id(core_id))
      co_return Initialisation{.kind = Initialisation::Kind::kInvalidId};
    auto probe = [base = state->base_dir, id = core_id] { return tenant::core_dir(base, id); };
    const bool existed = co_await rt::run_blocking(std::move(probe));
    fresh = !existed;
    Result<tenant::CoreHandle> loaded = co_await tenant::get_or_load_core(state->tenants, core_id);
    if (!loaded) {
      if (fresh) {
        const std::shared_ptr<tenant::LoadLocks> locks = co_await load_locks_of(state);
        const tenant::LoadLockHandle load_lock = locks->get(core_id);
        tenant::LoadLock::Guard loading = co_await load_lock->lock();
        // A load of another request may have made the tree meanwhile and registered its core.
        bool live = false;
        {
          auto registry = co_await state->tenants->read();
          const auto it = registry->cores.find(core_id);
          live = it != registry->cores.end() && !it->second->unlocked().writes.evicted;
        }
        if (!live) co_await remove_fresh_tree(core_dir);
      }
      co_return Initialisation{.error = std::move(loaded.error().text)};
    }
    handle = std::move(*loaded);
  }

  Result<tenant::WritableCore> writable =
      co_await tenant::relock_live_core(state->tenants, core_id, std::move(handle));
  if (!writable) co_return Initialisation{.error = std::move(writable.error().text)};
  handle = writable->handle;

  std::string failure;
  {
    tenant::CoreLock::WriteGuard guard = std::move(writable->core);
    tenant::Core& core = *guard;
    const tenant::CorePaths paths = core.paths;
    for (const stdfs::path* dir : {&paths.root, &paths.wal, &paths.twigs, &paths.archive}) {
      Status made = co_await fs::ensure_dir(*dir);
      if (!made) {
        failure = std::move(made.error().text);
        break;
      }
    }
    if (failure.empty()) {
      const bool was_initialized = core.state.initialized;
      core.state.initialized = true;
      Status persisted = co_await state::persist_state(paths.root, core.state.clone());
      if (persisted) co_return Initialisation{.kind = Initialisation::Kind::kInitialized};
      failure = std::move(persisted.error().text);
      // Holders of this handle must not see an initialised core whose state file is missing.
      core.state.initialized = was_initialized;
    }
  }

  // The core's lock is released first: eviction holds the registry while it locks cores. The id's
  // load lock comes before the registry, and is held until the directory is gone: a load of the
  // id running meanwhile would make the tree again and register a live core over files that the
  // removal then takes away.
  const std::shared_ptr<tenant::LoadLocks> locks = co_await load_locks_of(state);
  tenant::LoadLockHandle load_lock = locks->get(core_id);
  {
    tenant::LoadLock::Guard loading = co_await load_lock->lock();
    bool removable = false;
    {
      auto registry = co_await state->tenants->write();
      const auto it = registry->cores.find(core_id);
      const bool ours = it != registry->cores.end() && it->second == handle;
      bool unregister = false;
      {
        tenant::CoreLock::WriteGuard core = co_await handle->write();
        // A core with writes waiting for their group commit stays resident: those writers finish
        // their bookkeeping on it, and eviction never takes such a core either.
        unregister = ours && core->writes.inflight_writes == 0;
        removable = (ours || it == registry->cores.end()) && may_remove_fresh_core(fresh, *core);
      }
      if (unregister) co_await tenant::unregister_core(*registry, core_id);
    }
    if (removable) {
      co_await remove_fresh_tree(core_dir);
      logger()->warn(
          "[init] R358-W02: Erstpersistenz fehlgeschlagen ({}), frisches Kernverzeichnis {} "
          "zurückgerollt",
          failure, core_dir.string());
    } else {
      tenant::CoreLock::WriteGuard core = co_await handle->write();
      auto clean = [root = core->paths.root] { return remove_state_temp_files(root); };
      const std::uint32_t cleaned = co_await rt::run_blocking(std::move(clean));
      if (cleaned > 0) {
        logger()->warn("[init] R358-W02: {} Tmp-Rest(s) nach Erstpersistenz-Fehler entfernt",
                       cleaned);
      }
    }
  }
  // The unregistration could not drop the lock that this request held.
  load_lock.reset();
  (void)locks->forget(core_id);
  co_return Initialisation{.kind = Initialisation::Kind::kFailed, .error = std::move(failure)};
}

}  // namespace velk::core_write
