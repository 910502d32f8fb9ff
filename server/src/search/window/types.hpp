#pragma once

#include <cstdint>
#include <string>

#include "search/window/index.hpp"

// The decoded document of "index.json" (search/window/index_disk.hpp) on its own, for the core's
// index fields (search/full/types.hpp), which keep one read ahead.
namespace velk::search::window {

// The decoded document of "index.json".
struct PersistedIndex {
  std::string version;
  // The empty text when the key is absent.
  std::string strip_semantics;
  std::string tenant_id;
  std::string persisted_at;
  // indexStartIdx + window message count - 1 at writing; -1 for an empty window.
  std::int64_t last_indexed_doc_id = -1;
  std::uint64_t index_start_idx = 0;
  std::uint32_t index_window_days = 0;
  std::uint64_t total_docs = 0;
  double avg_doc_length = 0.0;
  Inverted inverted;
  DocLengths doc_lengths;
  IdfMap idf;
};

}  // namespace velk::search::window
