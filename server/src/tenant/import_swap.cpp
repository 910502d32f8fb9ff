/*
 * Moves an import's staged files into a core's root so that a stop at any point can be finished
 * later. An import runs begin, then write_twig for its files, then commit, which writes the marker
 * and hands over to complete_blocking; discard is the way out before the marker. The load calls
 * recover, which runs the same complete_blocking when it finds a marker and otherwise clears
 * leftovers. Progress is kept nowhere but on disk: each step looks at which files are still staged
 * to tell whether it has been done. The file system work runs through rt::run_blocking, and the
 * one variable shared between calls is the test hook.
 */
#include "tenant/import_swap.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fs.hpp"
#include "merkle/merkle.hpp"
#include "rt/runtime.hpp"
#include "search/full/file.hpp"
#include "search/full/index.hpp"
#include "search/window/index_disk.hpp"
#include "state/tenant_state.hpp"
#include "tenant/core.hpp"
#include "twig/twig.hpp"

namespace velk::tenant::import_swap {
namespace {

using detail::Step;

// Atomic because a test installs it from its own thread while a commit reads it on a thread of the
// blocking pool.
std::atomic<detail::StepHook> g_step_hook{nullptr};

// The index files of a core's root: built from the twig files the import replaces.
constexpr std::string_view kIndexFiles[] = {search::window::kIndexFileName,
                                            search::full::kFullIndexFileName,
                                            search::full::kFullIndexLogFileName};

// These names end up in the error texts, as in "import commit twigs in: stopped".
constexpr std::string_view step_name(Step step) {
  switch (step) {
    case Step::kMarked:
      return "marker";
    case Step::kIndexesRemoved:
      return "index files";
    case Step::kTwigsAside:
      return "twigs aside";
    case Step::kTwigsIn:
      return "twigs in";
    case Step::kWalIn:
      return "wal in";
    case Step::kStateIn:
      return "state";
    case Step::kUnmarked:
      return "unmark";
  }
  return "?";
}

tl::unexpected<Error> step_failed(Step step, const std::error_code& ec) {
  return fail_io("import commit {}: {}", step_name(step), ec.message());
}

// Whether anything sits at `path`, a link included (a parent that is no directory holds
// nothing); any other error is reported, since taking it for absence could undo a committed
// import.
Result<bool> present(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail_io("import commit stat {}: {}", path.string(), std::system_category().message(errno));
}

// The directory's entries made durable when `durability` is synced.
Status sync_dir(const stdfs::path& dir, fs::Durability durability, Step step) {
  // Without syncing this succeeds before the directory is even opened.
  if (!fs::should_sync(durability)) return {};
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return step_failed(step, std::error_code(errno, std::system_category()));
  // The error is kept in a variable because close may overwrite errno before it is reported.
  int error = 0;
  // An interrupted fsync is tried again; another error ends the loop.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  ::close(fd);
  if (error != 0) return step_failed(step, std::error_code(error, std::system_category()));
  return {};
}

// A new directory, 0700; an existing one fails.
Status make_dir(const stdfs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    return fail_io("import staging {}: {}", path.string(), std::system_category().message(errno));
  }
  return {};
}

// The live directory `live` replaced by `staged`, the old one kept at `aside` until the staging
// goes. Runs again after any prefix of itself: a staged directory already moved in is gone, and
// an empty `live` beside a kept `aside` is one that a load made after the old went aside.
template <class Reached>
Status swap_dir(const stdfs::path& live, const stdfs::path& staged, const stdfs::path& aside,
                Step aside_step, Step in_step, Reached&& reached) {
  // The staged directory tells whether this swap is still to be done. Once it has moved in, or
  // when the import staged none, as with twigs that are kept, the live directory stays and
  // `reached` is not called.
  Result<bool> staged_there = present(staged);
  if (!staged_there) return fail(std::move(staged_there.error()));
  if (!*staged_there) return {};
  Result<bool> live_there = present(live);
  if (!live_there) return fail(std::move(live_there.error()));
  Result<bool> aside_there = present(aside);
  if (!aside_there) return fail(std::move(aside_there.error()));
  std::error_code ec;
  // With both there, the old directory is already safe at `aside` and `live` must make room;
  // remove fails on a directory with content, so no files are lost. With only `live`, this is the
  // first run and it goes aside. With only `aside`, an earlier run stopped between the two
  // renames, and with neither there was no old directory: both go straight on to the second
  // rename.
  if (*live_there && *aside_there) {
    stdfs::remove(live, ec);  // only an empty directory goes
  } else if (*live_there) {
    stdfs::rename(live, aside, ec);
  }
  if (ec) return step_failed(aside_step, ec);
  if (Status ok = reached(aside_step); !ok) return ok;
  // Nothing is left at `live` by now, so this rename puts the staged directory in its place in one
  // step.
  stdfs::rename(staged, live, ec);
  if (ec) return step_failed(in_step, ec);
  return reached(in_step);
}

// Steps 2 to 6 of a committed import; `hooked` lets a test stop it.
Status complete_blocking(const stdfs::path& root, bool hooked) {
  const Staging staging = staging_of(root);
  const auto reached = [hooked](Step step) -> Status {
    // The hook is asked only for a commit. A recovery passes false, so a hook still installed
    // cannot stop a load from completing the import.
    const detail::StepHook hook = hooked ? g_step_hook.load(std::memory_order_acquire) : nullptr;
    if (hook != nullptr && !hook(step))
      return fail_io("import commit {}: stopped", step_name(step));
    return {};
  };
  // The index files go before any twig file moves, so an index of the old twigs never stands
  // beside the new ones. A file that does not exist is no error for remove, which lets a second
  // run pass through here.
  for (std::string_view name : kIndexFiles) {
    std::error_code ec;
    stdfs::remove(root / name, ec);
    if (ec) return step_failed(Step::kIndexesRemoved, ec);
  }
  if (Status ok = reached(Step::kIndexesRemoved); !ok) return ok;
  Status twigs = swap_dir(root / kTwigsDirName, staging.twigs, staging.dir / "twigs.old",
                          Step::kTwigsAside, Step::kTwigsIn, reached);
  if (!twigs) return twigs;
  // Both renames of the log report as the same step, and the callback given here does nothing. The
  // hook is thus asked once, after the swap, even when an earlier run had already moved the
  // directory in.
  Status wal = swap_dir(root / kWalDirName, staging.wal, staging.dir / "wal.old", Step::kWalIn,
                        Step::kWalIn, [](Step) -> Status { return {}; });
  if (!wal) return wal;
  if (Status ok = reached(Step::kWalIn); !ok) return ok;
  Result<bool> state_there = present(staging.state);
  if (!state_there) return fail(std::move(state_there.error()));
  // A staged state that is gone was renamed by an earlier run. Otherwise the rename replaces the
  // core's file in one step, so a reader finds the old state or the new one whole.
  if (*state_there) {
    std::error_code ec;
    stdfs::rename(staging.state, root / state::kStateFileName, ec);
    if (ec) return step_failed(Step::kStateIn, ec);
  }
  // The renames must be on disk before the marker goes. If a crash kept the marker's removal but
  // lost a rename, the next load would take the import for uncommitted and delete staged files it
  // still needs.
  if (Status ok = sync_dir(root, fs::Durability::kLogHandover, Step::kStateIn); !ok) return ok;
  if (Status ok = reached(Step::kStateIn); !ok) return ok;
  std::error_code ec;
  stdfs::remove(root / kMarkerName, ec);
  if (ec) return step_failed(Step::kUnmarked, ec);
  // The marker's removal is made durable before the old files are deleted. From here a load that
  // finds the staging directory simply removes it.
  if (Status ok = sync_dir(root, fs::Durability::kLogHandover, Step::kUnmarked); !ok) return ok;
  if (Status ok = reached(Step::kUnmarked); !ok) return ok;
  stdfs::remove_all(staging.dir, ec);  // what stays is removed by the next load or import
  return {};
}

// Prepares an empty staging directory. The checks and removals come before the first mkdir,
// because make_dir refuses a directory that exists.
Result<Staging> begin_blocking(const stdfs::path& root, bool with_twigs) {
  const Staging staging = staging_of(root);
  Result<bool> marked = present(root / kMarkerName);
  if (!marked) return fail(std::move(marked.error()));
  // Under a marker the staging directory may hold the only copy of committed files, so it must not
  // be cleared for a new import.
  if (*marked) {
    return fail_io("import staging {}: an earlier import is not complete", staging.dir.string());
  }
  std::error_code ec;
  stdfs::remove_all(staging.dir, ec);
  if (ec) return fail_io("import staging {}: {}", staging.dir.string(), ec.message());
  if (Status made = make_dir(staging.dir); !made) return fail(std::move(made.error()));
  if (Status made = make_dir(staging.wal); !made) return fail(std::move(made.error()));
  if (with_twigs) {
    if (Status made = make_dir(staging.twigs); !made) return fail(std::move(made.error()));
  }
  // Two directories are synced: the staging directory for its "wal" and "twigs" entries, then the
  // root for the entry of the staging directory itself.
  if (Status synced = sync_dir(staging.dir, fs::Durability::kDirectory, Step::kMarked); !synced) {
    return fail(std::move(synced.error()));
  }
  if (Status synced = sync_dir(root, fs::Durability::kDirectory, Step::kMarked); !synced) {
    return fail(std::move(synced.error()));
  }
  return staging;
}

}  // namespace

namespace detail {
StepHook set_step_hook(StepHook hook) noexcept {
  return g_step_hook.exchange(hook, std::memory_order_acq_rel);
}
}  // namespace detail

// The paths follow from the root alone, so a load after a restart finds the same places that the
// import wrote to.
Staging staging_of(const stdfs::path& core_root) {
  const stdfs::path dir = core_root / kStagingDirName;
  return Staging{.dir = dir,
                 .twigs = dir / kTwigsDirName,
                 .wal = dir / kWalDirName,
                 .state = dir / state::kStateFileName};
}

boost::asio::awaitable<Result<Staging>> begin(stdfs::path core_root, bool with_twigs) {
  auto work = [root = std::move(core_root), with_twigs] {
    return begin_blocking(root, with_twigs);
  };
  Result<Staging> staging = co_await rt::run_blocking(std::move(work));
  co_return staging;
}

boost::asio::awaitable<Result<TwigMerkleCacheEntry>> write_twig(Staging staging,
                                                                std::uint64_t twig_id,
                                                                std::string bytes) {
  // The root is computed before the write because the write takes the bytes over. Capturing by
  // reference is enough here: the coroutine, which owns them, stays suspended until the work is
  // done.
  auto hash = [&bytes] { return merkle::lines_frontier_root(bytes); };
  const merkle::FrontierRoot rooted = co_await rt::run_blocking(std::move(hash));
  const stdfs::path file = twig::file_path(staging.twigs, twig_id);
  Status written =
      co_await fs::write_file_fsync(file, std::move(bytes), fs::should_sync(fs::Durability::kLog));
  if (!written) co_return fail(std::move(written.error()));
  // The key is read after the write, since it describes the finished file's size and time.
  auto stat = [&file] { return merkle::file_cache_key(file); };
  std::optional<std::string> key = co_await rt::run_blocking(std::move(stat));
  if (!key) co_return fail_io("import staging stat {}: cannot read its metadata", file.string());
  co_return TwigMerkleCacheEntry{
      .key = std::move(*key), .root = rooted.root, .leaf_count = rooted.leaf_count};
}

// The marker is not looked at, so this may be called only while the import is uncommitted; after
// the marker it would delete files that the completion has yet to move in.
boost::asio::awaitable<void> discard(stdfs::path core_root) {
  auto work = [dir = staging_of(core_root).dir] {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  };
  co_await rt::run_blocking(std::move(work));
}

boost::asio::awaitable<tl::expected<void, CommitFailure>> commit(stdfs::path core_root) {
  // What the marker says is not read back: recover and begin only ask whether it exists.
  Status marked =
      co_await fs::write_file_fsync(core_root / kMarkerName, std::string(kStagingDirName) + "\n",
                                    fs::should_sync(fs::Durability::kLogHandover));
  if (!marked) {
    // A marker cut short still marks: it goes, or the import counts as committed after all.
    auto unmark = [path = core_root / kMarkerName] {
      std::error_code ec;
      stdfs::remove(path, ec);
      // A marker that was never created also counts as removed, since removing a missing file sets
      // no error. Only a marker that may still be there is reported as `marked`.
      return !ec;
    };
    const bool unmarked = co_await rt::run_blocking(std::move(unmark));
    co_return tl::unexpected(
        CommitFailure{.error = std::move(marked.error()), .marked = !unmarked});
  }
  auto work = [root = std::move(core_root)]() -> Status {
    // The marker's entry has to be durable before the first file of the core changes, or a crash
    // could leave changed files with no sign that they need completing. A failure here is reported
    // with `marked` true, as the marker has been written.
    if (Status ok = sync_dir(root, fs::Durability::kLogHandover, Step::kMarked); !ok) return ok;
    // The hook is asked for this step here because complete_blocking begins after it.
    const detail::StepHook hook = g_step_hook.load(std::memory_order_acquire);
    if (hook != nullptr && !hook(Step::kMarked)) {
      return fail_io("import commit {}: stopped", step_name(Step::kMarked));
    }
    return complete_blocking(root, true);
  };
  Status completed = co_await rt::run_blocking(std::move(work));
  if (!completed) {
    co_return tl::unexpected(CommitFailure{.error = std::move(completed.error()), .marked = true});
  }
  co_return tl::expected<void, CommitFailure>{};
}

boost::asio::awaitable<Result<stdfs::path>> new_body_file(stdfs::path core_root) {
  const stdfs::path dir = core_root / kBodiesDirName;
  Status made = co_await fs::ensure_dir(dir);
  if (!made) co_return fail(std::move(made.error()));
  // "body.json" is only the pattern for the temporary name and is not created itself. Each call
  // yields a file with its own random suffix, so several imports can share the directory; the
  // descriptor is closed because append_body opens the file by its path.
  auto create = [target = dir / "body.json"]() -> Result<stdfs::path> {
    Result<fs::detail::TempFile> file =
        fs::detail::create_temp_file(target, fs::FileMode::kDefault,
                                     [] { return fs::encode_hex_lower(fs::temp_suffix_bytes()); });
    if (!file) return fail(std::move(file.error()));
    ::close(file->fd);
    return file->path;
  };
  Result<stdfs::path> created = co_await rt::run_blocking(std::move(create));
  co_return created;
}

boost::asio::awaitable<Status> append_body(stdfs::path path, std::string bytes) {
  auto work = [&path, &bytes]() -> Status {
    const auto failed = [&path](int error) {
      return fail_io("import body {}: {}", path.string(), std::system_category().message(error));
    };
    // Without O_CREAT a body file that has been removed fails the append instead of coming back,
    // and O_NOFOLLOW refuses a link in its place.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return failed(errno);
    std::string_view rest = bytes;
    int error = 0;
    // A write may take only part of the bytes: of 10 with 6 written, the next round starts at the
    // remaining 4. An interrupted write is repeated with nothing dropped, and empty input writes
    // nothing.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // An error from close is reported only when the writing had none, so the first cause is the
    // one that is kept.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return failed(error);
    return {};
  };
  Status appended = co_await rt::run_blocking(std::move(work));
  co_return appended;
}

boost::asio::awaitable<void> remove_body_file(stdfs::path path) {
  auto work = [path = std::move(path)] {
    std::error_code ec;
    stdfs::remove(path, ec);
    stdfs::remove(path.parent_path(), ec);  // only when no other import's body is in it
  };
  co_await rt::run_blocking(std::move(work));
}

boost::asio::awaitable<Result<Recovery>> recover(stdfs::path core_root) {
  auto work = [root = std::move(core_root)]() -> Result<Recovery> {
    // Nothing is importing into a core that is being loaded: its bodies are leftovers.
    const stdfs::path bodies = root / kBodiesDirName;
    Result<bool> spooled = present(bodies);
    if (!spooled) return fail(std::move(spooled.error()));
    if (*spooled) {
      std::error_code ec;
      // The error is dropped: leftover bodies do not affect the core's own files, so they do not
      // fail the load.
      stdfs::remove_all(bodies, ec);
    }
    // The marker is asked for before the staging directory, because it decides whether the staged
    // files are moved in or thrown away.
    Result<bool> marked = present(root / kMarkerName);
    if (!marked) return fail(std::move(marked.error()));
    if (*marked) {
      if (Status done = complete_blocking(root, false); !done) return fail(std::move(done.error()));
      return Recovery::kCompleted;
    }
    const stdfs::path dir = staging_of(root).dir;
    Result<bool> staged = present(dir);
    if (!staged) return fail(std::move(staged.error()));
    if (!*staged) return Recovery::kNone;
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    // Unlike leftover bodies, a staging directory that cannot be removed fails the load.
    if (ec) return fail_io("import staging {}: {}", dir.string(), ec.message());
    return Recovery::kDiscarded;
  };
  Result<Recovery> recovered = co_await rt::run_blocking(std::move(work));
  co_return recovered;
}

}  // namespace velk::tenant::import_swap
