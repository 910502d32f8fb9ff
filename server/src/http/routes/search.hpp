#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "access/session_scope.hpp"
#include "app/app_state.hpp"
#include "base/json.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"
#include "search/window/engine.hpp"
#include "search/window/fuzzy.hpp"
#include "tenant/core.hpp"

// The reads over a core's window of recent messages: keyword search (GET /search), typo-tolerant
// lookup (GET /fuzzy), over the window view and index that core_read prepares and locks.
//
// A session-scoped caller sees only its sessions in every figure: the messages of other sessions
// are left out of the candidates before anything is ranked, so they neither count in a total nor
// take a place under the limit. Nor does it hear of their words: the terms GET /fuzzy names are
// those of messages it may read.
namespace velk::http::routes {

// ---- Decisions (pure) ----

// The session filter GET /search ranks with: the requested "sessionId" (empty when absent), and
// for a caller with allowed sessions only when it is one of them, else empty. Empty means none.
[[nodiscard]] std::string effective_search_session(std::optional<std::string_view> requested,
                                                   const access::SessionScope& allowed);

// The session filter of GET /fuzzy: the requested value unchanged (the empty text filters too),
// absent when not requested or, for a caller with allowed sessions, not among them.
[[nodiscard]] std::optional<std::string> effective_fuzzy_session(
    std::optional<std::string_view> requested, const access::SessionScope& allowed);

// The terms GET /fuzzy may name under "fuzzyMatches": every matched term for a caller that may
// read every session; for a caller with allowed sessions (an empty list too) only the terms of
// a message it may read (not deleted, not restricted, in one of its sessions), so that the
// vocabulary of other sessions and of hidden messages never reaches it.
[[nodiscard]] search::window::ListedTerms fuzzy_listed_terms(const access::SessionScope& allowed);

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
                           const access::SessionScope& allowed,
                           std::vector<search::window::SalienceCandidate>& out);

// The message object of a hit: {content, entryHash, sessionId, timestamp, twigId, twigPos,
// type} of the window message at doc_id - window_start. Nothing when that is no position of
// `window` or `allowed` refuses the message's session.
[[nodiscard]] std::optional<json::Value> hit_to_json(search::window::DocId doc_id,
                                                     const tenant::Window& window,
                                                     std::uint64_t window_start,
                                                     const access::SessionScope& allowed);

// ---- Handlers ----

// GET /search: "q" (else "query"), "limit" (default 10), "sessionId". An empty text answers
// {"results": [], "time": "0", "total": 0} without touching the core. Otherwise 200 {"query",
// "results", "returned", "searchTime", "sessionId" (the effective session), "totalMatches"} from
// search::window::rank_salience over the core_read::window_view; 400 {"error"} when the core cannot be
// loaded. The ranking time goes into the "query" histogram. Locks: resolve_core's, then
// core_read::prepare_window_index's, then the core (read) while ranking and writing the results.
boost::asio::awaitable<Result<Response>> handle_search(RouteInput input);

// GET /fuzzy: "q" (else "query"), "limit" (default 10), "threshold", "sessionId". An empty text
// answers {"fuzzyMatches": {}, "results": [], "threshold": 0.4, "time": "0", "total": 0}
// without touching the core. Otherwise 200 {"fuzzyMatches", "query", "results", "returned",
// "searchTime", "threshold" (null when not finite), "totalMatches"} from search::window::fuzzy_lookup
// over the core_read::window_view, on a private copy of the index only when its trigram maps are
// missing, so the core's index never changes; "fuzzyMatches" as fuzzy_listed_terms() admits for
// the caller; 400 {"error"} when the core cannot be loaded. Locks: as handle_search.
boost::asio::awaitable<Result<Response>> handle_fuzzy(RouteInput input);

// The search text of a read: "q" when present (even empty), else "query", else empty.
[[nodiscard]] std::string read_text_param(const QueryMap& query);

}  // namespace velk::http::routes
