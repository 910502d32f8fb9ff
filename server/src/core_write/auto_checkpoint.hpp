#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tenant/core.hpp"

// The automatic checkpoint of the single append: every VELK_CHECKPOINT_INTERVAL confirmed
// messages of a core, one "checkpoint" entry in its write-ahead log and one Checkpoint of type
// "auto" in its state. Log target velk_core::http::handlers (where the
// lines were written before this layer had a module of its own).
namespace velk::core_write {

// Whether the message that brought the core's count to `message_count` marks a checkpoint:
// message_count is a positive multiple of `interval`. An interval of 0 means no automatic
// checkpoints. Pure.
[[nodiscard]] bool auto_checkpoint_due(std::uint64_t message_count,
                                       std::uint64_t interval) noexcept;

// "checkpoint:" + session id + ":" + message count.
[[nodiscard]] std::string auto_checkpoint_key(std::string_view session_id,
                                              std::uint64_t message_count);

// The compact data text {"messageCount":N,"sessionId":S,"timestamp":T,"type":"auto"}.
[[nodiscard]] std::string auto_checkpoint_data(std::string_view session_id,
                                               std::uint64_t message_count,
                                               std::string_view timestamp);

// What the detached checkpoint task needs.
struct AutoCheckpointTask {
  std::filesystem::path wal_dir;
  std::string session_id;
  std::uint64_t message_count = 0;
  std::string timestamp;  // RFC 3339, the one the state's Checkpoint carries
};

// Appends the checkpoint's WAL entry (wal::append_entry, synced as the group commit is); a
// failure is logged as the warning "[Velk] Auto-checkpoint WAL failed (async): {}". Touches no
// core and no lock.
boost::asio::awaitable<void> run_auto_checkpoint_task(AutoCheckpointTask task);

// Starts run_auto_checkpoint_task detached on `executor` and returns at once; nothing waits for
// the task or sees its end.
void spawn_auto_checkpoint(boost::asio::any_io_executor executor, AutoCheckpointTask task);

// Step of a confirmed single append, with the core's write lock held: when auto_checkpoint_due
// for `message_count` and envcfg::checkpoint_interval(), adds the Checkpoint {sessionId, "auto",
// messageCount, snapshot null, timestamp now} with tenant::add_checkpoint and writes its WAL
// entry: by a detached task (VELK_CHECKPOINT_ASYNC, the default), or else awaited here under the
// lock, a failure logged as "[Velk] Auto-checkpoint WAL failed: {}". Never fails. Returns whether
// a checkpoint was due.
boost::asio::awaitable<bool> write_auto_checkpoint(tenant::Core& core, std::string session_id,
                                                   std::uint64_t message_count);

}  // namespace velk::core_write
