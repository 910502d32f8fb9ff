#include <optional>
#include <string>
#include <utility>

#include "envcfg/envcfg.hpp"
#include "search/window/index_disk.hpp"
#include "tenant/window.hpp"

namespace velk::tenant {
namespace {

// The read ahead is worth its file read only for a core that will rebuild its index.
bool wants_basis(const Core& core) {
  return core.messages.window && !core.messages.window->empty() && !window_index_usable(core);
}

}  // namespace

boost::asio::awaitable<void> load_persisted_window_index(RegistryHandle registry,
                                                         std::string core_id,
                                                         PersistedIndexReader read) {
  stdfs::path root;
  {
    auto cores = co_await registry->read();
    const CoreHandle* found = find_resident_core(*cores, core_id);
    if (found == nullptr) co_return;
    const CoreHandle handle = *found;
    auto core = co_await handle->read();
    if (!wants_basis(*core)) co_return;
    root = core->paths.root;
  }
  if (!envcfg::index_persist_enabled()) co_return;

  std::optional<search::window::PersistedIndex> loaded = co_await read(std::move(root));
  if (!loaded) co_return;

  auto cores = co_await registry->read();
  const CoreHandle* found = find_resident_core(*cores, core_id);
  if (found == nullptr) co_return;
  const CoreHandle handle = *found;
  auto core = co_await handle->write();
  // A rebuild that ran meanwhile made the index usable: an older basis must not replace it.
  if (core->writes.evicted || !wants_basis(*core)) co_return;
  core->indexes.window_index_basis = std::move(*loaded);
}

boost::asio::awaitable<void> load_persisted_window_index(RegistryHandle registry,
                                                         std::string core_id) {
  co_await load_persisted_window_index(std::move(registry), std::move(core_id),
                                       &search::window::load_search_index_task);
}

}  // namespace velk::tenant
