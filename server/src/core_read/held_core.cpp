/*
 * Turns a core id into a handle, either alone or together with the read lock that keeps the core
 * steady for the caller.
 */
#include "core_read/held_core.hpp"

#include <utility>

#include "tenant/resident.hpp"

namespace velk::core_read {

boost::asio::awaitable<Result<tenant::CoreHandle>> core_of(app::AppStateHandle state,
                                                           std::string core_id) {
  Result<tenant::ResidentCore> found =
      co_await tenant::resident_or_load(state->tenants, std::move(core_id));
  if (!found) co_return fail(std::move(found.error()));
  co_return std::move(found->handle);
}

boost::asio::awaitable<Result<HeldCore>> hold_core(app::AppStateHandle state, std::string core_id,
                                                   RegistryHold hold) {
  // The registry's lock is asked for whatever `hold` says, so that a resident core cannot be
  // evicted between being found and being locked.
  Result<tenant::ResidentCore> found = co_await tenant::resident_or_load(
      state->tenants, std::move(core_id), tenant::RegistryHold::kKeep);
  if (!found) co_return fail(std::move(found.error()));
  tenant::CoreLock::ReadGuard core = co_await found->handle->read();
  // The registry's lock is let go only once the core's is held.
  if (hold == RegistryHold::kReleased) found->registry.reset();
  // `registry` is empty here after the reset above, and also when the core had to be loaded first.
  co_return HeldCore{.registry = std::move(found->registry),
                     .handle = std::move(found->handle),
                     .core = std::move(core)};
}

}  // namespace velk::core_read
