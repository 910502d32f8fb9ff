#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "access/principal.hpp"
#include "app/app_state.hpp"
#include "base/result.hpp"
#include "core_write/restrict.hpp"
#include "http/message/http_message.hpp"
#include "http/routes/message_names.hpp"
#include "tenant/core.hpp"

// The session an existing entry belongs to, for the routes that change one entry by its hash
// (deletion, restriction) and must keep a session-scoped agent key inside its own sessions.
namespace velk::http::routes {

// What a window record tells about the entry's session.
using core_write::window_entry_session;

// The entry's session: from the window, else from the twig line at the core's known position of
// the hash (its "sessionId" must be a non-empty string, else kUnresolvable; an unreadable line is
// kUnresolvable), else from twig::scan_entries (a failed scan or an empty session is
// kUnresolvable; no line is kNowhere). The core is the resident one, else loaded with
// tenant::get_or_load_core, whose failure text is returned. The twig files are read with no lock
// held. Locks: `tenants` (read, released), then those of get_or_load_core; the core (read) only
// while the window and the position table are read.
boost::asio::awaitable<Result<access::EntrySession>> find_entry_session(app::AppStateHandle state,
                                                                        std::string core_id,
                                                                        std::string entry_hash);

// The 400 answer {"error": "INVALID_ENTRY_HASH", "message"} to a route that would store
// `entry_hash` (a deletion, a lifted restriction) when it is not 64 lowercase hexadecimal
// characters (tenant::is_entry_hash): no message of this system has such a hash, and what such a
// route stores is kept for the life of the core. Nothing for a well-formed hash. Pure.
[[nodiscard]] std::optional<Response> refuse_malformed_entry_hash(std::string_view entry_hash);

// The entry-session check of a route that acts on one entry: nothing for a caller without a
// session list (nothing is looked up then) or an empty hash; otherwise find_entry_session and
// access::require_entry_session with `unreadable`, a refusal given as its 403 answer. Fails with
// find_entry_session's text.
boost::asio::awaitable<Result<std::optional<Response>>> check_entry_session(
    access::Principal principal, app::AppStateHandle state, std::string core_id,
    std::string entry_hash, access::UnreadableSession unreadable);

}  // namespace velk::http::routes
