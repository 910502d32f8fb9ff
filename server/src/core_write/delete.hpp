#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "tenant/core.hpp"

// Deleting one message. Twig files, WAL segments and "messages.jsonl" are write-once, so a
// deletion is a tombstone: the entry hash is listed in the core's deleted_entries and the window
// records with that hash are flagged, and every reader leaves out what is listed or flagged. Log
// target velk_core::http::handlers.
namespace velk::core_write {

// The data of the "delete" WAL entry: {"deletedAt": deleted_at, "entryHash": entry_hash},
// compact. Pure.
[[nodiscard]] std::string delete_wal_data(std::string_view entry_hash, std::string_view deleted_at);

// Lists `entry_hash` in the core's deleted_entries (once) and flags every window message with
// that hash as deleted, on a private copy of the window when a reader shares it (snapshots keep
// their flags). Returns the number of window messages flagged. The caller holds the core's write
// lock.
std::size_t mark_deleted(tenant::Core& core, std::string_view entry_hash);

// What a deletion came to.
struct Deletion {
  enum class Kind {
    kDeleted,
    kUnavailable,    // `error`: the core could not be loaded
    kPersistFailed,  // `error`: the WAL append failed; nothing applied
  };
  Kind kind = Kind::kUnavailable;
  std::string error = {};
};

// Under the core's write lock: the "delete" WAL entry first (key the hash, data delete_wal_data;
// synced as the group commit is), then mark_deleted, then persist_state (a failure logs "[Velk]
// delete state.json persist failed: {} — debounce retries via state_dirty" and sets state_dirty
// and last_activity_ms; no failure). A failed WAL append adds to groupcommit_failures_total, logs
// "[Velk] delete WAL append failed for {core}: {} — mutation NOT durable" and applies nothing in
// memory or in "state.json". No existence check: any hash is listed. Locks: those of
// tenant::lock_live_core; the core (write) across both writes.
boost::asio::awaitable<Deletion> delete_entry(app::AppStateHandle state, std::string core_id,
                                              std::string entry_hash);

}  // namespace velk::core_write
