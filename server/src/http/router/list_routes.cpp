/*
 * Answers the list requests by joining a read from core_read to an answer builder in routes. The
 * history routes first await history_of, then hand the snapshot to their builder, which reads the
 * twig files. The window routes run the session gate, fetch a WindowList and format it. A failed
 * read is passed up as a failed Result, while a refusal by the gate is an ordinary Response inside
 * a successful one.
 */
#include "http/router/list_routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/session_scope.hpp"
#include "core_read/integrity.hpp"
#include "core_read/reads.hpp"
#include "core_read/window_lists.hpp"
#include "http/routes/history.hpp"
#include "http/routes/history_views.hpp"
#include "http/routes/list_views.hpp"

namespace velk::http::router {
namespace {

using message::Response;

// Applies to each side on its own: a request with only before=2 asks for 2 messages before and 5
// after.
constexpr std::uint64_t kDefaultAround = 5;
constexpr std::uint64_t kDefaultStreamLimit = 100;

// Absent and empty parameters both come out as empty text, so the callee cannot tell them apart.
std::string text_param(const message::QueryMap& query, std::string_view name) {
  return std::string(message::query_value(query, name).value_or(std::string_view()));
}

// The fallback stands in whenever query_u64 yields no number; a given 0 is a number and is kept.
std::uint64_t number_param(const message::QueryMap& query, std::string_view name,
                           std::uint64_t fallback) {
  return message::query_u64(message::query_value(query, name)).value_or(fallback);
}

// The history of the core: its twig files as they stood under its read lock, which is let go
// before the answer reads the files; a twig listing that fails gives no files (the views' "a
// failed read counts as an empty list").
boost::asio::awaitable<Result<routes::History>> history_of(app::AppStateHandle state,
                                                           std::string core_id) {
  // Shared because the callback fills it during the read and the returned History keeps it
  // afterwards. The callback holds its own reference, so the snapshot lives as long as either
  // needs it.
  auto snapshot = std::make_shared<routes::Snapshot>();
  auto take = [snapshot](const std::filesystem::path& twigs) {
    // Blocking file work, kept inside the callback so that read_history runs it at the point where
    // the core's files hold still. On failure the snapshot keeps only its directory.
    Result<routes::Snapshot> taken = routes::take_snapshot_blocking(twigs);
    *snapshot = taken ? std::move(*taken) : routes::Snapshot{.dir = twigs};
  };
  Result<core_read::HistoryRead> read =
      co_await core_read::read_history(std::move(state), std::move(core_id), std::move(take));
  // Returned before `snapshot` is used, since a failed read may never have called `take`.
  if (!read) co_return fail(std::move(read.error()));
  co_return routes::History{.snapshot = std::move(snapshot), .deleted = std::move(read->deleted)};
}

}  // namespace

boost::asio::awaitable<Result<Response>> message_by_index_route(RouteInput input) {
  // The state and core id are copied into history_of, which takes them by value, so its coroutine
  // frame owns them across its suspensions. The principal and query stay in `input` for the answer
  // below.
  Result<routes::History> history = co_await history_of(input.state, input.core_id);
  if (!history) co_return fail(std::move(history.error()));
  Result<Response> answer = co_await routes::message_by_index_answer(
      std::move(*history), access::session_scope(input.principal), std::move(input.query));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> timeline_route(RouteInput input) {
  Result<routes::History> history = co_await history_of(input.state, input.core_id);
  if (!history) co_return fail(std::move(history.error()));
  // The scope goes along with the history because the route's table row names no session to check
  // beforehand; narrowing the list is left to the answer.
  Result<Response> answer = co_await routes::timeline_answer(
      std::move(*history), access::session_scope(input.principal), std::move(input.query));
  co_return answer;
}

// Passes no session scope to the answer, unlike the timeline: its table row has
// SessionFrom::kQuery, so the session named in the query is checked before the handler. Changing
// that row would remove the check.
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
  // As with the tail, no scope is passed, because the table row takes the session from the query.
  Result<Response> answer =
      co_await routes::session_boundary_answer(std::move(*history), std::move(input.query));
  co_return answer;
}

boost::asio::awaitable<Result<Response>> session_status_route(RouteInput input) {
  // A copy of its own, as it is needed on both sides of the await.
  const std::string session = text_param(input.query, "sessionId");
  Result<std::optional<SessionInfo>> info =
      co_await core_read::session_status(std::move(input.state), std::move(input.core_id), session);
  if (!info) co_return fail(std::move(info.error()));
  // `*info` is still an optional: a session without a record is not a failure, and the answer
  // builder receives the empty value.
  co_return routes::session_status_answer(session, *info);
}

boost::asio::awaitable<Result<Response>> time_window_route(RouteInput input) {
  const access::SessionScope scope = access::session_scope(input.principal);
  // An engaged optional is the finished refusal, sent as it is; an empty one lets the request go
  // on.
  if (std::optional<Response> refused = routes::window_session_gate(scope, input.query)) {
    co_return std::move(*refused);
  }
  // The state and core id are moved because nothing below uses them. The scope enters once more
  // through window_filter, which limits what is selected after the gate has passed. "from" and
  // "to" go on as raw text, empty when absent.
  Result<core_read::WindowList> list = co_await core_read::time_window(
      std::move(input.state), std::move(input.core_id), routes::window_filter(scope, input.query),
      text_param(input.query, "from"), text_param(input.query, "to"));
  if (!list) co_return fail(std::move(list.error()));
  co_return routes::window_list_answer(*list);
}

boost::asio::awaitable<Result<Response>> time_around_route(RouteInput input) {
  const access::SessionScope scope = access::session_scope(input.principal);
  // The same gate and filter pair as in time_window_route; both need the same scope, so it is
  // computed once.
  if (std::optional<Response> refused = routes::window_session_gate(scope, input.query)) {
    co_return std::move(*refused);
  }
  Result<core_read::WindowList> list = co_await core_read::time_around(
      std::move(input.state), std::move(input.core_id), routes::window_filter(scope, input.query),
      text_param(input.query, "timestamp"), number_param(input.query, "before", kDefaultAround),
      number_param(input.query, "after", kDefaultAround));
  if (!list) co_return fail(std::move(list.error()));
  co_return routes::window_list_answer(*list);
}

boost::asio::awaitable<Result<Response>> stream_chrono_route(RouteInput input) {
  const access::SessionScope scope = access::session_scope(input.principal);
  if (std::optional<Response> refused = routes::window_session_gate(scope, input.query)) {
    co_return std::move(*refused);
  }
  // Shares the WindowList type with the time routes but has its own answer builder, so the two
  // formats can change separately. Without a usable "limit" it asks for 100 messages.
  Result<core_read::WindowList> list = co_await core_read::stream_chrono(
      std::move(input.state), std::move(input.core_id), routes::window_filter(scope, input.query),
      number_param(input.query, "limit", kDefaultStreamLimit));
  if (!list) co_return fail(std::move(list.error()));
  co_return routes::stream_chrono_answer(*list);
}

}  // namespace velk::http::router
