#include "core_read/full_index_reads.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/scratch.hpp"
#include "rt/runtime.hpp"
#include "search/full/recall.hpp"
#include "search/text/tokenizer.hpp"
#include "tenant/full_index.hpp"
#include "tenant/full_recall.hpp"
#include "tenant/registry.hpp"
#include "tenant/resident.hpp"
#include "tenant/window.hpp"

namespace velk::core_read {
namespace {

boost::asio::awaitable<ReadResult<tenant::CoreHandle>> found_core(app::AppStateHandle state,
                                                                  std::string core_id) {
  Result<tenant::ResidentCore> found =
      co_await tenant::resident_or_load(state->tenants, std::move(core_id));
  if (!found) co_return read_failure(ReadFailure::kCoreUnavailable, std::move(found.error()));
  co_return std::move(found->handle);
}

// The window messages at the places of the matches, as candidates of the full search. Views into
// `window` and `derived`, which the caller keeps until the search has returned.
void window_candidates_at_matches(const tenant::WindowSnapshot& window,
                                  const tenant::DerivedTextsSnapshot& derived,
                                  std::uint64_t window_start,
                                  search::full::FullSearchInput& input) {
  // Only the window messages at the places of the matches are candidates from the window: the
  // matches are found first, and a list of the whole window (hundreds of KiB at 5000 messages)
  // is not built for every search.
  search::full::FullSearchMatches matches;
  if (search::text::has_token(input.query)) {
    matches.docs = search::full::match_all_terms(input.index->inverted, input.query);
    matches.places = search::full::doc_places(input.index->doc_locations, matches.docs);
  }
  scratch::ThreadVector<std::size_t> at_matches;
  input.window = scratch::SharedVector<search::window::SearchCandidate,
                                       search::full::WindowCandidatesScratch>()
                     .release();
  if (window) {
    search::full::records_at_places(
        window->size(),
        [&window](std::size_t i) {
          return search::window::DiskDocLocation{(*window)[i].twig_id, (*window)[i].twig_pos};
        },
        matches.places, *at_matches);
  }
  input.matches = std::move(matches);
  input.window.reserve(at_matches->size());
  for (const std::size_t i : *at_matches) {
    const tenant::WindowMessage& message = (*window)[i];
    input.window.push_back(search::window::SearchCandidate{
        .twig_id = message.twig_id,
        .twig_pos = message.twig_pos,
        .session_id = message.session_id,
        .type = message.type,
        .timestamp = message.timestamp,
        .content = message.content,
        .entry_hash = message.entry_hash,
        .doc_id = window_start + i,
        .deleted = message.deleted,
        .restricted = message.restricted,
        .derived = derived ? &(*derived)[i] : nullptr,
    });
  }
}

}  // namespace

std::vector<std::string> collect_prefix_suggestions(const search::full::FullSearchIndex& index,
                                                    std::string_view prefix, std::uint64_t limit) {
  const std::string lowered = search::text::to_lower(prefix);
  std::vector<std::string> out;
  // The vocabulary is ordered bytewise, so the terms with the prefix form one run from its
  // lower bound, already in the answer's order.
  for (auto it = index.inverted.lower_bound(lowered);
       it != index.inverted.end() && out.size() < limit && it->first.starts_with(lowered); ++it) {
    out.push_back(it->first);
  }
  return out;
}

bool full_search_runs_here(std::span<const search::window::DiskDocLocation> places,
                           std::span<const search::window::SearchCandidate> window) {
  if (places.size() > kInlineFullSearchMatches) return false;
  using Place = std::pair<std::uint64_t, std::uint64_t>;
  std::array<Place, kInlineFullSearchMatches> held;
  std::size_t n = 0;
  for (const search::window::SearchCandidate& c : window) {
    if (!c.twig_id || !c.twig_pos) continue;
    if (n == held.size()) return false;
    held[n++] = Place(*c.twig_id, *c.twig_pos);
  }
  std::sort(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
  return std::all_of(places.begin(), places.end(), [&](const search::window::DiskDocLocation& p) {
    return std::binary_search(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n),
                              Place(p.twig_id, p.twig_pos));
  });
}

boost::asio::awaitable<ReadResult<IndexStats>> index_stats(app::AppStateHandle state,
                                                           std::string core_id) {
  ReadResult<tenant::CoreHandle> handle = co_await found_core(state, core_id);
  if (!handle) co_return tl::unexpected(std::move(handle.error()));
  // The claim holds no core lock while it loads or builds the index: appends to the core go on.
  Result<search::full::FullIndexSnapshot> claimed = co_await tenant::claim_full_index(
      state->tenants, *handle, core_id, std::chrono::steady_clock::now());
  if (!claimed) co_return read_failure(ReadFailure::kIndexUnavailable, std::move(claimed.error()));
  bool dirty = false;
  {
    tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
    dirty = core->indexes.fsi_dirty;
  }
  const search::full::FullSearchIndex& full = **claimed;
  co_return IndexStats{.avg_doc_length = full.avg_doc_length,
                       .docs = full.total_docs,
                       .index_dirty = dirty,
                       .terms = full.inverted.size()};
}

boost::asio::awaitable<ReadResult<search::full::FullSearchResult>> full_search(
    app::AppStateHandle state, std::string core_id, std::string text, std::uint64_t limit) {
  ReadResult<tenant::CoreHandle> handle = co_await found_core(state, core_id);
  if (!handle) co_return tl::unexpected(std::move(handle.error()));
  // The claim holds no core lock while it loads or builds the index, and the search below runs
  // on a snapshot of the window: appends to the core go on meanwhile.
  Result<search::full::FullIndexSnapshot> claimed = co_await tenant::claim_full_index(
      state->tenants, *handle, core_id, std::chrono::steady_clock::now());
  if (!claimed) co_return read_failure(ReadFailure::kIndexUnavailable, std::move(claimed.error()));

  search::full::FullSearchInput input;
  input.index = std::move(*claimed);
  input.query = std::move(text);
  input.limit = limit;
  // The candidates are views into these two snapshots, kept until the search has returned.
  tenant::WindowSnapshot window;
  tenant::DerivedTextsSnapshot derived;
  std::uint64_t window_start = 0;
  {
    tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
    window = core->messages.window;
    derived = tenant::window_derived_texts(*core);
    window_start = core->state.index_start_idx;
    input.twig_dir = core->paths.twigs;
    input.deleted = core->hidden.deleted_snapshot();
    input.restricted = core->hidden.restricted_snapshot();
  }
  window_candidates_at_matches(window, derived, window_start, input);
  // `input` stays in this frame, so that its lists can go back to the scratch.
  search::full::FullSearchResult result;
  if (input.matches && full_search_runs_here(input.matches->places, input.window)) {
    result = search::full::search_full_index_blocking(input);
  } else {
    auto job = [&input] { return search::full::search_full_index_blocking(input); };
    search::full::FullSearchResult searched = co_await rt::run_blocking_or_here(std::move(job));
    result = std::move(searched);
  }
  {
    // The per-match lists go back to the process's scratch.
    const scratch::SharedVector<search::window::DocId, search::full::MatchedDocsScratch> docs(
        std::move(input.matches->docs));
    const scratch::SharedVector<search::window::DiskDocLocation, search::full::MatchedPlacesScratch>
        places(std::move(input.matches->places));
    const scratch::SharedVector<search::window::SearchCandidate,
                                search::full::WindowCandidatesScratch>
        candidates(std::move(input.window));
  }
  const std::uint64_t evicted = co_await tenant::evict_after_full_recall(state->tenants);
  (void)evicted;
  co_return result;
}

boost::asio::awaitable<ReadResult<std::vector<std::string>>> suggest(app::AppStateHandle state,
                                                                     std::string core_id,
                                                                     std::string prefix,
                                                                     std::uint64_t limit) {
  // One byte is too little to narrow a vocabulary worth loading an index for.
  if (prefix.size() < 2) co_return std::vector<std::string>{};
  ReadResult<tenant::CoreHandle> handle = co_await found_core(state, core_id);
  if (!handle) co_return tl::unexpected(std::move(handle.error()));
  const tenant::CoreHandle core = std::move(*handle);
  {
    tenant::CoreLock::ReadGuard guard = co_await core->read();
    if (guard->indexes.full_index) {
      co_return collect_prefix_suggestions(*guard->indexes.full_index, prefix, limit);
    }
  }
  // The claim holds no core lock while it loads or builds the index: appends to the core go on.
  Result<search::full::FullIndexSnapshot> claimed = co_await tenant::claim_full_index(
      state->tenants, core, std::move(core_id), std::chrono::steady_clock::now());
  if (!claimed) co_return read_failure(ReadFailure::kIndexUnavailable, std::move(claimed.error()));
  co_return collect_prefix_suggestions(**claimed, prefix, limit);
}

}  // namespace velk::core_read
