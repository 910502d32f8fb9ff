/*
 * Answers the keyword search and the typo-tolerant lookup over a core's recent messages. Both
 * handlers take the query map out of the input, build an owned query record and answer an empty
 * text at once with a fixed body. Otherwise they hand the state, core id, session scope and query
 * to core_read and turn a failure into a status through read_failure_status. The two success paths
 * differ: search writes its text member by member with search_answer_text, while fuzzy builds a
 * generic JSON value and lets json_response write it.
 */
#include "http/routes/search.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/session_scope.hpp"
#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"

namespace velk::http::routes {
namespace {

// The fallback replaces only a value that query_u64 gives back as nothing, so a limit parsed as 0
// is passed on as 0.
std::uint64_t limit_param(const QueryMap& query, std::uint64_t fallback) {
  return query_u64(query_value(query, "limit")).value_or(fallback);
}

// The view from query_value is copied into a string of its own, so the result does not depend on
// the query map staying alive.
std::optional<std::string> session_param(const QueryMap& query) {
  std::optional<std::string_view> given = query_value(query, "sessionId");
  if (!given) return std::nullopt;
  return std::string(*given);
}

json::Value results_json(std::vector<core_read::WindowHit> hits) {
  json::Value results = json::Value::array();
  for (core_read::WindowHit& hit : hits) results.push_back(window_hit_json(std::move(hit)));
  return results;
}

}  // namespace

std::optional<double> parse_threshold(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  std::string_view text = *value;
  // from_chars takes a "-" but no "+"; a second sign after the "+" must still fail.
  if (text.front() == '+') {
    // "+0.5" goes on as "0.5", while "+" alone leaves nothing and "+-1" leaves "-1", which
    // from_chars would take as a number.
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  double number = 0.0;
  const char* end = text.data() + text.size();
  // The whole text must be consumed: "0.5 " stops one character before `end`, and "0x1p3" stops at
  // the "x" after reading 0. A number outside the range of double, such as "1e999", comes back
  // with an error code and is refused too.
  const auto [ptr, ec] = std::from_chars(text.data(), end, number, std::chars_format::general);
  // "nan(...)" is accepted by from_chars, but is no plain number word.
  if (ec != std::errc() || ptr != end || text.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  return number;
}

std::string read_text_param(const QueryMap& query) {
  if (std::optional<std::string_view> q = query_value(query, "q")) return std::string(*q);
  return std::string(query_value(query, "query").value_or(""));
}

std::uint16_t read_failure_status(core_read::ReadFailure failure) {
  switch (failure) {
    case core_read::ReadFailure::kCoreUnavailable:
      return 400;
    case core_read::ReadFailure::kIndexUnavailable:
      return 500;
  }
  // Reached only by a value that is none of the enumerators; it counts as a server error.
  return 500;
}

std::string search_answer_text(std::string_view query, const core_read::SearchResult& found) {
  std::string out;
  // An estimate that spares reallocations: 128 bytes for keys, punctuation and numbers, plus the
  // raw text sizes. Escapes can make the output longer, and the string then simply grows.
  std::size_t room = 128 + query.size() + found.search_time.size() + found.session.size();
  for (const core_read::WindowHit& hit : found.hits) {
    room += 128 + hit.content.size() + hit.entry_hash.size() + hit.session_id.size() +
            hit.timestamp.size() + hit.type.size();
  }
  out.reserve(room);
  // The members in ascending byte order of their keys, as a generic value writes them.
  json::ObjectWriter answer(out, json::Style::compact());
  answer.member("query", query);
  // The array has to be written in the style that key() hands back, and closed before the next
  // member of the answer is begun.
  const json::Style listed = answer.key("results");
  json::ArrayWriter results(out, listed);
  for (const core_read::WindowHit& hit : found.hits) {
    results.next();
    json::ObjectWriter message(out, json::Style::compact());
    message.member("content", hit.content);
    message.member("entryHash", hit.entry_hash);
    message.member("sessionId", hit.session_id);
    message.member("timestamp", hit.timestamp);
    message.member("twigId", hit.twig_id);
    message.member("twigPos", hit.twig_pos);
    message.member("type", hit.type);
    message.close();
  }
  results.close();
  answer.member("returned", static_cast<std::uint64_t>(found.hits.size()));
  answer.member("searchTime", found.search_time);
  answer.member("sessionId", found.session);
  answer.member("totalMatches", found.total_matches);
  answer.close();
  return out;
}

// Takes the hit by value so that its strings can be moved into the object; a caller that still
// needs its hit passes a copy.
json::Value window_hit_json(core_read::WindowHit hit) {
  json::Value object = json::Value::object();
  object["content"] = std::move(hit.content);
  object["entryHash"] = std::move(hit.entry_hash);
  object["sessionId"] = std::move(hit.session_id);
  object["timestamp"] = std::move(hit.timestamp);
  object["twigId"] = hit.twig_id;
  object["twigPos"] = hit.twig_pos;
  object["type"] = std::move(hit.type);
  return object;
}

boost::asio::awaitable<Result<Response>> handle_search(RouteInput input) {
  const QueryMap query = std::move(input.query);
  core_read::SearchQuery asked{.text = read_text_param(query),
                               .limit = limit_param(query, 10),
                               .session = session_param(query)};
  if (asked.text.empty()) {
    json::Value body = json::Value::object();
    body["results"] = json::Value::array();
    body["time"] = "0";
    body["total"] = 0;
    co_return json_response(200, body);
  }
  // `asked` is moved into the read below, but the answer repeats the text, so a copy is kept.
  const std::string text = asked.text;
  access::SessionScope scope = access::session_scope(input.principal);
  core_read::ReadResult<core_read::SearchResult> found = co_await core_read::search_window(
      std::move(input.state), std::move(input.core_id), std::move(scope), std::move(asked));
  if (!found) {
    co_return error_response(read_failure_status(found.error().failure), found.error().error.text);
  }

  co_return json_text_response(200, search_answer_text(text, *found));
}

boost::asio::awaitable<Result<Response>> handle_fuzzy(RouteInput input) {
  const QueryMap query = std::move(input.query);
  core_read::FuzzyQuery asked{.text = read_text_param(query),
                              .limit = limit_param(query, 10),
                              .threshold = parse_threshold(query_value(query, "threshold")),
                              .session = session_param(query)};
  if (asked.text.empty()) {
    json::Value body = json::Value::object();
    body["fuzzyMatches"] = json::Value::object();
    body["results"] = json::Value::array();
    // A fixed number: a threshold given in the request is not repeated in the answer to an empty
    // text.
    body["threshold"] = 0.4;
    body["time"] = "0";
    body["total"] = 0;
    co_return json_response(200, body);
  }
  const std::string text = asked.text;
  access::SessionScope scope = access::session_scope(input.principal);
  core_read::ReadResult<core_read::FuzzyResult> found = co_await core_read::fuzzy_window(
      std::move(input.state), std::move(input.core_id), std::move(scope), std::move(asked));
  if (!found) {
    co_return error_response(read_failure_status(found.error().failure), found.error().error.text);
  }

  json::Value matches = json::Value::object();
  for (const auto& [token, terms] : found->fuzzy_matches) matches[token] = terms;
  json::Value body = json::Value::object();
  body["fuzzyMatches"] = std::move(matches);
  body["query"] = text;
  // The count must be taken before the next statement moves the hits away.
  body["returned"] = found->hits.size();
  body["results"] = results_json(std::move(found->hits));
  body["searchTime"] = std::move(found->search_time);
  // JSON has no number for infinity or not-a-number, both of which parse_threshold lets through,
  // so null stands for them.
  if (std::isfinite(found->threshold)) {
    body["threshold"] = found->threshold;
  } else {
    body["threshold"] = nullptr;
  }
  body["totalMatches"] = found->total_matches;
  co_return json_response(200, body);
}

}  // namespace velk::http::routes
