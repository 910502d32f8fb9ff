#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "core_read/outcome.hpp"
#include "search/full/index.hpp"
#include "search/full/search.hpp"
#include "search/window/engine.hpp"

// The reads over a core's full search index, which spans every message of every session: its
// size, a search of the whole history and the completions of a prefix. The callers admit only
// callers valid for the whole core.
//
// Two ways of making the index resident: the size and the completions hold the core's write lock
// across tenant::ensure_full_index, so that what they report is the index they made; the search
// claims it as a full recall does (tenant::claim_full_index, no core lock across a load or a
// build) and searches it with no lock held, so a search of a large history never holds up the
// core's appends.
namespace velk::core_read {

// ---- Rules (pure) ----

// At most `limit` terms of `index` that begin (bytewise) with the Unicode-lowercased `prefix`, in
// ascending byte order.
[[nodiscard]] std::vector<std::string> collect_prefix_suggestions(
    const search::full::FullSearchIndex& index, std::string_view prefix, std::uint64_t limit);

// The most matches a full search ranks on the calling task rather than on the blocking pool.
inline constexpr std::size_t kInlineFullSearchMatches = 256;

// Whether a full search of matches at `places` needs no twig file and little work, so that it
// runs on the calling task (sparing two thread hand-overs): at most kInlineFullSearchMatches
// places, each the place of one of `window` (the window records passed to the search).
[[nodiscard]] bool full_search_runs_here(std::span<const search::window::DiskDocLocation> places,
                                         std::span<const search::window::SearchCandidate> window);

// ---- Reads ----

struct IndexStats {
  // The index's mean document length; not necessarily finite.
  double avg_doc_length = 0.0;
  std::uint64_t docs = 0;
  // CoreIndexes::fsi_dirty.
  bool index_dirty = false;
  std::uint64_t terms = 0;
};

// The size of the full index of `core_id` claimed with tenant::claim_full_index, and the core's
// CoreIndexes::fsi_dirty. Fails kCoreUnavailable with the load's error, kIndexUnavailable with
// the claim's. Locks: resident_or_load's; those of the claim, which holds no core lock across a
// load or a build; then the core (read) for the flag.
boost::asio::awaitable<ReadResult<IndexStats>> index_stats(app::AppStateHandle state,
                                                           std::string core_id);

// search::full::search_full_index_blocking of `text` (not empty) over the full index of `core_id`,
// claimed with tenant::claim_full_index, its matches found first from that index alone; then,
// under one short read lock of the core, the window messages at their places (doc id = index
// start + position; found by binary search while the window ascends by place) copied with their
// scores, and the twig directory and the deleted and restricted entries shared; the search then
// runs with no lock and no reference into the core's window, on the calling task when
// full_search_runs_here() says so, else on the blocking pool; then tenant::evict_after_full_recall.
// Fails kCoreUnavailable with the load's error, kIndexUnavailable with the claim's. Locks:
// resident_or_load's; those of the claim; the core (read) for the copies; those of the eviction;
// one after another.
boost::asio::awaitable<ReadResult<search::full::FullSearchResult>> full_search(
    app::AppStateHandle state, std::string core_id, std::string text, std::uint64_t limit);

// collect_prefix_suggestions of the full index of `core_id`. A prefix under two bytes gives none
// without looking up or loading the core. Otherwise the resident index under the core's read
// lock; without one, the index tenant::claim_full_index makes. Fails kCoreUnavailable with the
// load's error, kIndexUnavailable with the claim's. Locks: resident_or_load's; the core (read),
// released; then, without a resident index, those of the claim, which holds no core lock across
// a load or a build.
boost::asio::awaitable<ReadResult<std::vector<std::string>>> suggest(app::AppStateHandle state,
                                                                     std::string core_id,
                                                                     std::string prefix,
                                                                     std::uint64_t limit);

}  // namespace velk::core_read
