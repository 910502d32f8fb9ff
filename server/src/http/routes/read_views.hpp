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
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"
#include "state/records.hpp"
#include "tenant/core.hpp"

// The read-only views of one core that need no search: its statistics, its sessions, and the
// message GET /lookup shows for an entry hash. None of them writes to the core, a file or a cache.
// Log target velk_core::http::handlers.
namespace velk::http::routes {

// The GET /stats object of `core` for the request's `core_id`: checkpoints, initialized,
// integrityDegraded, merkleRoot (as stored, null when absent), sessions, tenantId, tornWalTail,
// totalMessages, twigs, unconfirmedMaterialized, version, and windowIndex {docs, estimatedBytes,
// indexStartIdx, lookupEntries, terms}, where estimatedBytes is 64 × (terms + trigrams) + 24 ×
// docs (the index keeps no per-document term sets) and docs, terms and estimatedBytes are 0
// without a window index. Pure.
[[nodiscard]] json::Value stats_json(const tenant::Core& core, std::string_view core_id);

// GET /stats (the router admits only core-wide callers): 200 stats_json() of the core, read under
// its read lock; builds no index, recomputes nothing and touches no file. A core that cannot be
// got or loaded answers 400 {"error": text}. Locks: `tenants` (read, released), the core (read).
boost::asio::awaitable<Result<Response>> handle_stats(RouteInput input);

// One session object: agentId, endedAt, lastActivity, messageCount, model, sessionId (the id the
// session is stored under) and startTime (the camel-case field only; null when absent). Pure.
[[nodiscard]] json::Value session_to_json(std::string_view session_id, const SessionInfo& info);

// GET /sessions: 200 {"count": n, "sessions": [...]} in stored order; with the principal's
// allowed_sessions() only the sessions it names (exact; an empty list names none). A core that
// cannot be got or loaded answers 400 {"error": text}. Locks: `tenants` (read, released), the
// core (read).
boost::asio::awaitable<Result<Response>> handle_sessions(RouteInput input);

// The message GET /lookup shows for `entry_hash` at (twig_id, twig_pos), with `core` read-locked
// by the caller for the whole call: from the first window record with that hash (its own place;
// deleted and restricted its flags or the state's lists), else from that twig line (sessionId
// and timestamp when strings, else ""; type when a string, else "unknown"; the marks from the
// state's lists), null when the line cannot be read or parsed. The content is empty when the
// message is deleted or restricted, on both paths, so a deleted message never shows its text.
// "sourceId" is present only when the twig line holds a string one. Awaits one twig line read.
boost::asio::awaitable<json::Value> handle_lookup(const tenant::Core* core, std::string entry_hash,
                                                  std::uint64_t twig_id, std::uint64_t twig_pos);

}  // namespace velk::http::routes
