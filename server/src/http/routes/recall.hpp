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
#include "http/routes/message_names.hpp"
#include "http/routes/search.hpp"
#include "search/window/engine.hpp"
#include "tenant/core.hpp"

// GET /recall and GET /full/recall: the stored messages of a core that match a text, best first.
// Both routes run one handler; only the query parameter "full" equal to "true" selects the
// full-history mode, whatever the route. A session-scoped caller's other sessions are left out
// before anything is scored, in both modes.
namespace velk::http::routes {

// The parameters of a recall as read from the query, owned, so that they can travel into the
// full-history mode.
struct RecallQuery {
  std::string query;
  std::string session_id;
  std::uint64_t limit = 20;
  std::string type;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  bool full = false;

  // Views into this record for the engine.
  [[nodiscard]] search::window::RecallParams params() const;
};

// ---- Decisions (pure) ----

// A time bound: the text trimmed of white space; empty gives nothing; a signed decimal integer
// (optional "+" or "-", digits, no overflow) is milliseconds since the Unix epoch; else an
// RFC 3339 date-time gives its instant in Unix milliseconds (fraction cut); else nothing.
[[nodiscard]] std::optional<std::int64_t> parse_decimal_param(std::string_view text);

// "q" (even empty) else "query" else ""; "sessionId" and "type" ("" when absent); "limit" by
// query_u64, default 20; "from" and "to" by parse_decimal_param; full exactly for "true".
[[nodiscard]] RecallQuery read_recall_query(const QueryMap& query);

// One candidate per window message, in window order: its twig place, session, type, timestamp,
// content and entry hash (views into `window`), doc id window_start + position, deleted and
// restricted from the two sets (the messages' own flags are not consulted). A message whose
// session `allowed` refuses counts as restricted, so it is never scored. Written into `out`,
// whose earlier entries are dropped; only its capacity is reused.
void window_recall_candidates(const tenant::Window& window, std::uint64_t window_start,
                              const search::window::EntryHashSet& deleted,
                              const search::window::EntryHashSet& restricted,
                              const access::SessionScope& allowed,
                              const tenant::DerivedTexts* derived,
                              std::vector<search::window::RecallCandidate>& out);

// Keeps, in order, only the messages of allowed sessions (absent: all). With c messages before
// and k kept: count = k, totalMatches = max(k, totalMatches - (c - k)), the difference counting
// as 0 when it would be negative.
void retain_hits_in_allowed_sessions(search::window::RecallResponse& response,
                                     const access::SessionScope& allowed);

// {"count", "messages", "query", "sessionId", "totalMatches", "type"}, absent values as null;
// each message {"content", "entryHash", "from", "from_id", "model", "piAnchor", "sessionId",
// "timestamp", "twigId", "twigPos", "type"}.
[[nodiscard]] json::Value search_response_json(const search::window::RecallResponse& response);

// ---- Handler ----

// GET /recall and GET /full/recall. Window mode: prepare_window_index, then under the core's read
// lock search::window::search over window_recall_candidates of the core_read::window_view, the "query"
// histogram. Full mode: recall_full_history (http/routes/full_recall_mode.hpp), whose
// failure answers 500 {"error": text}. Then the session filter, and 200 with
// search_response_json. A core that cannot be loaded answers 400 {"error": text}. Locks: those
// of the mode; in window mode the core (read) while searching the window.
boost::asio::awaitable<Result<Response>> handle_recall(RouteInput input);

}  // namespace velk::http::routes
