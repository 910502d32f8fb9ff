#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
struct AppState;
}

// Automatic checkpoints: while a core is being written to, one checkpoint per session of it at a
// steady pace (the runtime setting checkpoint_interval_s), each in the core's state and in its
// write-ahead log. Log target velk_core::http::background.
namespace velk::maintenance {

// Whether a core is due for a pass at `now_ms`: written to within the last interval and no pass
// within it (each difference 0 when the stored time lies in the future). Pure.
[[nodiscard]] bool checkpoint_due(std::uint64_t now_ms, std::uint64_t last_activity_ms,
                                  std::uint64_t last_auto_checkpoint_ms,
                                  std::uint64_t interval_ms) noexcept;

// The WAL lines one pass made for one core, one "checkpoint" entry per line, each ending in a
// line feed.
struct CheckpointBatch {
  std::string core_id;
  std::filesystem::path wal_dir;
  std::string lines;
  std::uint64_t entries = 0;
};

// One pass at `now_ms` with an interval of `interval_s` seconds (0: nothing at all): for each
// resident core (resident_cores) that is due (read lock for the test), under its write lock and
// unless it was evicted or deleted meanwhile: last_auto_checkpoint_ms = now_ms whatever follows;
// for each session in the state's order a Checkpoint {sessionId, "auto", messageCount,
// {"background":true}, now} through tenant::add_checkpoint, and for each one added a WAL entry
// "checkpoint" keyed "checkpoint:{session}:{count}" with the checkpoint's text as data. Returns one
// batch per core that got a checkpoint; writes no file. Locks: registry (read), released; then one
// core (read, released, then write) at a time.
boost::asio::awaitable<std::vector<CheckpointBatch>> checkpoint_pass(
    std::shared_ptr<app::AppState> state, std::uint64_t now_ms, std::uint64_t interval_s);

// Appends `lines` as one write to the current segment of `wal_dir`, synced as every WAL entry is
// (fs::should_sync(kLog)), so that a line written here is as durable as one of the group commit.
// A failure is logged as the warning "[bg-checkpoint] WAL append failed: {error}"; nothing is
// retried and the checkpoints stay in the state. Takes no lock.
boost::asio::awaitable<void> checkpoint_wal_append(std::filesystem::path wal_dir,
                                                   std::string lines);

// The task: every 15 s reads checkpoint_interval_s, runs checkpoint_pass and spawns one
// checkpoint_wal_append per batch without waiting for it.
boost::asio::awaitable<void> checkpoint_task(std::shared_ptr<app::AppState> state);

}  // namespace velk::maintenance
