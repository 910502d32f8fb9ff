#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "core_write/batch.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"
#include "tenant/core.hpp"

// POST /message/batch: many turns written into one core under one hold of its write lock, each
// through the same road as a single append (core_write/batch.hpp); here the items are read and
// the answer is written.
namespace velk::http::routes {

// The items of a batch: the elements of the request body's "messages" when it is an array, else
// none. They stay in the body's text and each is read when it is written, so that a large batch
// is never held as values all at once.
class BatchItems {
 public:
  BatchItems() = default;
  // `body` is the empty text or a text that json::validate accepted.
  explicit BatchItems(std::string body);

  [[nodiscard]] std::size_t size() const { return spans_.size(); }
  // Item `index` (below size()), read from the text.
  [[nodiscard]] json::Value item(std::size_t index) const;
  // Frees the text, once the last item has been read.
  void clear();

 private:
  std::string text_;
  std::vector<json::TextSpan> spans_;
};

// The item as the batch writes it: an object of exactly sessionId (the item's own), type,
// content, timestamp and sourceId (the item's, else those of its "message" object when the item
// lacks the key), each copied unchanged, null when found nowhere. An item that is not an object
// gives five nulls. Pure.
[[nodiscard]] json::Value normalize_batch_item(const json::Value& item);
// The same, moving the values out of `item`.
[[nodiscard]] json::Value normalize_batch_item(json::Value&& item);

// The fields of a normalised item (normalize_batch_item) that are strings, moved out of it. Pure.
[[nodiscard]] core_write::BatchEntry batch_entry(json::Value&& item);

// batch_entry(normalize_batch_item(item)), taken straight from `item` without building the
// normalised object. Pure.
[[nodiscard]] core_write::BatchEntry item_batch_entry(json::Value&& item);

// One entry of the answer's "results".
struct ItemResult {
  json::Box result = {};
  bool ok = false;  // counted in "processed", else in "failed"
};

// The result of item `index` for an answer: {"conflict":true,"contentMismatch","detail","error",
// "index","ok":false} when "batchConflict" is true (error the answer's when a string, else
// "TURN_ID_CONFLICT"; contentMismatch the answer's when a boolean, else true); {"index","ok":true,
// "result"} when "success" is true; else {"detail","error":"WRITE_REJECTED","index","ok":false}.
// Pure.
[[nodiscard]] ItemResult batch_item_result(std::uint64_t index, const json::Value& answer);

// What json::write of batch_item_result(index, new_entry_answer(outcome)).result in `style`
// appends to `out`, written straight as text: an applied item's result, without a value built
// for it or its answer.
void write_applied_item_result(std::string& out, json::Style style, std::uint64_t index,
                               const core_write::EntryOutcome& outcome);

// {"error": error, "index": index, "ok": false}. Pure.
[[nodiscard]] json::Value rejected_item_result(std::uint64_t index, std::string_view error);

// The batch of the body's text (BatchItems). A session-scoped key is first checked against every
// item's session (access::require_item_sessions; a refusal answers its denial and writes
// nothing). Then core_write::run_batch writes the normalised items (normalize_batch_item,
// batch_entry) in order, and each item's outcome is written into the answer as it is reported:
// 200 {"batch":true,"failed","processed","results","success":true}. A failed commit, or a core
// whose earlier commit failed, answers 500 {"error","fatal":true,"persistDegraded":true} without
// results; a failed final flush 500 {"error","fatal":true}; a core that cannot be loaded 500
// {"error"}. Run it in a task of its own (router::spawn_batch_task) so that it completes when the
// client goes away. Locks: those of core_write::run_batch.
boost::asio::awaitable<Result<Response>> run_batch(RouteInput input);

}  // namespace velk::http::routes
