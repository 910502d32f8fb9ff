#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "fs/fs.hpp"

// atomic_write_json in three steps, for a caller that decides under a lock whether new bytes may
// replace a file and must not hold that lock while they are written and synced: stage the bytes
// with no lock, commit (one rename) under the lock, then sync the directory with no lock again.
// The failure texts are atomic_write_json's.
namespace velk::fs {

// A complete temporary sibling of `target`, not yet renamed onto it.
struct StagedFile {
  stdfs::path temp;
  stdfs::path target;
  bool sync = false;  // should_sync at staging: the file was synced, and the directory will be
};

// Writes `bytes` to a new temporary sibling of `target` (temp_path_for with a fresh suffix,
// created exclusively, 0600) and syncs it when should_sync(`durability`) at this call. Failures:
// the write_file_fsync texts; the temporary file then stays, possibly partly written. Blocking
// pool.
boost::asio::awaitable<Result<StagedFile>> stage_file(stdfs::path target, std::string bytes,
                                                      FileMode mode, Durability durability);

// Renames the staged file onto its target: one system call on the calling thread, short enough
// to be made under a lock. Failure: "atomic_write_json rename: {error}", the target keeping its
// old content.
[[nodiscard]] Status commit_staged(const StagedFile& staged);

// After a commit, syncs the target's directory when the stage was synced. Failure:
// "atomic_write_json sync: {error}", the target then holding the new content. Blocking pool.
boost::asio::awaitable<Status> sync_committed(StagedFile staged);

// Removes a staged file that is not to be committed, or whose commit failed; a failure to remove
// it is ignored (the next load's recover_tmp removes it). Blocking pool.
boost::asio::awaitable<void> discard_staged(StagedFile staged);

}  // namespace velk::fs
