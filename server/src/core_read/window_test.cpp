#include "core_read/window.hpp"

#include <cerrno>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/testing.hpp"
#include "rt/runtime.hpp"

namespace velk::core_read {
namespace VELK_TEST_UNIT {

struct WhereRead {
  bool on_task_thread = false;
  int nice = 0;
  std::string core_id;
};

boost::asio::awaitable<void> read_once(app::AppStateHandle state, tenant::CoreHandle core,
                                       bool after_a_write, WhereRead* seen) {
  auto read = [seen](const WindowView& view) {
    seen->on_task_thread = rt::Runtime::current() != nullptr;
    errno = 0;
    seen->nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    seen->core_id = view.core->id;
  };
  if (after_a_write) state->write_activity.note();
  co_await read_window(std::move(state), std::move(core), std::move(read));
}

// A window read computes on the calling task while no write arrives, and on the reading pool, at
// its lowest priority, from a write's arrival on; the core it reads is the one it locked either
// way.
TEST(ReadWindowTest, ComputesOnTheReadingPoolOnlyWhileWritesArrive) {
  const test_support::TempDir dir;
  const std::shared_ptr<app::AppState> state = app::AppState::create(dir.path());
  const tenant::CoreHandle core =
      std::make_shared<tenant::CoreLock>(tenant::Core(dir.path(), "probe"));
  rt::Runtime runtime(2, 1);
  WhereRead quiet;
  runtime.run(read_once(state, core, false, &quiet));
  WhereRead busy;
  runtime.run(read_once(state, core, true, &busy));
  EXPECT_TRUE(quiet.on_task_thread);
  EXPECT_FALSE(busy.on_task_thread);
  EXPECT_EQ(busy.nice, 19);
  EXPECT_EQ(quiet.core_id, "probe");
  EXPECT_EQ(busy.core_id, "probe");
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_read
