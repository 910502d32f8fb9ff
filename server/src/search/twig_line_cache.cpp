/*
 * Keeps facts derived from twig files, together with open descriptors of the files and their
 * directories, and serves each only while it matches what stat reports now. The identity from
 * stat_twig_file() is what find() compares, and whole_twig_file() builds the facts that store()
 * takes. Facts, files and directories each have a map and a recency list whose front is the latest
 * used and whose back goes first. One mutex guards all of them, and the methods ending in _locked
 * expect it to be held.
 */
#include "search/twig_line_cache.hpp"

#include <cerrno>
#include <functional>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/text.hpp"
#include "twig/twig.hpp"

namespace velk::search::engine {
namespace {

std::int64_t nanos_of(const struct timespec& ts) {
  // One count of nanoseconds, so that 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TwigFileIdentity identity_of(const struct stat& st) {
  // Device and inode say which file it is; the size and the two times show that a file rewritten
  // in place has changed.
  return TwigFileIdentity{.device = static_cast<std::uint64_t>(st.st_dev),
                          .inode = static_cast<std::uint64_t>(st.st_ino),
                          .size = static_cast<std::uint64_t>(st.st_size),
                          .mtime_ns = nanos_of(st.st_mtim),
                          .ctime_ns = nanos_of(st.st_ctim)};
}

}  // namespace

std::optional<TwigFileIdentity> stat_twig_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat() follows symbolic links, so a link to a regular file counts, while a directory or a
  // failed call gives nullopt.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

std::optional<TwigFileIdentity> stat_twig_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

std::optional<TwigFileIdentity> stat_twig_file(const OpenTwigHandle& dir, const std::string& name) {
  struct stat st {};
  // The name is resolved from the held descriptor, so a relative one stays in that directory even
  // if its path now leads elsewhere. The flag 0 follows links, as stat() does.
  if (::fstatat(dir.fd(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

// Runs when the last shared owner lets go, so a handle the cache has dropped stays usable for a
// caller that still has it.
OpenTwigHandle::~OpenTwigHandle() { ::close(fd_); }

// The returned lines are views into `text`, which must outlive them; the spans hold offsets
// instead and do not depend on it. If "ab\ncd" is split at its newline, the spans are {0, 2} and
// {3, 2}.
WholeTwigFile whole_twig_file(std::string_view text, std::optional<TwigFileIdentity> identity) {
  WholeTwigFile file{
      .facts = std::make_shared<TwigFileFacts>(), .lines = {}, .cacheable = identity.has_value()};
  if (identity) file.facts->identity = *identity;
  // One invalid byte makes the whole file unreadable, with no lines. The result stays cacheable
  // when there is an identity, so this verdict can be kept too.
  if (!velk::text::is_valid_utf8(text)) {
    file.facts->readable = false;
    return file;
  }
  file.lines = twig::split_lines(text);
  file.facts->spans.reserve(file.lines.size());
  for (const std::string_view line : file.lines) {
    // A span's length has 32 bits and would be cut for such a line. The views in `lines` are still
    // right, so the file can be used but not kept.
    if (line.size() > std::numeric_limits<std::uint32_t>::max()) file.cacheable = false;
    file.facts->spans.push_back(TwigLineSpan{static_cast<std::uint64_t>(line.data() - text.data()),
                                             static_cast<std::uint32_t>(line.size())});
  }
  file.facts->facts.resize(file.lines.size());
  return file;
}

// True only when the whole buffer was filled. pread() leaves the descriptor's own position alone,
// so users of one shared descriptor do not disturb each other.
bool pread_all(int fd, std::string& buffer, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early: with 60 bytes left for a buffer of 100 the result is false,
    // though the first 60 bytes are already overwritten.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

FdCloser::~FdCloser() {
  if (fd_ >= 0) ::close(fd_);
}

// std::hash promises equal results only within one run of the program, so this value must not be
// written to disk.
std::uint64_t twig_hash_fingerprint(std::string_view entry_hash) noexcept {
  return std::hash<std::string_view>{}(entry_hash);
}

std::uint64_t recall_key_fingerprint(std::string_view session_id, std::string_view type,
                                     std::string_view content) noexcept {
  // FNV-1a over the bytes of the key text, fed part by part.
  std::uint64_t h = 14695981039346656037ULL;
  const auto feed = [&h](std::string_view part) {
    for (const char c : part) {
      // Plain char may be signed; without the cast a byte from 0x80 up would also flip the high
      // bits of the hash.
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ULL;
    }
  };
  // The separators keep the parts apart: "ab" and "c" feed "ab|c", but "a" and "bc" feed "a|bc".
  feed(session_id);
  feed("|");
  feed(type);
  feed("|");
  feed(content);
  return h;
}

// False is certain, while true may be a collision of two hashes and needs a check against the sets
// themselves. The argument must come from twig_hash_fingerprint().
bool HiddenHashes::may_contain(std::uint64_t fingerprint) {
  if (deleted_.empty() && restricted_.empty()) return false;
  // Built on the first call that finds a hidden hash; hashes added to the sets afterwards are not
  // picked up here.
  if (!fingerprints_) {
    fingerprints_.emplace();
    for (const std::string& hash : deleted_) fingerprints_->insert(twig_hash_fingerprint(hash));
    for (const std::string& hash : restricted_) {
      fingerprints_->insert(twig_hash_fingerprint(hash));
    }
  }
  return fingerprints_->contains(fingerprint);
}

std::size_t recall_bytes(const TwigFileFacts& facts) noexcept {
  return facts.recall.size() * sizeof(TwigRecallFacts) + facts.recall_text.size();
}

TwigLineCache::TwigLineCache(std::size_t max_lines, std::chrono::nanoseconds settle,
                             std::size_t max_recall_bytes, std::size_t max_open_files,
                             std::size_t max_open_directories)
    : max_lines_(max_lines),
      settle_(settle),
      max_recall_bytes_(max_recall_bytes),
      max_open_files_(max_open_files),
      max_open_directories_(max_open_directories) {}

// The handle moves to `dropped` so that its close() can run after the mutex is released. The list
// node goes before the map entry, which holds the iterator to it.
void TwigLineCache::release_locked(HeldMap& map, std::list<std::string>& recency,
                                   HeldMap::iterator it,
                                   std::vector<std::shared_ptr<const OpenTwigHandle>>& dropped) {
  dropped.push_back(std::move(it->second.handle));
  recency.erase(it->second.recency);
  map.erase(it);
}

void TwigLineCache::hold_locked(HeldMap& map, std::list<std::string>& recency, std::size_t bound,
                                const std::string& path, Held held,
                                std::vector<std::shared_ptr<const OpenTwigHandle>>& dropped) {
  // A bound of zero turns holding off; the caller's own copy of the handle still works.
  if (bound == 0) {
    dropped.push_back(std::move(held.handle));
    return;
  }
  // The old entry of the same path goes first, so that replacing it pushes out no other path.
  if (const auto it = map.find(path); it != map.end()) release_locked(map, recency, it, dropped);
  while (map.size() >= bound && !recency.empty()) {
    release_locked(map, recency, map.find(recency.back()), dropped);
  }
  recency.push_front(path);
  held.recency = recency.begin();
  map.emplace(path, std::move(held));
}

std::shared_ptr<const OpenTwigHandle> TwigLineCache::directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  const TwigFileIdentity seen = identity_of(st);
  const std::string& key = dir.native();
  // Closed only once the lock is released.
  std::vector<std::shared_ptr<const OpenTwigHandle>> dropped;
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = open_directories_.find(key);
        it != open_directories_.end() && it->second.handle->is(seen)) {
      Held& held = it->second;
      // Splicing moves the node without invalidating the stored iterator.
      directory_recency_.splice(directory_recency_.begin(), directory_recency_, held.recency);
      if (held.mtime_ns != seen.mtime_ns || held.ctime_ns != seen.ctime_ns) {
        // An entry was added, removed or renamed: a held file may be one that no name leads to
        // any more, whose space only its descriptor keeps.
        held.mtime_ns = seen.mtime_ns;
        held.ctime_ns = seen.ctime_ns;
        release_files_in_locked(dir, dropped);
      }
      return held.handle;
    }
  }
  // O_PATH gives a descriptor that serves as a base for openat() and fstatat() but cannot read the
  // directory. It is opened without the mutex, so a slow file system does not block other users.
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat opened {};
  auto handle = std::make_shared<const OpenTwigHandle>(fd, seen.device, seen.inode);
  // Replaced between the stat() and the open(): the caller goes by paths this time.
  if (::fstat(fd, &opened) != 0 || !handle->is(identity_of(opened))) return nullptr;
  const std::lock_guard lock(mutex_);
  // The files held of a directory that another one replaced are gone or going.
  release_files_in_locked(dir, dropped);
  // The times are those from before the open, so a change made since then shows as a difference on
  // the next call.
  hold_locked(open_directories_, directory_recency_, max_open_directories_, key,
              Held{.handle = handle, .mtime_ns = seen.mtime_ns, .ctime_ns = seen.ctime_ns},
              dropped);
  return handle;
}

void TwigLineCache::release_files_in_locked(
    const std::filesystem::path& dir, std::vector<std::shared_ptr<const OpenTwigHandle>>& dropped) {
  // As open_file() names a file's directory: the parent of a path made as dir / name.
  const std::string key = (dir / "f").parent_path().native();
  for (auto file = open_files_.begin(); file != open_files_.end();) {
    // Taken first, because releasing the entry invalidates its iterator.
    const auto next = std::next(file);
    if (file->second.directory == key) release_locked(open_files_, file_recency_, file, dropped);
    file = next;
  }
}

std::shared_ptr<const OpenTwigHandle> TwigLineCache::open_file(const OpenTwigHandle* dir,
                                                               const std::string& path,
                                                               const std::string& name,
                                                               const TwigFileIdentity& identity) {
  // Declared before both locks and so destroyed after them, which keeps close() outside the mutex.
  std::vector<std::shared_ptr<const OpenTwigHandle>> dropped;
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = open_files_.find(path); it != open_files_.end()) {
      if (it->second.handle->is(identity)) {
        file_recency_.splice(file_recency_.begin(), file_recency_, it->second.recency);
        return it->second.handle;
      }
      release_locked(open_files_, file_recency_, it, dropped);
    }
  }
  const int fd = dir != nullptr ? ::openat(dir->fd(), name.c_str(), O_RDONLY | O_CLOEXEC)
                                : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto handle = std::make_shared<const OpenTwigHandle>(fd, identity.device, identity.inode);
  // Compares the full identity, so a file replaced or changed since the caller's stat gives null,
  // as does a failed fstat. The handle already owns the descriptor and closes it on return.
  if (stat_twig_file(fd) != identity) return nullptr;
  const std::string directory = std::filesystem::path(path).parent_path().native();
  const std::lock_guard lock(mutex_);
  hold_locked(open_files_, file_recency_, max_open_files_, path,
              Held{.handle = handle, .directory = directory}, dropped);
  return handle;
}

std::shared_ptr<const TwigFileFacts> TwigLineCache::find(const std::string& path,
                                                         const TwigFileIdentity& identity) {
  const std::lock_guard lock(mutex_);
  const auto it = slots_.find(path);
  if (it == slots_.end()) return nullptr;
  // A stale entry is erased at once, which gives its lines and bytes back to the bounds.
  if (it->second.facts->identity != identity) {
    erase_locked(it);
    return nullptr;
  }
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.facts;
}

// `stat_clock` must be read no later than the file's stat, or a write in the same tick could go
// unnoticed. With a settle time of 100 and a clock of 1000, a change time of 899 is kept and 900
// is not.
void TwigLineCache::store(const std::string& path, std::shared_ptr<const TwigFileFacts> facts,
                          std::chrono::nanoseconds stat_clock) {
  // A change time at or after the clock's tick could be shared by a later write of equal size.
  if (std::chrono::nanoseconds(facts->identity.ctime_ns) + settle_ >= stat_clock) return;
  const std::size_t count = facts->spans.size();
  const std::size_t bytes = recall_bytes(*facts);
  // Refused before anything is evicted, so one oversized file cannot empty the cache.
  if (count > max_lines_ || bytes > max_recall_bytes_) return;
  const std::lock_guard lock(mutex_);
  if (const auto it = slots_.find(path); it != slots_.end()) erase_locked(it);
  // With a bound of 10 lines and two files of 4 held, another 4 would make 12, so the oldest goes
  // and 8 remain.
  while ((lines_ + count > max_lines_ || recall_bytes_ + bytes > max_recall_bytes_) &&
         !recency_.empty()) {
    erase_locked(slots_.find(recency_.back()));
  }
  recency_.push_front(path);
  lines_ += count;
  recall_bytes_ += bytes;
  slots_.emplace(path, Slot{std::move(facts), recency_.begin()});
}

std::size_t TwigLineCache::files() const {
  const std::lock_guard lock(mutex_);
  return slots_.size();
}

std::size_t TwigLineCache::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t TwigLineCache::recall_bytes_held() const {
  const std::lock_guard lock(mutex_);
  return recall_bytes_;
}

std::size_t TwigLineCache::open_files() const {
  const std::lock_guard lock(mutex_);
  return open_files_.size();
}

std::size_t TwigLineCache::open_directories() const {
  const std::lock_guard lock(mutex_);
  return open_directories_.size();
}

void TwigLineCache::clear() {
  // Declared before the lock, so the descriptors swapped into them are closed after it is
  // released.
  HeldMap files;
  HeldMap directories;
  const std::lock_guard lock(mutex_);
  slots_.clear();
  recency_.clear();
  lines_ = 0;
  recall_bytes_ = 0;
  files.swap(open_files_);
  file_recency_.clear();
  directories.swap(open_directories_);
  directory_recency_.clear();
}

// Linux commonly stamps files from this coarse clock, so its value can be compared with a change
// time.
std::chrono::nanoseconds TwigLineCache::coarse_now() noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::chrono::nanoseconds(nanos_of(ts));
}

void TwigLineCache::erase_locked(std::unordered_map<std::string, Slot>::iterator it) {
  // Subtracts exactly what store() added, so the facts must not change while they are held.
  lines_ -= it->second.facts->spans.size();
  recall_bytes_ -= recall_bytes(*it->second.facts);
  recency_.erase(it->second.recency);
  slots_.erase(it);
}

TwigLineCache& shared_twig_line_cache() {
  // Never deleted, so it stays usable while other statics are destroyed.
  static TwigLineCache* const cache =
      new TwigLineCache(std::size_t{1} << 20, std::chrono::seconds(1));
  return *cache;
}

}  // namespace velk::search::engine
