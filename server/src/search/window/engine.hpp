#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "search/window/entry_hash_set.hpp"
#include "search/window/index.hpp"

// The search engine over a core's window: the salience ranking of GET /search, the scorers and
// orderings that recall uses, and the recall cascade (all terms, then synonyms, then similar
// vocabulary terms). Fuzzy matching lives in search/window/fuzzy.hpp.
//
// Everything here is synchronous computation over data the caller hands in: no lock, no file,
// no log; the one exception is the full-index search at the end, which reads twig files. Candidate
// records are views: the caller keeps the records they point into (the window snapshot) alive for
// the call. Orderings are stable sorts over inputs visited in ascending doc id order, so equal
// results always come out in the same order.
namespace velk::search::window {

// ---------------------------------------------------------------------------------------------
// Score terms

// 3.0 for "user", 2.0 for "assistant", 1.0 for "thinking", 0.0 for any other text (exact,
// case-sensitive comparison).
[[nodiscard]] double role_weight(std::string_view type);

// min(ln(1 + n), 5.0), n the number of characters (Unicode scalar values) of `lowered`, which is
// already lowercased. 0.0 for the empty text; 5.0 from n = 148 on.
[[nodiscard]] double length_term(std::string_view lowered);

// The text that is scored for a content: text::extract_indexable_text(content), Unicode
// lowercased. Empty for an empty content.
[[nodiscard]] std::string indexable_lower(std::string_view content);

// What the scorers derive from one message's content, for callers that keep it beside the
// message so that a query does not derive it again for every hit.
struct DerivedText {
  // indexable_lower(content).
  std::string indexable_lower;
  // length_term(indexable_lower).
  double length_term = 0.0;

  friend bool operator==(const DerivedText&, const DerivedText&) = default;
};

[[nodiscard]] DerivedText derive_text(std::string_view content);

// The derived text of a candidate: the caller's cached copy, or one made into `scratch`.
[[nodiscard]] const DerivedText& derived_of(const DerivedText* cached, std::string_view content,
                                            DerivedText& scratch);

// Scores are rounded to four decimals: to a multiple of 1 / kSalienceScale.
inline constexpr double kSalienceScale = 10000.0;

// Elapsed milliseconds as search timings show them: (whole seconds + nanoseconds / 1e9) * 1000
// with exactly two decimals, e.g. "0.37" or "12.00".
[[nodiscard]] std::string format_search_time(std::chrono::nanoseconds elapsed);

// format_search_time(now - start) on the monotonic clock.
[[nodiscard]] std::string search_time_since(std::chrono::steady_clock::time_point start);

// ---------------------------------------------------------------------------------------------
// Salience ranking (GET /search)

// One window message as the salience ranking and the fuzzy lookup see it. A list of these is
// aligned with doc ids: record i describes the window message with doc id base + i.
struct SalienceCandidate {
  std::string_view session_id;
  std::string_view type;
  // Absent or empty counts as the empty text.
  std::optional<std::string_view> content;
  // A message that must not be answered (deleted or restricted): it keeps its position in the
  // list but never scores or matches.
  bool hidden = false;
  // derive_text(content) when the caller keeps it; derived here otherwise.
  const DerivedText* derived = nullptr;
};

// The candidate of a document that never matches.
[[nodiscard]] inline SalienceCandidate hidden_candidate() {
  SalienceCandidate c;
  c.hidden = true;
  return c;
}

// One ranked document of the searched index.
struct ScoredHit {
  DocId doc_id = 0;
  double score = 0.0;

  friend bool operator==(const ScoredHit&, const ScoredHit&) = default;
};

struct SalienceResult {
  // Best first, at most `limit` entries.
  std::vector<ScoredHit> hits;
  // format_search_time() of the whole ranking, or "0" when the query yields no token.
  std::string search_time;
  // Number of hits before the limit.
  std::uint64_t total_matches = 0;
};

// The prepared query of the salience bonus: indexable_lower(query) trimmed of white space.
[[nodiscard]] std::string prepare_salience_query(std::string_view query);

// The salience score of one document: ((length term) + (role weight) + (100.0 when `q` is not
// empty and occurs in the message's lowercased indexable text)) rounded to four decimals, halves
// away from zero. Nothing when doc_id lies outside [base, base + candidates.size()) or its
// candidate is hidden. `q` comes from prepare_salience_query().
[[nodiscard]] std::optional<ScoredHit> salience_score(std::span<const SalienceCandidate> candidates,
                                                      DocId base, std::string_view q, DocId doc_id);

// The AND search of GET /search: the documents of `index` holding every token of `query`
// (text::tokenize), restricted to `session_id` (exact) when given, scored with
// salience_score(), best first; equal scores in ascending doc id order. No token gives no hits,
// 0 matches and the time "0". Only index.inverted is read.
[[nodiscard]] SalienceResult rank_salience(const window::WindowIndex& index,
                                           std::span<const SalienceCandidate> candidates,
                                           std::string_view query, std::uint64_t limit,
                                           std::optional<std::string_view> session_id, DocId base);

// What rank_salience ranks, found before any candidate is built: the documents of index.inverted
// holding every token of the query, ascending (empty when it has no token), and when the search
// began, for its time.
struct SalienceMatches {
  // The query yields at least one token.
  bool tokens = false;
  std::vector<DocId> docs;
  std::chrono::steady_clock::time_point start;
};

// The matches of `query` in `index`, as rank_salience finds them.
[[nodiscard]] SalienceMatches salience_matches(const window::WindowIndex& index,
                                               std::string_view query);

// rank_salience over the found `matches` with one candidate per match: at_matches[i] is the
// candidate of matches.docs[i] (hidden when that document has no candidate), so that a search
// builds candidates only for the documents it ranks. The same answer as rank_salience.
[[nodiscard]] SalienceResult rank_salience_matches(const SalienceMatches& matches,
                                                   std::span<const SalienceCandidate> at_matches,
                                                   std::string_view query, std::uint64_t limit,
                                                   std::optional<std::string_view> session_id);

// ---------------------------------------------------------------------------------------------
// Candidates of recall, their scorers and orderings

// One candidate message of a recall. The window path builds one per window message (doc id =
// window start + position); the full-history path builds them from the full index's documents.
struct SearchCandidate {
  std::optional<std::uint64_t> twig_id;
  std::optional<std::uint64_t> twig_pos;
  std::string_view session_id;
  std::string_view type;
  // The stored RFC 3339 text; compared as bytes for ordering, parsed only for from/to.
  std::string_view timestamp;
  // The stored content, unchanged.
  std::string_view content;
  std::string_view entry_hash;
  DocId doc_id = 0;
  // The entry hash is among the core's deleted entries.
  bool deleted = false;
  // The entry hash is among the core's restricted entries.
  bool restricted = false;
  // derive_text(content) when the caller keeps it; derived here otherwise.
  const DerivedText* derived = nullptr;
};

// The recall handlers' name for the same record.
using RecallCandidate = SearchCandidate;

struct ScoredCandidate {
  const SearchCandidate* candidate = nullptr;
  double score = 0.0;
};

// role_weight(type) + the length term of the content's lowercased indexable text; unrounded,
// no query bonus.
[[nodiscard]] double candidate_score(const SearchCandidate& candidate);

// The lazy sequence of score_candidates_typed() and score_candidates(): each step takes the
// next candidate, skips it while a non-empty allowed set lacks its type, and yields it with
// candidate_score(). The candidates and the allowed names must outlive the sequence.
class ScoredCandidates {
 public:
  ScoredCandidates(std::span<const SearchCandidate* const> candidates,
                   std::span<const std::string_view> allowed_types);

  // The next scored candidate, or nothing at the end.
  [[nodiscard]] std::optional<ScoredCandidate> next();

  class iterator {
   public:
    using value_type = ScoredCandidate;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    explicit iterator(ScoredCandidates* owner) : owner_(owner) { ++*this; }
    const ScoredCandidate& operator*() const { return *current_; }
    const ScoredCandidate* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = owner_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) {
      return !it.current_.has_value();
    }

   private:
    ScoredCandidates* owner_ = nullptr;
    std::optional<ScoredCandidate> current_;
  };

  // Single pass: begin() starts consuming the sequence where next() left it.
  [[nodiscard]] iterator begin() { return iterator(this); }
  [[nodiscard]] std::default_sentinel_t end() const { return {}; }

 private:
  std::span<const SearchCandidate* const> candidates_;
  std::span<const std::string_view> allowed_;
  std::size_t next_ = 0;
};

// The candidates whose type is in `allowed_types` (every candidate when it is empty), in order,
// each with candidate_score().
[[nodiscard]] ScoredCandidates score_candidates_typed(
    std::span<const SearchCandidate* const> candidates,
    std::span<const std::string_view> allowed_types);

// Every candidate, in order, with candidate_score().
[[nodiscard]] ScoredCandidates score_candidates(std::span<const SearchCandidate* const> candidates);

// The recall order, stable: score descending, equal scores (neither greater) by timestamp text
// descending (bytewise; a text sorts after its own prefixes).
void sort_hits(std::span<ScoredCandidate> hits);

// Newest first, stable: timestamp text descending (bytewise).
void sort_newest_first(std::span<const SearchCandidate*> candidates);

// The allowed types of a type parameter: `type` split at every ",", each part trimmed of
// Unicode white space, empty parts dropped. Views into `type`.
[[nodiscard]] std::vector<std::string_view> split_types(std::string_view type);

// The type filter of a recall with a query: nothing (no filter) for "", "all" and "full" and
// when split_types() leaves no name; otherwise the allowed names.
[[nodiscard]] std::optional<std::vector<std::string_view>> recall_type_filter(
    std::string_view type);

// ---------------------------------------------------------------------------------------------
// Recall search (GET /recall over the window)

// The request parameters of a recall, as read by the handler. Views into the request.
struct RecallParams {
  // The recall text; the empty text lists the newest messages instead.
  std::string_view query{};
  // Restrict the matches to one session (exact); empty for every session.
  std::string_view session_id{};
  // Maximum number of hits; 0 gives none.
  std::uint64_t limit = 20;
  // A comma-separated list of message types; empty, "all" or "full" for every type.
  std::string_view type{};
  // Inclusive bounds in Unix milliseconds on the candidate's parsed timestamp.
  std::optional<std::int64_t> from{};
  std::optional<std::int64_t> to{};
};

// One returned message. Carries no score.
struct SearchHit {
  std::optional<std::uint64_t> twig_id;
  std::optional<std::uint64_t> twig_pos;
  std::string entry_hash;
  std::string session_id;
  std::string type;
  std::string timestamp;
  // The candidate's content after text::strip_internal_context().
  std::string content;
  // Always absent in recall hits.
  std::optional<std::string> from;
  std::optional<std::string> from_id;
  std::optional<std::string> pi_anchor;
  std::optional<std::string> model;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// The recall handlers' name for the same record.
using RecallMessageEntry = SearchHit;

// The answer of a recall; the handler writes it as its JSON body.
struct RecallResponse {
  std::string query;
  // Absent when the parameter was empty.
  std::optional<std::string> session_id;
  // Absent when the parameter was empty; echoed unchanged otherwise ("all" included).
  std::optional<std::string> type;
  // Number of entries in `messages`.
  std::uint64_t count = 0;
  // Number of matches before the limit.
  std::uint64_t total_matches = 0;
  std::vector<SearchHit> messages;
};

// The recall terms' synonyms, in table order, or an empty list for a text that is no key of the
// built-in table (exact comparison; keys and synonyms are lowercase).
[[nodiscard]] std::span<const std::string_view> synonyms_of(std::string_view term);

// `terms` (duplicates kept) followed by, for each input term in order that is a key of the
// table, each of its synonyms that is not yet anywhere in the output. Synonyms are not expanded
// further.
[[nodiscard]] std::vector<std::string> expand_synonyms(std::span<const std::string> terms);

// The candidate's timestamp in Unix milliseconds (fraction cut), or 0 when it does not parse.
[[nodiscard]] std::int64_t candidate_time_ms(const SearchCandidate& candidate);

// A candidate counts for a recall with a query when it is neither deleted nor restricted, the
// session parameter is empty or equal to its session, and its time (candidate_time_ms(), only
// computed when a bound is given) lies within the given bounds.
[[nodiscard]] bool is_visible(const SearchCandidate& candidate, const RecallParams& params);

// The candidates by doc id; of two candidates sharing a doc id the later one stands for it.
class CandidatesByDoc {
 public:
  explicit CandidatesByDoc(std::span<const SearchCandidate> candidates);

  // The candidate of `doc_id`, or nullptr.
  [[nodiscard]] const SearchCandidate* find(DocId doc_id) const;

 private:
  std::span<const SearchCandidate> candidates_;
  // Set when the doc ids run base, base + 1, ... in list order: the lookup is then positional.
  bool contiguous_ = false;
  DocId base_ = 0;
  // Otherwise (doc id, position), ascending by doc id, one per doc id.
  std::vector<std::pair<DocId, std::size_t>> sorted_;
};

// One step over the matched doc ids: advances `pos` past the next doc id of `matched` whose
// candidate exists and is_visible(), and returns that candidate; nullptr at the end.
[[nodiscard]] const SearchCandidate* next_visible_candidate(std::span<const DocId> matched,
                                                            std::size_t& pos,
                                                            const CandidatesByDoc& by_doc,
                                                            const RecallParams& params);

// The hash answer_recall() files a candidate's duplicate key under: that of the text sessionId +
// "|" + type + "|" + content, so equal texts hash alike however the parts split them.
[[nodiscard]] std::size_t duplicate_key_hash(const SearchCandidate& candidate) noexcept;

// The answer of a recall from its scored candidates: duplicates (same session, type and raw
// content) removed, keeping the higher score and, at equal scores, the later of two with the
// greater or equal timestamp text; the rest in the recall order, limited; each hit built from
// its candidate with its content cleaned. query, session_id and type are echoed from `params`.
// Shared by the window and the full-history recall.
[[nodiscard]] RecallResponse answer_recall(std::span<const ScoredCandidate> scored,
                                           const RecallParams& params);

// The visible candidates of a recall whose type passes recall_type_filter(params.type), scored
// and answered by answer_recall().
[[nodiscard]] RecallResponse score_and_answer_recall(
    std::span<const SearchCandidate* const> visible, const RecallParams& params);

// An answer with no hits, echoing `params`.
[[nodiscard]] RecallResponse empty_recall_response(const RecallParams& params);

// The recall over a window. With a query: the documents of `index` holding every term (used
// with 5 or more), else those of any term or synonym (used with 3 or more), else those plus the
// documents of the first five similar vocabulary terms of each term (fuzzy_match_term() with
// threshold 0.4; the caller has built the trigram maps); then the visible candidates, type
// filtered and scored, de-duplicated, ordered and limited (answer_recall()). Without a query
// (the empty text): the candidates that are neither deleted nor restricted, filtered by type
// ("all" and "full" are plain names here), newest first, limited. `candidates` in window order.
[[nodiscard]] RecallResponse search(const window::WindowIndex& index,
                                    std::span<const SearchCandidate> candidates,
                                    const RecallParams& params);

// The match set search() uses for a query that is not empty, ascending.
[[nodiscard]] std::vector<DocId> recall_matches(const window::WindowIndex& index,
                                                std::string_view query);

// search() of a query that is not empty, whose match set recall_matches() found: `candidates`
// (ascending doc ids) need hold only the matched documents, and are the only ones read.
[[nodiscard]] RecallResponse search_matches(std::span<const DocId> matched,
                                            std::span<const SearchCandidate> candidates,
                                            const RecallParams& params);

class TwigLineCache;
// The process-wide cache (search/window/twig_line_cache.hpp).
[[nodiscard]] TwigLineCache& shared_twig_line_cache();

}  // namespace velk::search::window
