/*
 * Remembers what was read from files between searches, so that an unchanged file need not be split
 * into lines again. A search starts with directory(), which applies the pending inotify reports
 * and holds a descriptor of the directory. With that handle, identity() answers from memory or by
 * a stat, find() returns stored facts if the identity still matches, and open_file() and store()
 * serve the files that must be read. Stored facts, held descriptors and known identities each have
 * a least-recently-used list beside their map, all under mutex_. Whatever a report or a lock gap
 * puts in doubt is looked up again instead of being kept.
 */
#include "search/window/twig_line_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/text.hpp"
#include "twig/twig.hpp"

namespace velk::search::window {
namespace {

// The cast comes before the multiplication so that the product is 64 bits wide: 2 s and 5 ns give
// 2000000005.
std::int64_t nanos_of(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The change time is kept beside the modification time because a program can set the latter back,
// while doing so moves the former.
TwigFileIdentity identity_of(const struct stat& st) {
  return TwigFileIdentity{.device = static_cast<std::uint64_t>(st.st_dev),
                          .inode = static_cast<std::uint64_t>(st.st_ino),
                          .size = static_cast<std::uint64_t>(st.st_size),
                          .mtime_ns = nanos_of(st.st_mtim),
                          .ctime_ns = nanos_of(st.st_ctim)};
}

}  // namespace

// Symbolic links are followed, so the identity is that of the target. A failed stat and anything
// but a regular file both give nullopt.
std::optional<TwigFileIdentity> stat_twig_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

// Describes the file the descriptor holds, whatever its path names by now; open_file() relies on
// this to check what it opened.
std::optional<TwigFileIdentity> stat_twig_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

// The name is resolved from the held directory, so replacing the directory's path meanwhile does
// not redirect the lookup. Flag 0 follows links, as stat() does.
std::optional<TwigFileIdentity> stat_twig_file(const OpenTwigHandle& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

// Closes without a check, so a handle must be built only around a valid descriptor. It runs when
// the last shared owner lets go, which may be a search still reading after the cache has evicted
// the entry.
OpenTwigHandle::~OpenTwigHandle() { ::close(fd_); }

// The returned lines are views into text, which must outlive them. The facts hold offsets and
// lengths instead and can be kept after the text is gone.
WholeTwigFile whole_twig_file(std::string_view text, std::optional<TwigFileIdentity> identity) {
  WholeTwigFile file{
      .facts = std::make_shared<TwigFileFacts>(), .lines = {}, .cacheable = identity.has_value()};
  if (identity) file.facts->identity = *identity;
  // Text that is not UTF-8 leaves lines and spans empty. Cacheable still follows the identity, so
  // this outcome can be remembered too.
  if (!velk::text::is_valid_utf8(text)) {
    file.facts->readable = false;
    return file;
  }
  file.lines = twig::split_lines(text);
  file.facts->spans.reserve(file.lines.size());
  for (const std::string_view line : file.lines) {
    // A span keeps its length in 32 bits: a line of 4294967296 bytes would be recorded as 0, so
    // such a file is used once and marked as not cacheable.
    if (line.size() > std::numeric_limits<std::uint32_t>::max()) file.cacheable = false;
    file.facts->spans.push_back(TwigLineSpan{static_cast<std::uint64_t>(line.data() - text.data()),
                                             static_cast<std::uint32_t>(line.size())});
  }
  // One entry for each line, so the same index serves lines, spans and facts.
  file.facts->facts.resize(file.lines.size());
  return file;
}

// Fills the buffer to the size the caller gave it; an empty buffer succeeds without a read.
// pread() leaves the file offset alone, so threads sharing a held descriptor do not disturb each
// other.
bool pread_all(int fd, std::string& buffer, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // A read may return less than asked: of 100 bytes at offset 1000, a first read of 60 is
    // followed by one of 40 at 1060.
    const ssize_t n =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file before the buffer is full, as when the file was cut short after
    // its size was taken.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

FdCloser::~FdCloser() {
  if (fd_ >= 0) ::close(fd_);
}

// std::hash promises equal results only within one run of the program, so the value must not be
// written to disk. Equal fingerprints do not prove equal hashes.
std::uint64_t twig_hash_fingerprint(std::string_view entry_hash) noexcept {
  return std::hash<std::string_view>{}(entry_hash);
}

std::uint64_t recall_key_fingerprint(std::string_view session_id, std::string_view type,
                                     std::string_view content) noexcept {
  // FNV-1a over the bytes of the key text, fed part by part.
  std::uint64_t h = 14695981039346656037ULL;
  const auto feed = [&h](std::string_view part) {
    for (const char c : part) {
      // Without the cast, bytes above 0x7F would be sign-extended where char is signed, and change
      // the upper bits of h as well.
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ULL;
    }
  };
  // The separators keep the parts apart: "ab" with "c" and "a" with "bc" feed different bytes.
  feed(session_id);
  feed("|");
  feed(type);
  feed("|");
  feed(content);
  return h;
}

// Counts only the recall data; spans are bounded by the line limit instead. store() adds this
// figure and erase_locked() subtracts it, so it must not change while the facts are held.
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

// Closing the inotify descriptor ends all its watches, so none is removed one by one.
TwigLineCache::~TwigLineCache() {
  if (inotify_ >= 0) ::close(inotify_);
}

namespace {

// What makes a known identity be taken again: for a file, anything that changes its bytes or
// its metadata, or moves or removes it; for a directory, any entry added, removed or renamed, and
// the directory itself moved or removed. A watch that ends (IN_IGNORED), an unmounted file
// system and lost reports (IN_Q_OVERFLOW) come unasked.
constexpr std::uint32_t kFileWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
// Writes to a file inside the directory are not in this mask; the file's own watch reports them.
// IN_ONLYDIR makes the call fail on anything but a directory.
constexpr std::uint32_t kDirectoryWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                              IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// After IN_MOVE_SELF the kernel's watch lives on, at a path that no longer fits, and has to be
// removed by hand; after the others it is gone or going.
constexpr std::uint32_t kWatchEnds = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// The path through the descriptor itself, so that the watch is on the very file it holds.
std::string through_descriptor(int fd, std::string_view name = {}) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!name.empty()) {
    path += '/';
    path += name;
  }
  return path;
}

// Compares owners, not addresses. An expired weak pointer keeps its control block, so a new handle
// that lands at an old address is not taken for the old one.
bool same_handle(const std::weak_ptr<const OpenTwigHandle>& a,
                 const std::shared_ptr<const OpenTwigHandle>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Removes `value` from the paths of `watch`, and the watch itself once none is left. Under the
// cache's lock: a watch added for the same file meanwhile gets the same number, and would lose
// its reports to a removal made after the lock is released.
void erase_value(std::unordered_map<int, std::vector<std::string>>& map, int watch,
                 const std::string& value, int inotify) {
  const auto it = map.find(watch);
  // A watch already ended by IN_IGNORED or removed by clear() has no entry, and is not removed a
  // second time.
  if (it == map.end()) return;
  std::erase(it->second, value);
  if (it->second.empty()) {
    map.erase(it);
    (void)::inotify_rm_watch(inotify, watch);
  }
}

}  // namespace

// A null directory means all of them. The count goes up along with the flag so that an identity()
// call between its locked steps notices: it took 4, finds 5, and does not keep what it saw.
void TwigLineCache::forget_identities_locked(const std::string* directory) {
  for (auto& [path, known] : known_) {
    if (directory != nullptr && known.directory != *directory) continue;
    known.valid = false;
    ++known.reports;
  }
}

// The identities go first, since without this watch nothing would report that a name now leads to
// another file.
void TwigLineCache::release_directory_watch_locked(int watch, const std::string& directory) {
  forget_identities_locked(&directory);
  erase_value(directories_by_watch_, watch, directory, inotify_);
}

void TwigLineCache::release_known_locked(std::unordered_map<std::string, Known>::iterator it) {
  if (it->second.watch >= 0) erase_value(files_by_watch_, it->second.watch, it->first, inotify_);
  // The map entry holds the iterator to its list node, so the node must be erased before the
  // entry.
  known_recency_.erase(it->second.recency);
  known_.erase(it);
}

// Handles are moved to dropped instead of being destroyed here, so that a last close() happens
// after the caller has released mutex_.
void TwigLineCache::release_locked(HeldMap& map, std::list<std::string>& recency,
                                   HeldMap::iterator it,
                                   std::vector<std::shared_ptr<const OpenTwigHandle>>& dropped) {
  if (it->second.watch >= 0) release_directory_watch_locked(it->second.watch, it->first);
  dropped.push_back(std::move(it->second.handle));
  recency.erase(it->second.recency);
  map.erase(it);
}

void TwigLineCache::hold_locked(HeldMap& map, std::list<std::string>& recency, std::size_t bound,
                                const std::string& path, Held held,
                                std::vector<std::shared_ptr<const OpenTwigHandle>>& dropped) {
  if (const auto it = map.find(path); it != map.end()) {
    release_locked(map, recency, it, dropped);
  }
  // With a bound of zero nothing is held: the watch ends at once, and the descriptor lives as long
  // as the caller's own reference.
  if (bound == 0) {
    if (held.watch >= 0) release_directory_watch_locked(held.watch, path);
    dropped.push_back(std::move(held.handle));
    return;
  }
  // Makes room for one more, oldest first: with a bound of 2 and A older than B, adding C releases
  // A.
  while (map.size() >= bound && !recency.empty()) {
    release_locked(map, recency, map.find(recency.back()), dropped);
  }
  recency.push_front(path);
  held.recency = recency.begin();
  map.emplace(path, std::move(held));
}

void TwigLineCache::take_reports() {
  int fd = -1;
  {
    const std::lock_guard lock(mutex_);
    fd = inotify_;
  }
  if (fd < 0) return;
  // Held until a batch has been applied. Otherwise a second search could find the queue already
  // emptied by the first and use identities that the batch is about to forget. It is taken before
  // mutex_, never while that is held.
  const std::lock_guard reading(reports_mutex_);
  std::vector<std::shared_ptr<const OpenTwigHandle>> dropped;
  // The alignment lets the bytes be read as events. The size leaves room for an event with the
  // longest file name, as read() fails when the next event does not fit.
  alignas(struct inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor does not block, so this is the normal end: the queue is empty.
    if (n < 0 && errno == EAGAIN) break;
    const std::lock_guard lock(mutex_);
    if (n <= 0) {
      // Reports that cannot be read may have been lost: nothing known holds.
      forget_identities_locked(nullptr);
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      // Events vary in length: a 16-byte header with a 16-byte name field takes 32. The step is
      // made before the continue below, which would otherwise meet the same event forever.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        forget_identities_locked(nullptr);
        continue;
      }
      if (const auto it = directories_by_watch_.find(event->wd);
          it != directories_by_watch_.end()) {
        // A copy, because releasing a directory below removes its path from the very list being
        // walked.
        const std::vector<std::string> directories = it->second;
        for (const std::string& directory : directories) forget_identities_locked(&directory);
        if ((event->mask & kWatchEnds) != 0) {
          // Moved or removed: whatever its path names now is looked up anew.
          for (const std::string& directory : directories) {
            const auto held = open_directories_.find(directory);
            // The path may be held under a newer watch by now, about which this event says
            // nothing.
            if (held != open_directories_.end() && held->second.watch == event->wd) {
              release_locked(open_directories_, directory_recency_, held, dropped);
            }
          }
        }
      }
      if (const auto it = files_by_watch_.find(event->wd); it != files_by_watch_.end()) {
        for (const std::string& path : it->second) {
          const auto known = known_.find(path);
          if (known == known_.end()) continue;
          known->second.valid = false;
          ++known->second.reports;
          // The kernel has dropped the watch and its number means nothing more; -1 makes
          // identity() set a new one.
          if ((event->mask & IN_IGNORED) != 0) known->second.watch = -1;
        }
        if ((event->mask & IN_IGNORED) != 0) files_by_watch_.erase(it);
      }
      if ((event->mask & IN_IGNORED) != 0) directories_by_watch_.erase(event->wd);
    }
  }
}

// Call this before identity(), which reads no reports itself and would otherwise answer from what
// was known earlier. A null result means that there is no usable handle and the caller works by
// paths.
std::shared_ptr<const OpenTwigHandle> TwigLineCache::directory(const std::filesystem::path& dir) {
  {
    const std::lock_guard lock(mutex_);
    // Tried once for the life of the cache. If it fails, inotify_ stays negative and identity()
    // stats the file each time.
    if (!inotify_tried_) {
      inotify_tried_ = true;
      inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
  }
  take_reports();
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
      // splice() moves the node without invalidating its iterator, so the one stored in the entry
      // stays good.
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
  // O_PATH needs no read permission on the directory and cannot list it, but is enough to resolve
  // names beneath it.
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat opened {};
  // The handle owns the descriptor from here on, so the early return below closes it.
  auto handle = std::make_shared<const OpenTwigHandle>(fd, seen.device, seen.inode);
  // Replaced between the stat() and the open(): the caller goes by paths this time.
  if (::fstat(fd, &opened) != 0 || !handle->is(identity_of(opened))) return nullptr;
  // inotify_ is settled by the block at the top, so it is read here without the lock.
  const int watch = inotify_ >= 0 ? ::inotify_add_watch(inotify_, through_descriptor(fd).c_str(),
                                                        kDirectoryWatchMask)
                                  : -1;
  {
    const std::lock_guard lock(mutex_);
    // The files held of a directory that another one replaced are gone or going.
    release_files_in_locked(dir, dropped);
    // What was known before this watch was set may have missed a change.
    forget_identities_locked(&key);
    if (watch >= 0) {
      std::vector<std::string>& paths = directories_by_watch_[watch];
      // inotify gives one number per directory, so two paths that lead to the same one share a
      // watch, and each is listed once.
      if (std::find(paths.begin(), paths.end(), key) == paths.end()) paths.push_back(key);
    }
    hold_locked(
        open_directories_, directory_recency_, max_open_directories_, key,
        Held{
            .handle = handle, .mtime_ns = seen.mtime_ns, .ctime_ns = seen.ctime_ns, .watch = watch},
        dropped);
  }
  return handle;
}

// Returns the file's current identity, and remembers it only if both the directory and the file
// were watched and no report came in between. Dir must not be null.
std::optional<TwigFileIdentity> TwigLineCache::identity(
    const std::filesystem::path& twig_dir, const std::shared_ptr<const OpenTwigHandle>& dir,
    const std::string& name, const std::string& path) {
  const std::string& directory = twig_dir.native();
  // The directory is watched as held by this search's directory().
  const auto watched = [&] {
    const auto held = open_directories_.find(directory);
    return held != open_directories_.end() && held->second.handle == dir && held->second.watch >= 0;
  };
  std::uint64_t reports = 0;
  bool watching = false;
  int kept_watch = -1;
  std::uint64_t watched_device = 0;
  std::uint64_t watched_inode = 0;
  {
    const std::lock_guard lock(mutex_);
    auto it = known_.find(path);
    // An identity learned through another directory handle may belong to a file of a replaced
    // directory, so the handle must be the same.
    if (it != known_.end() && it->second.valid && same_handle(it->second.through, dir)) {
      known_recency_.splice(known_recency_.begin(), known_recency_, it->second.recency);
      return it->second.identity;
    }
    watching = inotify_ >= 0 && watched();
    if (watching) {
      if (it == known_.end()) {
        while (known_.size() >= kMaxWatchedFiles && !known_recency_.empty()) {
          release_known_locked(known_.find(known_recency_.back()));
        }
        known_recency_.push_front(path);
        it = known_.emplace(path, Known{.directory = directory, .recency = known_recency_.begin()})
                 .first;
      } else {
        known_recency_.splice(known_recency_.begin(), known_recency_, it->second.recency);
      }
      // Taken before the watch is set: any report of a change after it counts from here on.
      reports = it->second.reports;
      kept_watch = it->second.watch;
      watched_device = it->second.watched_device;
      watched_inode = it->second.watched_inode;
    }
  }
  // Without a watch on the directory, every search stats the file.
  if (!watching) {
    return stat_twig_file(*dir, name);
  }
  // A file that only changed in place (an append) is still the one watched, which has reported
  // every change since before this stat(): no new watch.
  if (kept_watch >= 0 && watched_inode != 0) {
    const std::optional<TwigFileIdentity> identity = stat_twig_file(*dir, name);
    // An append to inode 42 changes size and times but leaves it inode 42; a file renamed over it
    // has another inode and needs a new watch.
    if (identity && identity->device == watched_device && identity->inode == watched_inode) {
      const std::lock_guard lock(mutex_);
      const auto it = known_.find(path);
      // The lock was released during the stat, so the entry may have been evicted, watched anew or
      // reported on. The identity is then still returned, but not kept.
      if (it != known_.end() && it->second.watch == kept_watch && it->second.reports == reports &&
          watched()) {
        it->second.valid = true;
        it->second.identity = *identity;
        it->second.through = dir;
      }
      return identity;
    }
  }
  const int watch =
      ::inotify_add_watch(inotify_, through_descriptor(dir->fd(), name).c_str(), kFileWatchMask);
  {
    const std::lock_guard lock(mutex_);
    const auto it = known_.find(path);
    if (it == known_.end()) {
      // The entry was evicted meanwhile. Its watch would have no owner, unless another path to the
      // same file uses that number.
      if (watch >= 0 && !files_by_watch_.contains(watch)) (void)::inotify_rm_watch(inotify_, watch);
    } else if (watch != it->second.watch) {
      if (it->second.watch >= 0) erase_value(files_by_watch_, it->second.watch, path, inotify_);
      it->second.watch = watch;
      // Which file the new watch is on, the stat() below tells only if nothing moves meanwhile.
      it->second.watched_device = 0;
      it->second.watched_inode = 0;
      if (watch >= 0) files_by_watch_[watch].push_back(path);
    }
  }
  // After the watch is set: whatever changes the file after this stat() is reported.
  const std::optional<TwigFileIdentity> identity = stat_twig_file(*dir, name);
  {
    const std::lock_guard lock(mutex_);
    const auto it = known_.find(path);
    if (it != known_.end()) {
      Known& known = it->second;
      known.valid = identity.has_value() && known.watch >= 0 && known.watch == watch &&
                    known.reports == reports && watched();
      if (known.valid) {
        known.identity = *identity;
        known.through = dir;
        known.watched_device = identity->device;
        known.watched_inode = identity->inode;
      }
    }
  }
  return identity;
}

// Returns a descriptor for the file with exactly this identity, or null if it cannot be opened or
// has changed. A null dir opens by path instead of through the directory.
std::shared_ptr<const OpenTwigHandle> TwigLineCache::open_file(const OpenTwigHandle* dir,
                                                               const std::string& path,
                                                               const std::string& name,
                                                               const TwigFileIdentity& identity) {
  // Declared ahead of the lock guards, so it is destroyed after them and the files are closed
  // outside the lock.
  std::vector<std::shared_ptr<const OpenTwigHandle>> dropped;
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = open_files_.find(path); it != open_files_.end()) {
      // A handle is built from device and inode alone, so a file that has grown keeps its
      // descriptor, which sees the new bytes.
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
  // Size and times count here too: a write since the caller's stat gives null, so bytes are not
  // paired with an older identity.
  if (stat_twig_file(fd) != identity) return nullptr;
  const std::string directory = std::filesystem::path(path).parent_path().native();
  const std::lock_guard lock(mutex_);
  // Another thread may have held the same path meanwhile; hold_locked() then replaces that handle.
  hold_locked(open_files_, file_recency_, max_open_files_, path,
              Held{.handle = handle, .directory = directory}, dropped);
  return handle;
}

void TwigLineCache::release_files_in_locked(
    const std::filesystem::path& dir, std::vector<std::shared_ptr<const OpenTwigHandle>>& dropped) {
  // As open_file() names a file's directory: the parent of a path made as dir / name.
  const std::string key = (dir / "f").parent_path().native();
  for (auto file = open_files_.begin(); file != open_files_.end();) {
    // Taken before the release, which erases the entry that file points to.
    const auto next = std::next(file);
    if (file->second.directory == key) {
      release_locked(open_files_, file_recency_, file, dropped);
    }
    file = next;
  }
}

// A slot whose identity differs is dropped at once, and its lines no longer count. Facts already
// handed out stay valid after eviction, as the caller shares them.
std::shared_ptr<const TwigFileFacts> TwigLineCache::find(const std::string& path,
                                                         const TwigFileIdentity& identity) {
  const std::lock_guard lock(mutex_);
  const auto it = slots_.find(path);
  if (it == slots_.end()) return nullptr;
  if (it->second.facts->identity != identity) {
    erase_locked(it);
    return nullptr;
  }
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.facts;
}

// With a settle time of 1 s, a file changed at 10.0 s is not stored at a clock of 10.9 s, but is
// at 11.5 s.
void TwigLineCache::store(const std::string& path, std::shared_ptr<const TwigFileFacts> facts,
                          std::chrono::nanoseconds stat_clock) {
  // A change time at or after the clock's tick could be shared by a later write of equal size.
  if (std::chrono::nanoseconds(facts->identity.ctime_ns) + settle_ >= stat_clock) return;
  const std::size_t count = facts->spans.size();
  const std::size_t bytes = recall_bytes(*facts);
  // Facts too big for the whole cache are refused before the loop below would empty it in vain.
  if (count > max_lines_ || bytes > max_recall_bytes_) return;
  const std::lock_guard lock(mutex_);
  // The old slot goes first, so that a replaced file is not counted twice.
  if (const auto it = slots_.find(path); it != slots_.end()) erase_locked(it);
  // Both limits must hold: with at most 100 lines, 90 held and 20 to add, slots go until 80 or
  // fewer remain.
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

// Forgotten entries stay in known_ along with their watch, so its size would count too many.
std::size_t TwigLineCache::known_identities() const {
  const std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [path, known] : known_) n += known.valid ? 1 : 0;
  return n;
}

// The held maps are swapped out and destroyed after the lock is released, which closes the
// descriptors there. The inotify descriptor stays open, so a later directory() can set watches
// again.
void TwigLineCache::clear() {
  HeldMap files;
  HeldMap directories;
  {
    const std::lock_guard lock(mutex_);
    slots_.clear();
    recency_.clear();
    lines_ = 0;
    recall_bytes_ = 0;
    files.swap(open_files_);
    file_recency_.clear();
    directories.swap(open_directories_);
    directory_recency_.clear();
    for (const auto& [watch, paths] : files_by_watch_) (void)::inotify_rm_watch(inotify_, watch);
    for (const auto& [watch, paths] : directories_by_watch_) {
      (void)::inotify_rm_watch(inotify_, watch);
    }
    files_by_watch_.clear();
    directories_by_watch_.clear();
    // An identity() call under way finds its entry gone, removes its new watch if no other path
    // uses it, and keeps nothing.
    known_.clear();
    known_recency_.clear();
  }
}

// Linux commonly stamps file times from this tick-based clock, so store() compares like with like.
std::chrono::nanoseconds TwigLineCache::coarse_now() noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::chrono::nanoseconds(nanos_of(ts));
}

// Takes off what store() added, so it must run while the slot still holds its facts. The caller
// holds mutex_.
void TwigLineCache::erase_locked(std::unordered_map<std::string, Slot>::iterator it) {
  lines_ -= it->second.facts->spans.size();
  recall_bytes_ -= recall_bytes(*it->second.facts);
  recency_.erase(it->second.recency);
  slots_.erase(it);
}

// Holds up to 1048576 lines and waits one second before storing a changed file. It is never
// destroyed, so code that runs during program exit can still use it.
TwigLineCache& shared_twig_line_cache() {
  static TwigLineCache* const cache =
      new TwigLineCache(std::size_t{1} << 20, std::chrono::seconds(1));
  return *cache;
}

}  // namespace velk::search::window
