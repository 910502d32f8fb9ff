#include "http/router/read_view.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "http/handlers/entry_session.hpp"
#include "http/message/request.hpp"
#include "http/message/response.hpp"
#include "http/read_views/read_views.hpp"
#include "tenant/resident.hpp"
#include "twig/twig.hpp"

namespace velk::http::router {

boost::asio::awaitable<Result<ReadView>> read_view_core(app::AppStateHandle state,
                                                        std::string core_id) {
  Result<tenant::ResidentCore> found = co_await tenant::resident_or_load(
      state->tenants, std::move(core_id), tenant::RegistryHold::kKeep);
  if (!found) co_return fail(std::move(found.error()));
  tenant::CoreLock::ReadGuard core = co_await found->handle->read();
  co_return ReadView{.registry = std::move(found->registry),
                     .handle = std::move(found->handle),
                     .core = std::move(core)};
}

boost::asio::awaitable<Result<handlers::Response>> lookup_route(RouteInput input) {
  const std::string entry_hash(
      handlers::query_value(input.query, "entryHash").value_or(std::string_view()));
  Result<std::optional<handlers::Response>> refused =
      co_await handlers::check_entry_session(std::move(input.principal), input.state, input.core_id,
                                             entry_hash, access::UnreadableSession::kNotAllowed);
  if (!refused) co_return fail(std::move(refused.error()));
  if (*refused) co_return std::move(**refused);
  if (entry_hash.empty()) co_return handlers::error_response(400, "entryHash required");
  const bool include_message =
      handlers::query_flag(handlers::query_value(input.query, "includeMessage")).value_or(false);

  Result<ReadView> view = co_await read_view_core(std::move(input.state), std::move(input.core_id));
  if (!view) co_return fail(std::move(view.error()));
  const tenant::Core& core = *view->core;

  std::optional<tenant::TwigPosition> position = core.messages.entry_positions.find(entry_hash);
  if (!position) {
    Result<std::optional<twig::ScannedEntry>> scanned =
        co_await twig::scan_entries(core.paths.twigs, entry_hash);
    if (!scanned) co_return handlers::error_response(500, scanned.error().text);
    if (!*scanned) {
      json::Value absent = json::Value::object();
      absent["found"] = false;
      co_return handlers::json_response(200, absent);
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
        co_await handlers::handle_lookup(&core, entry_hash, position->twig_id, position->twig_pos);
    answer["message"] = std::move(message);
  }
  co_return handlers::json_response(200, answer);
}

}  // namespace velk::http::router
