#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "rt/oneshot.hpp"
#include "rt/sync.hpp"

// Group commit: the writes of each core are collected in a per-core buffer and written in
// batches, one WAL append for the whole batch and then one append per twig touched. Every writer
// in a batch learns the batch's one outcome.
//
// Fail closed: when a batch fails, none of its twig lines is written after a failed WAL append,
// every write of that core still buffered fails with the same outcome, and the core's buffer
// stays failed. enqueue then refuses the core's writes until reset_failed is called, which the
// write path does after it has reloaded the core from disk. So a twig line never lands at a line
// other than its position and no writer hears success for a line that is not on disk.
//
// Locks: wal_buffers, then flush_dirs (never the other way round, never across file work).
namespace velk::wal::buffer {

namespace stdfs = std::filesystem;

// What a writer learns: success, or the error text of its batch.
using CommitChannel = rt::OneShot<Status>;
using CommitSender = CommitChannel::Sender;
using CommitReceiver = CommitChannel::Receiver;

// A buffer is due at this many bytes of pending weight (262143 is not due).
inline constexpr std::uint64_t kFlushByteThreshold = 262144;
// Batch maximum when neither variable gives a usable one.
inline constexpr std::uint64_t kDefaultBatchMaxEntries = 50;
// Weight of one entry beyond its texts, and of one twig line beyond its text.
inline constexpr std::uint64_t kEntryOverheadBytes = 64;
inline constexpr std::uint64_t kTwigLineOverheadBytes = 48;
// How often a flush retries, 1 ms apart, while another flush of the same core is writing.
inline constexpr int kFlushAttempts = 100;

// One pending WAL entry; id, checksum and time are stamped when the batch is written.
struct WalItem {
  std::string operation;
  std::string key;
  std::string data;
};

// The pending lines of one twig, concatenated in push order, each ending in LF.
struct TwigLines {
  std::string text;
  std::uint64_t count = 0;
};

// The pending writes of one core.
struct WalBuffer {
  std::vector<WalItem> items;
  std::vector<CommitSender> waiters;  // one per enqueued write, in push order
  std::map<std::uint64_t, TwigLines> twig_lines;
  std::uint64_t byte_total = 0;
  bool flushing = false;  // a flush has taken contents and is writing them
  // Set when a flush of this core failed: the error text every later write was refused with.
  std::optional<std::string> failed;

  // Adds an entry; returns the new byte total (+ the three lengths + 64).
  std::uint64_t push_entry(std::string operation, std::string key, std::string data);
  // Adds `line` + LF to its twig's lines; returns the new byte total (+ length + 48).
  std::uint64_t push_twig_line(std::uint64_t twig_id, std::string_view line);
  // No pending entry and no pending twig line.
  [[nodiscard]] bool empty() const noexcept { return items.empty() && twig_lines.empty(); }
};

// The two directories a flush of one core writes to.
struct FlushDir {
  stdfs::path wal_dir;
  stdfs::path twigs_dir;
};

using WalBufferMap = std::unordered_map<std::string, WalBuffer>;  // core id -> buffer
using FlushDirMap = std::unordered_map<std::string, FlushDir>;    // core id -> directories

// The shared handles the application state holds (wal_buffers, flush_dirs); tasks keep clones.
using WalBuffers = std::shared_ptr<rt::AsyncMutex<WalBufferMap>>;
using FlushDirs = std::shared_ptr<rt::AsyncMutex<FlushDirMap>>;

[[nodiscard]] WalBuffers make_wal_buffers();
[[nodiscard]] FlushDirs make_flush_dirs();

// The batch maximum from the two raw variable values: VELK_WAL_BATCH_MAX_ENTRIES when set (an
// unparsable value then gives 50 without looking further), else VELK_BATCH_MAX; unparsable, 0
// and unset give 50.
[[nodiscard]] std::uint64_t batch_max_entries(std::optional<std::string_view> wal_batch_max,
                                              std::optional<std::string_view> batch_max);
// The same read from the environment now.
[[nodiscard]] std::uint64_t batch_max_entries();

// True when a buffer with `entries` pending entries and `bytes` weight is due for a flush:
// entries >= batch_max_entries() or bytes >= 262144.
[[nodiscard]] bool should_flush(std::uint64_t entries, std::uint64_t bytes);

// Queues one write of core `core_id`: the WAL entry (operation, key, data) and `line` for twig
// `twig_id`, and records the core's directories for the flushes. When this write makes the
// buffer due, starts threshold_flush_task on the caller's executor without waiting (later writes
// to a buffer that is already due start none; the flush that takes it, or the one running, does
// the rest). The receiver yields the batch's outcome; closed means the flush was abandoned (not
// durable either). A core that failed closed gets a receiver that already holds "enqueue {core}:
// core failed closed after a group-commit failure, reload it: {batch error}" and nothing is
// queued. Locks: wal_buffers, then flush_dirs. Never waits for a flush.
boost::asio::awaitable<CommitReceiver> enqueue(WalBuffers buffers, FlushDirs dirs,
                                               std::string core_id, stdfs::path wal_dir,
                                               stdfs::path twigs_dir, std::string operation,
                                               std::string key, std::string data,
                                               std::uint64_t twig_id, std::string line);

// Awaits flush_with_dir; logs a failure as a warning (target velk_core::wal::buffer,
// "[wal-buffer] Threshold flush failed for {core}: {error}"). Spawned by enqueue.
boost::asio::awaitable<void> threshold_flush_task(WalBuffers buffers, FlushDirs dirs,
                                                  std::string core_id, stdfs::path wal_dir,
                                                  stdfs::path twigs_dir);

// Writes what the core's buffer holds: the whole WAL batch (entries stamped now) in one append
// to the current segment of `wal_dir`, then, only if that succeeded, each twig's lines in one
// append to its file in `twigs_dir` (no directory is created). Appends are synced when
// VELK_GROUPCOMMIT_FSYNC is "1". Every waiter of the batch gets the one outcome. Returns entries
// plus twig lines written (0 when nothing is buffered), or the first error: the text of
// resolve_segment_path or append_file_fsync unchanged, or "flush_with_dir: flush_lock contention
// did not resolve (100 retries)" when another flush of the core kept writing through 100 attempts
// 1 ms apart (nothing is touched then). On failure the core fails closed (see above). A drained
// buffer is removed together with its directory entry; a buffer that became due meanwhile gets
// its threshold flush started. Locks: wal_buffers (then flush_dirs), only between file work.
boost::asio::awaitable<Result<std::uint64_t>> flush_with_dir(WalBuffers buffers, FlushDirs dirs,
                                                             std::string core_id,
                                                             stdfs::path wal_dir,
                                                             stdfs::path twigs_dir);

// One core to flush, as the periodic group-commit task sees it.
struct FlushTarget {
  std::string core_id;
  stdfs::path wal_dir;
  stdfs::path twigs_dir;
};

// Every core whose buffer holds an entry or a twig line and that has a directory entry. Locks:
// wal_buffers, then flush_dirs.
boost::asio::awaitable<std::vector<FlushTarget>> flush_targets(WalBuffers buffers, FlushDirs dirs);

// The error a failed core is closed with, or nullopt when its writes are accepted.
boost::asio::awaitable<std::optional<std::string>> failure(WalBuffers buffers, std::string core_id);

// Reopens a core that failed closed, once the caller has reloaded it from disk: clears the flag
// and drops the (empty) buffer and its directory entry. Returns whether the core was failed.
// Locks: wal_buffers, then flush_dirs.
boost::asio::awaitable<bool> reset_failed(WalBuffers buffers, FlushDirs dirs, std::string core_id);

}  // namespace velk::wal::buffer
