#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "rt/sync.hpp"

// AppState::shutdown wakes only the tasks that wait at the moment it is notified. The server
// cannot wait on it before it is bound, and a Ctrl+C or a shutdown request in that gap must
// still stop it: the latch registers on the notifier as soon as the state exists and remembers
// the first notification until the server is there to hear it.
namespace velk::serve {

class ShutdownLatch : public std::enable_shared_from_this<ShutdownLatch> {
 public:
  // A latch registered on `notify` before this returns: the next notify_waiters() trips it.
  // `notify` may be destroyed first; the latch then never trips.
  [[nodiscard]] static std::shared_ptr<ShutdownLatch> arm(rt::Notify& notify);

  // Runs `action` once, at once when the latch has tripped, otherwise on the notifying thread at
  // the trip (so it must not block). Replaces an earlier action that has not run.
  void on_trip(std::function<void()> action);
  // Drops the action that has not run yet.
  void disarm();
  [[nodiscard]] bool tripped() const;
  // Trips the latch as the notification does; later calls change nothing.
  void trip();

  ShutdownLatch() = default;
  ShutdownLatch(const ShutdownLatch&) = delete;
  ShutdownLatch& operator=(const ShutdownLatch&) = delete;

 private:
  mutable std::mutex mutex_;
  bool tripped_ = false;
  std::function<void()> action_;
};

}  // namespace velk::serve
