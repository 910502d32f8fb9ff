#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <sys/types.h>

#include "base/result.hpp"

namespace velk::rt {
class AsyncSemaphore;
}

// The file operations through which the store touches the disk. The asynchronous ones run every
// file-system call on the runtime's blocking pool (only the existence tests of ensure_dir and
// recover_tmp run on the calling task), so they must be awaited from a task of an rt::Runtime.
// Failures come back as error texts made of the operation, the failed step and the operating
// system's message, of kind ErrorKind::kIo (a TempCheck's failure keeps its own kind, and
// "file is not valid UTF-8" has none); nothing is thrown or logged here, nothing is retried and
// nothing that a failed step left behind is cleaned up.
namespace velk::fs {

namespace stdfs = std::filesystem;

// The data directory holds every agent's memory, so whatever the operations create is for the
// owner alone, whatever the umask: directories 0700, files 0600. What exists keeps its mode.
enum class FileMode {
  kDefault,  // a new file is 0600; an existing one keeps its mode
  kPrivate,  // 0600, and write_file_fsync narrows an existing file to 0600 too: files of secrets
};

// Why a file is written, which decides whether the write is forced to stable storage. A synced
// new file or replacement also gets its directory synced, so that its name survives with it.
enum class Durability {
  kLog,          // WAL entries, single or in a group commit, and twig lines: VELK_GROUPCOMMIT_FSYNC
  kReplacement,  // state, settings and index files replaced whole: VELK_STRICT_FSYNC
  kLogHandover,  // a state file after which WAL segments are deleted: either variable, since it
                 // then stands in for the log entries it absorbed
  kDirectory,    // a new directory's entry in its parent: either variable, since everything synced
                 // inside it is reachable only through that entry
  kWindowFile,   // "messages.jsonl": never, it is rebuilt from the twig files
};

// The one sync policy of the store: whether a write for `purpose` is synced, from the
// environment at this call. With both variables off nothing is synced.
[[nodiscard]] bool should_sync(Durability purpose);

// Succeeds at once when `path` exists as anything (one metadata query, no blocking work);
// otherwise creates it with every missing parent, each 0700, and when should_sync(kDirectory)
// syncs the parent of each directory it made. Failure: "ensure_dir {path}: {error}".
boost::asio::awaitable<Status> ensure_dir(stdfs::path path);
// The same on the calling thread, for start-up code that runs before any runtime.
[[nodiscard]] Status ensure_dir_now(const stdfs::path& path);

// Replaces the content of `path` with `bytes`, creating the file when missing and truncating it
// when present; forces data and metadata to disk when `sync` is set, and then the directory's
// entry too when the file is new. Failures: "write_file_fsync open {path}: {error}",
// "write_file_fsync write: {error}", "write_file_fsync sync: {error}", "write_file_fsync flush:
// {error}"; the file is left as far as the failed step got. Not bounded by the append semaphore.
boost::asio::awaitable<Status> write_file_fsync(stdfs::path path, std::string bytes, bool sync,
                                                FileMode mode = FileMode::kDefault);

// Appends `bytes` at the end of `path` (created when missing) through a fresh append-mode handle
// that is closed before returning; forces data and metadata to disk when `sync` is set, and the
// directory's entry as well when the file is new. An append never starts after a byte that is
// not a line feed: when a regular file does not end in one (a torn line), one is written first.
// A failed write or sync cuts the file back to its length before the append; when the cut fails
// too, the fragment is ended by the next append's line feed. Holds one permit of
// wal_append_semaphore() from before the open until after the close, and keeps the gauges
// wal_spawn_pending and wal_inflight_open, the counter emfile_total and the histogram
// append_open_wait of the perf registry. Failures: "append_file_fsync open {path}: {error}",
// "append_file_fsync write: {error}", "append_file_fsync flush: {error}", "append_file_fsync
// sync: {error}". Concurrent appends to one file land whole in an unspecified order; those of
// this process are serialised per file from the length check to the close.
boost::asio::awaitable<Status> append_file_fsync(stdfs::path path, std::string bytes, bool sync);

// One append of append_files_fsync.
struct FileAppend {
  stdfs::path path;
  std::string bytes;
  bool sync = false;
  bool stop_on_failure = false;  // when this append fails, the ones after it are not made
};

// The appends of `appends` one after another, each exactly as append_file_fsync makes it (same
// texts, torn-line handling, per-file serialisation, histograms), in one trip to the blocking
// pool: one permit of wal_append_semaphore() is held from before the first open until after the
// last close, and the gauges count the run as one append. One result per append made, in order;
// after a failed append with stop_on_failure the results end.
boost::asio::awaitable<std::vector<Status>> append_files_fsync(std::vector<FileAppend> appends);

// The same appends, each exactly as append_file_fsync makes it, except that every one is written
// first (in order) and then all that ask for it are synced at once, so that they cost about one
// sync instead of one each. An append with stop_on_failure still decides the ones after it: when
// its write fails they are not made, and when its sync or close fails they are cut back to where
// their files ended before and their results left out. One trip, one permit and the gauges as
// append_files_fsync.
boost::asio::awaitable<std::vector<Status>> append_files_sync_together(
    std::vector<FileAppend> appends);

// What append_files_sync_together with follow-ups made: `results` as above, and one result per
// follow-up made.
struct AppendsWithFollowUps {
  std::vector<Status> results;
  std::vector<Status> follow_ups;
};

// append_files_sync_together(`appends`), and then, in the same trip and only when every one of
// them stood, each of `follow_ups` in order as append_file_fsync makes it; none is made (and
// follow_ups stays empty) when any of `appends` failed. For the files that must never hold more
// than what was made durable, without a trip of their own.
boost::asio::awaitable<AppendsWithFollowUps> append_files_sync_together(
    std::vector<FileAppend> appends, std::vector<FileAppend> follow_ups);

// Replaces `path` whole: writes `bytes` to a new temporary sibling (temp_path_for with a fresh
// suffix, created exclusively 0600) and renames it onto `path`; when should_sync(`durability`)
// at this call, the temporary file is synced before the rename and the directory after it.
// Readers see the old or the new file, never a mix. Failures: the write_file_fsync texts for the
// temporary file, which then stays (possibly partly written); "atomic_write_json rename:
// {error}", after which the complete temporary file stays and `path` keeps its old content; and
// "atomic_write_json sync: {error}" when the directory cannot be synced, `path` then holding the
// new content. Despite the name, any bytes.
boost::asio::awaitable<Status> atomic_write_json(stdfs::path path, std::string bytes,
                                                 FileMode mode = FileMode::kDefault,
                                                 Durability durability = Durability::kReplacement);

// Judges whether the temporary file at `temp` may become the target: true to promote it, false to
// have it removed instead; a failure (the file could not be read) ends the recovery with its
// text. Runs on the blocking pool.
using TempCheck = std::function<Result<bool>(const stdfs::path& temp)>;

// Recovers what an interrupted replacement of `target` left in its directory: when `target` is
// missing, the first temporary file of it in listing order (is_temp_file_of) that `accept`
// approves (any, without `accept`) is renamed onto it and all others are removed; when it exists,
// all of them are removed unseen (removal failures are ignored). Yields true when at least one
// was renamed or removed, false when none was there or the directory does not exist. Failures:
// "recover_tmp list {dir}: {error}" when the directory exists but cannot be opened,
// "recover_tmp rename: {error}", the text of `accept`, and the operating system's message alone
// when reading the listing fails.
boost::asio::awaitable<Result<bool>> recover_tmp(stdfs::path target, TempCheck accept = {});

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

// The end of every temporary file's name.
inline constexpr std::string_view kTempSuffix = ".tmp";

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

// Creates a new temporary sibling of `target`, 0600 whatever `mode`, with
// O_CREAT|O_EXCL|O_NOFOLLOW, never opening whatever already sits at a name: a taken name is
// skipped for the next suffix from `next_suffix`, up to 16 names. Failure: "write_file_fsync open
// {temp path}: {error}".
[[nodiscard]] Result<TempFile> create_temp_file(const stdfs::path& target, FileMode mode,
                                                const std::function<std::string()>& next_suffix);

// The system calls through which the operations write, sync and cut files. Tests install their
// own to cause what root cannot be kept from otherwise (a short write, a full disk, a failing
// sync or cut) and to watch which files get synced.
struct SystemCalls {
  ssize_t (*write)(int fd, const void* data, std::size_t size) = nullptr;
  // Syncs a descriptor, a file's or a directory's; the system's own uses fdatasync for a regular
  // file (its data and length, not its times) and fsync for anything else.
  int (*fsync)(int fd) = nullptr;
  int (*ftruncate)(int fd, off_t length) = nullptr;
};

// The system's own calls.
[[nodiscard]] SystemCalls real_system_calls();

// Installs `calls` for every later file operation of the process and returns the set installed
// before; nullptr puts back the system's own. The caller keeps `calls` alive while installed.
const SystemCalls* install_system_calls(const SystemCalls* calls);

}  // namespace detail
// The whole file's bytes (not checked for UTF-8), blocking; nullopt when there is no such file.
// Fails with the system's error text when it exists but cannot be opened or read (a directory
// gives EISDIR's).
[[nodiscard]] Result<std::optional<std::string>> read_file_if_exists(const stdfs::path& path);

// read_file_if_exists into `bytes`, which it replaces, keeping the room `bytes` already has:
// a caller that reads many files in turn through one string allocates and touches its memory
// once. False (and `bytes` empty) when there is no such file; fails as read_file_if_exists, with
// `bytes` empty.
[[nodiscard]] Result<bool> read_file_into(const stdfs::path& path, std::string& bytes);

// Reads the whole file as UTF-8 text, blocking. Fails with the system's error text, or with
// "file is not valid UTF-8" when the bytes are not UTF-8.
[[nodiscard]] Result<std::string> read_text_file(const stdfs::path& path);

}  // namespace velk::fs
