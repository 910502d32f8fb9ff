/*
 * Turns window messages and session records into JSON answers, and reads the session parameter
 * that limits which messages a request may list. A window route passes the gate first, then builds
 * its filter; the list chosen with that filter comes back here to be rendered. Both list answers
 * share one object builder and one {count, messages} wrapper, so they differ only in the source
 * id. The functions keep no state between calls.
 */
#include "http/routes/list_views.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "http/message/response.hpp"

namespace velk::http::routes {
namespace {

// `messages` must be an array, as its size becomes the count.
json::Value list_answer(json::Value messages) {
  json::Value answer = json::Value::object();
  // The size has to be taken before the next line moves the array away.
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

// The pointers are followed unchecked, so none may be null and the messages must outlive the call.
json::Value window_message_json(std::span<const tenant::WindowMessage* const> list) {
  json::Value out = json::Value::array();
  for (const tenant::WindowMessage* message : list) out.push_back(window_object(*message));
  return out;
}

json::Value message_list_json(const core_read::WindowList& list) {
  json::Value out = json::Value::array();
  for (std::size_t i = 0; i < list.messages.size(); ++i) {
    json::Value v = window_object(*list.messages[i]);
    // A null pointer stands for an index past the end of source_ids. With three messages and two
    // ids, the third message gets null instead of an out-of-range read.
    const std::optional<std::string>* source_id =
        i < list.source_ids.size() ? &list.source_ids[i] : nullptr;
    // Two things must hold for a text: an entry at this index and a value in it. The key is
    // written either way, so clients find it in each message.
    v["sourceId"] = source_id && *source_id ? json::Value(**source_id) : json::Value(nullptr);
    out.push_back(std::move(v));
  }
  return out;
}

core_read::WindowFilter window_filter(const access::SessionScope& scope,
                                      const message::QueryMap& query) {
  core_read::WindowFilter filter{.scope = scope};
  const std::optional<std::string_view> session = message::query_value(query, "sessionId");
  // An empty "sessionId" narrows nothing and is treated like an absent one; the scope set above
  // still applies.
  if (session && !session->empty()) filter.session = std::string(*session);
  return filter;
}

std::optional<message::Response> window_session_gate(const access::SessionScope& scope,
                                                     const message::QueryMap& query) {
  // An unlimited scope passes whatever the query says, even without a "sessionId".
  if (!scope.limited()) return std::nullopt;
  const std::optional<std::string_view> session = message::query_value(query, "sessionId");
  // The raw value is tested, so an empty one is not skipped here as it is in window_filter: it
  // passes only if the scope admits the empty text.
  if (session && scope.admits(*session)) return std::nullopt;
  return message::error_response(
      403, {.error = "PERMISSION_DENIED",
            .hint = "session-scoped keys must pass an allowed sessionId parameter",
            .reason = "session_not_allowed"});
}

message::Response window_list_answer(const core_read::WindowList& list) {
  return message::json_response(200, list_answer(window_message_json(list.messages)));
}

message::Response stream_chrono_answer(const core_read::WindowList& list) {
  return message::json_response(200, list_answer(message_list_json(list)));
}

message::Response session_status_answer(std::string_view session,
                                        const std::optional<SessionInfo>& info) {
  if (!info) return message::error_response(404, "Session not found");
  // Absent times become JSON null, so the answer has the same five keys for each session found.
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
  };
  json::Value answer = json::Value::object();
  answer["createdAt"] = info->created_at;
  answer["endedAt"] = optional_text(info->ended_at);
  answer["lastActivity"] = optional_text(info->last_activity);
  answer["messageCount"] = info->message_count;
  answer["sessionId"] = session;
  return message::json_response(200, answer);
}

}  // namespace velk::http::routes
