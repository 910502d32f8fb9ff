#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "merkle/merkle.hpp"
#include "state/tenant_state.hpp"
#include "tenant/core.hpp"
#include "tenant/state_write.hpp"

namespace velk::app {
struct AppState;
}

// Debounced persistence: a core whose changes are only in memory is written out once it has been
// quiet for the runtime setting persist_debounce_ms, so that a burst of writes costs one write of
// "state.json". Log target velk_core::http::background.
namespace velk::maintenance {

// How long the state writes of a core may keep failing after a warning before the next one.
inline constexpr std::uint64_t kStateFailureWarnIntervalMs = 60'000;

// A run of failed "state.json" writes of one core by the debounced persistence: from the first
// failure to the next write that lands (its count: the failed writes, its clock the job's wall
// clock). A core that stays dirty is tried on every tick, so it is the episode, not each try,
// that is warned about: kBegan is a warning, kLasting one more at most every
// kStateFailureWarnIntervalMs, kEnded the info line of the write that landed.
using StateFailureEpisode = velk::log::Episode;
using StateWriteNotice = velk::log::EpisodeNotice;
using StateWriteStep = velk::log::EpisodeStep;

// The step of a state write that `failed` or landed at `now_ms` after `episode` (none: the last
// write landed): log::next_episode_step with kStateFailureWarnIntervalMs. Pure.
[[nodiscard]] StateWriteStep next_state_write_step(std::optional<StateFailureEpisode> episode,
                                                   bool failed, std::uint64_t now_ms) noexcept;

// The cores that have a persist job running, so that a core never has two: two jobs of one core
// could finish their state writes in either order, an older copy overwriting a newer one. Also
// the episode of each core whose last state write failed (bounded by the cores whose state file
// cannot be written; a core's entry goes with its next write that lands). Thread-safe; the mutex
// guards only the set and the episodes.
class PersistClaims {
 public:
  // Held by a job for its whole life; releases the core when destroyed.
  class Claim {
   public:
    Claim(std::shared_ptr<PersistClaims> owner, std::string core_id)
        : owner_(std::move(owner)), core_id_(std::move(core_id)) {}
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) noexcept = default;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    // Records a state write of the claimed core that `failed` or landed at `now_ms`
    // (next_state_write_step on the core's episode) and returns its step.
    StateWriteStep note_state_write(bool failed, std::uint64_t now_ms);

   private:
    std::shared_ptr<PersistClaims> owner_;
    std::string core_id_;
  };

  // A claim on `core_id`, or nothing while another claim on it lives.
  [[nodiscard]] static std::optional<Claim> try_claim(std::shared_ptr<PersistClaims> claims,
                                                      std::string core_id);
  [[nodiscard]] bool claimed(const std::string& core_id) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
  std::map<std::string, StateFailureEpisode> failing_;
};

// Wall-clock milliseconds since the Unix epoch (0 before it): the clock a job reads.
using WallClock = std::uint64_t (*)();
[[nodiscard]] std::uint64_t persist_wall_ms();

// The Merkle recomputation a job runs: merkle::recompute_async, or a stand-in in tests.
using MerkleRecompute = boost::asio::awaitable<std::optional<merkle::Recomputed>> (*)(
    std::filesystem::path twigs_dir, merkle::TwigMerkleCache cache);

// What one persist of one core works from, copied under the core's read lock at selection.
struct PersistJob {
  std::string core_id;
  tenant::CoreHandle core;  // keeps the core alive for the job, evicted or not
  std::shared_ptr<const tenant::CoreSnapshot>
      since;  // the core at selection: the change test's base
  bool merkle_dirty = false;
  bool full_index_dirty = false;
  std::filesystem::path root_dir;
  std::filesystem::path twigs_dir;
  std::optional<PersistClaims::Claim> claim;
  MerkleRecompute recompute = &merkle::recompute_async;
  WallClock clock = &persist_wall_ms;
};

// Whether a core is due: a dirty flag set, the disk not low, and now - last activity (0 when the
// activity lies in the future) at least `debounce_ms`. Pure.
[[nodiscard]] bool persist_due(bool state_dirty, bool fsi_dirty, bool disk_low,
                               std::uint64_t now_ms, std::uint64_t last_activity_ms,
                               std::uint64_t debounce_ms) noexcept;

// Selection: the resident cores (resident_cores), each under its read lock in turn, one job per
// due core (persist_due) that is not evicted or deleted and whose claim in `claims` is free. No
// file work. Locks: registry (read), released; then one core (read) at a time.
boost::asio::awaitable<std::vector<PersistJob>> select_persist_jobs(
    std::shared_ptr<app::AppState> state, std::shared_ptr<PersistClaims> claims,
    std::uint64_t now_ms, std::uint64_t debounce_ms);

// Persists one core:
// 1. when the Merkle root was stale, recomputes it from the twig files (no lock); a failed
//    recomputation keeps the previous root and the stale mark in what is written;
// 2. when the full index was dirty and has a term, writes "full-index.json" from the core's
//    current index (no core lock held); a failure is logged as the warning "[bg-persist] Full
//    index write failed for {core}: {error}" and keeps the full-index mark;
// 3. writes "state.json" through write_state_unless_changed, which replaces the file only when
//    the core is unchanged since the snapshot; a failure adds 1 to persist_failures_total. A
//    failure or a replacement is noted in the job's claim (at the job's clock), whose step says
//    what is logged: the warning "[Velk] persist_state failed: {error}" for the first failure of
//    an episode, the warning "[Velk] persist_state still failing for {core}: {n} failed writes,
//    the last: {error}" at most once per kStateFailureWarnIntervalMs after that, and the info
//    line "[Velk] persist_state recovered for {core}: state.json written after {n} failed
//    writes" for the write that ends it;
// 4. records persist_debounce_run (microseconds, since the start);
// 5. under the core's write lock, unless the core was evicted or deleted: schedules the window
//    index write (tenant::schedule_window_persist) whatever became of the state write; only when
//    the state was written and the core is still unchanged, stores the Merkle fields and clears
//    state_dirty (and fsi_dirty unless step 2 failed); otherwise the core stays due. Then, when the
//    snapshot holds more than 2 x VELK_MAX_WINDOW_MESSAGES confirmed messages, compacts
//    "messages.jsonl" ("[bg-persist] Compacted messages.jsonl: removed {n} entries for {core}"
//    when lines went, the warning "[bg-persist] Compact failed for {core}: {error}" on failure)
//    and records compact_run.
// Never fails. Locks: the job's core only (read for the rename alone, then write); never the
// registry.
boost::asio::awaitable<void> persist_tenant(PersistJob job);

// The jobs of one pass, one after another: when its turn comes, a job's core is copied again
// (its state may have moved on since the selection) and the job runs only while the core is
// still resident and due (persist_due at that time with `debounce_ms`); otherwise it is dropped,
// its claim released, and the core stays dirty for a later tick. One at a time, so that the
// jobs' file and hashing work takes at most one thread of the blocking pool at once instead of a
// burst on every thread just as the writers that paused resume. Locks: each job's core (read
// for the copy), then those of persist_tenant.
boost::asio::awaitable<void> persist_in_turn(std::vector<PersistJob> jobs,
                                             std::uint64_t debounce_ms);

// One tick: reads persist_debounce_ms, selects, and spawns one task that runs the jobs with
// persist_in_turn, without waiting for it.
boost::asio::awaitable<void> persist_debounce_pass(std::shared_ptr<app::AppState> state,
                                                   std::shared_ptr<PersistClaims> claims);

// The task: persist_debounce_pass every 500 ms, for ever.
boost::asio::awaitable<void> persist_debounce_task(std::shared_ptr<app::AppState> state);

}  // namespace velk::maintenance
