/*
 * Ranks a core's window messages for a keyword search or a typo-tolerant lookup. Both reads first
 * load the core and prepare its index, then hand read_window a callback that does the ranking and
 * copies the hits while the window is locked. Each window message becomes a candidate that is
 * either filled in or hidden, and this is where deleted, restricted and out-of-scope messages drop
 * out before ranking. The search builds candidates for its matched documents only, the lookup for
 * the whole window. Doc ids and window positions differ by window_start throughout.
 */
#include "core_read/window_search.hpp"

#include <chrono>
#include <utility>

#include "base/scratch.hpp"
#include "core_read/window.hpp"
#include "perf/registry.hpp"
#include "tenant/resident.hpp"

namespace velk::core_read {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so the cast to unsigned cannot wrap. Fractions are cut:
// 1,999 ns gives 1.
std::uint64_t micros_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// Keeps rank order and copies each message, because the view must not be used once the read lock
// is gone. A hit that hit_message refuses is skipped, so the result can be shorter than `hits`;
// totals are not adjusted for that.
std::vector<WindowHit> visible_hits(std::span<const search::window::ScoredHit> hits,
                                    const WindowView& view, const access::SessionScope& scope) {
  std::vector<WindowHit> out;
  out.reserve(hits.size());
  for (const search::window::ScoredHit& hit : hits) {
    if (const tenant::WindowMessage* message =
            hit_message(hit.doc_id, *view.window, view.window_start, scope)) {
      out.push_back(window_hit(*message));
    }
  }
  return out;
}

search::window::SalienceCandidate salience_candidate(const tenant::WindowMessage& m,
                                                     const search::window::DerivedText* derived,
                                                     const search::window::EntryHashSet& deleted,
                                                     const search::window::EntryHashSet& restricted,
                                                     const access::SessionScope& scope) {
  search::window::SalienceCandidate c;
  // Hiding goes by the two hash sets and the scope; the message's own deleted and restricted flags
  // are not consulted. A hidden candidate gets none of the message's text.
  c.hidden = deleted.contains(m.entry_hash) || restricted.contains(m.entry_hash) ||
             !scope.admits(m.session_id);
  if (!c.hidden) {
    c.session_id = m.session_id;
    c.type = m.type;
    c.content = m.content;
    c.derived = derived;
  }
  return c;
}

// What a window read ranks on while it holds the core's read lock, and when its ranking began.
// The candidates, one per window message, are the computing thread's scratch: a whole window's
// worth every request.
struct LockedRanking {
  LockedRanking(const WindowView& locked, const access::SessionScope& scope)
      : view(locked), start(Clock::now()) {
    // Runs after `start` is set, so the measured time includes building the candidates. They hold
    // views into the window, so this object must not outlive the read lock.
    search_candidate_iter(*view.window, view.derived, view.hidden->deleted(),
                          view.hidden->restricted(), scope, *candidates);
  }

  WindowView view;
  scratch::ThreadVector<search::window::SalienceCandidate> candidates;
  Clock::time_point start;
};

// The core of `core_id` with its window index made usable for `text`.
boost::asio::awaitable<ReadResult<tenant::CoreHandle>> prepared_core(app::AppStateHandle state,
                                                                     std::string core_id,
                                                                     std::string text) {
  Result<tenant::ResidentCore> found = co_await tenant::resident_or_load(state->tenants, core_id);
  if (!found) co_return read_failure(ReadFailure::kCoreUnavailable, std::move(found.error()));
  // The handle is passed without a move because the return below still needs it; the other
  // arguments have had their last use.
  co_await prepare_window_index(std::move(state), std::move(core_id), found->handle,
                                std::move(text));
  co_return std::move(found->handle);
}

}  // namespace

// A refused session gives no filter, not an error. With a scope of b and a request for a, the
// search runs unfiltered, but the candidates still hide everything outside b.
std::string effective_search_session(std::optional<std::string_view> requested,
                                     const access::SessionScope& scope) {
  if (!requested || !scope.admits(*requested)) return {};
  return std::string(*requested);
}

// Unlike the search's rule, this keeps an admitted empty text apart from no request, which is why
// the result is optional.
std::optional<std::string> effective_fuzzy_session(std::optional<std::string_view> requested,
                                                   const access::SessionScope& scope) {
  if (!requested || !scope.admits(*requested)) return std::nullopt;
  return std::string(*requested);
}

search::window::ListedTerms fuzzy_listed_terms(const access::SessionScope& scope) {
  return scope.limited() ? search::window::ListedTerms::kVisible
                         : search::window::ListedTerms::kAll;
}

void search_candidate_iter(const tenant::Window& window, const tenant::DerivedTexts* derived,
                           const search::window::EntryHashSet& deleted,
                           const search::window::EntryHashSet& restricted,
                           const access::SessionScope& scope,
                           std::vector<search::window::SalienceCandidate>& candidates) {
  // Derived texts are paired by position, so a size mismatch drops them all: with 5 messages and 4
  // texts, no message gets one, rather than some getting a neighbour's.
  const bool use_derived = derived != nullptr && derived->size() == window.size();
  candidates.clear();
  candidates.reserve(window.size());
  for (std::size_t i = 0; i < window.size(); ++i) {
    candidates.push_back(salience_candidate(window[i], use_derived ? &(*derived)[i] : nullptr,
                                            deleted, restricted, scope));
  }
}

void search_candidates_at(const tenant::Window& window, const tenant::DerivedTexts* derived,
                          const search::window::EntryHashSet& deleted,
                          const search::window::EntryHashSet& restricted,
                          const access::SessionScope& scope, std::uint64_t window_start,
                          std::span<const search::window::DocId> docs,
                          std::vector<search::window::SalienceCandidate>& candidates) {
  const bool use_derived = derived != nullptr && derived->size() == window.size();
  candidates.clear();
  candidates.reserve(docs.size());
  for (const search::window::DocId d : docs) {
    // The lower bound is tested first because the subtraction is unsigned and would wrap. With
    // window_start 100 and 5 messages, 99 is hidden, 104 is position 4, and 105 gives 5, which is
    // out of range and hidden. The placeholder keeps entry i on docs[i].
    if (d < window_start || d - window_start >= window.size()) {
      candidates.push_back(search::window::hidden_candidate());
      continue;
    }
    const std::size_t i = d - window_start;
    candidates.push_back(salience_candidate(window[i], use_derived ? &(*derived)[i] : nullptr,
                                            deleted, restricted, scope));
  }
}

const tenant::WindowMessage* hit_message(search::window::DocId doc_id, const tenant::Window& window,
                                         std::uint64_t window_start,
                                         const access::SessionScope& scope) {
  // Same range rule as search_candidates_at. The scope is checked again here, but deletion and
  // restriction are not: those rely on the candidates having been hidden.
  if (doc_id < window_start || doc_id - window_start >= window.size()) return nullptr;
  const tenant::WindowMessage& m = window[doc_id - window_start];
  if (!scope.admits(m.session_id)) return nullptr;
  return &m;
}

WindowHit window_hit(const tenant::WindowMessage& m) {
  return WindowHit{.content = m.content,
                   .entry_hash = m.entry_hash,
                   .session_id = m.session_id,
                   .timestamp = m.timestamp,
                   .twig_id = m.twig_id,
                   .twig_pos = m.twig_pos,
                   .type = m.type};
}

boost::asio::awaitable<ReadResult<SearchResult>> search_window(app::AppStateHandle state,
                                                               std::string core_id,
                                                               access::SessionScope scope,
                                                               SearchQuery query) {
  SearchResult out;
  out.session = effective_search_session(query.session, scope);
  ReadResult<tenant::CoreHandle> core = co_await prepared_core(state, core_id, query.text);
  if (!core) co_return tl::unexpected(std::move(core.error()));
  // Captures by reference, so `out` and `query` must stay in this coroutine's frame until
  // read_window has finished; the filter is a view into out.session.
  auto rank = [&](const WindowView& view) {
    const Clock::time_point start = Clock::now();
    std::optional<std::string_view> filter;
    if (!out.session.empty()) filter = out.session;
    // The matches first, then candidates of only those: a rare term costs its few matches, not
    // a pass over the whole window.
    const search::window::SalienceMatches matches =
        search::window::salience_matches(*view.index, query.text);
    scratch::ThreadVector<search::window::SalienceCandidate> candidates;
    search_candidates_at(*view.window, view.derived, view.hidden->deleted(),
                         view.hidden->restricted(), scope, view.window_start, matches.docs,
                         *candidates);
    search::window::SalienceResult ranked = search::window::rank_salience_matches(
        matches, *candidates, query.text, query.limit, filter);
    // Recorded before the hits are copied: the figure covers matching, building candidates and
    // ranking, but not the wait for the lock.
    perf::registry().query.record(micros_since(start));
    out.hits = visible_hits(ranked.hits, view, scope);
    out.total_matches = ranked.total_matches;
    out.search_time = std::move(ranked.search_time);
  };
  auto work = [&query](const WindowView& view) {
    return window_search_work(*view.index, query.text);
  };
  co_await read_window(std::move(state), std::move(*core), std::move(work), std::move(rank));
  co_return out;
}

boost::asio::awaitable<ReadResult<FuzzyResult>> fuzzy_window(app::AppStateHandle state,
                                                             std::string core_id,
                                                             access::SessionScope scope,
                                                             FuzzyQuery query) {
  const std::optional<std::string> session = effective_fuzzy_session(query.session, scope);
  ReadResult<tenant::CoreHandle> core = co_await prepared_core(state, core_id, query.text);
  if (!core) co_return tl::unexpected(std::move(core.error()));
  FuzzyResult out;
  auto look_up = [&](const WindowView& locked) {
    // The lookup takes candidates by window position, so it needs one for each message, hidden
    // ones included, and window_start to turn positions into doc ids.
    const LockedRanking r(locked, scope);
    std::optional<std::string_view> filter;
    // Tests presence, not emptiness, so an empty session text still filters.
    if (session) filter = *session;
    // The index is the core's own: when its trigram maps are still missing, the lookup builds
    // them on a private copy, so the core's index never changes here. The candidates already
    // hide what this caller may not read, so they also decide which terms it hears of.
    search::window::FuzzyLookupResult found = search::window::fuzzy_lookup(
        *r.view.index, *r.candidates, query.text, query.limit, query.threshold, filter,
        r.view.window_start, fuzzy_listed_terms(scope));
    perf::registry().query.record(micros_since(r.start));
    out.hits = visible_hits(found.hits, r.view, scope);
    out.fuzzy_matches = std::move(found.fuzzy_matches);
    out.total_matches = found.total_matches;
    out.search_time = std::move(found.search_time);
    // Taken from the lookup's result, since query.threshold may be absent.
    out.threshold = found.threshold;
  };
  co_await read_window(std::move(state), std::move(*core), std::move(look_up));
  co_return out;
}

}  // namespace velk::core_read
