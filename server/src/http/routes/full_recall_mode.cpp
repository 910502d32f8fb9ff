/*
 * Hands a recall over to the full-history search: it repacks the query and the caller's allowed
 * sessions into the search's own query type and returns that search's result unchanged.
 */
#include "http/routes/full_recall_mode.hpp"

#include <utility>

#include "http/routes/message_names.hpp"
#include "tenant/full_recall.hpp"

namespace velk::http::routes {

boost::asio::awaitable<Result<search::window::RecallResponse>> recall_full_history(
    access::SessionScope allowed, app::AppStateHandle state, std::string core_id,
    tenant::CoreHandle core, RecallQuery query) {
  tenant::FullRecallQuery full{.query = std::move(query.query),
                               .session_id = std::move(query.session_id),
                               .type = std::move(query.type),
                               .limit = query.limit,
                               .from = query.from,
                               .to = query.to,
                               .allowed_sessions = std::move(allowed.sessions)};
  // `state` is not moved away: its handle stays in this coroutine's frame, and so holds the state
  // until the awaited search ends.
  co_return co_await tenant::full_recall_answer(state->tenants, std::move(core), std::move(core_id),
                                                std::move(full));
}

}  // namespace velk::http::routes
