#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "tenant/core.hpp"

// The full search index of a core made resident on demand: kept when it is complete, else read
// back from "full-index.json", else built from the twig files. Complete means it holds at least
// CoreMessages::tokenizable_count documents.
namespace velk::tenant {

// Makes `core.indexes.full_index` a complete index, for a caller that holds the core's write lock
// for the whole call (the permit wait and the build included); `core` stays valid until it
// completes. Every step first adds the documents of CoreIndexes::logged_fsi_docs and
// pending_fsi_docs that the index lacks, so that messages not yet in the log or the twig files
// count; the pending list itself is left for the log, the logged one emptied of what an installed
// index holds.
// 1. A resident index: the pending documents are added in place when the core's handle is its
//    only reference, else to a copy that replaces it. Complete and CoreIndexes::fsi_stale clear:
//    success, nothing else happens (nothing read, written, stamped or logged). Otherwise "[tenant]
//    Index stale: {docs} docs vs {tokenizable_count} twig lines, rebuilding" (warn) and it is
//    dropped.
// 2. With envcfg::index_persist_enabled(): "full-index.json" and its log are loaded
//    (search::full::load_full_index_async under Core::dir_guard); a load failure is dropped. An
//    index with documents that is complete is installed, logged "[tenant] Loaded search index from
//    disk for {id}: {docs} docs, {terms} terms" (info); CoreIndexes::fsi_last_access_ms is not
//    changed.
// 3. Otherwise one permit of search::full::fsi_build_semaphore() is taken (waiting in line),
//    "[tenant] Building full search index from twigs for {id}" (info) logged, the index built
//    from Core::paths.twigs (search::full::build_full_index) and the permit released at once. A
//    failed build returns its text; the core is left without a full index.
// 4. With index persistence on and at least one term, the index is written to "full-index.json"
//    (search::full::persist_full_search_index under Core::dir_guard); a failure is logged "[tenant]
//    Write-back of full-index.json failed for {id}: {text}" (warn) and the index kept.
// 5. "[tenant] Built search index for {id}: {docs} docs, {terms} terms" (info); the index is
//    installed, CoreIndexes::fsi_last_access_ms set to the wall clock (Unix ms, 0 before 1970).
// An installed index (steps 2 and 3) clears CoreIndexes::fsi_stale: the append path may extend it
// again. Locks: the caller's core write lock; the build semaphore (step 3 only); the directory
// guard (inside the load and the write-back).
boost::asio::awaitable<Status> ensure_full_index(Core& core);

}  // namespace velk::tenant
