/*
 * Looks for a core among the resident ones first and turns to the loader only after a miss.
 */
#include "tenant/resident.hpp"

#include <utility>

#include "tenant/registry.hpp"

namespace velk::tenant {

boost::asio::awaitable<Result<ResidentCore>> resident_or_load(RegistryHandle registry,
                                                              std::string core_id,
                                                              RegistryHold hold) {
  ResidentCore found;
  {
    Registry::ReadGuard guard = co_await registry->read();
    if (const CoreHandle* resident = find_resident_core(*guard, core_id)) {
      found.handle = *resident;
      // Moved into the result, the guard outlives this block; otherwise the closing brace releases
      // it, so a load never starts with the registry locked.
      if (hold == RegistryHold::kKeep) found.registry.emplace(std::move(guard));
    }
  }
  if (found.handle) co_return found;
  Result<CoreHandle> loaded = co_await get_or_load_core(std::move(registry), std::move(core_id));
  if (!loaded) co_return fail(std::move(loaded.error()));
  found.handle = std::move(*loaded);
  co_return found;
}

}  // namespace velk::tenant
