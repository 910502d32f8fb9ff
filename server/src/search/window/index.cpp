/*
 * Builds, grows, shrinks and looks up an in-memory inverted index with its statistics.
 * build_window_index weighs terms once the whole window is counted, while add_window_document
 * weighs the new document's terms against the total at that moment, so the two can leave different
 * idf values for the same documents. Trigram maps are derived later from the terms then present,
 * and a removal that drops a linked term swaps in an edited copy. Lookups return pointers and
 * references into the index, so a caller must keep that version alive and unchanged while using
 * them.
 */
#include "search/window/index.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "search/text/text.hpp"
#include "search/text/tokenizer.hpp"

namespace velk::search::window {
namespace {

// A smaller id is placed by binary search and skipped if already there. With {3, 7}, adding 9
// appends, 5 lands between the two and 7 changes nothing.
void insert_sorted(Postings& postings, DocId doc_id) {
  // Documents nearly always arrive in ascending order.
  if (postings.empty() || postings.back() < doc_id) {
    postings.push_back(doc_id);
    return;
  }
  const auto pos = std::lower_bound(postings.begin(), postings.end(), doc_id);
  if (pos == postings.end() || *pos != doc_id) postings.insert(pos, doc_id);
}

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

double mean_length(const DocLengths& lengths) {
  // 0/0 would give NaN, which is not even equal to itself and would make operator== fail.
  if (lengths.empty()) return 0.0;
  // An integer sum keeps the result independent of the summation order.
  std::uint64_t sum = 0;
  for (const auto& [doc, length] : lengths) sum += length;
  return static_cast<double>(sum) / static_cast<double>(lengths.size());
}

// The term's own trigram list tells which sets can hold it, so the rest of the index is not
// searched. That list is erased last because the loop reads it.
void unlink_term(TrigramMaps& maps, const std::string& term) {
  const auto linked = maps.term_trigrams.find(term);
  if (linked == maps.term_trigrams.end()) return;
  for (const std::string& trigram : linked->second) {
    const auto set = maps.trigram_index.find(trigram);
    if (set == maps.trigram_index.end()) continue;
    TermSet& terms = set->second;
    const auto pos = std::lower_bound(terms.begin(), terms.end(), term);
    if (pos != terms.end() && *pos == term) terms.erase(pos);
  }
  maps.term_trigrams.erase(linked);
}

const TrigramMaps& no_trigram_maps() {
  // Never freed, so references to it stay valid even while other statics are destroyed at exit.
  static const TrigramMaps* const empty = new TrigramMaps();
  return *empty;
}

const TrigramMaps& maps_of(const WindowIndex& index) {
  return index.trigrams ? *index.trigrams : no_trigram_maps();
}

}  // namespace

bool operator==(const WindowIndex& a, const WindowIndex& b) {
  return a.inverted == b.inverted && a.doc_lengths == b.doc_lengths && maps_of(a) == maps_of(b) &&
         a.idf == b.idf && a.total_docs == b.total_docs && a.avg_doc_length == b.avg_doc_length;
}

WindowIndexHandle new_shared_index() { return std::make_shared<WindowIndex>(); }

WindowIndex& unshare(WindowIndexHandle& handle) {
  // The copy duplicates postings, lengths and weights but shares the trigram maps. References
  // taken before the call may still point at the old version, so take them again from the result.
  if (handle.use_count() > 1) handle = std::make_shared<WindowIndex>(*handle);
  return *handle;
}

double idf_weight(std::uint64_t n, std::uint64_t df) {
  const double nd = static_cast<double>(n);
  const double dfd = static_cast<double>(df);
  // The added 1 keeps the weight positive when all documents hold the term: n = 2, df = 2 gives
  // ln(1.2), about 0.18, and df = 1 gives ln(2), about 0.69.
  return std::log((nd - dfd + 0.5) / (dfd + 0.5) + 1.0);
}

void add_window_document(WindowIndex& index, std::string_view content, DocId doc_id) {
  add_window_document(index, text::document_tokens(content), doc_id);
}

void add_window_document(WindowIndex& index, std::span<const std::string> tokens, DocId doc_id) {
  if (tokens.empty()) return;
  // Raised before the loop because the weights must count the new document. A repeated doc_id
  // would be counted twice here but have one length entry.
  index.total_docs += 1;
  index.doc_lengths.insert_or_assign(doc_id, tokens.size());
  for (const std::string_view token : text::distinct_terms(tokens)) {
    auto term = index.inverted.find(token);
    if (term == index.inverted.end()) term = index.inverted.emplace(token, Postings{}).first;
    insert_sorted(term->second, doc_id);
    // Terms absent from this document keep their older weight: after "a" alone in a first document
    // and "b" alone in a second, "a" stays at ln(4/3) while "b" gets ln(2).
    index.idf.insert_or_assign(term->first, idf_weight(index.total_docs, term->second.size()));
  }
}

void ensure_trigram_index(WindowIndex& index) {
  if (!maps_of(index).trigram_index.empty() || index.inverted.empty()) return;
  auto maps = std::make_shared<TrigramMaps>();
  // Terms are visited in ascending order, so every trigram's term set is built sorted.
  for (const auto& [term, postings] : index.inverted) {
    TrigramSet trigrams = text::char_trigrams(term);
    // A trigram repeated within the term would otherwise push the term into the same set twice.
    sort_unique(trigrams);
    for (const std::string& trigram : trigrams) maps->trigram_index[trigram].push_back(term);
    maps->term_trigrams.insert_or_assign(term, std::move(trigrams));
  }
  index.trigrams = std::move(maps);
}

void remove_window_documents(WindowIndex& index, std::span<const DocId> doc_ids) {
  std::vector<DocId> gone(doc_ids.begin(), doc_ids.end());
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  if (gone.empty()) return;

  std::uint64_t present = 0;
  // erase() yields 0 or 1, so an id without a length entry is not counted, though its postings
  // still go.
  for (DocId doc : gone) present += index.doc_lengths.erase(doc);
  index.total_docs = present > index.total_docs ? 0 : index.total_docs - present;

  std::shared_ptr<TrigramMaps> maps;
  for (auto it = index.inverted.begin(); it != index.inverted.end();) {
    Postings& postings = it->second;
    // Both lists are ascending, so comparing their ends skips postings that cannot overlap:
    // removing {3, 8} leaves {10, 12} unscanned.
    if (!postings.empty() && postings.back() >= gone.front() && postings.front() <= gone.back()) {
      std::erase_if(postings,
                    [&](DocId doc) { return std::binary_search(gone.begin(), gone.end(), doc); });
    }
    if (!postings.empty()) {
      ++it;
      continue;
    }
    // The maps are copied at the first linked term to go, and that one copy serves the rest of the
    // loop. The key must be used here and for idf before inverted.erase() destroys it.
    if (index.trigrams && index.trigrams->term_trigrams.contains(it->first)) {
      if (!maps) maps = std::make_shared<TrigramMaps>(*index.trigrams);
      unlink_term(*maps, it->first);
    }
    index.idf.erase(it->first);
    it = index.inverted.erase(it);
  }
  if (maps) index.trigrams = std::move(maps);
  index.avg_doc_length = mean_length(index.doc_lengths);
}

WindowIndex build_window_index(std::span<const std::string_view> contents, DocId first_doc_id) {
  WindowIndex index;
  std::uint64_t token_sum = 0;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const DocId doc = first_doc_id + i;
    const std::vector<std::string> tokens = text::document_tokens(contents[i]);
    index.doc_lengths.emplace_hint(index.doc_lengths.end(), doc, tokens.size());
    token_sum += tokens.size();
    for (const std::string_view token : text::distinct_terms(tokens)) {
      auto term = index.inverted.find(token);
      if (term == index.inverted.end()) term = index.inverted.emplace(token, Postings{}).first;
      insert_sorted(term->second, doc);
    }
  }
  index.total_docs = contents.size();
  index.avg_doc_length =
      contents.empty() ? 0.0
                       : static_cast<double>(token_sum) / static_cast<double>(contents.size());
  // Needs its own pass, since document counts are final only now. Terms come in ascending order,
  // which makes the end the right hint.
  for (const auto& [term, postings] : index.inverted) {
    index.idf.emplace_hint(index.idf.end(), term, idf_weight(index.total_docs, postings.size()));
  }
  return index;
}

void recompute_document_stats(WindowIndex& index) {
  index.total_docs = index.doc_lengths.size();
  index.avg_doc_length = mean_length(index.doc_lengths);
}

const Postings* find_postings(const WindowIndex& index, std::string_view term) {
  const auto it = index.inverted.find(term);
  return it == index.inverted.end() ? nullptr : &it->second;
}

const TrigramIndex& trigram_index(const WindowIndex& index) { return maps_of(index).trigram_index; }

const TermTrigrams& term_trigrams(const WindowIndex& index) { return maps_of(index).term_trigrams; }

// The set found can be empty after removals, so callers must handle that as well as null.
const TermSet* find_trigram_terms(const WindowIndex& index, std::string_view trigram) {
  const TrigramIndex& map = trigram_index(index);
  const auto it = map.find(trigram);
  return it == map.end() ? nullptr : &it->second;
}

const TrigramSet* find_term_trigrams(const WindowIndex& index, std::string_view term) {
  const TermTrigrams& map = term_trigrams(index);
  const auto it = map.find(term);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace velk::search::window
