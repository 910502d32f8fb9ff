/*
 * Recognises repeated writes in two ways. Keyed answers live in one cache per core, each behind
 * its own lock: a lookup replays a young enough answer, a store adds one and sweeps expired
 * entries, and a core's deletion empties its cache. Each change in size is also reported to the
 * shared gauge as a signed difference. Source ids and content hashes are instead looked up in the
 * core's own tables and window, without any locking here.
 */
#include "core_write/repeats.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core_write/write_path.hpp"
#include "envcfg/envcfg.hpp"
#include "perf/registry.hpp"

namespace velk::core_write {
namespace {}  // namespace

std::string idempotency_caller(const access::Principal& principal) {
  if (principal.is_owner()) return "owner";
  if (const access::AgentBinding* agent = principal.agent()) return "agent:" + agent->key_id;
  return "anonymous";
}

std::optional<json::Value> idempotency_replay(const app::IdempotencyCache& cache,
                                              const app::IdempotencyKey& key,
                                              std::uint64_t now_ms) {
  const app::IdempotencyEntry* entry = cache.find(key);
  if (entry == nullptr) return std::nullopt;
  // Clamped because the subtraction is unsigned: an entry stored at 2000 and read at 1000 would
  // otherwise get a huge age and be refused.
  const std::uint64_t age = now_ms > entry->stored_at ? now_ms - entry->stored_at : 0;
  if (age >= kIdempotencyReplayMs) return std::nullopt;
  // The flag is set on a separate value, so the remembered answer stays as it was stored.
  json::Value answer = entry->answer.get();
  if (answer.is_object()) answer["dedupByKey"] = true;
  return answer;
}

std::uint64_t idempotency_sweep(app::IdempotencyCache& cache, std::uint64_t now_ms,
                                std::uint64_t ttl_ms) {
  // With now 10000 and a TTL of 4000 the cutoff is 6000: an entry stored at 6000 goes, one stored
  // at 6001 stays. The check for a larger TTL keeps the unsigned subtraction from wrapping.
  return cache.erase_stored_through(ttl_ms > now_ms ? 0 : now_ms - ttl_ms);
}

std::uint64_t idempotency_remember(app::IdempotencyCache& cache, app::IdempotencyKey key,
                                   json::Value answer, std::uint64_t now_ms, std::uint64_t ttl_ms) {
  cache.assign(std::move(key),
               app::IdempotencyEntry{.stored_at = now_ms, .answer = std::move(answer)});
  return idempotency_sweep(cache, now_ms, ttl_ms);
}

boost::asio::awaitable<std::optional<json::Value>> lookup_idempotent_answer(
    app::AppStateHandle state, std::string core_id, app::IdempotencyKey key) {
  app::IdempotencyCaches::Locked* locked = state->idempotency.find(core_id);
  // A core without a cache is a plain miss; the lookup does not create one, unlike the store.
  if (locked == nullptr) co_return std::nullopt;
  auto cache = co_await locked->lock();
  co_return idempotency_replay(*cache, key, wall_clock_ms());
}

boost::asio::awaitable<void> store_idempotent_answer(app::AppStateHandle state, std::string core_id,
                                                     app::IdempotencyKey key, json::Value answer) {
  const std::uint64_t ttl_ms = envcfg::idempotency_ttl_ms();
  const std::uint64_t now_ms = wall_clock_ms();
  perf::PerfRegistry& perf = perf::registry();
  app::IdempotencyCaches& caches = state->idempotency;
  std::uint64_t removed = 0;
  {
    app::IdempotencyCaches::Locked& locked = caches.of(core_id);
    auto cache = co_await locked.lock();
    const std::size_t before = cache->size();
    // The size difference covers insertion, replacement and sweep at once: 5 entries, one added
    // and two swept leave 4, so the gauge moves by -1. The casts keep that difference signed.
    removed = idempotency_remember(*cache, std::move(key), std::move(answer), now_ms, ttl_ms);
    (void)caches.count(static_cast<std::int64_t>(cache->size()) - static_cast<std::int64_t>(before),
                       perf.cache_size);
  }
  // Without this only a core's own stores would sweep its cache, and a core that stopped storing
  // would keep its expired answers for good. One other cache per store, and only when nobody
  // holds it, so that keyed writes of different cores still never wait for each other.
  if (app::IdempotencyCaches::Locked* other = caches.next_to_sweep(core_id)) {
    // The first cache's guard is already gone here, so this request does not hold two cache locks
    // together.
    if (std::optional<app::IdempotencyCaches::Locked::Guard> cache = other->try_lock()) {
      const std::uint64_t swept = idempotency_sweep(**cache, now_ms, ttl_ms);
      if (swept > 0) (void)caches.count(-static_cast<std::int64_t>(swept), perf.cache_size);
      removed += swept;
    }
  }
  perf.evictions.fetch_add(removed, std::memory_order_relaxed);
}

boost::asio::awaitable<void> forget_idempotent_answers(app::AppStateHandle state,
                                                       std::string core_id) {
  app::IdempotencyCaches& caches = state->idempotency;
  app::IdempotencyCaches::Locked* locked = caches.find(core_id);
  if (locked == nullptr) co_return;
  auto cache = co_await locked->lock();
  // Empties the cache but leaves it in the map, then lowers the gauge by the number dropped.
  const std::uint64_t dropped = cache->clear();
  (void)caches.count(-static_cast<std::int64_t>(dropped), perf::registry().cache_size);
}

void index_source_id(tenant::CoreMessages& messages, std::string_view source_id,
                     std::string_view entry_hash) {
  tenant::store_source_id(messages, source_id, entry_hash);
}

// Goes from source id to entry hash, then scans the window for that hash, so a hit costs time
// linear in the window's length.
const tenant::WindowMessage* find_message_by_source_id(const tenant::Core& core,
                                                       std::string_view source_id) {
  if (core.messages.source_ids.empty()) return nullptr;
  const std::optional<std::string> entry_hash =
      core.messages.source_ids.find(source_id, core.messages.entry_positions);
  if (!entry_hash) return nullptr;
  for (const tenant::WindowMessage& message : *core.messages.window) {
    if (message.entry_hash == *entry_hash) return &message;
  }
  return nullptr;
}

bool content_hash_seen(const tenant::Core& core, std::string_view content_hash) {
  // An empty table answers first, which spares building the string for the lookup.
  return !core.messages.content_hashes.empty() &&
         core.messages.content_hashes.contains(std::string(content_hash));
}

std::optional<std::string> entry_hash_by_content_hash(const tenant::Window& window,
                                                      std::string_view content_hash) {
  // Without this check an empty hash would match the first message that has none and return an
  // unrelated entry.
  if (content_hash.empty()) return std::nullopt;
  for (const tenant::WindowMessage& message : window) {
    if (message.content_hash == content_hash) return message.entry_hash;
  }
  return std::nullopt;
}

}  // namespace velk::core_write
