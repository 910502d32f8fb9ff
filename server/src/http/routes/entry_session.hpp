#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "access/principal.hpp"
#include "app/app_state.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/routes/message_names.hpp"
#include "tenant/core.hpp"

// The session an existing entry belongs to, for the routes that change one entry by its hash
// (deletion, restriction) and must keep a session-scoped agent key inside its own sessions.
namespace velk::http::routes {

// The 400 answer {"error": "INVALID_ENTRY_HASH", "message"} to a route that would store
// `entry_hash` (a deletion, a lifted restriction) when it is not 64 lowercase hexadecimal
// characters (tenant::is_entry_hash): no message of this system has such a hash, and what such a
// route stores is kept for the life of the core. Nothing for a well-formed hash. Pure.
[[nodiscard]] std::optional<Response> refuse_malformed_entry_hash(std::string_view entry_hash);

// The entry-session check of a route that acts on one entry: nothing for a caller without a
// session list (nothing is looked up then) or an empty hash; otherwise
// core_read::find_entry_session and access::require_entry_session with `unreadable`, a refusal
// given as its 403 answer. Fails with core_read::find_entry_session's text.
boost::asio::awaitable<Result<std::optional<Response>>> check_entry_session(
    access::Principal principal, app::AppStateHandle state, std::string core_id,
    std::string entry_hash, access::UnreadableSession unreadable);

}  // namespace velk::http::routes
