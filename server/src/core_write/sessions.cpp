/*
 * Starts and ends the sessions of a core and records checkpoints, each as a coroutine that first
 * takes the core through tenant::lock_live_core and gives up if that fails. The three differ in
 * how a change reaches the disk: a start is logged before the state changes, an end only marks the
 * state dirty, and a checkpoint changes the state and then awaits a write of the whole of it. The
 * dirty flag and the last activity time are what they leave behind for a later persist.
 */
#include "core_write/sessions.hpp"

#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core_write/write_path.hpp"
#include "perf/registry.hpp"
#include "tenant/registry.hpp"
#include "wal/wal.hpp"

namespace velk::core_write {
namespace {

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

}  // namespace

std::string generated_session_id(const TenantState& state, std::uint64_t now_ms) {
  // With now_ms 1000 and sessions "1000" and "1001" present, the loop stops at 1002.
  std::uint64_t candidate = now_ms;
  while (state.find_session(std::to_string(candidate)) != nullptr) ++candidate;
  return std::to_string(candidate);
}

boost::asio::awaitable<SessionStart> start_session(app::AppStateHandle state, std::string core_id,
                                                   std::optional<std::string> named,
                                                   SessionInfo draft) {
  Result<tenant::WritableCore> writable = co_await tenant::lock_live_core(state->tenants, core_id);
  if (!writable) {
    co_return SessionStart{.kind = SessionStart::Kind::kUnavailable,
                           .error = std::move(writable.error().text)};
  }
  tenant::Core& core = *writable->core;

  std::string session_id;
  if (named) {
    // This check and the upsert below happen under one hold of the lock, so of two starts with the
    // same name the second finds the first's record instead of overwriting it.
    if (core.state.find_session(*named) != nullptr) {
      co_return SessionStart{.kind = SessionStart::Kind::kExisted, .session_id = *named};
    }
    session_id = *named;
  } else {
    session_id = generated_session_id(core.state, wall_clock_ms());
  }
  // Set before the draft is serialized, so that the logged data and the record in the state carry
  // the same id, whatever id the draft came with.
  draft.id = session_id;
  std::string data;
  write_json(data, draft);

  // The log entry comes first: a session the core knows is one that a restart brings back.
  Status appended =
      co_await wal::append_entry(core.paths.wal, "session_start", session_id, std::move(data));
  if (!appended) {
    perf::registry().groupcommit_failures_total.fetch_add(1, std::memory_order_relaxed);
    logger()->error("[Velk] session_start WAL append failed for {}: {} — session NOT durable",
                    session_id, appended.error().text);
    co_return SessionStart{.kind = SessionStart::Kind::kPersistFailed,
                           .session_id = std::move(session_id),
                           .error = std::move(appended.error().text)};
  }

  core.state.upsert_session(session_id, std::move(draft));
  core.state_dirty = true;
  // Read anew rather than reused from the id's choice, since the append may have taken a while.
  core.writes.last_activity_ms = wall_clock_ms();
  co_return SessionStart{.kind = SessionStart::Kind::kStarted, .session_id = std::move(session_id)};
}

boost::asio::awaitable<Status> end_session(app::AppStateHandle state, std::string core_id,
                                           std::string session_id) {
  Result<tenant::WritableCore> writable = co_await tenant::lock_live_core(state->tenants, core_id);
  if (!writable) co_return fail(std::move(writable.error()));
  tenant::Core& core = *writable->core;
  if (SessionInfo* session = core.state.find_session(session_id)) {
    // Ending a session again replaces the earlier end time.
    session->ended_at = timeutil::now_rfc3339();
  }
  core.state_dirty = true;
  core.writes.last_activity_ms = wall_clock_ms();
  co_return Status{};
}

boost::asio::awaitable<Result<std::uint64_t>> write_checkpoint(app::AppStateHandle state,
                                                               std::string core_id,
                                                               Checkpoint checkpoint) {
  Result<tenant::WritableCore> writable = co_await tenant::lock_live_core(state->tenants, core_id);
  if (!writable) co_return fail(std::move(writable.error()));
  tenant::Core& core = *writable->core;

  const SessionInfo* session = core.state.find_session(checkpoint.session_id);
  // Counts applied messages only, as apply_committed raises it: with 5 applied and 2 still queued
  // for commit, the checkpoint says 5.
  const std::uint64_t message_count = session != nullptr ? session->message_count : 0;
  checkpoint.message_count = message_count;
  checkpoint.timestamp = timeutil::now_rfc3339();
  core.state.push_checkpoint(std::move(checkpoint));

  // Cloned after the push, so the file includes the new checkpoint. Success leaves state_dirty as
  // it was.
  Status persisted = co_await state::persist_state(core.paths.root, core.state.clone());
  if (!persisted) {
    perf::registry().persist_failures_total.fetch_add(1, std::memory_order_relaxed);
    logger()->warn("[Velk] persist_state failed: {}", persisted.error().text);
    // The checkpoint is only in memory now; the debounced persistence writes it.
    core.state_dirty = true;
    core.writes.last_activity_ms = wall_clock_ms();
  }
  co_return message_count;
}

}  // namespace velk::core_write
