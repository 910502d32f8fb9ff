#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "tenant/core.hpp"

// How a request finds its core: the resident one under a short registry read lock, else the one
// get_or_load_core loads.
namespace velk::tenant {

// Whether the registry's read lock stays held with a resident core that was found under it.
enum class RegistryHold {
  // Released before the call returns: the caller only needs the handle.
  kRelease,
  // Kept in the result, so that no eviction takes the core away while the caller reads it.
  kKeep,
};

// A core found for a request. Members in this order, so that the handle is released before the
// registry's read lock when both are held.
struct ResidentCore {
  // Held only for a resident core asked for with RegistryHold::kKeep; never for a loaded one.
  std::optional<Registry::ReadGuard> registry;
  CoreHandle handle;
};

// The core `core_id`: the resident handle (find_resident_core) under a read lock of `registry`,
// which `hold` keeps or releases; else, with no registry lock held, the handle
// get_or_load_core loads. Fails with the load's text (an invalid id's among them). Locks:
// `registry` (read, kept or released); then those of get_or_load_core.
boost::asio::awaitable<Result<ResidentCore>> resident_or_load(
    RegistryHandle registry, std::string core_id, RegistryHold hold = RegistryHold::kRelease);

}  // namespace velk::tenant
