#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "state/tenant_state.hpp"
#include "tenant/core.hpp"

// "state.json" written from a copy of a core's state with no lock of the core held while the
// bytes are written, and never over a newer copy. Every writer of the file that is not a rename
// under the core's write lock goes through here: the debounced persistence, and the routes that
// store a fresh Merkle root (GET /verify, GET /merkle/root).
namespace velk::tenant {

// The parts of a core besides its state that tell whether it changed after a copy.
struct CoreMark {
  std::uint64_t last_activity_ms = 0;
  const void* full_index = nullptr;  // identity of the resident full index
  std::uint64_t full_index_docs = 0;
  std::size_t pending_fsi_docs = 0;
  bool fsi_log_pending = false;

  friend bool operator==(const CoreMark&, const CoreMark&) = default;
};

// CoreMark of `core`; the caller holds its lock.
[[nodiscard]] CoreMark core_mark(const Core& core);

// A core as it stood when a copy of its state was taken: what a later change test compares.
struct CoreSnapshot {
  TenantState state;
  CoreMark mark;
};

// The snapshot of `core` now (its state cloned); the caller holds its lock (read suffices).
[[nodiscard]] std::shared_ptr<const CoreSnapshot> snapshot_core(const Core& core);

// Whether `core` is neither evicted nor deleted and still has the state and mark of `since`. The
// caller holds its lock.
[[nodiscard]] bool unchanged_since(const Core& core, const CoreSnapshot& since);

// What write_state_unless_changed did.
enum class StateWrite {
  kReplaced,  // "state.json" holds `to_write`
  kChanged,   // the core changed since the snapshot: nothing replaced, the temporary file gone
  kGone,      // the core was evicted or deleted: the same
};

// Writes `to_write`, stamped with the current time as state::persist_state stamps it, as
// "state.json" of `root_dir`:
// 1. the bytes go to a new temporary sibling, synced when VELK_STRICT_FSYNC asks for it, with no
//    core lock held;
// 2. under the core's read lock they replace the file (one rename) only when unchanged_since
//    `since`; otherwise the temporary file is removed. The writers that replace the file and
//    then act on it (eviction, deletion, WAL replay, import) do so under the core's write lock
//    and change the core, so an older copy never lands after theirs;
// 3. after a rename, the directory is synced when step 1 synced.
// Fails with state::persist_state's texts: the temporary file is then removed, except when its
// own write failed (the next load's tmp recovery removes it). Locks: the core (read, for the test
// and the rename only).
boost::asio::awaitable<Result<StateWrite>> write_state_unless_changed(
    CoreHandle core, std::filesystem::path root_dir, std::shared_ptr<const CoreSnapshot> since,
    TenantState to_write);

// For a copy that did not land because the core changed: marks the core state-dirty (unless it
// was evicted or deleted meanwhile), so that the debounced persistence writes what the copy
// held once the core is quiet. Locks: the core (write).
boost::asio::awaitable<void> keep_state_dirty(CoreHandle core);

namespace detail {
// Test hook: while not null, called on the writer's task once the bytes are in their temporary
// file and before the core's lock is taken to rename it into place, so with no lock held.
// Returns the hook installed before.
using StateStagedHook = void (*)(const CoreHandle& core);
StateStagedHook set_state_staged_hook(StateStagedHook hook) noexcept;
}  // namespace detail

}  // namespace velk::tenant
