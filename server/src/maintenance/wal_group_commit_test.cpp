/*
 * Exercises the group commit from the parsing of its window up to the endless task. The pass and
 * task tests queue writes, run a pass or the task, and then check the commit receivers, the files
 * on disk, the buffer map or the captured log. To catch a flush in the middle of its work, a
 * GatedStep goes in with a write and holds that flush at the owner's lock until the test opens the
 * gate. Such tests spawn the pass beside themselves and learn of its end through a flag.
 */
#include "maintenance/wal_group_commit.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "maintenance/testing.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "twig/twig.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using std::chrono::milliseconds;
using testing::background_lines;
using testing::BackgroundTest;
using testing::level_of;
using testing::outcome_of;

TEST(WalBatchWindowTest, UnsignedMillisecondsWithTenAsDefaultAndZeroAsOne) {
  struct Case {
    std::optional<std::string_view> raw;
    milliseconds expected;
  };
  // The last two sit on either side of the 64-bit limit: 18446744073709551616 is 2^64, overflows
  // and gives the default, while one less still parses but exceeds what milliseconds can hold, so
  // the result is the largest value instead of a wrapped negative one.
  const std::vector<Case> cases = {
      {std::nullopt, milliseconds(10)},
      {"", milliseconds(10)},
      {"0", milliseconds(1)},
      {"+0", milliseconds(1)},
      {"25", milliseconds(25)},
      {"+25", milliseconds(25)},
      {"-5", milliseconds(10)},
      {"+", milliseconds(10)},
      {"-", milliseconds(10)},
      {"abc", milliseconds(10)},
      {"25ms", milliseconds(10)},
      {" 25", milliseconds(10)},
      {"++25", milliseconds(10)},
      {"18446744073709551616", milliseconds(10)},
      {"18446744073709551615", milliseconds::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raw.value_or("<unset>")));
    EXPECT_EQ(wal_batch_window(c.raw), c.expected);
  }
}

class WalGroupCommitTest : public BackgroundTest {};

TEST_F(WalGroupCommitTest, PassFlushesEveryBufferedCoreAndGoesOnAfterAFailure) {
  // The lambda captures nothing and takes the fixture as an argument: a coroutine copies its
  // parameters into its frame, while captures would stay in the lambda object and could die before
  // the coroutine ends.
  run([](WalGroupCommitTest* t) -> asio::awaitable<void> {
    const std::vector<std::string> ids = {"alpha", "bravo", "charlie"};
    std::vector<wal::buffer::CommitReceiver> receivers;
    for (const std::string& id : ids) receivers.push_back(co_await t->put(id, 0));
    // The first core the pass visits cannot take its twig line.
    std::vector<wal::buffer::FlushTarget> order =
        co_await wal::buffer::flush_targets(t->state_->wal_buffers);
    VELK_CO_ASSERT_TRUE(order.size() == 3u);
    const std::string broken = order[0].core_id;
    const stdfs::path blocked = twig::file_path(t->paths(broken).twigs, 0);
    // With a directory where the twig file belongs, opening it for append fails whatever rights
    // the user has, so the failure also occurs when the test runs as root.
    stdfs::create_directory(blocked);

    log::Capture capture;
    co_await wal_group_commit_pass(t->state_);

    const std::string error = "append_file_fsync open " + blocked.string() + ": Is a directory";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      std::optional<Status> got = co_await receivers[i].receive();
      if (ids[i] == broken) {
        EXPECT_EQ(outcome_of(got), error);
      } else {
        EXPECT_EQ(outcome_of(got), "<success>");
        EXPECT_EQ(testing::read_text(twig::file_path(t->paths(ids[i]).twigs, 0)),
                  testing::twig_line(0, 0) + "\n");
        EXPECT_EQ(testing::segment_names(t->paths(ids[i]).wal).size(), 1u);
      }
    }
    const std::string warning =
        "[bg-wal-buffer] Group-commit flush failed for " + broken + ": " + error;
    // Exactly one line: the two successful flushes must not log.
    EXPECT_EQ(background_lines(capture), std::vector<std::string>{warning});
    EXPECT_EQ(level_of(capture, warning), spdlog::level::warn);
  }(this));
}

TEST_F(WalGroupCommitTest, PassTakesTwigOnlyBuffersAndPassesOverCoresWithoutDirectories) {
  run([](WalGroupCommitTest* t) -> asio::awaitable<void> {
    const tenant::CorePaths twig_only = t->paths("twigonly");
    stdfs::create_directories(twig_only.twigs);
    {
      // The braces end the lock's life before the pass, which needs the same lock to scan the
      // buffers and would otherwise wait for it for ever.
      auto map = co_await t->state_->wal_buffers->lock();
      (*map)["twigonly"].push_twig_line(0, testing::twig_line(0, 0));
      (*map)["twigonly"].dirs = wal::buffer::FlushDir{twig_only.wal, twig_only.twigs};
      (*map)["nodirs"].push_entry("message", "k", "d");
    }

    log::Capture capture;
    co_await wal_group_commit_pass(t->state_);

    EXPECT_EQ(testing::read_text(twig::file_path(twig_only.twigs, 0)),
              testing::twig_line(0, 0) + "\n");
    EXPECT_TRUE(testing::segment_names(twig_only.wal).empty());
    auto map = co_await t->state_->wal_buffers->lock();
    // A buffer that has been flushed is dropped from the map, while the one without directories
    // keeps its place and its item.
    EXPECT_FALSE(map->contains("twigonly"));
    VELK_CO_ASSERT_TRUE(map->contains("nodirs"));
    EXPECT_EQ(map->at("nodirs").items.size(), 1u);
    EXPECT_TRUE(background_lines(capture).empty());
  }(this));
}

TEST_F(WalGroupCommitTest, PassOverEmptyBuffersWritesAndLogsNothing) {
  run([](WalGroupCommitTest* t) -> asio::awaitable<void> {
    {
      // Indexing creates the entry, so the pass meets a buffer that exists but holds nothing.
      auto map = co_await t->state_->wal_buffers->lock();
      (void)(*map)["idle"];
    }
    log::Capture capture;
    co_await wal_group_commit_pass(t->state_);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(stdfs::exists(t->state_->base_dir / "tenants"));
  }(this));
}

// A write's in-memory effect whose owner's lock stays taken until the test opens the gate, so the
// flush that commits the write cannot end before then.
class GatedStep : public wal::buffer::CommitStep {
 public:
  explicit GatedStep(rt::OneShot<bool>::Receiver gate) : gate_(std::move(gate)) {}

  [[nodiscard]] const void* owner() const noexcept override { return this; }
  asio::awaitable<std::unique_ptr<OwnerLock>> lock_owner() override {
    // Set before the wait, so that a test seeing it knows the flush has got as far as the owner's
    // lock.
    waiting = true;
    (void)co_await gate_.receive();
    co_return std::make_unique<OwnerLock>();
  }
  asio::awaitable<void> apply_pass(std::span<const std::shared_ptr<CommitStep>> /*run*/,
                                   std::unique_ptr<OwnerLock> /*lock*/) override {
    applied = true;
    co_return;
  }

  std::atomic<bool> waiting{false};
  std::atomic<bool> applied{false};

 private:
  rt::OneShot<bool>::Receiver gate_;
};

// `done` points into the caller's scope, which must stay alive until the flag turns true; the
// tests therefore wait for it before they leave.
asio::awaitable<void> run_pass(std::shared_ptr<app::AppState> state, std::atomic<bool>* done) {
  co_await wal_group_commit_pass(std::move(state));
  *done = true;
}

// Whatever place the held core has in the pass, the others are committed meanwhile.
TEST_F(WalGroupCommitTest, PassCommitsEveryOtherCoreWhileOneCoresFlushIsHeld) {
  run([](WalGroupCommitTest* t) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // With three targets the pass spawns tasks for places 0 and 1 and awaits place 2 itself, so
    // the rounds cover a held core on both paths.
    for (std::size_t held_at = 0; held_at < 3; ++held_at) {
      SCOPED_TRACE(held_at);
      const std::string prefix = "c" + std::to_string(held_at) + "-";
      std::map<std::string, wal::buffer::CommitReceiver> receivers;
      for (const char* name : {"alpha", "bravo", "charlie"}) {
        wal::buffer::CommitReceiver rx = co_await t->put(prefix + name, 0);
        receivers.emplace(prefix + name, std::move(rx));
      }
      std::vector<wal::buffer::FlushTarget> order =
          co_await wal::buffer::flush_targets(t->state_->wal_buffers);
      VELK_CO_ASSERT_TRUE(order.size() == 3u);
      const std::string held_id = order[held_at].core_id;
      auto [open, gate] = rt::OneShot<bool>::make();
      auto step = std::make_shared<GatedStep>(std::move(gate));
      // The held core now has two writes queued, position 0 from the loop and position 1 with the
      // step. Both belong to the flush that the gate holds, which is why the loop below skips this
      // core.
      wal::buffer::CommitReceiver held = co_await t->put(held_id, 1, step);

      std::atomic<bool> pass_done{false};
      rt::spawn(executor, run_pass(t->state_, &pass_done));
      GatedStep* gated = step.get();
      // Makes sure the flush has reached the gate; without this, the later check that nothing was
      // applied could pass merely because the flush had not started.
      co_await rt::testing::wait_until([gated] { return gated->waiting.load(); });
      for (auto& [id, rx] : receivers) {
        if (id == held_id) continue;
        SCOPED_TRACE(id);
        // Bounded, so that a pass that waits for the held flush first fails here, not hangs.
        const bool ended = co_await rx.wait_for(std::chrono::seconds(10));
        EXPECT_TRUE(ended);
        if (ended) {
          EXPECT_EQ(outcome_of(co_await rx.receive()), "<success>");
        }
      }
      // The pass waits for every flush it started, so it must still be open while one is held,
      // though the others have ended.
      EXPECT_FALSE(step->applied.load());
      EXPECT_FALSE(pass_done.load());

      (void)open.send(true);
      EXPECT_EQ(outcome_of(co_await held.receive()), "<success>");
      EXPECT_EQ(outcome_of(co_await receivers.at(held_id).receive()), "<success>");
      co_await rt::testing::wait_until([&pass_done] { return pass_done.load(); });
      EXPECT_TRUE(step->applied.load());
    }
  }(this));
}

asio::awaitable<void> flush_core(std::shared_ptr<app::AppState> state, std::string core_id) {
  (void)co_await wal::buffer::flush_with_dir(state->wal_buffers, std::move(core_id));
}

// A core whose flush is writing is left to that flush, which writes what was queued behind it as
// it ends: the pass, and the other cores' writers who wait for the next one, never wait for a
// busy core's disk.
TEST_F(WalGroupCommitTest, PassLeavesACoreWhoseFlushIsWritingToThatFlush) {
  run([](WalGroupCommitTest* t) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto [open, gate] = rt::OneShot<bool>::make();
    auto step = std::make_shared<GatedStep>(std::move(gate));
    wal::buffer::CommitReceiver held = co_await t->put("busy", 0, step);
    rt::spawn(executor, flush_core(t->state_, "busy"));
    GatedStep* gated = step.get();
    co_await rt::testing::wait_until([gated] { return gated->waiting.load(); });
    // Queued after the held flush took its batch, so this write needs a further round of writing,
    // and it gives the pass a reason to look at the busy core.
    wal::buffer::CommitReceiver behind = co_await t->put("busy", 1);
    wal::buffer::CommitReceiver other = co_await t->put("other", 0);

    std::atomic<bool> pass_done{false};
    rt::spawn(executor, run_pass(t->state_, &pass_done));
    // Bounded, so that a pass that waits for the busy flush fails here instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pass_done.load() && std::chrono::steady_clock::now() < give_up) {
      co_await rt::testing::yield();
    }
    EXPECT_TRUE(pass_done.load());
    EXPECT_EQ(outcome_of(co_await other.receive()), "<success>");
    EXPECT_FALSE(step->applied.load());

    (void)open.send(true);
    EXPECT_EQ(outcome_of(co_await held.receive()), "<success>");
    // No second pass is started, so the held flush itself must have written this one.
    EXPECT_EQ(outcome_of(co_await behind.receive()), "<success>");
    // Needed even after a failed expectation above: the pass may still be running and will write
    // to the local flag.
    co_await rt::testing::wait_until([&pass_done] { return pass_done.load(); });
    // Position 0 before position 1, each once: the later write neither overtook the held flush nor
    // was written twice.
    EXPECT_EQ(testing::read_text(twig::file_path(t->paths("busy").twigs, 0)),
              testing::twig_line(0, 0) + "\n" + testing::twig_line(0, 1) + "\n");
  }(this));
}

// Only the task flushes here: one write never reaches the size threshold.
TEST_F(WalGroupCommitTest, TaskKeepsCommittingOnLaterTicksAfterAFailedFlush) {
  run([](WalGroupCommitTest* t) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    rt::spawn(executor, wal_group_commit_task(t->state_));

    // In place before the write is queued, because the task is already ticking and could otherwise
    // flush the write successfully.
    stdfs::create_directories(twig::file_path(t->paths("broken").twigs, 0));
    wal::buffer::CommitReceiver first = co_await t->put("broken", 0);
    std::optional<Status> failed = co_await first.receive();
    EXPECT_NE(outcome_of(failed), "<success>");

    // Each write is queued only after the previous one has been committed, so the three need three
    // separate passes, all later than the one that failed.
    for (std::uint64_t pos = 0; pos < 3; ++pos) {
      SCOPED_TRACE(pos);
      wal::buffer::CommitReceiver rx = co_await t->put("healthy", pos);
      std::optional<Status> got = co_await rx.receive();
      EXPECT_EQ(outcome_of(got), "<success>");
    }
    EXPECT_EQ(
        testing::lines_of(testing::read_text(twig::file_path(t->paths("healthy").twigs, 0))).size(),
        3u);
  }(this));
}

}  // namespace
}  // namespace velk::maintenance
