/*
 * Ranks messages for salience search and for recall, and parses the recall type filter. On the
 * salience path, salience_matches() finds the doc ids that hold every query token, and
 * rank_salience_matches() scores, sorts, counts and then cuts them; rank_salience() joins the two
 * by lining candidates up with the matches. On the recall path, ScoredCandidates filters and
 * scores lazily, while ordering is a separate step in sort_hits() and sort_newest_first(). Both
 * paths share role_weight() and derived_of(), but only salience adds the whole-query bonus and
 * rounds.
 */
#include "search/window/engine.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/json.hpp"
#include "base/scratch.hpp"
#include "base/text.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"
#include "search/text/text.hpp"
#include "search/text/tokenizer.hpp"
#include "search/window/postings.hpp"
#include "search/window/twig_line_cache.hpp"
#include "twig/twig.hpp"

namespace velk::search::window {
namespace {

constexpr double kLengthTermCap = 5.0;
// Role weight and length term together reach at most 3.0 + 5.0 = 8.0, so a hit with this bonus
// outranks every hit without it.
constexpr double kWholeQueryBonus = 100.0;
bool contains_type(std::span<const std::string_view> allowed, std::string_view type) {
  return std::find(allowed.begin(), allowed.end(), type) != allowed.end();
}

}  // namespace

// The result refers to either `cached` or `scratch`, so both must outlive its use. A cached copy
// is not compared with `content`; the caller keeps the two in step.
const DerivedText& derived_of(const DerivedText* cached, std::string_view content,
                              DerivedText& scratch) {
  if (cached != nullptr) return *cached;
  scratch = derive_text(content);
  return scratch;
}

double role_weight(std::string_view type) {
  if (type == "user") return 3.0;
  if (type == "assistant") return 2.0;
  if (type == "thinking") return 1.0;
  return 0.0;
}

double length_term(std::string_view lowered) {
  const auto n = static_cast<double>(text::char_count(lowered));
  return std::min(std::log(1.0 + n), kLengthTermCap);
}

std::string indexable_lower(std::string_view content) {
  if (content.empty()) return {};
  return text::to_lower(text::extract_indexable_text(content));
}

DerivedText derive_text(std::string_view content) {
  DerivedText out;
  out.indexable_lower = indexable_lower(content);
  // Measured on the extracted, lowercased text set just above, not on the raw content.
  out.length_term = length_term(out.indexable_lower);
  return out;
}

std::string format_search_time(std::chrono::nanoseconds elapsed) {
  const std::int64_t total = elapsed.count();
  const std::int64_t seconds = total / 1'000'000'000;
  const std::int64_t nanos = total % 1'000'000'000;
  // 1,234,567,890 ns splits into 1 s and 234,567,890 ns and prints as "1234.57".
  const double ms =
      (static_cast<double>(seconds) + static_cast<double>(nanos) / 1'000'000'000.0) * 1000.0;
  return fmt::format("{:.2f}", ms);
}

std::string search_time_since(std::chrono::steady_clock::time_point start) {
  return format_search_time(std::chrono::steady_clock::now() - start);
}

std::string prepare_salience_query(std::string_view query) {
  // The query goes through the same extraction and lowercasing as the content, so the substring
  // test compares like with like.
  const std::string lowered = indexable_lower(query);
  return std::string(velk::text::trim(lowered));
}

namespace {

std::optional<ScoredHit> candidate_salience(const SalienceCandidate& c, std::string_view q,
                                            DocId doc_id) {
  if (c.hidden) return std::nullopt;

  DerivedText scratch;
  const DerivedText& text = derived_of(c.derived, c.content.value_or(std::string_view()), scratch);
  const double w = role_weight(c.type);
  // find() of an empty string succeeds at position 0, so without the first test an empty query
  // would give every message the bonus.
  const double bonus =
      !q.empty() && text.indexable_lower.find(q) != std::string::npos ? kWholeQueryBonus : 0.0;
  const double raw = text.length_term + w + bonus;
  // A "user" message of 9 characters scores ln(10) + 3.0 = 5.302585, rounded to 5.3026, or
  // 105.3026 with the bonus.
  return ScoredHit{doc_id, std::round(raw * kSalienceScale) / kSalienceScale};
}

}  // namespace

std::optional<ScoredHit> salience_score(std::span<const SalienceCandidate> candidates, DocId base,
                                        std::string_view q, DocId doc_id) {
  // The lower bound is tested first, so the subtraction never goes below zero.
  if (doc_id < base || doc_id - base >= candidates.size()) return std::nullopt;
  return candidate_salience(candidates[doc_id - base], q, doc_id);
}

SalienceMatches salience_matches(const window::WindowIndex& index, std::string_view query) {
  SalienceMatches out;
  // Taken before tokenizing, so the reported time covers matching as well as ranking.
  out.start = std::chrono::steady_clock::now();
  const std::vector<std::string> tokens = text::tokenize(query);
  out.tokens = !tokens.empty();
  // With an empty index `tokens` stays true, so the answer carries a measured time instead of "0".
  if (out.tokens && !index.inverted.empty()) out.docs = postings::intersect_terms(index, tokens);
  return out;
}

SalienceResult rank_salience_matches(const SalienceMatches& matches,
                                     std::span<const SalienceCandidate> at_matches,
                                     std::string_view query, std::uint64_t limit,
                                     std::optional<std::string_view> session_id) {
  SalienceResult result;
  if (!matches.tokens) {
    result.search_time.push_back('0');
    return result;
  }
  const std::string q = prepare_salience_query(query);
  result.hits.reserve(matches.docs.size());
  // Match and candidate are paired by position; matches beyond the end of the shorter list are
  // ignored.
  for (std::size_t i = 0; i < matches.docs.size() && i < at_matches.size(); ++i) {
    const SalienceCandidate& c = at_matches[i];
    if (session_id.has_value() && (c.hidden || c.session_id != *session_id)) continue;
    if (auto hit = candidate_salience(c, q, matches.docs[i])) result.hits.push_back(*hit);
  }
  // Matches arrive in ascending doc id order, and the stable sort keeps that order among equal
  // scores.
  std::stable_sort(result.hits.begin(), result.hits.end(),
                   [](const ScoredHit& a, const ScoredHit& b) { return a.score > b.score; });

  result.total_matches = result.hits.size();
  // The total is taken before this cut: 12 hits with limit 5 report 12. The comparison matters
  // because resize() with a larger limit would append blank hits.
  if (limit < result.hits.size()) result.hits.resize(limit);
  result.search_time = search_time_since(matches.start);
  return result;
}

SalienceResult rank_salience(const window::WindowIndex& index,
                             std::span<const SalienceCandidate> candidates, std::string_view query,
                             std::uint64_t limit, std::optional<std::string_view> session_id,
                             DocId base) {
  const SalienceMatches matches = salience_matches(index, query);
  std::vector<SalienceCandidate> at_matches;
  at_matches.reserve(matches.docs.size());
  for (const DocId d : matches.docs) {
    if (d < base || d - base >= candidates.size()) {
      // A placeholder keeps at_matches[i] aligned with matches.docs[i]; skipping the entry would
      // pair later documents with the wrong candidates. With base 100 and 3 candidates, doc 102
      // takes index 2 and doc 103 gets the placeholder.
      at_matches.push_back(hidden_candidate());
    } else {
      at_matches.push_back(candidates[d - base]);
    }
  }
  return rank_salience_matches(matches, at_matches, query, limit, session_id);
}

double candidate_score(const SearchCandidate& candidate) {
  DerivedText scratch;
  const DerivedText& text = derived_of(candidate.derived, candidate.content, scratch);
  return role_weight(candidate.type) + text.length_term;
}

ScoredCandidates::ScoredCandidates(std::span<const SearchCandidate* const> candidates,
                                   std::span<const std::string_view> allowed_types)
    : candidates_(candidates), allowed_(allowed_types) {}

std::optional<ScoredCandidate> ScoredCandidates::next() {
  while (next_ < candidates_.size()) {
    // The cursor moves before the type test, so a skipped candidate is not visited again, and its
    // text is never derived. Once the end is reached, every further call returns nothing.
    const SearchCandidate* c = candidates_[next_++];
    if (!allowed_.empty() && !contains_type(allowed_, c->type)) continue;
    return ScoredCandidate{c, candidate_score(*c)};
  }
  return std::nullopt;
}

ScoredCandidates score_candidates_typed(std::span<const SearchCandidate* const> candidates,
                                        std::span<const std::string_view> allowed_types) {
  return ScoredCandidates(candidates, allowed_types);
}

ScoredCandidates score_candidates(std::span<const SearchCandidate* const> candidates) {
  // An empty allowed list turns the type test off.
  return ScoredCandidates(candidates, {});
}

void sort_hits(std::span<ScoredCandidate> hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScoredCandidate& a, const ScoredCandidate& b) {
                     if (a.score > b.score) return true;
                     if (b.score > a.score) return false;
                     // Byte order follows time order as long as the texts share one UTC offset and
                     // precision.
                     return a.candidate->timestamp > b.candidate->timestamp;
                   });
}

void sort_newest_first(std::span<const SearchCandidate*> candidates) {
  // Only the caller's pointers are reordered; the records stay in place.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SearchCandidate* a, const SearchCandidate* b) {
                     return a->timestamp > b->timestamp;
                   });
}

std::vector<std::string_view> split_types(std::string_view type) {
  std::vector<std::string_view> names;
  std::size_t pos = 0;
  while (true) {
    // For "user, ,assistant" the parts are "user", a blank that is dropped, and "assistant". After
    // a trailing comma `pos` equals the length, which substr() accepts, giving an empty part that
    // is dropped too.
    const std::size_t comma = type.find(',', pos);
    const std::string_view part = velk::text::trim(
        type.substr(pos, comma == std::string_view::npos ? type.npos : comma - pos));
    if (!part.empty()) names.push_back(part);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return names;
}

std::optional<std::vector<std::string_view>> recall_type_filter(std::string_view type) {
  // These words lift the filter only as the whole parameter; in "all,user" both parts become plain
  // type names.
  if (type.empty() || type == "all" || type == "full") return std::nullopt;
  std::vector<std::string_view> names = split_types(type);
  // Reached by input such as "," or blanks alone.
  if (names.empty()) return std::nullopt;
  return names;
}

}  // namespace velk::search::window
