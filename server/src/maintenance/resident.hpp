#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tenant/core.hpp"

// The cores a periodic task visits, taken from the registry without keeping it locked. A task
// that waited for a core's lock while it held the registry, even to read, would stall the
// server behind one busy core: a load of another core (a registry writer) queues behind the
// task, and every request after it queues behind the load, the registry lock being fair.
namespace velk::maintenance {

struct ResidentCore {
  std::string id;
  tenant::CoreHandle handle;
};

// The resident cores at this moment, in registry order, copied under the registry's read lock
// and released before it returns. A core taken out of the registry after the copy keeps its
// handle here; the caller tells it by its evicted or deleted flag under the core's lock.
// Locks: registry (read), briefly; never a core.
boost::asio::awaitable<std::vector<ResidentCore>> resident_cores(tenant::RegistryHandle tenants);

}  // namespace velk::maintenance
