/*
 * Checks the query's entry hash and, on the route, the caller's access to the entry's session,
 * then has core_write record the deletion and maps its outcome to a status. The hash check runs in
 * both functions: delete_route needs it ahead of the session lookup, and handle_delete can be
 * called without the route.
 */
#include "http/routes/delete.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "core_write/delete.hpp"
#include "http/message/response.hpp"
#include "http/routes/entry_session.hpp"
#include "http/routes/message_names.hpp"

namespace velk::http::routes {
namespace {

// The answer to a query without a hash that a deletion may store; nothing when it has one.
std::optional<Response> refuse_query(const QueryMap& query) {
  const std::optional<std::string_view> given = query_value(query, "entryHash");
  if (!given) return error_response(400, "entryHash required");
  return refuse_malformed_entry_hash(*given);
}

}  // namespace

boost::asio::awaitable<Response> handle_delete(app::AppStateHandle state, std::string core_id,
                                               QueryMap query) {
  if (std::optional<Response> refused = refuse_query(query)) co_return std::move(*refused);
  // refuse_query has already answered for an absent hash, so the fallback is not reached. The
  // string owns its characters, whereas the view points into query.
  const std::string entry_hash(query_value(query, "entryHash").value_or(std::string_view()));

  using Kind = core_write::Deletion::Kind;
  const core_write::Deletion deleted =
      co_await core_write::delete_entry(std::move(state), std::move(core_id), entry_hash);
  // Only these two kinds are turned into errors; whatever else delete_entry returns falls through
  // to the 200 below, so a new failure kind needs its own branch here.
  if (deleted.kind == Kind::kUnavailable) co_return error_response(400, deleted.error);
  if (deleted.kind == Kind::kPersistFailed) {
    json::Value answer =
        to_json(ErrorBody{.error = "DELETE_PERSIST_FAILED", .detail = deleted.error});
    answer["persistDegraded"] = true;
    co_return json_response(500, answer);
  }

  json::Value answer = json::Value::object();
  answer["deletedFromIndex"] = true;
  answer["durable"] = true;
  answer["entryHash"] = entry_hash;
  answer["success"] = true;
  answer["worm"] = true;
  co_return json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> delete_route(RouteInput input) {
  access::Principal principal = std::move(input.principal);
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  QueryMap query = std::move(input.query);
  // Refused before the entry's session is looked up: that may scan every twig file.
  if (std::optional<Response> refused = refuse_query(query)) co_return std::move(*refused);
  const std::string entry_hash(query_value(query, "entryHash").value_or(std::string_view()));
  // Three outcomes: a failed Result is passed on, a held response is the refusal to send, and an
  // empty optional lets the deletion go ahead. state and core_id are copied in because
  // handle_delete still needs them.
  Result<std::optional<Response>> refused = co_await check_entry_session(
      std::move(principal), state, core_id, entry_hash, access::UnreadableSession::kUnresolvable);
  if (!refused) co_return fail(std::move(refused.error()));
  if (*refused) co_return std::move(**refused);
  Response answer = co_await handle_delete(std::move(state), std::move(core_id), std::move(query));
  co_return answer;
}

}  // namespace velk::http::routes
