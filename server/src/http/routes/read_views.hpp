#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "core_read/reads.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"
#include "state/records.hpp"

// The read-only views of one core that need no search: its statistics, its sessions, and the
// message GET /lookup shows for an entry hash. None of them writes to the core, a file or a cache.
// Log target velk_core::http::handlers.
namespace velk::http::routes {

// The GET /stats object of `stats` for the request's `core_id`: checkpoints, initialized,
// integrityDegraded, merkleRoot (as stored, null when absent), sessions, tenantId, tornWalTail,
// totalMessages, twigs, unconfirmedMaterialized, version, and windowIndex {docs, estimatedBytes,
// indexStartIdx, lookupEntries, terms}. Pure.
[[nodiscard]] json::Value stats_json(const core_read::CoreStats& stats, std::string_view core_id);

// GET /stats (the router admits only core-wide callers): 200 stats_json() of core_read::stats.
// A core that cannot be got or loaded answers 400 {"error": text}.
boost::asio::awaitable<Result<Response>> handle_stats(RouteInput input);

// One session object: agentId, endedAt, lastActivity, messageCount, model, sessionId (the id the
// session is stored under) and startTime (the camel-case field only; null when absent). Pure.
[[nodiscard]] json::Value session_to_json(std::string_view session_id, const SessionInfo& info);

// GET /sessions: 200 {"count": n, "sessions": [...]} of core_read::sessions, in stored order,
// with the principal's allowed_sessions() as the scope. A core that cannot be got or loaded
// answers 400 {"error": text}.
boost::asio::awaitable<Result<Response>> handle_sessions(RouteInput input);

// The object GET /lookup shows for a message: content, deleted, entryHash, restricted,
// sessionId, sourceId (only when the message has one), timestamp, twigId, twigPos, type; null
// for none. Pure.
[[nodiscard]] json::Value lookup_message_json(const std::optional<core_read::LookupMessage>& m);

}  // namespace velk::http::routes
