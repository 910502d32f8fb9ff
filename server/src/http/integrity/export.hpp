#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "message/record.hpp"
#include "tenant/core.hpp"

// A core as one JSON document: its state and every message of its twig files. It is the core's
// backup, which POST /import takes back. Log target velk_core::http::router.
namespace velk::http::integrity {

using handlers::Response;

// The compact text of {"exportedAt", "messages", "state", "tenantId", "version"}, in that
// order: exportedAt the current UTC time (timeutil::format_rfc3339), messages one message view
// (LoadedMessage::to_json_value) per line of the twig files in twig order, each marked "deleted":
// true when the state lists its entry hash as deleted, content kept; state
// TenantState::serialize_view; tenantId `core_id`; version kStateVersion. A twig read that fails
// counts as no messages. The caller holds `core`'s read lock across the whole call, so that the
// state and the messages are read as of one moment. Awaits message::visit_messages: each message
// is written as it is read.
boost::asio::awaitable<std::string> export_core_document(const tenant::Core* core,
                                                         std::string core_id);

// The "messages" part of the document: the compact text of the array of views of `messages`,
// with the deleted mark of every message whose entry hash `deleted_entries` holds. Pure.
[[nodiscard]] std::string message_views_text(const std::vector<message::LoadedMessage>& messages,
                                             const std::vector<std::string>& deleted_entries);

// message_views_text appended to `out`, whose text before it stays; room for the whole array is
// reserved first. Pure.
void write_message_views(std::string& out, const std::vector<message::LoadedMessage>& messages,
                         const std::vector<std::string>& deleted_entries);

// GET /export (the router admits only core-wide callers with "export"): 200 with
// export_core_document of the core, read under its read lock. Fails with the text of a core that
// cannot be loaded. Locks: `tenants` (read, released), then the core (read, held to the end).
boost::asio::awaitable<Result<Response>> handle_export(handlers::RouteInput input);

}  // namespace velk::http::integrity
