#include "core_write/batch.hpp"

#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/time.hpp"
#include "tenant/memory.hpp"
#include "tenant/registry.hpp"
#include "wal/buffer.hpp"

namespace velk::core_write {
namespace {

namespace asio = boost::asio;

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

BatchEntryOutcome outcome_of(BatchEntryOutcome::Kind kind) {
  return BatchEntryOutcome{.kind = kind};
}

BatchEntryOutcome rejected(std::string error) {
  return BatchEntryOutcome{.kind = BatchEntryOutcome::Kind::kRejected, .error = std::move(error)};
}

BatchOutcome failed(BatchOutcome::Kind kind, std::string error) {
  return BatchOutcome{.kind = kind, .error = std::move(error)};
}

// The hold lock_for_batch failed to take, as the batch's end.
BatchOutcome not_locked(WriteLock& locked) {
  if (locked.kind == WriteLock::Kind::kDegraded) {
    return failed(BatchOutcome::Kind::kDegraded, std::string(kDegradedCoreError));
  }
  return failed(BatchOutcome::Kind::kUnavailable, std::move(locked.error));
}

// Hands the sink each item's outcome in item order: a settled item waits for the queued items
// before it to be applied.
class OrderedSink {
 public:
  explicit OrderedSink(BatchSink sink) : sink_(std::move(sink)) {}

  void settled(std::size_t index, BatchEntryOutcome outcome,
               const std::deque<WaitingItem>& waiting) {
    if (waiting.empty()) {
      sink_.settled(index, outcome);
      return;
    }
    held_.push_back(Held{.index = index, .outcome = std::move(outcome)});
  }

  // The outcomes of the applied items at the front of `waiting`, and of the settled ones before
  // and between them; the applied items' room is freed as they go. Once `waiting` is empty, the
  // settled ones after them too.
  void applied(std::deque<WaitingItem>& waiting) {
    for (; !waiting.empty() && waiting.front().queued.step->applied(); waiting.pop_front()) {
      const std::size_t index = waiting.front().index;
      settled_before(index);
      sink_.applied(index, waiting.front().queued.step->outcome());
    }
    if (waiting.empty()) settled_before(std::numeric_limits<std::size_t>::max());
  }

 private:
  struct Held {
    std::size_t index = 0;
    BatchEntryOutcome outcome;
  };

  void settled_before(std::size_t index) {
    for (; !held_.empty() && held_.front().index < index; held_.pop_front()) {
      sink_.settled(held_.front().index, held_.front().outcome);
    }
  }

  BatchSink sink_;
  std::deque<Held> held_;
};

}  // namespace

asio::awaitable<WriteLock> lock_for_batch(app::AppStateHandle state, std::string core_id,
                                          tenant::CoreHandle handle) {
  if (!handle) {
    Result<tenant::CoreHandle> resolved =
        co_await tenant::get_or_load_core(state->tenants, core_id);
    if (!resolved) co_return WriteLock{.error = std::move(resolved.error().text)};
    handle = std::move(*resolved);
  }
  Result<tenant::WritableCore> writable =
      co_await tenant::relock_live_core(state->tenants, core_id, std::move(handle));
  if (!writable) co_return WriteLock{.error = std::move(writable.error().text)};
  if (writable->core->writes.persist_degraded) {
    { tenant::CoreLock::WriteGuard release = std::move(writable->core); }
    co_await retire_failed_core(state, core_id);
    co_return WriteLock{.kind = WriteLock::Kind::kDegraded};
  }
  WriteLock locked{.kind = WriteLock::Kind::kLocked};
  locked.writable.emplace(std::move(*writable));
  co_return locked;
}

asio::awaitable<BatchEntryOutcome> append_batch_entry(app::AppStateHandle state,
                                                      std::string core_id, LockedCore locked,
                                                      BatchEntry entry, PendingWrites& pending) {
  const tenant::Core& core = *locked.core;
  if (!entry.session_id) co_return rejected("sessionId required");
  if (core.state.find_session(*entry.session_id) == nullptr)
    co_return rejected("Session not found");
  if (core.state.integrity_degraded) {
    co_return outcome_of(BatchEntryOutcome::Kind::kIntegrityDegraded);
  }

  NewMessage message{.session_id = std::move(*entry.session_id),
                     .type = std::move(entry.type).value_or("unknown"),
                     .content = std::move(entry.content).value_or(std::string()),
                     .source_id = std::move(entry.source_id)};
  message.timestamp = entry.timestamp ? std::move(*entry.timestamp) : timeutil::now_rfc3339();

  MessageHashes hashes = hash_message(message);
  Repeat repeat = co_await check_repeats(core, message, hashes, &pending);
  if (repeat.kind != Repeat::Kind::kNew) {
    co_return BatchEntryOutcome{.kind = BatchEntryOutcome::Kind::kRepeat,
                                .repeat = std::move(repeat)};
  }
  pending.add(message, hashes);
  QueuedMessage queued =
      co_await place_message(std::move(state), std::move(core_id), std::move(locked),
                             std::move(message), std::move(hashes), LineForm::kBatch);
  BatchEntryOutcome outcome{.kind = BatchEntryOutcome::Kind::kQueued};
  outcome.queued.emplace(std::move(queued));
  co_return outcome;
}

asio::awaitable<Status> await_batch_commits(app::AppStateHandle state, std::string core_id,
                                            tenant::CoreHandle handle,
                                            std::deque<WaitingItem>& waiting) {
  for (WaitingItem& item : waiting) {
    std::optional<Status> committed = co_await item.queued.commit.receive();
    { wal::buffer::CommitReceiver received = std::move(item.queued.commit); }
    if (committed && *committed) continue;
    // Every item not applied is settled here: those behind a failed commit fail with it.
    std::uint64_t unsettled = 0;
    for (const WaitingItem& other : waiting) {
      if (!other.queued.step->applied()) ++unsettled;
    }
    std::string error = co_await fail_commit(state, core_id, handle, std::move(committed),
                                             unsettled, CommitLog::kBatch);
    co_return fail(Error{std::move(error)});
  }
  co_return Status{};
}

bool batch_chunk_due(const PendingWrites& pending) {
  return pending.items >= kBatchChunkItems || pending.bytes >= kBatchChunkBytes;
}

asio::awaitable<Status> commit_batch_chunk(app::AppStateHandle state, std::string core_id,
                                           tenant::CoreHandle handle,
                                           std::deque<WaitingItem>& waiting,
                                           PendingWrites& pending) {
  // A failed flush reaches the items' receivers, and a flush already writing drains the buffer
  // when it ends, so the outcome to act on is the receivers'.
  (void)co_await wal::buffer::flush_unless_writing(state->wal_buffers, core_id);
  Status committed = co_await await_batch_commits(std::move(state), std::move(core_id),
                                                  std::move(handle), waiting);
  if (committed) pending.clear();
  co_return committed;
}

asio::awaitable<Status> finish_batch(app::AppStateHandle state, std::string core_id) {
  // Every item is committed by now: what is left in the buffer is other writers', and a flush
  // already writing it must not turn this answer into a failure on a slow disk.
  Result<std::uint64_t> flushed =
      co_await wal::buffer::flush_unless_writing(state->wal_buffers, core_id);
  if (flushed) co_return Status{};
  logger()->error("[batch] Final group-commit flush failed for {}: {}", core_id,
                  flushed.error().text);
  co_await retire_failed_core(state, core_id);
  co_return fail(std::move(flushed.error()));
}

asio::awaitable<BatchOutcome> run_batch(app::AppStateHandle state, std::string core_id,
                                        BatchSource source, BatchSink sink) {
  WriteLock locked = co_await lock_for_batch(state, core_id);
  if (locked.kind != WriteLock::Kind::kLocked) co_return not_locked(locked);
  OrderedSink ordered(std::move(sink));
  std::deque<WaitingItem> waiting;
  PendingWrites pending;
  // The core stays held while the items are queued, except between the chunks of a large batch,
  // whose items are committed (and applied) before the next chunk is queued.
  tenant::CoreHandle handle = locked.writable->handle;
  std::optional<tenant::CoreLock::WriteGuard> core;
  core.emplace(std::move(locked.writable->core));
  for (std::size_t i = 0;; ++i) {
    std::optional<BatchEntry> entry = source();
    if (!entry) break;
    if (i > 0 && batch_chunk_due(pending)) {
      core.reset();
      Status chunk = co_await commit_batch_chunk(state, core_id, handle, waiting, pending);
      if (!chunk) co_return failed(BatchOutcome::Kind::kCommitFailed, chunk.error().text);
      ordered.applied(waiting);
      // Each chunk's transient room is taken on whichever thread resumed the batch, so without
      // this every allocator arena the batch passed through would keep a chunk's worth of pages
      // resident until the process ends.
      tenant::return_freed_memory();
      WriteLock again = co_await lock_for_batch(state, core_id, handle);
      if (again.kind != WriteLock::Kind::kLocked) co_return not_locked(again);
      handle = again.writable->handle;
      core.emplace(std::move(again.writable->core));
    }
    LockedCore held{.handle = handle, .core = &**core};
    BatchEntryOutcome outcome =
        co_await append_batch_entry(state, core_id, std::move(held), std::move(*entry), pending);
    if (outcome.kind == BatchEntryOutcome::Kind::kQueued) {
      // Its outcome is reported once the commit is confirmed and the item applied.
      waiting.push_back(WaitingItem{.index = i, .queued = std::move(*outcome.queued)});
      continue;
    }
    ordered.settled(i, std::move(outcome), waiting);
  }
  core.reset();

  Status committed = co_await await_batch_commits(state, core_id, handle, waiting);
  if (!committed) co_return failed(BatchOutcome::Kind::kCommitFailed, committed.error().text);
  ordered.applied(waiting);
  Status finished = co_await finish_batch(state, core_id);
  if (!finished) co_return failed(BatchOutcome::Kind::kFinishFailed, finished.error().text);
  co_return BatchOutcome{};
}

}  // namespace velk::core_write
