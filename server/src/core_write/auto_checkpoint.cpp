/*
 * Decides whether a confirmed message count marks a checkpoint, then records it twice: as an entry
 * in the write-ahead log and as a Checkpoint in the core's state. The log entry is either awaited
 * in place or handed to a detached task that owns copies of what it needs and never touches the
 * core. Both routes build the same key and data text, and a failed append is logged without
 * stopping the state's checkpoint.
 */
#include "core_write/auto_checkpoint.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "envcfg/envcfg.hpp"
#include "rt/runtime.hpp"
#include "tenant/replay.hpp"
#include "wal/wal.hpp"

namespace velk::core_write {
namespace {

namespace asio = boost::asio;

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

}  // namespace

bool auto_checkpoint_due(std::uint64_t message_count, std::uint64_t interval) noexcept {
  // The interval is tested first because a modulo by zero is undefined; the count needs its own
  // test because 0 % n is 0 and would pass as a multiple.
  return interval != 0 && message_count != 0 && message_count % interval == 0;
}

std::string auto_checkpoint_key(std::string_view session_id, std::uint64_t message_count) {
  return fmt::format("checkpoint:{}:{}", session_id, message_count);
}

std::string auto_checkpoint_data(std::string_view session_id, std::uint64_t message_count,
                                 std::string_view timestamp) {
  // The keys are set in alphabetical order, so the text is the same whether the object sorts its
  // keys or keeps insertion order.
  json::Value data = json::Value::object();
  data["messageCount"] = message_count;
  data["sessionId"] = std::string(session_id);
  data["timestamp"] = std::string(timestamp);
  data["type"] = "auto";
  return json::dump(data);
}

asio::awaitable<void> run_auto_checkpoint_task(AutoCheckpointTask task) {
  std::string key = auto_checkpoint_key(task.session_id, task.message_count);
  std::string data = auto_checkpoint_data(task.session_id, task.message_count, task.timestamp);
  Status appended = co_await wal::append_entry(std::move(task.wal_dir), "checkpoint",
                                               std::move(key), std::move(data));
  if (!appended) {
    logger()->warn("[Velk] Auto-checkpoint WAL failed (async): {}", appended.error().text);
  }
}

void spawn_auto_checkpoint(asio::any_io_executor executor, AutoCheckpointTask task) {
  rt::spawn(std::move(executor), run_auto_checkpoint_task(std::move(task)));
}

asio::awaitable<bool> write_auto_checkpoint(tenant::Core& core, std::string session_id,
                                            std::uint64_t message_count) {
  // Leaves before the clock is read, so an append that is not due costs only this test.
  if (!auto_checkpoint_due(message_count, envcfg::checkpoint_interval())) co_return false;
  std::string timestamp = timeutil::now_rfc3339();
  // Takes copies of the session id and timestamp, and must come before the branch below, where the
  // detached route moves both away.
  Checkpoint checkpoint{.session_id = session_id,
                        .type = "auto",
                        .message_count = message_count,
                        .snapshot = json::Box(),
                        .timestamp = timestamp};
  if (envcfg::checkpoint_async()) {
    auto executor = co_await asio::this_coro::executor;
    AutoCheckpointTask task{.wal_dir = core.paths.wal,
                            .session_id = std::move(session_id),
                            .message_count = message_count,
                            .timestamp = std::move(timestamp)};
    // Does not wait for the append, so the state can hold the checkpoint before its log entry is
    // on disk.
    spawn_auto_checkpoint(std::move(executor), std::move(task));
  } else {
    std::string key = auto_checkpoint_key(session_id, message_count);
    std::string data = auto_checkpoint_data(session_id, message_count, timestamp);
    Status appended =
        co_await wal::append_entry(core.paths.wal, "checkpoint", std::move(key), std::move(data));
    if (!appended) logger()->warn("[Velk] Auto-checkpoint WAL failed: {}", appended.error().text);
  }
  (void)tenant::add_checkpoint(core.state, std::move(checkpoint));
  // Reports that a checkpoint was due, even if its log entry failed.
  co_return true;
}

}  // namespace velk::core_write
