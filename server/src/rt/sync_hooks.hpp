#pragma once

#include <cstdint>

// Points where tests hold a timed wait still, to reach orders of events that a scheduler gives
// only rarely. Unset, they cost one atomic load per timed wait.
namespace velk::rt::detail {

using PausePoint = void (*)();

// Called by every timed wait between starting its timer and publishing its waiter; returns the
// previous point. Null: none.
PausePoint set_timed_park_pause(PausePoint pause) noexcept;

// How many timed waits' timers have run out so far, in the whole process.
[[nodiscard]] std::uint64_t timed_wait_expiries() noexcept;

}  // namespace velk::rt::detail
