#include "http/routes/suggest.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "http/message/response.hpp"
#include "http/routes/frame.hpp"
#include "http/routes/message_names.hpp"
#include "search/text/tokenizer.hpp"
#include "tenant/full_index.hpp"

namespace velk::http::routes {
namespace {

Response suggestions_answer(const search::full::FullSearchIndex& index, std::string_view prefix,
                            std::uint64_t limit) {
  json::Value list = json::Value::array();
  for (std::string& term : collect_prefix_suggestions(index, prefix, limit)) {
    list.push_back(std::move(term));
  }
  return json_response(200, list);
}

}  // namespace

std::vector<std::string> collect_prefix_suggestions(const search::full::FullSearchIndex& index,
                                                    std::string_view prefix, std::uint64_t limit) {
  const std::string lowered = search::text::to_lower(prefix);
  std::vector<std::string> out;
  // The vocabulary is ordered bytewise, so the terms with the prefix form one run from its
  // lower bound, already in the answer's order.
  for (auto it = index.inverted.lower_bound(lowered);
       it != index.inverted.end() && out.size() < limit && it->first.starts_with(lowered); ++it) {
    out.push_back(it->first);
  }
  return out;
}

boost::asio::awaitable<Result<Response>> handle_suggest(RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  QueryMap query = std::move(input.query);
  std::optional<std::string_view> given = query_value(query, "prefix");
  if (!given) given = query_value(query, "q");
  const std::string prefix(given.value_or(""));
  if (prefix.size() < 2) co_return json_response(200, json::Value::array());
  const std::uint64_t limit = query_u64(query_value(query, "limit")).value_or(10);

  CoreOrAnswer resolved = co_await resolve_core(std::move(state), std::move(core_id));
  if (!resolved) co_return std::move(resolved.error());
  const tenant::CoreHandle core = std::move(*resolved);
  {
    auto guard = co_await core->read();
    if (guard->indexes.full_index)
      co_return suggestions_answer(*guard->indexes.full_index, prefix, limit);
  }
  auto guard = co_await core->write();
  if (!guard->indexes.full_index) {
    Status ensured = co_await tenant::ensure_full_index(*guard);
    if (!ensured) co_return error_response(500, ensured.error().text);
    if (!guard->indexes.full_index) co_return error_response(500, "full index not resident");
  }
  co_return suggestions_answer(*guard->indexes.full_index, prefix, limit);
}

}  // namespace velk::http::routes
