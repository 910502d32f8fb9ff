#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "search/window/entry_hash_set.hpp"

// What the full-index search learnt about the lines of twig files, kept across searches so that
// a warm search reads no file at all. Twig files only ever grow, but anything may replace,
// truncate or rewrite one, so every use is checked against the file's identity (device, inode,
// size, modification and change times) taken by stat() before the file is read. An entry is only
// kept for a file whose change time lies before the coarse clock at that stat(): any later write
// then stamps a later change time, so a file changed since never matches its entry, even when
// its size stayed the same. The cache also holds a few twig files and their directories open, so
// that a warm search neither walks long paths nor opens and closes a file per line it reads: a
// held file is used only when the stat() just taken names its device and inode, which no other
// file can take while it is open.
namespace velk::search::window {

// A file as stat() saw it.
struct TwigFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  friend bool operator==(const TwigFileIdentity&, const TwigFileIdentity&) = default;
};

// stat() of `path`; nothing when it fails. Blocking.
[[nodiscard]] std::optional<TwigFileIdentity> stat_twig_file(const std::filesystem::path& path);
// The same through an open descriptor.
[[nodiscard]] std::optional<TwigFileIdentity> stat_twig_file(int fd);

// One line of a twig file: `length` bytes from byte `offset`, its line break excluded.
struct TwigLineSpan {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// What a search needs of one line, derived from the line alone.
struct TwigLineFacts {
  enum class State : std::uint8_t {
    kUnknown,  // not derived yet
    kEmpty,    // blank or not JSON: never a hit
    kMessage,  // a JSON value: score and fingerprint hold
  };
  State state = State::kUnknown;
  // The full-index score of the line.
  double score = 0.0;
  // twig_hash_fingerprint() of its entry hash; equal fingerprints need the line itself.
  std::uint64_t hash_fingerprint = 0;
};

// The fingerprint the facts keep of an entry hash.
[[nodiscard]] std::uint64_t twig_hash_fingerprint(std::string_view entry_hash) noexcept;

// What a full-history recall needs of one line before it knows whether the line is among the
// answered ones, derived from the line alone, so that a warm recall parses only the lines it
// answers.
struct TwigRecallFacts {
  enum class State : std::uint8_t {
    kUnknown,  // not derived yet
    kEmpty,    // not JSON: never a candidate
    kMessage,  // a JSON value: everything below holds
  };
  State state = State::kUnknown;
  // candidate_score() of the line's record.
  double score = 0.0;
  // twig_hash_fingerprint() of its entry hash; equal fingerprints need the line itself.
  std::uint64_t hash_fingerprint = 0;
  // recall_key_fingerprint() of its session id, type and content; equal fingerprints need the
  // line itself.
  std::uint64_t key_fingerprint = 0;
  // Its session id, type and timestamp, one after the other from this offset of
  // TwigFileFacts::recall_text.
  std::uint64_t text_offset = 0;
  std::uint32_t session_size = 0;
  std::uint32_t type_size = 0;
  std::uint32_t timestamp_size = 0;
};

// A fingerprint of the recall's duplicate key, the text session_id + "|" + type + "|" + content:
// equal texts give equal fingerprints however the text splits into its parts.
[[nodiscard]] std::uint64_t recall_key_fingerprint(std::string_view session_id,
                                                   std::string_view type,
                                                   std::string_view content) noexcept;

// The deleted and restricted entry hashes of a search. Keeps references to both sets.
class HiddenHashes {
 public:
  HiddenHashes(const EntryHashSet& deleted, const EntryHashSet& restricted)
      : deleted_(deleted), restricted_(restricted) {}

  [[nodiscard]] bool contains(std::string_view hash) const {
    return deleted_.contains(hash) || restricted_.contains(hash);
  }

  // False when no hidden hash has this fingerprint; true means the line must be read to know.
  [[nodiscard]] bool may_contain(std::uint64_t fingerprint) const {
    return deleted_.has_fingerprint(fingerprint) || restricted_.has_fingerprint(fingerprint);
  }

 private:
  const EntryHashSet& deleted_;
  const EntryHashSet& restricted_;
};

// What is known of one file at one identity. Immutable once stored: a search that learns more
// stores a new copy.
struct TwigFileFacts {
  TwigFileIdentity identity;
  // False for a file that is not valid UTF-8, which holds no line for the search.
  bool readable = true;
  std::vector<TwigLineSpan> spans;
  // One per span.
  std::vector<TwigLineFacts> facts;
  // Empty until a recall derives a line; then one per span.
  std::vector<TwigRecallFacts> recall;
  // The texts the recall facts point into.
  std::string recall_text;
};

// The bytes a file's recall facts hold.
[[nodiscard]] std::size_t recall_bytes(const TwigFileFacts& facts) noexcept;

// A whole twig file read once: its facts (the identity given, whether it is UTF-8, one span per
// line, every line's facts unknown) and its lines, views into the text it was made from.
// `cacheable` is false without an identity or with a line longer than a span holds.
struct WholeTwigFile {
  std::shared_ptr<TwigFileFacts> facts;
  std::vector<std::string_view> lines;
  bool cacheable = false;
};
[[nodiscard]] WholeTwigFile whole_twig_file(std::string_view text,
                                            std::optional<TwigFileIdentity> identity);

// Reads `buffer.size()` bytes from `offset` of `fd`; false on an error or a file that ends first.
[[nodiscard]] bool pread_all(int fd, std::string& buffer, std::uint64_t offset);

// Closes a descriptor when it goes out of scope; a negative one is left alone.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser();

 private:
  int fd_;
};

// An open descriptor of a twig file or of a twig directory, closed when the last holder lets it
// go: a descriptor handed out stays open while a reader still uses it, whatever the table that
// handed it out has dropped meanwhile. While it is open, no other file can take its device and
// inode numbers.
class OpenTwigHandle {
 public:
  OpenTwigHandle(int fd, std::uint64_t device, std::uint64_t inode)
      : fd_(fd), device_(device), inode_(inode) {}
  OpenTwigHandle(const OpenTwigHandle&) = delete;
  OpenTwigHandle& operator=(const OpenTwigHandle&) = delete;
  ~OpenTwigHandle();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  // Whether this is the file that `identity` was taken of.
  [[nodiscard]] bool is(const TwigFileIdentity& identity) const noexcept {
    return identity.device == device_ && identity.inode == inode_;
  }

 private:
  int fd_;
  std::uint64_t device_;
  std::uint64_t inode_;
};

// stat() of the file `name` in the directory held open as `dir` (fstatat(), which follows a
// symbolic link as stat() does); nothing when it fails or is no regular file. Blocking.
[[nodiscard]] std::optional<TwigFileIdentity> stat_twig_file(const OpenTwigHandle& dir,
                                                             const std::string& name);

// A process-wide table of TwigFileFacts by path, least recently used first out once the lines
// or the recall bytes held pass their bound (a file larger than either bound is never kept).
// Thread-safe: one std::mutex around each map operation, never held across I/O.
class TwigLineCache {
 public:
  // The recall bound of a cache that is given none.
  static constexpr std::size_t kDefaultMaxRecallBytes = std::size_t{64} << 20;

  // The descriptor bounds of a cache that is given none.
  static constexpr std::size_t kDefaultMaxOpenFiles = 128;
  static constexpr std::size_t kDefaultMaxOpenDirectories = 64;

  // `max_lines`: the most lines held over all files (each costs about 40 bytes). `settle`: how
  // far before the coarse clock a file's change time must lie for its facts to be kept; a margin
  // against the clock being set back. `max_recall_bytes`: the most recall_bytes() held over all
  // files. `max_open_files`, `max_open_directories`: the most twig files and twig directories
  // held open (open_file(), directory()).
  TwigLineCache(std::size_t max_lines, std::chrono::nanoseconds settle,
                std::size_t max_recall_bytes = kDefaultMaxRecallBytes,
                std::size_t max_open_files = kDefaultMaxOpenFiles,
                std::size_t max_open_directories = kDefaultMaxOpenDirectories);
  TwigLineCache(const TwigLineCache&) = delete;
  TwigLineCache& operator=(const TwigLineCache&) = delete;
  ~TwigLineCache();

  // The most twig files whose identity is kept between searches (identity()), each with one
  // inotify watch.
  static constexpr std::size_t kMaxWatchedFiles = 4096;

  // The facts stored for `path` when their identity is `identity`, else null (and an entry of
  // another identity is dropped).
  [[nodiscard]] std::shared_ptr<const TwigFileFacts> find(const std::string& path,
                                                          const TwigFileIdentity& identity);

  // Keeps `facts` for `path` when its identity is settled at `stat_clock` (the coarse clock read
  // just before the stat() that took the identity); otherwise, and for a file above the bound,
  // nothing is kept.
  void store(const std::string& path, std::shared_ptr<const TwigFileFacts> facts,
             std::chrono::nanoseconds stat_clock);

  // The twig directory at `dir` held open, so that a search finds its files by name alone
  // (identity(), open_file()) instead of walking the whole path each time: the one held since an
  // earlier call when stat() of `dir` shows that it is still the directory there, else opened
  // anew, watched for entries added, removed or renamed, and held (the least recently used one
  // closed past the bound). The files held open in a directory whose entries changed since are
  // let go, so that a removed twig file does not keep its space. First takes in what the kernel
  // reported of the watched files and directories since the last call (one read() when nothing
  // was). Null when `dir` is no directory or cannot be opened. Blocking.
  [[nodiscard]] std::shared_ptr<const OpenTwigHandle> directory(const std::filesystem::path& dir);

  // The identity of the twig file `name` in `dir` (a directory() of this search) at `path`, as
  // stat_twig_file(dir, name) gives it: the one taken by an earlier search when the file and its
  // directory have been watched (inotify) since and nothing was reported of either (no write,
  // truncation, change of metadata, rename or removal, no lost report) up to this search's
  // directory(); else stat() anew, and the file watched from just before that stat() on. A file
  // written through another mapping than write() (mmap) is not reported; twig files never are.
  // Blocking.
  [[nodiscard]] std::optional<TwigFileIdentity> identity(
      const std::filesystem::path& twig_dir, const std::shared_ptr<const OpenTwigHandle>& dir,
      const std::string& name, const std::string& path);

  // An open descriptor of the twig file at `path` (named `name` in `dir`, when given), which is
  // the file `identity` was just taken of: the one held since an earlier call when it is that
  // file, else opened (through `dir` when given) and held (the least recently used one closed
  // past the bound) when fstat() gives exactly `identity`. Null when the file there now is
  // another one or cannot be opened. No system call when held. Blocking.
  [[nodiscard]] std::shared_ptr<const OpenTwigHandle> open_file(const OpenTwigHandle* dir,
                                                                const std::string& path,
                                                                const std::string& name,
                                                                const TwigFileIdentity& identity);

  // Number of files, lines and recall bytes held.
  [[nodiscard]] std::size_t files() const;
  [[nodiscard]] std::size_t lines() const;
  [[nodiscard]] std::size_t recall_bytes_held() const;
  // Number of twig files and twig directories held open.
  [[nodiscard]] std::size_t open_files() const;
  [[nodiscard]] std::size_t open_directories() const;
  // Number of twig files whose identity is known without a stat() (identity()).
  [[nodiscard]] std::size_t known_identities() const;

  // Drops the facts and the descriptors held.
  void clear();

  // The coarse realtime clock (the one file times are stamped from), since the Unix epoch.
  [[nodiscard]] static std::chrono::nanoseconds coarse_now() noexcept;

 private:
  struct Slot {
    std::shared_ptr<const TwigFileFacts> facts;
    std::list<std::string>::iterator recency;
  };
  void erase_locked(std::unordered_map<std::string, Slot>::iterator it);

  // A descriptor held open, by path.
  struct Held {
    std::shared_ptr<const OpenTwigHandle> handle = {};
    std::list<std::string>::iterator recency = {};
    // A file's directory path; a directory's modification and change times when last seen, and
    // its inotify watch (-1 when it has none).
    std::string directory = {};
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    int watch = -1;
  };
  using HeldMap = std::unordered_map<std::string, Held>;
  // Keeps `held` at `path` in `map`, most recently used, and moves the handles that fall past
  // `bound` (or that `path` held before) into `dropped`, to be closed once the lock is released.
  // A directory's watch is let go with it.
  void hold_locked(HeldMap& map, std::list<std::string>& recency, std::size_t bound,
                   const std::string& path, Held held,
                   std::vector<std::shared_ptr<const OpenTwigHandle>>& dropped);
  void release_locked(HeldMap& map, std::list<std::string>& recency, HeldMap::iterator it,
                      std::vector<std::shared_ptr<const OpenTwigHandle>>& dropped);
  // Lets go of the files held in `dir`.
  void release_files_in_locked(const std::filesystem::path& dir,
                               std::vector<std::shared_ptr<const OpenTwigHandle>>& dropped);

  // A twig file's identity as last taken, and whether it still holds: true only while its file
  // and directory watches have reported nothing since.
  struct Known {
    TwigFileIdentity identity = {};
    bool valid = false;
    // Counts the reports taken in about the file or its directory.
    std::uint64_t reports = 0;
    int watch = -1;
    // The file `watch` was on when the identity last held: while the watch lasts, a stat()
    // that finds the same file there needs no new watch.
    std::uint64_t watched_device = 0;
    std::uint64_t watched_inode = 0;
    std::string directory = {};
    // The directory handle the identity was taken through.
    std::weak_ptr<const OpenTwigHandle> through = {};
    std::list<std::string>::iterator recency = {};
  };
  // Reads the inotify descriptor dry and takes in what it reports.
  void take_reports();
  // Marks every known identity of `directory` (every one when null) as to be taken again.
  void forget_identities_locked(const std::string* directory);
  // Lets go of the watch `watch` of a directory held as `directory`: removed once nothing uses
  // it.
  void release_directory_watch_locked(int watch, const std::string& directory);
  void release_known_locked(std::unordered_map<std::string, Known>::iterator it);

  const std::size_t max_lines_;
  const std::chrono::nanoseconds settle_;
  const std::size_t max_recall_bytes_;
  const std::size_t max_open_files_;
  const std::size_t max_open_directories_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;
  // Paths, most recently used first.
  std::list<std::string> recency_;
  std::size_t lines_ = 0;
  std::size_t recall_bytes_ = 0;
  // The descriptors held, under mutex_ too, each list most recently used first.
  HeldMap open_files_;
  std::list<std::string> file_recency_;
  HeldMap open_directories_;
  std::list<std::string> directory_recency_;
  // The inotify descriptor, made on the first directory(); -1 when it cannot be. Its watches:
  // directories by watch (the held directories' paths), files by watch (the known ones' paths),
  // and the known identities by path, most recently used first.
  int inotify_ = -1;
  bool inotify_tried_ = false;
  std::unordered_map<int, std::vector<std::string>> directories_by_watch_;
  std::unordered_map<int, std::vector<std::string>> files_by_watch_;
  std::unordered_map<std::string, Known> known_;
  std::list<std::string> known_recency_;
  // Held while the reports are read and taken in, so that a search that finds none to read
  // knows that those read by another search are taken in.
  std::mutex reports_mutex_;
};

// The cache the full-index search and the full-history recall use unless told otherwise: at most
// 1 << 20 lines (about 40 MiB, some 500 full twig files) and kDefaultMaxRecallBytes of recall
// facts (each derived line about 48 bytes plus its session id, type and timestamp, some 600 000
// lines or 300 full twig files), settle margin one second, and the default descriptor bounds.
[[nodiscard]] TwigLineCache& shared_twig_line_cache();

}  // namespace velk::search::window
