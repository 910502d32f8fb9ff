/*
 * Shapes what core_read returns into the JSON of the stats, sessions and lookup views. Each
 * handler awaits its read, answers 400 with the error text if that fails, and otherwise passes the
 * result to a builder. The builders work from their arguments alone, so they need no lock and can
 * be called without a request.
 */
#include "http/routes/read_views.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "access/session_scope.hpp"
#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"
#include "state/tenant_state.hpp"

namespace velk::http::routes {
namespace {

json::Value optional_text(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

json::Value stats_json(const core_read::CoreStats& stats, std::string_view core_id) {
  json::Value window = json::Value::object();
  window["docs"] = stats.index_docs;
  window["estimatedBytes"] = stats.index_estimated_bytes;
  window["indexStartIdx"] = stats.index_start_idx;
  window["lookupEntries"] = stats.lookup_entries;
  window["terms"] = stats.index_terms;

  json::Value out = json::Value::object();
  out["checkpoints"] = stats.checkpoints;
  out["initialized"] = stats.initialized;
  out["integrityDegraded"] = stats.integrity_degraded;
  out["merkleRoot"] = optional_text(stats.merkle_root);
  out["sessions"] = stats.sessions;
  out["tenantId"] = std::string(core_id);
  out["tornWalTail"] = stats.torn_wal_tail;
  out["totalMessages"] = stats.total_messages;
  out["twigs"] = stats.twigs;
  out["unconfirmedMaterialized"] = stats.unconfirmed_materialized;
  // The version is the program's own state version constant, not a value read from the core.
  out["version"] = std::string(kStateVersion);
  out["windowIndex"] = std::move(window);
  return out;
}

boost::asio::awaitable<Result<Response>> handle_stats(RouteInput input) {
  // The id is moved out of the input first and passed on as a named string, because it is needed
  // again after the await for tenantId.
  std::string core_id = std::move(input.core_id);
  Result<core_read::CoreStats> stats = co_await core_read::stats(std::move(input.state), core_id);
  if (!stats) co_return error_response(400, stats.error().text);
  co_return json_response(200, stats_json(*stats, core_id));
}

json::Value session_to_json(std::string_view session_id, const SessionInfo& info) {
  json::Value out = json::Value::object();
  out["agentId"] = optional_text(info.agent_id);
  out["endedAt"] = optional_text(info.ended_at);
  out["lastActivity"] = optional_text(info.last_activity);
  out["messageCount"] = info.message_count;
  out["model"] = optional_text(info.model);
  out["sessionId"] = std::string(session_id);
  out["startTime"] = optional_text(info.start_time_camel);
  return out;
}

boost::asio::awaitable<Result<Response>> handle_sessions(RouteInput input) {
  // The moves and the scope lookup touch different members of the input, so the order in which the
  // arguments are evaluated does not matter.
  Result<std::vector<core_read::ListedSession>> listed = co_await core_read::sessions(
      std::move(input.state), std::move(input.core_id), access::session_scope(input.principal));
  if (!listed) co_return error_response(400, listed.error().text);
  json::Value sessions = json::Value::array();
  for (const core_read::ListedSession& entry : *listed) {
    sessions.push_back(session_to_json(entry.id, entry.info));
  }
  json::Value out = json::Value::object();
  // Counted before the array is moved away on the next line, and after scoping: two permitted
  // sessions out of five give 2.
  out["count"] = static_cast<std::uint64_t>(sessions.size());
  out["sessions"] = std::move(sessions);
  co_return json_response(200, out);
}

json::Value lookup_message_json(const std::optional<core_read::LookupMessage>& m) {
  if (!m) return json::Value(nullptr);
  json::Value message = json::Value::object();
  // Copied as given: core_read::lookup_message has already blanked the text of a deleted or
  // restricted message, and nothing here checks the flags again.
  message["content"] = m->content;
  message["deleted"] = m->deleted;
  message["entryHash"] = m->entry_hash;
  message["restricted"] = m->restricted;
  message["sessionId"] = m->session_id;
  message["timestamp"] = m->timestamp;
  message["twigId"] = m->twig_id;
  message["twigPos"] = m->twig_pos;
  message["type"] = m->type;
  if (m->source_id) message["sourceId"] = *m->source_id;
  return message;
}

}  // namespace velk::http::routes
