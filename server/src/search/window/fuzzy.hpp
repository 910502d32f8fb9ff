#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/window/engine.hpp"
#include "search/window/index.hpp"

// Vocabulary terms similar to a query term, and the ranking of window messages by such terms
// (GET /fuzzy). Pure computations over data the caller hands in: no lock, no file, no log.
namespace velk::search::window {

// One similar vocabulary term.
struct FuzzyMatch {
  std::string term;
  // 0.0 to 1.0.
  double score = 0.0;

  friend bool operator==(const FuzzyMatch&, const FuzzyMatch&) = default;
};

// The vocabulary terms of `index` that share at least one trigram (text::char_trigrams)
// with `term`, scored 0.6 * J + 0.4 * E, J the Jaccard similarity of the two distinct trigram
// sets and E = text::edit_similarity(term, candidate, 10); those scoring at least
// `threshold`, best first (equal scores in ascending term order). Reads the trigram maps only;
// before ensure_trigram_index() has built them there are no matches. A term without trigrams
// has none either. Never scans the whole vocabulary.
[[nodiscard]] std::vector<FuzzyMatch> fuzzy_match_term(const window::WindowIndex& index,
                                                       std::string_view term, double threshold);

// The state of one fuzzy_vocabulary_edit() pass: offer() every vocabulary key, then finish().
class VocabularyEditMatcher {
 public:
  explicit VocabularyEditMatcher(std::string_view term);

  // Keeps `key` when text::edit_similarity(lowered term, key, max byte length) >= 0.4.
  // Keys whose length difference alone rules that out are skipped without the distance.
  void offer(std::string_view key);

  // The kept keys, best first; equal scores in the order they were offered.
  [[nodiscard]] std::vector<FuzzyMatch> finish() &&;

 private:
  std::string term_;
  std::size_t term_chars_ = 0;
  std::vector<FuzzyMatch> kept_;
};

// The keys of `vocabulary` (a map keyed by index terms; only the keys are read) whose edit
// similarity to the Unicode-lowercased `term`, capped at the longer byte length of the two, is at
// least 0.4, best first (stable over the map's own order). Keys are not lowercased. Scans every
// key. SimilarTermFinder gives the same for many terms without a scan each.
template <class Vocabulary>
[[nodiscard]] std::vector<FuzzyMatch> fuzzy_vocabulary_edit(const Vocabulary& vocabulary,
                                                            std::string_view term) {
  VocabularyEditMatcher matcher(term);
  for (const auto& entry : vocabulary) matcher.offer(entry.first);
  return std::move(matcher).finish();
}

// The work units a bounded search may still spend.
class WorkBudget {
 public:
  explicit WorkBudget(std::size_t units) : left_(units) {}

  // Takes `units` and returns true when that many are left; otherwise takes them all and returns
  // false, so that every later spend fails too.
  [[nodiscard]] bool spend(std::size_t units);

  [[nodiscard]] std::size_t left() const { return left_; }

 private:
  std::size_t left_;
};

// fuzzy_vocabulary_edit() over one vocabulary for many terms, without scanning the vocabulary
// for each: a vocabulary term can reach the similarity of 0.4 only when it shares at least
// max(n, m) - 1 - 2 * d of its character pairs with the term (pairs counted with their
// repetitions, n and m the two lengths in characters, d the largest distance that still scores
// 0.4), a number of at least 1 for every pair of lengths that can score at all. So each term
// walks the lists of the vocabulary terms holding its pairs, and compares only those terms that
// share enough of them. Not for use by two threads at once.
class SimilarTermFinder {
 public:
  // `vocabulary` must outlive the finder and stay unchanged meanwhile. Linear in the total
  // length of its terms.
  explicit SimilarTermFinder(const window::Inverted& vocabulary);

  // fuzzy_vocabulary_edit(vocabulary, term), the same matches in the same order, or nothing
  // when finding them would spend more than `budget` has left. Spends one unit per character
  // pair of the term, one per vocabulary term on the lists it walks and n * m per compared
  // vocabulary term, n and m the two lengths in characters.
  [[nodiscard]] std::optional<std::vector<FuzzyMatch>> find(std::string_view term,
                                                            WorkBudget& budget);

 private:
  // The vocabulary terms in vocabulary order, and their lengths in characters.
  std::vector<std::string_view> terms_;
  std::vector<std::uint32_t> lengths_;
  // A character pair with its occurrence number -> the positions in terms_ of the terms holding
  // it, ascending.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> holders_;
  // Per term of terms_, the pairs the term being found shares with it (zero between finds), and
  // the positions whose count is not zero.
  std::vector<std::uint32_t> shared_;
  std::vector<std::uint32_t> touched_;
};

// max(0.8 - 0.02 * n, 0.4), n the number of characters (Unicode scalar values) of the query as
// received.
[[nodiscard]] double default_fuzzy_threshold(std::string_view query);

// Which matched terms a lookup lists under FuzzyLookupResult::fuzzy_matches.
enum class ListedTerms {
  // Every matched term, also one held only by hidden documents: the answer of a caller that may
  // read the whole core.
  kAll,
  // Only the terms for which term_is_visible() holds, so that a caller who may not read a
  // message learns none of its words.
  kVisible,
};

// True when some document in the postings of `term` has a candidate (position doc id - base)
// that is not hidden; false for a term that `index` does not hold. Walks the postings from
// `base` on and stops at the first visible document or at the end of the candidates: at most
// the term's document count of O(1) steps, after one binary search.
[[nodiscard]] bool term_is_visible(const window::WindowIndex& index,
                                   std::span<const SalienceCandidate> candidates,
                                   std::string_view term, DocId base);

struct FuzzyLookupResult {
  // Best first (equal scores in ascending doc id order), at most `limit` entries.
  std::vector<ScoredHit> hits;
  // format_search_time() of the whole lookup, or "0" when the query yields no token.
  std::string search_time;
  // Each distinct query token -> the terms of its best matches that `listed` admits, at most
  // three, best first.
  std::map<std::string, std::vector<std::string>> fuzzy_matches;
  // Number of hits before the limit.
  std::uint64_t total_matches = 0;
  // The threshold that was used.
  double threshold = 0.0;
};

// The body of GET /fuzzy. threshold = the given value unchanged, else default_fuzzy_threshold().
// Each token of `query` is matched with fuzzy_match_term(); every matched term adds its best
// score over all tokens, once, to each document of its postings. A document is answered only when
// its candidate (position doc id - base) exists, is not hidden and, with `session_id`, carries
// that session. `candidates` is aligned with doc ids as for rank_salience(); only session_id and
// hidden are read. `listed` chooses the terms named in fuzzy_matches; it changes no document,
// since a term without a visible document adds to no document that is answered. Builds the
// trigram maps of `index` first when they are missing and it has terms (not when the query
// yields no token).
[[nodiscard]] FuzzyLookupResult fuzzy_lookup(window::WindowIndex& index,
                                             std::span<const SalienceCandidate> candidates,
                                             std::string_view query, std::uint64_t limit,
                                             std::optional<double> threshold,
                                             std::optional<std::string_view> session_id, DocId base,
                                             ListedTerms listed = ListedTerms::kAll);

// The same over an index that must not change, such as a core's read under its read lock: when
// the trigram maps must be built, the lookup builds them on a private copy, which it drops at
// the end. With the maps in place nothing is copied.
[[nodiscard]] FuzzyLookupResult fuzzy_lookup(const window::WindowIndex& index,
                                             std::span<const SalienceCandidate> candidates,
                                             std::string_view query, std::uint64_t limit,
                                             std::optional<double> threshold,
                                             std::optional<std::string_view> session_id, DocId base,
                                             ListedTerms listed = ListedTerms::kAll);

// The same over a shared snapshot, copy-on-write: when the trigram maps must be built, `index`
// is first pointed at a private copy, so the version that others hold never changes. A null
// snapshot (a core without a window index) is replaced by a new empty index.
[[nodiscard]] FuzzyLookupResult fuzzy_lookup(window::WindowIndexSnapshot& index,
                                             std::span<const SalienceCandidate> candidates,
                                             std::string_view query, std::uint64_t limit,
                                             std::optional<double> threshold,
                                             std::optional<std::string_view> session_id, DocId base,
                                             ListedTerms listed = ListedTerms::kAll);

}  // namespace velk::search::window
