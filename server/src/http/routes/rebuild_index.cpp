/*
 * Answers the index rebuild request by awaiting core_write::rebuild_full_index and turning its
 * result kind into an error status or a JSON summary.
 */
#include "http/routes/rebuild_index.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core_write/rebuild_index.hpp"
#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"

namespace velk::http::routes {

boost::asio::awaitable<Result<Response>> handle_rebuild_index(RouteInput input) {
  using Kind = core_write::IndexRebuild::Kind;
  const core_write::IndexRebuild rebuilt =
      co_await core_write::rebuild_full_index(std::move(input.state), std::move(input.core_id));
  // Both failures return here, so the counts below are read only from a rebuild that was neither
  // unavailable nor failed to build.
  if (rebuilt.kind == Kind::kUnavailable) co_return error_response(400, rebuilt.error);
  if (rebuilt.kind == Kind::kBuildFailed) co_return error_response(500, rebuilt.error);
  json::Value body = json::Value::object();
  body["docs"] = rebuilt.docs;
  body["success"] = true;
  body["terms"] = rebuilt.terms;
  body["trigrams"] = 0;
  co_return json_response(200, body);
}

}  // namespace velk::http::routes
