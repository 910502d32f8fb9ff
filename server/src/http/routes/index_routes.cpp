/*
 * Turns the results of core_read into JSON answers. Both reading handlers await one core_read call
 * and then either build a 200 body or pass the ReadError to read_failure_answer, which chooses
 * between a failed Result and a finished 500 response. The search handler first runs its query
 * through full_search_query and can answer without reading anything. The eviction handler ignores
 * its input and answers a constant body.
 */
#include "http/routes/index_routes.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core_read/full_index_reads.hpp"
#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"

namespace velk::http::routes {

namespace {

namespace asio = boost::asio;

// JSON has no way to write infinity or NaN, so the value tree already carries null before it is
// serialized.
json::Value finite_or_null(double value) {
  return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
}

// A core that cannot be loaded is the route's own failure, answered by the connection; an index
// that cannot be made resident answers 500 {"error": text}.
Result<Response> read_failure_answer(core_read::ReadError failed) {
  switch (failed.failure) {
    case core_read::ReadFailure::kCoreUnavailable:
      return tl::unexpected(std::move(failed.error));
    case core_read::ReadFailure::kIndexUnavailable:
      break;
  }
  // Only kIndexUnavailable breaks out to here; the error's text goes into the body, while the case
  // above hands on the whole error object.
  return error_response(500, failed.error.text);
}

}  // namespace

json::Value scored_hits_json(std::span<const search::window::ScoredHit> hits) {
  json::Value out = json::Value::array();
  for (const search::window::ScoredHit& hit : hits) {
    json::Value item = json::Value::object();
    item["docId"] = hit.doc_id;
    item["score"] = finite_or_null(hit.score);
    out.push_back(std::move(item));
  }
  return out;
}

FullSearchQuery full_search_query(const QueryMap& query) {
  FullSearchQuery out;
  std::optional<std::string_view> text = query_value(query, "q");
  if (!text) text = query_value(query, "query");
  if (text) out.text = std::string(*text);
  // One fallback covers a missing limit and one that cannot be read: "abc" gives 10, while "0" is
  // a readable number and stays 0.
  out.limit = query_u64(query_value(query, "limit")).value_or(10);
  return out;
}

asio::awaitable<Result<Response>> handle_index_stats(RouteInput input) {
  core_read::ReadResult<core_read::IndexStats> stats =
      co_await core_read::index_stats(std::move(input.state), std::move(input.core_id));
  if (!stats) co_return read_failure_answer(std::move(stats.error()));
  json::Value body = json::Value::object();
  body["avgDocLength"] = finite_or_null(stats->avg_doc_length);
  body["docs"] = stats->docs;
  body["indexDirty"] = stats->index_dirty;
  body["terms"] = stats->terms;
  body["trigrams"] = 0;
  co_return json_response(200, body);
}

asio::awaitable<Result<Response>> handle_full_search(RouteInput route) {
  FullSearchQuery asked = full_search_query(route.query);
  // Tested before the state, the core id and the text are moved into the read below.
  if (asked.text.empty()) {
    json::Value body = json::Value::object();
    body["results"] = json::Value::array();
    body["total"] = 0;
    co_return json_response(200, body);
  }
  core_read::ReadResult<search::full::FullSearchResult> result = co_await core_read::full_search(
      std::move(route.state), std::move(route.core_id), std::move(asked.text), asked.limit);
  if (!result) co_return read_failure_answer(std::move(result.error()));
  json::Value body = json::Value::object();
  body["full"] = true;
  body["results"] = scored_hits_json(result->hits);
  body["time"] = std::move(result->search_time);
  body["total"] = result->total;
  co_return json_response(200, body);
}

asio::awaitable<Result<Response>> handle_index_evict(RouteInput) {
  json::Value body = json::Value::object();
  body["evicted"] = "in-memory index cleared";
  body["success"] = true;
  co_return json_response(200, body);
}

}  // namespace velk::http::routes
