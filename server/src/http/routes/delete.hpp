#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "access/principal.hpp"
#include "app/app_state.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"

// Deleting one message (DELETE /delete): the request read and answered; the tombstone is
// core_write/delete.hpp's.
namespace velk::http::routes {

// DELETE /delete with the query's "entryHash" (absent: 400 {"error": "entryHash required"}; not
// 64 lowercase hexadecimal characters, the empty text included: refuse_malformed_entry_hash's
// 400, with nothing stored): core_write::delete_entry. A well-formed hash of no stored message is
// deleted like any other. Answers 200 {"deletedFromIndex": true,
// "durable": true, "entryHash", "success": true, "worm": true}; a failed WAL append 500
// {"detail", "error": "DELETE_PERSIST_FAILED", "persistDegraded": true}, with nothing applied.
// A core that cannot be loaded answers 400 {"error": text}. Locks: those of
// core_write::delete_entry.
boost::asio::awaitable<Response> handle_delete(app::AppStateHandle state, std::string core_id,
                                               QueryMap query);

// The route: handle_delete's two 400 answers first, then for a session-scoped agent key the
// entry-session check (check_entry_session) on the query's "entryHash", whose refusal is the
// answer, then handle_delete.
// Fails only with the check's text (the core could not be obtained).
boost::asio::awaitable<Result<Response>> delete_route(RouteInput input);

}  // namespace velk::http::routes
