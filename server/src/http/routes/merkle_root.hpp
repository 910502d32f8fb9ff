#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"

// GET /merkle/root: the core's Merkle root over every entry hash of its twig files, brought up
// to date on demand. Log target velk_core::http::handlers.
namespace velk::http::routes {

// 200 {"dirty": _merkleDirty, "leafCount": _merkleLeafCount, "merkleRoot": the root or null} as
// they are once the handler's work is done. A stale root is recomputed (merkle::
// recompute_async, no core lock held) only while no write of the core is in flight, since a
// write counts itself before its commit, so a recomputation beside it could miss its line; the
// result is stored only when neither the confirmed count nor the in-flight count changed
// meanwhile, and then written to "state.json" at once through
// maintenance::write_state_unless_changed (a core changed before the rename is left state-dirty
// for the debounced persistence instead; a failed write counts persist_failures_total and logs
// the warning "[Velk] persist_state failed: {error}"; the answer is not affected). Otherwise, and
// when the job fails, the stored root, count and dirty mark stay as they were. A core that cannot
// be got or loaded answers 400 {"error": text}. Locks: `tenants` (read, released); the core (read,
// then write, released before the job and again before the state write, then read).
boost::asio::awaitable<Result<Response>> handle_merkle_root(RouteInput input);

}  // namespace velk::http::routes
