/*
 * Finds cores with unsaved changes that have gone quiet and writes them to disk. Each tick selects
 * jobs under short read locks and spawns one coroutine that works through them. A job is checked
 * again at its turn, writes its files, then takes the core's write lock to clear the dirty flags
 * if nothing has changed since its snapshot. The claims object is shared by all passes of the
 * task: a job's claim keeps later passes off its core, and the failure episodes outlast the jobs.
 */
#include "maintenance/persist.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "envcfg/envcfg.hpp"
#include "maintenance/periodic.hpp"
#include "maintenance/resident.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "runtimecfg/bridge.hpp"
#include "search/full/index.hpp"
#include "search/full/persist.hpp"
#include "storage/compact.hpp"
#include "tenant/window.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;

constexpr auto logger = &velk::log::logger<"velk_core::http::background">;
constexpr std::chrono::milliseconds kPeriod = fixed_period(500);

std::uint64_t micros_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count());
}

// The full index as it stands, when the job must write it: dirty at selection and holding a term.
asio::awaitable<search::full::FullIndexHandle> index_to_write(tenant::CoreHandle handle) {
  tenant::CoreLock::ReadGuard core = co_await handle->read();
  if (core->writes.evicted || core->deleted || !core->indexes.full_index ||
      core->indexes.full_index->inverted.empty()) {
    co_return nullptr;
  }
  co_return core->indexes.full_index;
}

// The job as its turn finds the core: copied again when the core moved on since the copy it
// holds, or nothing when the core is gone or no longer due (the claim goes with the job).
asio::awaitable<std::optional<PersistJob>> at_its_turn(PersistJob job, std::uint64_t debounce_ms) {
  tenant::CoreLock::ReadGuard core = co_await job.core->read();
  // Uses the clock of this moment, not of the selection: earlier jobs may have taken long, and a
  // core written to meanwhile must be quiet for debounce_ms again.
  if (core->writes.evicted || core->deleted ||
      !persist_due(core->state_dirty, core->indexes.fsi_dirty, core->writes.disk_low,
                   persist_wall_ms(), core->writes.last_activity_ms, debounce_ms)) {
    co_return std::nullopt;
  }
  if (!tenant::unchanged_since(*core, *job.since)) {
    job.since = tenant::snapshot_core(*core);
    // The flags are read under the same lock as the new snapshot, so they describe the state it
    // holds; older ones could skip a Merkle recomputation or an index write that is now needed.
    job.merkle_dirty = core->state.merkle_dirty;
    job.full_index_dirty = core->indexes.fsi_dirty;
  }
  co_return std::move(job);
}

// Notes the job's state write in its claim and logs what the step asks for.
void report_state_write(PersistJob& job, const Result<tenant::StateWrite>& written) {
  const bool failed = !written;
  const std::uint64_t now = job.clock();
  // A job without a claim has no stored episode, so its failure counts as the first of a new one.
  const StateWriteStep step = job.claim ? job.claim->note_state_write(failed, now)
                                        : next_state_write_step(std::nullopt, failed, now);
  switch (step.notice) {
    case StateWriteNotice::kNone:
      return;
    case StateWriteNotice::kBegan:
      logger()->warn("[Velk] persist_state failed: {}", written.error().text);
      return;
    case StateWriteNotice::kLasting:
      logger()->warn("[Velk] persist_state still failing for {}: {} failed writes, the last: {}",
                     job.core_id, step.count, written.error().text);
      return;
    case StateWriteNotice::kEnded:
      logger()->info(
          "[Velk] persist_state recovered for {}: state.json written after {} failed writes",
          job.core_id, step.count);
      return;
  }
}

asio::awaitable<void> compact_messages(const std::string& core_id,
                                       const std::filesystem::path& root_dir) {
  const auto t1 = std::chrono::steady_clock::now();
  Result<std::uint64_t> removed = co_await storage::compact::compact_jsonl(root_dir);
  if (!removed) {
    logger()->warn("[bg-persist] Compact failed for {}: {}", core_id, removed.error().text);
  } else if (*removed > 0) {
    logger()->info("[bg-persist] Compacted messages.jsonl: removed {} entries for {}", *removed,
                   core_id);
  }
  perf::registry().compact_run.record(micros_since(t1));
}

}  // namespace

StateWriteStep next_state_write_step(std::optional<StateFailureEpisode> episode, bool failed,
                                     std::uint64_t now_ms) noexcept {
  return velk::log::next_episode_step(episode, failed, now_ms, kStateFailureWarnIntervalMs);
}

std::uint64_t persist_wall_ms() {
  const std::int64_t now = timeutil::unix_ms_now();
  // A clock set before 1970 gives a negative value, which as an unsigned number would be huge and
  // make cores look quiet for ages.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

StateWriteStep PersistClaims::Claim::note_state_write(bool failed, std::uint64_t now_ms) {
  std::lock_guard lock(owner_->mutex_);
  const auto it = owner_->failing_.find(core_id_);
  std::optional<StateFailureEpisode> episode;
  if (it != owner_->failing_.end()) episode = it->second;
  StateWriteStep step = next_state_write_step(episode, failed, now_ms);
  if (step.episode) {
    owner_->failing_.insert_or_assign(core_id_, *step.episode);
  } else if (it != owner_->failing_.end()) {
    owner_->failing_.erase(it);
  }
  return step;
}

PersistClaims::Claim::~Claim() {
  // Moving a claim empties its shared_ptr, so of the objects a claim passes through only the last
  // one releases the core.
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  // Only the id goes; a failure episode stays in failing_, so the next job on this core continues
  // its count.
  owner_->ids_.erase(core_id_);
}

std::optional<PersistClaims::Claim> PersistClaims::try_claim(std::shared_ptr<PersistClaims> claims,
                                                             std::string core_id) {
  {
    std::lock_guard lock(claims->mutex_);
    // insert reports false when the id is already held, so test and claim are one step under the
    // lock and two callers cannot both win.
    if (!claims->ids_.insert(core_id).second) return std::nullopt;
  }
  return Claim(std::move(claims), std::move(core_id));
}

bool PersistClaims::claimed(const std::string& core_id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(core_id);
}

bool persist_due(bool state_dirty, bool fsi_dirty, bool disk_low, std::uint64_t now_ms,
                 std::uint64_t last_activity_ms, std::uint64_t debounce_ms) noexcept {
  if (!(state_dirty || fsi_dirty) || disk_low) return false;
  // An activity stamp ahead of now counts as zero quiet time, since the unsigned subtraction would
  // wrap. With a debounce of 500 and now at 10000, activity at 9600 gives 400, not due; activity
  // at 9500 gives 500, due.
  const std::uint64_t quiet = now_ms > last_activity_ms ? now_ms - last_activity_ms : 0;
  return quiet >= debounce_ms;
}

asio::awaitable<std::vector<PersistJob>> select_persist_jobs(std::shared_ptr<app::AppState> state,
                                                             std::shared_ptr<PersistClaims> claims,
                                                             std::uint64_t now_ms,
                                                             std::uint64_t debounce_ms) {
  std::vector<PersistJob> jobs;
  std::vector<ResidentCore> cores = co_await resident_cores(state->tenants);
  for (auto& [id, handle] : cores) {
    tenant::CoreLock::ReadGuard core = co_await handle->read();
    if (core->writes.evicted || core->deleted) continue;
    if (!persist_due(core->state_dirty, core->indexes.fsi_dirty, core->writes.disk_low, now_ms,
                     core->writes.last_activity_ms, debounce_ms)) {
      continue;
    }
    // Claimed after the other checks, so a core that is not due takes no claim. A core whose
    // earlier job is still queued or running is skipped and looked at again on a later tick.
    std::optional<PersistClaims::Claim> claim = PersistClaims::try_claim(claims, id);
    if (!claim) continue;
    PersistJob job;
    job.core_id = id;
    job.core = handle;
    job.since = tenant::snapshot_core(*core);
    job.merkle_dirty = core->state.merkle_dirty;
    job.full_index_dirty = core->indexes.fsi_dirty;
    job.root_dir = core->paths.root;
    job.twigs_dir = core->paths.twigs;
    job.claim = std::move(claim);
    jobs.push_back(std::move(job));
  }
  co_return jobs;
}

asio::awaitable<void> persist_tenant(PersistJob job) {
  const auto t0 = std::chrono::steady_clock::now();

  const tenant::CoreSnapshot& since = *job.since;
  // The snapshot is const and stays the base of the later change tests, so the new Merkle fields
  // go into a clone.
  TenantState to_write = since.state.clone();
  std::optional<merkle::Recomputed> recomputed;
  if (job.merkle_dirty) {
    recomputed = co_await job.recompute(job.twigs_dir, since.state.twig_merkle_cache);
    if (recomputed) {
      // Copied, not moved, because the same result goes into the core once the write has landed.
      to_write.merkle_root = recomputed->root;
      to_write.merkle_leaf_count = recomputed->leaf_count;
      to_write.merkle_dirty = false;
      to_write.twig_merkle_cache = recomputed->cache;
    }
  }

  // Stays false when there was no index to write, so an empty index does not keep its dirty mark
  // from being cleared at the end.
  bool index_failed = false;
  if (job.full_index_dirty) {
    search::full::FullIndexHandle index = co_await index_to_write(job.core);
    if (index) {
      Status written =
          co_await search::full::persist_full_search_index(job.root_dir, job.core_id, index);
      if (!written) {
        index_failed = true;
        logger()->warn("[bg-persist] Full index write failed for {}: {}", job.core_id,
                       written.error().text);
      }
    }
  }

  // The job's own copy (only its Merkle fields reach the core): its bytes need no lock.
  Result<tenant::StateWrite> written = co_await tenant::write_state_unless_changed(
      job.core, job.root_dir, job.since, std::move(to_write));
  if (!written) perf::registry().persist_failures_total.fetch_add(1, std::memory_order_relaxed);
  // Only kReplaced means that this job's copy is in the file, and only then may the flags be
  // cleared below.
  const bool state_written = written && *written == tenant::StateWrite::kReplaced;
  // A copy that lost to a newer one (kChanged, kGone) says nothing about the file.
  if (!written || state_written) report_state_write(job, written);
  perf::registry().persist_debounce_run.record(micros_since(t0));

  tenant::CoreLock::WriteGuard core = co_await job.core->write();
  if (core->writes.evicted || core->deleted) co_return;
  // The window index has a file of its own, judged at load against what the twig files hold, so
  // a failing "state.json" must not hold it back.
  tenant::schedule_window_persist(*core);
  // Checked again under the write lock: a change that came in after the file was replaced is not
  // in it, so the flags must stay set for a later job.
  if (state_written && tenant::unchanged_since(*core, since)) {
    if (recomputed) {
      core->state.merkle_root = std::move(recomputed->root);
      core->state.merkle_leaf_count = recomputed->leaf_count;
      core->state.merkle_dirty = false;
      core->state.twig_merkle_cache = std::move(recomputed->cache);
    }
    core->state_dirty = false;
    if (!index_failed) core->indexes.fsi_dirty = false;
  }
  // The write guard taken above is still held, so the core stays locked while its message file is
  // compacted. The test is strict: with a window of 100, a count of 200 is left alone and 201
  // starts a compaction.
  if (since.state.total_messages_on_disk > 2 * envcfg::max_window_messages()) {
    co_await compact_messages(job.core_id, job.root_dir);
  }
}

asio::awaitable<void> persist_in_turn(std::vector<PersistJob> jobs, std::uint64_t debounce_ms) {
  // Jobs still waiting in the list keep their claims, so passes that run meanwhile do not select
  // those cores again.
  for (PersistJob& job : jobs) {
    std::optional<PersistJob> ready = co_await at_its_turn(std::move(job), debounce_ms);
    if (ready) co_await persist_tenant(std::move(*ready));
  }
}

asio::awaitable<void> persist_debounce_pass(std::shared_ptr<app::AppState> state,
                                            std::shared_ptr<PersistClaims> claims) {
  // Read on each pass, so a changed setting applies from the next tick; this pass's value goes
  // along to the recheck at each job's turn.
  const std::uint64_t debounce_ms = runtimecfg::bridge::get("persist_debounce_ms");
  std::vector<PersistJob> jobs =
      co_await select_persist_jobs(state, std::move(claims), persist_wall_ms(), debounce_ms);
  if (jobs.empty()) co_return;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The writes run apart from the timer loop, so slow files do not hold back the next selection.
  rt::spawn(executor, persist_in_turn(std::move(jobs), debounce_ms));
}

asio::awaitable<void> persist_debounce_task(std::shared_ptr<app::AppState> state) {
  auto claims = std::make_shared<PersistClaims>();
  // An ordinary lambda, not a coroutine: each call copies both shared_ptrs into the frame of
  // persist_debounce_pass.
  auto pass = [state = std::move(state), claims] { return persist_debounce_pass(state, claims); };
  co_await run_periodic(kPeriod, std::move(pass));
}

}  // namespace velk::maintenance
