#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"
#include "state/records.hpp"

// Manual checkpoints (POST /checkpoint): a marker of a session's message count with whatever
// snapshot the agent keeps beside it, appended to the core's state and written to "state.json"
// at once. Unlike the automatic checkpoints of the append path these are never de-duplicated
// and make no WAL entry.
namespace velk::http::routes {

// The checkpoint of a request body (an object; only "type" and "snapshot" are read): type the
// body's "type" when it is a string, else "session"; snapshot the body's "snapshot" as given
// when present (null stays null), else {}; the other fields as passed. Pure.
[[nodiscard]] Checkpoint checkpoint_from_body(std::string session_id, const json::Value& body,
                                              std::uint64_t message_count, std::string timestamp);

// POST /checkpoint. "sessionId" and "content" must be strings (400 {"error": "sessionId
// required"} / {"error": "content required (string)"}, before the core is loaded; the content is
// never stored). core_write::write_checkpoint of checkpoint_from_body; answers 200
// {"messageCount", "sessionId", "success": true} also when the state file could not be written
// (the next persist of the core writes it). A core that cannot be loaded answers 400 {"error":
// text}. Locks: those of core_write::write_checkpoint.
boost::asio::awaitable<Result<Response>> handle_checkpoint(RouteInput input);

}  // namespace velk::http::routes
