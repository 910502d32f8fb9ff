/*
 * Checks the launch from both sides: on the runtime, where the names, the log line and a real
 * commit must agree, and off it, where the call may only log an error and let go of the state.
 */
#include "maintenance/launcher.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "maintenance/testing.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;
using testing::BackgroundTest;
using testing::outcome_of;

class LauncherTest : public BackgroundTest {};

TEST_F(LauncherTest, StartsEachTaskWithItsOwnHandleAndNamesOnlyTheTasksItStarted) {
  // The lambda captures nothing and gets the fixture as a parameter, which is kept in the
  // coroutine frame and so does not depend on the lambda object.
  run([](LauncherTest* t) -> asio::awaitable<void> {
    // Queued before the launch: only the group-commit task can commit it.
    wal::buffer::CommitReceiver rx = co_await t->put("alpha", 0);

    log::Capture capture;
    spawn_background_tasks(t->state_);
    const std::vector<std::string_view> names(background_task_names().begin(),
                                              background_task_names().end());
    EXPECT_EQ(names, (std::vector<std::string_view>{"persist_debounce", "wal_cleanup", "checkpoint",
                                                    "tenant_eviction", "heap_watchdog", "fsi_flush",
                                                    "fsi_log_compact", "full_index_eviction",
                                                    "wal_group_commit", "disk_check"}));
    EXPECT_EQ(testing::background_lines(capture),
              std::vector<std::string>{
                  "[bg] Background tasks started (10): persist_debounce, wal_cleanup, "
                  "checkpoint, tenant_eviction, heap_watchdog, fsi_flush, fsi_log_compact, "
                  "full_index_eviction, wal_group_commit, disk_check"});

    // Waits for the outcome of the queued write, so success shows a launched task at work, not
    // just a name in the list.
    std::optional<Status> got = co_await rx.receive();
    EXPECT_EQ(outcome_of(got), "<success>");
  }(this));
}

TEST_F(LauncherTest, OffTheRuntimeStartsNothingAndKeepsNoHandle) {
  log::Capture capture;
  spawn_background_tasks(state_);
  // The by-value argument is gone when the call returns, so a count of 1 means that only the
  // fixture still holds the state.
  EXPECT_EQ(state_.use_count(), 1);
  EXPECT_EQ(
      testing::background_lines(capture),
      std::vector<std::string>{"[bg] Background tasks not started: not called on the runtime"});
}

}  // namespace
}  // namespace velk::maintenance
