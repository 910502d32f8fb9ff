#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "search/full/index.hpp"
#include "search/window/engine.hpp"
#include "search/window/twig_line_cache.hpp"

namespace velk::search::full {

// Full-index search (GET /full/search)

// The scratch tags (scratch::SharedVector) of the per-match lists of the full-history reads:
// match_all_terms(), the recall's cascade and doc_places() take their lists' room from the
// process's scratch under the first two, and a caller done with a list, or with a list of window
// candidates made under the third, gives it back by adopting it into a SharedVector of its tag.
// For a term in most of a large core's messages each is hundreds of KiB to MiBs.
struct MatchedDocsScratch;
struct MatchedPlacesScratch;
struct WindowCandidatesScratch;

// The documents of `inverted` holding every token of `query` (text::tokenize, repeats
// kept) longer than two characters, ascending. Empty when there is no such token or one of them
// is not in `inverted`.
[[nodiscard]] std::vector<window::DocId> match_all_terms(const window::Inverted& inverted,
                                                         std::string_view query);

// Keeps those of `docs` that `other` holds too, in place and in the number
// std::set_intersection gives; both ascending. Pure.
void keep_common(std::vector<window::DocId>& docs, std::span<const window::DocId> other);

// The twig place of each of `docs`, ascending: its entry in `locations`, else doc id / 2048,
// doc id % 2048. Pure.
[[nodiscard]] std::vector<window::DiskDocLocation> doc_places(const window::DocLocations& locations,
                                                              std::span<const window::DocId> docs);

// The score of a full-index hit of `type` whose indexable text has `length_term`
// (window::DerivedText): (length_term + role weight) rounded to four decimals, halves away from
// zero. Pure.
[[nodiscard]] double full_hit_score(double length_term, std::string_view type);

// The documents of a full-index search (match_all_terms()) and their places (doc_places()), in
// the same order.
struct FullSearchMatches {
  std::vector<window::DocId> docs;
  std::vector<window::DiskDocLocation> places;
};

struct FullSearchInput {
  // The core's resident full index; inverted and doc_locations are read.
  full::FullIndexSnapshot index;
  // The search text, unchanged.
  std::string query;
  std::uint64_t limit = 10;
  // The core's twig directory.
  std::filesystem::path twig_dir;
  // The core's window in window order, as views: twig_id, twig_pos (a record lacking either is
  // passed over), type, content, entry_hash and, when kept, derived are read. The caller keeps
  // the records they point into alive until the search has returned. With `matches`, the window
  // records at the places of the matches are enough, in window order.
  std::vector<window::SearchCandidate> window;
  // Empty, or full_hit_score() of each record of `window`, taken by a caller that had the
  // records' derived texts at hand: their contents are then not read.
  std::vector<double> window_scores;
  // match_all_terms() of `query` over `index` with their places, when the caller has found them
  // already (to pass only the window records it needs).
  std::optional<FullSearchMatches> matches;
  // The core's deleted and restricted entry hashes. Never null.
  window::EntryHashSetSnapshot deleted = window::no_entry_hashes();
  window::EntryHashSetSnapshot restricted = window::no_entry_hashes();
  // What earlier searches learnt of the twig lines; null reads every needed file whole.
  window::TwigLineCache* twig_cache = &window::shared_twig_line_cache();
};

struct FullSearchResult {
  // Best first, at most `limit`; equal scores by ascending doc id.
  std::vector<window::ScoredHit> hits;
  // format_search_time() of the whole call, or "0" when the query yields no token.
  std::string search_time;
  // Number of hits before the limit.
  std::uint64_t total = 0;

  friend bool operator==(const FullSearchResult&, const FullSearchResult&) = default;
};

// The full-index search, blocking. Each match_all_terms() document is located by doc_locations
// (else at doc id / 2048, doc id % 2048) and read from the window message at that place (the
// later of two at one place), else from that line of its twig file: each needed file is read at
// most once per call and only the lines a candidate needs are parsed, and with a twig cache a
// file unchanged since an earlier search is not read for lines that search derived (the answer
// is the same as without it); a file that cannot be read or is not UTF-8, a place past its last
// line, a blank line or one that is not JSON drops the candidate. From a line: the string "type"
// (else "unknown"), "content" and "entryHash" (else empty). A candidate whose entry hash is deleted
// or restricted is dropped. Score: (length term of indexable_lower(content) + role weight) rounded
// to four decimals, halves away from zero. Never fails.
[[nodiscard]] FullSearchResult search_full_index_blocking(const FullSearchInput& input);

// search_full_index_blocking() on the blocking pool; when the pool cannot run it, on the calling
// thread. Never fails.
boost::asio::awaitable<FullSearchResult> search_full_index(FullSearchInput input);

}  // namespace velk::search::full
