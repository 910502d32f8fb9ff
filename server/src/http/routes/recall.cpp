/*
 * Turns a recall request into a core_read::recall call and writes what it finds as JSON.
 * handle_recall reads the query parameters first, adds the caller's session scope, awaits the
 * recall, and either maps the failure to a status or passes the text on. The answer exists in two
 * forms that must stay equal: search_response_json builds a value, while recall_answer_text, the
 * one the handler uses, appends the same members directly to a string. A field added or renamed in
 * one therefore has to change in the other too.
 */
#include "http/routes/recall.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/session_scope.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/search.hpp"

namespace velk::http::routes {
namespace {

json::Value optional_json(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value optional_json(const std::optional<std::uint64_t>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value message_json(const search::window::RecallMessageEntry& m) {
  json::Value object = json::Value::object();
  object["content"] = m.content;
  object["entryHash"] = m.entry_hash;
  object["from"] = optional_json(m.from);
  object["from_id"] = optional_json(m.from_id);
  object["model"] = optional_json(m.model);
  object["piAnchor"] = optional_json(m.pi_anchor);
  object["sessionId"] = m.session_id;
  object["timestamp"] = m.timestamp;
  object["twigId"] = optional_json(m.twig_id);
  object["twigPos"] = optional_json(m.twig_pos);
  object["type"] = m.type;
  return object;
}

// Writes an absent number as null rather than leaving the key out, which keeps the text equal to
// what optional_json gives message_json.
void member(json::ObjectWriter& object, std::string_view key,
            const std::optional<std::uint64_t>& value) {
  if (value) {
    object.member(key, *value);
  } else {
    object.member_null(key);
  }
}

// An estimate for reserve, not a limit. The text sizes are counted before JSON escaping, so
// content full of quotes may still make the string grow; the fixed 192 is room for what is not
// counted by length, such as the keys.
std::size_t written_room(const search::window::RecallMessageEntry& m) {
  const auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  return 192 + m.content.size() + m.entry_hash.size() + m.session_id.size() + m.type.size() +
         m.timestamp.size() + size(m.from) + size(m.from_id) + size(m.pi_anchor) + size(m.model);
}

}  // namespace

std::optional<std::int64_t> parse_decimal_param(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  std::string_view digits = trimmed;
  // std::from_chars takes a leading minus but no plus, so a plus is dropped here: "+5" is read as
  // "5".
  if (digits.front() == '+') digits.remove_prefix(1);
  // A minus is accepted only as the very first character. For "+-5" the data pointer has moved
  // past the plus and no longer equals that of trimmed, so the text is not taken as -5.
  if (!digits.empty() && (digits.front() != '-' || digits.data() == trimmed.data())) {
    std::int64_t number = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, number);
    // The whole text must be used up: "2024-01-01T00:00:00Z" stops at the hyphen after 2024 and
    // goes on to the date parser, as does a number too large for 64 bits.
    if (ec == std::errc() && ptr == end) return number;
  }
  return timeutil::parse_rfc3339_ms(trimmed);
}

core_read::RecallQuery read_recall_query(const QueryMap& query) {
  core_read::RecallQuery out;
  out.query = read_text_param(query);
  out.session_id = std::string(query_value(query, "sessionId").value_or(""));
  out.limit = query_u64(query_value(query, "limit")).value_or(20);
  out.type = std::string(query_value(query, "type").value_or(""));
  if (std::optional<std::string_view> from = query_value(query, "from")) {
    out.from = parse_decimal_param(*from);
  }
  if (std::optional<std::string_view> to = query_value(query, "to")) {
    out.to = parse_decimal_param(*to);
  }
  // Exact comparison, so "1", "TRUE" or an absent parameter leaves it false.
  out.full = query_value(query, "full") == std::optional<std::string_view>("true");
  return out;
}

json::Value search_response_json(const search::window::RecallResponse& response) {
  json::Value messages = json::Value::array();
  for (const search::window::RecallMessageEntry& m : response.messages)
    messages.push_back(message_json(m));
  json::Value body = json::Value::object();
  body["count"] = response.count;
  body["messages"] = std::move(messages);
  body["query"] = response.query;
  body["sessionId"] = optional_json(response.session_id);
  body["totalMatches"] = response.total_matches;
  body["type"] = optional_json(response.type);
  return body;
}

std::string recall_answer_text(const search::window::RecallResponse& response) {
  std::string out;
  std::size_t room = 128 + response.query.size() + response.session_id.value_or("").size() +
                     response.type.value_or("").size();
  for (const search::window::RecallMessageEntry& m : response.messages) room += written_room(m);
  out.reserve(room);
  // The members in ascending byte order of their keys, as a generic value writes them.
  json::ObjectWriter answer(out, json::Style::compact());
  answer.member("count", response.count);
  // The writers append to the same string, so the key must be written before the array starts, and
  // the array closed before the next member of answer.
  const json::Style listed = answer.key("messages");
  json::ArrayWriter messages(out, listed);
  for (const search::window::RecallMessageEntry& m : response.messages) {
    messages.next();
    json::ObjectWriter message(out, json::Style::compact());
    message.member("content", m.content);
    message.member("entryHash", m.entry_hash);
    message.member("from", m.from);
    message.member("from_id", m.from_id);
    message.member("model", m.model);
    message.member("piAnchor", m.pi_anchor);
    message.member("sessionId", m.session_id);
    message.member("timestamp", m.timestamp);
    member(message, "twigId", m.twig_id);
    member(message, "twigPos", m.twig_pos);
    message.member("type", m.type);
    message.close();
  }
  messages.close();
  answer.member("query", response.query);
  answer.member("sessionId", response.session_id);
  answer.member("totalMatches", response.total_matches);
  answer.member("type", response.type);
  answer.close();
  return out;
}

boost::asio::awaitable<Result<Response>> handle_recall(RouteInput input) {
  core_read::RecallQuery recall = read_recall_query(input.query);
  access::SessionScope scope = access::session_scope(input.principal);
  core_read::ReadResult<search::window::RecallResponse> found = co_await core_read::recall(
      std::move(input.state), std::move(input.core_id), std::move(scope), std::move(recall));
  if (!found) {
    co_return error_response(read_failure_status(found.error().failure), found.error().error.text);
  }
  co_return json_text_response(200, recall_answer_text(*found));
}

}  // namespace velk::http::routes
