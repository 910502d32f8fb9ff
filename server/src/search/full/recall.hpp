#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "search/full/index.hpp"
#include "search/full/search.hpp"
#include "search/window/engine.hpp"

// The full-history recall: the recall cascade over a core's full search index, every match read
// back from the window when the message is still there and from its twig line otherwise.
namespace velk::search::full {

// The documents of a recall's cascade (full_recall_matches()) and their twig places
// (doc_places()), in the same order.
struct FullRecallMatches {
  std::vector<window::DocId> docs = {};
  std::vector<window::DiskDocLocation> places = {};
};

// full_recall_matches() of `query` over `index`, with the documents' places. Pure.
[[nodiscard]] FullRecallMatches find_full_recall_matches(const full::FullSearchIndex& index,
                                                         std::string_view query);

// find_full_recall_matches(), or nothing when its cascade would go through the postings of more
// than `budget` documents in all (each term's counted once per stage that reads it) or reach its
// similar-term stage: a caller runs the cheap cascades where it is and hands the others to the
// blocking pool. Pure.
[[nodiscard]] std::optional<FullRecallMatches> find_full_recall_matches_within(
    const full::FullSearchIndex& index, std::string_view query, std::size_t budget);

// The matches by twig place, for finding the matches that a window record answers.
class WindowPlaceLookup {
 public:
  // `places` must outlive the lookup.
  explicit WindowPlaceLookup(std::span<const window::DiskDocLocation> places);

  // The indexes into `places` of the matches at (twig_id, twig_pos), ascending.
  [[nodiscard]] std::span<const std::size_t> at(std::uint64_t twig_id,
                                                std::uint64_t twig_pos) const;

 private:
  std::span<const window::DiskDocLocation> places_;
  std::vector<std::size_t> by_place_;
};

// Whether `places` ascend by (twig id, position), equal neighbours allowed. Pure.
[[nodiscard]] bool places_ascend(std::span<const window::DiskDocLocation> places) noexcept;

// What the caller of records_at_places() knows of its records' order.
enum class RecordOrder {
  kAny,
  // The records ascend by (twig id, position), equal neighbours allowed.
  kAscending,
};

// The indexes of the records (`records` of them, record i at place place_of(i), a
// DiskDocLocation) that some entry of `places` names, ascending and each once, appended to
// `out`: the records for which WindowPlaceLookup finds a match. With RecordOrder::kAscending,
// which the caller vouches for, each distinct place is searched for among the records (galloping
// from where the place before it was found, when the places ascend), so the cost follows the
// places, not the records. Otherwise every record is looked at: beside the places when they
// ascend, as documents' places do unless messages were committed out of order, allocating
// nothing but `out`'s room; else through a WindowPlaceLookup.
template <class PlaceOf>
void records_at_places(std::size_t records, PlaceOf place_of,
                       std::span<const window::DiskDocLocation> places,
                       std::vector<std::size_t>& out, RecordOrder order = RecordOrder::kAny) {
  if (places.empty()) return;
  const auto key = [](const window::DiskDocLocation& p) {
    return std::pair(p.twig_id, p.twig_pos);
  };
  if (order == RecordOrder::kAscending) {
    const std::size_t first_found = out.size();
    bool places_go_back = false;
    // No record before `from` is at or above the place searched for, while the places ascend.
    std::size_t from = 0;
    for (std::size_t k = 0; k < places.size(); ++k) {
      const window::DiskDocLocation& p = places[k];
      if (k > 0 && places[k - 1] == p) continue;
      if (k > 0 && key(p) < key(places[k - 1])) {
        places_go_back = true;
        from = 0;
      }
      const auto below = [&](std::size_t i) { return key(place_of(i)) < key(p); };
      std::size_t lo = from;
      std::size_t hi = from;
      for (std::size_t step = 1; hi < records && below(hi); step *= 2) {
        lo = hi + 1;
        hi += step;
      }
      hi = std::min(hi, records);
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (below(mid)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      for (; lo < records && place_of(lo) == p; ++lo) out.push_back(lo);
      from = lo;
    }
    if (places_go_back) {
      const auto found = out.begin() + static_cast<std::ptrdiff_t>(first_found);
      std::sort(found, out.end());
      out.erase(std::unique(found, out.end()), out.end());
    }
    return;
  }
  if (!places_ascend(places)) {
    const WindowPlaceLookup lookup(places);
    for (std::size_t i = 0; i < records; ++i) {
      const window::DiskDocLocation at = place_of(i);
      if (!lookup.at(at.twig_id, at.twig_pos).empty()) out.push_back(i);
    }
    return;
  }
  const auto less = [&key](const window::DiskDocLocation& a, const window::DiskDocLocation& b) {
    return key(a) < key(b);
  };
  // The first place not below the record's, searched from the last one found while the records
  // ascend too (galloping, so that few matches among many records cost little), else anew.
  std::size_t next = 0;
  std::optional<window::DiskDocLocation> previous;
  for (std::size_t i = 0; i < records; ++i) {
    const window::DiskDocLocation at = place_of(i);
    std::size_t from = 0;
    std::size_t to = places.size();
    if (previous && !less(at, *previous)) {
      from = next;
      std::size_t step = 1;
      while (from + step < places.size() && less(places[from + step], at)) {
        from += step;
        step *= 2;
      }
      to = std::min(places.size(), from + step + 1);
    }
    next = static_cast<std::size_t>(
        std::lower_bound(places.begin() + static_cast<std::ptrdiff_t>(from),
                         places.begin() + static_cast<std::ptrdiff_t>(to), at, less) -
        places.begin());
    previous = at;
    if (next < places.size() && places[next] == at) out.push_back(i);
  }
}

struct FullRecallInput {
  // The claimed full index; inverted and doc_locations are read. Not needed with `matches`.
  full::FullIndexSnapshot index = {};
  // The core's window in window order, as views (twig_id and twig_pos set; a record lacking
  // either is passed over). Their deleted and restricted fields are the records' own flags. The
  // caller keeps the records they point into alive until the recall has returned. With
  // `matches`, the window records at the places of the matches are enough, in window order.
  std::vector<window::SearchCandidate> window = {};
  // Empty, or candidate_score() of each record of `window`, taken by a caller that had the
  // records' derived texts at hand.
  std::vector<double> window_scores = {};
  // find_full_recall_matches() of `query` over `index` when the caller has found them already.
  std::optional<FullRecallMatches> matches = {};
  // The core's deleted and restricted entry hashes. Never null.
  window::EntryHashSetSnapshot deleted = window::no_entry_hashes();
  window::EntryHashSetSnapshot restricted = window::no_entry_hashes();
  std::filesystem::path twig_dir = {};
  // The request's parameters, owned here.
  std::string query = {};
  std::string session_id = {};
  std::string type = {};
  std::uint64_t limit = 20;
  std::optional<std::int64_t> from = {};
  std::optional<std::int64_t> to = {};
  // A session-scoped key's sessions: a candidate of another session is left out before it is
  // scored, counted or limited. Absent: every session.
  std::optional<std::vector<std::string>> allowed_sessions = {};
  // What earlier searches and recalls learnt of the twig lines (shared with the full-index
  // search); null reads every needed file whole.
  window::TwigLineCache* twig_cache = &window::shared_twig_line_cache();
};

// The work units (SimilarTermFinder::find()) the similar-term stage of a recall's cascade may
// spend: some hundreds of ordinary terms over a vocabulary of a million terms, and a few hundred
// milliseconds at most.
inline constexpr std::size_t kSimilarTermBudget = std::size_t{1} << 24;

// The most distinct terms whose similar terms the cascade finds by scanning the vocabulary for
// each: laying out a SimilarTermFinder reads every vocabulary term, and costs about as much as
// two to four scans.
inline constexpr std::size_t kScannedSimilarTerms = 4;

// The documents of the cascade, ascending: those holding every term (the tokens of `query`
// longer than two characters) when there are 5 or more; else united with those of every term
// and synonym (expand_synonyms) when that gives 3 or more; else united with those of the first
// five vocabulary terms of each term by fuzzy_vocabulary_edit(). Empty without terms. Each
// distinct term's similar terms are found once: by fuzzy_vocabulary_edit() itself when there
// are at most `scanned_terms` of them, which spends nothing; otherwise through a
// SimilarTermFinder, in the order of their first appearance, within `similar_term_budget`: a
// term whose search would exceed what is left ends the stage, and the documents of the terms
// found before it are the answer. Both ways find the same terms while the budget lasts. Pure.
[[nodiscard]] std::vector<window::DocId> full_recall_matches(
    const full::FullSearchIndex& index, std::string_view query,
    std::size_t similar_term_budget = kSimilarTermBudget,
    std::size_t scanned_terms = kScannedSimilarTerms);

// The full-history recall, blocking. An empty query, or a cascade that finds nothing, answers
// no messages and totalMatches 0. Each matched document is placed by doc_locations (else at doc
// id / 2048, doc id % 2048) and read from the window record at that place (the later of two),
// its deleted and restricted marks its own flags or the sets'; else from that line of its twig
// file (an unreadable or non-UTF-8 file, a place past the end, a blank or unparsable line gives
// no candidate; an object gives its string entryHash, content, sessionId and timestamp, else "",
// and its string type, else "unknown"). The candidates that are visible (is_visible(),
// allowed_sessions) and pass the type filter (recall_type_filter()) are scored, de-duplicated,
// ordered and limited as answer_recall() does. Each needed twig file is visited at most once.
// With a twig cache, a file unchanged since an earlier recall is not read whole: the candidates
// are ranked on the recall facts stored for their lines (session id, type, timestamp, score and
// fingerprints of the entry hash and the duplicate key), and only the lines the answer holds,
// those whose entry hash may be hidden and those whose duplicate key fingerprint another
// candidate shares are read and parsed; a file that changes meanwhile makes the recall start
// again without the cache. The answer is the same as without it. Never fails.
[[nodiscard]] window::RecallResponse full_recall_blocking(const FullRecallInput& input);

// full_recall_blocking() on the blocking pool; when the pool cannot run it, on the calling
// thread. Never fails.
boost::asio::awaitable<window::RecallResponse> full_recall(FullRecallInput input);

}  // namespace velk::search::full
