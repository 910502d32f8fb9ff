#include "search/window/fuzzy.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "search/text/tokenizer.hpp"

namespace velk::search::window {
namespace {

constexpr double kJaccardWeight = 0.6;
constexpr double kEditWeight = 0.4;
constexpr std::size_t kTrigramEditCap = 10;
constexpr double kVocabularyEditThreshold = 0.4;
constexpr std::size_t kTermsPerToken = 3;

void sort_best_first(std::vector<FuzzyMatch>& matches) {
  std::stable_sort(matches.begin(), matches.end(),
                   [](const FuzzyMatch& a, const FuzzyMatch& b) { return a.score > b.score; });
}

std::size_t common_count(const std::vector<std::string>& a, const window::TrigramSet& b) {
  std::size_t n = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

// The lookup after the threshold is fixed, the tokens are known to be non-empty and the
// trigram maps are as they will be.
FuzzyLookupResult lookup(const window::WindowIndex& index,
                         std::span<const SalienceCandidate> candidates,
                         const std::vector<std::string>& tokens, std::uint64_t limit,
                         double threshold, std::optional<std::string_view> session_id, DocId base,
                         ListedTerms listed, std::chrono::steady_clock::time_point start) {
  FuzzyLookupResult result;
  result.threshold = threshold;

  // Ordered by term, so every document sums its terms' scores in one fixed order.
  std::map<std::string, double, std::less<>> best;
  // term_is_visible() per distinct term, so a term that several tokens match walks its postings
  // once: the listing costs at most one pass over the postings of the matched terms, which the
  // scoring below walks in full anyway.
  std::map<std::string, bool, std::less<>> visible;
  const auto may_list = [&](const std::string& term) {
    if (listed == ListedTerms::kAll) return true;
    auto it = visible.find(term);
    if (it == visible.end()) {
      it = visible.emplace(term, term_is_visible(index, candidates, term, base)).first;
    }
    return it->second;
  };
  for (const std::string& token : tokens) {
    const std::vector<FuzzyMatch> matches = fuzzy_match_term(index, token, threshold);
    std::vector<std::string>& named = result.fuzzy_matches[token];
    named.clear();
    // The cap counts listed terms only, so a hidden term neither shows nor takes a place.
    for (const FuzzyMatch& m : matches) {
      if (named.size() == kTermsPerToken) break;
      if (may_list(m.term)) named.push_back(m.term);
    }
    for (const FuzzyMatch& m : matches) {
      const auto [it, inserted] = best.try_emplace(m.term, m.score);
      if (!inserted && m.score > it->second) it->second = m.score;
    }
  }

  // (doc, score) in term order; a stable sort by doc keeps that order within each doc.
  std::vector<ScoredHit> parts;
  for (const auto& [term, score] : best) {
    const window::Postings* docs = window::find_postings(index, term);
    if (docs == nullptr) continue;
    for (DocId d : *docs) parts.push_back(ScoredHit{d, score});
  }
  std::stable_sort(parts.begin(), parts.end(),
                   [](const ScoredHit& a, const ScoredHit& b) { return a.doc_id < b.doc_id; });

  for (std::size_t i = 0; i < parts.size();) {
    const DocId d = parts[i].doc_id;
    double sum = 0.0;
    for (; i < parts.size() && parts[i].doc_id == d; ++i) sum += parts[i].score;
    if (d < base || d - base >= candidates.size()) continue;
    const SalienceCandidate& c = candidates[d - base];
    if (c.hidden) continue;
    if (session_id.has_value() && c.session_id != *session_id) continue;
    result.hits.push_back(ScoredHit{d, sum});
  }
  std::stable_sort(result.hits.begin(), result.hits.end(),
                   [](const ScoredHit& a, const ScoredHit& b) { return a.score > b.score; });

  result.total_matches = result.hits.size();
  if (limit < result.hits.size()) result.hits.resize(limit);
  result.search_time = search_time_since(start);
  return result;
}

FuzzyLookupResult no_token_result(double threshold) {
  FuzzyLookupResult result;
  result.search_time.push_back('0');
  result.threshold = threshold;
  return result;
}

bool needs_trigram_build(const window::WindowIndex& index) {
  return window::trigram_index(index).empty() && !index.inverted.empty();
}

// A character pair with its occurrence number (0 for its first), one key: 21 bits per
// character, the rest for the number, which stops at its largest value.
constexpr unsigned kCharBits = 21;
constexpr std::uint64_t kLastOccurrence = (std::uint64_t{1} << (64 - 2 * kCharBits)) - 1;

// The keys of the character pairs of `chars`, ascending, one per pair and repetition.
std::vector<std::uint64_t> numbered_pairs(std::span<const char32_t> chars) {
  std::vector<std::uint64_t> pairs;
  if (chars.size() < 2) return pairs;
  pairs.reserve(chars.size() - 1);
  for (std::size_t i = 0; i + 1 < chars.size(); ++i) {
    pairs.push_back((std::uint64_t{chars[i]} << (64 - kCharBits)) |
                    (std::uint64_t{chars[i + 1]} << (64 - 2 * kCharBits)));
  }
  std::sort(pairs.begin(), pairs.end());
  std::uint64_t occurrence = 0;
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    const std::uint64_t pair = pairs[i] & ~kLastOccurrence;
    occurrence = pair == (pairs[i - 1] & ~kLastOccurrence) ? occurrence + 1 : 0;
    pairs[i] = pair | std::min(occurrence, kLastOccurrence);
  }
  return pairs;
}

// The fewest character pairs, counted with their repetitions, that a term of `n` characters and
// one of `m` share when their edit similarity (text::edit_similarity() over the whole
// terms) reaches kVocabularyEditThreshold: each edit of the distance d spoils at most two pairs
// of the longer term. Past the largest d that still reaches it, nothing is left to share; the
// caller also sees the lengths that cannot score at all through the matcher. Never 0 for
// lengths that can score, so a term sharing no pair is never one of the matches.
std::size_t pairs_needed(std::size_t n, std::size_t m) {
  const auto max = static_cast<std::size_t>(std::floor(0.6 * static_cast<double>(std::min(n, m))));
  if (max == 0) return std::numeric_limits<std::size_t>::max();
  const auto reaches = [max](std::size_t d) {
    return 1.0 - static_cast<double>(d) / static_cast<double>(max) >= kVocabularyEditThreshold;
  };
  auto d = static_cast<std::size_t>(
      std::floor((1.0 - kVocabularyEditThreshold) * static_cast<double>(max)));
  while (d < max && reaches(d + 1)) ++d;
  while (d > 0 && !reaches(d)) --d;
  const std::size_t longer = std::max(n, m);
  return longer > 1 + 2 * d ? longer - 1 - 2 * d : 0;
}

}  // namespace

std::vector<FuzzyMatch> fuzzy_match_term(const window::WindowIndex& index, std::string_view term,
                                         double threshold) {
  std::vector<std::string> own = text::char_trigrams(term);
  std::sort(own.begin(), own.end());
  own.erase(std::unique(own.begin(), own.end()), own.end());
  if (own.empty()) return {};

  std::vector<std::string_view> candidates;
  for (const std::string& trigram : own) {
    if (const window::TermSet* terms = window::find_trigram_terms(index, trigram)) {
      candidates.insert(candidates.end(), terms->begin(), terms->end());
    }
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::vector<FuzzyMatch> kept;
  for (std::string_view candidate : candidates) {
    const window::TrigramSet* theirs = window::find_term_trigrams(index, candidate);
    if (theirs == nullptr) continue;
    const std::size_t common = common_count(own, *theirs);
    const std::size_t either = own.size() + theirs->size() - common;
    const double jaccard =
        theirs->empty() ? 0.0 : static_cast<double>(common) / static_cast<double>(either);
    const double edit = text::edit_similarity(term, candidate, kTrigramEditCap);
    const double score = kJaccardWeight * jaccard + kEditWeight * edit;
    if (score >= threshold) kept.push_back(FuzzyMatch{std::string(candidate), score});
  }
  sort_best_first(kept);
  return kept;
}

bool term_is_visible(const window::WindowIndex& index,
                     std::span<const SalienceCandidate> candidates, std::string_view term,
                     DocId base) {
  const window::Postings* docs = window::find_postings(index, term);
  if (docs == nullptr) return false;
  // The postings ascend, so the documents the candidates describe are one run from `base` on.
  for (auto it = std::lower_bound(docs->begin(), docs->end(), base);
       it != docs->end() && *it - base < candidates.size(); ++it) {
    if (!candidates[*it - base].hidden) return true;
  }
  return false;
}

VocabularyEditMatcher::VocabularyEditMatcher(std::string_view term)
    : term_(text::to_lower(term)), term_chars_(text::char_count(term_)) {}

void VocabularyEditMatcher::offer(std::string_view key) {
  // The distance is at least the difference of the lengths, and the similarity falls as the
  // distance grows, so that difference alone can rule a key out; the same expression as the
  // similarity itself keeps the shortcut exact.
  const std::size_t key_chars = text::char_count(key);
  const auto max = static_cast<std::size_t>(
      std::floor(0.6 * static_cast<double>(std::min(term_chars_, key_chars))));
  if (max == 0) return;
  const std::size_t gap =
      term_chars_ > key_chars ? term_chars_ - key_chars : key_chars - term_chars_;
  if (gap > max) return;
  if (1.0 - static_cast<double>(gap) / static_cast<double>(max) < kVocabularyEditThreshold) return;

  const double e = text::edit_similarity(term_, key, std::max(term_.size(), key.size()));
  if (e >= kVocabularyEditThreshold) kept_.push_back(FuzzyMatch{std::string(key), e});
}

std::vector<FuzzyMatch> VocabularyEditMatcher::finish() && {
  sort_best_first(kept_);
  return std::move(kept_);
}

bool WorkBudget::spend(std::size_t units) {
  if (units > left_) {
    left_ = 0;
    return false;
  }
  left_ -= units;
  return true;
}

SimilarTermFinder::SimilarTermFinder(const window::Inverted& vocabulary) {
  terms_.reserve(vocabulary.size());
  lengths_.reserve(vocabulary.size());
  for (const auto& [term, postings] : vocabulary) {
    const std::vector<char32_t> chars = text::chars_of(term);
    const auto at = static_cast<std::uint32_t>(terms_.size());
    terms_.push_back(term);
    lengths_.push_back(static_cast<std::uint32_t>(
        std::min<std::size_t>(chars.size(), std::numeric_limits<std::uint32_t>::max())));
    std::vector<std::uint64_t> pairs = numbered_pairs(chars);
    // Numbers past the cap repeat a key: the term is listed once, which only ever lets more
    // terms through the count test.
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (const std::uint64_t pair : pairs) holders_[pair].push_back(at);
  }
  shared_.assign(terms_.size(), 0);
}

std::optional<std::vector<FuzzyMatch>> SimilarTermFinder::find(std::string_view term,
                                                               WorkBudget& budget) {
  VocabularyEditMatcher matcher(term);
  const std::vector<char32_t> chars = text::chars_of(text::to_lower(term));
  const std::size_t n = chars.size();
  const std::vector<std::uint64_t> pairs = numbered_pairs(chars);
  if (!budget.spend(pairs.size())) return std::nullopt;

  touched_.clear();
  const auto forget = [this] {
    for (const std::uint32_t at : touched_) shared_[at] = 0;
  };
  for (const std::uint64_t pair : pairs) {
    const auto it = holders_.find(pair);
    if (it == holders_.end()) continue;
    if (!budget.spend(it->second.size())) {
      forget();
      return std::nullopt;
    }
    for (const std::uint32_t at : it->second) {
      if (shared_[at]++ == 0) touched_.push_back(at);
    }
  }

  std::vector<std::uint32_t> compared;
  for (const std::uint32_t at : touched_) {
    if (shared_[at] >= pairs_needed(n, lengths_[at])) compared.push_back(at);
  }
  forget();
  // Offered in vocabulary order, as the scan offers them, so that equal scores keep its order.
  std::sort(compared.begin(), compared.end());
  for (const std::uint32_t at : compared) {
    if (!budget.spend(n * lengths_[at])) return std::nullopt;
    matcher.offer(terms_[at]);
  }
  return std::move(matcher).finish();
}

double default_fuzzy_threshold(std::string_view query) {
  const auto n = static_cast<double>(text::char_count(query));
  return std::max(0.8 - 0.02 * n, 0.4);
}

FuzzyLookupResult fuzzy_lookup(const window::WindowIndex& index,
                               std::span<const SalienceCandidate> candidates,
                               std::string_view query, std::uint64_t limit,
                               std::optional<double> threshold,
                               std::optional<std::string_view> session_id, DocId base,
                               ListedTerms listed) {
  const auto start = std::chrono::steady_clock::now();
  const double used = threshold.value_or(default_fuzzy_threshold(query));
  const std::vector<std::string> tokens = text::tokenize(query);
  if (tokens.empty()) return no_token_result(used);
  if (needs_trigram_build(index)) {
    window::WindowIndex own = index;
    window::ensure_trigram_index(own);
    return lookup(own, candidates, tokens, limit, used, session_id, base, listed, start);
  }
  return lookup(index, candidates, tokens, limit, used, session_id, base, listed, start);
}

FuzzyLookupResult fuzzy_lookup(window::WindowIndex& index,
                               std::span<const SalienceCandidate> candidates,
                               std::string_view query, std::uint64_t limit,
                               std::optional<double> threshold,
                               std::optional<std::string_view> session_id, DocId base,
                               ListedTerms listed) {
  if (text::has_token(query)) window::ensure_trigram_index(index);
  return fuzzy_lookup(std::as_const(index), candidates, query, limit, threshold, session_id, base,
                      listed);
}

FuzzyLookupResult fuzzy_lookup(window::WindowIndexSnapshot& index,
                               std::span<const SalienceCandidate> candidates,
                               std::string_view query, std::uint64_t limit,
                               std::optional<double> threshold,
                               std::optional<std::string_view> session_id, DocId base,
                               ListedTerms listed) {
  if (!index) index = window::new_shared_index();
  if (needs_trigram_build(*index) && text::has_token(query)) {
    auto own = std::make_shared<window::WindowIndex>(*index);
    window::ensure_trigram_index(*own);
    index = std::move(own);
  }
  return fuzzy_lookup(*index, candidates, query, limit, threshold, session_id, base, listed);
}

}  // namespace velk::search::window
