/*
 * Finds where an entry stands in the twigs and answers with its position, and with its message on
 * request. The session check comes first and may end the request, then the hash is required, and
 * only then does core_read::lookup search. Its three outcomes become a 500, a "found": false or
 * the full answer.
 */
#include "http/router/read_view.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core_read/reads.hpp"
#include "http/routes/entry_session.hpp"
#include "http/message/request.hpp"
#include "http/message/response.hpp"
#include "http/routes/read_views.hpp"

namespace velk::http::router {

boost::asio::awaitable<Result<message::Response>> lookup_route(RouteInput input) {
  const std::string entry_hash(
      message::query_value(input.query, "entryHash").value_or(std::string_view()));
  // Two layers: a failed Result is an error of the check itself, while an engaged optional inside
  // it is a refusal ready to send. The state and core id are passed without a move because the
  // lookup below still needs them.
  Result<std::optional<message::Response>> refused =
      co_await routes::check_entry_session(std::move(input.principal), input.state, input.core_id,
                                             entry_hash, access::UnreadableSession::kNotAllowed);
  if (!refused) co_return fail(std::move(refused.error()));
  if (*refused) co_return std::move(**refused);
  if (entry_hash.empty()) co_return message::error_response(400, "entryHash required");
  // A missing or unreadable flag counts as false.
  const bool include_message =
      message::query_flag(message::query_value(input.query, "includeMessage")).value_or(false);

  Result<core_read::Lookup> found = co_await core_read::lookup(
      std::move(input.state), std::move(input.core_id), entry_hash, include_message);
  if (!found) co_return fail(std::move(found.error()));
  // Both other kinds return inside the switch, so the position fields below are read only for
  // kFound.
  switch (found->kind) {
    case core_read::Lookup::Kind::kScanFailed:
      co_return message::error_response(500, found->error);
    case core_read::Lookup::Kind::kAbsent: {
      json::Value absent = json::Value::object();
      absent["found"] = false;
      co_return message::json_response(200, absent);
    }
    case core_read::Lookup::Kind::kFound:
      break;
  }
  json::Value answer = json::Value::object();
  answer["entryHash"] = entry_hash;
  answer["found"] = true;
  answer["twigId"] = found->twig_id;
  answer["twigPos"] = found->twig_pos;
  // Guarded by the same flag that was given to the lookup, so the message is read only when it was
  // asked for.
  if (include_message) answer["message"] = routes::lookup_message_json(found->message);
  co_return message::json_response(200, answer);
}

}  // namespace velk::http::router
