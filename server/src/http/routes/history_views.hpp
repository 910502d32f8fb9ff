#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "http/routes/history.hpp"
#include "http/routes/list_views.hpp"
#include "search/window/entry_hash_set.hpp"
#include "tenant/core.hpp"

// The list views over a core's whole history, read from the twig files as they stood when the
// history was taken (http/history): GET /timeline and GET /session/tail, sent while they are
// read, and GET /message/by-index and /session/boundary/last, which read only as far as their
// answer. Each answer is byte for byte the one built from velk::storage::load_messages with the
// state's deleted entries marked, and holds at most one twig file and one piece of text at a
// time, whatever the history or the limit; the one exception is named at timeline_answer.
// "count" opens a list answer, so the files are walked once to count before the messages are
// written.
namespace velk::http::routes {

// What a whole-history view reads of its core: its twig files as they stood and the state's
// deleted entries, taken together under the core's read lock (core_read::read_history).
struct History {
  std::shared_ptr<const routes::Snapshot> snapshot;
  search::window::EntryHashSetSnapshot deleted;
};

// GET /timeline: the messages, narrowed to the sessions `scope` admits, by timestamp smallest first
// (stable: equal timestamps keep twig order), the first "limit" (100 by default); 200 {count,
// messages} of message state views, deleted ones "deleted": true with empty content. When the
// listed messages already stand in time order in the files (the case of a core written by its
// clock) they are written as the files are read; otherwise the place in the files of the first
// "limit" of them is found (a timestamp and a line location each, min(limit, listed) of them
// held) and each is read again from its line as it is written. Fails, before the head, when a
// twig file changed since `history` was taken; the body fails as the cursor or the line reader
// does.
boost::asio::awaitable<Result<message::Response>> timeline_answer(History history,
                                                                  access::SessionScope scope,
                                                                  message::QueryMap query);

// GET /session/tail: the newest "limit" (10 by default) messages of "sessionId" (the empty text
// when absent; exact comparison), walking the files from their end (twig order, not
// timestamps), deleted ones left out; 200 {count, messages}, each message its state view
// without "deleted". Fails as timeline_answer does.
boost::asio::awaitable<Result<message::Response>> session_tail_answer(History history,
                                                                      message::QueryMap query);

// GET /message/by-index: the message at "index" (0 by default) in twig order, every message
// counted, as its state view (deleted: "deleted": true, empty content); 404 {"error": "Index out
// of range"} past the end; 403 {"error": "PERMISSION_DENIED", "reason": "session_not_allowed"}
// for a message of a session `scope` does not admit. Reads the files up to that message. Fails when
// a twig file it reads changed since `history` was taken.
boost::asio::awaitable<Result<message::Response>> message_by_index_answer(
    History history, access::SessionScope scope, message::QueryMap query);

// GET /session/boundary/last: 200 {boundary} with the state view of the last message of
// "sessionId" (the empty text when absent) in twig order that is not deleted, or null. Reads
// the files from their end up to that message. Fails as message_by_index_answer does.
boost::asio::awaitable<Result<message::Response>> session_boundary_answer(History history,
                                                                          message::QueryMap query);

}  // namespace velk::http::routes
