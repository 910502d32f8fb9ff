/*
 * Turns a query into an ordered, limited list of messages. A non-empty query is tokenized and
 * matched against the index in up to three stages, from documents holding all terms to synonyms
 * and then similar terms. The matched doc ids are resolved to candidates, filtered for visibility,
 * scored, stripped of duplicates, sorted and cut to the limit. An empty query skips matching and
 * scoring and lists the newest messages instead. Candidates travel as pointers into the caller's
 * list, so that list must stay alive and unmoved until the hits have been built.
 */
#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/time.hpp"
#include "search/text/text.hpp"
#include "search/text/tokenizer.hpp"
#include "search/window/engine.hpp"
#include "search/window/fuzzy.hpp"
#include "search/window/postings.hpp"
#include "search/window/twig_line_cache.hpp"

namespace velk::search::window {
namespace {

// A stage that finds this many documents ends the cascade.
constexpr std::size_t kAllTermsEnough = 5;
// Lower than the first stage's bound: two documents after the synonym stage still bring in similar
// terms, three do not.
constexpr std::size_t kSynonymsEnough = 3;
constexpr double kSimilarTermThreshold = 0.4;
// Counted per query term before the lists are merged, so two terms can bring in up to ten similar
// ones.
constexpr std::size_t kSimilarTermsPerTerm = 5;

// Owns nothing: the key and the synonyms view static data, so spans handed out by synonyms_of()
// stay valid for the whole run.
struct SynonymEntry {
  std::string_view key;
  std::span<const std::string_view> synonyms;
};

// Lookups compare bytes, so entries must be spelled exactly as the tokenizer emits terms; "Hund"
// finds nothing. The order within a list is the order in which expand_synonyms() appends.
constexpr std::array<std::string_view, 3> kHund = {"baloo", "balu", "pitbull"};
constexpr std::array<std::string_view, 4> kBaloo = {"balu", "hund", "pitbull", "galerie"};
constexpr std::array<std::string_view, 4> kBalu = {"baloo", "hund", "pitbull", "galerie"};
constexpr std::array<std::string_view, 3> kPitbull = {"baloo", "balu", "hund"};
constexpr std::array<std::string_view, 4> kGeld = {"fördermittel", "förderung", "funding",
                                                   "zuschuss"};
constexpr std::array<std::string_view, 4> kFoerdermittel = {"geld", "förderung", "funding",
                                                            "zuschuss"};
constexpr std::array<std::string_view, 3> kGruendung = {"startup", "business", "unternehmen"};
constexpr std::array<std::string_view, 3> kStartup = {"gründung", "business", "unternehmen"};
constexpr std::array<std::string_view, 3> kGedaechtnis = {"memory", "velk", "velko"};
constexpr std::array<std::string_view, 3> kMemory = {"gedächtnis", "velk", "velko"};
constexpr std::array<std::string_view, 3> kVelk = {"gedächtnis", "memory", "velko"};
constexpr std::array<std::string_view, 4> kFehler = {"error", "bug", "413", "problem"};
constexpr std::array<std::string_view, 4> k413 = {"fehler", "error", "upload", "nginx"};
constexpr std::array<std::string_view, 3> kUpload = {"hochladen", "413", "datei"};
constexpr std::array<std::string_view, 3> kWebseite = {"dashboard", "seite", "website"};
constexpr std::array<std::string_view, 3> kDashboard = {"webseite", "seite", "übersicht"};
constexpr std::array<std::string_view, 3> kServer = {"nginx", "gateway", "host"};
constexpr std::array<std::string_view, 3> kNginx = {"server", "webserver", "proxy"};
constexpr std::array<std::string_view, 3> kBranding = {"logo", "design", "marken"};
constexpr std::array<std::string_view, 3> kFunding = {"fördermittel", "geld", "förderung"};

// Not symmetric on purpose: some words appear only as synonyms, and synonyms are never keys
// by implication.
constexpr std::array<SynonymEntry, 20> kSynonyms = {{
    {"hund", kHund},
    {"baloo", kBaloo},
    {"balu", kBalu},
    {"pitbull", kPitbull},
    {"geld", kGeld},
    {"fördermittel", kFoerdermittel},
    {"gründung", kGruendung},
    {"startup", kStartup},
    {"gedächtnis", kGedaechtnis},
    {"memory", kMemory},
    {"velk", kVelk},
    {"fehler", kFehler},
    {"413", k413},
    {"upload", kUpload},
    {"webseite", kWebseite},
    {"dashboard", kDashboard},
    {"server", kServer},
    {"nginx", kNginx},
    {"branding", kBranding},
    {"funding", kFunding},
}};

// The duplicate key of a candidate is the text sessionId + "|" + type + "|" + content. Two
// candidates are duplicates exactly when those texts are equal (also when a "|" inside a session
// id or type splits the same text differently), so the key is compared and hashed as that text,
// without building it.
using KeyParts = std::array<std::string_view, 5>;

// The parts are views into the candidate's text and must not outlive it.
KeyParts key_parts(const SearchCandidate& c) { return {c.session_id, "|", c.type, "|", c.content}; }

std::size_t key_size(const KeyParts& parts) {
  std::size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  return n;
}

// Walks both keys in parallel, comparing the longest stretch that lies within one part on each
// side. Session "a|b" with type "x" and session "a" with type "b|x" both read "a|b|x|", so they
// match although the parts end at different places.
bool same_key_text(const KeyParts& a, const KeyParts& b) {
  std::size_t ia = 0, ib = 0, oa = 0, ob = 0;
  while (true) {
    while (ia < a.size() && oa == a[ia].size()) ++ia, oa = 0;
    while (ib < b.size() && ob == b[ib].size()) ++ib, ob = 0;
    // Finished and empty parts have been skipped by now, so an index at the end means that key's
    // text is used up. The texts are equal only if both end together.
    if (ia == a.size() || ib == b.size()) return ia == a.size() && ib == b.size();
    // At least one byte, since neither current part is used up; every round therefore moves
    // forward and the loop ends.
    const std::size_t n = std::min(a[ia].size() - oa, b[ib].size() - ob);
    if (a[ia].substr(oa, n) != b[ib].substr(ob, n)) return false;
    oa += n;
    ob += n;
  }
}

struct DuplicateKeyEqual {
  bool operator()(const SearchCandidate* a, const SearchCandidate* b) const {
    // With equal session and type lengths the separators stand at the same positions, so the
    // joined texts are equal exactly when the parts are. Only differing lengths need the walk
    // across part borders.
    if (a->session_id.size() == b->session_id.size() && a->type.size() == b->type.size()) {
      return a->content == b->content && a->session_id == b->session_id && a->type == b->type;
    }
    const KeyParts pa = key_parts(*a);
    const KeyParts pb = key_parts(*b);
    return key_size(pa) == key_size(pb) && same_key_text(pa, pb);
  }
};

// The key text's hash (duplicate_key_hash()).
struct DuplicateKeyHash {
  // Must agree with DuplicateKeyEqual: keys equal as text have to hash alike, however they are
  // split, or the map would miss duplicates.
  std::size_t operator()(const SearchCandidate* c) const { return duplicate_key_hash(*c); }
};

// Copies the candidate's texts into the hit, so the response does not depend on the candidates'
// storage. Internal context is removed here, after matching and duplicate removal have worked on
// the raw content.
SearchHit hit_of(const SearchCandidate& c) {
  SearchHit hit;
  hit.twig_id = c.twig_id;
  hit.twig_pos = c.twig_pos;
  hit.entry_hash = std::string(c.entry_hash);
  hit.session_id = std::string(c.session_id);
  hit.type = std::string(c.type);
  hit.timestamp = std::string(c.timestamp);
  hit.content = text::strip_internal_context(c.content);
  return hit;
}

// An empty parameter means "not given" and is echoed as no value rather than as an empty string.
std::optional<std::string> echo(std::string_view value) {
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// The match set of the cascade, ascending.
std::vector<DocId> cascade(const window::WindowIndex& index,
                           const std::vector<std::string>& terms) {
  std::vector<DocId> matched;
  if (!terms.empty()) {
    matched = postings::intersect_terms(index, terms);
    // Returning here keeps documents with just some of the terms out of the result. With four
    // matches the next stage runs and admits them.
    if (matched.size() >= kAllTermsEnough) return matched;
  }

  // Each term's own postings are part of this union, so documents of the first stage stay.
  const std::vector<std::string> expanded = expand_synonyms(terms);
  matched = postings::union_terms(index, expanded);
  // Without terms the union is empty too, and there is nothing to look up similar terms for.
  if (matched.size() >= kSynonymsEnough || terms.empty()) return matched;

  std::vector<std::string> similar;
  for (const std::string& term : terms) {
    const std::vector<FuzzyMatch> matches = fuzzy_match_term(index, term, kSimilarTermThreshold);
    const std::size_t n = std::min(matches.size(), kSimilarTermsPerTerm);
    for (std::size_t i = 0; i < n; ++i) similar.push_back(matches[i].term);
  }
  // Two query terms can share a similar term; dropping repeats avoids reading its postings twice.
  std::sort(similar.begin(), similar.end());
  similar.erase(std::unique(similar.begin(), similar.end()), similar.end());
  // Adds to the synonym stage's result instead of replacing it. Both inputs come from
  // union_terms(), which gives the ascending, repeat-free lists unite() needs.
  return postings::unite(matched, postings::union_terms(index, similar));
}

// Applies the type filter but neither session nor time bounds, and keeps duplicates. The session
// is still echoed in the response.
RecallResponse list_newest(std::span<const SearchCandidate> candidates,
                           const RecallParams& params) {
  std::vector<const SearchCandidate*> rows;
  rows.reserve(candidates.size());
  for (const SearchCandidate& c : candidates) {
    if (!c.deleted && !c.restricted) rows.push_back(&c);
  }
  if (!params.type.empty()) {
    // Without a query "all" and "full" are ordinary type names, and no name admits nothing.
    const std::vector<std::string_view> allowed = split_types(params.type);
    std::erase_if(rows, [&](const SearchCandidate* c) {
      return std::find(allowed.begin(), allowed.end(), c->type) == allowed.end();
    });
  }

  RecallResponse out = empty_recall_response(params);
  // Counted before the limit, so a limit of 0 returns no messages but still reports the total.
  out.total_matches = rows.size();
  sort_newest_first(rows);
  // The minimum is taken in 64 bits, so a huge limit is not truncated first; the result never
  // exceeds the row count and fits the cast.
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(params.limit, rows.size()));
  out.messages.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.messages.push_back(hit_of(*rows[i]));
  out.count = out.messages.size();
  return out;
}

}  // namespace

std::size_t duplicate_key_hash(const SearchCandidate& candidate) noexcept {
  // Every byte counts: a hash of the key's first and last bytes only was one value for all the
  // messages of a session whose contents differ only in the middle (templated turns), and the
  // duplicate map then compared each with every one before it under the core's read lock. An
  // ordinary key is joined on the stack and hashed words at a time; a longer one, byte by byte.
  // Equal keys are equally long, so both take the same way.
  const KeyParts parts = key_parts(candidate);
  // Left uninitialized: exactly `size` bytes are written below and only those are hashed.
  std::array<char, 1024> joined;
  const std::size_t size = key_size(parts);
  // A key of exactly 1024 bytes still fits the buffer; from 1025 on the fingerprint is used.
  if (size > joined.size()) {
    return recall_key_fingerprint(candidate.session_id, candidate.type, candidate.content);
  }
  char* at = joined.data();
  for (std::string_view part : parts) at = std::copy(part.begin(), part.end(), at);
  return std::hash<std::string_view>{}(std::string_view(joined.data(), size));
}

std::span<const std::string_view> synonyms_of(std::string_view term) {
  for (const SynonymEntry& entry : kSynonyms) {
    if (entry.key == term) return entry.synonyms;
  }
  return {};
}

// Looks up the input terms only, never the appended words, so expansion stays one step deep. For
// "velk", "memory" the first adds "gedächtnis" and "velko" and skips "memory", already present;
// the second then adds nothing. Repeats in the input stay.
std::vector<std::string> expand_synonyms(std::span<const std::string> terms) {
  std::vector<std::string> out(terms.begin(), terms.end());
  for (const std::string& term : terms) {
    for (std::string_view synonym : synonyms_of(term)) {
      if (std::find(out.begin(), out.end(), synonym) == out.end()) out.emplace_back(synonym);
    }
  }
  return out;
}

// A timestamp that does not parse counts as 0, the epoch: a `from` of 1 excludes it, a `to` of 0
// admits it.
std::int64_t candidate_time_ms(const SearchCandidate& candidate) {
  return timeutil::parse_rfc3339_ms(candidate.timestamp).value_or(0);
}

bool is_visible(const SearchCandidate& candidate, const RecallParams& params) {
  if (candidate.deleted || candidate.restricted) return false;
  if (!params.session_id.empty() && candidate.session_id != params.session_id) return false;
  // Timestamps are parsed only when a bound is set. Both bounds are inclusive.
  if (params.from.has_value() || params.to.has_value()) {
    const std::int64_t t = candidate_time_ms(candidate);
    if (params.from.has_value() && t < *params.from) return false;
    if (params.to.has_value() && t > *params.to) return false;
  }
  return true;
}

// Prepares lookup by doc id in one of two ways: by plain offset when ids rise by one from the
// first candidate, otherwise through a sorted table of id and position. The span is kept, not
// copied, so the candidates must outlive this object.
CandidatesByDoc::CandidatesByDoc(std::span<const SearchCandidate> candidates)
    : candidates_(candidates) {
  if (candidates.empty()) return;
  base_ = candidates.front().doc_id;
  contiguous_ = true;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Ids 10, 11, 12 pass with offsets 0, 1, 2; ids 10, 12 fail at i = 1, where the offset is 2. A
    // repeated id fails as well, so the offset path never has to choose between duplicates.
    if (candidates[i].doc_id - base_ != i || candidates[i].doc_id < base_) {
      contiguous_ = false;
      break;
    }
  }
  if (contiguous_) return;

  sorted_.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) sorted_.emplace_back(candidates[i].doc_id, i);
  // Pairs order by id, then position, which puts the latest of equal ids last; the loop below
  // relies on that. From (12, 2) and (12, 13) it keeps (12, 13).
  std::sort(sorted_.begin(), sorted_.end());
  // Of equal doc ids keep the last position: the later candidate stands for the doc id.
  std::vector<std::pair<DocId, std::size_t>> unique;
  unique.reserve(sorted_.size());
  for (const auto& entry : sorted_) {
    if (!unique.empty() && unique.back().first == entry.first) {
      unique.back() = entry;
    } else {
      unique.push_back(entry);
    }
  }
  sorted_ = std::move(unique);
}

const SearchCandidate* CandidatesByDoc::find(DocId doc_id) const {
  if (contiguous_) {
    // The lower bound is tested first, so the subtraction is never used for an id below the base.
    if (doc_id < base_ || doc_id - base_ >= candidates_.size()) return nullptr;
    return &candidates_[doc_id - base_];
  }
  const auto it =
      std::lower_bound(sorted_.begin(), sorted_.end(), doc_id,
                       [](const std::pair<DocId, std::size_t>& e, DocId d) { return e.first < d; });
  if (it == sorted_.end() || it->first != doc_id) return nullptr;
  return &candidates_[it->second];
}

// Moves `pos` past the returned document, so repeated calls with the same `pos` yield the visible
// candidates in the order of `matched`. Doc ids without a candidate are skipped; null means the
// end is reached.
const SearchCandidate* next_visible_candidate(std::span<const DocId> matched, std::size_t& pos,
                                              const CandidatesByDoc& by_doc,
                                              const RecallParams& params) {
  while (pos < matched.size()) {
    const SearchCandidate* c = by_doc.find(matched[pos++]);
    if (c != nullptr && is_visible(*c, params)) return c;
  }
  return nullptr;
}

RecallResponse empty_recall_response(const RecallParams& params) {
  RecallResponse out;
  out.query = std::string(params.query);
  out.session_id = echo(params.session_id);
  out.type = echo(params.type);
  return out;
}

RecallResponse score_and_answer_recall(std::span<const SearchCandidate* const> visible,
                                       const RecallParams& params) {
  // No filter reaches the scoring as an empty span. Unlike in the listing, a type of "all", "full"
  // or just commas and blanks does not restrict the result here.
  const std::optional<std::vector<std::string_view>> allowed = recall_type_filter(params.type);
  std::vector<ScoredCandidate> scored;
  scored.reserve(visible.size());
  for (const ScoredCandidate& s :
       score_candidates_typed(visible, allowed ? std::span<const std::string_view>(*allowed)
                                               : std::span<const std::string_view>())) {
    scored.push_back(s);
  }
  return answer_recall(scored, params);
}

// Keeps one candidate per duplicate key, then sorts and cuts to the limit. The total therefore
// counts distinct keys, not scored candidates.
RecallResponse answer_recall(std::span<const ScoredCandidate> scored, const RecallParams& params) {
  std::unordered_map<const SearchCandidate*, std::size_t, DuplicateKeyHash, DuplicateKeyEqual>
      slot_of;
  slot_of.reserve(scored.size());
  std::vector<ScoredCandidate> kept;
  kept.reserve(scored.size());
  for (const ScoredCandidate& s : scored) {
    // kept.size() is the position the candidate gets if its key is new; for a known key the stored
    // position leads to the current holder.
    const auto [it, inserted] = slot_of.try_emplace(s.candidate, kept.size());
    if (inserted) {
      kept.push_back(s);
      continue;
    }
    ScoredCandidate& current = kept[it->second];
    const bool higher = s.score > current.score;
    const bool equal = !higher && !(s.score < current.score);
    // The higher score wins, then the later timestamp, compared as text; on a full tie the later
    // one in the input replaces the holder. The map still points to the first candidate, which is
    // fine because its key text is the same.
    if (higher || (equal && s.candidate->timestamp >= current.candidate->timestamp)) current = s;
  }

  RecallResponse out = empty_recall_response(params);
  out.total_matches = kept.size();
  // Must follow the loop: sorting moves the elements, and the positions in slot_of no longer
  // apply.
  sort_hits(kept);
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(params.limit, kept.size()));
  out.messages.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.messages.push_back(hit_of(*kept[i].candidate));
  out.count = out.messages.size();
  return out;
}

RecallResponse search(const window::WindowIndex& index, std::span<const SearchCandidate> candidates,
                      const RecallParams& params) {
  // Only a truly empty query lists messages. A query of blanks goes through the cascade, yields no
  // terms and matches nothing.
  if (params.query.empty()) return list_newest(candidates, params);

  const std::vector<DocId> matched = recall_matches(index, params.query);
  return search_matches(matched, candidates, params);
}

// The similar-term stage finds nothing unless the index has its trigram maps built beforehand; the
// other stages work without them.
std::vector<DocId> recall_matches(const window::WindowIndex& index, std::string_view query) {
  return cascade(index, text::tokenize(query));
}

// Second half of search(), for a match set already at hand. Session, time, type and limit are
// applied here, so one match set can serve different parameters for the same query.
RecallResponse search_matches(std::span<const DocId> matched,
                              std::span<const SearchCandidate> candidates,
                              const RecallParams& params) {
  if (matched.empty()) return empty_recall_response(params);

  const CandidatesByDoc by_doc(candidates);
  std::vector<const SearchCandidate*> visible;
  std::size_t pos = 0;
  while (const SearchCandidate* c = next_visible_candidate(matched, pos, by_doc, params)) {
    visible.push_back(c);
  }

  return score_and_answer_recall(visible, params);
}

}  // namespace velk::search::window
