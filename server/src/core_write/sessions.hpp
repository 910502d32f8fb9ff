#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "state/records.hpp"
#include "state/tenant_state.hpp"

// The session records of a core: starting and ending sessions, and the manual checkpoints of a
// session. A session must exist before messages can be appended to it; starting one writes a
// "session_start" entry straight to the core's write-ahead log before the core knows the session,
// so an acknowledged session survives a restart through WAL replay even before "state.json" is
// written. Log target velk_core::http::handlers.
namespace velk::core_write {

// The id of a session started without a name: `now_ms` in decimal, raised by one while the core
// already has a session of that id. Generated ids therefore never name an existing session, also
// when several starts fall within one millisecond (the caller holds the core's write lock from
// the choice until the session is recorded). Pure.
[[nodiscard]] std::string generated_session_id(const TenantState& state, std::uint64_t now_ms);

// What a session start came to.
struct SessionStart {
  enum class Kind {
    kStarted,
    kExisted,        // `named` was known: nothing changed
    kUnavailable,    // `error`: the core could not be loaded
    kPersistFailed,  // `error`: the WAL append failed; the session is not recorded
  };
  Kind kind = Kind::kUnavailable;
  std::string session_id = {};
  std::string error = {};
};

// Under the core's write lock (tenant::lock_live_core): a known `named` session is kExisted;
// otherwise the session (named, or generated_session_id) is `draft` with that id, appended to the
// WAL as "session_start" (key the id, data the compact SessionInfo), then recorded in the state
// (state_dirty, last_activity_ms set). A failed WAL append adds to groupcommit_failures_total and
// logs "[Velk] session_start WAL append failed for {}: {} — session NOT durable". Locks: those of
// tenant::lock_live_core; the core (write) across the WAL append.
boost::asio::awaitable<SessionStart> start_session(app::AppStateHandle state, std::string core_id,
                                                   std::optional<std::string> named,
                                                   SessionInfo draft);

// Under the core's write lock: stamps endedAt of a known session with the current time (an
// unknown session is no error) and sets state_dirty and last_activity_ms. Writes no file: the
// debounced persistence does. Fails with the core load's text. Locks: those of
// tenant::lock_live_core.
boost::asio::awaitable<Status> end_session(app::AppStateHandle state, std::string core_id,
                                           std::string session_id);

// Under the core's write lock: `checkpoint` with the messageCount of its session (0 for an
// unknown one, which is not refused) and the current time, push_checkpoint (newest 100 kept),
// then persist_state awaited under the lock. A failed write adds to persist_failures_total, logs
// "[Velk] persist_state failed: {}" and sets state_dirty and last_activity_ms, so the next
// persist of the core writes the checkpoint; it is no failure. Returns the messageCount; fails
// with the core load's text. Locks: those of tenant::lock_live_core; the core (write) across the
// state file write.
boost::asio::awaitable<Result<std::uint64_t>> write_checkpoint(app::AppStateHandle state,
                                                               std::string core_id,
                                                               Checkpoint checkpoint);

}  // namespace velk::core_write
