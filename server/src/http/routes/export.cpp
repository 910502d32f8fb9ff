/*
 * Answers with a whole core as one JSON document, built in three parts. The state, the deleted
 * marks and the twig snapshot come from one read; the text before and after the message array is
 * then written by hand, and the messages themselves are read from the files while the body is
 * sent.
 */
#include "http/routes/export.hpp"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/time.hpp"
#include "core_read/integrity.hpp"
#include "http/routes/history.hpp"
#include "state/tenant_state.hpp"

namespace velk::http::routes {

boost::asio::awaitable<Result<Response>> handle_export(message::RouteInput input) {
  const std::string core_id = std::move(input.core_id);
  // Shared, because the streamed body goes on reading it after this handler has returned.
  auto snapshot = std::make_shared<routes::Snapshot>();
  auto take = [snapshot](const std::filesystem::path& twigs) {
    Result<routes::Snapshot> taken = routes::take_snapshot_blocking(twigs);
    // On failure the empty snapshot stays, which gives "messages":[].
    if (taken) *snapshot = std::move(*taken);
  };
  Result<core_read::ExportRead> read =
      co_await core_read::read_export(std::move(input.state), core_id, std::move(take));
  if (!read) co_return fail(std::move(read.error()));

  std::string head = "{\"exportedAt\":";
  json::write_string(head, timeutil::now_rfc3339());
  head += ",\"messages\":[";
  std::string tail = "],\"state\":";
  json::write(tail, read->state);
  tail += ",\"tenantId\":";
  json::write_string(tail, core_id);
  tail += ",\"version\":";
  json::write_string(tail, kStateVersion);
  tail += '}';
  // Every message in twig order, deleted ones marked with their content kept: the backup must
  // give back what the twig files hold.
  routes::Selection every{.write = [deleted = std::move(read->deleted)](
                                        std::string& out, const velk::message::LoadedMessage& m) {
    routes::write_message_view(out, m, m.content,
                                deleted->contains(m.entry_hash) ? routes::DeletedMember::kTrue
                                                                : routes::DeletedMember::kFalse);
  }};
  // The writer holds the deleted marks moved into it, so every piece is marked from the same set,
  // however late it is sent.
  co_return routes::streamed_json_response(routes::array_body(
      std::move(head), routes::selected_elements(std::move(snapshot), std::move(every)),
      std::move(tail)));
}

}  // namespace velk::http::routes
