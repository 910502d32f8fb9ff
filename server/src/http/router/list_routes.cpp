#include "http/router/list_routes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/router/read_view.hpp"
#include "http/routes/history_views.hpp"
#include "http/routes/list_views.hpp"

namespace velk::http::router {
namespace {

using message::Response;

// The registry's read lock is let go as soon as the core's is held: a whole-history read must
// not stall every core load and eviction behind it. The handle keeps the core alive.
boost::asio::awaitable<Result<ReadView>> hold_core(app::AppStateHandle state, std::string core_id) {
  Result<ReadView> view = co_await read_view_core(std::move(state), std::move(core_id));
  if (view) view->registry.reset();
  co_return view;
}

// The history of the core, taken under its read lock, which is let go before the answer reads
// the files.
boost::asio::awaitable<Result<routes::History>> history_of(app::AppStateHandle state,
                                                           std::string core_id) {
  Result<ReadView> view = co_await hold_core(std::move(state), std::move(core_id));
  if (!view) co_return fail(std::move(view.error()));
  routes::History history = co_await routes::take_history(&*view->core);
  co_return history;
}

}  // namespace

boost::asio::awaitable<Result<Response>> message_by_index_route(RouteInput input) {
  Result<routes::History> history = co_await history_of(input.state, input.core_id);
  if (!history) co_return fail(std::move(history.error()));
  Result<Response> answer = co_await routes::message_by_index_answer(
      std::move(*history), input.principal.allowed_sessions(), std::move(input.query));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> timeline_route(RouteInput input) {
  Result<routes::History> history = co_await history_of(input.state, input.core_id);
  if (!history) co_return fail(std::move(history.error()));
  Result<Response> answer = co_await routes::timeline_answer(
      std::move(*history), input.principal.allowed_sessions(), std::move(input.query));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> session_tail_route(RouteInput input) {
  Result<routes::History> history = co_await history_of(input.state, input.core_id);
  if (!history) co_return fail(std::move(history.error()));
  Result<Response> answer =
      co_await routes::session_tail_answer(std::move(*history), std::move(input.query));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> session_boundary_last_route(RouteInput input) {
  Result<routes::History> history = co_await history_of(input.state, input.core_id);
  if (!history) co_return fail(std::move(history.error()));
  Result<Response> answer =
      co_await routes::session_boundary_answer(std::move(*history), std::move(input.query));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> session_status_route(RouteInput input) {
  Result<ReadView> view = co_await hold_core(input.state, input.core_id);
  if (!view) co_return fail(std::move(view.error()));
  co_return routes::session_status_answer(view->core->state, input.query);
}

boost::asio::awaitable<Result<Response>> time_window_route(RouteInput input) {
  const routes::Allowed allowed = input.principal.allowed_sessions();
  if (std::optional<Response> refused = routes::window_session_gate(allowed, input.query)) {
    co_return std::move(*refused);
  }
  Result<ReadView> view = co_await hold_core(input.state, input.core_id);
  if (!view) co_return fail(std::move(view.error()));
  co_return routes::time_window_answer(*view->core, allowed, input.query);
}

boost::asio::awaitable<Result<Response>> time_around_route(RouteInput input) {
  const routes::Allowed allowed = input.principal.allowed_sessions();
  if (std::optional<Response> refused = routes::window_session_gate(allowed, input.query)) {
    co_return std::move(*refused);
  }
  Result<ReadView> view = co_await hold_core(input.state, input.core_id);
  if (!view) co_return fail(std::move(view.error()));
  co_return routes::time_around_answer(*view->core, allowed, input.query);
}

boost::asio::awaitable<Result<Response>> stream_chrono_route(RouteInput input) {
  const routes::Allowed allowed = input.principal.allowed_sessions();
  if (std::optional<Response> refused = routes::window_session_gate(allowed, input.query)) {
    co_return std::move(*refused);
  }
  Result<ReadView> view = co_await hold_core(input.state, input.core_id);
  if (!view) co_return fail(std::move(view.error()));
  co_return routes::stream_chrono_answer(*view->core, allowed, input.query);
}

}  // namespace velk::http::router
