#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "access/session_scope.hpp"
#include "app/app_state.hpp"
#include "core_read/outcome.hpp"
#include "search/window/engine.hpp"
#include "tenant/core.hpp"

// The recall of a core's stored messages that match a text, best first: over the window of
// recent messages, or over the whole history through the core's full search index. A
// session-scoped caller's other sessions are left out before anything is scored, in both modes,
// and deleted and restricted messages are never returned.
namespace velk::core_read {

// The parameters of a recall, owned, so that they can travel into the full-history mode.
struct RecallQuery {
  std::string query = {};
  std::string session_id = {};
  std::uint64_t limit = 20;
  std::string type = {};
  std::optional<std::int64_t> from = {};
  std::optional<std::int64_t> to = {};
  // Over the whole history instead of the window.
  bool full = false;

  // Views into this record for the engine.
  [[nodiscard]] search::window::RecallParams params() const;
};

// ---- Rules (pure) ----

// One candidate per window message, in window order: its twig place, session, type, timestamp,
// content and entry hash (views into `window`), doc id window_start + position, deleted and
// restricted from the two sets (the messages' own flags are not consulted). A message whose
// session `scope` refuses counts as restricted, so it is never scored. Written into `out`, whose
// earlier entries are dropped; only its capacity is reused.
void window_recall_candidates(const tenant::Window& window, std::uint64_t window_start,
                              const search::window::EntryHashSet& deleted,
                              const search::window::EntryHashSet& restricted,
                              const access::SessionScope& scope,
                              const tenant::DerivedTexts* derived,
                              std::vector<search::window::RecallCandidate>& out);

// window_recall_candidates of only the window messages whose doc ids are in `docs` (ascending),
// in that order; a doc id outside the window gives none. Written into `out` as there.
void window_recall_candidates_at(const tenant::Window& window, std::uint64_t window_start,
                                 const search::window::EntryHashSet& deleted,
                                 const search::window::EntryHashSet& restricted,
                                 const access::SessionScope& scope,
                                 const tenant::DerivedTexts* derived,
                                 std::span<const search::window::DocId> docs,
                                 std::vector<search::window::RecallCandidate>& out);

// Keeps, in order, only the messages of sessions the scope admits (unlimited: all). With c
// messages before and k kept: count = k, totalMatches = max(k, totalMatches - (c - k)), the
// difference counting as 0 when it would be negative.
void retain_hits_in_allowed_sessions(search::window::RecallResponse& response,
                                     const access::SessionScope& scope);

// ---- Read ----

// The recall of `query` over the core `core_id` (tenant::resident_or_load). Window mode:
// prepare_window_index, then search::window::search over window_recall_candidates under
// read_window, the time into the "query" histogram. Full mode: tenant::full_recall_answer with the
// scope's sessions, which claims the full index, searches it and trims the process's resident full
// indexes. Then retain_hits_in_allowed_sessions. Fails kCoreUnavailable with the load's error,
// kIndexUnavailable with the full recall's. Locks: resident_or_load's, then those of the mode.
boost::asio::awaitable<ReadResult<search::window::RecallResponse>> recall(
    app::AppStateHandle state, std::string core_id, access::SessionScope scope, RecallQuery query);

}  // namespace velk::core_read
