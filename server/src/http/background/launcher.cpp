/*
 * Starts the background coroutines listed in one constant table and reports their names. The
 * spawning loop and the name list both derive from kTasks, so an entry added there, with the array
 * size raised to match, is started and logged without other edits. Without a current runtime an
 * error is logged and nothing starts.
 */
#include "http/background/launcher.hpp"

#include <array>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "http/background/wal_group_commit.hpp"
#include "rt/runtime.hpp"

namespace velk::http::background {
namespace {

namespace asio = boost::asio;

constexpr auto logger = &velk::log::logger<"velk_core::http::background">;

using TaskFn = asio::awaitable<void> (*)(std::shared_ptr<app::AppState>);

struct TaskSpec {
  std::string_view name;
  TaskFn run;
};

// In start order. Only tasks that exist are listed, so the start line names what really runs.
constexpr std::array<TaskSpec, 1> kTasks{{
    {"wal_group_commit", &wal_group_commit_task},
}};

constexpr std::array<std::string_view, kTasks.size()> task_names() {
  std::array<std::string_view, kTasks.size()> names{};
  for (std::size_t i = 0; i < kTasks.size(); ++i) names[i] = kTasks[i].name;
  return names;
}

// Static storage, so the span that background_task_names returns stays valid for the whole
// program.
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
  // run takes the state by value, so each coroutine holds its own share after the local one is
  // reset.
  for (const TaskSpec& task : kTasks) rt::spawn(executor, task.run(state));
  state.reset();
  logger()->info("[bg] Background tasks started ({}): {}", kTaskNames.size(),
                 fmt::join(kTaskNames, ", "));
}

}  // namespace velk::http::background
