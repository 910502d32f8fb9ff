#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"

// POST /rebuild-index: a core's full search index thrown away and built afresh from its twig
// files. The window index is not touched, and nothing is written to disk.
namespace velk::http::routes {

// Under the core's write lock for the whole build: drops the resident full index (readers that
// hold the old one keep it), builds a new one with search::full::build_full_index (no permit of the
// build semaphore: an explicit rebuild is not queued behind upkeep), and on success installs it,
// clears fsi_dirty and fsi_stale, and answers 200 {"docs": total docs, "success": true, "terms":
// distinct terms, "trigrams": 0}. The pending full-index documents stay queued. A failed build
// answers 500 {"error": text} and leaves the core without a full index; a core that cannot be
// loaded answers 400 {"error": text}. Locks: resolve_core's; the core (write) across the build.
boost::asio::awaitable<Result<Response>> handle_rebuild_index(RouteInput input);

}  // namespace velk::http::routes
