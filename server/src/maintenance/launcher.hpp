#pragma once

#include <memory>
#include <span>
#include <string_view>

namespace velk::app {
struct AppState;
}

// Starts the server's periodic maintenance tasks, each on its own task of the runtime.
namespace velk::maintenance {

// The names of the tasks spawn_background_tasks starts, in start order.
[[nodiscard]] std::span<const std::string_view> background_task_names() noexcept;

// Spawns every periodic task onto the runtime whose task thread calls it (rt::Runtime::current),
// each with its own clone of `state`, keeps no handle of them and returns at once; then logs
// "[bg] Background tasks started ({count}): {names, comma separated}" (target
// velk_core::http::background). The tasks run until the runtime ends; none is stopped one by
// one. Called once per server run, after the runtime settings are published and before the
// listener is bound. Called from any other thread it starts nothing and logs an error instead.
void spawn_background_tasks(std::shared_ptr<app::AppState> state);

}  // namespace velk::maintenance
