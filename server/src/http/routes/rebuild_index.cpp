#include "http/routes/rebuild_index.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/message/response.hpp"
#include "http/routes/frame.hpp"
#include "http/routes/message_names.hpp"
#include "search/full/index.hpp"

namespace velk::http::routes {

boost::asio::awaitable<Result<Response>> handle_rebuild_index(RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  CoreOrAnswer resolved = co_await resolve_core(std::move(state), std::move(core_id));
  if (!resolved) co_return std::move(resolved.error());
  const tenant::CoreHandle core = std::move(*resolved);

  auto guard = co_await core->write();
  guard->indexes.full_index.reset();
  Result<search::full::FullSearchIndex> built =
      co_await search::full::build_full_index(guard->paths.twigs);
  if (!built) co_return error_response(500, built.error().text);
  json::Value body = json::Value::object();
  body["docs"] = built->total_docs;
  body["success"] = true;
  body["terms"] = built->inverted.size();
  body["trigrams"] = 0;
  guard->indexes.full_index = std::make_shared<search::full::FullSearchIndex>(std::move(*built));
  guard->indexes.fsi_dirty = false;
  // The index now holds every message of the twig files, so the append path may extend it again.
  guard->indexes.fsi_stale = false;
  co_return json_response(200, body);
}

}  // namespace velk::http::routes
