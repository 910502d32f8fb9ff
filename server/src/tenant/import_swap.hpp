#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "state/records.hpp"

// Replacing a core's files by those of an import in one step that a crash cannot split. The
// import writes the new twig files, WAL directory and "state.json" into a staging directory
// inside the core's own (same file system, a name no core id, twig or WAL reader takes), syncs
// them as their kinds of file are synced, and then commits:
//   1. the marker "import.commit" is written (replaced atomically, synced under kLogHandover):
//      from here on the import counts as done, and every later load completes it;
//   2. the index files of the core's root are removed (rebuilt from the new twig files);
//   3. the old "twigs" is renamed aside into the staging directory and the staged one in;
//   4. the same for "wal", so that no segment from before the import replays over it;
//   5. the staged "state.json" is renamed onto the core's;
//   6. the marker is removed, then the staging directory with the old files in it.
// Every step of the completion can run again after any prefix of it. Without a marker, a staging
// directory is an import that never committed: it is removed and the core stays as it was.
// Nothing here takes a lock: the caller holds the core's write lock, or loads the core.
namespace velk::tenant::import_swap {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kStagingDirName = "import.staging";
inline constexpr std::string_view kMarkerName = "import.commit";
// Where request bodies of imports wait, one file each, while they are received and read.
inline constexpr std::string_view kBodiesDirName = "import.bodies";

// A new empty file for one import's body in <root>/import.bodies (made when missing), created
// exclusively, 0600. Failure (kIo): ensure_dir's or "write_file_fsync open {path}: {error}".
// Blocking pool.
boost::asio::awaitable<Result<stdfs::path>> new_body_file(stdfs::path core_root);

// Appends `bytes` to a body file as they are: a body is no file of lines. Failure (kIo):
// "import body {path}: {error}". Blocking pool.
boost::asio::awaitable<Status> append_body(stdfs::path path, std::string bytes);

// Removes a body file, and import.bodies when no other is left in it; a failure is ignored (the
// next load removes import.bodies whole).
boost::asio::awaitable<void> remove_body_file(stdfs::path path);

// The places of one staging, under a core's root.
struct Staging {
  stdfs::path dir;    // <root>/import.staging
  stdfs::path twigs;  // dir/twigs: the new twig files (absent when the import keeps the old)
  stdfs::path wal;    // dir/wal: the new log, the import's audit entry at most
  stdfs::path state;  // dir/state.json
};

[[nodiscard]] Staging staging_of(const stdfs::path& core_root);

// Removes what an earlier staging left under `core_root` and creates the staging directory and
// its "wal" (and "twigs" when `with_twigs`), each new, 0700, their entries synced under
// kDirectory. Failure (kIo): "import staging {path}: {error}". Blocking pool.
boost::asio::awaitable<Result<Staging>> begin(stdfs::path core_root, bool with_twigs);

// Writes the twig file of `twig_id` whole into the staging with `bytes` (lines, each ending with
// LF), synced under kLog, and yields its Merkle cache entry: the frontier root and count of the
// lines' entry hashes by the rule of the Merkle recomputation, keyed by the staged file's size
// and time (a rename keeps both). Failure: write_file_fsync's texts (kIo), or "import staging
// stat {path}: cannot read its metadata". Blocking pool.
boost::asio::awaitable<Result<TwigMerkleCacheEntry>> write_twig(Staging staging,
                                                                std::uint64_t twig_id,
                                                                std::string bytes);

// Removes the staging directory of an import that will not commit; failures are ignored (the
// next load or import removes it). Blocking pool.
boost::asio::awaitable<void> discard(stdfs::path core_root);

// How far a commit got.
struct CommitFailure {
  Error error;
  bool marked = false;  // the marker was written: the files are the import's once it completes
};

// Commits a complete staging (steps 1 to 6 above). A failure before the marker (a marker that
// cannot be written whole is removed again) leaves the core's files as they were and the staging
// in place (discard it); after the marker, the next load completes the import. Failures (kIo):
// atomic_write_json's for the marker, "import commit {step}: {error}". Blocking pool.
boost::asio::awaitable<tl::expected<void, CommitFailure>> commit(stdfs::path core_root);

// What recover found.
enum class Recovery {
  kNone,       // no marker and no staging
  kCompleted,  // a committed import was completed
  kDiscarded,  // an import that never committed was removed
};

// Run by the load before it touches the core's directories: completes a committed import or
// removes an uncommitted staging, and removes the body files of imports that did not end. One
// metadata query each of the marker, the staging and import.bodies when none is there. Failure
// (kIo): "import commit {step}: {error}", the load then failing rather than reading half of two
// cores. Blocking pool.
boost::asio::awaitable<Result<Recovery>> recover(stdfs::path core_root);

namespace detail {

// The steps of the completion, for tests that stop a commit after one of them as a kill would.
enum class Step { kMarked, kIndexesRemoved, kTwigsAside, kTwigsIn, kWalIn, kStateIn, kUnmarked };

// Called after each step of a commit (not of recover); returning false ends the commit there,
// with the failure "import commit {step}: stopped", and leaves everything as a kill would.
using StepHook = bool (*)(Step);

// Installs `hook` (nullptr for none) and returns the one installed before.
StepHook set_step_hook(StepHook hook) noexcept;

}  // namespace detail

}  // namespace velk::tenant::import_swap
