#include "core_write/batch.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/time.hpp"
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
                                                      std::string core_id,
                                                      tenant::CoreHandle handle, tenant::Core& core,
                                                      BatchEntry entry, PendingWrites& pending) {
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
      co_await place_message(std::move(state), std::move(core_id), std::move(handle), core,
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

}  // namespace velk::core_write
