#include "core_read/full_index_reads.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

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

// match_all_terms() of the query with their places, found before the core's lock is taken.
search::full::FullSearchMatches full_search_matches(const search::full::FullSearchInput& input) {
  search::full::FullSearchMatches matches;
  if (search::text::has_token(input.query)) {
    matches.docs = search::full::match_all_terms(input.index->inverted, input.query);
    matches.places = search::full::doc_places(input.index->doc_locations, matches.docs);
  }
  return matches;
}

// The window records at the places of a search's matches, copied under the core's lock into
// room of this object's own, with their scores when the window's derived texts are in step: the
// search keeps no reference into the core's window, so an append meanwhile changes the window in
// place rather than copying all of it under the core's write lock.
class WindowRecordsAtMatches {
 public:
  // The caller holds the core's lock (read or write) for the call only.
  void keep(const tenant::Core& core, std::span<const search::window::DiskDocLocation> places) {
    const tenant::Window& window = *core.messages.window;
    const search::full::RecordOrder order = tenant::window_places_ascend(core.messages)
                                                ? search::full::RecordOrder::kAscending
                                                : search::full::RecordOrder::kAny;
    scratch::ThreadVector<std::size_t> at;
    search::full::records_at_places(
        window.size(),
        [&window](std::size_t i) {
          return search::window::DiskDocLocation{window[i].twig_id, window[i].twig_pos};
        },
        places, *at, order);
    const tenant::DerivedTexts* derived =
        tenant::window_derived_texts(core) ? core.messages.window_derived.get() : nullptr;
    // With the scores at hand the search reads no content, so none is copied.
    const auto fields = [derived](const tenant::WindowMessage& m) {
      return std::array<std::string_view, 3>{m.type, m.entry_hash,
                                             derived == nullptr ? m.content : std::string_view()};
    };
    std::size_t text_bytes = 0;
    for (const std::size_t i : *at) {
      for (const std::string_view field : fields(window[i])) text_bytes += field.size();
    }
    // All the room first, so that the views made below stay where they point.
    std::vector<char>& text = *text_;
    text.clear();
    text.reserve(text_bytes);
    records_->clear();
    records_->reserve(at->size());
    scores_->clear();
    if (derived != nullptr) scores_->reserve(at->size());
    const std::uint64_t window_start = core.state.index_start_idx;
    for (const std::size_t i : *at) {
      const tenant::WindowMessage& m = window[i];
      std::array<std::string_view, 3> copied = {};
      const std::array<std::string_view, 3> from = fields(m);
      for (std::size_t f = 0; f < from.size(); ++f) {
        const std::size_t offset = text.size();
        text.insert(text.end(), from[f].begin(), from[f].end());
        copied[f] = std::string_view(text.data() + offset, from[f].size());
      }
      search::window::SearchCandidate c;
      c.twig_id = m.twig_id;
      c.twig_pos = m.twig_pos;
      c.type = copied[0];
      c.entry_hash = copied[1];
      c.content = copied[2];
      c.doc_id = window_start + i;
      c.deleted = m.deleted;
      c.restricted = m.restricted;
      records_->push_back(c);
      if (derived != nullptr) {
        scores_->push_back(search::full::full_hit_score((*derived)[i].length_term, m.type));
      }
    }
  }

  // Lends the records to `input` as its window, and their scores as its window_scores; the
  // views stay valid while this lives.
  void lend_to(search::full::FullSearchInput& input) {
    std::swap(input.window, *records_);
    std::swap(input.window_scores, *scores_);
  }
  // Takes them back from `input`, so that their room is kept for the thread's next search.
  void take_back(search::full::FullSearchInput& input) {
    std::swap(input.window, *records_);
    std::swap(input.window_scores, *scores_);
  }

 private:
  scratch::ThreadVector<char> text_;
  scratch::ThreadVector<search::window::SearchCandidate> records_;
  scratch::ThreadVector<double> scores_;
};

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
  // The matches come from the claimed index alone; only the copies below need the core.
  input.matches = full_search_matches(input);
  WindowRecordsAtMatches records;
  {
    tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
    input.twig_dir = core->paths.twigs;
    input.deleted = core->hidden.deleted_snapshot();
    input.restricted = core->hidden.restricted_snapshot();
    records.keep(*core, input.matches->places);
  }
  records.lend_to(input);
  // `input` stays in this frame, so that its lists can go back to the scratch.
  search::full::FullSearchResult result;
  if (full_search_runs_here(input.matches->places, input.window)) {
    result = search::full::search_full_index_blocking(input);
  } else {
    auto job = [&input] { return search::full::search_full_index_blocking(input); };
    search::full::FullSearchResult searched = co_await rt::run_blocking_or_here(std::move(job));
    result = std::move(searched);
  }
  records.take_back(input);
  {
    // The per-match lists go back to the process's scratch.
    const scratch::SharedVector<search::window::DocId, search::full::MatchedDocsScratch> docs(
        std::move(input.matches->docs));
    const scratch::SharedVector<search::window::DiskDocLocation, search::full::MatchedPlacesScratch>
        places(std::move(input.matches->places));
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
