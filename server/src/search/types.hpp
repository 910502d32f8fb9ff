#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "search/index.hpp"

// The search types that a core holds as fields: the handles of its indexes, the pending full
// index documents and the "index.json" basis it reads ahead. Holders that only keep these (the
// core record) include this header; code that builds, queries or saves an index includes the
// header of that part (engine, full_index, index_disk).
namespace velk::search::engine {

struct DerivedText;

}  // namespace velk::search::engine

namespace velk::search::index {

struct FullSearchIndex;
struct FsiDoc;

// The core's handle of its full index (search/full_index.hpp); null while none is resident.
using FullIndexHandle = std::shared_ptr<FullSearchIndex>;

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

}  // namespace velk::search::index
