#include "core_read/window.hpp"

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/testing.hpp"
#include "rt/runtime.hpp"
#include "search/window/index.hpp"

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

boost::asio::awaitable<void> read_costing(app::AppStateHandle state, tenant::CoreHandle core,
                                          std::size_t cost, WhereRead* seen) {
  auto read = [seen](const WindowView& view) {
    seen->on_task_thread = rt::Runtime::current() != nullptr;
    seen->core_id = view.core->id;
  };
  auto work = [cost](const WindowView&) { return cost; };
  state->write_activity.note();
  co_await read_window(std::move(state), std::move(core), std::move(work), std::move(read));
}

// While writes arrive, a read bounded to little work computes on the calling task rather than
// queueing for a low-priority thread with the core's lock; a larger one still makes way.
TEST(ReadWindowTest, WhileWritesArriveOnlyALargeReadComputesOnTheReadingPool) {
  const test_support::TempDir dir;
  const std::shared_ptr<app::AppState> state = app::AppState::create(dir.path());
  const tenant::CoreHandle core =
      std::make_shared<tenant::CoreLock>(tenant::Core(dir.path(), "probe"));
  rt::Runtime runtime(2, 1);
  const struct {
    const char* name;
    std::size_t cost;
    bool on_task_thread;
  } cases[] = {
      {"no work", 0, true},
      {"at the bound", kInlineWindowWork, true},
      {"beyond the bound", kInlineWindowWork + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WhereRead seen;
    runtime.run(read_costing(state, core, c.cost, &seen));
    EXPECT_EQ(seen.on_task_thread, c.on_task_thread);
    EXPECT_EQ(seen.core_id, "probe");
  }
}

// The work bounds count what the search and the recall walk: the postings of the query's tokens,
// for a recall also its synonyms' and the terms sharing a trigram with a token.
TEST(ReadWindowTest, TheWorkOfAReadCountsThePostingsAndTermsItWalks) {
  const std::vector<std::string_view> contents = {"harbor lantern", "harbor tide", "lantern",
                                                  "harbors"};
  search::window::WindowIndex index = search::window::build_window_index(contents, 0);
  search::window::ensure_trigram_index(index);
  EXPECT_EQ(window_search_work(index, "harbor"), 2U);
  EXPECT_EQ(window_search_work(index, "harbor lantern"), 4U);
  EXPECT_EQ(window_search_work(index, "absent"), 0U);
  EXPECT_EQ(window_search_work(index, "  "), 0U);
  // "harbor": its 2 postings, and the terms with one of its 4 trigrams: "harbor" and "harbors"
  // for each.
  EXPECT_EQ(window_recall_work(index, "harbor"), 2U + 4U * 2U);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_read
