#include "rt/oneshot.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "rt/testing.hpp"

namespace velk::rt {
namespace {

using boost::asio::awaitable;
using Channel = OneShot<std::string>;

struct Outcome {
  std::atomic<bool> waiting{false};
  std::atomic<bool> done{false};
  std::optional<std::string> received;
  std::optional<std::string> second;
  bool send_result = true;
};

awaitable<void> receive_into(std::shared_ptr<Channel::Receiver> rx, Outcome* out) {
  out->waiting = true;
  std::optional<std::string> got = co_await rx->receive();
  out->received = std::move(got);
  std::optional<std::string> again = co_await rx->receive();
  out->second = std::move(again);
  out->done = true;
}

// The receiver waits first; the value then comes from a blocking-pool thread.
awaitable<void> value_from_another_thread(Outcome* out) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = Channel::make();
  spawn(executor, receive_into(std::make_shared<Channel::Receiver>(std::move(rx)), out));
  co_await testing::wait_until([out] { return out->waiting.load(); });
  auto sender = std::make_shared<Channel::Sender>(std::move(tx));
  auto send_from_pool = [sender] { return sender->send("flushed"); };
  const bool delivered = co_await run_blocking(std::move(send_from_pool));
  out->send_result = delivered;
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
  auto sender = std::make_unique<Channel::Sender>(std::move(tx));
  if (receiver_waits_first) {
    spawn(executor, receive_into(receiver, out));
    co_await testing::wait_until([out] { return out->waiting.load(); });
    sender.reset();
  } else {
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
    auto [tx, rx] = Channel::make();
    { Channel::Receiver gone = std::move(rx); }
    EXPECT_FALSE(tx.send("lost"));
  }
  {
    auto [tx, rx] = Channel::make();
    EXPECT_TRUE(tx.send("kept"));
    EXPECT_FALSE(tx.send("twice"));
  }
}

}  // namespace
}  // namespace velk::rt
