/*
 * Checks the latch against a real notifier in the orders that matter: notification before the
 * action, action before the notification, and a notifier that goes away first. No runtime is
 * needed, because arming registers directly and the action runs on the calling thread.
 */
#include "serve/shutdown_latch.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace velk::serve {
namespace {

TEST(ShutdownLatchTest, NotificationBeforeTheActionIsRememberedAndRunsItOnce) {
  rt::Notify notify;
  const std::shared_ptr<ShutdownLatch> latch = ShutdownLatch::arm(notify);
  // The waiter is queued by arm() itself, before any task has run.
  EXPECT_EQ(notify.waiting(), 1u);
  EXPECT_FALSE(latch->tripped());
  notify.notify_waiters();
  EXPECT_TRUE(latch->tripped());
  EXPECT_EQ(notify.waiting(), 0u);
  int runs = 0;
  latch->on_trip([&runs] { ++runs; });
  EXPECT_EQ(runs, 1);
  // The waiter left the list at the first notification, so this reaches nobody; the direct trip()
  // then finds no stored action.
  notify.notify_waiters();
  latch->trip();
  EXPECT_EQ(runs, 1);
}

TEST(ShutdownLatchTest, ActionWaitsForTheNotificationAndDisarmDropsIt) {
  rt::Notify notify;
  const std::shared_ptr<ShutdownLatch> latch = ShutdownLatch::arm(notify);
  int runs = 0;
  latch->on_trip([&runs] { ++runs; });
  EXPECT_EQ(runs, 0);
  notify.notify_waiters();
  EXPECT_EQ(runs, 1);

  rt::Notify other;
  const std::shared_ptr<ShutdownLatch> dropped = ShutdownLatch::arm(other);
  dropped->on_trip([&runs] { ++runs; });
  dropped->disarm();
  other.notify_waiters();
  // Disarming drops the action but not the registration, so the trip is still recorded while
  // `runs` stays at 1.
  EXPECT_TRUE(dropped->tripped());
  EXPECT_EQ(runs, 1);
}

TEST(ShutdownLatchTest, NotifierDestroyedFirstLeavesTheLatchUntripped) {
  std::shared_ptr<ShutdownLatch> latch;
  {
    rt::Notify notify;
    latch = ShutdownLatch::arm(notify);
  }
  EXPECT_FALSE(latch->tripped());
  // The destroyed notifier deleted its waiter and with it the second reference to the latch.
  EXPECT_EQ(latch.use_count(), 1);
}

}  // namespace
}  // namespace velk::serve
