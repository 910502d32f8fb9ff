#include "http/routes/batch.hpp"

#include <optional>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/write_answers.hpp"

namespace velk::http::routes {
namespace {

namespace asio = boost::asio;

// The string under `key`, moved out of the item.
std::optional<std::string> take_string(json::Value& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return std::move(it->get_ref<std::string&>());
}

json::Value integrity_gate_item() {
  json::Value answer = json::Value::object();
  answer["batchConflict"] = true;
  answer["error"] = "CORE_INTEGRITY_COMPROMISED";
  answer["fatal"] = true;
  answer["hint"] = std::string(kIntegrityHint);
  answer["integrityDegraded"] = true;
  return answer;
}

// The answer a settled item would have had as a single append: the integrity gate's, else its
// repeat's (a turn-id conflict marked as the batch's).
json::Value settled_item_answer(const core_write::BatchEntryOutcome& outcome) {
  if (outcome.kind == core_write::BatchEntryOutcome::Kind::kIntegrityDegraded) {
    return integrity_gate_item();
  }
  json::Value answer = repeat_answer(outcome.repeat);
  if (outcome.repeat.kind == core_write::Repeat::Kind::kConflict) answer["batchConflict"] = true;
  return answer;
}

// Room for the answer's own members, and for the result of one queued item: reserved at once, so
// that a large answer is not copied as it grows.
constexpr std::size_t kAnswerReserveBytes = 128;
constexpr std::size_t kQueuedResultBytes = 224;

// `item` (const or not) normalised; the values are moved out of an item that is not const.
template <class Item>
json::Value normalized_item(Item& item) {
  json::Value normalized = json::Value::object();
  const bool object = item.is_object();
  const auto nested = object ? item.find("message") : item.end();
  const bool has_nested = object && nested != item.end() && nested->is_object();
  const auto take = [&](const char* key, bool from_nested) -> json::Value {
    if (object) {
      if (const auto own = item.find(key); own != item.end()) return std::move(*own);
      if (from_nested && has_nested) {
        if (const auto inner = nested->find(key); inner != nested->end()) {
          return std::move(*inner);
        }
      }
    }
    return json::Value();
  };
  normalized["sessionId"] = take("sessionId", false);
  normalized["type"] = take("type", true);
  normalized["content"] = take("content", true);
  normalized["timestamp"] = take("timestamp", true);
  normalized["sourceId"] = take("sourceId", true);
  return normalized;
}

}  // namespace

BatchItems::BatchItems(std::string body)
    : text_(std::move(body)), spans_(json::member_array_elements(text_, "messages")) {}

json::Value BatchItems::item(std::size_t index) const {
  const json::TextSpan span = spans_[index];
  // The body was checked whole, so each of its elements reads.
  Result<json::Value> item = json::parse(std::string_view(text_).substr(span.offset, span.length));
  return item ? std::move(*item) : json::Value();
}

void BatchItems::clear() {
  // Swapped out rather than assigned: assigning an empty string keeps the buffer.
  std::string().swap(text_);
  std::vector<json::TextSpan>().swap(spans_);
}

json::Value normalize_batch_item(const json::Value& item) { return normalized_item(item); }

json::Value normalize_batch_item(json::Value&& item) { return normalized_item(item); }

core_write::BatchEntry batch_entry(json::Value&& item) {
  return core_write::BatchEntry{.session_id = take_string(item, "sessionId"),
                                .type = take_string(item, "type"),
                                .content = take_string(item, "content"),
                                .timestamp = take_string(item, "timestamp"),
                                .source_id = take_string(item, "sourceId")};
}

core_write::BatchEntry item_batch_entry(json::Value&& item) {
  if (!item.is_object()) return {};
  const auto nested = item.find("message");
  json::Value* inner = nested != item.end() && nested->is_object() ? &*nested : nullptr;
  // As normalize_batch_item: the item's own key wins, whatever its value, over the nested one.
  const auto take = [&](const char* key, bool from_nested) -> std::optional<std::string> {
    if (item.contains(key)) return take_string(item, key);
    if (from_nested && inner != nullptr) return take_string(*inner, key);
    return std::nullopt;
  };
  return core_write::BatchEntry{.session_id = take("sessionId", false),
                                .type = take("type", true),
                                .content = take("content", true),
                                .timestamp = take("timestamp", true),
                                .source_id = take("sourceId", true)};
}

ItemResult batch_item_result(std::uint64_t index, const json::Value& answer) {
  json::Value result = json::Value::object();
  const bool object = answer.is_object();
  const auto flag = [&](const char* key) {
    if (!object) return false;
    const auto it = answer.find(key);
    return it != answer.end() && it->is_boolean() && it->get<bool>();
  };
  if (flag("batchConflict")) {
    const auto error = answer.find("error");
    const auto mismatch = answer.find("contentMismatch");
    result["conflict"] = true;
    result["contentMismatch"] =
        mismatch != answer.end() && mismatch->is_boolean() ? mismatch->get<bool>() : true;
    result["detail"] = answer;
    result["error"] = error != answer.end() && error->is_string() ? error->get<std::string>()
                                                                  : std::string("TURN_ID_CONFLICT");
    result["index"] = index;
    result["ok"] = false;
    return ItemResult{.result = std::move(result), .ok = false};
  }
  if (flag("success")) {
    result["index"] = index;
    result["ok"] = true;
    result["result"] = answer;
    return ItemResult{.result = std::move(result), .ok = true};
  }
  result["detail"] = answer;
  result["error"] = "WRITE_REJECTED";
  result["index"] = index;
  result["ok"] = false;
  return ItemResult{.result = std::move(result), .ok = false};
}

void write_applied_item_result(std::string& out, json::Style style, std::uint64_t index,
                               const core_write::EntryOutcome& outcome) {
  json::ObjectWriter result(out, style);
  result.member("index", index);
  result.member("ok", true);
  json::ObjectWriter answer(out, result.key("result"));
  answer.member("entryHash", outcome.entry_hash);
  answer.member("messageCount", outcome.message_count);
  answer.member("success", true);
  answer.member("totalMessagesOnDisk", outcome.total_on_disk);
  answer.member("twigId", outcome.twig_id);
  answer.member("twigPos", outcome.twig_pos);
  answer.close();
  result.close();
}

json::Value rejected_item_result(std::uint64_t index, std::string_view error) {
  json::Value result = json::Value::object();
  result["error"] = std::string(error);
  result["index"] = index;
  result["ok"] = false;
  return result;
}

asio::awaitable<Result<Response>> run_batch(RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  // From here on window reads make way for the write (see core_read::read_window).
  state->write_activity.note();
  std::string core_id = std::move(input.core_id);
  BatchItems items(std::move(input.body_text));
  // Every item's session is checked before the first is written, so a refused batch writes
  // nothing.
  if (input.principal.allowed_sessions()) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const json::Value item = items.item(i);
      if (std::optional<access::Denial> denial =
              access::require_item_sessions(input.principal, std::span(&item, 1))) {
        co_return json_response(denial->status, denial->body.get());
      }
    }
  }
  // A large batch is held about once: the items stay in the body's text until each is read, and
  // each item's result is written as text, in item order, once the item is settled or applied,
  // never built as a value of all the results.
  std::string results;
  results.reserve(kAnswerReserveBytes + items.size() * kQueuedResultBytes);
  json::ArrayWriter results_writer(results, json::Style::compact());
  std::uint64_t processed = 0;
  std::uint64_t failed = 0;
  const auto write_result = [&](const ItemResult& result) {
    const json::Style style = results_writer.next();
    json::write(results, result.result.get(), style);
    ++(result.ok ? processed : failed);
  };
  std::size_t next_item = 0;
  core_write::BatchSource source = [&]() -> std::optional<core_write::BatchEntry> {
    if (next_item == items.size()) {
      items.clear();
      return std::nullopt;
    }
    return item_batch_entry(items.item(next_item++));
  };
  core_write::BatchSink sink{
      .settled =
          [&](std::size_t index, const core_write::BatchEntryOutcome& outcome) {
            if (outcome.kind == core_write::BatchEntryOutcome::Kind::kRejected) {
              write_result(
                  ItemResult{.result = rejected_item_result(index, outcome.error), .ok = false});
              return;
            }
            write_result(batch_item_result(index, settled_item_answer(outcome)));
          },
      .applied =
          [&](std::size_t index, const core_write::EntryOutcome& outcome) {
            write_applied_item_result(results, results_writer.next(), index, outcome);
            ++processed;
          }};
  core_write::BatchOutcome outcome =
      co_await core_write::run_batch(state, std::move(core_id), std::move(source), std::move(sink));
  switch (outcome.kind) {
    case core_write::BatchOutcome::Kind::kDone:
      break;
    case core_write::BatchOutcome::Kind::kUnavailable:
      co_return error_response(500, outcome.error);
    case core_write::BatchOutcome::Kind::kDegraded:
    case core_write::BatchOutcome::Kind::kCommitFailed:
      co_return json_response(500, persist_degraded_answer(outcome.error));
    case core_write::BatchOutcome::Kind::kFinishFailed: {
      json::Value body = json::Value::object();
      body["error"] = outcome.error;
      body["fatal"] = true;
      co_return json_response(500, body);
    }
  }
  results_writer.close();

  // The answer: {"batch":true,"failed","processed","results","success":true}, its members around
  // the results put in place without a second copy of them.
  std::string frame;
  json::ObjectWriter answer_writer(frame, json::Style::compact());
  answer_writer.member("batch", true);
  answer_writer.member("failed", failed);
  answer_writer.member("processed", processed);
  (void)answer_writer.key("results");
  const std::size_t results_at = frame.size();
  answer_writer.member("success", true);
  answer_writer.close();
  results.insert(0, frame, 0, results_at);
  results.append(frame, results_at);

  co_return json_text_response(200, std::move(results));
}

}  // namespace velk::http::routes
