/*
 * Starts the maintenance tasks from one constexpr table that pairs a name with a coroutine
 * function. The spawn function walks that table on the current runtime's executor, and the names
 * it logs and hands out come from the same table, so they match what was spawned. Off the runtime
 * it stops at the null check, before a task is created.
 */
#include "maintenance/launcher.hpp"

#include <array>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "maintenance/checkpoint.hpp"
#include "maintenance/disk_check.hpp"
#include "maintenance/eviction.hpp"
#include "maintenance/fsi.hpp"
#include "maintenance/persist.hpp"
#include "maintenance/wal_cleanup.hpp"
#include "maintenance/wal_group_commit.hpp"
#include "rt/runtime.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;

constexpr auto logger = &velk::log::logger<"velk_core::http::background">;

using TaskFn = asio::awaitable<void> (*)(std::shared_ptr<app::AppState>);

struct TaskSpec {
  std::string_view name;
  TaskFn run;
};

// In start order: the start line names them as they are started.
constexpr std::array<TaskSpec, 10> kTasks{{
    {"persist_debounce", &persist_debounce_task},
    {"wal_cleanup", &wal_cleanup_task},
    {"checkpoint", &checkpoint_task},
    {"tenant_eviction", &tenant_eviction_task},
    {"heap_watchdog", &heap_watchdog_task},
    {"fsi_flush", &fsi_flush_task},
    {"fsi_log_compact", &fsi_log_compact_task},
    {"full_index_eviction", &full_index_eviction_task},
    {"wal_group_commit", &wal_group_commit_task},
    {"disk_check", &disk_check_task},
}};

// Derived from kTasks at compile time, so a row added to the table reaches the log line and
// background_task_names without a second list.
constexpr std::array<std::string_view, kTasks.size()> task_names() {
  std::array<std::string_view, kTasks.size()> names{};
  for (std::size_t i = 0; i < kTasks.size(); ++i) names[i] = kTasks[i].name;
  return names;
}

constexpr std::array<std::string_view, kTasks.size()> kTaskNames = task_names();

}  // namespace

std::span<const std::string_view> background_task_names() noexcept { return kTaskNames; }

void spawn_background_tasks(std::shared_ptr<app::AppState> state) {
  rt::Runtime* runtime = rt::Runtime::current();
  if (runtime == nullptr) {
    logger()->error("[bg] Background tasks not started: not called on the runtime");
    return;
  }
  const asio::any_io_executor executor = runtime->executor();
  // The call copies the shared_ptr into the coroutine's frame, and an Asio awaitable does not run
  // before it is launched, so each task owns its handle before its first step.
  for (const TaskSpec& task : kTasks) rt::spawn(executor, task.run(state));
  state.reset();
  logger()->info("[bg] Background tasks started ({}): {}", kTaskNames.size(),
                 fmt::join(kTaskNames, ", "));
}

}  // namespace velk::maintenance
