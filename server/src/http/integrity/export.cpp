/*
 * Streams a core as one JSON document in three parts: a head that opens the message array, the
 * messages written one by one from a snapshot, and a tail with the state, the tenant and the
 * version. Snapshot, deleted hashes and state are taken under one read lock, so they describe the
 * same moment. The lock is released before the response is made, so a long export does not hold up
 * writers.
 */
#include "http/integrity/export.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "http/history/history.hpp"
#include "search/window/entry_hash_set.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"

namespace velk::http::integrity {

boost::asio::awaitable<Result<Response>> handle_export(handlers::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  const std::string core_id = std::move(input.core_id);
  Result<tenant::CoreHandle> handle = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!handle) co_return fail(std::move(handle.error()));

  std::string head = "{\"exportedAt\":";
  json::write_string(head, timeutil::now_rfc3339());
  head += ",\"messages\":[";
  std::string tail = "]";
  auto snapshot = std::make_shared<history::Snapshot>();
  search::window::EntryHashSetSnapshot deleted;
  {
    tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
    Result<history::Snapshot> taken = co_await history::take_snapshot(core->paths.twigs);
    // On a failure the empty snapshot stays in place, and the document goes out with an empty
    // message array.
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
  history::Selection every{.write = [deleted](std::string& out, const message::LoadedMessage& m) {
    history::write_message_view(out, m, m.content,
                                deleted->contains(m.entry_hash) ? history::DeletedMember::kTrue
                                                                : history::DeletedMember::kFalse);
  }};
  // The texts, the snapshot and the selection are moved in, and the selection holds its own copy
  // of deleted, so the body does not depend on this coroutine's locals.
  co_return history::streamed_json_response(history::array_body(
      std::move(head), history::selected_elements(std::move(snapshot), std::move(every)),
      std::move(tail)));
}

}  // namespace velk::http::integrity
