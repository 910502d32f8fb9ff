#include "http/routes/export.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "http/routes/history.hpp"
#include "search/entry_hash_set.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"

namespace velk::http::routes {

boost::asio::awaitable<Result<Response>> handle_export(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  const std::string core_id = std::move(input.core_id);
  Result<tenant::CoreHandle> handle = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!handle) co_return fail(std::move(handle.error()));

  std::string head = "{\"exportedAt\":";
  json::write_string(head, timeutil::now_rfc3339());
  head += ",\"messages\":[";
  std::string tail = "]";
  auto snapshot = std::make_shared<routes::Snapshot>();
  search::engine::EntryHashSetSnapshot deleted;
  {
    tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
    Result<routes::Snapshot> taken = co_await routes::take_snapshot(core->paths.twigs);
    if (taken) *snapshot = std::move(*taken);
    deleted = core->hidden.deleted_snapshot();
    tail += ",\"state\":";
    json::write(tail, core->state.serialize_view());
  }
  tail += ",\"tenantId\":";
  json::write_string(tail, core_id);
  tail += ",\"version\":";
  json::write_string(tail, kStateVersion);
  tail += '}';
  // Every message in twig order, deleted ones marked with their content kept: the backup must
  // give back what the twig files hold.
  routes::Selection every{
      .write = [deleted](std::string& out, const velk::message::LoadedMessage& m) {
        routes::write_message_view(out, m, m.content,
                                   deleted->contains(m.entry_hash) ? routes::DeletedMember::kTrue
                                                                   : routes::DeletedMember::kFalse);
      }};
  co_return routes::streamed_json_response(routes::array_body(
      std::move(head), routes::selected_elements(std::move(snapshot), std::move(every)),
      std::move(tail)));
}

}  // namespace velk::http::routes
