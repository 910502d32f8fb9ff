#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core_read/recall.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"
#include "search/window/engine.hpp"

// GET /recall and GET /full/recall: the stored messages of a core that match a text, best first.
// Both routes run one handler; only the query parameter "full" equal to "true" selects the
// full-history mode, whatever the route. The recall itself, with its session scope, is
// core_read::recall.
namespace velk::http::routes {

// ---- Decisions (pure) ----

// A time bound: the text trimmed of white space; empty gives nothing; a signed decimal integer
// (optional "+" or "-", digits, no overflow) is milliseconds since the Unix epoch; else an
// RFC 3339 date-time gives its instant in Unix milliseconds (fraction cut); else nothing.
[[nodiscard]] std::optional<std::int64_t> parse_decimal_param(std::string_view text);

// "q" (even empty) else "query" else ""; "sessionId" and "type" ("" when absent); "limit" by
// query_u64, default 20; "from" and "to" by parse_decimal_param; full exactly for "true".
[[nodiscard]] core_read::RecallQuery read_recall_query(const QueryMap& query);

// {"count", "messages", "query", "sessionId", "totalMatches", "type"}, absent values as null;
// each message {"content", "entryHash", "from", "from_id", "model", "piAnchor", "sessionId",
// "timestamp", "twigId", "twigPos", "type"}.
[[nodiscard]] json::Value search_response_json(const search::window::RecallResponse& response);

// The compact text json::dump writes for search_response_json(response), written straight from
// `response` without a value.
[[nodiscard]] std::string recall_answer_text(const search::window::RecallResponse& response);

// ---- Handler ----

// GET /recall and GET /full/recall: core_read::recall for the caller's session scope, answered
// 200 with recall_answer_text. A core that cannot be loaded answers 400 {"error": text}; a
// full-history recall whose index fails answers 500 {"error": text}. Locks: those of
// core_read::recall.
boost::asio::awaitable<Result<Response>> handle_recall(RouteInput input);

}  // namespace velk::http::routes
