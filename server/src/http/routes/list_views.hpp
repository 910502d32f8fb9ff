#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/session_scope.hpp"
#include "base/json.hpp"
#include "core_read/window_lists.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "message/record.hpp"
#include "state/tenant_state.hpp"
#include "tenant/core.hpp"

// The answers of the list views of one core: a session's status and the time and stream views
// (those over the whole history, which read the twig files, are in history_views.hpp). The
// messages come from core_read (window_lists.hpp), which chooses them; nothing here takes a lock,
// reads a file or changes a core. Every answer is a JSON object with sorted keys.
//
// Two sources, two rules for messages that are gone from view. The window routes (/time/window,
// /time/around, /stream/chrono) list only visible window messages: neither deleted nor
// restricted. The views over the whole history read the twig files, where such messages stay;
// core_read/history_rules.hpp says how they show there.
namespace velk::http::routes {

using core_read::WindowRefs;

// ---- Building blocks ----

// One object {content, entryHash, sessionId, timestamp, twigId, twigPos, type} per message, in
// input order.
[[nodiscard]] json::Value window_message_json(std::span<const tenant::WindowMessage* const> list);

// window_message_json with "sourceId" added to each: list.source_ids' one for the message, else
// null. `list` is a stream_chrono list, which has one source id per message.
[[nodiscard]] json::Value message_list_json(const core_read::WindowList& list);

// The window filter of a request: the caller's scope and "sessionId" when present and not empty.
[[nodiscard]] core_read::WindowFilter window_filter(const access::SessionScope& scope,
                                                    const message::QueryMap& query);

// ---- Answers ----

// The window routes' session gate, to pass before any other parameter or the core is read: a
// session-scoped key must name one of its sessions in "sessionId", else 403 {"error":
// "PERMISSION_DENIED", "hint": "session-scoped keys must pass an allowed sessionId parameter",
// "reason": "session_not_allowed"}. None when the request may go on.
[[nodiscard]] std::optional<message::Response> window_session_gate(
    const access::SessionScope& scope, const message::QueryMap& query);

// GET /time/window and GET /time/around: 200 {count, messages} of the list, as
// window_message_json.
[[nodiscard]] message::Response window_list_answer(const core_read::WindowList& list);

// GET /stream/chrono: 200 {count, messages} of the list, as message_list_json.
[[nodiscard]] message::Response stream_chrono_answer(const core_read::WindowList& list);

// GET /session/status: 200 {createdAt, endedAt, lastActivity, messageCount, sessionId} of the
// session record `info` of `session` (absent ones null), else 404 {"error": "Session not
// found"}.
[[nodiscard]] message::Response session_status_answer(std::string_view session,
                                                      const std::optional<SessionInfo>& info);

}  // namespace velk::http::routes
