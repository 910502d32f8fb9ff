/*
 * Turns the query string into one core_read::suggest call and its terms into a JSON array. A
 * failed read ends the request early, with a status that read_failure_status picks from the kind
 * of failure.
 */
#include "http/routes/suggest.hpp"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_read/full_index_reads.hpp"
#include "http/message/request.hpp"
#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/search.hpp"

namespace velk::http::routes {

boost::asio::awaitable<Result<Response>> handle_suggest(RouteInput input) {
  const QueryMap query = std::move(input.query);
  // The view points into `query`, so it is copied into `prefix` before that is moved into the
  // call. "q" counts only when "prefix" is not found.
  std::optional<std::string_view> given = query_value(query, "prefix");
  if (!given) given = query_value(query, "q");
  std::string prefix(given.value_or(""));
  const std::uint64_t limit = query_u64(query_value(query, "limit")).value_or(10);
  core_read::ReadResult<std::vector<std::string>> found = co_await core_read::suggest(
      std::move(input.state), std::move(input.core_id), std::move(prefix), limit);
  if (!found) {
    co_return error_response(read_failure_status(found.error().failure), found.error().error.text);
  }
  json::Value list = json::Value::array();
  for (std::string& term : *found) list.push_back(std::move(term));
  co_return json_response(200, list);
}

}  // namespace velk::http::routes
