#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "message/record.hpp"
#include "state/tenant_state.hpp"
#include "tenant/core.hpp"

// The list views of one core: a session's status and the time and stream views (those over the
// whole history, which read the twig files, are in history_views.hpp). Each answer is built here
// from the core the caller holds read-locked, so nothing here takes a lock, reads a file or
// changes the core. Every answer is a JSON object with sorted keys.
//
// Two sources, two rules for messages that are gone from view. The window routes (/time/window,
// /time/around, /stream/chrono) list only visible window messages: neither deleted nor
// restricted. The views over the whole history read the twig files, where such messages stay:
// restricted ones show as they are; deleted ones (the state's deleted_entries) show in
// /message/by-index and /timeline as "deleted": true with empty content, keeping every position
// and count, and are left out of /session/tail and /session/boundary/last.
//
// Timestamps are compared as texts, byte by byte: nothing is parsed as a date.
namespace velk::http::routes {

// A session-scoped key's allowed sessions; none for every other caller.
using Allowed = std::optional<std::vector<std::string>>;
// Window messages of a core, in the order wanted; they point into the window of the core the
// caller holds locked.
using WindowRefs = std::vector<const tenant::WindowMessage*>;

// ---- Building blocks ----

// The window messages that are neither deleted nor restricted, whose sessionId is in `allowed`
// when given (an empty list admits none) and equals `session` when given; in window order.
[[nodiscard]] WindowRefs visible_window_messages(const tenant::Window& window,
                                                 const Allowed& allowed,
                                                 std::optional<std::string_view> session);

// visible_window_messages, also with from <= timestamp when `from` is not empty and
// timestamp <= to when `to` is not empty (both bounds inclusive, compared as texts).
[[nodiscard]] WindowRefs window_messages_in_range(const tenant::Window& window,
                                                  std::string_view from, std::string_view to,
                                                  const Allowed& allowed,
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

// One object {content, entryHash, sessionId, timestamp, twigId, twigPos, type} per message, in
// input order.
[[nodiscard]] json::Value window_message_json(std::span<const tenant::WindowMessage* const> list);

// window_message_json with "sourceId" added to each: the one core.source_id_for_entry gives
// for the message's entry hash, else null. `core` is the core the messages belong to.
[[nodiscard]] json::Value message_list_json(std::span<const tenant::WindowMessage* const> list,
                                            const tenant::Core& core);

// Keeps exactly the messages whose sessionId is one of `allowed` (exact comparison), in their
// order; an empty list keeps none.
void retain_allowed_sessions(std::vector<velk::message::LoadedMessage>& messages,
                             const std::vector<std::string>& allowed);

// Marks the messages whose entry hash is in `deleted_entries` deleted and empties their content.
void mark_deleted(std::vector<velk::message::LoadedMessage>& messages,
                  const std::vector<std::string>& deleted_entries);

// ---- Answers ----

// The window routes' session gate, to pass before any other parameter or the core is read: a
// session-scoped key must name one of its sessions in "sessionId", else 403 {"error":
// "PERMISSION_DENIED", "hint": "session-scoped keys must pass an allowed sessionId parameter",
// "reason": "session_not_allowed"}. None when the request may go on.
[[nodiscard]] std::optional<message::Response> window_session_gate(const Allowed& allowed,
                                                                   const message::QueryMap& query);

// GET /time/window: 200 {count, messages} of window_messages_in_range with "from" and "to" and
// the session filter ("sessionId" when present and not empty), as window_message_json.
[[nodiscard]] message::Response time_window_answer(const tenant::Core& core, const Allowed& allowed,
                                                   const message::QueryMap& query);

// GET /time/around: the visible messages (as for /time/window, without bounds) cut by
// around_slice at "timestamp" with "before" and "after" (each 5 by default).
[[nodiscard]] message::Response time_around_answer(const tenant::Core& core, const Allowed& allowed,
                                                   const message::QueryMap& query);

// GET /stream/chrono: the visible messages by timestamp, greatest first (a stable sort, so equal
// timestamps keep window order), the first "limit" (100 by default), as message_list_json.
[[nodiscard]] message::Response stream_chrono_answer(const tenant::Core& core,
                                                     const Allowed& allowed,
                                                     const message::QueryMap& query);

// GET /session/status: 200 {createdAt, endedAt, lastActivity, messageCount, sessionId} of the
// first session record named "sessionId" (absent ones null), else 404 {"error": "Session not
// found"}.
[[nodiscard]] message::Response session_status_answer(const TenantState& state,
                                                      const message::QueryMap& query);

}  // namespace velk::http::routes
