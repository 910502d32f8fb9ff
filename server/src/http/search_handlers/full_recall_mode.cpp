#include "http/search_handlers/full_recall_mode.hpp"

namespace velk::http::handlers {

// This build answers the full-history mode with an error until the full-index claim is in.
boost::asio::awaitable<Result<search::engine::RecallResponse>> recall_full_history(
    AllowedSessions, app::AppStateHandle, std::string, tenant::CoreHandle, RecallQuery) {
  co_return fail("full-history recall is not available in this build");
}

}  // namespace velk::http::handlers
