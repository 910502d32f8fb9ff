#include "http/router/list_routes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/list_views/history_views.hpp"
#include "http/list_views/list_views.hpp"
#include "http/router/read_view.hpp"
#include "message_load/load.hpp"

namespace velk::http::router {
namespace {

using handlers::Response;

// The registry's read lock is let go as soon as the core's is held: a whole-history read must
// not stall every core load and eviction behind it. The handle keeps the core alive.
boost::asio::awaitable<Result<ReadView>> hold_core(app::AppStateHandle state, std::string core_id) {
  Result<ReadView> view = co_await read_view_core(std::move(state), std::move(core_id));
  if (view) view->registry.reset();
  co_return view;
}

// Every message of the core's twig files, deleted ones marked. The caller holds the core's
// read lock, which keeps deleted_entries in step with the files read.
boost::asio::awaitable<std::vector<message::LoadedMessage>> load_history(const tenant::Core* core) {
  Result<std::vector<message::LoadedMessage>> loaded =
      co_await message::load_messages(core->paths.twigs);
  std::vector<message::LoadedMessage> messages;
  if (loaded) messages = std::move(*loaded);
  list_views::mark_deleted(messages, core->state.deleted_entries);
  co_return messages;
}

}  // namespace

boost::asio::awaitable<Result<Response>> message_by_index_route(RouteInput input) {
  Result<ReadView> view = co_await hold_core(input.state, input.core_id);
  if (!view) co_return fail(std::move(view.error()));
  const std::vector<message::LoadedMessage> messages = co_await load_history(&*view->core);
  co_return list_views::message_by_index_answer(messages, input.principal.allowed_sessions(),
                                                input.query);
}

// The core's lock is held only while the history is taken: the answer is read and sent after.
boost::asio::awaitable<Result<Response>> timeline_route(RouteInput input) {
  list_views::History history;
  {
    Result<ReadView> view = co_await hold_core(input.state, input.core_id);
    if (!view) co_return fail(std::move(view.error()));
    history = co_await list_views::take_history(&*view->core);
  }
  Result<Response> answer = co_await list_views::timeline_answer(
      std::move(history), input.principal.allowed_sessions(), std::move(input.query));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> session_tail_route(RouteInput input) {
  list_views::History history;
  {
    Result<ReadView> view = co_await hold_core(input.state, input.core_id);
    if (!view) co_return fail(std::move(view.error()));
    history = co_await list_views::take_history(&*view->core);
  }
  Result<Response> answer =
      co_await list_views::session_tail_answer(std::move(history), std::move(input.query));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> session_boundary_last_route(RouteInput input) {
  Result<ReadView> view = co_await hold_core(input.state, input.core_id);
  if (!view) co_return fail(std::move(view.error()));
  const std::vector<message::LoadedMessage> messages = co_await load_history(&*view->core);
  co_return list_views::session_boundary_answer(messages, input.query);
}

boost::asio::awaitable<Result<Response>> session_status_route(RouteInput input) {
  Result<ReadView> view = co_await hold_core(input.state, input.core_id);
  if (!view) co_return fail(std::move(view.error()));
  co_return list_views::session_status_answer(view->core->state, input.query);
}

boost::asio::awaitable<Result<Response>> time_window_route(RouteInput input) {
  const list_views::Allowed allowed = input.principal.allowed_sessions();
  if (std::optional<Response> refused = list_views::window_session_gate(allowed, input.query)) {
    co_return std::move(*refused);
  }
  Result<ReadView> view = co_await hold_core(input.state, input.core_id);
  if (!view) co_return fail(std::move(view.error()));
  co_return list_views::time_window_answer(*view->core, allowed, input.query);
}

boost::asio::awaitable<Result<Response>> time_around_route(RouteInput input) {
  const list_views::Allowed allowed = input.principal.allowed_sessions();
  if (std::optional<Response> refused = list_views::window_session_gate(allowed, input.query)) {
    co_return std::move(*refused);
  }
  Result<ReadView> view = co_await hold_core(input.state, input.core_id);
  if (!view) co_return fail(std::move(view.error()));
  co_return list_views::time_around_answer(*view->core, allowed, input.query);
}

boost::asio::awaitable<Result<Response>> stream_chrono_route(RouteInput input) {
  const list_views::Allowed allowed = input.principal.allowed_sessions();
  if (std::optional<Response> refused = list_views::window_session_gate(allowed, input.query)) {
    co_return std::move(*refused);
  }
  Result<ReadView> view = co_await hold_core(input.state, input.core_id);
  if (!view) co_return fail(std::move(view.error()));
  co_return list_views::stream_chrono_answer(*view->core, allowed, input.query);
}

}  // namespace velk::http::router
