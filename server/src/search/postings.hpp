#pragma once

#include <span>
#include <string>
#include <vector>

#include "search/index.hpp"

// Set operations over the sorted posting lists of a window index, for the engine's matching.
namespace velk::search::engine::postings {

// The documents holding every one of `terms`, ascending. Empty when `terms` is empty or one of
// them is no term of the index. Repeated terms change nothing.
[[nodiscard]] std::vector<index::DocId> intersect_terms(const index::WindowIndex& index,
                                                        std::span<const std::string> terms);

// The documents holding at least one of `terms`, ascending, no repeats; terms that are not in
// the index add nothing.
[[nodiscard]] std::vector<index::DocId> union_terms(const index::WindowIndex& index,
                                                    std::span<const std::string> terms);

// The union of two ascending lists without repeats.
[[nodiscard]] std::vector<index::DocId> unite(const std::vector<index::DocId>& a,
                                              const std::vector<index::DocId>& b);

}  // namespace velk::search::engine::postings
