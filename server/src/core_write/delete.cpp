/*
 * Deletes one entry of a core by its hash: the deletion is appended to the core's WAL, then marked
 * in memory, then written out with the state file. The three steps run in that order under a
 * single write hold of the core. Only a failed lock or a failed append is reported as a failure.
 */
#include "core_write/delete.hpp"

#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core_write/write_path.hpp"
#include "perf/registry.hpp"
#include "state/tenant_state.hpp"
#include "tenant/hidden_entries.hpp"
#include "tenant/registry.hpp"
#include "wal/wal.hpp"

namespace velk::core_write {
namespace {

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

}  // namespace

std::string delete_wal_data(std::string_view entry_hash, std::string_view deleted_at) {
  json::Value data = json::Value::object();
  data["deletedAt"] = std::string(deleted_at);
  data["entryHash"] = std::string(entry_hash);
  return json::dump(data);
}

// The hash goes to add_deleted even when the window has no such message, so 0 means only that
// nothing in the window was flagged. Messages sharing the hash are all flagged: for window hashes
// a, b, a, deleting a returns 2.
std::size_t mark_deleted(tenant::Core& core, std::string_view entry_hash) {
  (void)tenant::add_deleted(core, entry_hash);
  std::size_t hits = 0;
  if (core.messages.window) {
    for (const tenant::WindowMessage& message : *core.messages.window) {
      if (message.entry_hash == entry_hash) ++hits;
    }
  }
  if (hits == 0) return 0;
  // Counting first means a hash outside the window never reaches unshare_window.
  for (tenant::WindowMessage& message : tenant::unshare_window(core.messages)) {
    if (message.entry_hash == entry_hash) message.deleted = true;
  }
  return hits;
}

boost::asio::awaitable<Deletion> delete_entry(app::AppStateHandle state, std::string core_id,
                                              std::string entry_hash) {
  Result<tenant::WritableCore> writable = co_await tenant::lock_live_core(state->tenants, core_id);
  if (!writable) {
    co_return Deletion{.kind = Deletion::Kind::kUnavailable,
                       .error = std::move(writable.error().text)};
  }
  // Valid only while `writable` lives, which keeps the core locked across the awaits below.
  tenant::Core& core = *writable->core;

  // The log entry comes first, as for messages: a deletion that readers see or that the state
  // file holds is one that a restart brings back.
  Status appended = co_await wal::append_entry(
      core.paths.wal, "delete", entry_hash, delete_wal_data(entry_hash, timeutil::now_rfc3339()));
  if (!appended) {
    perf::registry().groupcommit_failures_total.fetch_add(1, std::memory_order_relaxed);
    logger()->error("[Velk] delete WAL append failed for {}: {} — mutation NOT durable", core_id,
                    appended.error().text);
    // Returning before mark_deleted leaves the tables and the state file as they were.
    co_return Deletion{.kind = Deletion::Kind::kPersistFailed,
                       .error = std::move(appended.error().text)};
  }

  (void)mark_deleted(core, entry_hash);

  Status persisted = co_await state::persist_state(core.paths.root, core.state.clone());
  if (!persisted) {
    logger()->warn("[Velk] delete state.json persist failed: {} — debounce retries via state_dirty",
                   persisted.error().text);
    // The deletion still counts as done, since the WAL already holds it; the flag records that the
    // state file lags behind memory.
    core.state_dirty = true;
    core.writes.last_activity_ms = wall_clock_ms();
  }
  co_return Deletion{.kind = Deletion::Kind::kDeleted};
}

}  // namespace velk::core_write
