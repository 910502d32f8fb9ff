#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "core_write/write_path.hpp"
#include "tenant/core.hpp"
#include "tenant/evict.hpp"

// The single append: one message into a core through the road of write_path.hpp, with its gates,
// its idempotency key and the memory guard in front. Log target velk_core::http::handlers.
namespace velk::core_write {

// How often the write path's memory guard says that an episode of high memory lasts.
inline constexpr std::uint64_t kMemoryNoticeIntervalMs = 60'000;
// How long the appends to a core stop trying evictions after one of them found no other core to
// evict. Each try takes the registry's write lock and reads every resident core; with the
// working set still high and only the core being written left, every append would try in vain.
inline constexpr std::uint64_t kWriteEvictionIntervalMs = 1'000;

// The write path's memory guard across appends: one episode per threshold, from the append that
// finds the working set above it to the one that finds it back under it.
struct MemoryGuardState {
  std::optional<log::Episode> soft;            // above 70 % of the limit (above 90 % included)
  std::optional<log::Episode> hard;            // above 90 %
  std::optional<std::uint64_t> found_none_ms;  // the last try that found no core; steady clock
  std::string found_none_for;                  // the core that try wrote to
};

struct MemoryGuardStep {
  MemoryGuardState state = {};                             // after the append
  tenant::MemoryGuard level = tenant::MemoryGuard::kNone;  // the append's, for its counters
  log::EpisodeStep soft = {};
  log::EpisodeStep hard = {};
  bool evict = false;
};

// The guard's step for an append that measured `rss_mb` against `limit_mb` at `now_ms` (steady
// milliseconds) after `state`: `level` from tenant::memory_guard_level; an episode begins when
// the working set passes its threshold and lasts until it is 5 % of the limit under it, so that a
// working set hovering at a threshold makes no new episode per sample (log::next_episode_step,
// with kMemoryNoticeIntervalMs); `evict` at kHard unless, within the last
// kWriteEvictionIntervalMs, a try for an append to `core_id` found no other core to evict (a clock
// that went back counts as no time passed). Pure.
[[nodiscard]] MemoryGuardStep next_memory_guard_step(MemoryGuardState state,
                                                     std::string_view core_id, std::uint64_t rss_mb,
                                                     std::uint64_t limit_mb, std::uint64_t now_ms);

// `state` after the eviction a step asked for at `now_ms` for an append to `core_id` evicted a
// core (`evicted`) or found none. Pure.
[[nodiscard]] MemoryGuardState after_write_eviction(MemoryGuardState state,
                                                    std::string_view core_id, bool evicted,
                                                    std::uint64_t now_ms);

// The write path's memory guard, before the core is locked: stores the working set in rss_mb;
// counts heap_hard_evictions for an append above 90 % of runtimecfg::heap_limit_mb() and
// heap_soft_evictions for one above 70 %; keeps one process-wide MemoryGuardState and logs what
// its steps say, once per episode and threshold: at info level "[ram-soft] write-path: rss={} MiB
// > 70% of limit={} MiB — bg-eviction primed (tick drains)" when one begins, "[ram-soft]
// write-path: rss={} MiB, still above 70% of limit={} MiB after {n} appends" while it lasts, and
// "[ram-soft] write-path: rss={} MiB, back under 70% of limit={} MiB after {n} appends" when it
// ends; the same at warning level for 90 % with "[ram-hard] ..." and "— emergency LRU eviction
// (sync)" (the end at info level). When the step says evict, evicts the least recently active
// core other than `core_id` (tenant::evict_lru_core), one core at most per append. Never refuses
// the write. Locks: the guard state's mutex, only above 65 % or while an episode lasts, released;
// registry (write) for the eviction only, with no core lock held.
boost::asio::awaitable<void> guard_write_memory(app::AppStateHandle state, std::string core_id);

// What an append came to before its commit, in the order the gates are passed.
struct AppendOutcome {
  enum class Kind {
    kUnavailable,        // `error`: the core could not be loaded
    kSessionNotFound,    // counted in session_not_found
    kIntegrityDegraded,  // the core's integrity flag gates writes
    kDegraded,           // an earlier commit failed: the core is retired (kDegradedCoreError)
    kReplayed,           // `replay`: the idempotency cache's answer for the key
    kRepeat,             // `repeat`: a duplicate or a turn-id conflict; nothing written
    kQueued,             // `queued` through `handle`: await it with await_commit
  };
  Kind kind = Kind::kUnavailable;
  std::string error = {};
  json::Box replay = {};
  Repeat repeat = {};
  tenant::CoreHandle handle = {};
  std::optional<QueuedMessage> queued = {};
};

// Loads the core (get_or_load_core), runs guard_write_memory, takes the live core's write lock
// (the wait recorded in tenant_acquire), passes the session, integrity and degraded gates, answers
// a known `remembered` key from the idempotency cache, applies the repeat rules, and places the
// message with the single line form (`remembered` then stores its answer when it is applied).
// The core is released before this returns. Locks: those of get_or_load_core and
// guard_write_memory; the core (write), under it the idempotency cache and the WAL buffers, never
// together; after kDegraded, those of retire_failed_core.
boost::asio::awaitable<AppendOutcome> append_message(app::AppStateHandle state, std::string core_id,
                                                     NewMessage message,
                                                     std::optional<RememberedAnswer> remembered);

// Waits for a queued single append's commit: its outcome once it is on disk and applied, else
// fail_commit's error text (the core marked degraded and retired). Locks: those of fail_commit
// after a failure.
boost::asio::awaitable<Result<EntryOutcome>> await_commit(app::AppStateHandle state,
                                                          std::string core_id,
                                                          tenant::CoreHandle handle,
                                                          QueuedMessage queued);

}  // namespace velk::core_write
