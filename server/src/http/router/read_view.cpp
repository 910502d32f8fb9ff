#include "http/router/read_view.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "http/message/request.hpp"
#include "http/message/response.hpp"
#include "http/routes/entry_session.hpp"
#include "http/routes/read_views.hpp"
#include "tenant/registry.hpp"
#include "twig/twig.hpp"

namespace velk::http::router {

boost::asio::awaitable<Result<ReadView>> read_view_core(app::AppStateHandle state,
                                                        std::string core_id) {
  std::optional<tenant::Registry::ReadGuard> kept;
  tenant::CoreHandle handle;
  {
    tenant::Registry::ReadGuard registry = co_await state->tenants->read();
    if (const tenant::CoreHandle* found = tenant::find_resident_core(*registry, core_id)) {
      handle = *found;
      kept.emplace(std::move(registry));
    }
  }
  if (!handle) {
    Result<tenant::CoreHandle> loaded =
        co_await tenant::get_or_load_core(state->tenants, std::move(core_id));
    if (!loaded) co_return fail(std::move(loaded.error()));
    handle = std::move(*loaded);
  }
  tenant::CoreLock::ReadGuard core = co_await handle->read();
  co_return ReadView{
      .registry = std::move(kept), .handle = std::move(handle), .core = std::move(core)};
}

boost::asio::awaitable<Result<message::Response>> lookup_route(RouteInput input) {
  const std::string entry_hash(
      message::query_value(input.query, "entryHash").value_or(std::string_view()));
  Result<std::optional<message::Response>> refused =
      co_await routes::check_entry_session(std::move(input.principal), input.state, input.core_id,
                                           entry_hash, access::UnreadableSession::kNotAllowed);
  if (!refused) co_return fail(std::move(refused.error()));
  if (*refused) co_return std::move(**refused);
  if (entry_hash.empty()) co_return message::error_response(400, "entryHash required");
  const bool include_message =
      message::query_flag(message::query_value(input.query, "includeMessage")).value_or(false);

  Result<ReadView> view = co_await read_view_core(std::move(input.state), std::move(input.core_id));
  if (!view) co_return fail(std::move(view.error()));
  const tenant::Core& core = *view->core;

  std::optional<tenant::TwigPosition> position = core.messages.entry_positions.find(entry_hash);
  if (!position) {
    Result<std::optional<twig::ScannedEntry>> scanned =
        co_await twig::scan_entries(core.paths.twigs, entry_hash);
    if (!scanned) co_return message::error_response(500, scanned.error().text);
    if (!*scanned) {
      json::Value absent = json::Value::object();
      absent["found"] = false;
      co_return message::json_response(200, absent);
    }
    position = tenant::TwigPosition{.twig_id = (*scanned)->twig_id, .twig_pos = (*scanned)->index};
  }

  json::Value answer = json::Value::object();
  answer["entryHash"] = entry_hash;
  answer["found"] = true;
  answer["twigId"] = position->twig_id;
  answer["twigPos"] = position->twig_pos;
  if (include_message) {
    json::Value message =
        co_await routes::handle_lookup(&core, entry_hash, position->twig_id, position->twig_pos);
    answer["message"] = std::move(message);
  }
  co_return message::json_response(200, answer);
}

}  // namespace velk::http::router
