#pragma once

#include <span>
#include <string>
#include <vector>

#include "search/window/index.hpp"

// Set operations over the sorted posting lists of a window index, for the engine's matching.
namespace velk::search::window::postings {

// The documents holding every one of `terms`, ascending. Empty when `terms` is empty or one of
// them is no term of the index. Repeated terms change nothing.
[[nodiscard]] std::vector<window::DocId> intersect_terms(const window::WindowIndex& index,
                                                         std::span<const std::string> terms);

// The documents holding at least one of `terms`, ascending, no repeats; terms that are not in
// the index add nothing.
[[nodiscard]] std::vector<window::DocId> union_terms(const window::WindowIndex& index,
                                                     std::span<const std::string> terms);

// The union of two ascending lists without repeats.
[[nodiscard]] std::vector<window::DocId> unite(const std::vector<window::DocId>& a,
                                               const std::vector<window::DocId>& b);

}  // namespace velk::search::window::postings
