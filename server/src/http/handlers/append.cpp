#include "http/handlers/append.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "envcfg_heap/heap.hpp"
#include "http/handlers/repeats.hpp"
#include "http/message/response.hpp"
#include "perf/registry.hpp"
#include "tenant/evict.hpp"
#include "tenant/memory.hpp"
#include "tenant/registry.hpp"

namespace velk::http::handlers {
namespace {

namespace asio = boost::asio;

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

// The string under `key` at the top level when the key is there (nullopt for another type),
// else under the same key of the nested "message" object.
std::optional<std::string> field_with_fallback(const json::Value& body, const char* key) {
  if (const auto top = body.find(key); top != body.end()) {
    if (top->is_string()) return top->get<std::string>();
    return std::nullopt;
  }
  const auto nested = body.find("message");
  if (nested == body.end() || !nested->is_object()) return std::nullopt;
  const auto inner = nested->find(key);
  if (inner == nested->end() || !inner->is_string()) return std::nullopt;
  return inner->get<std::string>();
}

Response integrity_gate_answer() {
  json::Value body = json::Value::object();
  body["error"] = "CORE_INTEGRITY_COMPROMISED";
  body["fatal"] = true;
  body["hint"] = std::string(kIntegrityHint) + std::string(kIntegrityReadHint);
  body["integrityDegraded"] = true;
  return json_response(503, body);
}

// The request of `body`, its content left empty unless `copy_content`.
tl::expected<AppendRequest, Response> read_append_request(const json::Value& body,
                                                          bool copy_content) {
  if (!body.is_object()) return tl::unexpected(error_response(400, "sessionId required"));
  const auto session = body.find("sessionId");
  if (session == body.end() || !session->is_string()) {
    return tl::unexpected(error_response(400, "sessionId required"));
  }
  const auto content = body.find("content");
  if (content == body.end() || !content->is_string()) {
    return tl::unexpected(error_response(400, "content required (string)"));
  }
  AppendRequest request;
  request.message.session_id = session->get<std::string>();
  if (copy_content) request.message.content = content->get<std::string>();
  request.message.type = field_with_fallback(body, "type").value_or("unknown");
  std::optional<std::string> timestamp = field_with_fallback(body, "timestamp");
  request.message.timestamp = timestamp ? std::move(*timestamp) : timeutil::now_rfc3339();
  request.message.source_id = field_with_fallback(body, "sourceId");
  if (const auto key = body.find("idempotencyKey"); key != body.end() && key->is_string()) {
    request.idempotency_key = key->get<std::string>();
  }
  return request;
}

}  // namespace

tl::expected<AppendRequest, Response> parse_append_request(const json::Value& body) {
  return read_append_request(body, true);
}

tl::expected<AppendRequest, Response> parse_append_request(json::Value&& body) {
  tl::expected<AppendRequest, Response> request = read_append_request(body, false);
  if (request) request->message.content = std::move(body.find("content")->get_ref<std::string&>());
  return request;
}

asio::awaitable<void> guard_write_memory(app::AppStateHandle state, std::string core_id) {
  perf::PerfRegistry& perf = perf::registry();
  const std::uint64_t rss = tenant::sampled_working_set_mb();
  perf.rss_mb.store(rss, std::memory_order_relaxed);
  const std::uint64_t limit = envcfg::heap_limit_mb();
  switch (tenant::memory_guard_level(rss, limit)) {
    case tenant::MemoryGuard::kHard: {
      perf.heap_hard_evictions.fetch_add(1, std::memory_order_relaxed);
      logger()->warn(
          "[ram-hard] write-path: rss={} MiB > 90% of limit={} MiB — emergency LRU eviction "
          "(sync)",
          rss, limit);
      // The core this request writes to is spared: evicting it would only make the request
      // write through a stale handle and load the core again at once.
      tenant::EvictionContext context;
      context.buffers = state->wal_buffers;
      (void)co_await tenant::evict_lru_core(state->tenants, std::move(context), std::move(core_id));
      // The next write must measure what the eviction left, or it would evict again on the
      // figure from before.
      tenant::forget_working_set_sample();
      break;
    }
    case tenant::MemoryGuard::kSoft:
      perf.heap_soft_evictions.fetch_add(1, std::memory_order_relaxed);
      logger()->info(
          "[ram-soft] write-path: rss={} MiB > 70% of limit={} MiB — bg-eviction primed (tick "
          "drains)",
          rss, limit);
      break;
    case tenant::MemoryGuard::kNone:
      break;
  }
}

asio::awaitable<Response> handle_append_message(app::AppStateHandle state, std::string core_id,
                                                json::Box body, std::string caller) {
  tl::expected<AppendRequest, Response> request = parse_append_request(std::move(body.get_mut()));
  if (!request) co_return std::move(request.error());
  NewMessage& message = request->message;
  perf::PerfRegistry& perf = perf::registry();

  Result<tenant::CoreHandle> resolved = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!resolved) co_return error_response(400, resolved.error().text);
  co_await guard_write_memory(state, core_id);

  const auto wait_start = std::chrono::steady_clock::now();
  Result<tenant::WritableCore> writable =
      co_await tenant::relock_live_core(state->tenants, core_id, std::move(*resolved));
  if (!writable) co_return error_response(400, writable.error().text);
  perf.tenant_acquire.record(perf::elapsed_micros(wait_start));
  const tenant::CoreHandle handle = writable->handle;

  // The core is released at the end of this block, before the commit is awaited, so that other
  // writers of the core can queue theirs into the same group commit.
  std::optional<QueuedMessage> queued;
  {
    tenant::CoreLock::WriteGuard core = std::move(writable->core);
    if (core->state.find_session(message.session_id) == nullptr) {
      perf.session_not_found.fetch_add(1, std::memory_order_relaxed);
      co_return error_response(404, "Session not found");
    }
    if (core->state.integrity_degraded) co_return integrity_gate_answer();
    if (core->persist_degraded) {
      { tenant::CoreLock::WriteGuard release = std::move(core); }
      co_await retire_failed_core(state, core_id);
      co_return json_response(500, persist_degraded_answer(kDegradedCoreError));
    }
    std::optional<app::IdempotencyKey> cache_key;
    if (request->idempotency_key) {
      cache_key = app::IdempotencyKey{.caller = caller, .key = *request->idempotency_key};
      std::optional<json::Value> replay =
          co_await lookup_idempotent_answer(state, core_id, *cache_key);
      if (replay) co_return json_response(200, *replay);
    }
    MessageHashes hashes = hash_message(message);
    Repeat repeat = co_await check_repeats(*core, message, hashes, nullptr);
    if (repeat.kind == Repeat::Kind::kDuplicate) co_return json_response(200, repeat.answer.get());
    if (repeat.kind == Repeat::Kind::kConflict) co_return json_response(409, repeat.answer.get());
    QueuedMessage placed_now =
        co_await place_message(state, core_id, handle, *core, std::move(message),
                               std::move(hashes), LineForm::kSingle, std::move(cache_key));
    queued.emplace(std::move(placed_now));
  }

  // The flush that commits the message applies it (and writes its window file line) before it
  // tells this writer, so the answer is ready when the outcome arrives.
  std::optional<Status> outcome = co_await queued->commit.receive();
  if (!outcome || !*outcome) {
    json::Value failed = co_await fail_commit(state, core_id, handle, std::move(outcome), 1,
                                              CommitLog::kSingle);
    co_return json_response(500, failed);
  }
  co_return json_response(200, queued->step->answer());
}

}  // namespace velk::http::handlers
