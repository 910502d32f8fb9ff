#include "search/window/postings.hpp"

#include <algorithm>
#include <iterator>

namespace velk::search::window::postings {
namespace {

// Keeps the elements of `acc` that are in `other`; both ascending. A short list against a much
// longer one probes by binary search instead of walking the long one.
void retain_common(std::vector<DocId>& acc, const Postings& other) {
  auto out = acc.begin();
  if (other.size() / 16 > acc.size()) {
    auto from = other.begin();
    for (DocId d : acc) {
      from = std::lower_bound(from, other.end(), d);
      if (from == other.end()) break;
      if (*from == d) *out++ = d;
    }
  } else {
    auto o = other.begin();
    for (DocId d : acc) {
      while (o != other.end() && *o < d) ++o;
      if (o == other.end()) break;
      if (*o == d) *out++ = d;
    }
  }
  acc.erase(out, acc.end());
}

}  // namespace

std::vector<DocId> intersect_terms(const window::WindowIndex& index,
                                   std::span<const std::string> terms) {
  std::vector<const Postings*> lists;
  lists.reserve(terms.size());
  for (const std::string& term : terms) {
    const Postings* p = window::find_postings(index, term);
    if (p == nullptr) return {};
    lists.push_back(p);
  }
  if (lists.empty()) return {};
  // The intersection is a set, so starting from the shortest list changes only the work.
  std::sort(lists.begin(), lists.end(),
            [](const Postings* a, const Postings* b) { return a->size() < b->size(); });
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  std::vector<DocId> acc(lists.front()->begin(), lists.front()->end());
  for (std::size_t i = 1; i < lists.size() && !acc.empty(); ++i) retain_common(acc, *lists[i]);
  return acc;
}

std::vector<DocId> union_terms(const window::WindowIndex& index,
                               std::span<const std::string> terms) {
  std::vector<DocId> all;
  for (const std::string& term : terms) {
    if (const Postings* p = window::find_postings(index, term)) {
      all.insert(all.end(), p->begin(), p->end());
    }
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

std::vector<DocId> unite(const std::vector<DocId>& a, const std::vector<DocId>& b) {
  std::vector<DocId> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace velk::search::window::postings
