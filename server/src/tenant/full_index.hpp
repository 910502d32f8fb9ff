#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "search/full/index.hpp"
#include "tenant/core.hpp"

// The full search index of a core made resident on demand: the resident one when it is complete,
// else completed from the documents it lacks, else read back from "full-index.json", else built
// from the twig files. Complete means it holds at least CoreMessages::tokenizable_count documents
// and the core is not stale (CoreIndexes::fsi_stale: its list of unindexed documents was dropped,
// so counting them proves nothing).
namespace velk::tenant {

// Whether `index` counts as complete for a core with `tokenizable` messages that yield a token:
// present and holding at least that many documents. Pure.
[[nodiscard]] bool full_index_complete(const search::full::FullIndexHandle& index,
                                       std::uint64_t tokenizable) noexcept;

// Whether the core's resident index may serve a reader as it is: present, the core not stale and
// the index complete (full_index_complete()). The caller holds the core's lock (read or write).
[[nodiscard]] bool resident_full_index_complete(const Core& core) noexcept;

// Whether the delta route can complete `resident` (or none) for `tokenizable` messages with
// `pending` documents it lacks (search::full::lacked_fsi_doc_count(), not the lists' length,
// which counts what the append path both added in place and queued): an index with documents that
// together with them reaches the count. Pure.
[[nodiscard]] bool delta_rebuild_suffices(const search::full::FullSearchIndex* resident,
                                          std::uint64_t pending,
                                          std::uint64_t tokenizable) noexcept;

// For a caller that holds the core's write lock: when the core is not stale, its resident index
// is the core handle's only reference and delta_rebuild_suffices() with the unindexed documents
// (CoreIndexes::logged_fsi_docs, then pending_fsi_docs) it lacks, adds them to it in place, empties
// the logged list of what it now holds (the pending list is left for the log), counts
// "delta_rebuild", logs "[tenant] R276-F3 delta rebuild for {id}: {r} resident + {p} pending ->
// {n} docs (no disk I/O)" (info; {p} the documents it lacked) and returns true. Otherwise changes
// nothing and returns false.
[[nodiscard]] bool complete_full_index_in_place(Core& core);

// What materialize_full_index() needs of a core, taken under its lock.
struct FullIndexSource {
  std::string core_id = {};
  // The resident index, null for a stale core (never completed from its documents).
  search::full::FullIndexSnapshot resident = {};
  // search::full::unindexed_fsi_docs() of the core.
  std::vector<search::full::FsiDoc> pending = {};
  stdfs::path root = {};
  stdfs::path twigs = {};
  search::window::dir_guard::DirGuard dir_guard = {};
  // CoreMessages::tokenizable_count.
  std::uint64_t needed = 0;
};

// The source of `core` as it is now; a stale core's is logged "[tenant] Index stale: {docs}
// docs vs {tokenizable_count} twig lines, rebuilding" (warn) when it holds a resident index. The
// caller holds the core's lock (read or write).
[[nodiscard]] FullIndexSource full_index_source(const Core& core);

// How materialize_full_index() made its index.
enum class FullIndexRoute : std::uint8_t { kDelta, kLoaded, kBuilt };

struct MaterializedFullIndex {
  search::full::FullIndexHandle index = {};
  FullIndexRoute route = FullIndexRoute::kBuilt;
};

// A complete index for `source`, by the first route that gives one; takes no core lock and
// changes no core, so the caller installs the result:
// 1. Delta: a resident index with documents that with the pending documents it lacks ({p} below)
//    reaches `needed` is copied on the blocking pool (on the calling thread when the pool cannot
//    take it), the pending documents it lacks added, counted "delta_rebuild" and logged "[tenant]
//    R276-F3 delta rebuild for {id}: {r} resident + {p} pending -> {n} docs (no disk I/O)". A
//    resident index with documents that falls short is logged "[tenant] R276-F3 delta insufficient
//    for {id}: {r} + {p} < {needed} — falling back to disk/rebuild".
// 2. Loaded: with envcfg::index_persist_enabled(), "full-index.json" with its log
//    (search::full::load_full_index_async under the directory guard) when it holds documents and,
//    with the pending documents it lacks added, reaches `needed` (under steady writes some
//    committed messages are always still queued for the log); logged "[tenant] Loaded search index
//    from disk for {id}: {docs} docs, {terms} terms". A load failure is dropped.
// 3. Built: under one permit of search::full::fsi_build_semaphore() (waited for in line, released
//    as soon as the build ends) "[tenant] Building full search index from twigs for {id}" is
//    logged and the index built from the twig files (search::full::build_full_index), the pending
//    documents it lacks added (a message whose commit is in flight is not in its twig file yet);
//    with index persistence on and at least one term it is written to "full-index.json"
//    (search::full::persist_full_search_index under the directory guard; a failure is logged
//    "[tenant] Save of the built full-index.json failed for {id}: {error}", warning, and costs only
//    a build at a later claim); then "[tenant] Built search index for {id}: {docs} docs, {terms}
//    terms". A failed build returns its text.
// All lines at velk_core::tenant, info unless told. Records into "d16_wait" and "materialize"
// on the load and build routes. The permit is released on every path, also when the caller
// abandons the call.
boost::asio::awaitable<Result<MaterializedFullIndex>> materialize_full_index(
    FullIndexSource source);

// Makes `core.indexes.full_index` a complete index, for a caller that holds the core's write lock
// for the whole call (the permit wait and the build included); `core` stays valid until it
// completes. A complete resident index is kept as it is (nothing read, written, stamped or
// logged); else complete_full_index_in_place(); else materialize_full_index() of
// full_index_source(), whose index is installed (the resident one is released) and clears
// CoreIndexes::fsi_stale, the logged list emptied of what it holds; a built index also sets
// CoreIndexes::fsi_last_access_ms to the wall clock (Unix ms, 0 before 1970). A failure returns
// its text and leaves the core without a full index when its resident one was not complete.
// Locks: the caller's core write lock; those of materialize_full_index().
boost::asio::awaitable<Status> ensure_full_index(Core& core);

}  // namespace velk::tenant
