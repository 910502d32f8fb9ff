#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "access/session_scope.hpp"
#include "base/result.hpp"
#include "base/scratch.hpp"
#include "search/full/index.hpp"
#include "search/full/recall.hpp"
#include "search/window/engine.hpp"
#include "tenant/core.hpp"
#include "tenant/full_index.hpp"

// The full-history recall of one core: claiming its full search index (the resident one when it
// is complete, else brought up to date from the pending documents, read from "full-index.json"
// or built from the twig files, one claim per core at a time), the search over it, and the bound
// on how many cores of the process keep a full index resident afterwards.
//
// Lock order, within the registry's (tenant/registry.hpp): the registry before a core id's load
// lock before the core; the registry is never held while a load lock or a core lock is awaited.
namespace velk::tenant {

// Whether a claim installs its new index of `new_docs` documents over the core's `current` one:
// unless the core already holds one with at least as many. Pure.
[[nodiscard]] bool claim_installs(const search::full::FullIndexHandle& current,
                                  std::uint64_t new_docs) noexcept;

// The core's full index for a full-history recall, complete for the core's tokenizable_count at
// the time of the claim. Routes, in order: the resident index when resident_full_index_complete();
// a claim that waited on the id's load lock for another one that completed it (counted
// "singleflight_join"); complete_full_index_in_place(); materialize_full_index() of
// full_index_source(), its index, with the documents committed meanwhile added, installed unless
// the core already holds one with at least as many documents or the core became stale meanwhile
// (the caller searches the index it got either way). fsi_last_access_ms is stamped on every
// success. Records the time since `t0` into "claim" once. Fails with the build's text; the core
// is then unchanged. The load lock and the build permit are released on every path, also when
// the caller abandons the claim. Locks: the core (read, released); the registry (read,
// released); the id's load lock, held to the end, and inside it the core (read, then write, then
// write to install) one at a time, with no core lock across a copy, a load, a build or a save. A
// claim that finds a complete index, at once or after the wait, takes no write lock: the stamp
// is an atomic that readers advance.
boost::asio::awaitable<Result<search::full::FullIndexSnapshot>> claim_full_index(
    RegistryHandle registry, CoreHandle handle, std::string core_id,
    std::chrono::steady_clock::time_point t0);

// A dropped index that still has to be written to "full-index.json", with the load lock of its
// core id held until it is, so that a claim of that core reads the file only once it is written.
struct FullIndexPersistJob {
  std::string core_id = {};
  stdfs::path core_dir = {};
  search::window::dir_guard::DirGuard dir_guard = {};
  // dir_guard, locked when the write was decided; released once the index is written.
  std::optional<search::window::dir_guard::DirLock::Guard> dir_locked = {};
  search::full::FullIndexSnapshot index = {};
  LoadLockHandle load_lock = {};
  std::optional<LoadLock::Guard> loading = {};
};

struct FullIndexEviction {
  std::uint64_t evicted = 0;
  std::vector<FullIndexPersistJob> jobs;
};

// The bound on resident full indexes, for a caller that holds the registry's write lock: when
// more cores hold an active full index (one with a term) than the runtime setting
// max_active_full_indices, the least recently claimed ones beyond it (fsi_last_access_ms, oldest
// first, registry order on a tie) lose it: index dropped, fsi_dirty cleared, fsi_last_access_ms 0,
// logged "[tenant] A4 FSI eviction: {id} (active FSIs <= {limit})" (info, velk_core::tenant). A
// core claimed after this run began keeps its index, as does a core whose load lock is held
// (a claim or a load of it is running) and a dirty one whose directory guard is held (a write of
// its index files is running): none is replaced by another. A dropped index that was dirty and
// has a term comes back as a job, holding its core's load lock and directory guard, which the
// caller writes with write_full_index_jobs() after releasing the registry lock. Counts
// evict_fires and fsi_evictions and records evict_run when anything was dropped. A core whose
// lock is held or waited for is neither counted nor dropped this round. Locks: each core (read,
// then write) one at a time, the load locks and directory guards, all by try-lock only.
boost::asio::awaitable<FullIndexEviction> evict_excess_full_indices(CoreRegistry& registry);

// Writes each job's index with search::full::persist_full_search_index under the directory guard
// the job holds, one after the other, then releases the guard and the load lock. A failure is
// logged
// "[tenant] A4 FSI eviction write of full-index.json failed for {id}: {error}" (warning) and
// otherwise ignored: the next claim builds the index again. Takes no registry or core lock.
boost::asio::awaitable<void> write_full_index_jobs(std::vector<FullIndexPersistJob> jobs);

// The step after a full-history recall: when the registry holds more cores than
// max_active_full_indices (else it returns 0 at once, taking no core's lock), counts the active
// full indexes under the registry's read lock and, only when there are more than that, runs
// evict_excess_full_indices under its write lock, writes the jobs after releasing it, and logs
// "[recall] A4 post-recall eviction: {n} FSIs" (info, velk_core::http::handlers) when something
// was dropped. Returns the number dropped; never fails.
boost::asio::awaitable<std::uint64_t> evict_after_full_recall(RegistryHandle registry);

// The parameters of a full-history recall, owned.
struct FullRecallQuery {
  std::string query = {};
  std::string session_id = {};
  std::string type = {};
  std::uint64_t limit = 20;
  std::optional<std::int64_t> from = {};
  std::optional<std::int64_t> to = {};
  // The caller's sessions (access::session_scope); unlimited for every caller but a scoped key.
  access::SessionScope allowed_sessions = {};
};

// The window records at the places of a recall's matches, copied under the core's lock into one
// buffer of this object's own, so that the recall keeps no reference into the core's window: an
// append that found the window shared would copy all of it under the core's write lock.
class MatchedWindowRecords {
 public:
  // Copies the records of core.messages.window at `places` (search::full::records_at_places), in
  // window order, with their candidate scores when the window's derived texts are in step (the
  // recall derives them otherwise, with no lock held). The caller holds the core's lock (read or
  // write) for the call only.
  void keep(const Core& core, std::span<const search::window::DiskDocLocation> places);

  // Hands the records to `input` as its window, and their scores as its window_scores; the views
  // stay valid while this lives.
  void hand_to(search::full::FullRecallInput& input);

 private:
  struct TextScratch;
  scratch::SharedVector<char, TextScratch> text_;
  std::vector<search::window::SearchCandidate> records_;
  std::vector<double> scores_;
};

// The full mode of GET /recall for a resolved core: claim_full_index (its failure text is
// returned, and nothing is searched or evicted); the cascade over the claimed index, on the
// calling task when search::full::find_full_recall_matches_within a budget of 16384 documents
// answers it, else on the blocking pool, after which the index is let go; under the core's read
// lock a copy of the deleted and restricted entries and of the window records at the matched
// places; search::full::full_recall_blocking on them on the blocking pool with no lock held (from
// the cascade on, its time is recorded into "query"), its per-match lists then given back to the
// process's scratch; then evict_after_full_recall. Other sessions than a scoped key's are left out
// before ranking, counting and the limit. Locks: those of the three steps, one after the other.
boost::asio::awaitable<Result<search::window::RecallResponse>> full_recall_answer(
    RegistryHandle registry, CoreHandle handle, std::string core_id, FullRecallQuery query);

}  // namespace velk::tenant
