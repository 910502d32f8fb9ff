#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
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
// One flush per core writes at a time, and flushes take turns: a flush that finds another one
// of the core writing while writes are queued behind it waits for its turn (in arrival order,
// without polling), however long the file work ahead of it takes: a slow disk makes a batch
// late, never failed. The flush that ends hands the turn straight to the first one waiting, or,
// when none waits and writes are queued, starts the next flush at once. So a busy core is
// written batch after batch with no gap, and an idle one waits for a threshold, the periodic
// pass, or a writer that knows no other write of its core is on its way (Start::kNow).
//
// A write may carry a commit step, its in-memory effect: the flush that commits the write applies
// it after the batch is on disk and before any writer of the batch is told, so a writer's
// outcome is final when it arrives and no writer comes back for its owner's lock. Steps of one
// owner are applied in queue order, one pass (one acquisition of the owner's lock) per run of
// them, and a batch is applied before the next batch takes its turn. A flush whose caller holds
// an owner's lock (a deletion, an import) has that owner's steps applied under the caller's
// lock, by its own batch and by those ahead of it; every other pass takes the lock itself, in a
// task of its own, so that a holder who asks for a flush while the pass waits still has the pass
// applied under its lock instead of each waiting for the other.
//
// Locks: wal_buffers only, for map updates and for taking or settling a batch; never held
// across file work or while waiting for any other lock or flush.
namespace velk::wal::buffer {

namespace stdfs = std::filesystem;

// What a writer learns: success, or the error text of its batch.
using CommitChannel = rt::OneShot<Status>;
using CommitSender = CommitChannel::Sender;
using CommitReceiver = CommitChannel::Receiver;

// The in-memory effect of one queued write, applied by the flush that commits it. The buffer
// knows only the owner it changes; the owner's module supplies the lock and the changes.
class CommitStep {
 public:
  // The owner's lock as lock_owner() took it; releases it when destroyed. It stays with the task
  // that took it, which applies the pass under it.
  class OwnerLock {
   public:
    OwnerLock() = default;
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;
    virtual ~OwnerLock() = default;
  };

  CommitStep() = default;
  CommitStep(const CommitStep&) = delete;
  CommitStep& operator=(const CommitStep&) = delete;
  virtual ~CommitStep() = default;

  // What the step changes, as a flush caller that holds its lock names it (flush_with_dir's
  // `held`). Steps of one owner are applied together.
  [[nodiscard]] virtual const void* owner() const noexcept = 0;
  // Completes when the caller holds the owner's lock (write).
  virtual boost::asio::awaitable<std::unique_ptr<OwnerLock>> lock_owner() = 0;
  // Applies `run`, the committed steps of this step's owner in queue order (this one first), in
  // one pass under the owner's lock: `lock`, which the pass may release once the in-memory
  // changes are made, or, when `lock` is null, a flush caller's, who holds it and waits for this
  // flush. Called only after the batch is on disk.
  virtual boost::asio::awaitable<void> apply_pass(std::span<const std::shared_ptr<CommitStep>> run,
                                                  std::unique_ptr<OwnerLock> lock) = 0;
};

// A buffer is due at this many bytes of pending weight (262143 is not due).
inline constexpr std::uint64_t kFlushByteThreshold = 262144;
// Batch maximum when neither variable gives a usable one.
inline constexpr std::uint64_t kDefaultBatchMaxEntries = 50;
// Weight of one entry beyond its texts, and of one twig line beyond its text.
inline constexpr std::uint64_t kEntryOverheadBytes = 64;
inline constexpr std::uint64_t kTwigLineOverheadBytes = 48;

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

// An entry whose data is the twig line pushed with it (push_entry_with_line), so that the text is
// held once: where the line lies in its twig's TwigLines::text. The entry's own data is empty.
struct SharedLine {
  std::size_t item = 0;  // index into the buffer's items
  std::uint64_t twig_id = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

// A line a write adds to a file of its core beside the log and the twigs (the window file), not
// synced: its flush appends it in the batch's own trip to the disk once every file of the batch
// stood, and before any writer of the batch is told, so that a writer who hears of success finds
// it there and a failed batch leaves none. Consecutive lines for one file go in one append, in
// queue order. The append's failure fails nothing: it is handed to `failed`. `hold`, when given,
// is awaited before the trip and kept until it ends (the file's guard against a rewrite).
struct FollowUpLine {
  stdfs::path file;
  std::string text;  // ends in LF
  void (*failed)(const Error& error) = nullptr;
  boost::asio::awaitable<std::shared_ptr<void>> (*hold)() = nullptr;
};

// The two directories a flush of one core writes to.
struct FlushDir {
  stdfs::path wal_dir;
  stdfs::path twigs_dir;
};

// A flush waiting for its turn. It is sent true when the turn is its own (the buffer's flushing
// flag stays set for it) and false when nothing is left for it to write. Every queued turn is
// answered by the flush ahead of it as that one ends, so a waiting flush needs no time limit.
struct FlushTurn {
  rt::OneShot<bool>::Sender sender;
};

struct ApplyRace;

// The pending writes of one core, with the directories its flushes write to.
struct WalBuffer {
  std::vector<WalItem> items;
  std::vector<CommitSender> waiters;               // one per enqueued write, in push order
  std::vector<std::shared_ptr<CommitStep>> steps;  // the same, null for a write without one
  std::map<std::uint64_t, TwigLines> twig_lines;
  std::vector<SharedLine> shared_lines;  // ascending by item
  std::vector<FollowUpLine> follow_ups;  // in queue order, consecutive lines of a file joined
  std::uint64_t byte_total = 0;
  bool flushing = false;  // a flush has taken contents and is writing them
  // Set when a flush of this core failed: the error text every later write was refused with.
  std::optional<std::string> failed;
  // As the last enqueue gave them; a buffer without a WAL directory is never flushed.
  FlushDir dirs;
  // Flushes waiting for their turn while one writes, in arrival order; empty unless flushing.
  std::deque<FlushTurn> waiting_flushes;
  // The owners whose locks the callers of waiting flushes hold: the flushes ahead apply those
  // owners' steps under the callers' locks instead of waiting for them.
  std::vector<const void*> held_owners;
  // The pass of the flush applying now that waits for its owner's lock, until one of its own
  // task's lock or a holder's registration has decided who applies it.
  std::shared_ptr<ApplyRace> pending_apply;

  // Adds an entry; returns the new byte total (+ the three lengths + 64).
  std::uint64_t push_entry(std::string operation, std::string key, std::string data);
  // Adds `line` + LF to its twig's lines; returns the new byte total (+ length + 48).
  std::uint64_t push_twig_line(std::uint64_t twig_id, std::string line);
  // Both at once for an entry whose data is `line`, which is kept only in the twig's lines; the
  // flush writes the entry from there. The byte total grows as by the two calls.
  std::uint64_t push_entry_with_line(std::string operation, std::string key, std::uint64_t twig_id,
                                     std::string line);
  // No pending entry and no pending twig line.
  [[nodiscard]] bool empty() const noexcept { return items.empty() && twig_lines.empty(); }
};

using WalBufferMap = std::unordered_map<std::string, WalBuffer>;  // core id -> buffer

// The shared handle the application state holds (wal_buffers); tasks keep clones.
using WalBuffers = std::shared_ptr<rt::AsyncMutex<WalBufferMap>>;

[[nodiscard]] WalBuffers make_wal_buffers();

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

// Queues one write of core `core_id`: the WAL entry `item` and `line` for twig `twig_id`, and
// records `dirs` as the core's directories for its flushes. When this write makes an idle buffer
// due, starts threshold_flush_task on the caller's executor once the caller's current handler
// has run, without waiting for it (writes to a buffer that is already due start none, and while
// a flush of the core runs it starts the next itself). The receiver yields the batch's outcome;
// closed means the flush was abandoned (not durable either). A core that failed closed gets a
// receiver that already holds "enqueue {core}: core failed closed after a group-commit failure,
// reload it: {batch error}" and nothing is queued. Locks: wal_buffers. Never waits for a flush.
//
// g++ 12 miscompiles a braced aggregate written straight into a coroutine call (the frame's copy
// and the temporary end up owning the same strings), so name the FlushDir and the WalItem first:
//   wal::buffer::FlushDir dirs{paths.wal, paths.twigs};
//   wal::buffer::WalItem item{"message", key, data};
//   CommitReceiver rx = co_await enqueue(buffers, id, std::move(dirs), std::move(item), twig,
//   line);
// `step`, when given, is applied by the flush that commits the write, before the receiver hears
// of the success; a failed or abandoned write's step is never applied. `start` kNow is for a
// writer that knows no other write of the core is on its way: its write makes the idle buffer due
// at once, whatever the threshold says. `data` kLine is for an entry whose data is `line` itself:
// the text is then held once, in the twig's lines (push_entry_with_line), and item.data is
// ignored. `follow_up`, when given, is written with the batch as FollowUpLine says.
enum class Start { kWhenDue, kNow };
enum class EntryData { kItem, kLine };
boost::asio::awaitable<CommitReceiver> enqueue(
    WalBuffers buffers, std::string core_id, FlushDir dirs, WalItem item, std::uint64_t twig_id,
    std::string line, std::shared_ptr<CommitStep> step = nullptr, Start start = Start::kWhenDue,
    EntryData data = EntryData::kItem, std::optional<FollowUpLine> follow_up = std::nullopt);

// Awaits flush_with_dir; logs a failure as a warning (target velk_core::wal::buffer,
// "[wal-buffer] Threshold flush failed for {core}: {error}"). Started by enqueue and by a flush
// that ends with writes queued behind it.
boost::asio::awaitable<void> threshold_flush_task(WalBuffers buffers, std::string core_id);

// Writes what the core's buffer holds to the directories recorded with it: the whole WAL batch
// (entries stamped now) in one append to the current segment of the WAL directory (resolved
// once for the batch), then, only if that succeeded, each twig's lines in one append to its file
// in the twigs directory (no directory is created). Appends are synced when
// VELK_GROUPCOMMIT_FSYNC is "1". Every waiter of the batch gets the one outcome; those that wait
// on one executor are resumed together, in one post. Returns entries plus twig lines written (0
// when nothing is buffered, the buffer has no directories, or the flushes ahead wrote everything
// this one waited for), or the first error: the text of resolve_segment_path or append_file_fsync
// unchanged. A flush that finds another of the core writing waits for its turn however long the
// batches ahead of it take; waiting never fails. On failure the core fails closed (see above).
// A drained buffer is removed; one with writes queued behind the batch passes the turn to the
// first waiting flush, or else has its next flush started at once.
// The batch's commit steps are applied once it is on disk, before its waiters are told and before
// the turn passes. A caller that holds an owner's lock names it as `held`: steps of that owner
// are then applied under the caller's lock, by this flush and by the flushes it waits for, so
// that none of them waits for a lock whose holder waits for it. Such a caller waits for the flush
// writing now even when nothing is queued behind it, so that it returns only once that batch is on
// disk and applied.
// Locks: wal_buffers, only between file work; the owners' locks (through the steps), without it.
boost::asio::awaitable<Result<std::uint64_t>> flush_with_dir(WalBuffers buffers,
                                                             std::string core_id,
                                                             const void* held = nullptr);

// As flush_with_dir, except while another flush of the core is writing: that one passes its turn
// on or drains the buffer when it ends, so this returns 0 at once and touches nothing. For a
// caller whose own entries are committed already, which must not fail (or wait) on a slow disk
// behind other writers' batches.
boost::asio::awaitable<Result<std::uint64_t>> flush_unless_writing(WalBuffers buffers,
                                                                   std::string core_id);

// One core to flush, as the periodic group-commit task sees it.
struct FlushTarget {
  std::string core_id;
  stdfs::path wal_dir;
  stdfs::path twigs_dir;
};

// Every core whose buffer holds an entry or a twig line and has directories. Locks: wal_buffers.
boost::asio::awaitable<std::vector<FlushTarget>> flush_targets(WalBuffers buffers);

// The error a failed core is closed with, or nullopt when its writes are accepted.
boost::asio::awaitable<std::optional<std::string>> failure(WalBuffers buffers, std::string core_id);

// Reopens a core that failed closed, once the caller has reloaded it from disk: clears the flag
// and drops the (empty) buffer. Returns whether the core was failed. Locks: wal_buffers.
boost::asio::awaitable<bool> reset_failed(WalBuffers buffers, std::string core_id);

}  // namespace velk::wal::buffer
