/*
 * Answers a recall by ranking a core's messages, either those in its window or its whole history,
 * and cuts the answer to the sessions the caller may see. recall gets the core and picks the mode;
 * the full mode hands the query to the tenant layer, the window mode goes through recall_window.
 * There the index is prepared first, then candidates are built and searched inside the read_window
 * callback, because they are views into the window. Both modes end in
 * retain_hits_in_allowed_sessions.
 */
#include "core_read/recall.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/scratch.hpp"
#include "core_read/window.hpp"
#include "perf/registry.hpp"
#include "tenant/full_recall.hpp"
#include "tenant/resident.hpp"

namespace velk::core_read {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by both candidate builders, so a message gets the same doc id and marks either way.
// Position i becomes doc id window_start + i: with a start of 100, position 3 is 103. The caller
// must pass an i inside the window and, when derived is given, inside that too, as neither is
// checked here.
search::window::RecallCandidate recall_candidate(const tenant::Window& window, std::size_t i,
                                                 std::uint64_t window_start,
                                                 const search::window::EntryHashSet& deleted,
                                                 const search::window::EntryHashSet& restricted,
                                                 const access::SessionScope& scope,
                                                 const tenant::DerivedTexts* derived) {
  const tenant::WindowMessage& m = window[i];
  search::window::RecallCandidate c;
  c.twig_id = m.twig_id;
  c.twig_pos = m.twig_pos;
  c.session_id = m.session_id;
  c.type = m.type;
  c.timestamp = m.timestamp;
  c.content = m.content;
  c.entry_hash = m.entry_hash;
  c.doc_id = window_start + i;
  c.deleted = deleted.contains(m.entry_hash);
  c.restricted = restricted.contains(m.entry_hash) || !scope.admits(m.session_id);
  // Points into the derived texts, so they must outlive the candidate just as the window must.
  if (derived != nullptr) c.derived = &(*derived)[i];
  return c;
}

// Takes scope and query by pointer: they live in the frame of the awaiting recall, which must stay
// suspended until this finishes.
boost::asio::awaitable<search::window::RecallResponse> recall_window(
    app::AppStateHandle state, std::string core_id, tenant::CoreHandle core,
    const access::SessionScope* scope, const RecallQuery* query) {
  // Comes before the read because the ranking below uses the view's index. state and core are
  // passed as copies since the read still needs them; core_id has its last use here and is moved.
  co_await prepare_window_index(state, std::move(core_id), core, query->query);
  search::window::RecallResponse response;
  // Captures by reference and fills response; that holds because read_window is awaited in this
  // frame before the locals end.
  auto rank = [&](const WindowView& view) {
    const Clock::time_point start = Clock::now();
    // One candidate per window message: the computing thread's scratch, not a new block every
    // request.
    scratch::ThreadVector<search::window::RecallCandidate> candidates;
    const search::window::RecallParams params = query->params();
    // Without a text there are no terms to match, so the whole window is offered and the other
    // parameters alone narrow it.
    if (params.query.empty()) {
      window_recall_candidates(*view.window, view.window_start, view.hidden->deleted(),
                               view.hidden->restricted(), *scope, view.derived, *candidates);
      response = search::window::search(*view.index, *candidates, params);
    } else {
      // A query reads only the messages it matched, so only those become candidates: a rare
      // term costs its few matches, not a pass over the whole window.
      const std::vector<search::window::DocId> matched =
          search::window::recall_matches(*view.index, params.query);
      // A match set that covers much of the window is looked up faster in one candidate per
      // window message, where a doc id is a position.
      if (matched.size() * 4 > view.window->size()) {
        // Taken when more than a quarter of the window matched: in a window of 1000, 251 matches
        // come here and 250 go to the other branch.
        window_recall_candidates(*view.window, view.window_start, view.hidden->deleted(),
                                 view.hidden->restricted(), *scope, view.derived, *candidates);
      } else {
        window_recall_candidates_at(*view.window, view.window_start, view.hidden->deleted(),
                                    view.hidden->restricted(), *scope, view.derived, matched,
                                    *candidates);
      }
      response = search::window::search_matches(matched, *candidates, params);
    }
    // The time covers matching, building the candidates and searching, but not preparing the index
    // or waiting for the read to start.
    perf::registry().query.record(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  };
  // Tells read_window how much work the ranking will be: the window's size for an empty query,
  // since each message becomes a candidate, else a figure taken from the index.
  auto work = [query](const WindowView& view) {
    return query->query.empty() ? view.window->size()
                                : window_recall_work(*view.index, query->query);
  };
  co_await read_window(std::move(state), std::move(core), std::move(work), std::move(rank));
  co_return response;
}

}  // namespace

// The strings are not copied, so the record must stay in place, with its strings not moved from,
// while the result is in use.
search::window::RecallParams RecallQuery::params() const {
  return search::window::RecallParams{.query = query,
                                      .session_id = session_id,
                                      .limit = limit,
                                      .type = type,
                                      .from = from,
                                      .to = to};
}

void window_recall_candidates(const tenant::Window& window, std::uint64_t window_start,
                              const search::window::EntryHashSet& deleted,
                              const search::window::EntryHashSet& restricted,
                              const access::SessionScope& scope,
                              const tenant::DerivedTexts* derived,
                              std::vector<search::window::RecallCandidate>& candidates) {
  // Derived texts are matched to messages by position alone. When the sizes differ, a position
  // could name another message or lie past the end, so they are left out for the whole call.
  const bool use_derived = derived != nullptr && derived->size() == window.size();
  candidates.clear();
  candidates.reserve(window.size());
  // Hidden messages get a candidate too, which keeps the candidate's position equal to its doc id
  // minus window_start.
  for (std::size_t i = 0; i < window.size(); ++i) {
    candidates.push_back(recall_candidate(window, i, window_start, deleted, restricted, scope,
                                          use_derived ? derived : nullptr));
  }
}

void window_recall_candidates_at(const tenant::Window& window, std::uint64_t window_start,
                                 const search::window::EntryHashSet& deleted,
                                 const search::window::EntryHashSet& restricted,
                                 const access::SessionScope& scope,
                                 const tenant::DerivedTexts* derived,
                                 std::span<const search::window::DocId> docs,
                                 std::vector<search::window::RecallCandidate>& candidates) {
  const bool use_derived = derived != nullptr && derived->size() == window.size();
  candidates.clear();
  candidates.reserve(docs.size());
  for (const search::window::DocId d : docs) {
    // The lower bound is tested first because the unsigned subtraction would wrap. With a start of
    // 100 and 50 messages, 100 to 149 map to positions 0 to 49, while 99 and 150 are skipped.
    if (d < window_start || d - window_start >= window.size()) continue;
    candidates.push_back(recall_candidate(window, d - window_start, window_start, deleted,
                                          restricted, scope, use_derived ? derived : nullptr));
  }
}

void retain_hits_in_allowed_sessions(search::window::RecallResponse& response,
                                     const access::SessionScope& scope) {
  // An unlimited scope leaves the response untouched, its count included.
  if (!scope.limited()) return;
  const std::uint64_t before = response.messages.size();
  std::erase_if(response.messages, [&scope](const search::window::RecallMessageEntry& m) {
    return !scope.admits(m.session_id);
  });
  const std::uint64_t kept = response.messages.size();
  const std::uint64_t removed = before - kept;
  // The total can be smaller than what was removed, so the subtraction is guarded against unsigned
  // wrap. From 3 messages with 2 kept, a total of 10 becomes 9; a total of 1 gives 1 - 1 = 0,
  // which the last line raises to 2.
  const std::uint64_t rest =
      response.total_matches > removed ? response.total_matches - removed : 0;
  response.count = kept;
  response.total_matches = std::max(kept, rest);
}

boost::asio::awaitable<ReadResult<search::window::RecallResponse>> recall(
    app::AppStateHandle state, std::string core_id, access::SessionScope scope, RecallQuery query) {
  Result<tenant::ResidentCore> found = co_await tenant::resident_or_load(state->tenants, core_id);
  if (!found) co_return read_failure(ReadFailure::kCoreUnavailable, std::move(found.error()));
  search::window::RecallResponse response;
  // The strings are moved out of query, which is not read again on this path; scope is copied
  // because the filter at the end still needs it.
  if (query.full) {
    tenant::FullRecallQuery full{.query = std::move(query.query),
                                 .session_id = std::move(query.session_id),
                                 .type = std::move(query.type),
                                 .limit = query.limit,
                                 .from = query.from,
                                 .to = query.to,
                                 .allowed_sessions = scope};
    Result<search::window::RecallResponse> answered = co_await tenant::full_recall_answer(
        state->tenants, std::move(found->handle), std::move(core_id), std::move(full));
    if (!answered) {
      co_return read_failure(ReadFailure::kIndexUnavailable, std::move(answered.error()));
    }
    response = std::move(*answered);
  } else {
    // The addresses of scope and query stay valid because both are parameters held in this
    // coroutine's frame until the await returns.
    search::window::RecallResponse windowed = co_await recall_window(
        std::move(state), std::move(core_id), std::move(found->handle), &scope, &query);
    response = std::move(windowed);
  }
  // Both modes were already given the scope; applying it to the finished answer as well keeps the
  // rule in one place for either path and brings the counts in line with what is returned.
  retain_hits_in_allowed_sessions(response, scope);
  co_return response;
}

}  // namespace velk::core_read
