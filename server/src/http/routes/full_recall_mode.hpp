#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/recall.hpp"
#include "search/window/engine.hpp"
#include "tenant/core.hpp"

// The full-history mode of a recall (query "full" equal to "true"): the one place where
// handle_recall hands over to the core's full search index.
namespace velk::http::routes {

// The recall of `query` over every message of `core` (resolved by the caller for `core_id`):
// the full index made resident, searched with the messages of sessions `allowed` refuses left
// out before scoring, and the resident full indexes of the process trimmed afterwards. The
// answer before the handler's own session filter; a failure's text is answered 500.
boost::asio::awaitable<Result<search::window::RecallResponse>> recall_full_history(
    access::SessionScope allowed, app::AppStateHandle state, std::string core_id,
    tenant::CoreHandle core, RecallQuery query);

}  // namespace velk::http::routes
