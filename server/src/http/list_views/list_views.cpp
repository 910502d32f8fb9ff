/*
 * Turns window lists and session details into JSON answers, and narrows what a request may see by
 * its allowed sessions. An unset allowed list means no restriction; a set one limits the caller to
 * the sessions it names. The gate gives either a refusal to send or nothing, in which case the
 * request may go on, while the filter carries both the scope and the session asked for. The list
 * answers share one envelope of a count and the messages, differing in whether each message also
 * carries its source id.
 */
#include "http/list_views/list_views.hpp"

#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/message/response.hpp"

namespace velk::http::list_views {
namespace {

json::Value list_answer(json::Value messages) {
  json::Value answer = json::Value::object();
  // The count must be taken before the next statement moves the array away.
  answer["count"] = messages.size();
  answer["messages"] = std::move(messages);
  return answer;
}

json::Value window_object(const tenant::WindowMessage& message) {
  json::Value v = json::Value::object();
  v["content"] = message.content;
  v["entryHash"] = message.entry_hash;
  v["sessionId"] = message.session_id;
  v["timestamp"] = message.timestamp;
  v["twigId"] = message.twig_id;
  v["twigPos"] = message.twig_pos;
  v["type"] = message.type;
  return v;
}

}  // namespace

json::Value window_message_json(std::span<const tenant::WindowMessage* const> list) {
  json::Value out = json::Value::array();
  // Each pointer is dereferenced unchecked, so the list must hold no null.
  for (const tenant::WindowMessage* message : list) out.push_back(window_object(*message));
  return out;
}

json::Value message_list_json(const core_read::WindowList& list) {
  json::Value out = json::Value::array();
  for (std::size_t i = 0; i < list.messages.size(); ++i) {
    json::Value v = window_object(*list.messages[i]);
    // The ids pair with the messages by index and may be fewer: with three messages and two ids,
    // the third message gets a null sourceId instead of a read past the end.
    const std::optional<std::string>* source_id =
        i < list.source_ids.size() ? &list.source_ids[i] : nullptr;
    v["sourceId"] = source_id && *source_id ? json::Value(**source_id) : json::Value(nullptr);
    out.push_back(std::move(v));
  }
  return out;
}

core_read::WindowFilter window_filter(const Allowed& allowed, const handlers::QueryMap& query) {
  core_read::WindowFilter filter{.scope = access::SessionScope{.sessions = allowed}};
  const std::optional<std::string_view> session = handlers::query_value(query, "sessionId");
  // An empty sessionId counts as none given, so the filter then rests on the scope alone.
  if (session && !session->empty()) filter.session = std::string(*session);
  return filter;
}

void retain_allowed_sessions(std::vector<message::LoadedMessage>& messages,
                             const std::vector<std::string>& allowed) {
  // Erases in place and keeps the order of the rest; an empty allowed list removes every message.
  std::erase_if(messages, [&](const message::LoadedMessage& message) {
    return !handlers::list_contains(allowed, message.session_id);
  });
}

void mark_deleted(std::vector<message::LoadedMessage>& messages,
                  const std::vector<std::string>& deleted_entries) {
  if (deleted_entries.empty()) return;
  // The set holds views into deleted_entries, which must stay unchanged while it is in use. It
  // makes each lookup constant time on average instead of a scan per message.
  const std::unordered_set<std::string_view> deleted(deleted_entries.begin(),
                                                     deleted_entries.end());
  for (message::LoadedMessage& message : messages) {
    if (!deleted.contains(message.entry_hash)) continue;
    message.deleted = true;
    // The entry stays in the list with its other fields, so positions and counts do not shift when
    // content is withheld.
    message.content.clear();
  }
}

std::optional<handlers::Response> window_session_gate(const Allowed& allowed,
                                                      const handlers::QueryMap& query) {
  if (!allowed) return std::nullopt;
  const std::optional<std::string_view> session = handlers::query_value(query, "sessionId");
  // A restricted caller that names no session is refused too, rather than being given all of its
  // allowed sessions.
  if (session && handlers::list_contains(*allowed, *session)) return std::nullopt;
  return handlers::error_response(
      403, {.error = "PERMISSION_DENIED",
            .hint = "session-scoped keys must pass an allowed sessionId parameter",
            .reason = "session_not_allowed"});
}

handlers::Response window_list_answer(const core_read::WindowList& list) {
  return handlers::json_response(200, list_answer(window_message_json(list.messages)));
}

handlers::Response stream_chrono_answer(const core_read::WindowList& list) {
  return handlers::json_response(200, list_answer(message_list_json(list)));
}

handlers::Response session_status_answer(std::string_view session,
                                         const std::optional<SessionInfo>& info) {
  if (!info) return handlers::error_response(404, "Session not found");
  // An absent time is written as an explicit null, so the answer has the same keys for every
  // session.
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
  };
  json::Value answer = json::Value::object();
  answer["createdAt"] = info->created_at;
  answer["endedAt"] = optional_text(info->ended_at);
  answer["lastActivity"] = optional_text(info->last_activity);
  answer["messageCount"] = info->message_count;
  answer["sessionId"] = session;
  return handlers::json_response(200, answer);
}

}  // namespace velk::http::list_views
