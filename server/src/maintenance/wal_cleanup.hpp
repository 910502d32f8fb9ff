#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
struct AppState;
}

// The daily removal of old write-ahead log segments. Logs nothing.
namespace velk::maintenance {

// Segments last modified more than this long ago are deleted.
inline constexpr std::uint64_t kWalSegmentMaxAgeMs = 604'800'000;

// Deletes the files of `wal_dir` whose names begin with "wal_" and end with ".jsonl" and whose
// modification time (Unix ms) lies before `cutoff_ms`; entries that are not regular files, whose
// metadata cannot be read or whose time lies before 1970 stay, as does everything when the
// directory cannot be listed. Returns the number deleted. Blocking; never fails.
std::uint64_t delete_old_segments(const std::filesystem::path& wal_dir, std::uint64_t cutoff_ms);

// One pass at `now_ms`: for each resident core (resident_cores) that its read lock shows live,
// with the lock released, delete_old_segments of its WAL directory with the cutoff now -
// kWalSegmentMaxAgeMs, on the blocking pool; a core with state_dirty set is passed over, since its
// segments may hold what its state file lacks. Returns the number deleted. Locks: registry (read),
// released; then one core (read) at a time, never across the file work.
boost::asio::awaitable<std::uint64_t> wal_cleanup_pass(std::shared_ptr<app::AppState> state,
                                                       std::uint64_t now_ms);

// The task: wal_cleanup_pass every 86 400 s, for ever.
boost::asio::awaitable<void> wal_cleanup_task(std::shared_ptr<app::AppState> state);

}  // namespace velk::maintenance
