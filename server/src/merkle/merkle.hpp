#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
// All functions are free of shared state; any thread may call them.
namespace velk::crypto::merkle {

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

// The core root over the twig files in `twigs_dir`: each twig's root is the frontier root of its
// entry hashes, the core root the pairwise root of the twig roots in ascending numeric twig id
// order. A twig whose cache entry matches its current cache_key is not read; a twig that is read
// and yields at least one hash has its entry replaced in place (or appended). Entries of twigs
// not seen stay. Never fails: a missing directory, unreadable files or metadata, non-UTF-8 files
// and lines without a valid hash are left out; a directory with nothing usable gives kEmptyRoot
// and 0. Logs (warn) each file named "twig_..." that is not a valid twig name. Blocking.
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

}  // namespace velk::crypto::merkle
