#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "core_write/write_path.hpp"
#include "tenant/core.hpp"

// The single append: one message into a core through the road of write_path.hpp, with its gates,
// its idempotency key and the memory guard in front. Log target velk_core::http::handlers.
namespace velk::core_write {

// The write path's memory guard, before the core is locked: stores the working set in rss_mb;
// above 90 % of envcfg::heap_limit_mb() counts heap_hard_evictions, logs "[ram-hard] ..." and
// evicts the least recently active core other than `core_id` (tenant::evict_lru_core);
// above 70 % counts heap_soft_evictions and logs "[ram-soft] ..."; never refuses the write.
// Locks: registry (write) for the eviction only, with no core lock held.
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
