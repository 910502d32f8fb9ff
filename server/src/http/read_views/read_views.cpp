/*
 * Answers read-only views of one core: its statistics, its sessions and a single message. The two
 * route handlers resolve the core, pass on the ready answer from resolve_core if that fails, and
 * hold the read guard while they build the JSON. handle_lookup works on a core its caller supplies
 * and returns a bare JSON value, not a response.
 */
#include "http/read_views/read_views.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/handler_frame/frame.hpp"
#include "http/message/response.hpp"
#include "search/window/index.hpp"
#include "state/tenant_state.hpp"
#include "twig/twig.hpp"

namespace velk::http::handlers {
namespace {

// An absent value becomes null, so the key stays in the answer.
json::Value optional_text(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// A linear search for an exact match; handle_sessions uses it for session ids, whatever the
// parameter names say.
bool listed(const std::vector<std::string>& hashes, std::string_view hash) {
  return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
}

// Falls back when the line is no object, the key is missing or its value is no string, so an
// unexpected stored line does not make get() throw.
std::string string_or(const json::Value& line, std::string_view key, std::string_view otherwise) {
  if (!line.is_object()) return std::string(otherwise);
  const auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return std::string(otherwise);
  return it->get<std::string>();
}

// Unlike the optional session members, sourceId is left out and not written as null when the line
// has none.
void add_source_id(json::Value& message, const std::optional<json::Value>& line) {
  if (!line || !line->is_object()) return;
  const auto it = line->find("sourceId");
  if (it != line->end() && it->is_string()) message["sourceId"] = it->get<std::string>();
}

}  // namespace

// estimatedBytes is computed from counts, not measured: 100 terms, 50 trigrams and 10 documents
// give 64 * 150 + 24 * 10 = 9840. Without a window index, docs, terms and the estimate stay 0.
json::Value stats_json(const tenant::Core& core, std::string_view core_id) {
  const TenantState& state = core.state;
  std::uint64_t docs = 0;
  std::uint64_t terms = 0;
  std::uint64_t estimated = 0;
  if (const search::window::WindowIndexHandle& index = core.indexes.window_index) {
    docs = index->doc_lengths.size();
    terms = index->inverted.size();
    // The trigram part may be missing even when the index exists; it then adds nothing to the
    // estimate.
    const std::uint64_t trigrams = index->trigrams ? index->trigrams->trigram_index.size() : 0;
    estimated = 64 * (terms + trigrams) + 24 * docs;
  }
  json::Value window = json::Value::object();
  window["docs"] = docs;
  window["estimatedBytes"] = estimated;
  window["indexStartIdx"] = state.index_start_idx;
  // Counts the messages in the window, a different container from the index, so it need not equal
  // docs.
  window["lookupEntries"] =
      static_cast<std::uint64_t>(core.messages.window ? core.messages.window->size() : 0);
  window["terms"] = terms;

  json::Value out = json::Value::object();
  out["checkpoints"] = static_cast<std::uint64_t>(state.checkpoints.size());
  out["initialized"] = state.initialized;
  out["integrityDegraded"] = state.integrity_degraded;
  out["merkleRoot"] = optional_text(state.merkle_root);
  out["sessions"] = static_cast<std::uint64_t>(state.sessions.size());
  out["tenantId"] = std::string(core_id);
  out["tornWalTail"] = core.load.torn_wal_tail;
  out["totalMessages"] = state.total_messages_on_disk;
  out["twigs"] = static_cast<std::uint64_t>(state.twigs.size());
  out["unconfirmedMaterialized"] = state.unconfirmed_materialized;
  out["version"] = std::string(kStateVersion);
  out["windowIndex"] = std::move(window);
  return out;
}

boost::asio::awaitable<Result<Response>> handle_stats(RouteInput input) {
  app::AppStateHandle app = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  // core_id is passed without a move because stats_json still needs it below.
  CoreOrAnswer handle = co_await resolve_core(std::move(app), core_id);
  if (!handle) co_return std::move(handle.error());
  // The guard lives until the answer is built, so the numbers all come from one locked state.
  tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
  co_return json_response(200, stats_json(*core, core_id));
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
  // No list means no restriction; an empty list means that no session is shown.
  std::optional<std::vector<std::string>> allowed_sessions = input.principal.allowed_sessions();
  app::AppStateHandle app = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  CoreOrAnswer handle = co_await resolve_core(std::move(app), std::move(core_id));
  if (!handle) co_return std::move(handle.error());
  tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
  json::Value sessions = json::Value::array();
  for (const auto& [id, info] : core->state.sessions) {
    if (allowed_sessions && !listed(*allowed_sessions, id)) continue;
    sessions.push_back(session_to_json(id, info));
  }
  json::Value out = json::Value::object();
  // Taken after the filter, so it counts only the sessions the caller may see, and before the move
  // below, which gives the array away.
  out["count"] = static_cast<std::uint64_t>(sessions.size());
  out["sessions"] = std::move(sessions);
  co_return json_response(200, out);
}

// Prefers the record in the memory window and falls back to the twig position the caller gives.
// core is a raw pointer that the coroutine reads through while it runs, so the caller must keep it
// valid until the coroutine ends.
boost::asio::awaitable<json::Value> handle_lookup(const tenant::Core* core, std::string entry_hash,
                                                  std::uint64_t twig_id, std::uint64_t twig_pos) {
  // A message counts as deleted or restricted if either these sets or the flags on its window
  // record say so.
  const bool deleted_listed = core->hidden.deleted().contains(entry_hash);
  const bool restricted_listed = core->hidden.restricted().contains(entry_hash);

  const tenant::WindowMessage* record = nullptr;
  if (core->messages.window) {
    for (const tenant::WindowMessage& m : *core->messages.window) {
      if (m.entry_hash == entry_hash) {
        record = &m;
        break;
      }
    }
  }

  json::Value message = json::Value::object();
  if (record != nullptr) {
    const bool deleted = record->deleted || deleted_listed;
    const bool restricted = record->restricted || restricted_listed;
    // Only the content is blanked for a hidden message; its hash, session, time and position are
    // still reported.
    message["content"] = deleted || restricted ? std::string() : record->content;
    message["deleted"] = deleted;
    message["entryHash"] = record->entry_hash;
    message["restricted"] = restricted;
    message["sessionId"] = record->session_id;
    message["timestamp"] = record->timestamp;
    message["twigId"] = record->twig_id;
    message["twigPos"] = record->twig_pos;
    message["type"] = record->type;
    // Reads at the record's own position, not at the caller's. The line serves only for sourceId,
    // so a failed read leaves that member out and the answer stands.
    const std::optional<json::Value> line =
        co_await twig::read_entry_at(core->paths.twigs, record->twig_id, record->twig_pos);
    add_source_id(message, line);
    co_return message;
  }

  // With no window record the stored line supplies the text members, and the hidden state comes
  // from the two sets alone. If the line cannot be read, the result is null.
  const std::optional<json::Value> line =
      co_await twig::read_entry_at(core->paths.twigs, twig_id, twig_pos);
  if (!line) co_return json::Value(nullptr);
  message["content"] =
      deleted_listed || restricted_listed ? std::string() : string_or(*line, "content", "");
  message["deleted"] = deleted_listed;
  message["entryHash"] = entry_hash;
  message["restricted"] = restricted_listed;
  message["sessionId"] = string_or(*line, "sessionId", "");
  message["timestamp"] = string_or(*line, "timestamp", "");
  message["twigId"] = twig_id;
  message["twigPos"] = twig_pos;
  // A missing type becomes "unknown", where the other text members fall back to an empty string.
  message["type"] = string_or(*line, "type", "unknown");
  add_source_id(message, line);
  co_return message;
}

}  // namespace velk::http::handlers
