#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"

// A core as one JSON document: its state and every message of its twig files. It is the core's
// backup, which POST /import takes back. Log target velk_core::http::router.
namespace velk::http::routes {

using message::Response;

// GET /export and the owner's GET /admin/tenant/{id}/export (the router admits only core-wide
// callers with "export"): 200 with the compact text of {"exportedAt", "messages", "state",
// "tenantId", "version"}, in that order: exportedAt the current UTC time
// (timeutil::now_rfc3339), messages one message view (LoadedMessage::to_json_value) per line of
// the twig files in twig order, each marked "deleted": true when the state lists its entry hash
// as deleted, content kept; state TenantState::serialize_view; tenantId the core id; version
// kStateVersion. A twig listing that fails counts as no messages. The state, the deleted marks
// and the twig files' lengths are taken under one hold of the core's read lock
// (core_read::read_export), so the document is the core as of that moment; the messages are then
// read and sent a piece at a time without the lock (http/history), and a twig file replaced
// meanwhile cuts the answer off. Fails with the text of a core that cannot be loaded. Locks:
// core_read::read_export's, released before the body is sent.
boost::asio::awaitable<Result<Response>> handle_export(message::RouteInput input);

}  // namespace velk::http::routes
