#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "search/full_index.hpp"
#include "state/tenant_state.hpp"
#include "tenant/core.hpp"
#include "wal/buffer.hpp"

// Taking resident cores out of memory: idle cores when too many are resident (or when memory is
// short), and the least recently written core under memory pressure. An evicted core is marked
// evicted under its write lock before its handle leaves the registry, so a holder of the old
// handle resolves the id again; its state file, pending full-index log lines and full index are
// written back after every core lock has been released, while the caller still holds the
// registry write lock, so the next load reads what the eviction wrote.
//
// A core is never evicted while writes of it are unfinished: its group-commit buffer is flushed
// first, and a core that still has buffered entries, a flush under way, a failed-closed buffer,
// writes in flight (Core::inflight_writes), an eviction guard or a full-index task at work is
// skipped for this pass and stays resident.
//
// Locks: the caller's registry write lock; then one core at a time (read while scanning, write
// while taking its snapshot); wal_buffers inside the flush, with no core lock
// held, and wal_buffers under the core's write lock for the final check.
namespace velk::tenant {

// ---- Decisions (pure) ----

// One resident core as an eviction scan saw it.
struct EvictionCandidate {
  std::string core_id;
  std::uint64_t last_activity_ms = 0;

  friend bool operator==(const EvictionCandidate&, const EvictionCandidate&) = default;
};

// Milliseconds since the last activity: now - last, 0 when the last activity lies in the future.
[[nodiscard]] std::uint64_t idle_ms(std::uint64_t now_ms, std::uint64_t last_activity_ms) noexcept;

// A core is idle when idle_ms() is strictly greater than `ttl_ms`.
[[nodiscard]] bool is_idle(std::uint64_t now_ms, std::uint64_t last_activity_ms,
                           std::uint64_t ttl_ms) noexcept;

// How many of `idle_count` idle cores one idle eviction takes: with more than `cap` resident,
// min(resident - cap, idle_count); otherwise every idle core when forced, none unforced.
[[nodiscard]] std::uint64_t idle_eviction_quota(std::uint64_t resident, std::uint64_t cap,
                                                std::uint64_t idle_count, bool force) noexcept;

// Oldest activity first; equal times keep their order (stable).
void order_idle_candidates(std::vector<EvictionCandidate>& candidates);

// The position of the least recently active candidate: the smallest time, the first one met on
// a tie; nothing for an empty list.
[[nodiscard]] std::optional<std::size_t> pick_lru(
    std::span<const EvictionCandidate> candidates) noexcept;

// Whether eviction may consider the core at all: not evicted, eviction_guard 0, no write in
// flight, and neither the full-index flush nor the log compaction working on it.
[[nodiscard]] bool eviction_allowed(const Core& core) noexcept;

// What the append path's memory guard does at `rss_mb` against the heap limit `limit_mb`: kHard
// above limit * 90 / 100, else kSoft above limit * 70 / 100, else kNone (integer division, exact
// for every limit).
enum class MemoryGuard { kNone, kSoft, kHard };
[[nodiscard]] MemoryGuard memory_guard_level(std::uint64_t rss_mb, std::uint64_t limit_mb) noexcept;

// ---- Eviction ----

// The three write-backs of an evicted core. A null writer is skipped. Failures are discarded,
// each logged "[tenant] Eviction write-back of {file} failed for {core id}: {error}" (warn,
// velk_core::tenant): the WAL and the twig files stay the truth for the next load.
using StateWriter = boost::asio::awaitable<Status> (*)(stdfs::path core_dir, TenantState state);
using FsiLogWriter = boost::asio::awaitable<Status> (*)(stdfs::path core_dir,
                                                        std::vector<search::index::FsiDoc> docs);
using FullIndexWriter = boost::asio::awaitable<Status> (*)(stdfs::path core_dir,
                                                           std::string core_id,
                                                           search::index::FullIndexSnapshot index);

struct EvictionWriters {
  // "state.json".
  StateWriter state = &state::persist_state;
  // Appends the pending documents to "full-index-log.jsonl" (index_disk::append_fsi_log).
  FsiLogWriter fsi_log = nullptr;
  // Writes "full-index.json"; only called for an index with at least one term
  // (persist_full_search_index).
  FullIndexWriter full_index = nullptr;
};

// What an eviction needs besides the registry.
struct EvictionContext {
  // The group-commit buffers (AppState::wal_buffers). Null: no core has a buffer.
  wal::buffer::WalBuffers buffers;
  EvictionWriters writers;
  // Unix milliseconds now; null: the wall clock (0 before 1970).
  std::uint64_t (*clock)() = nullptr;
};

// Idle eviction for a caller holding the registry write lock on `registry` until this completes.
// Unforced with at most envcfg::max_active_tenants() resident: returns 0 at once. Otherwise
// counts evict_fires and evicts, oldest activity first, the eligible cores idle longer than the
// runtime setting max_inactive_tenant_ttl_s, up to idle_eviction_quota() of them (a candidate
// skipped because of unfinished writes makes room for the next one). Each is removed from
// `cores` and, when nobody else holds it, from `load_locks`, logged "[tenant] Evicted stale
// tenant: {}" (info, velk_core::tenant) and written back. Records evict_persist_after and
// evict_run. Returns the number evicted.
boost::asio::awaitable<std::uint64_t> evict_idle_cores(CoreRegistry& registry, bool force,
                                                       EvictionContext context);

// LRU eviction for a caller holding the registry write lock on `registry` until this completes.
// Counts evict_fires and lru_evictions; evicts the eligible core with the smallest
// last_activity_ms (no idle test; the first met on a tie; the next one when it must be skipped),
// never `except_core_id`; logs "[tenant] Emergency LRU eviction: {}" (warn, velk_core::tenant)
// and writes it back. Records evict_run. Returns its id, or nothing when no core qualified.
boost::asio::awaitable<std::optional<std::string>> evict_lru_core(
    CoreRegistry& registry, EvictionContext context,
    std::optional<std::string> except_core_id = std::nullopt);

// The append path's emergency step: takes the registry write lock, runs evict_lru_core sparing
// the core the request writes to, and releases the lock. Call with no registry or core lock
// held. Locks: registry (write), then those of evict_lru_core.
boost::asio::awaitable<std::optional<std::string>> evict_lru_core_except(RegistryHandle registry,
                                                                         std::string except_core_id,
                                                                         EvictionContext context);

}  // namespace velk::tenant
