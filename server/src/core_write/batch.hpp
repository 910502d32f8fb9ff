#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "core_write/write_path.hpp"
#include "tenant/core.hpp"
#include "tenant/registry.hpp"

// The items of a batch written into one core under one hold of its write lock, each through the
// road of write_path.hpp: run_batch holds the core, places the items, commits a large batch chunk
// by chunk and reports each item's outcome in item order; the handler reads the items and writes
// the answer. Log target velk_core::http::handlers.
namespace velk::core_write {

// A batch's core, write-locked, or why there is none to write to.
struct WriteLock {
  enum class Kind {
    kLocked,
    kUnavailable,  // `error`: the core could not be loaded
    kDegraded,     // an earlier commit failed: the core is retired (kDegradedCoreError)
  };
  Kind kind = Kind::kUnavailable;
  std::string error = {};
  std::optional<tenant::WritableCore> writable = {};
};

// A batch's hold of its core: tenant::relock_live_core of `handle` (after get_or_load_core when
// it is null, which the batch's first hold is); a core marked persist_degraded is released and
// retired (retire_failed_core) instead. Locks: those of get_or_load_core and relock_live_core;
// after kDegraded, those of retire_failed_core with no core lock held.
boost::asio::awaitable<WriteLock> lock_for_batch(app::AppStateHandle state, std::string core_id,
                                                 tenant::CoreHandle handle = nullptr);

// One item as the batch read it: each field the item (or its "message" object) gives as a
// string, none otherwise.
struct BatchEntry {
  std::optional<std::string> session_id = {};
  std::optional<std::string> type = {};
  std::optional<std::string> content = {};
  std::optional<std::string> timestamp = {};
  std::optional<std::string> source_id = {};
};

// What one item came to.
struct BatchEntryOutcome {
  enum class Kind {
    kRejected,           // `error`: "sessionId required" or "Session not found"
    kIntegrityDegraded,  // the core's integrity flag gates writes; nothing queued
    kRepeat,             // `repeat`: a duplicate or a turn-id conflict; nothing queued
    kQueued,             // `queued`: a new entry queued for group commit
  };
  Kind kind = Kind::kRejected;
  std::string error = {};
  Repeat repeat = {};
  std::optional<QueuedMessage> queued = {};
};

// Writes one item into `locked`, which the caller holds across the call (and until it has queued
// every item): the session gates, the integrity gate, the repeat rules against the
// core and against `pending` (the batch's earlier items, which this adds the item to when it is
// queued), then place_message with the batch line form. A missing content is stored as the empty
// text, a missing type as "unknown", a missing timestamp as the current time. Nothing of the
// core's tables changes here: the flush that commits a queued item applies it to the core of
// `locked`. Locks: wal_buffers.
boost::asio::awaitable<BatchEntryOutcome> append_batch_entry(app::AppStateHandle state,
                                                             std::string core_id, LockedCore locked,
                                                             BatchEntry entry,
                                                             PendingWrites& pending);

// A queued item of a batch with its place among the batch's items.
struct WaitingItem {
  std::size_t index = 0;
  QueuedMessage queued;
};

// A batch that has queued this many items, or items of this many content bytes, since its last
// chunk has them committed before it queues more (commit_batch_chunk), so that a large batch
// holds about one chunk of queued items rather than all of them. A batch of fewer never does. The
// chunk is small because the core's lasting allocations for applied items settle among the pages
// a chunk's transient room leaves, which then stay resident: a larger chunk costs peak memory, a
// smaller one a commit (with its syncs) more per chunk, which below about a thousand items costs
// more time than it saves memory.
inline constexpr std::size_t kBatchChunkItems = 1024;
inline constexpr std::size_t kBatchChunkBytes = std::size_t{8} << 20;

// Whether `pending` reached a chunk. Pure.
[[nodiscard]] bool batch_chunk_due(const PendingWrites& pending);

// Has the chunk the batch queued committed, with the core released (the flushes apply the items
// under its lock): wal::buffer::flush_unless_writing of the core, then await_batch_commits; on
// success `pending` is cleared, since the core's tables know its items now, and the batch takes
// its hold again with lock_for_batch. Fails as await_batch_commits. Call with no core lock held.
// Locks: wal_buffers; those of await_batch_commits.
boost::asio::awaitable<Status> commit_batch_chunk(app::AppStateHandle state, std::string core_id,
                                                  tenant::CoreHandle handle,
                                                  std::deque<WaitingItem>& waiting,
                                                  PendingWrites& pending);

// Waits for each item's commit in queue order (the flush applies it before it tells the item).
// A failed commit settles every item not applied with it (fail_commit with CommitLog::kBatch:
// the core marked degraded and retired) and fails with fail_commit's text. Call with no core
// lock held. Locks: those of fail_commit after a failure.
boost::asio::awaitable<Status> await_batch_commits(app::AppStateHandle state, std::string core_id,
                                                   tenant::CoreHandle handle,
                                                   std::deque<WaitingItem>& waiting);

// The batch's last step, once every item is committed: wal::buffer::flush_unless_writing of the
// core, so that what other writers queued behind it is not left waiting; a failure is logged as
// "[batch] Final group-commit flush failed for {core}: {error}", has the core retired
// (retire_failed_core) and is returned. Locks: wal_buffers; those of retire_failed_core.
boost::asio::awaitable<Status> finish_batch(app::AppStateHandle state, std::string core_id);

// Where a batch's items come from: each call gives the next item, none after the last (and the
// source may free what it read them from then). Called once per item, in order, and once more.
using BatchSource = std::function<std::optional<BatchEntry>()>;

// Where a batch's outcomes go, each item's once and in item order: `settled` for an item that was
// not queued (its BatchEntryOutcome, never kQueued), `applied` for one committed and applied.
struct BatchSink {
  std::function<void(std::size_t index, const BatchEntryOutcome& outcome)> settled;
  std::function<void(std::size_t index, const EntryOutcome& outcome)> applied;
};

// How a whole batch ended.
struct BatchOutcome {
  enum class Kind {
    kDone,          // every item's outcome went to the sink
    kUnavailable,   // `error`: the core could not be loaded, or not taken again after a chunk
    kDegraded,      // `error` kDegradedCoreError: an earlier commit of the core had failed
    kCommitFailed,  // `error`: fail_commit's text; the core is marked degraded and retired
    kFinishFailed,  // `error`: finish_batch's; every item is committed
  };
  Kind kind = Kind::kDone;
  std::string error = {};
};

// The batch protocol over the items of `source`, in order: lock_for_batch (also for a batch of no
// items), then each item through append_batch_entry under that one hold; when a chunk is due
// (batch_chunk_due) and another item follows, the core is released, the chunk committed
// (commit_batch_chunk) and the core taken again before that item is placed. Once the source is
// done the core is released, every queued item's commit awaited (await_batch_commits) and
// finish_batch run. `sink` hears of each item as soon as it and every item before it are settled
// or applied; after a failure the items not yet reported never are. Locks: those of
// lock_for_batch, append_batch_entry, commit_batch_chunk, await_batch_commits and finish_batch,
// never two cores and never the core across a commit's wait.
boost::asio::awaitable<BatchOutcome> run_batch(app::AppStateHandle state, std::string core_id,
                                               BatchSource source, BatchSink sink);

}  // namespace velk::core_write
