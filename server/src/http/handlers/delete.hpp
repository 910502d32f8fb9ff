#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "access/principal.hpp"
#include "app/app_state.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "tenant/core.hpp"

// Deleting one message (DELETE /delete). Twig files, WAL segments and "messages.jsonl" are
// write-once, so a deletion is a tombstone: the entry hash is listed in the core's
// deleted_entries and the window records with that hash are flagged, and every reader leaves out
// what is listed or flagged.
namespace velk::http::handlers {

// The data of the "delete" WAL entry: {"deletedAt": deleted_at, "entryHash": entry_hash},
// compact. Pure.
[[nodiscard]] std::string delete_wal_data(std::string_view entry_hash, std::string_view deleted_at);

// Lists `entry_hash` in the core's deleted_entries (once) and flags every window message with
// that hash as deleted, on a private copy of the window when a reader shares it (snapshots keep
// their flags). Returns the number of window messages flagged. The caller holds the core's write
// lock.
std::size_t mark_deleted(tenant::Core& core, std::string_view entry_hash);

// DELETE /delete with the query's "entryHash" (absent: 400 {"error": "entryHash required"}; an
// empty value is accepted). Under the core's write lock: the "delete" WAL entry first (key the
// hash, data delete_wal_data; synced as the group commit is), then mark_deleted, then
// persist_state (a failure logs "[Velk] delete state.json persist failed: {} — debounce retries
// via state_dirty" and sets state_dirty and last_activity_ms). Answers 200 {"deletedFromIndex":
// true, "durable": true, "entryHash", "success": true, "worm": true}; a failed WAL append adds to
// groupcommit_failures_total, logs "[Velk] delete WAL append failed for {core}: {} — mutation NOT
// durable" and answers 500 {"detail", "error": "DELETE_PERSIST_FAILED", "persistDegraded":
// true}, with nothing applied in memory or in "state.json". No existence check: any hash is
// listed. A core that cannot be loaded answers 400 {"error": text}. Locks: those of
// tenant::lock_live_core; the core (write) across both writes.
boost::asio::awaitable<Response> handle_delete(app::AppStateHandle state, std::string core_id,
                                               QueryMap query);

// The route: for a session-scoped agent key the entry-session check (check_entry_session) on
// the query's non-empty "entryHash" first, whose refusal is the answer, then handle_delete.
// Fails only with the check's text (the core could not be obtained).
boost::asio::awaitable<Result<Response>> delete_route(access::Principal principal,
                                                      app::AppStateHandle state,
                                                      std::string core_id, QueryMap query);

}  // namespace velk::http::handlers
