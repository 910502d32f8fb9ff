#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace velk::rt {
class AsyncSemaphore;
}

// The file operations through which the store touches the disk. The asynchronous ones run every
// file-system call on the runtime's blocking pool (only the existence tests of ensure_dir and
// recover_tmp run on the calling task), so they must be awaited from a task of an rt::Runtime.
// Failures come back as error texts made of the operation, the failed step and the operating
// system's message; nothing is thrown or logged here, nothing is retried and nothing that a
// failed step left behind is cleaned up.
namespace velk::fs {

namespace stdfs = std::filesystem;

// Permissions of a file that an operation creates.
enum class FileMode {
  kDefault,  // 0666 less the umask
  kPrivate,  // 0600: files that hold secrets
};

// Succeeds at once when `path` exists as anything (one metadata query, no blocking work);
// otherwise creates it with every missing parent. Failure: "ensure_dir {path}: {error}".
boost::asio::awaitable<Status> ensure_dir(stdfs::path path);

// Replaces the content of `path` with `bytes`, creating the file when missing and truncating it
// when present; forces data and metadata to disk when `sync` is set. Failures: "write_file_fsync
// open {path}: {error}", "write_file_fsync write: {error}", "write_file_fsync sync: {error}",
// "write_file_fsync flush: {error}"; the file is left as far as the failed step got. kPrivate also
// narrows an existing file to 0600. Not bounded by the append semaphore.
boost::asio::awaitable<Status> write_file_fsync(stdfs::path path, std::string bytes, bool sync,
                                                FileMode mode = FileMode::kDefault);

// Appends `bytes` at the end of `path` (created when missing) through a fresh append-mode handle
// that is closed before returning; forces data and metadata to disk when `sync` is set. Holds one
// permit of wal_append_semaphore() from before the open until after the close, and keeps the
// gauges wal_spawn_pending and wal_inflight_open, the counter emfile_total and the histogram
// append_open_wait of the perf registry. Failures: "append_file_fsync open {path}: {error}",
// "append_file_fsync write: {error}", "append_file_fsync flush: {error}", "append_file_fsync
// sync: {error}". Concurrent appends to one file are not ordered here.
boost::asio::awaitable<Status> append_file_fsync(stdfs::path path, std::string bytes, bool sync);

// Replaces `path` whole: writes `bytes` to a new temporary sibling (temp_path_for with a fresh
// suffix, created exclusively, synced when envcfg::strict_fsync() is on at this call) and renames
// it onto `path`. Readers see the old or the new file, never a mix. Failures: the
// write_file_fsync texts for the temporary file, which then stays (possibly partly written), and
// "atomic_write_json rename: {error}", after which the complete temporary file stays and `path`
// keeps its old content. Despite the name, any bytes.
boost::asio::awaitable<Status> atomic_write_json(stdfs::path path, std::string bytes,
                                                 FileMode mode = FileMode::kDefault);

// Recovers what an interrupted replacement of `target` left in its directory: when `target` is
// missing, the first temporary file of it in listing order (is_temp_file_of) is renamed onto it
// and the others are removed; when it exists, all of them are removed (removal failures are
// ignored). Yields true when at least one was renamed or removed, false when none was there or
// the directory cannot be opened. Failures: "recover_tmp rename: {error}", and the operating
// system's message alone when reading the listing fails.
boost::asio::awaitable<Result<bool>> recover_tmp(stdfs::path target);

// The process-wide bound on concurrent appends, built by its first use with
// envcfg::wal_max_concurrent_appends() permits; never resized, never freed.
rt::AsyncSemaphore& wal_append_semaphore();

// ---- Temporary names (pure) ----

// Six bytes that make a temporary name differ: the wall-clock nanoseconds since 1970 (0 before
// it), with a process-wide call counter mixed in so that two calls within one clock tick differ,
// run through temp_suffix_bytes_from_seed. Not secret, not unpredictable.
[[nodiscard]] std::array<std::uint8_t, 6> temp_suffix_bytes();

// Six steps of the MMIX generator (state = state * 6364136223846793005 + 1442695040888963407,
// wrapping), each yielding bits 33 to 40 of the new state.
[[nodiscard]] std::array<std::uint8_t, 6> temp_suffix_bytes_from_seed(std::uint64_t seed);

// Two lowercase hex digits per byte, high nibble first.
[[nodiscard]] std::string encode_hex_lower(std::span<const std::uint8_t> bytes);

// The stem of a file name: the name without the text from its last "." on, when that "." is not
// the first character; the whole name otherwise. "state.json" -> "state", "archive.tar.gz" ->
// "archive.tar", "notes" -> "notes", ".hidden" -> ".hidden".
[[nodiscard]] std::string_view file_stem(std::string_view name);

// The temporary sibling for `target`: its stem, ".", `suffix`, ".tmp", in the same directory.
// "state.json" gives "state.{suffix}.tmp", "notes" gives "notes.{suffix}.tmp".
[[nodiscard]] stdfs::path temp_path_for(const stdfs::path& target, std::string_view suffix);

// Whether directory entry `entry` is a temporary file of the target named `name`: it begins with
// name + "." and ends with ".tmp", or the stem of `name` is not empty and `entry` is
// stem + "." + at least one character + ".tmp".
[[nodiscard]] bool is_temp_file_of(std::string_view entry, std::string_view name);

// ---- Blocking building blocks (run on the blocking pool; exposed for tests) ----

namespace detail {

struct TempFile {
  int fd = -1;
  stdfs::path path;
};

// Creates a new temporary sibling of `target` with O_CREAT|O_EXCL|O_NOFOLLOW, never opening
// whatever already sits at a name: a taken name is skipped for the next suffix from
// `next_suffix`, up to 16 names. Failure: "write_file_fsync open {temp path}: {error}".
[[nodiscard]] Result<TempFile> create_temp_file(const stdfs::path& target, FileMode mode,
                                                const std::function<std::string()>& next_suffix);

}  // namespace detail
// Reads the whole file as UTF-8 text, blocking. Fails with the system's error text, or with
// "file is not valid UTF-8" when the bytes are not UTF-8.
[[nodiscard]] Result<std::string> read_text_file(const stdfs::path& path);

}  // namespace velk::fs
