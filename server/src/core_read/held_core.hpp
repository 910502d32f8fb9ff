#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "tenant/core.hpp"
#include "tenant/registry.hpp"

// How the reads of this module get their core: the two lock policies they use, in one place.
namespace velk::core_read {

// The core `core_id` (tenant::resident_or_load, the registry's lock released). Fails with the
// load's text. Locks: those of resident_or_load.
boost::asio::awaitable<Result<tenant::CoreHandle>> core_of(app::AppStateHandle state,
                                                           std::string core_id);

// A read-locked core. Members in this order, so that they are released in the reverse one: the
// core's read lock, the handle, then the registry's read lock when it was kept.
struct HeldCore {
  std::optional<tenant::Registry::ReadGuard> registry;
  tenant::CoreHandle handle;
  tenant::CoreLock::ReadGuard core;
};

// Whether a HeldCore keeps the registry's read lock of a resident core.
enum class RegistryHold {
  kKept,      // no eviction takes the core away while it is held: for short reads
  kReleased,  // let go once the core's lock is held: a long read must not stall every load
};

// The core `core_id` read-locked: a resident core found under the registry's read lock
// (tenant::resident_or_load), which `hold` keeps or lets go once the core's lock is held; else
// the core that is loaded, with no registry lock kept. Fails with the load's text. Locks:
// `tenants` (read), then the core (read, kept).
boost::asio::awaitable<Result<HeldCore>> hold_core(app::AppStateHandle state, std::string core_id,
                                                   RegistryHold hold);

}  // namespace velk::core_read
