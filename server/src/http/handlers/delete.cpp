/*
 * Deletes a message by recording its entry hash, not by erasing its text. The route asks for the
 * session check first and stops at a refusal; the handler then takes the core's write lock and
 * works in a fixed order: WAL entry, memory, state file. A failed WAL append ends the request with
 * nothing marked, while a failed state write is only logged and left to a later persist, since the
 * WAL already holds the deletion.
 */
#include "http/handlers/delete.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "http/handlers/entry_session.hpp"
#include "http/message/response.hpp"
#include "perf/registry.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"
#include "wal/wal.hpp"

namespace velk::http::handlers {

namespace {

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

// A negative clock reading becomes 0, as the cast would otherwise turn it into a huge unsigned
// time.
std::uint64_t now_ms() {
  const std::int64_t ms = timeutil::unix_ms_now();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::string delete_wal_data(std::string_view entry_hash, std::string_view deleted_at) {
  json::Value data = json::Value::object();
  data["deletedAt"] = std::string(deleted_at);
  data["entryHash"] = std::string(entry_hash);
  return json::dump(data);
}

// The first pass only reads and counts, the second sets the flags. Messages already flagged count
// again: for a hash held by two messages, a repeated call returns 2 both times.
std::size_t mark_deleted(tenant::Core& core, std::string_view entry_hash) {
  core.state.add_deleted_entry(entry_hash);
  std::size_t hits = 0;
  if (core.window) {
    for (const tenant::WindowMessage& message : *core.window) {
      if (message.entry_hash == entry_hash) ++hits;
    }
  }
  // Leaving here when nothing matched spares the copy of a window that a reader shares. A core
  // without a window leaves here too, with 0 hits.
  if (hits == 0) return 0;
  for (tenant::WindowMessage& message : tenant::unshare_window(core)) {
    if (message.entry_hash == entry_hash) message.deleted = true;
  }
  return hits;
}

boost::asio::awaitable<Response> handle_delete(app::AppStateHandle state, std::string core_id,
                                               QueryMap query) {
  const std::optional<std::string_view> given = query_value(query, "entryHash");
  if (!given) co_return error_response(400, "entryHash required");
  const std::string entry_hash(*given);

  Result<tenant::WritableCore> writable = co_await tenant::lock_live_core(state->tenants, core_id);
  if (!writable) co_return error_response(400, writable.error().text);
  tenant::Core& core = *writable->core;

  // The log entry comes first, as for messages: a deletion that readers see or that the state
  // file holds is one that a restart brings back.
  Status appended = co_await wal::append_entry(
      core.paths.wal, "delete", entry_hash, delete_wal_data(entry_hash, timeutil::now_rfc3339()));
  if (!appended) {
    perf::registry().groupcommit_failures_total.fetch_add(1, std::memory_order_relaxed);
    logger()->error("[Velk] delete WAL append failed for {}: {} — mutation NOT durable", core_id,
                    appended.error().text);
    json::Value answer =
        to_json(ErrorBody{.error = "DELETE_PERSIST_FAILED", .detail = appended.error().text});
    answer["persistDegraded"] = true;
    co_return json_response(500, answer);
  }

  (void)mark_deleted(core, entry_hash);

  Status persisted = co_await state::persist_state(core.paths.root, core.state.clone());
  if (!persisted) {
    logger()->warn("[Velk] delete state.json persist failed: {} — debounce retries via state_dirty",
                   persisted.error().text);
    core.state_dirty = true;
    core.last_activity_ms = now_ms();
  }

  json::Value answer = json::Value::object();
  answer["deletedFromIndex"] = true;
  answer["durable"] = true;
  answer["entryHash"] = entry_hash;
  answer["success"] = true;
  answer["worm"] = true;
  co_return json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> delete_route(access::Principal principal,
                                                      app::AppStateHandle state,
                                                      std::string core_id, QueryMap query) {
  // An absent hash goes to the check as an empty one; once past it, handle_delete answers 400. The
  // string owns its text, so moving the query later does not touch it.
  const std::string entry_hash(query_value(query, "entryHash").value_or(std::string_view()));
  Result<std::optional<Response>> refused =
      co_await check_entry_session(std::move(principal), state, core_id, entry_hash);
  // Three outcomes are told apart: an error fails the route, a response in the optional is the
  // refusal and is sent as it is, and an empty optional lets the deletion go on.
  if (!refused) co_return fail(std::move(refused.error()));
  if (*refused) co_return std::move(**refused);
  Response answer = co_await handle_delete(std::move(state), std::move(core_id), std::move(query));
  co_return answer;
}

}  // namespace velk::http::handlers
