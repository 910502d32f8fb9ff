#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core_read/window_search.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"

// The routes of the reads over a core's window of recent messages: keyword search (GET /search)
// and typo-tolerant lookup (GET /fuzzy). Each reads its parameters, calls one core_read function
// (core_read/window_search.hpp, where the session scope and the hidden entries are applied) and
// writes its answer.
namespace velk::http::routes {

// ---- Decisions (pure) ----

// The "threshold" parameter as a number: an optional sign, digits with an optional fraction and
// exponent, or the words for infinity and not-a-number (any letter case); the whole value must
// be the number. Nothing when absent or anything else.
[[nodiscard]] std::optional<double> parse_threshold(std::optional<std::string_view> value);

// The search text of a read: "q" when present (even empty), else "query", else empty.
[[nodiscard]] std::string read_text_param(const QueryMap& query);

// The message object of a hit: {content, entryHash, sessionId, timestamp, twigId, twigPos, type}.
[[nodiscard]] json::Value window_hit_json(core_read::WindowHit hit);

// The compact text of GET /search's answer to `query` with `found`: the bytes json::dump writes
// for the object handle_search describes, written straight from `found` without a value.
[[nodiscard]] std::string search_answer_text(std::string_view query,
                                             const core_read::SearchResult& found);

// The status of a failed window or index read: 400 when the core could not be loaded, as for
// every read of a core through these routes; 500 when its full index could not be made resident.
[[nodiscard]] std::uint16_t read_failure_status(core_read::ReadFailure failure);

// ---- Handlers ----

// GET /search: "q" (else "query"), "limit" (default 10), "sessionId". An empty text answers
// {"results": [], "time": "0", "total": 0} without touching the core. Otherwise 200 {"query",
// "results", "returned", "searchTime", "sessionId" (the effective session), "totalMatches"} from
// core_read::search_window for the caller's session scope; 400 {"error"} when the core cannot be
// loaded. Locks: those of search_window.
boost::asio::awaitable<Result<Response>> handle_search(RouteInput input);

// GET /fuzzy: "q" (else "query"), "limit" (default 10), "threshold", "sessionId". An empty text
// answers {"fuzzyMatches": {}, "results": [], "threshold": 0.4, "time": "0", "total": 0}
// without touching the core. Otherwise 200 {"fuzzyMatches", "query", "results", "returned",
// "searchTime", "threshold" (null when not finite), "totalMatches"} from core_read::fuzzy_window
// for the caller's session scope; 400 {"error"} when the core cannot be loaded. Locks: those of
// fuzzy_window.
boost::asio::awaitable<Result<Response>> handle_fuzzy(RouteInput input);

}  // namespace velk::http::routes
