#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "access/principal.hpp"
#include "app/app_state.hpp"
#include "base/result.hpp"

// The session an existing entry belongs to, for the writes that change one entry by its hash
// (deletion, restriction) and must keep a session-scoped agent key inside its own sessions.
namespace velk::core_read {

// The entry's session: from the window (tenant::window_entry_session), else from the twig line
// at the core's known position of the hash (its "sessionId" must be a non-empty string, else
// kUnresolvable; an unreadable line is kUnresolvable), else from twig::scan_entries (a failed
// scan or an empty session is kUnresolvable; no line is kNowhere). The core is got through
// tenant::resident_or_load, whose failure text is returned. The twig files are read with no lock
// held. Locks: those of resident_or_load (the registry released); the core (read) only while the
// window and the position table are read.
boost::asio::awaitable<Result<access::EntrySession>> find_entry_session(app::AppStateHandle state,
                                                                        std::string core_id,
                                                                        std::string entry_hash);

}  // namespace velk::core_read
