#include "http/routes/list_views.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/message/response.hpp"

namespace velk::http::routes {
namespace {

constexpr std::uint64_t kDefaultAround = 5;
constexpr std::uint64_t kDefaultStreamLimit = 100;

std::string_view text_param(const message::QueryMap& query, std::string_view name) {
  return message::query_value(query, name).value_or(std::string_view());
}

std::uint64_t number_param(const message::QueryMap& query, std::string_view name,
                           std::uint64_t fallback) {
  return message::query_u64(message::query_value(query, name)).value_or(fallback);
}

// The session the window routes filter by: "sessionId" when present and not empty.
std::optional<std::string_view> session_filter(const message::QueryMap& query) {
  const std::optional<std::string_view> session = message::query_value(query, "sessionId");
  if (!session || session->empty()) return std::nullopt;
  return session;
}

bool admits(const Allowed& allowed, std::string_view session_id) {
  return !allowed || message::list_contains(*allowed, session_id);
}

json::Value list_answer(json::Value messages) {
  json::Value answer = json::Value::object();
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

// The take of `limit` from `size` elements, as a count that fits the list.
std::size_t first(std::uint64_t limit, std::size_t size) {
  return limit < size ? static_cast<std::size_t>(limit) : size;
}

}  // namespace

WindowRefs visible_window_messages(const tenant::Window& window, const Allowed& allowed,
                                   std::optional<std::string_view> session) {
  return window_messages_in_range(window, {}, {}, allowed, session);
}

WindowRefs window_messages_in_range(const tenant::Window& window, std::string_view from,
                                    std::string_view to, const Allowed& allowed,
                                    std::optional<std::string_view> session) {
  WindowRefs out;
  for (const tenant::WindowMessage& message : window) {
    if (message.deleted || message.restricted) continue;
    if (!admits(allowed, message.session_id)) continue;
    if (session && message.session_id != *session) continue;
    if (!from.empty() && std::string_view(message.timestamp) < from) continue;
    if (!to.empty() && std::string_view(message.timestamp) > to) continue;
    out.push_back(&message);
  }
  return out;
}

Slice around_slice(const WindowRefs& list, std::string_view timestamp, std::uint64_t before,
                   std::uint64_t after) {
  const std::size_t n = list.size();
  std::size_t anchor = 0;
  if (!timestamp.empty()) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto* message) {
      return std::string_view(message->timestamp) >= timestamp;
    });
    anchor = static_cast<std::size_t>(found - list.begin());
  }
  const std::size_t begin = before >= anchor ? 0 : anchor - static_cast<std::size_t>(before);
  const std::size_t end = anchor + first(after, n - anchor);
  return Slice{.begin = begin, .end = end};
}

json::Value window_message_json(std::span<const tenant::WindowMessage* const> list) {
  json::Value out = json::Value::array();
  for (const tenant::WindowMessage* message : list) out.push_back(window_object(*message));
  return out;
}

json::Value message_list_json(std::span<const tenant::WindowMessage* const> list,
                              const tenant::Core& core) {
  json::Value out = json::Value::array();
  for (const tenant::WindowMessage* message : list) {
    json::Value v = window_object(*message);
    const std::optional<std::string> source_id = core.source_id_for_entry(message->entry_hash);
    v["sourceId"] = source_id ? json::Value(*source_id) : json::Value(nullptr);
    out.push_back(std::move(v));
  }
  return out;
}

void retain_allowed_sessions(std::vector<velk::message::LoadedMessage>& messages,
                             const std::vector<std::string>& allowed) {
  std::erase_if(messages, [&](const velk::message::LoadedMessage& message) {
    return !message::list_contains(allowed, message.session_id);
  });
}

void mark_deleted(std::vector<velk::message::LoadedMessage>& messages,
                  const std::vector<std::string>& deleted_entries) {
  if (deleted_entries.empty()) return;
  const std::unordered_set<std::string_view> deleted(deleted_entries.begin(),
                                                     deleted_entries.end());
  for (velk::message::LoadedMessage& message : messages) {
    if (!deleted.contains(message.entry_hash)) continue;
    message.deleted = true;
    message.content.clear();
  }
}

std::optional<message::Response> window_session_gate(const Allowed& allowed,
                                                     const message::QueryMap& query) {
  if (!allowed) return std::nullopt;
  const std::optional<std::string_view> session = message::query_value(query, "sessionId");
  if (session && message::list_contains(*allowed, *session)) return std::nullopt;
  return message::error_response(
      403, {.error = "PERMISSION_DENIED",
            .hint = "session-scoped keys must pass an allowed sessionId parameter",
            .reason = "session_not_allowed"});
}

message::Response time_window_answer(const tenant::Core& core, const Allowed& allowed,
                                     const message::QueryMap& query) {
  const WindowRefs list =
      window_messages_in_range(*core.messages.window, text_param(query, "from"),
                               text_param(query, "to"), allowed, session_filter(query));
  return message::json_response(200, list_answer(window_message_json(list)));
}

message::Response time_around_answer(const tenant::Core& core, const Allowed& allowed,
                                     const message::QueryMap& query) {
  const WindowRefs list =
      visible_window_messages(*core.messages.window, allowed, session_filter(query));
  const Slice slice = around_slice(list, text_param(query, "timestamp"),
                                   number_param(query, "before", kDefaultAround),
                                   number_param(query, "after", kDefaultAround));
  const std::span<const tenant::WindowMessage* const> part(list.data() + slice.begin,
                                                           slice.end - slice.begin);
  return message::json_response(200, list_answer(window_message_json(part)));
}

message::Response stream_chrono_answer(const tenant::Core& core, const Allowed& allowed,
                                       const message::QueryMap& query) {
  WindowRefs list = visible_window_messages(*core.messages.window, allowed, session_filter(query));
  std::stable_sort(list.begin(), list.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->timestamp) > std::string_view(b->timestamp);
  });
  list.resize(first(number_param(query, "limit", kDefaultStreamLimit), list.size()));
  return message::json_response(200, list_answer(message_list_json(list, core)));
}

message::Response session_status_answer(const TenantState& state, const message::QueryMap& query) {
  const std::string_view session = text_param(query, "sessionId");
  const SessionInfo* info = state.find_session(session);
  if (info == nullptr) return message::error_response(404, "Session not found");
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
