#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
struct AppState;
}

// The last write pass of the server, run once after the HTTP server has finished.
namespace velk::maintenance {

// Writes out what the running server still holds only in memory. First waits, holding no other
// lock, for the eviction write-backs under way (the registry's write-back gate, taken alone and
// held to the end, so no eviction starts meanwhile); then three phases:
// 1. lists the resident cores (registry read lock);
// 2. flushes the group-commit buffer of every resident core with wal::buffer::flush_with_dir;
//    a failing core is logged as a warning ("[bg-wal-buffer] Group-commit flush failed for
//    {core}: {error}") and the others are flushed all the same; buffers of cores that are not
//    resident are left alone. When entries were written, logs "[bg] Shutdown: flushed {n}
//    buffered group-commit entries" (entries plus twig lines);
// 3. under the registry read lock, core by core under its write lock: appends the queued
//    full-index documents to "full-index-log.jsonl" (the queue is emptied on success and kept on
//    failure, logged as a warning "[bg] Shutdown: full-index-log.jsonl append failed for {core}:
//    {error}"; the pending mark cleared either way), writes "state.json" (a failure adds 1 to
//    persist_failures_total and is logged as a warning, "[Velk] persist_state failed: {error}"),
//    and only when that write succeeded and the core's buffer is drained, not being flushed and
//    not failed closed, deletes the core's WAL segment files (a failure logged as a warning, "[bg]
//    Shutdown: WAL clear failed for {core}: {error}"). Otherwise the segments stay, so the
//    next load replays them, and "[bg] Shutdown: kept WAL segments of {core}: {reason}" is
//    logged as a warning. Ends with "[bg] Shutdown flush complete".
// Log target velk_core::http::background. Never fails and always returns; failures are only
// logged. Locks: the write-back gate (write) alone, then registry (read), then one core (write),
// then wal_buffers; phase 2 holds no registry or core lock.
boost::asio::awaitable<void> shutdown_flush(std::shared_ptr<app::AppState> state);

}  // namespace velk::maintenance
