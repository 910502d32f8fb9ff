#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The window index: an in-memory inverted index over the messages of a core's window, with
// per-term idf and per-document lengths (saved in "index.json") and the character-trigram maps
// that fuzzy matching reads. Every container iterates in ascending key order and every set is a
// sorted vector, so no result ever depends on hash order or on the order documents arrived in.
//
// Sharing: the index has no lock of its own. The core keeps a WindowIndexHandle; readers take a
// WindowIndexSnapshot (a copy of the handle) and read that version without any lock. A writer,
// under the core's write lock, calls unshare() on the core's handle first, which copies the
// index when any other handle exists, so no snapshot ever sees a change.
namespace velk::search::window {

// A message's sequence number within its core: the window's start index plus its position.
using DocId = std::uint64_t;

// The documents holding one term: ascending, no repeats, never empty inside an index.
using Postings = std::vector<DocId>;
// Terms ascending, no repeats.
using TermSet = std::vector<std::string>;
// Trigrams ascending, no repeats.
using TrigramSet = std::vector<std::string>;

using Inverted = std::map<std::string, Postings, std::less<>>;
using DocLengths = std::map<DocId, std::uint64_t>;
using TrigramIndex = std::map<std::string, TermSet, std::less<>>;
using TermTrigrams = std::map<std::string, TrigramSet, std::less<>>;
using IdfMap = std::map<std::string, double, std::less<>>;

// The character-trigram maps of an index. Built once per index by ensure_trigram_index() and
// never changed in place afterwards, so the copies that copy-on-write makes share one instance.
struct TrigramMaps {
  // trigram -> the linked terms that contain it. A trigram may be left with an empty set after
  // its terms were removed.
  TrigramIndex trigram_index;
  // linked term -> its distinct trigrams (an empty set for a term with none).
  TermTrigrams term_trigrams;

  friend bool operator==(const TrigramMaps&, const TrigramMaps&) = default;
};

struct WindowIndex {
  // term -> documents holding it; a term is present only while it has documents.
  Inverted inverted;
  // document -> number of its tokens, repetitions counted.
  DocLengths doc_lengths;
  // Null until ensure_trigram_index() builds them; read through trigram_index() and
  // term_trigrams(). Terms added after the build are not linked.
  std::shared_ptr<const TrigramMaps> trigrams;
  // term -> idf as computed when a document holding the term was last added.
  IdfMap idf;
  std::uint64_t total_docs = 0;
  // Mean of doc_lengths as last computed by a build or a removal; adding does not refresh it.
  double avg_doc_length = 0.0;

  // Equal contents; trigram maps compare by value, absent ones as empty.
  friend bool operator==(const WindowIndex& a, const WindowIndex& b);
};

// The core's handle, through which (after unshare()) the index is changed.
using WindowIndexHandle = std::shared_ptr<WindowIndex>;
// A reader's view: an unchanging version of the index.
using WindowIndexSnapshot = std::shared_ptr<const WindowIndex>;

// A new empty index in a new handle.
[[nodiscard]] WindowIndexHandle new_shared_index();

// Makes `handle` (non-null) the only handle of its index, replacing it with a handle to a copy
// when any other handle or snapshot shares the index, and returns the index for changing. The
// caller holds the core's write lock, so no new handle can appear meanwhile.
WindowIndex& unshare(WindowIndexHandle& handle);

// idf = ln((n - df + 0.5) / (df + 0.5) + 1) in 64-bit floating point, n the document count and
// df the number of documents holding the term. Shared by both search indexes.
[[nodiscard]] double idf_weight(std::uint64_t n, std::uint64_t df);

// Adds one message. Nothing changes when the content yields no token. Otherwise total_docs grows
// by one, doc_lengths[doc_id] becomes the token count, doc_id joins the postings of each token,
// and each of the message's distinct terms gets idf_weight(total_docs, its document count). The
// trigram maps and avg_doc_length are left alone. `doc_id` must not be in the index yet.
void add_window_document(WindowIndex& index, std::string_view content, DocId doc_id);
// The same for a content whose text::document_tokens() the caller already holds, so that a path
// that feeds several structures tokenizes a long content once.
void add_window_document(WindowIndex& index, std::span<const std::string> tokens, DocId doc_id);

// Builds the trigram maps from the terms of `inverted`, unless the trigram index is already
// non-empty or inverted is empty (terms added since the last build stay unlinked). The index
// must be writable (see unshare()).
void ensure_trigram_index(WindowIndex& index);

// Removes the listed documents (repeats and absent ids allowed) from doc_lengths and from every
// posting set; a term left without documents leaves inverted, idf and term_trigrams and is
// unlinked from trigram_index (the trigram maps are copied for that, never changed in place).
// total_docs drops by the number of listed ids that were in doc_lengths (never below 0);
// avg_doc_length becomes the mean of the remaining lengths, or 0.0. The idf of the remaining terms
// is not recomputed.
void remove_window_documents(WindowIndex& index, std::span<const DocId> doc_ids);

// A complete index over a window: contents[i] is the document first_doc_id + i. Every document
// gets a doc_lengths entry, also with length 0; total_docs = contents.size(); avg_doc_length =
// the mean token count (0.0 for no contents); idf of every term from the final counts. The
// trigram maps are left empty (call ensure_trigram_index()).
[[nodiscard]] WindowIndex build_window_index(std::span<const std::string_view> contents,
                                             DocId first_doc_id);

// Sets total_docs to the number of doc_lengths entries and avg_doc_length to their mean (0.0
// when there are none).
void recompute_document_stats(WindowIndex& index);

// The documents holding `term`, or nullptr when it is no term of the index.
[[nodiscard]] const Postings* find_postings(const WindowIndex& index, std::string_view term);

// The trigram maps of `index`; empty ones before ensure_trigram_index() has built them.
[[nodiscard]] const TrigramIndex& trigram_index(const WindowIndex& index);
[[nodiscard]] const TermTrigrams& term_trigrams(const WindowIndex& index);

// The linked terms containing `trigram`, or nullptr when none was ever linked.
[[nodiscard]] const TermSet* find_trigram_terms(const WindowIndex& index, std::string_view trigram);

// The trigram set of a linked term, or nullptr when the term is not linked.
[[nodiscard]] const TrigramSet* find_term_trigrams(const WindowIndex& index, std::string_view term);

}  // namespace velk::search::window
