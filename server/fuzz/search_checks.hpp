#pragma once

#include <algorithm>

#include "check.hpp"
#include "search/window/index.hpp"

namespace velk::fuzz {

// The invariant of every decoded or replayed inverted map: each term's ids strictly ascending.
inline void check_postings(const search::window::Inverted& inverted) {
  for (const auto& [term, ids] : inverted) {
    check(std::adjacent_find(ids.begin(), ids.end(), [](auto a, auto b) { return a >= b; }) ==
              ids.end(),
          "the ids of a term are ascending without repeats", term);
  }
}

}  // namespace velk::fuzz
