/*
 * Completes a typed prefix from the ordered vocabulary of a core's full search index. The handler
 * settles the parameters first, so a short prefix costs no core lookup, then resolves the core and
 * scans its resident index under the read lock. Without a resident index it lets the lock go and
 * scans a claimed snapshot, which its own local result keeps alive. Both routes end in the same
 * scan and JSON array.
 */
#include "http/search_handlers/suggest.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/handler_frame/frame.hpp"
#include "http/message/response.hpp"
#include "search/tokenizer.hpp"
#include "tenant/full_recall.hpp"

namespace velk::http::handlers {
namespace {

Response suggestions_answer(const search::index::FullSearchIndex& index, std::string_view prefix,
                            std::uint64_t limit) {
  json::Value list = json::Value::array();
  for (std::string& term : collect_prefix_suggestions(index, prefix, limit)) {
    list.push_back(std::move(term));
  }
  return json_response(200, list);
}

}  // namespace

std::vector<std::string> collect_prefix_suggestions(const search::index::FullSearchIndex& index,
                                                    std::string_view prefix, std::uint64_t limit) {
  // With the terms "car", "card", "care" and "cat", the prefix "CAR" and limit 2 give "car" and
  // "card"; limit 0 gives nothing.
  const std::string lowered = search::tokenizer::to_lower(prefix);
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
  // Only an absent "prefix" falls back to "q"; a present but short one does not.
  if (!given) given = query_value(query, "q");
  const std::string prefix(given.value_or(""));
  // The size counts bytes, so "a" stops here while a single two-byte UTF-8 letter goes on.
  if (prefix.size() < 2) co_return json_response(200, json::Value::array());
  const std::uint64_t limit = query_u64(query_value(query, "limit")).value_or(10);

  CoreOrAnswer resolved = co_await resolve_core(state, core_id);
  if (!resolved) co_return std::move(resolved.error());
  const tenant::CoreHandle core = std::move(*resolved);
  {
    // The terms are copied into the response before the guard ends.
    auto guard = co_await core->read();
    if (guard->indexes.full_index)
      co_return suggestions_answer(*guard->indexes.full_index, prefix, limit);
  }
  // The claim holds no core lock while it loads or builds the index: appends to the core go on.
  Result<search::index::FullIndexSnapshot> claimed = co_await tenant::claim_full_index(
      state->tenants, core, std::move(core_id), std::chrono::steady_clock::now());
  if (!claimed) co_return error_response(500, claimed.error().text);
  co_return suggestions_answer(**claimed, prefix, limit);
}

}  // namespace velk::http::handlers
