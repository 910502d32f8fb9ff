#include "fs/fs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "envcfg/envcfg.hpp"
#include "fs/staged_write.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"

namespace velk::fs {
namespace {

namespace perf = velk::perf;
using Clock = std::chrono::steady_clock;

constexpr int kTempNameAttempts = 16;

std::string os_error(int error) { return std::system_category().message(error); }

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

bool exists_now(const stdfs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// File names as text: invalid UTF-8 bytes become U+FFFD.
std::string name_text(const stdfs::path& path) {
  const std::string raw = path.filename().string();
  if (text::is_valid_utf8(raw)) return raw;
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t start = pos;
    if (text::decode_utf8(raw, pos)) {
      out.append(raw, start, pos - start);
    } else {
      text::append_utf8(out, U'\uFFFD');
      ++pos;
    }
  }
  return out;
}

// Raises a gauge for the lifetime of the hold, on every way out.
class GaugeHold {
 public:
  explicit GaugeHold(perf::Counter& gauge) noexcept : gauge_(gauge) {
    gauge_.fetch_add(1, std::memory_order_relaxed);
  }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  ~GaugeHold() { gauge_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  perf::Counter& gauge_;
};

// A file's sync needs its data and what reading it back needs (its length), not its times, and
// fdatasync skips the rest; a directory's sync is its entries, which only fsync promises.
int sync_descriptor(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return ::fdatasync(fd);
  return ::fsync(fd);
}

const detail::SystemCalls kRealCalls{::write, sync_descriptor, ::ftruncate};
std::atomic<const detail::SystemCalls*> installed_calls{&kRealCalls};

const detail::SystemCalls& calls() { return *installed_calls.load(std::memory_order_acquire); }

// 0 or the errno of the failed write(2); retries short writes and interruptions.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = calls().write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int sync_all(int fd) {
  while (calls().fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Makes the entries of `dir` durable: a new name or a rename is lost with the directory's own
// metadata otherwise, however well the file itself was synced.
int sync_directory(const stdfs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = sync_all(fd);
  ::close(fd);
  return error;
}

int cut_to(int fd, off_t length) {
  while (calls().ftruncate(fd, length) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool is_directory_now(const stdfs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `path` and its missing parents, outermost first, each 0700. A directory that appears
// meanwhile (another task made it) is no failure; anything else in its place (a dangling link)
// is.
Status make_dirs(const stdfs::path& path, bool sync) {
  std::vector<stdfs::path> missing;
  for (stdfs::path at = path; !at.empty() && !exists_now(at); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
    if (::mkdir(dir->c_str(), kDirectoryMode) != 0) {
      const int error = errno;
      if (error == EEXIST && is_directory_now(*dir)) continue;
      return fail_io("ensure_dir {}: {}", path.string(), os_error(error));
    }
    if (!sync) continue;
    if (const int error = sync_directory(dir->parent_path()); error != 0) {
      return fail_io("ensure_dir {}: {}", path.string(), os_error(error));
    }
  }
  return {};
}

// Serialises this process's appends to one file (by device and inode) from the length check to
// the close, so that a failed append can cut the file back to where it began without cutting off
// another append's bytes. An entry lives while someone holds or waits for it.
class AppendLocks {
  struct Slot {
    std::mutex mutex;
    int users = 0;
  };

 public:
  using Key = std::pair<dev_t, ino_t>;

  class Hold {
   public:
    Hold(AppendLocks& locks, Key key) : locks_(locks), key_(key), slot_(locks.enter(key)) {
      slot_->mutex.lock();
    }
    ~Hold() {
      slot_->mutex.unlock();
      locks_.leave(key_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    AppendLocks& locks_;
    Key key_;
    Slot* slot_;
  };

  static AppendLocks& instance() {
    static AppendLocks* const locks = new AppendLocks;
    return *locks;
  }

 private:
  Slot* enter(Key key) {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[key];
    ++slot.users;
    return &slot;
  }
  void leave(Key key) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(key);
    if (--it->second.users == 0) slots_.erase(it);
  }

  std::mutex mutex_;
  std::map<Key, Slot> slots_;
};

// The last byte of the regular file `file` describes: through the append's own descriptor when
// it was opened for reading too, else through one of its own; nullopt when it is empty or cannot
// be read.
std::optional<char> last_byte(const stdfs::path& path, const struct stat& file, int append_fd,
                              bool append_fd_reads) {
  if (file.st_size <= 0) return std::nullopt;
  char byte = 0;
  if (append_fd_reads) {
    if (::pread(append_fd, &byte, 1, file.st_size - 1) != 1) return std::nullopt;
    return byte;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat same {};
  const bool read = ::fstat(fd, &same) == 0 && same.st_dev == file.st_dev &&
                    same.st_ino == file.st_ino && ::pread(fd, &byte, 1, file.st_size - 1) == 1;
  ::close(fd);
  if (!read) return std::nullopt;
  return byte;
}

// Linux releases the descriptor even when close(2) is interrupted, so EINTR is no failure.
int close_fd(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

// Steps after the open of write_file_fsync: write, sync when asked, then close. Nothing is
// buffered in user space, so the "flush" step is the close, where a deferred write error of
// the file system would surface.
Status finish_whole_write(int fd, std::string_view bytes, bool sync) {
  if (const int error = write_all(fd, bytes); error != 0) {
    close_fd(fd);
    return fail_io("write_file_fsync write: {}", os_error(error));
  }
  if (sync) {
    if (const int error = sync_all(fd); error != 0) {
      close_fd(fd);
      return fail_io("write_file_fsync sync: {}", os_error(error));
    }
  }
  if (const int error = close_fd(fd); error != 0) {
    return fail_io("write_file_fsync flush: {}", os_error(error));
  }
  return {};
}

// Opens `path` for writing with `flags`, creating it 0600 when it is missing. `created` tells
// whether this call made the file, whose directory entry then still needs a sync to be durable.
int open_or_create(const stdfs::path& path, int flags, bool& created) {
  created = false;
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, kFileMode);
    created = fd >= 0;
  }
  return fd;
}

Status write_whole_file(const stdfs::path& path, std::string_view bytes, bool sync, FileMode mode) {
  bool created = false;
  const int fd = open_or_create(path, O_WRONLY | O_TRUNC, created);
  if (fd < 0) return fail_io("write_file_fsync open {}: {}", path.string(), os_error(errno));
  if (mode == FileMode::kPrivate && ::fchmod(fd, kFileMode) != 0) {
    const int error = errno;
    close_fd(fd);
    return fail_io("write_file_fsync open {}: {}", path.string(), os_error(error));
  }
  if (Status written = finish_whole_write(fd, bytes, sync); !written) return written;
  if (sync && created) {
    if (const int error = sync_directory(path.parent_path()); error != 0) {
      return fail_io("write_file_fsync sync: {}", os_error(error));
    }
  }
  return {};
}

// One append between its write and its close: the descriptor, the hold on its file and the
// length the file had before it, so that its sync can run apart from its write and a failure
// after the write can still cut the file back.
struct WrittenAppend {
  int fd = -1;
  bool created = false;
  std::optional<off_t> start;
  std::unique_ptr<AppendLocks::Hold> hold;
};

// A failed append leaves no trace when it can; a fragment that stays is ended by the line feed
// of the next append.
void cut_back(const WrittenAppend& append) {
  if (append.start) (void)cut_to(append.fd, *append.start);
}

// Opens `path` (created when missing), holds it and writes `bytes` at its end, after a line feed
// when the file ends in a torn line. On failure nothing stays open or held.
Result<WrittenAppend> write_append(const stdfs::path& path, std::string_view bytes,
                                   Clock::time_point permit_taken) {
  perf::PerfRegistry& metrics = perf::registry();
  WrittenAppend append;
  // A regular file is opened for reading too, so that the torn-line check reads through the same
  // descriptor; anything else only for writing (a pipe opened for reading would be its own
  // reader), and so is a file that may be written but not read.
  bool fd_reads = true;
  append.fd = open_or_create(path, O_RDWR | O_APPEND, append.created);
  struct stat file {};
  const bool regular = append.fd >= 0 && ::fstat(append.fd, &file) == 0 && S_ISREG(file.st_mode);
  if ((append.fd < 0 && errno == EACCES) || (append.fd >= 0 && !regular)) {
    if (append.fd >= 0) close_fd(append.fd);
    fd_reads = false;
    bool created = false;
    append.fd = open_or_create(path, O_WRONLY | O_APPEND, created);
    append.created = append.created || created;
  }
  if (append.fd < 0) {
    const int error = errno;
    if (error == EMFILE) metrics.emfile_total.fetch_add(1, std::memory_order_relaxed);
    return fail_io("append_file_fsync open {}: {}", path.string(), os_error(error));
  }
  metrics.append_open_wait.record(perf::elapsed_micros(permit_taken));

  // Only a regular file has a length to return to and a last byte to look at (a pipe has not).
  std::string fed;
  std::string_view out = bytes;
  if (fd_reads || (::fstat(append.fd, &file) == 0 && S_ISREG(file.st_mode))) {
    append.hold = std::make_unique<AppendLocks::Hold>(AppendLocks::instance(),
                                                      AppendLocks::Key{file.st_dev, file.st_ino});
    // Measured under the hold, once the appends of this process before it have ended.
    if (::fstat(append.fd, &file) == 0) {
      append.start = file.st_size;
      // A line glued onto a torn one would be lost with it.
      if (const std::optional<char> last = last_byte(path, file, append.fd, fd_reads);
          last && *last != '\n') {
        fed.reserve(bytes.size() + 1);
        fed.push_back('\n');
        fed.append(bytes);
        out = fed;
      }
    }
  }
  if (const int error = write_all(append.fd, out); error != 0) {
    cut_back(append);
    close_fd(append.fd);
    return fail_io("append_file_fsync write: {}", os_error(error));
  }
  return append;
}

// 0 or the errno of the failed sync of the file, or of its directory when the append made it.
int sync_append(const stdfs::path& path, const WrittenAppend& append) {
  int error = sync_all(append.fd);
  if (error == 0 && append.created) error = sync_directory(path.parent_path());
  return error;
}

// The end of a written append: cut back and closed after a failed sync (`sync_error` not 0),
// else closed, where a deferred write error of the file system would surface.
Status finish_append(const WrittenAppend& append, int sync_error) {
  if (sync_error != 0) {
    cut_back(append);
    close_fd(append.fd);
    return fail_io("append_file_fsync sync: {}", os_error(sync_error));
  }
  if (const int error = close_fd(append.fd); error != 0) {
    return fail_io("append_file_fsync flush: {}", os_error(error));
  }
  return {};
}

Status append_to_file(const stdfs::path& path, std::string_view bytes, bool sync,
                      Clock::time_point permit_taken) {
  Result<WrittenAppend> written = write_append(path, bytes, permit_taken);
  if (!written) return fail(std::move(written.error()));
  return finish_append(*written, sync ? sync_append(path, *written) : 0);
}

// Threads that sync the files of a call of append_files_sync_together beside the one that syncs
// its first file, one for each call that may run at once. They only wait for the disk, never for
// each other or for a lock, so a busy pool makes syncs queue, never deadlock; and they are apart
// from the blocking pool, whose threads wait for them.
boost::asio::thread_pool& side_sync_pool() {
  static boost::asio::thread_pool* const pool =
      new boost::asio::thread_pool(envcfg::wal_max_concurrent_appends());
  return *pool;
}

// Syncs every written append that asks for it, all at once: a journaling file system commits
// syncs that overlap once, so two files cost about what one does. `errors` gets each one's
// errno (0 for success or no sync).
void sync_together(std::span<const FileAppend> appends,
                   std::span<const std::optional<WrittenAppend>> written,
                   std::vector<int>& errors) {
  std::vector<std::size_t> due;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] && appends[i].sync) due.push_back(i);
  }
  if (due.empty()) return;
  std::latch side_done(static_cast<std::ptrdiff_t>(due.size() - 1));
  for (std::size_t k = 1; k < due.size(); ++k) {
    const std::size_t i = due[k];
    boost::asio::post(side_sync_pool(), [&, i] {
      errors[i] = sync_append(appends[i].path, *written[i]);
      side_done.count_down();
    });
  }
  errors[due.front()] = sync_append(appends[due.front()].path, *written[due.front()]);
  side_done.wait();
}

// append_files_sync_together's work on the blocking pool.
std::vector<Status> append_all_sync_together(std::span<const FileAppend> appends,
                                             Clock::time_point permit_taken) {
  std::vector<Status> results;
  results.reserve(appends.size());
  std::vector<std::optional<WrittenAppend>> written(appends.size());
  // The files are held in list order; callers list the same files in the same order (a log
  // segment, then the line files by number), so two calls never hold them crosswise.
  for (std::size_t i = 0; i < appends.size(); ++i) {
    const Clock::time_point ready = results.empty() ? permit_taken : Clock::now();
    Result<WrittenAppend> made = write_append(appends[i].path, appends[i].bytes, ready);
    if (made) {
      written[i].emplace(std::move(*made));
      results.emplace_back();
      continue;
    }
    results.push_back(fail(std::move(made.error())));
    if (appends[i].stop_on_failure) break;
  }
  std::vector<int> errors(appends.size(), 0);
  sync_together(appends, written, errors);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!written[i]) continue;
    results[i] = finish_append(*written[i], errors[i]);
    if (results[i] || !appends[i].stop_on_failure) continue;
    // What was written after it goes again: it was to be made only once this one stood.
    for (std::size_t later = i + 1; later < results.size(); ++later) {
      if (written[later]) (void)finish_append(*written[later], ECANCELED);
    }
    results.resize(i + 1);
    break;
  }
  return results;
}

Result<stdfs::path> stage_whole_file(const stdfs::path& target, std::string_view bytes, bool sync,
                                     FileMode mode) {
  auto next_suffix = [] { return encode_hex_lower(temp_suffix_bytes()); };
  Result<detail::TempFile> temp = detail::create_temp_file(target, mode, next_suffix);
  if (!temp) return fail(std::move(temp.error()));
  if (Status written = finish_whole_write(temp->fd, bytes, sync); !written) {
    return fail(std::move(written.error()));
  }
  return std::move(temp->path);
}

Status rename_staged(const stdfs::path& temp, const stdfs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail_io("atomic_write_json rename: {}", os_error(errno));
  }
  return {};
}

Status sync_parent_of(const stdfs::path& target) {
  if (const int error = sync_directory(target.parent_path()); error != 0) {
    return fail_io("atomic_write_json sync: {}", os_error(error));
  }
  return {};
}

Status replace_file(const stdfs::path& target, std::string_view bytes, bool sync, FileMode mode) {
  Result<stdfs::path> temp = stage_whole_file(target, bytes, sync, mode);
  if (!temp) return fail(std::move(temp.error()));
  if (Status renamed = rename_staged(*temp, target); !renamed) return renamed;
  return sync ? sync_parent_of(target) : Status{};
}

Result<bool> recover_in_directory(const stdfs::path& dir, const stdfs::path& target,
                                  const std::string& name, bool target_exists,
                                  const TempCheck& accept) {
  std::error_code error;
  stdfs::directory_iterator entry(dir, error);
  if (error == std::errc::no_such_file_or_directory) return false;
  if (error) return fail_io("recover_tmp list {}: {}", dir.string(), error.message());
  bool handled = false;
  bool promoted = false;
  while (true) {
    if (error) return fail_io("{}", error.message());
    if (entry == stdfs::directory_iterator()) break;
    const stdfs::path found = entry->path();
    if (is_temp_file_of(name_text(found), name)) {
      bool promote = !target_exists && !promoted;
      if (promote && accept) {
        Result<bool> accepted = accept(found);
        if (!accepted) return fail(std::move(accepted.error()));
        promote = *accepted;
      }
      if (promote) {
        if (::rename(found.c_str(), target.c_str()) != 0) {
          return fail_io("recover_tmp rename: {}", os_error(errno));
        }
        promoted = true;
      } else {
        std::error_code ignored;
        stdfs::remove(found, ignored);
      }
      handled = true;
    }
    entry.increment(error);
  }
  return handled;
}

}  // namespace

boost::asio::awaitable<Status> ensure_dir(stdfs::path path) {
  if (exists_now(path)) co_return Status{};
  const bool sync = should_sync(Durability::kDirectory);
  auto create = [path, sync] { return make_dirs(path, sync); };
  Status created = co_await rt::run_blocking(std::move(create));
  co_return created;
}

boost::asio::awaitable<Status> write_file_fsync(stdfs::path path, std::string bytes, bool sync,
                                                FileMode mode) {
  auto write = [path = std::move(path), bytes = std::move(bytes), sync, mode] {
    return write_whole_file(path, bytes, sync, mode);
  };
  Status written = co_await rt::run_blocking(std::move(write));
  co_return written;
}

boost::asio::awaitable<Status> append_file_fsync(stdfs::path path, std::string bytes, bool sync) {
  std::vector<FileAppend> one;
  one.push_back(FileAppend{.path = std::move(path), .bytes = std::move(bytes), .sync = sync});
  std::vector<Status> results = co_await append_files_fsync(std::move(one));
  co_return std::move(results.front());
}

namespace {

// The gauges and the permit of one trip to the blocking pool around `append_all`.
template <typename AppendAll>
auto appends_in_one_trip(AppendAll append_all)
    -> boost::asio::awaitable<decltype(append_all(Clock::time_point()))> {
  rt::AsyncSemaphore& semaphore = wal_append_semaphore();
  perf::PerfRegistry& metrics = perf::registry();
  // Destroyed in reverse: in-flight gauge, then the permit, then the pending gauge.
  GaugeHold pending(metrics.wal_spawn_pending);
  rt::AsyncSemaphore::Permit permit = co_await semaphore.acquire();
  GaugeHold inflight(metrics.wal_inflight_open);
  const Clock::time_point permit_taken = Clock::now();
  auto run = [append_all = std::move(append_all), permit_taken]() mutable {
    return append_all(permit_taken);
  };
  auto results = co_await rt::run_blocking(std::move(run));
  co_return results;
}

}  // namespace

boost::asio::awaitable<std::vector<Status>> append_files_fsync(std::vector<FileAppend> appends) {
  return appends_in_one_trip([appends = std::move(appends)](Clock::time_point permit_taken) {
    std::vector<Status> results;
    results.reserve(appends.size());
    for (const FileAppend& append : appends) {
      // Each open waits for its permit from when the append before it let go of the file.
      const Clock::time_point ready = results.empty() ? permit_taken : Clock::now();
      results.push_back(append_to_file(append.path, append.bytes, append.sync, ready));
      if (!results.back() && append.stop_on_failure) break;
    }
    return results;
  });
}

boost::asio::awaitable<std::vector<Status>> append_files_sync_together(
    std::vector<FileAppend> appends) {
  return appends_in_one_trip([appends = std::move(appends)](Clock::time_point permit_taken) {
    return append_all_sync_together(appends, permit_taken);
  });
}

boost::asio::awaitable<AppendsWithFollowUps> append_files_sync_together(
    std::vector<FileAppend> appends, std::vector<FileAppend> follow_ups) {
  return appends_in_one_trip([appends = std::move(appends),
                              follow_ups = std::move(follow_ups)](Clock::time_point permit_taken) {
    AppendsWithFollowUps made{.results = append_all_sync_together(appends, permit_taken),
                              .follow_ups = {}};
    const bool stood = made.results.size() == appends.size() &&
                       std::ranges::all_of(made.results, [](const Status& s) { return bool(s); });
    if (!stood) return made;
    made.follow_ups.reserve(follow_ups.size());
    for (const FileAppend& append : follow_ups) {
      made.follow_ups.push_back(
          append_to_file(append.path, append.bytes, append.sync, Clock::now()));
      if (!made.follow_ups.back() && append.stop_on_failure) break;
    }
    return made;
  });
}

Status ensure_dir_now(const stdfs::path& path) {
  if (exists_now(path)) return {};
  return make_dirs(path, should_sync(Durability::kDirectory));
}

bool should_sync(Durability purpose) {
  switch (purpose) {
    case Durability::kLog:
      return envcfg::groupcommit_fsync();
    case Durability::kReplacement:
      return envcfg::strict_fsync();
    case Durability::kLogHandover:
    case Durability::kDirectory:
      return envcfg::groupcommit_fsync() || envcfg::strict_fsync();
    case Durability::kWindowFile:
      return false;
  }
  return false;
}

boost::asio::awaitable<Status> atomic_write_json(stdfs::path path, std::string bytes, FileMode mode,
                                                 Durability durability) {
  const bool sync = should_sync(durability);
  auto replace = [path = std::move(path), bytes = std::move(bytes), sync, mode] {
    return replace_file(path, bytes, sync, mode);
  };
  Status replaced = co_await rt::run_blocking(std::move(replace));
  co_return replaced;
}

boost::asio::awaitable<Result<StagedFile>> stage_file(stdfs::path target, std::string bytes,
                                                      FileMode mode, Durability durability) {
  const bool sync = should_sync(durability);
  auto stage = [&target, &bytes, sync, mode] {
    return stage_whole_file(target, bytes, sync, mode);
  };
  Result<stdfs::path> temp = co_await rt::run_blocking(std::move(stage));
  if (!temp) co_return fail(std::move(temp.error()));
  co_return StagedFile{.temp = std::move(*temp), .target = std::move(target), .sync = sync};
}

Status commit_staged(const StagedFile& staged) { return rename_staged(staged.temp, staged.target); }

boost::asio::awaitable<Status> sync_committed(StagedFile staged) {
  if (!staged.sync) co_return Status{};
  auto sync = [&staged] { return sync_parent_of(staged.target); };
  Status synced = co_await rt::run_blocking(std::move(sync));
  co_return synced;
}

boost::asio::awaitable<void> discard_staged(StagedFile staged) {
  auto remove = [&staged] {
    std::error_code ignored;
    stdfs::remove(staged.temp, ignored);
  };
  co_await rt::run_blocking(std::move(remove));
}

boost::asio::awaitable<Result<bool>> recover_tmp(stdfs::path target, TempCheck accept) {
  stdfs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = name_text(target);
  const bool target_exists = exists_now(target);
  auto recover = [dir = std::move(dir), target = std::move(target), name = std::move(name),
                  target_exists, accept = std::move(accept)] {
    return recover_in_directory(dir, target, name, target_exists, accept);
  };
  Result<bool> recovered = co_await rt::run_blocking(std::move(recover));
  co_return recovered;
}

rt::AsyncSemaphore& wal_append_semaphore() {
  static rt::AsyncSemaphore* const semaphore =
      new rt::AsyncSemaphore(envcfg::wal_max_concurrent_appends());
  return *semaphore;
}

std::array<std::uint8_t, 6> temp_suffix_bytes() {
  // Mixing in a per-call counter keeps two temporary names of one clock tick apart; the odd
  // multiplier spreads consecutive counts over the whole seed.
  static std::atomic<std::uint64_t> calls{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t clock = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  const std::uint64_t count = calls.fetch_add(1, std::memory_order_relaxed);
  return temp_suffix_bytes_from_seed(clock + count * 0x9E3779B97F4A7C15ULL);
}

std::array<std::uint8_t, 6> temp_suffix_bytes_from_seed(std::uint64_t seed) {
  std::array<std::uint8_t, 6> out{};
  std::uint64_t state = seed;
  for (std::uint8_t& byte : out) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<std::uint8_t>((state >> 33) & 0xff);
  }
  return out;
}

std::string encode_hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

stdfs::path temp_path_for(const stdfs::path& target, std::string_view suffix) {
  const std::string name = target.filename().string();
  std::string temp_name(file_stem(name));
  temp_name.append(".").append(suffix).append(kTempSuffix);
  return target.parent_path() / temp_name;
}

bool is_temp_file_of(std::string_view entry, std::string_view name) {
  if (!entry.ends_with(kTempSuffix)) return false;
  if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '.') {
    return true;
  }
  const std::string_view stem = file_stem(name);
  return !stem.empty() && entry.size() > stem.size() + 5 && entry.starts_with(stem) &&
         entry[stem.size()] == '.';
}

namespace detail {

Result<TempFile> create_temp_file(const stdfs::path& target, FileMode /*every one is 0600*/,
                                  const std::function<std::string()>& next_suffix) {
  stdfs::path path;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    path = temp_path_for(target, next_suffix());
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0) return TempFile{fd, std::move(path)};
    if (errno != EEXIST)
      return fail_io("write_file_fsync open {}: {}", path.string(), os_error(errno));
  }
  return fail_io("write_file_fsync open {}: {}", path.string(), os_error(EEXIST));
}

SystemCalls real_system_calls() { return kRealCalls; }

const SystemCalls* install_system_calls(const SystemCalls* calls) {
  return installed_calls.exchange(calls != nullptr ? calls : &kRealCalls,
                                  std::memory_order_acq_rel);
}

}  // namespace detail
namespace {

// Closes the descriptor on every path out of read_text_file.
struct ReadFd {
  int fd;
  ~ReadFd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Result<bool> read_file_into(const stdfs::path& path, std::string& bytes) {
  bytes.clear();
  ReadFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return false;
    return fail_io("{}", os_error(errno));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail_io("{}", os_error(errno));
  if (S_ISDIR(st.st_mode)) return fail_io("{}", os_error(EISDIR));

  // The size is a hint only: a file that grows while it is read is read to its end. A fresh
  // block is zeroed by resize and faulted in page by page, which costs more than the read that
  // fills it; room the string already has was paid for by the file before.
  bytes.resize(
      std::max(bytes.capacity(), st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096));
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(file.fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      bytes.clear();
      return fail_io("{}", os_error(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return true;
}

Result<std::optional<std::string>> read_file_if_exists(const stdfs::path& path) {
  std::string text;
  Result<bool> found = read_file_into(path, text);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

Result<std::string> read_text_file(const stdfs::path& path) {
  Result<std::optional<std::string>> bytes = read_file_if_exists(path);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return fail_io("{}", os_error(ENOENT));
  if (!text::is_valid_utf8(**bytes)) return fail("file is not valid UTF-8");
  return std::move(**bytes);
}

}  // namespace velk::fs
