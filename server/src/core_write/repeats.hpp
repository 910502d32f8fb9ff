#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "access/principal.hpp"
#include "app/app_state.hpp"
#include "base/json.hpp"
#include "tenant/core.hpp"

// How the write paths recognise a write they have already stored: a repeated idempotency key
// (answered from the core's idempotency cache), a repeated turn id ("sourceId") and repeated
// content (answered from the core's lookup tables). Nothing here writes to a core's files.
namespace velk::core_write {

// A cached answer is replayed while it is younger than this, whatever the cache's TTL.
inline constexpr std::uint64_t kIdempotencyReplayMs = 3'600'000;

// ---- Idempotency cache ----

// The caller part of a cache key: "owner", "anonymous", or "agent:" + the agent key's id, so that
// one caller's key never replays another caller's answer. Pure.
[[nodiscard]] std::string idempotency_caller(const access::Principal& principal);

// The answer remembered under `key` when it is younger than kIdempotencyReplayMs at `now_ms`
// (age 0 when stored in the future), with "dedupByKey": true added when it is an object; none
// otherwise. Expired entries stay. Pure.
[[nodiscard]] std::optional<json::Value> idempotency_replay(const app::IdempotencyCache& cache,
                                                            const app::IdempotencyKey& key,
                                                            std::uint64_t now_ms);

// Removes every entry stored at or before now_ms - ttl_ms (0 when the TTL exceeds now); returns
// the number removed. O(log n) for each entry removed. Pure.
std::uint64_t idempotency_sweep(app::IdempotencyCache& cache, std::uint64_t now_ms,
                                std::uint64_t ttl_ms);

// Stores `answer` under `key` at `now_ms` (replacing an earlier entry), then idempotency_sweep,
// which removes the new entry too when the TTL is 0. Returns the number removed. O(log n) plus
// the entries removed. Pure.
std::uint64_t idempotency_remember(app::IdempotencyCache& cache, app::IdempotencyKey key,
                                   json::Value answer, std::uint64_t now_ms, std::uint64_t ttl_ms);

// idempotency_replay in the cache of `core_id` at the wall-clock time. Locks: the map of caches,
// then the core's cache (the caller may hold that core's lock, never the WAL buffers).
boost::asio::awaitable<std::optional<json::Value>> lookup_idempotent_answer(
    app::AppStateHandle state, std::string core_id, app::IdempotencyKey key);

// idempotency_remember in the cache of `core_id` (made when it has none) at the wall-clock time
// with envcfg::idempotency_ttl_ms(); then idempotency_sweep of the next other core's cache in
// turn when its lock is free, so that the answers of a core that no longer stores any still
// expire. Adds the number removed from both to the counter "evictions" and sets the gauge
// "cache_size" to the entries of all cores. Locks: as the lookup; then another core's cache,
// only tried.
boost::asio::awaitable<void> store_idempotent_answer(app::AppStateHandle state, std::string core_id,
                                                     app::IdempotencyKey key, json::Value answer);

// Drops every answer remembered for `core_id`, for the core's deletion, so that a core made later
// under the same id replays none of them; sets the gauge "cache_size" and leaves "evictions"
// alone. Locks: as the lookup.
boost::asio::awaitable<void> forget_idempotent_answers(app::AppStateHandle state,
                                                       std::string core_id);

// ---- A core's lookup tables (the caller holds the core's lock) ----

// source id -> entry hash in messages.source_ids; a known source id gets the new hash.
void index_source_id(tenant::CoreMessages& messages, std::string_view source_id,
                     std::string_view entry_hash);

// The oldest window message whose entry hash is the one core.messages.source_ids holds for
// `source_id`; nullptr when the id is unknown or its message has left the window.
[[nodiscard]] const tenant::WindowMessage* find_message_by_source_id(const tenant::Core& core,
                                                                     std::string_view source_id);

// Membership of `content_hash` in core.messages.content_hashes.
[[nodiscard]] bool content_hash_seen(const tenant::Core& core, std::string_view content_hash);

// The entry hash of the oldest window message with this content hash; messages without one never
// match.
[[nodiscard]] std::optional<std::string> entry_hash_by_content_hash(const tenant::Window& window,
                                                                    std::string_view content_hash);

}  // namespace velk::core_write
