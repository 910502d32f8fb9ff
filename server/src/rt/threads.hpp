#pragma once

namespace velk::rt {

// True on a task thread or a blocking-pool thread of any Runtime: a thread that must never block
// on something that only a runtime's tasks or blocking work can finish.
[[nodiscard]] bool on_runtime_thread() noexcept;

}  // namespace velk::rt
