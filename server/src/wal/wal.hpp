#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/time.hpp"

// The per-core write-ahead log: one compact JSON line per change, appended to day segment files
// "wal_<YYYYMMDD>__<NN>.jsonl" in the core's "wal" directory, rotated by size. The core loader
// replays and then clears the segments; nothing here verifies or repairs them.
namespace velk::wal {

namespace stdfs = std::filesystem;

// One clock reading as entries carry it: Unix milliseconds for the id, RFC 3339 for the time.
struct EntryStamp {
  std::int64_t unix_ms = 0;
  std::string timestamp;

  [[nodiscard]] static EntryStamp now();
};

// One line of the log. Every field is text; `data` is itself a JSON text.
struct WalEntry {
  std::string operation;
  std::string key;
  std::string data;
  std::string checksum;   // entry_checksum(data)
  std::string id;         // "wal_<unix ms>_<10 hex>"
  std::string timestamp;  // RFC 3339, "+00:00"

  // An entry stamped with the current time (checksum, id and timestamp filled in).
  [[nodiscard]] static WalEntry create(std::string operation, std::string key, std::string data);
  // The same with a given reading: a batch stamped from one reading shares its time, and its ids
  // differ in their random suffix.
  [[nodiscard]] static WalEntry create(std::string operation, std::string key, std::string data,
                                       const EntryStamp& stamp);

  // The compact JSON object of the six members in declared order, without a line break.
  // `serialize` is the same text under its other name.
  [[nodiscard]] std::string serialize_compact() const;
  [[nodiscard]] std::string serialize() const;
  // Appends the same text to `out`.
  void write_compact(std::string& out) const;

  // Reads one line: an object with the six members as strings in any order (unknown members
  // skipped), or an array of six strings in declared order. A repeated or missing member, a
  // non-string value, trailing text or invalid JSON fails with the reader's text.
  [[nodiscard]] static Result<WalEntry> deserialize(std::string_view line);

  friend bool operator==(const WalEntry&, const WalEntry&) = default;
};

// Appends the text of WalEntry::create(operation, key, data, stamp).serialize_compact() to `out`,
// read straight from the given texts instead of from an entry holding copies of them.
void write_entry(std::string& out, std::string_view operation, std::string_view key,
                 std::string_view data, const EntryStamp& stamp);

// h = h * 31 + c over the Unicode scalar values of `data` (an invalid UTF-8 byte counts as
// U+FFFD), wrapping at 2^32, as eight lowercase hex digits. "" gives "00000000".
[[nodiscard]] std::string entry_checksum(std::string_view data);

// Ten lowercase hex digits from five bytes of the clock-seeded temporary-name generator
// (fs::temp_suffix_bytes). Neither secret nor guaranteed unique; nothing relies on either.
[[nodiscard]] std::string random_id_suffix();

// --- Segment names ------------------------------------------------------------------------

// The start of every segment file's name.
inline constexpr std::string_view kSegmentStart = "wal_";

// "wal_" + the UTC day of `now` as %Y%m%d + "_": every segment of that day starts with it.
[[nodiscard]] std::string segment_day_prefix(timeutil::SysNanos now);

// prefix + "_" + n with at least two digits + ".jsonl": ("wal_20250101_", 0) gives
// "wal_20250101__00.jsonl", 100 gives "wal_20250101__100.jsonl".
[[nodiscard]] std::string segment_file_name(std::string_view day_prefix, std::uint64_t n);

// The sequence number of a segment name: the text after its last "_" without ".jsonl", read as
// an unsigned 32-bit decimal with an optional leading "+"; nullopt when that does not parse.
[[nodiscard]] std::optional<std::uint32_t> segment_number(std::string_view name);

// True for every name that begins with kSegmentStart and ends with ".jsonl" (readers and the
// deleter take all of them, not only well-formed day names).
[[nodiscard]] bool is_segment_file(std::string_view name);

// Replay order of segment names: by day, then by numeric sequence number ("__100" after
// "__99"), then by text. Names without a number sort by their whole stem as text.
[[nodiscard]] bool segment_order_less(std::string_view a, std::string_view b);
void sort_segments(std::vector<std::string>& names);

// The process-wide map from a WAL directory (compared as text) to the name of its current
// segment and when that name was last chosen or size-checked. Entries are created and replaced by
// resolve_segment_path and live for the process; all cores share it. The mutex is held only for
// one lookup or one update.
class WalSegmentCache {
 public:
  struct Entry {
    std::string segment_name;
    std::chrono::steady_clock::time_point checked_at;
  };

  static WalSegmentCache& instance();

  [[nodiscard]] std::optional<Entry> find(const std::string& wal_dir) const;
  void put(const std::string& wal_dir, Entry entry);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// --- Operations ---------------------------------------------------------------------------
//
// The asynchronous operations do their file work on the blocking pool, so they must be awaited
// from a task of an rt::Runtime. No per-core lock: appends of any task to any directory may run
// at once, each landing whole at the end of its segment.

// Result of read_entries.
struct WalReadResult {
  std::vector<std::pair<std::string, WalEntry>> entries;  // (file name, entry), replay order
  std::vector<std::string> clean_files;                   // read as text, no bad line
  std::vector<std::string> damaged_files;                 // not UTF-8, or with a bad line
  std::uint64_t entry_count = 0;
  std::uint64_t bad_lines = 0;  // non-empty lines that are not a WalEntry
};

// Appends one entry, stamped now, to the directory's current segment, synced under the same
// setting as the group commit (fs::should_sync(kLog)): an entry that bypasses the buffer is as
// durable as one that goes through it. Errors of ensure_dir, the listing and append_file_fsync
// come back unchanged.
boost::asio::awaitable<Status> append_entry(stdfs::path wal_dir, std::string operation,
                                            std::string key, std::string data);

// The segment the next append of `wal_dir` goes to; creates the directory when missing. The
// current segment of each directory is cached process-wide and its size is checked at most
// once per VELK_WAL_ROTATE_CHECK_MS; a segment of VELK_WAL_MAX_BYTES or more is followed by the
// next number. Fails only with ensure_dir's text or a listing failure. Takes the segment cache
// mutex briefly, never across a file-system call.
boost::asio::awaitable<Result<stdfs::path>> resolve_segment_path(stdfs::path wal_dir);
// The same with the UTC day taken from `now` instead of the clock (day rollover in tests).
boost::asio::awaitable<Result<stdfs::path>> resolve_segment_path(stdfs::path wal_dir,
                                                                 timeutil::SysNanos now);

// Every line of every segment of `wal_dir` in replay order (segment_order_less, then file
// order). Damage in what was read is counted, never an error: a non-UTF-8 file is a damaged file
// with no entries, a line that is no entry a bad line. A missing directory gives an empty result.
// What cannot be reached fails the read, so that no caller takes it for an empty log: "list
// {dir}: {error}" when the directory exists but cannot be opened, the system's message alone
// when reading the listing fails, "read {path}: {error}" when a segment cannot be opened or read
// (a directory in its place included).
boost::asio::awaitable<Result<WalReadResult>> read_entries(stdfs::path wal_dir);

// Deletes every segment file of `wal_dir` (any day, the current one too) and returns how many
// went; failed deletions are skipped, a missing directory gives 0. The segment cache is left
// alone: the next append re-creates the cached name.
boost::asio::awaitable<Result<std::uint64_t>> clear_segments(stdfs::path wal_dir);

namespace detail {
// Test hook: while not null, clear_segments deletes nothing and fails with this text, as when
// reading the listing fails. Returns the text installed before; it must stay valid while
// installed.
const char* set_clear_segments_fault(const char* text) noexcept;
}  // namespace detail

}  // namespace velk::wal
