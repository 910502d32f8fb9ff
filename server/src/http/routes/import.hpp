#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"

// POST /import: restores a core from an export document (core_write/import.hpp holds the rules);
// here the body is received and the outcome answered.
namespace velk::http::routes {

// The import of the body that the input's body_reader streams (else of body_text) into the
// input's core. The body is written, with no lock held, to a new file in the core's
// "import.bodies" (removed afterwards whatever happens), bounded by VELK_MAX_IMPORT_SIZE (the
// reader's body_too_large_error, answered 413); the document is then read from that file with
// state::import_document, its items a few at a time, so memory grows with the largest item and
// the rest of the document, not with the document (core_write::import_document). A body that
// is not one JSON value fails with "parse body: ..." (kBadBody, answered 400) before anything
// changes. Answers 200 {"errors":
// texts in item order ("missing sessionId"), "imported", "messages", "sessions", "success":
// true}; 500 {"error": text} when the core can be neither found nor loaded (nothing changed).
// Fails with the write's error (kind kIo, answered 500 by the router) when the body, a staged
// file or the commit's first step cannot be written: the core's files and record stay as they
// were. When the commit fails after its marker, the core is marked evicted and the next load
// completes the import. Logs "[import] Staged {} messages for {}: committing", "[import] Rebuilt
// message_lookup: {} entries from {} twigs for tenant {}" and "[import] indexStartIdx={}
// (export={} computed={} total={})" at info level; "[import] WAL audit append failed: {} —
// import traceable only via state.json" at error level.
// Locks: those of handle resolution; the core (write) for the whole import, inside it
// wal_buffers (the flush of the core's queued writes) and the core directory's guard.
boost::asio::awaitable<Result<message::Response>> handle_import(message::RouteInput input);

}  // namespace velk::http::routes
