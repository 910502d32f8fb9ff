/*
 * Finds and ranks the messages that hold the words of a query, scoring each by a weight for its
 * type plus a capped length term. For a window in memory, rank_salience() intersects the postings
 * and passes each document to salience_score(), which adds a bonus for the whole phrase. For the
 * full index, match_all_terms() and doc_places() give parallel lists of documents and places, and
 * search_full_index_blocking() scores each from the window or through TwigScorer, one file at a
 * time. Document lists have to ascend, because the intersections and lookups only walk forward.
 */
#include "search/engine.hpp"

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
#include "search/postings.hpp"
#include "search/text.hpp"
#include "search/tokenizer.hpp"
#include "search/twig_line_cache.hpp"
#include "twig/twig.hpp"

namespace velk::search::engine {
namespace {

// Reached at 148 characters, since ln(149) is about 5.004; 147 characters still give 4.9972.
// Longer texts gain nothing more.
constexpr double kLengthTermCap = 5.0;
// Role and length together come to at most 3 + 5 = 8, so a message with the whole query ranks
// above one that only holds its words.
constexpr double kWholeQueryBonus = 100.0;
constexpr double kSalienceScale = 10000.0;

// The derived text of a candidate: the caller's cached copy, or one made into `scratch`.
const DerivedText& derived_of(const DerivedText* cached, std::string_view content,
                              DerivedText& scratch) {
  // The result refers either to the cached copy or to `scratch`, so the caller must keep `scratch`
  // alive while using it. A cached copy is not compared with the content.
  if (cached != nullptr) return *cached;
  scratch = derive_text(content);
  return scratch;
}

bool contains_type(std::span<const std::string_view> allowed, std::string_view type) {
  return std::find(allowed.begin(), allowed.end(), type) != allowed.end();
}

}  // namespace

// The match is exact, so "User" weighs nothing, like an unknown type. Weight 0 ranks a message
// lower but does not exclude it.
double role_weight(std::string_view type) {
  if (type == "user") return 3.0;
  if (type == "assistant") return 2.0;
  if (type == "thinking") return 1.0;
  return 0.0;
}

// Counts characters and not bytes, so "äöü" gives ln(4). The added 1 keeps empty text at 0 instead
// of minus infinity.
double length_term(std::string_view lowered) {
  const auto n = static_cast<double>(tokenizer::char_count(lowered));
  return std::min(std::log(1.0 + n), kLengthTermCap);
}

std::string indexable_lower(std::string_view content) {
  if (content.empty()) return {};
  return tokenizer::to_lower(tokenizer::extract_indexable_text(content));
}

// The length comes from the extracted, lowercased text, so JSON around a turn's text does not
// raise the score. "Hallo Welt" has 10 characters and gives ln(11).
DerivedText derive_text(std::string_view content) {
  DerivedText out;
  out.indexable_lower = indexable_lower(content);
  out.length_term = length_term(out.indexable_lower);
  return out;
}

std::string format_search_time(std::chrono::nanoseconds elapsed) {
  // Seconds and remainder are converted apart: 1,234,560,000 ns is 1 s and 234,560,000 ns, printed
  // as "1234.56" milliseconds.
  const std::int64_t total = elapsed.count();
  const std::int64_t seconds = total / 1'000'000'000;
  const std::int64_t nanos = total % 1'000'000'000;
  const double ms =
      (static_cast<double>(seconds) + static_cast<double>(nanos) / 1'000'000'000.0) * 1000.0;
  return fmt::format("{:.2f}", ms);
}

std::string search_time_since(std::chrono::steady_clock::time_point start) {
  return format_search_time(std::chrono::steady_clock::now() - start);
}

// The result is searched as one substring, so an outer space left in place would miss a phrase at
// the very start or end of a message.
std::string prepare_salience_query(std::string_view query) {
  const std::string lowered = indexable_lower(query);
  return std::string(velk::text::trim(lowered));
}

std::optional<ScoredHit> salience_score(std::span<const SalienceCandidate> candidates, DocId base,
                                        std::string_view q, DocId doc_id) {
  // The lower bound is tested first, so the subtraction cannot fall below zero. With base 108 and
  // two candidates, 108 and 109 pass while 107 and 110 give no hit.
  if (doc_id < base || doc_id - base >= candidates.size()) return std::nullopt;
  const SalienceCandidate& c = candidates[doc_id - base];
  if (c.hidden) return std::nullopt;

  DerivedText scratch;
  const DerivedText& text = derived_of(c.derived, c.content.value_or(std::string_view()), scratch);
  const double w = role_weight(c.type);
  // An empty query would be found in every text at position 0, so it is ruled out before the
  // search.
  const double bonus =
      !q.empty() && text.indexable_lower.find(q) != std::string::npos ? kWholeQueryBonus : 0.0;
  const double raw = text.length_term + w + bonus;
  return ScoredHit{doc_id, std::round(raw * kSalienceScale) / kSalienceScale};
}

SalienceResult rank_salience(const index::WindowIndex& index,
                             std::span<const SalienceCandidate> candidates, std::string_view query,
                             std::uint64_t limit, std::optional<std::string_view> session_id,
                             DocId base) {
  const auto start = std::chrono::steady_clock::now();
  SalienceResult result;
  const std::vector<std::string> tokens = tokenizer::tokenize(query);
  // Without tokens there is nothing to look up. The plain "0" tells this case from a measured
  // time, which has two decimals even when it is "0.00".
  if (tokens.empty()) {
    result.search_time.push_back('0');
    return result;
  }

  std::vector<DocId> matched =
      index.inverted.empty() ? std::vector<DocId>() : postings::intersect_terms(index, tokens);
  if (session_id.has_value()) {
    // The range is tested before candidates[] is read, since the index may list documents the span
    // does not cover. Without a session filter, salience_score() makes the same test.
    std::erase_if(matched, [&](DocId d) {
      return d < base || d - base >= candidates.size() ||
             candidates[d - base].session_id != *session_id;
    });
  }

  const std::string q = prepare_salience_query(query);
  result.hits.reserve(matched.size());
  for (DocId d : matched) {
    if (auto hit = salience_score(candidates, base, q, d)) result.hits.push_back(*hit);
  }
  std::stable_sort(result.hits.begin(), result.hits.end(),
                   [](const ScoredHit& a, const ScoredHit& b) { return a.score > b.score; });

  // Counted after hidden and uncovered documents have dropped out but before the limit cuts the
  // list, so a limit of 0 still reports the matches.
  result.total_matches = result.hits.size();
  if (limit < result.hits.size()) result.hits.resize(limit);
  result.search_time = search_time_since(start);
  return result;
}

double candidate_score(const SearchCandidate& candidate) {
  DerivedText scratch;
  const DerivedText& text = derived_of(candidate.derived, candidate.content, scratch);
  return role_weight(candidate.type) + text.length_term;
}

// Keeps only views of both lists, so the lists and the candidates they point to must stay alive
// until the last next().
ScoredCandidates::ScoredCandidates(std::span<const SearchCandidate* const> candidates,
                                   std::span<const std::string_view> allowed_types)
    : candidates_(candidates), allowed_(allowed_types) {}

std::optional<ScoredCandidate> ScoredCandidates::next() {
  while (next_ < candidates_.size()) {
    // The cursor moves before the type test, so a skipped candidate is not met again and a used-up
    // list keeps returning nothing. Scoring is done one candidate per call, so a caller that stops
    // early does not pay for the rest.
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
  return ScoredCandidates(candidates, {});
}

void sort_hits(std::span<ScoredCandidate> hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScoredCandidate& a, const ScoredCandidate& b) {
                     // Two one-way comparisons leave equal scores to the timestamp, newer first.
                     // Candidates equal in both keep their given order.
                     if (a.score > b.score) return true;
                     if (b.score > a.score) return false;
                     return a.candidate->timestamp > b.candidate->timestamp;
                   });
}

void sort_newest_first(std::span<const SearchCandidate*> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SearchCandidate* a, const SearchCandidate* b) {
                     return a->timestamp > b->timestamp;
                   });
}

// The names are views into `type`, which must outlive them. Empty parts are skipped: "user,,all"
// gives user and all.
std::vector<std::string_view> split_types(std::string_view type) {
  std::vector<std::string_view> names;
  std::size_t pos = 0;
  while (true) {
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
  // These words lift the filter only as the entire parameter; within a list such as "user,all"
  // they are names like any other.
  if (type.empty() || type == "all" || type == "full") return std::nullopt;
  std::vector<std::string_view> names = split_types(type);
  if (names.empty()) return std::nullopt;
  return names;
}

namespace {

// A member of another JSON type is treated like a missing one, so a numeric content does not fail
// the line. The result points into `object` or is `otherwise`, and must not outlive them.
std::string_view string_member(const json::Value& object, std::string_view key,
                               std::string_view otherwise) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return otherwise;
  return it->get_ref<const std::string&>();
}

// Window messages and twig lines both go through here, so a message scores the same wherever it is
// read. A user message "Hund" gives ln(5) + 3 = 4.6094.
double full_hit_score(double length_term, std::string_view type) {
  const double raw = length_term + role_weight(type);
  return std::round(raw * kSalienceScale) / kSalienceScale;
}

// What one twig line gives the search, with its entry hash for the exact hidden test.
struct LineRead {
  TwigLineFacts facts;
  std::string entry_hash;
};

LineRead read_twig_line(std::string_view line) {
  LineRead out;
  // Blank lines and lines that do not parse keep this state. Valid JSON that is no object, such as
  // [1,2], becomes a message of type "unknown" without content and scores 0.
  out.facts.state = TwigLineFacts::State::kEmpty;
  if (velk::text::trim(line).empty()) return out;
  const Result<json::Value> value = json::parse(line);
  if (!value) return out;
  std::string_view type = "unknown";
  std::string_view content;
  if (value->is_object()) {
    type = string_member(*value, "type", "unknown");
    content = string_member(*value, "content", {});
    // The hash is copied because it leaves with the result, while `type` and `content` may be
    // views into the parsed value, which ends with this function.
    out.entry_hash = std::string(string_member(*value, "entryHash", {}));
  }
  out.facts.state = TwigLineFacts::State::kMessage;
  out.facts.score = full_hit_score(derive_text(content).length_term, type);
  out.facts.hash_fingerprint = twig_hash_fingerprint(out.entry_hash);
  return out;
}

// A candidate to be read from its twig line.
struct TwigNeed {
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
  DocId doc_id = 0;
};

// The candidates of one twig file, scored into `hits` or dropped. With a cache, a file whose
// identity matches its stored facts is not read: only lines never derived before, or whose
// entry hash may be hidden, are read by their stored span. Anything unexpected on that road (the
// file replaced meanwhile, a short read) falls back to reading the whole file, which is always
// the answer a search without cache gives.
class TwigScorer {
 public:
  TwigScorer(const std::filesystem::path& dir, TwigLineCache* cache, HiddenHashes& hidden,
             std::vector<ScoredHit>& hits)
      : dir_(dir), cache_(cache), hidden_(hidden), hits_(hits) {}

  void score(std::uint64_t twig_id, std::span<const TwigNeed> needs) {
    const std::string name = twig::file_name(twig_id);
    const std::filesystem::path path = dir_ / name;
    if (cache_ == nullptr) {
      score_from_file(path, needs, std::nullopt, {});
      return;
    }
    // The directory once per search: each file is then found by its name alone.
    if (!dir_looked_up_) {
      dir_handle_ = cache_->directory(dir_);
      dir_looked_up_ = true;
    }
    // Read before the file is looked at and handed to store() with the facts. A later reading
    // could make a file that changed in between look settled.
    const std::chrono::nanoseconds clock = TwigLineCache::coarse_now();
    const std::optional<TwigFileIdentity> identity =
        dir_handle_ ? cache_->identity(dir_, dir_handle_, name, path.native())
                    : stat_twig_file(path);
    // What stat() cannot see, a read cannot open: the candidates are dropped.
    if (!identity) return;
    if (const std::shared_ptr<const TwigFileFacts> facts = cache_->find(path.native(), *identity)) {
      // On false the hit list is back to where it was, so the full read below starts over without
      // duplicates.
      if (score_from_facts(path, name, *facts, needs, clock)) return;
    }
    score_from_file(path, needs, identity, clock);
  }

 private:
  void add_line(DocId doc_id, const LineRead& line) {
    if (line.facts.state != TwigLineFacts::State::kMessage || hidden_.contains(line.entry_hash)) {
      return;
    }
    hits_.push_back(ScoredHit{doc_id, line.facts.score});
  }

  bool score_from_facts(const std::filesystem::path& path, const std::string& name,
                        const TwigFileFacts& facts, std::span<const TwigNeed> needs,
                        std::chrono::nanoseconds clock) {
    if (!facts.readable) return true;
    // Marks where this file's hits begin, so that a failure halfway takes back these and leaves
    // the hits of earlier files.
    const std::size_t first_hit = hits_.size();
    std::vector<const TwigNeed*> to_read;
    for (const TwigNeed& need : needs) {
      if (need.twig_pos >= facts.spans.size()) continue;
      const TwigLineFacts& line = facts.facts[need.twig_pos];
      if (line.state == TwigLineFacts::State::kUnknown ||
          (line.state == TwigLineFacts::State::kMessage &&
           hidden_.may_contain(line.hash_fingerprint))) {
        // A fingerprint can only say that a hash may be hidden. Such a line is read for its full
        // hash even though its score is already known.
        to_read.push_back(&need);
      } else if (line.state == TwigLineFacts::State::kMessage) {
        hits_.push_back(ScoredHit{need.doc_id, line.score});
      }
    }
    if (to_read.empty()) return true;

    // The file the stat() just found, held open across searches.
    const std::shared_ptr<const OpenTwigHandle> file =
        cache_->open_file(dir_handle_.get(), path.native(), name, facts.identity);
    if (!file) {
      hits_.resize(first_hit);
      return false;
    }
    const int fd = file->fd();
    std::shared_ptr<TwigFileFacts> learnt;
    std::string buffer;
    for (const TwigNeed* need : to_read) {
      const TwigLineSpan span = facts.spans[need->twig_pos];
      buffer.resize(span.length);
      if (!pread_all(fd, buffer, span.offset)) {
        hits_.resize(first_hit);
        return false;
      }
      const LineRead line = read_twig_line(buffer);
      add_line(need->doc_id, line);
      // The stored facts are shared and constant, so the first newly derived line makes a copy and
      // later ones are added to it. A line read only for its hash causes no copy.
      if (facts.facts[need->twig_pos].state == TwigLineFacts::State::kUnknown) {
        if (!learnt) learnt = std::make_shared<TwigFileFacts>(facts);
        learnt->facts[need->twig_pos] = line.facts;
      }
    }
    if (learnt) cache_->store(path.native(), std::move(learnt), clock);
    return true;
  }

  void score_from_file(const std::filesystem::path& path, std::span<const TwigNeed> needs,
                       std::optional<TwigFileIdentity> identity, std::chrono::nanoseconds clock) {
    Result<std::optional<std::string>> bytes = fs::read_file_if_exists(path);
    if (!bytes || !*bytes) return;
    WholeTwigFile file = whole_twig_file(**bytes, identity);
    for (const TwigNeed& need : needs) {
      if (need.twig_pos >= file.lines.size()) continue;
      const LineRead line = read_twig_line(file.lines[need.twig_pos]);
      add_line(need.doc_id, line);
      file.facts->facts[need.twig_pos] = line.facts;
    }
    // Without a cache score() passes no identity, and this line relies on whole_twig_file() not
    // calling such a file cacheable, because cache_ is null then.
    if (file.cacheable) cache_->store(path.native(), std::move(file.facts), clock);
  }

  const std::filesystem::path& dir_;
  TwigLineCache* cache_;
  HiddenHashes& hidden_;
  std::vector<ScoredHit>& hits_;
  // `dir_` held open, once looked up; null when it could not be.
  std::shared_ptr<const OpenTwigHandle> dir_handle_;
  bool dir_looked_up_ = false;
};

}  // namespace

std::vector<index::DiskDocLocation> doc_places(const index::DocLocations& locations,
                                               std::span<const DocId> docs) {
  std::vector<index::DiskDocLocation> places =
      scratch::SharedVector<index::DiskDocLocation, MatchedPlacesScratch>().release();
  places.reserve(docs.size());
  // Both the documents and doc_locations ascend, so many documents walk the map once instead
  // of searching it for each.
  const bool walk = docs.size() * 16 > locations.size();
  // With 1000 locations, 63 documents walk the map (63 * 16 = 1008) and 62 are looked up singly.
  // The iterator does not move back, so a document out of order would miss its entry.
  auto next_location = locations.begin();
  for (const DocId doc_id : docs) {
    index::DiskDocLocation place{doc_id / twig::kTwigCapacity, doc_id % twig::kTwigCapacity};
    auto it = locations.end();
    if (walk) {
      while (next_location != locations.end() && next_location->first < doc_id) ++next_location;
      if (next_location != locations.end() && next_location->first == doc_id) it = next_location;
    } else {
      it = locations.find(doc_id);
    }
    if (it != locations.end()) place = it->second;
    places.push_back(place);
  }
  return places;
}

// Both lists must ascend. {1, 2, 5} and {2, 5, 9} leave {2, 5}; once `other` is used up, the rest
// of `docs` cannot match and is erased.
void keep_common(std::vector<DocId>& docs, std::span<const DocId> other) {
  // The kept ones are written over those already read: never ahead of the reading.
  auto out = docs.begin();
  auto next = other.begin();
  for (auto it = docs.begin(); it != docs.end() && next != other.end(); ++it) {
    while (next != other.end() && *next < *it) ++next;
    if (next != other.end() && *next == *it) {
      *out++ = *it;
      ++next;
    }
  }
  docs.erase(out, docs.end());
}

std::vector<DocId> match_all_terms(const index::Inverted& inverted, std::string_view query) {
  std::vector<DocId> matched = scratch::SharedVector<DocId, MatchedDocsScratch>().release();
  bool first = true;
  for (const std::string& token : tokenizer::tokenize(query)) {
    // Words of one or two characters are ignored rather than required, so they cannot empty the
    // result.
    if (tokenizer::char_count(token) <= 2) continue;
    const auto it = inverted.find(token);
    if (it == inverted.end()) {
      matched.clear();
      return matched;
    }
    // The first list is copied and later ones only shrink it, so the result stays ascending. The
    // flag is needed because an empty list cannot tell "nothing yet" from "nothing left".
    if (first) {
      matched.assign(it->second.begin(), it->second.end());
      first = false;
      continue;
    }
    keep_common(matched, it->second);
    if (matched.empty()) return matched;
  }
  return matched;
}

FullSearchResult search_full_index_blocking(const FullSearchInput& input) {
  const auto start = std::chrono::steady_clock::now();
  FullSearchResult result;
  if (!tokenizer::has_token(input.query)) {
    result.search_time.push_back('0');
    return result;
  }
  FullSearchMatches found;
  if (!input.matches) {
    // A named empty map makes both branches of the conditional lvalues, so the real location map
    // is passed on without a copy.
    static const index::DocLocations kNoLocations;
    if (input.index) found.docs = match_all_terms(input.index->inverted, input.query);
    found.places = doc_places(input.index ? input.index->doc_locations : kNoLocations, found.docs);
  }
  // Matches handed in replace the index lookup. Their docs and places must be equally long,
  // because the loop below reads both with one index.
  const std::vector<DocId>& candidates = input.matches ? input.matches->docs : found.docs;
  const std::vector<index::DiskDocLocation>& places =
      input.matches ? input.matches->places : found.places;

  // (twig id, twig position) -> the window message there, ascending by place and within one
  // place in window order, so that of two at one place the later wins.
  using Place = std::pair<std::uint64_t, std::uint64_t>;
  using PlacedMessage = std::pair<Place, const SearchCandidate*>;
  scratch::SharedVector<PlacedMessage> window_list;
  std::vector<PlacedMessage>& window = *window_list;
  window.reserve(input.window.size());
  for (const SearchCandidate& message : input.window) {
    if (!message.twig_id || !message.twig_pos) continue;
    window.emplace_back(Place(*message.twig_id, *message.twig_pos), &message);
  }
  const auto by_place = [](const PlacedMessage& a, const PlacedMessage& b) {
    return a.first < b.first;
  };
  if (!std::is_sorted(window.begin(), window.end(), by_place)) {
    std::stable_sort(window.begin(), window.end(), by_place);
  }

  HiddenHashes hidden(*input.deleted, *input.restricted);
  // The hits and the lines to read, one per candidate at most: the process's scratch.
  scratch::SharedVector<ScoredHit> hit_list;
  std::vector<ScoredHit>& hits = *hit_list;
  scratch::SharedVector<TwigNeed> need_list;
  std::vector<TwigNeed>& needs = *need_list;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const DocId doc_id = candidates[i];
    const index::DiskDocLocation place = places[i];
    if (!window.empty()) {
      const Place key(place.twig_id, place.twig_pos);
      // Lands behind the last message of this place, so the element before it is the latest one,
      // if its place is equal at all.
      const auto after = std::upper_bound(
          window.begin(), window.end(), key,
          [](const Place& k, const PlacedMessage& m) { return k < m.first; });
      if (after != window.begin() && std::prev(after)->first == key) {
        const SearchCandidate& message = *std::prev(after)->second;
        // The window decides alone: a hidden message is not looked up in its twig file, where
        // another copy of the line could still give a hit.
        if (hidden.contains(message.entry_hash)) continue;
        DerivedText scratch;
        const DerivedText& text = derived_of(message.derived, message.content, scratch);
        hits.push_back(ScoredHit{doc_id, full_hit_score(text.length_term, message.type)});
        continue;
      }
    }
    needs.push_back(TwigNeed{place.twig_id, place.twig_pos, doc_id});
  }

  if (!std::is_sorted(needs.begin(), needs.end(),
                      [](const TwigNeed& a, const TwigNeed& b) { return a.twig_id < b.twig_id; })) {
    std::stable_sort(needs.begin(), needs.end(),
                     [](const TwigNeed& a, const TwigNeed& b) { return a.twig_id < b.twig_id; });
  }
  TwigScorer scorer(input.twig_dir, input.twig_cache, hidden, hits);
  // Takes runs of equal twig ids, so that each file is scored in one call: ids 0, 0, 2 give the
  // ranges [0, 2) and [2, 3).
  for (std::size_t from = 0; from < needs.size();) {
    std::size_t to = from + 1;
    while (to < needs.size() && needs[to].twig_id == needs[from].twig_id) ++to;
    scorer.score(needs[from].twig_id, std::span<const TwigNeed>(needs).subspan(from, to - from));
    from = to;
  }

  // Best first, equal scores by ascending doc id: the order a stable sort of the ascending
  // candidates gives, whatever order the twig files were visited in.
  const auto better = [](const ScoredHit& a, const ScoredHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.doc_id < b.doc_id;
  };
  result.total = hits.size();
  const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(input.limit, hits.size()));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(kept), hits.end(),
                    better);
  result.hits.assign(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(kept));
  result.search_time = search_time_since(start);
  return result;
}

boost::asio::awaitable<FullSearchResult> search_full_index(FullSearchInput input) {
  // The job holds only a reference. `input` was taken by value, so it lives in the coroutine frame
  // until the awaited job is done.
  auto job = [&input] { return search_full_index_blocking(input); };
  try {
    FullSearchResult result = co_await rt::run_blocking(std::move(job));
    co_return result;
  } catch (...) {
    // The search has no error result; a pool that cannot take the job costs only a slower answer.
  }
  // Blocks the calling thread. `input` was not moved into the job and is still whole. This is also
  // reached when the search itself threw, and a second exception goes to the caller.
  co_return search_full_index_blocking(input);
}

}  // namespace velk::search::engine
