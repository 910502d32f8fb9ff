#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rt/sync.hpp"

// The lock of one core directory's index files ("index.json", "full-index.json" and
// "full-index-log.jsonl"). Appends to the log, its compaction, whole-index saves and the full
// index load each hold it while they touch those files, so a compaction never drops a line
// appended after it read the log nor overwrites a newer save, and no load reads a file half
// rewritten. A deleted core's guard is retired: a writer that took it before the deletion writes
// nothing once it gets it.
//
// Lock order: innermost. Its holder takes no registry, load or core lock, so it may be taken
// under any of them.
namespace velk::search::window::dir_guard {

struct DirState {
  // The directory's core was deleted: nothing may be written through this guard any more.
  bool retired = false;
};

using DirLock = rt::AsyncMutex<DirState>;
// Held by a writer from when its write is decided (under the core's lock) until it has run, so
// that a deletion in between is seen.
using DirGuard = std::shared_ptr<DirLock>;

// The guard of `core_dir` (compared as lexically normal paths), created on first use. The table
// holds one entry per directory used since its last retirement; a plain mutex guards it, never
// held across a suspension.
[[nodiscard]] DirGuard guard_for(const std::filesystem::path& core_dir);

// `guard` itself, or guard_for(core_dir) when it is null.
[[nodiscard]] DirGuard guard_or_lookup(DirGuard guard, const std::filesystem::path& core_dir);

// Marks the guard of `core_dir` retired under its lock, after whatever holds it now has finished,
// and drops it from the table, so that a later core of the directory gets a fresh one. Also
// marks `held` (the deleted core's own guard, when it is not the table's) retired. Locks: the
// guards, one at a time.
boost::asio::awaitable<void> retire(std::filesystem::path core_dir, DirGuard held);

// Whether the table holds a guard for `core_dir` (tests).
[[nodiscard]] bool registered(const std::filesystem::path& core_dir);

}  // namespace velk::search::window::dir_guard
