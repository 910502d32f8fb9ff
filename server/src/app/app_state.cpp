#include "app/app_state.hpp"

#include <system_error>
#include <utility>

#include "fs/fs.hpp"
#include "tenant/registry.hpp"

namespace velk::app {

AppState::AppState(stdfs::path dir, std::shared_ptr<runtimecfg::RuntimeStore> store)
    : base_dir(std::move(dir)),
      tenants(tenant::make_registry(base_dir)),
      shutdown(std::make_shared<rt::Notify>()),
      wal_buffers(wal::buffer::make_wal_buffers()),
      agent_stores(std::make_shared<access::AgentStoreCache>(base_dir)),
      runtime_store(std::move(store)) {}

std::shared_ptr<AppState> AppState::create(stdfs::path base_dir) {
  // The settings file is read only after its directory exists, so a fresh directory never looks
  // like an unreadable one.
  if (!base_dir.empty()) (void)fs::ensure_dir_now(base_dir);
  std::shared_ptr<runtimecfg::RuntimeStore> store = runtimecfg::open_store(base_dir);
  return std::make_shared<AppState>(std::move(base_dir), std::move(store));
}

}  // namespace velk::app
