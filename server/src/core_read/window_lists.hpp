#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "core_read/reads.hpp"
#include "tenant/core.hpp"

// The time and stream views over a core's window: which window messages GET /time/window,
// /time/around and /stream/chrono list. Only visible messages are listed, neither deleted nor
// restricted, and only those of the caller's sessions. Timestamps are compared as texts, byte by
// byte: nothing is parsed as a date.
namespace velk::core_read {

// Window messages of a core, in the order wanted; they point into the window they were taken
// from, which the caller keeps.
using WindowRefs = std::vector<const tenant::WindowMessage*>;

// ---- Building blocks (pure) ----

// The window messages that are neither deleted nor restricted, whose sessionId `scope` admits
// and equals `session` when given; in window order.
[[nodiscard]] WindowRefs visible_window_messages(const tenant::Window& window,
                                                 const access::SessionScope& scope,
                                                 std::optional<std::string_view> session);

// visible_window_messages, also with from <= timestamp when `from` is not empty and
// timestamp <= to when `to` is not empty (both bounds inclusive, compared as texts).
[[nodiscard]] WindowRefs window_messages_in_range(const tenant::Window& window,
                                                  std::string_view from, std::string_view to,
                                                  const access::SessionScope& scope,
                                                  std::optional<std::string_view> session);

// The part [begin, end) of a list of `size` messages around an anchor: the anchor is the first
// message whose timestamp is >= `timestamp` (the end when none is; the first with an empty
// `timestamp`); at most `before` messages precede it, and at most `after` messages follow from
// it, the anchor included. No bound overflows, whatever the numbers.
struct Slice {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Slice&, const Slice&) = default;
};
[[nodiscard]] Slice around_slice(const WindowRefs& list, std::string_view timestamp,
                                 std::uint64_t before, std::uint64_t after);

// ---- Reads ----

// What the caller's filter of a window view holds besides its scope.
struct WindowFilter {
  access::SessionScope scope = {};
  std::optional<std::string> session = std::nullopt;  // one session only, when given
};

// The messages a window view lists, valid without any lock: `messages` point into `window`, the
// core's window as it stood under the core's read lock (copy-on-write, so no later write changes
// it). `source_ids` is filled by stream_chrono only, one per message.
struct WindowList {
  tenant::WindowSnapshot window;
  WindowRefs messages = {};
  std::vector<std::optional<std::string>> source_ids = {};
};

// Each read below gets the core `core_id` and reads its window under the core's read lock; a
// core that cannot be got or loaded fails with the load's text. Locks: `tenants` (read,
// released once the core is held), the core (read).

// GET /time/window: window_messages_in_range with `from` and `to`.
boost::asio::awaitable<Result<WindowList>> time_window(app::AppStateHandle state,
                                                       std::string core_id, WindowFilter filter,
                                                       std::string from, std::string to);

// GET /time/around: the visible messages cut by around_slice at `timestamp`.
boost::asio::awaitable<Result<WindowList>> time_around(app::AppStateHandle state,
                                                       std::string core_id, WindowFilter filter,
                                                       std::string timestamp, std::uint64_t before,
                                                       std::uint64_t after);

// GET /stream/chrono: the visible messages by timestamp, greatest first (a stable sort, so equal
// timestamps keep window order), the first `limit`, each with the source id the core's tables
// give for its entry hash. stream_chrono_of reads `core`, which the caller holds locked.
[[nodiscard]] WindowList stream_chrono_of(const tenant::Core& core, const WindowFilter& filter,
                                          std::uint64_t limit);
boost::asio::awaitable<Result<WindowList>> stream_chrono(app::AppStateHandle state,
                                                         std::string core_id, WindowFilter filter,
                                                         std::uint64_t limit);

}  // namespace velk::core_read
