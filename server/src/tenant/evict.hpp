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
#include "search/full/index.hpp"
#include "search/window/dir_guard.hpp"
#include "state/tenant_state.hpp"
#include "tenant/core.hpp"
#include "wal/buffer.hpp"

// Taking resident cores out of memory: idle cores when too many are resident (or when memory is
// short), and the least recently written core under memory pressure. An evicted core is marked
// evicted under its write lock before its handle leaves the registry, so a holder of the old
// handle resolves the id again. Its state file, pending full-index log lines and full index are
// written back after the registry and every core lock have been released, while the eviction
// still holds the id's load lock, taken before the core left the registry: the next load of the
// id waits for that lock, so it reads what the eviction wrote, and requests for other cores are
// not held up by the write-back.
//
// A core is never evicted while writes of it are unfinished: its group-commit buffer is flushed
// first, before the registry lock is taken (a flush waits for a sync), and a core that still has
// buffered entries, a flush under way, a failed-closed buffer, writes in flight
// (CoreWrites::inflight_writes), an eviction guard or a full-index task at work is skipped for this
// pass and stays resident. So is a core whose load lock is held (a request is loading or
// re-checking the id), and a core whose lock is held or waited for (it is in use): eviction never
// waits for a load lock or a core's lock under the registry lock.
//
// Every write-back runs under a shared hold of the registry's write-back gate
// (CoreRegistry::write_backs), tried under the registry lock before any core is taken: the
// shutdown flush takes the gate alone, so it waits for the write-backs under way, and a pass
// that finds it held or waited for takes nothing.
//
// Locks: registry (read) and one core at a time (read) to choose whose buffers to flush, released
// before wal_buffers is taken inside each flush; then registry (write) for the choice and the
// removal; under it one core at a time (read while scanning, write while taking its snapshot),
// the load-lock table, the id's load lock and the write-back gate, all but the table by try-lock
// only, kept after
// the registry is released until the write-backs have ended; wal_buffers under the core's write
// lock for the final check. The write-back holds no registry or core lock.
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
// The two index writers get the core's directory guard as it was when the core was taken, so a
// write-back of a core deleted before its eviction writes nothing.
using StateWriter = boost::asio::awaitable<Status> (*)(stdfs::path core_dir, TenantState state);
using FsiLogWriter = boost::asio::awaitable<Status> (*)(search::window::dir_guard::DirGuard guard,
                                                        stdfs::path core_dir,
                                                        std::vector<search::full::FsiDoc> docs);
using FullIndexWriter = boost::asio::awaitable<Status> (*)(
    search::window::dir_guard::DirGuard guard, stdfs::path core_dir, std::string core_id,
    search::full::FullIndexSnapshot index, std::vector<search::full::FsiDoc> pending);

// search::full::append_fsi_log, its line count dropped.
boost::asio::awaitable<Status> append_fsi_log_writer(search::window::dir_guard::DirGuard guard,
                                                     stdfs::path core_dir,
                                                     std::vector<search::full::FsiDoc> docs);
// search::full::persist_full_search_index, the pending documents applied to what it writes.
boost::asio::awaitable<Status> persist_full_index_writer(search::window::dir_guard::DirGuard guard,
                                                         stdfs::path core_dir, std::string core_id,
                                                         search::full::FullIndexSnapshot index,
                                                         std::vector<search::full::FsiDoc> pending);

struct EvictionWriters {
  // "state.json".
  StateWriter state = &state::persist_state;
  // Appends the pending documents to "full-index-log.jsonl".
  FsiLogWriter fsi_log = &append_fsi_log_writer;
  // Writes "full-index.json" with the pending documents it lacks; only called for an index with
  // at least one term.
  FullIndexWriter full_index = &persist_full_index_writer;
};

// What an eviction needs besides the registry.
struct EvictionContext {
  // The group-commit buffers (AppState::wal_buffers). Null: no core has a buffer.
  wal::buffer::WalBuffers buffers;
  EvictionWriters writers;
  // Unix milliseconds now; null: the wall clock (0 before 1970).
  std::uint64_t (*clock)() = nullptr;
};

// Idle eviction. Takes the registry write lock itself: call with no registry or core lock held.
// Unforced with at most envcfg::max_active_tenants() resident: returns 0 at once. Otherwise
// counts evict_fires and evicts, oldest activity first, the eligible cores idle longer than the
// runtime setting max_inactive_tenant_ttl_s, up to idle_eviction_quota() of them (a candidate
// skipped because of unfinished writes or a held load lock makes room for the next one). Each is
// removed from `cores`, logged "[tenant] Evicted stale tenant: {}" (info, velk_core::tenant) and
// written back after the registry lock is released; its load lock is removed from the table once
// the write-back has ended, when nobody else holds it. Records evict_persist_after and
// evict_run. Returns the number evicted once every write-back has ended.
boost::asio::awaitable<std::uint64_t> evict_idle_cores(RegistryHandle registry, bool force,
                                                       EvictionContext context);

// LRU eviction, locking like evict_idle_cores. Counts evict_fires and lru_evictions; evicts the
// eligible core with the smallest last_activity_ms (no idle test; the first met on a tie; the
// next one when it must be skipped), never `except_core_id` (the append path's memory guard
// spares the core it writes to); logs "[tenant] Emergency LRU eviction: {}" (warn,
// velk_core::tenant) and writes it back as the idle eviction does. Records evict_run. Returns its
// id once the write-back has ended, or nothing when no core qualified.
boost::asio::awaitable<std::optional<std::string>> evict_lru_core(
    RegistryHandle registry, EvictionContext context,
    std::optional<std::string> except_core_id = std::nullopt);

}  // namespace velk::tenant
