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

}  // namespace

std::optional<std::int64_t> parse_decimal_param(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  std::string_view digits = trimmed;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && (digits.front() != '-' || digits.data() == trimmed.data())) {
    std::int64_t number = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, number);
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
  out.full = query_value(query, "full") == std::optional<std::string_view>("true");
  return out;
}

json::Value search_response_json(const search::window::RecallResponse& response) {
  json::Value messages = json::Value::array();
  for (const search::window::RecallMessageEntry& m : response.messages) messages.push_back(message_json(m));
  json::Value body = json::Value::object();
  body["count"] = response.count;
  body["messages"] = std::move(messages);
  body["query"] = response.query;
  body["sessionId"] = optional_json(response.session_id);
  body["totalMatches"] = response.total_matches;
  body["type"] = optional_json(response.type);
  return body;
}

boost::asio::awaitable<Result<Response>> handle_recall(RouteInput input) {
  core_read::RecallQuery recall = read_recall_query(input.query);
  access::SessionScope scope = access::session_scope(input.principal);
  core_read::ReadResult<search::window::RecallResponse> found = co_await core_read::recall(
      std::move(input.state), std::move(input.core_id), std::move(scope), std::move(recall));
  if (!found) {
    co_return error_response(read_failure_status(found.error().failure), found.error().error.text);
  }
  co_return json_response(200, search_response_json(*found));
}

}  // namespace velk::http::routes
