#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"

// A core's full search index thrown away and built afresh from its twig files. The window index
// is not touched, and nothing is written to disk.
namespace velk::core_write {

struct IndexRebuild {
  enum class Kind {
    kBuilt,
    kUnavailable,  // `error`: the core could not be loaded
    kBuildFailed,  // `error`: the build failed; the core is left without a full index
  };
  Kind kind = Kind::kUnavailable;
  std::string error = {};
  std::uint64_t docs = 0;   // the new index's documents
  std::uint64_t terms = 0;  // its distinct terms
};

// Under the core's write lock for the whole build: drops the resident full index (readers that
// hold the old one keep it), builds a new one with search::full::build_full_index (no permit of the
// build semaphore: an explicit rebuild is not queued behind upkeep), and on success installs it
// and clears fsi_dirty and fsi_stale. The pending full-index documents stay queued. Locks: those
// of tenant::resident_or_load; the core (write) across the build.
boost::asio::awaitable<IndexRebuild> rebuild_full_index(app::AppStateHandle state,
                                                        std::string core_id);

}  // namespace velk::core_write
