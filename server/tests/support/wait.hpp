#pragma once

#include <chrono>
#include <thread>

namespace velk::testing {

// Polls `done()` every 20 ms until it holds or `deadline` has passed; the result tells which.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace velk::testing
