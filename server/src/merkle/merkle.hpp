#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "state/records.hpp"

// Merkle roots over entry hashes. Hashes are combined as texts: the parent of l and r is the
// lowercase hex SHA-256 of the 128 characters l ‖ r, never of decoded bytes. Two combining rules
// exist side by side, and stored roots depend on which rule made them:
//   - merkle_root (pairwise): each level built from neighbour pairs, an odd last node paired with
//     itself; the rule of a core's root over its twig roots.
//   - MerkleFrontier (streaming): one node per level, folded from the bottom up by root(); the
//     rule of a twig's root over its entry hashes.
// The two agree for 1, 2 and 4 leaves (any power of two) and differ otherwise.
// Any thread may call every function. The only shared state is a TwigFrontiers, which guards
// itself; every other function is free of shared state.
namespace velk::merkle {

// SHA-256 of the empty input, the root of nothing.
inline constexpr std::string_view kEmptyRoot =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The pairwise root of `hashes`. One hash is returned unchanged. Callers handle the empty list
// themselves; given one anyway, the result is kEmptyRoot.
[[nodiscard]] std::string merkle_root(std::span<const std::string> hashes);

// Streaming accumulator: levels[i], when set, is the root of a complete subtree of 2^i leaves.
// Memory is one hash per level, so O(log n) for n leaves.
struct MerkleFrontier {
  std::vector<std::optional<std::string>> levels;
  std::uint64_t leaf_count = 0;

  // Adds one leaf, carrying upwards like a binary counter: an occupied level n merges with the
  // carry c into H(n ‖ c), the older node on the left.
  void push(std::string_view hash);

  // Folds the occupied levels from the lowest up: acc = H(n ‖ acc), the higher node on the left.
  // kEmptyRoot when no leaf was pushed.
  [[nodiscard]] std::string root() const;
};

// Per-twig cached roots as a core keeps them: (twig id, entry), in first-seen order.
using TwigMerkleCache = std::vector<std::pair<std::uint64_t, TwigMerkleCacheEntry>>;

// A core's root and the number of entry hashes under it.
struct CoreRoot {
  std::string root;
  std::uint64_t leaf_count = 0;
};

// What a recomputation hands back: the core's root, its leaf count and the cache to store.
struct Recomputed {
  std::string root;
  std::uint64_t leaf_count = 0;
  TwigMerkleCache cache;
};

// The frontier root of a list of hashes and the number of hashes in it.
struct FrontierRoot {
  std::string root;
  std::uint64_t leaf_count = 0;
};

// The frontier root of the valid entry hashes (find_entry_hash) of the lines of `text`, in order:
// a twig file's root by the rule of the core root's recomputation, for bytes not yet in a file.
// Pure.
[[nodiscard]] FrontierRoot lines_frontier_root(std::string_view text);

// The entry hash of one twig line, found by text search without parsing JSON: the first
// "entryHash" (with its quotes), one byte skipped after it (normally the colon), then the text
// between the next two quotation marks, returned unchanged (upper-case digits stay). nullopt when
// the key is missing, the line ends before the skipped byte, the skip lands inside a multi-byte
// character, a quotation mark is missing, or the text is not exactly 64 ASCII hex digits.
[[nodiscard]] std::optional<std::string_view> find_entry_hash(std::string_view line);

// "size:mtime_ms" in decimal, the identity of a twig file in the cache.
[[nodiscard]] std::string cache_key(std::uint64_t size_bytes, std::uint64_t mtime_ms);

// cache_key of the file at `path` from one metadata call: its size and its modification time in
// whole milliseconds since the Unix epoch (0 before it). nullopt when the metadata cannot be read.
[[nodiscard]] std::optional<std::string> file_cache_key(const std::filesystem::path& path);

// How far the last read of one twig file got: the frontier over the file's bytes up to and
// including its last LF, and what identifies those bytes, so that the next read after an append
// hashes only the lines added since. A last line without LF is in no progress: it may still be
// growing, and is read again next time.
struct TwigProgress {
  std::uint64_t twig_id = 0;
  std::uint64_t device = 0;    // the file's device and inode when read: a file put in its place
  std::uint64_t inode = 0;     // under the same name is another file
  std::uint64_t consumed = 0;  // bytes read, through the last LF
  std::uint64_t last_line_start = 0;                // where the last line of those bytes begins
  std::array<std::uint8_t, 32> last_line_digest{};  // SHA-256 of [last_line_start, consumed)
  MerkleFrontier frontier;  // the valid entry hashes of [0, consumed), in order
};

// The progress of the newest twig read in each twigs directory, so that a recomputation after k
// appends reads the current twig's last line and the k new ones, and hashes only those k lines
// plus O(log n) frontier combines, instead of the whole twig. Memory: at most `capacity`
// directories of one TwigProgress each (O(log n) hashes); beyond that the least recently read
// directory is forgotten, and its next read is a whole one. Thread-safe (one mutex, never held
// across I/O).
//
// What a read trusts: twig files are only appended to. A remembered progress is resumed only when
// the file is the same device and inode, at least as long, and the bytes of its last line read
// are unchanged (digest); otherwise the file is read whole. A rewrite of earlier lines that keeps
// all three is not seen, as a rewrite that keeps size and time is not seen by the cache key.
class TwigFrontiers {
 public:
  static constexpr std::size_t kDefaultCapacity = 512;

  explicit TwigFrontiers(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  TwigFrontiers(const TwigFrontiers&) = delete;
  TwigFrontiers& operator=(const TwigFrontiers&) = delete;

  // The one of the process, used by every recomputation that is handed none.
  static TwigFrontiers& shared();

  // A copy of the progress kept for `twigs_dir`, when it is that of twig `twig_id`.
  [[nodiscard]] std::optional<TwigProgress> find(const std::filesystem::path& twigs_dir,
                                                 std::uint64_t twig_id);
  // Keeps `progress` as the directory's, in place of any earlier one (the last to finish wins:
  // any progress is a true account of the file it was read from).
  void keep(const std::filesystem::path& twigs_dir, TwigProgress progress);

 private:
  struct Slot {
    TwigProgress progress;
    std::uint64_t used = 0;
  };
  std::mutex mutex_;
  std::size_t capacity_;
  std::uint64_t clock_ = 0;
  std::unordered_map<std::string, Slot> by_dir_;
};

// The core root over the twig files in `twigs_dir`: each twig's root is the frontier root of its
// entry hashes, the core root the pairwise root of the twig roots in ascending numeric twig id
// order. A twig whose cache entry matches its current cache_key is not read; a twig that is read
// and yields at least one hash has its entry replaced in place (or appended). Entries of twigs
// not seen stay. A twig that is read resumes from the progress `frontiers` holds for it, and
// leaves its own there; root, leaf count and cache are those of a whole read. Never fails: a
// missing directory, unreadable files or metadata, non-UTF-8 files and lines without a valid hash
// are left out; a directory with nothing usable gives kEmptyRoot and 0. Logs (warn) each file
// named "twig_..." that is not a valid twig name. Blocking.
[[nodiscard]] CoreRoot recompute_from_twigs(const std::filesystem::path& twigs_dir,
                                            TwigMerkleCache& cache, TwigFrontiers& frontiers);
// The same with TwigFrontiers::shared().
[[nodiscard]] CoreRoot recompute_from_twigs(const std::filesystem::path& twigs_dir,
                                            TwigMerkleCache& cache);

// recompute_from_twigs on the blocking pool, resuming on the caller's executor; must be awaited
// from a task of an rt::Runtime. Takes the cache over and hands it back updated. An error when
// the job ended abnormally (it threw).
boost::asio::awaitable<Result<Recomputed>> recompute_task(std::filesystem::path twigs_dir,
                                                          TwigMerkleCache cache);

// recompute_task, timed into the merkle_recompute latency histogram (microseconds, whatever the
// outcome). The caller stores a result in the core (no lock is taken here). Nothing when the job
// ended abnormally, after the warning "[merkle-recompute] Recompute failed for {twigs_dir}:
// {error} — previous root kept" (velk_core::crypto::merkle): the caller then keeps the root,
// leaf count, cache and dirty mark it has, so that a later recomputation tries again instead of
// an empty root passing for the core's.
boost::asio::awaitable<std::optional<Recomputed>> recompute_async(std::filesystem::path twigs_dir,
                                                                  TwigMerkleCache cache);

// The frontier root of `hashes` pushed in order and their count, computed on the blocking pool
// (kEmptyRoot and 0 for an empty list); awaited from a runtime task. An error when the job ended
// abnormally; the caller decides what that means.
boost::asio::awaitable<Result<FrontierRoot>> frontier_root_task(std::vector<std::string> hashes);

}  // namespace velk::merkle
