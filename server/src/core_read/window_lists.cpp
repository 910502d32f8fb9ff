/*
 * Picks messages out of a core's window by session, time and visibility, and returns them as
 * pointers into that window together with a handle that keeps it alive. The coroutines hold the
 * core first, then run the plain functions on its window, and pass on the error text when the core
 * cannot be held. One filter loop serves every list; slicing and sorting come after it, so counts
 * and limits apply to visible messages only.
 */
#include "core_read/window_lists.hpp"

#include <algorithm>
#include <utility>

#include "core_read/held_core.hpp"

namespace velk::core_read {
namespace {

// The take of `limit` from `size` elements, as a count that fits the list.
std::size_t first(std::uint64_t limit, std::size_t size) {
  // Compared in 64 bits before the cast, so a huge limit becomes the list's size and is never cut
  // down to a wrong small number.
  return limit < size ? static_cast<std::size_t>(limit) : size;
}

std::optional<std::string_view> session_of(const WindowFilter& filter) {
  if (!filter.session) return std::nullopt;
  // A view into the filter's own string, so the filter must outlive its use.
  return std::string_view(*filter.session);
}

}  // namespace

WindowRefs visible_window_messages(const tenant::Window& window, const access::SessionScope& scope,
                                   std::optional<std::string_view> session) {
  return window_messages_in_range(window, {}, {}, scope, session);
}

// Both bounds are inclusive and an empty one is off. They compare as text, where a longer string
// sorts after its own prefix: a message stamped "10:00:05" passes a `from` of "10:00" but fails a
// `to` of "10:00".
WindowRefs window_messages_in_range(const tenant::Window& window, std::string_view from,
                                    std::string_view to, const access::SessionScope& scope,
                                    std::optional<std::string_view> session) {
  WindowRefs out;
  for (const tenant::WindowMessage& message : window) {
    if (message.deleted || message.restricted) continue;
    if (!scope.admits(message.session_id)) continue;
    if (session && message.session_id != *session) continue;
    if (!from.empty() && std::string_view(message.timestamp) < from) continue;
    if (!to.empty() && std::string_view(message.timestamp) > to) continue;
    out.push_back(&message);
  }
  return out;
}

// The anchor is the first message in list order at or after `timestamp`, and it counts towards
// `after`: with 10 messages, anchor 4, before 2 and after 3, the slice is 2 to 7, end excluded. An
// empty timestamp anchors at 0; one later than every message anchors at the end, leaving only the
// `before` part.
Slice around_slice(const WindowRefs& list, std::string_view timestamp, std::uint64_t before,
                   std::uint64_t after) {
  const std::size_t n = list.size();
  std::size_t anchor = 0;
  if (!timestamp.empty()) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto* message) {
      return std::string_view(message->timestamp) >= timestamp;
    });
    anchor = static_cast<std::size_t>(found - list.begin());
  }
  // Testing first keeps the unsigned subtraction from wrapping when fewer than `before` messages
  // precede the anchor.
  const std::size_t begin = before >= anchor ? 0 : anchor - static_cast<std::size_t>(before);
  const std::size_t end = anchor + first(after, n - anchor);
  return Slice{.begin = begin, .end = end};
}

boost::asio::awaitable<Result<WindowList>> time_window(app::AppStateHandle state,
                                                       std::string core_id, WindowFilter filter,
                                                       std::string from, std::string to) {
  Result<HeldCore> held =
      co_await hold_core(std::move(state), std::move(core_id), RegistryHold::kReleased);
  if (!held) co_return fail(std::move(held.error()));
  // The pointers are taken from this handle's window, so they stay good after the core is let go
  // on return.
  WindowList out{.window = held->core->messages.window};
  out.messages = window_messages_in_range(*out.window, from, to, filter.scope, session_of(filter));
  co_return out;
}

boost::asio::awaitable<Result<WindowList>> time_around(app::AppStateHandle state,
                                                       std::string core_id, WindowFilter filter,
                                                       std::string timestamp, std::uint64_t before,
                                                       std::uint64_t after) {
  Result<HeldCore> held =
      co_await hold_core(std::move(state), std::move(core_id), RegistryHold::kReleased);
  if (!held) co_return fail(std::move(held.error()));
  WindowList out{.window = held->core->messages.window};
  WindowRefs visible = visible_window_messages(*out.window, filter.scope, session_of(filter));
  const Slice slice = around_slice(visible, timestamp, before, after);
  out.messages.assign(visible.begin() + static_cast<std::ptrdiff_t>(slice.begin),
                      visible.begin() + static_cast<std::ptrdiff_t>(slice.end));
  co_return out;
}

WindowList stream_chrono_of(const tenant::Core& core, const WindowFilter& filter,
                            std::uint64_t limit) {
  WindowList out{.window = core.messages.window};
  out.messages = visible_window_messages(*out.window, filter.scope, session_of(filter));
  // Newest first, with equal timestamps left in window order. Sorting must precede the cut below,
  // or the limit would keep the first messages of the window instead of the newest.
  std::stable_sort(out.messages.begin(), out.messages.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->timestamp) > std::string_view(b->timestamp);
  });
  out.messages.resize(first(limit, out.messages.size()));
  out.source_ids.reserve(out.messages.size());
  for (const tenant::WindowMessage* message : out.messages) {
    // Looked up after the cut, for kept messages only, so that source_ids[i] belongs to
    // messages[i].
    out.source_ids.push_back(core.source_id_for_entry(message->entry_hash));
  }
  return out;
}

boost::asio::awaitable<Result<WindowList>> stream_chrono(app::AppStateHandle state,
                                                         std::string core_id, WindowFilter filter,
                                                         std::uint64_t limit) {
  Result<HeldCore> held =
      co_await hold_core(std::move(state), std::move(core_id), RegistryHold::kReleased);
  if (!held) co_return fail(std::move(held.error()));
  co_return stream_chrono_of(*held->core, filter, limit);
}

}  // namespace velk::core_read
