#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
struct AppState;
}

// Upkeep of the cores' full search indexes: the queued documents appended to
// "full-index-log.jsonl", logs grown too large folded into "full-index.json", and the resident
// full indexes beyond the runtime setting max_active_full_indices dropped. Log target
// velk_core::http::background.
namespace velk::maintenance {

// One flush pass: for each resident core (resident_cores): when its read lock
// shows fsi_log_pending set and documents queued (and the core not evicted), then under its write
// lock if that still holds, takes them all, clears the flag and sets fsi_flushing; appends them
// with search::full::append_fsi_log under the core's directory guard with no core lock held (a copy
// of them kept first when the resident full index lacked some); then, under the write lock
// again, hands that copy to search::full::keep_logged_fsi_docs when the append succeeded (so a
// resident index a reader held is completed in memory later), clears fsi_flushing and, when the
// append failed (the warning
// "[bg-fsi-flush] append failed for {core}: {error}"), puts the documents back in front of any
// queued since with search::full::requeue_unwritten_fsi_docs: flag set, unless
// search::full::admit_pending_fsi_docs refuses them: with the index stale by then, or when the
// queue would pass its cap even without what the resident index holds, which marks it stale,
// none are put back. One fsi_flush_task sample per core visited. Returns the number of documents
// appended. Locks: registry (read), released; then one core (read, then write) at a time.
boost::asio::awaitable<std::uint64_t> fsi_flush_pass(std::shared_ptr<app::AppState> state);

// The task: fsi_flush_pass every second, for ever.
boost::asio::awaitable<void> fsi_flush_task(std::shared_ptr<app::AppState> state);

// The compaction threshold in bytes from the raw VELK_FSI_LOG_COMPACT (nullopt: unset or not
// UTF-8): trimmed; "off", "false", "disabled" in any ASCII case, or a number reading 0 give
// nullopt (compaction off); else N x 200 for an unsigned decimal N (optional "+"), anything else
// 1000 x 200. Saturates. Pure.
[[nodiscard]] std::optional<std::uint64_t> fsi_compact_threshold(
    std::optional<std::string_view> raw);

// One compaction pass with `threshold` bytes: among the resident cores (resident_cores), those
// whose "full-index-log.jsonl" is longer than the threshold (a missing file or a metadata error
// skips the core), each marked fsi_compacting; then, holding no registry lock, search::full::
// compact_fsi_log for each under its directory guard, one fsi_log_compact sample each, the info
// line "[bg-fsi-log-compact] compacted FSI log for {core}" on success and the warning
// "[bg-fsi-log-compact] compaction failed for {core}: {error}" on failure, then the mark
// cleared. Returns the number compacted. Locks: registry (read), released; then one core at a
// time.
boost::asio::awaitable<std::uint64_t> fsi_log_compact_pass(std::shared_ptr<app::AppState> state,
                                                           std::uint64_t threshold);

// The task: every 60 s reads VELK_FSI_LOG_COMPACT and, unless it turns compaction off, runs
// fsi_log_compact_pass.
boost::asio::awaitable<void> fsi_log_compact_task(std::shared_ptr<app::AppState> state);

// One full-index eviction pass: counts the resident cores (resident_cores) holding a full index
// with a term, each read-locked in turn with the registry released; only when there are more than
// max_active_full_indices, runs tenant::evict_excess_full_indices under the registry's write lock,
// writes its jobs after releasing it, and logs "[bg-fsi-eviction] Evicted {n} stale FSIs" (info)
// when any was dropped. Returns the number dropped.
boost::asio::awaitable<std::uint64_t> full_index_eviction_pass(
    std::shared_ptr<app::AppState> state);

// The task: full_index_eviction_pass every 60 s, for ever.
boost::asio::awaitable<void> full_index_eviction_task(std::shared_ptr<app::AppState> state);

}  // namespace velk::maintenance
