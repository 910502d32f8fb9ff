#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "http/message/http_message.hpp"
#include "state/records.hpp"

// Manual checkpoints (POST /checkpoint): a marker of a session's message count with whatever
// snapshot the agent keeps beside it, appended to the core's state and written to "state.json"
// at once. Unlike the automatic checkpoints of the append path these are never de-duplicated
// and make no WAL entry.
namespace velk::http::handlers {

// The checkpoint of a request body (an object; only "type" and "snapshot" are read): type the
// body's "type" when it is a string, else "session"; snapshot the body's "snapshot" as given
// when present (null stays null), else {}; the other fields as passed. Pure.
[[nodiscard]] Checkpoint checkpoint_from_body(std::string session_id, const json::Value& body,
                                              std::uint64_t message_count, std::string timestamp);

// POST /checkpoint. "sessionId" and "content" must be strings (400 {"error": "sessionId
// required"} / {"error": "content required (string)"}, before the core is loaded; the content is
// never stored). Under the core's write lock: messageCount of the named session (0 for an unknown
// one, which is not refused), push_checkpoint (newest 100 kept), then persist_state awaited
// under the lock. A failed write adds to persist_failures_total, logs "[Velk] persist_state
// failed: {}" and sets state_dirty and last_activity_ms, so the next persist of the core writes
// the checkpoint; the answer is the same 200 {"messageCount", "sessionId", "success": true}
// either way. A core that cannot be loaded answers 400 {"error": text}. Locks: those of
// tenant::lock_live_core; the core (write) across the state file write.
boost::asio::awaitable<Response> handle_checkpoint(app::AppStateHandle state, std::string core_id,
                                                   json::Value body);

}  // namespace velk::http::handlers
