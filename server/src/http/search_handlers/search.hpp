#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "http/message/route_input.hpp"
#include "rt/runtime.hpp"
#include "search/window/engine.hpp"
#include "search/window/fuzzy.hpp"
#include "tenant/core.hpp"

// The reads over a core's window of recent messages: keyword search (GET /search), typo-tolerant
// lookup (GET /fuzzy), and the preparation of the window index and the view under the core's
// read lock that they share with the window recall.
//
// A session-scoped caller sees only its sessions in every figure: the messages of other sessions
// are left out of the candidates before anything is ranked, so they neither count in a total nor
// take a place under the limit. Nor does it hear of their words: the terms GET /fuzzy names are
// those of messages it may read.
namespace velk::http::handlers {

// The caller's allowed sessions (access::Principal::allowed_sessions): absent for a caller that
// may read every session; a present list, even empty, admits only its entries.
using AllowedSessions = std::optional<std::vector<std::string>>;

// ---- Decisions (pure) ----

// True when `allowed` is absent or lists `session_id` exactly.
[[nodiscard]] bool session_allowed(const AllowedSessions& allowed, std::string_view session_id);

// The session filter GET /search ranks with: the requested "sessionId" (empty when absent), and
// for a caller with allowed sessions only when it is one of them, else empty. Empty means none.
[[nodiscard]] std::string effective_search_session(std::optional<std::string_view> requested,
                                                   const AllowedSessions& allowed);

// The session filter of GET /fuzzy: the requested value unchanged (the empty text filters too),
// absent when not requested or, for a caller with allowed sessions, not among them.
[[nodiscard]] std::optional<std::string> effective_fuzzy_session(
    std::optional<std::string_view> requested, const AllowedSessions& allowed);

// The terms GET /fuzzy may name under "fuzzyMatches": every matched term for a caller that may
// read every session; for a caller with allowed sessions (an empty list too) only the terms of
// a message it may read (not deleted, not restricted, in one of its sessions), so that the
// vocabulary of other sessions and of hidden messages never reaches it.
[[nodiscard]] search::window::ListedTerms fuzzy_listed_terms(const AllowedSessions& allowed);

// The "threshold" parameter as a number: an optional sign, digits with an optional fraction and
// exponent, or the words for infinity and not-a-number (any letter case); the whole value must
// be the number. Nothing when absent or anything else.
[[nodiscard]] std::optional<double> parse_threshold(std::optional<std::string_view> value);

// The ranking candidates of a window, entry i for window message i: its session, type and
// content (and derived text when `derived` is in step with the window, else null). A message
// whose entry hash is in `deleted` or `restricted`, or whose session `allowed` refuses, gives a
// hidden entry, which never matches. Views into `window` and `derived`. Written into `out`,
// whose earlier entries are dropped; only its capacity is reused.
void search_candidate_iter(const tenant::Window& window, const tenant::DerivedTexts* derived,
                           const search::window::EntryHashSet& deleted,
                           const search::window::EntryHashSet& restricted,
                           const AllowedSessions& allowed,
                           std::vector<search::window::SalienceCandidate>& out);

// The message object of a hit: {content, entryHash, sessionId, timestamp, twigId, twigPos,
// type} of the window message at doc_id - window_start. Nothing when that is no position of
// `window` or `allowed` refuses the message's session.
[[nodiscard]] std::optional<json::Value> hit_to_json(search::window::DocId doc_id,
                                                     const tenant::Window& window,
                                                     std::uint64_t window_start,
                                                     const AllowedSessions& allowed);

// ---- Shared by the window reads ----

// Makes the core's window index usable for a read whose text is `query`: when the window is not
// empty and tenant::window_index_usable refuses, reads "index.json" ahead
// (tenant::load_persisted_window_index) and rebuilds under the write lock if still needed (then
// schedules the persist); otherwise, when the index has terms but no trigram table and the query
// has a token, builds the table on an unshared index under the write lock. Records the time into
// the "claim" histogram. No failure. Locks: the core (read), released; those of the read-ahead;
// the core (write), released; the core (write) for the persist, released.
boost::asio::awaitable<void> prepare_window_index(app::AppStateHandle state, std::string core_id,
                                                  tenant::CoreHandle core, std::string query);

// What a window read works on while it holds the core's read lock: views of the core's own
// versions, which nothing changes while the lock is held, its hidden entries among them. Reading
// them in place instead of through a snapshot leaves the core's window, derived
// texts and index without another reference, so the append that comes next changes them in place
// rather than copying all three (a whole window) under the write lock.
struct WindowLockedView {
  // The core's index, or an empty one.
  const search::window::WindowIndex* index = nullptr;
  // The core's window, or an empty one.
  const tenant::Window* window = nullptr;
  // Null when the derived texts are not in step with the window.
  const tenant::DerivedTexts* derived = nullptr;
  // The core's deleted and restricted sets.
  const search::window::EntryHashSet* deleted = nullptr;
  const search::window::EntryHashSet* restricted = nullptr;
  // The doc id of window message 0.
  std::uint64_t window_start = 0;
};

// The view of `core`, valid while the caller holds its read (or write) lock.
[[nodiscard]] WindowLockedView window_locked_view(const tenant::Core& core);

// Runs `read(core)` under the core's read lock. While message writes arrive it computes on the
// runtime's reading pool (rt::ReadTurn), so that a burst of reads leaves the task threads to the
// writes' steps and holds the lock only while it computes; while none arrive it computes on the
// calling task, which spares a small read two thread hand-overs.
template <class F>
boost::asio::awaitable<void> read_under_lock(const app::AppState& state, tenant::CoreHandle core,
                                             F read) {
  if (state.write_activity.recent()) {
    rt::ReadTurn turn = co_await rt::take_read_turn();
    auto guard = co_await core->read();
    auto work = [&read, &guard] { read(*guard); };
    co_await turn.run(std::move(work));
  } else {
    auto guard = co_await core->read();
    read(*guard);
  }
}

// ---- Handlers ----

// GET /search: "q" (else "query"), "limit" (default 10), "sessionId". An empty text answers
// {"results": [], "time": "0", "total": 0} without touching the core. Otherwise 200 {"query",
// "results", "returned", "searchTime", "sessionId" (the effective session), "totalMatches"} from
// search::window::rank_salience over the window_locked_view; 400 {"error"} when the core cannot be
// loaded. The ranking time goes into the "query" histogram. Locks: resolve_core's, then
// prepare_window_index's, then the core (read) while ranking and writing the results.
boost::asio::awaitable<Result<Response>> handle_search(RouteInput input);

// GET /fuzzy: "q" (else "query"), "limit" (default 10), "threshold", "sessionId". An empty text
// answers {"fuzzyMatches": {}, "results": [], "threshold": 0.4, "time": "0", "total": 0}
// without touching the core. Otherwise 200 {"fuzzyMatches", "query", "results", "returned",
// "searchTime", "threshold" (null when not finite), "totalMatches"} from
// search::window::fuzzy_lookup over the window_locked_view, on a private copy of the index only
// when its trigram maps are missing, so the core's index never changes; "fuzzyMatches" as
// fuzzy_listed_terms() admits for the caller; 400 {"error"} when the core cannot be loaded. Locks:
// as handle_search.
boost::asio::awaitable<Result<Response>> handle_fuzzy(RouteInput input);

// The search text of a read: "q" when present (even empty), else "query", else empty.
[[nodiscard]] std::string read_text_param(const QueryMap& query);

}  // namespace velk::http::handlers
