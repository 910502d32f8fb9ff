/*
 * Replaces a core's "state.json" from a snapshot while keeping the core unlocked during the slow
 * writing. A caller takes snapshot_core under the lock, passes it to write_state_unless_changed,
 * and can answer kChanged with keep_state_dirty. The snapshot is the ticket for the rename: it is
 * compared with the live core once the bytes are staged.
 */
#include "tenant/state_write.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "base/time.hpp"
#include "fs/staged_write.hpp"
#include "search/full/index.hpp"

namespace velk::tenant {
namespace {

std::atomic<detail::StateStagedHook> g_state_staged_hook{nullptr};

}  // namespace

namespace detail {
StateStagedHook set_state_staged_hook(StateStagedHook hook) noexcept {
  return g_state_staged_hook.exchange(hook, std::memory_order_acq_rel);
}
}  // namespace detail

CoreMark core_mark(const Core& core) {
  // The full index is told apart by address and document count, so the same object growing from 5
  // to 6 documents changes the mark.
  return CoreMark{
      .last_activity_ms = core.writes.last_activity_ms,
      .full_index = core.indexes.full_index.get(),
      .full_index_docs = core.indexes.full_index ? core.indexes.full_index->total_docs : 0,
      .pending_fsi_docs = core.indexes.pending_fsi_docs.size(),
      .fsi_log_pending = core.indexes.fsi_log_pending};
}

std::shared_ptr<const CoreSnapshot> snapshot_core(const Core& core) {
  return std::make_shared<const CoreSnapshot>(
      CoreSnapshot{.state = core.state.clone(), .mark = core_mark(core)});
}

bool unchanged_since(const Core& core, const CoreSnapshot& since) {
  return !core.writes.evicted && !core.deleted && core_mark(core) == since.mark &&
         core.state == since.state;
}

boost::asio::awaitable<Result<StateWrite>> write_state_unless_changed(
    CoreHandle core, std::filesystem::path root_dir, std::shared_ptr<const CoreSnapshot> since,
    TenantState to_write) {
  Status made = co_await fs::ensure_dir(root_dir);
  if (!made) co_return fail(std::move(made.error()));
  // Stamped before serializing, and on the copy alone: the core's own state keeps its timestamp.
  to_write.timestamp = timeutil::now_rfc3339();
  Result<fs::StagedFile> staged =
      co_await fs::stage_file(root_dir / state::kStateFileName, to_write.serialize_pretty(),
                              fs::FileMode::kDefault, fs::Durability::kReplacement);
  if (!staged) co_return fail(std::move(staged.error()));
  if (const detail::StateStagedHook hook = g_state_staged_hook.load(std::memory_order_acquire)) {
    hook(core);
  }
  StateWrite outcome = StateWrite::kReplaced;
  // Empty means that no rename was tried, which differs from a rename that failed.
  std::optional<Status> committed;
  {
    CoreLock::ReadGuard guard = co_await core->read();
    if (guard->writes.evicted || guard->deleted) {
      outcome = StateWrite::kGone;
    } else if (!unchanged_since(*guard, *since)) {
      outcome = StateWrite::kChanged;
    } else {
      // Renaming under the same guard as the test leaves writers no gap to change the core in
      // between.
      committed = fs::commit_staged(*staged);
    }
  }
  if (!committed || !*committed) {
    co_await fs::discard_staged(std::move(*staged));
    if (!committed) co_return outcome;
    co_return fail(std::move(committed->error()));
  }
  // The new bytes are already in place here, so an error from this step does not mean the old file
  // is still there.
  Status synced = co_await fs::sync_committed(std::move(*staged));
  if (!synced) co_return fail(std::move(synced.error()));
  co_return StateWrite::kReplaced;
}

boost::asio::awaitable<void> keep_state_dirty(CoreHandle core) {
  CoreLock::WriteGuard guard = co_await core->write();
  if (!guard->writes.evicted && !guard->deleted) guard->state_dirty = true;
}

}  // namespace velk::tenant
