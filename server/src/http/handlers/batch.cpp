#include "http/handlers/batch.hpp"

#include <deque>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "http/message/response.hpp"
#include "tenant/registry.hpp"

namespace velk::http::handlers {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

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

BatchEntryOutcome settled(json::Value answer) {
  return BatchEntryOutcome{.kind = BatchEntryOutcome::Kind::kSettled, .answer = std::move(answer)};
}

BatchEntryOutcome rejected(std::string error) {
  return BatchEntryOutcome{.kind = BatchEntryOutcome::Kind::kRejected, .error = std::move(error)};
}

// Room for the answer's own members, and for the result of one queued item: reserved at once, so
// that a large answer is not copied as it grows.
constexpr std::size_t kAnswerReserveBytes = 128;
constexpr std::size_t kQueuedResultBytes = 224;

// A queued item of the batch with its place among the results.
struct Waiting {
  std::size_t index = 0;
  QueuedMessage queued;
};

// The result of an item that was not queued, kept as text until the answer is written.
struct SettledResult {
  std::size_t index = 0;
  std::string text;
};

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

asio::awaitable<BatchEntryOutcome> append_batch_entry(app::AppStateHandle state,
                                                      std::string core_id,
                                                      tenant::CoreHandle handle, tenant::Core& core,
                                                      json::Value item, PendingWrites& pending) {
  std::optional<std::string> session_id = take_string(item, "sessionId");
  if (!session_id) co_return rejected("sessionId required");
  if (core.state.find_session(*session_id) == nullptr) co_return rejected("Session not found");
  if (core.state.integrity_degraded) co_return settled(integrity_gate_item());

  NewMessage message{.session_id = std::move(*session_id),
                     .type = take_string(item, "type").value_or("unknown"),
                     .content = take_string(item, "content").value_or(std::string()),
                     .source_id = take_string(item, "sourceId")};
  std::optional<std::string> timestamp = take_string(item, "timestamp");
  message.timestamp = timestamp ? std::move(*timestamp) : timeutil::now_rfc3339();

  MessageHashes hashes = hash_message(message);
  Repeat repeat = co_await check_repeats(core, message, hashes, &pending);
  if (repeat.kind == Repeat::Kind::kDuplicate) co_return settled(repeat.answer.get());
  if (repeat.kind == Repeat::Kind::kConflict) {
    json::Value answer = repeat.answer.get();
    answer["batchConflict"] = true;
    co_return settled(std::move(answer));
  }
  pending.add(message, hashes);
  QueuedMessage queued =
      co_await place_message(std::move(state), std::move(core_id), std::move(handle), core,
                             std::move(message), std::move(hashes), LineForm::kBatch);
  BatchEntryOutcome outcome{.kind = BatchEntryOutcome::Kind::kQueued};
  outcome.queued.emplace(std::move(queued));
  co_return outcome;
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

json::Value rejected_item_result(std::uint64_t index, std::string_view error) {
  json::Value result = json::Value::object();
  result["error"] = std::string(error);
  result["index"] = index;
  result["ok"] = false;
  return result;
}

asio::awaitable<Response> run_batch(app::AppStateHandle state, std::string core_id,
                                    BatchItems items) {
  Result<tenant::CoreHandle> resolved = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!resolved) co_return error_response(500, resolved.error().text);
  Result<tenant::WritableCore> writable =
      co_await tenant::relock_live_core(state->tenants, core_id, std::move(*resolved));
  if (!writable) co_return error_response(500, writable.error().text);
  const tenant::CoreHandle handle = writable->handle;

  // A large batch is held about once: the items stay in the body's text until each is read, a
  // queued item is freed once it is applied, and the answer is written as text while the items
  // are applied, never built as a value of all the results.
  std::vector<SettledResult> settled_results;
  std::uint64_t processed = 0;
  std::uint64_t failed = 0;
  // A deque, so that the applied items' room is freed as they go.
  std::deque<Waiting> waiting;
  {
    tenant::CoreLock::WriteGuard core = std::move(writable->core);
    if (core->persist_degraded) {
      { tenant::CoreLock::WriteGuard release = std::move(core); }
      co_await retire_failed_core(state, core_id);
      co_return json_response(500, persist_degraded_answer(kDegradedCoreError));
    }
    PendingWrites pending;
    for (std::size_t i = 0; i < items.size(); ++i) {
      json::Value item = normalize_batch_item(items.item(i));
      BatchEntryOutcome outcome =
          co_await append_batch_entry(state, core_id, handle, *core, std::move(item), pending);
      switch (outcome.kind) {
        case BatchEntryOutcome::Kind::kRejected:
          settled_results.push_back(SettledResult{
              .index = i, .text = json::dump(rejected_item_result(i, outcome.error))});
          ++failed;
          break;
        case BatchEntryOutcome::Kind::kSettled: {
          ItemResult item_result = batch_item_result(i, outcome.answer.get());
          settled_results.push_back(
              SettledResult{.index = i, .text = json::dump(item_result.result.get())});
          ++(item_result.ok ? processed : failed);
          break;
        }
        case BatchEntryOutcome::Kind::kQueued:
          // Its result is written once the commit is confirmed and the item applied.
          ++processed;
          waiting.push_back(Waiting{.index = i, .queued = std::move(*outcome.queued)});
          break;
      }
    }
    items.clear();
  }

  // The flush that commits an item applies it before it tells the item's receiver.
  for (Waiting& entry : waiting) {
    std::optional<Status> outcome = co_await entry.queued.commit.receive();
    { wal::buffer::CommitReceiver received = std::move(entry.queued.commit); }
    if (outcome && *outcome) continue;
    // Every item not applied is settled here: those behind a failed commit fail with it.
    std::uint64_t unsettled = 0;
    for (const Waiting& other : waiting) {
      if (!other.queued.step->applied()) ++unsettled;
    }
    json::Value failed = co_await fail_commit(state, core_id, handle, std::move(outcome),
                                              unsettled, CommitLog::kBatch);
    co_return json_response(500, failed);
  }

  // The answer, written in item order: {"batch":true,"failed","processed","results","success"}.
  std::string text;
  std::size_t settled_bytes = 0;
  for (const SettledResult& result : settled_results) settled_bytes += result.text.size() + 1;
  text.reserve(kAnswerReserveBytes + waiting.size() * kQueuedResultBytes + settled_bytes);
  json::ObjectWriter answer_writer(text, json::Style::compact());
  answer_writer.member("batch", true);
  answer_writer.member("failed", failed);
  answer_writer.member("processed", processed);
  json::ArrayWriter results_writer(text, answer_writer.key("results"));
  auto next_settled = settled_results.begin();
  const auto write_settled_before = [&](std::size_t index) {
    for (; next_settled != settled_results.end() && next_settled->index < index; ++next_settled) {
      (void)results_writer.next();
      text.append(next_settled->text);
      std::string().swap(next_settled->text);
    }
  };
  for (; !waiting.empty(); waiting.pop_front()) {
    const std::size_t index = waiting.front().index;
    const ItemResult result = batch_item_result(index, waiting.front().queued.step->answer());
    write_settled_before(index);
    const json::Style style = results_writer.next();
    json::write(text, result.result.get(), style);
  }
  write_settled_before(std::numeric_limits<std::size_t>::max());
  results_writer.close();
  answer_writer.member("success", true);
  answer_writer.close();

  // Every item is committed by now: what is left in the buffer is other writers', and a flush
  // already writing it must not turn this answer into a failure on a slow disk.
  Result<std::uint64_t> flushed =
      co_await wal::buffer::flush_unless_writing(state->wal_buffers, core_id);
  if (!flushed) {
    logger()->error("[batch] Final group-commit flush failed for {}: {}", core_id,
                    flushed.error().text);
    co_await retire_failed_core(state, core_id);
    json::Value body = json::Value::object();
    body["error"] = flushed.error().text;
    body["fatal"] = true;
    co_return json_response(500, body);
  }

  co_return json_text_response(200, std::move(text));
}

}  // namespace velk::http::handlers
