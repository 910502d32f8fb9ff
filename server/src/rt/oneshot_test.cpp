/*
 * Exercises the one-value channel across tasks and threads: plain receives, closing, batched
 * wake-ups and waits with a timeout. Each scenario is a coroutine run by a Runtime; it spawns the
 * other end of the channel and polls atomic flags with wait_until() to force the order it wants.
 * Results go into structs on the test's stack, which the spawned tasks reach by pointer, so a
 * scenario must not end before those tasks have made their last write. The timed tests also force
 * or provoke the moments at which a timer and a send, or a timer and the parking of the waiter,
 * cross.
 */
#include "rt/oneshot.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "rt/testing.hpp"

namespace velk::rt {
namespace {

using boost::asio::awaitable;
using Channel = OneShot<std::string>;

// Shared between the receiving task and the scenario. `received` and `second` are plain values:
// they are written before `done` is set, and that atomic store makes them visible to whoever sees
// it.
struct Outcome {
  std::atomic<bool> waiting{false};
  std::atomic<bool> done{false};
  std::optional<std::string> received;
  std::optional<std::string> second;
  bool send_result = true;
};

awaitable<void> receive_into(std::shared_ptr<Channel::Receiver> rx, Outcome* out) {
  // Set before the wait begins, so it says that the receiver is about to wait, not that it is
  // already parked.
  out->waiting = true;
  std::optional<std::string> got = co_await rx->receive();
  out->received = std::move(got);
  // The channel has ended and its value was handed out, so this completes at once with nullopt.
  std::optional<std::string> again = co_await rx->receive();
  out->second = std::move(again);
  // Must remain the last use of `out`: once the scenario sees it, the Outcome may be destroyed.
  out->done = true;
}

// The receiver waits first; the value then comes from a blocking-pool thread.
awaitable<void> value_from_another_thread(Outcome* out) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = Channel::make();
  spawn(executor, receive_into(std::make_shared<Channel::Receiver>(std::move(rx)), out));
  co_await testing::wait_until([out] { return out->waiting.load(); });
  // A Sender can only be moved; the shared pointer gives the lambda a handle that can be copied.
  auto sender = std::make_shared<Channel::Sender>(std::move(tx));
  auto send_from_pool = [sender] { return sender->send("flushed"); };
  const bool delivered = co_await run_blocking(std::move(send_from_pool));
  out->send_result = delivered;
  // The Outcome is declared after the Runtime and so destroyed before it; returning earlier would
  // leave the receiving task with a dangling pointer.
  co_await testing::wait_until([out] { return out->done.load(); });
}

TEST(OneShotTest, ValueSentFromAnotherThreadReachesTheWaitingReceiverOnce) {
  Runtime runtime(4, 2);
  Outcome out;
  runtime.run(value_from_another_thread(&out));
  EXPECT_TRUE(out.send_result);
  EXPECT_EQ(out.received, std::optional<std::string>("flushed"));
  EXPECT_EQ(out.second, std::nullopt);
}

awaitable<void> sender_dropped(Outcome* out, bool receiver_waits_first) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = Channel::make();
  auto receiver = std::make_shared<Channel::Receiver>(std::move(rx));
  // Held by pointer so that reset() destroys the sender at a chosen moment. The moved-from `tx`
  // has no state left and closes nothing when it goes out of scope.
  auto sender = std::make_unique<Channel::Sender>(std::move(tx));
  if (receiver_waits_first) {
    spawn(executor, receive_into(receiver, out));
    co_await testing::wait_until([out] { return out->waiting.load(); });
    // Closing has to wake a receiver that is already waiting.
    sender.reset();
  } else {
    // Here the channel is closed before the receiver starts, which must find that out without
    // being woken.
    sender.reset();
    spawn(executor, receive_into(receiver, out));
  }
  co_await testing::wait_until([out] { return out->done.load(); });
}

TEST(OneShotTest, SenderDroppedWithoutValueDeliversClosed) {
  for (const bool receiver_waits_first : {true, false}) {
    SCOPED_TRACE(receiver_waits_first ? "receiver waiting" : "receiver late");
    Runtime runtime(4, 1);
    Outcome out;
    runtime.run(sender_dropped(&out, receiver_waits_first));
    EXPECT_EQ(out.received, std::nullopt);
    EXPECT_EQ(out.second, std::nullopt);
  }
}

TEST(OneShotTest, SendReportsWhetherTheReceiverWasStillThere) {
  {
    // The inner block moves the receiver out and destroys it, so the send still reaches the
    // channel but finds nobody there.
    auto [tx, rx] = Channel::make();
    { Channel::Receiver gone = std::move(rx); }
    EXPECT_FALSE(tx.send("lost"));
  }
  {
    auto [tx, rx] = Channel::make();
    // True means only that the receiver still exists; nobody reads the value here. The first send
    // gives up the sender's state, which is why the second returns false.
    EXPECT_TRUE(tx.send("kept"));
    EXPECT_FALSE(tx.send("twice"));
  }
}

constexpr int kBatchReceivers = 30;
// Picks 4, 9, 14 and so on up to 29: 6 receivers on the strand and 24 on the plain executor.
bool on_strand(int index) { return index % 5 == 4; }

// Who resumed, where, in which order.
struct Resumption {
  int index = 0;
  std::thread::id thread;
  bool on_strand = false;
  std::optional<std::string> value;
};

// The mutex guards `seen`, because the strand and the plain executor may resume receivers on
// different threads at the same time.
struct Resumptions {
  std::mutex mutex;
  std::vector<Resumption> seen;
  std::atomic<int> waiting{0};
};

// The coroutine owns its receiver, since `rx` is taken by value. `strand` is empty for receivers
// on the plain executor.
awaitable<void> receive_and_record(Channel::Receiver rx, int index, Resumptions* out,
                                   std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand) {
  out->waiting.fetch_add(1);
  std::optional<std::string> got = co_await rx.receive();
  // Locked only after the wait, so the mutex is never held across a suspension. The thread and
  // strand are read after it too, since they describe the resumption.
  std::lock_guard lock(out->mutex);
  out->seen.push_back(Resumption{index, std::this_thread::get_id(),
                                 strand && strand->running_in_this_thread(), std::move(got)});
}

// Most receivers wait on the runtime's executor, every fifth on a strand; one batch sends to all.
awaitable<void> batch_of_two_executors(Resumptions* out) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The coroutine's executor is type-erased; target() recovers the concrete type that the strand
  // parameter of receive_and_record() needs, and would yield null for any other executor type.
  const auto* context = executor.target<boost::asio::io_context::executor_type>();
  auto strand = boost::asio::make_strand(*context);
  std::vector<Channel::Sender> senders;
  for (int i = 0; i < kBatchReceivers; ++i) {
    auto [tx, rx] = Channel::make();
    senders.push_back(std::move(tx));
    if (on_strand(i)) {
      spawn(strand, receive_and_record(std::move(rx), i, out, strand));
    } else {
      // Started inline on this thread: parked by the time spawn returns.
      spawn(executor, receive_and_record(std::move(rx), i, out, std::nullopt));
    }
  }
  co_await testing::wait_until([out] { return out->waiting.load() == kBatchReceivers; });
  {
    // Leaving this block releases the wake-ups. The lock below is declared after the batch and so
    // destroyed first, which frees the mutex before any receiver is resumed.
    WakeBatch batch;
    for (int i = 0; i < kBatchReceivers; ++i) EXPECT_TRUE(senders[i].send("v" + std::to_string(i), batch));
    // Values are stored at once, resumptions wait for the batch.
    std::lock_guard lock(out->mutex);
    EXPECT_TRUE(out->seen.empty());
  }
  co_await testing::wait_until([out] {
    std::lock_guard lock(out->mutex);
    return out->seen.size() == static_cast<std::size_t>(kBatchReceivers);
  });
}

TEST(WakeBatchTest, ReceiversOfOneExecutorResumeTogetherInSendOrderEachOnItsOwnExecutor) {
  Runtime runtime(4, 1);
  Resumptions out;
  runtime.run(batch_of_two_executors(&out));
  ASSERT_EQ(out.seen.size(), static_cast<std::size_t>(kBatchReceivers));
  std::vector<int> plain_order;
  std::vector<int> sent_order;
  // The expected order is 0, 1, 2, 3, 5 and so on up to 28, without the strand's receivers.
  for (int i = 0; i < kBatchReceivers; ++i) {
    if (!on_strand(i)) sent_order.push_back(i);
  }
  std::optional<std::thread::id> plain_thread;
  for (const Resumption& r : out.seen) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(r.value, std::optional<std::string>("v" + std::to_string(r.index)));
    // How the two groups interleave in `seen` is left open; a strand receiver only has to have run
    // on its strand.
    if (on_strand(r.index)) {
      EXPECT_TRUE(r.on_strand);
      continue;
    }
    plain_order.push_back(r.index);
    if (!plain_thread) plain_thread = r.thread;
    EXPECT_EQ(r.thread, *plain_thread) << "one run resumes the whole group";
  }
  EXPECT_EQ(plain_order, sent_order);
}

awaitable<void> send_from_pool(std::shared_ptr<Channel::Sender> sender, std::string value) {
  auto send = [sender, value] { return sender->send(value); };
  (void)co_await run_blocking(std::move(send));
}

awaitable<void> timed_waits() {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  // No SCOPED_TRACE here: its record is per thread, and the task moves between threads.
  auto executor = co_await boost::asio::this_coro::executor;
  {
    auto [tx, rx] = Channel::make();
    spawn(executor, send_from_pool(std::make_shared<Channel::Sender>(std::move(tx)), "late"));
    // An hour is far beyond the test's duration, so only the end of the channel can complete this
    // wait in time.
    const bool ended = co_await rx.wait_for(hours(1));
    EXPECT_TRUE(ended) << "a value before the deadline, sent from another thread";
    std::optional<std::string> got = co_await rx.receive();
    EXPECT_EQ(got, std::optional<std::string>("late"));
  }
  {
    auto [tx, rx] = Channel::make();
    { Channel::Sender gone = std::move(tx); }
    const bool ended = co_await rx.wait_for(hours(1));
    EXPECT_TRUE(ended) << "the sender goes without sending";
    std::optional<std::string> got = co_await rx.receive();
    EXPECT_EQ(got, std::nullopt);
  }
  {
    auto [tx, rx] = Channel::make();
    const bool ended = co_await rx.wait_for(milliseconds(1));
    EXPECT_FALSE(ended) << "nothing comes in time";
    // True shows that the timeout did not count as the receiver going away.
    EXPECT_TRUE(tx.send("after"));
    const bool later = co_await rx.wait_for(hours(1));
    EXPECT_TRUE(later) << "the channel still works after a timeout";
    std::optional<std::string> got = co_await rx.receive();
    EXPECT_EQ(got, std::optional<std::string>("after"));
  }
  {
    auto [tx, rx] = Channel::make();
    EXPECT_TRUE(tx.send("ready"));
    // A channel that has already ended wins over a deadline that has already passed.
    const bool ended = co_await rx.wait_for(milliseconds(0));
    EXPECT_TRUE(ended) << "already sent, no time to wait";
  }
}

TEST(OneShotTest, TimedWaitEndsWithTheChannelOrWithItsTimeoutLeavingTheChannelUsable) {
  Runtime runtime(2, 2);
  runtime.run(timed_waits());
}

// A global because the pause hook is a plain function and cannot capture anything.
std::atomic<std::uint64_t> expiries_at_start{0};

// Holds the waiting task's thread until some timer has run out, on another thread.
void pause_until_a_timer_runs_out() {
  // The time limit keeps the test from hanging if no timer ever runs out.
  const auto until = std::chrono::steady_clock::now() + testing::kWaitDeadline;
  while (detail::timed_wait_expiries() <= expiries_at_start.load() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

awaitable<void> wait_whose_timer_runs_out_before_it_is_parked() {
  auto [tx, rx] = Channel::make();
  bool ended = true;
  {
    // Read before the wait starts, so the expiry of its own 1 ms timer counts as a new one.
    expiries_at_start = detail::timed_wait_expiries();
    testing::ScopedTimedParkPause pause(&pause_until_a_timer_runs_out);
    // The pause holds this task before its waiter is parked, so the timer finds nothing to take
    // back. The wait must still yield false instead of parking a waiter that no timer would wake.
    ended = co_await rx.wait_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(ended) << "nothing was sent";
  EXPECT_TRUE(tx.send("after"));
  const bool later = co_await rx.wait_for(std::chrono::hours(1));
  EXPECT_TRUE(later) << "the channel still works after that timeout";
  std::optional<std::string> got = co_await rx.receive();
  EXPECT_EQ(got, std::optional<std::string>("after"));
}

// A thread that starts a wait can be held up (a loaded machine) until its timer has run out on
// another thread, before its waiter is in the channel's slot: the wait must still end.
TEST(OneShotTest, TimedWaitWhoseTimerRunsOutBeforeItIsParkedStillTimesOut) {
  Runtime runtime(2, 1);
  runtime.run(wait_whose_timer_runs_out_before_it_is_parked());
}

// The send and the deadline land at about the same moment, again and again: whichever wins, the
// task resumes once, and a value that lost the race is still received afterwards.
awaitable<void> timed_wait_races(int rounds, int* lost) {
  for (int i = 0; i < rounds; ++i) {
    auto [tx, rx] = Channel::make();
    auto executor = co_await boost::asio::this_coro::executor;
    spawn(executor,
          send_from_pool(std::make_shared<Channel::Sender>(std::move(tx)), std::to_string(i)));
    // The timeout sweeps from 0 to 49 microseconds and starts over, so 300 rounds make six sweeps
    // across the moment of the send.
    const bool ended = co_await rx.wait_for(std::chrono::microseconds(i % 50));
    if (!ended) ++*lost;
    // After a timeout this waits for the value still on its way; comparing it with the round
    // number shows that it belongs to this channel.
    std::optional<std::string> got = co_await rx.receive();
    EXPECT_EQ(got, std::optional<std::string>(std::to_string(i)));
  }
}

TEST(OneShotTest, TimedWaitRacingItsSendResumesOnceAndKeepsTheValue) {
  Runtime runtime(4, 2);
  int lost = 0;
  runtime.run(timed_wait_races(300, &lost));
  // Only recorded, not checked, because how often the timer wins depends on the machine.
  RecordProperty("timeouts", lost);
}

}  // namespace
}  // namespace velk::rt
