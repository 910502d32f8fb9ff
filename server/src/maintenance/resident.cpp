/*
 * Builds the list by one pass over the registry's map, with the read guard held from the reserve
 * to the return.
 */
#include "maintenance/resident.hpp"

#include <utility>

namespace velk::maintenance {

boost::asio::awaitable<std::vector<ResidentCore>> resident_cores(tenant::RegistryHandle tenants) {
  std::vector<ResidentCore> cores;
  tenant::Registry::ReadGuard registry = co_await tenants->read();
  cores.reserve(registry->cores.size());
  for (const auto& [id, handle] : registry->cores) cores.push_back(ResidentCore{id, handle});
  co_return cores;
}

}  // namespace velk::maintenance
