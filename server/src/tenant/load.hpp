#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "tenant/core.hpp"

namespace velk::tenant {

// Builds the resident core `core_id` (validated by the caller) from its directory under
// `data_dir`, with crash repair and WAL replay, and wraps it in a new handle that nobody else
// holds yet. The caller serialises loads of one id (the id's load lock).
boost::asio::awaitable<Result<CoreHandle>> load_core(stdfs::path data_dir, std::string core_id);

}  // namespace velk::tenant
