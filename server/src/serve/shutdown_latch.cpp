#include "serve/shutdown_latch.hpp"

#include <utility>

#include "rt/wait_list.hpp"

namespace velk::serve {
namespace {

// A waiter queued directly on the notifier, so that the registration is complete before arm()
// returns (a task spawned to wait might not have reached its wait yet). The notifier's list owns
// it and deletes it after waking it, or unwoken when the notifier goes away.
class LatchWaiter final : public rt::detail::Waiter {
 public:
  explicit LatchWaiter(std::shared_ptr<ShutdownLatch> latch) : latch_(std::move(latch)) {}
  void wake() override { latch_->trip(); }

 private:
  std::shared_ptr<ShutdownLatch> latch_;
};

}  // namespace

std::shared_ptr<ShutdownLatch> ShutdownLatch::arm(rt::Notify& notify) {
  auto latch = std::make_shared<ShutdownLatch>();
  notify.admit(new LatchWaiter(latch));
  return latch;
}

void ShutdownLatch::on_trip(std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    if (!tripped_) {
      action_ = std::move(action);
      return;
    }
  }
  action();
}

void ShutdownLatch::disarm() {
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(action_);
  action_ = nullptr;
}

bool ShutdownLatch::tripped() const {
  std::lock_guard lock(mutex_);
  return tripped_;
}

void ShutdownLatch::trip() {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    tripped_ = true;
    action = std::move(action_);
    action_ = nullptr;
  }
  if (action) action();
}

}  // namespace velk::serve
