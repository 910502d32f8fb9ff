#include "core_read/held_core.hpp"

#include <utility>

namespace velk::core_read {

boost::asio::awaitable<Result<tenant::CoreHandle>> core_of(app::AppStateHandle state,
                                                           std::string core_id) {
  tenant::CoreHandle resident;
  {
    tenant::Registry::ReadGuard registry = co_await state->tenants->read();
    if (const tenant::CoreHandle* found = tenant::find_resident_core(*registry, core_id)) {
      resident = *found;
    }
  }
  if (resident) co_return resident;
  Result<tenant::CoreHandle> loaded =
      co_await tenant::get_or_load_core(state->tenants, std::move(core_id));
  co_return loaded;
}

boost::asio::awaitable<Result<HeldCore>> hold_core(app::AppStateHandle state, std::string core_id,
                                                   RegistryHold hold) {
  std::optional<tenant::Registry::ReadGuard> kept;
  tenant::CoreHandle handle;
  {
    tenant::Registry::ReadGuard registry = co_await state->tenants->read();
    if (const tenant::CoreHandle* found = tenant::find_resident_core(*registry, core_id)) {
      handle = *found;
      kept.emplace(std::move(registry));
    }
  }
  if (!handle) {
    Result<tenant::CoreHandle> loaded =
        co_await tenant::get_or_load_core(state->tenants, std::move(core_id));
    if (!loaded) co_return fail(std::move(loaded.error()));
    handle = std::move(*loaded);
  }
  tenant::CoreLock::ReadGuard core = co_await handle->read();
  // The registry's lock is let go only once the core's is held.
  if (hold == RegistryHold::kReleased) kept.reset();
  co_return HeldCore{
      .registry = std::move(kept), .handle = std::move(handle), .core = std::move(core)};
}

}  // namespace velk::core_read
