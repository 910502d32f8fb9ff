/*
 * Serves reads and upkeep of a core's files, each as a coroutine that gets the core by id and
 * works under its lock. The history and export reads keep the read lock while the twig files are
 * recorded, so files and in-memory state belong to one moment. The Merkle read works in stages
 * instead: it copies its inputs under the lock, computes with no core lock held, and stores the
 * result only if the core has not moved on. The replay holds the write lock throughout and clears
 * the log only after the state is written. Failed state writes are counted and logged, not
 * returned as errors.
 */
#include "core_read/integrity.hpp"

#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "core_read/held_core.hpp"
#include "envcfg/envcfg.hpp"
#include "merkle/merkle.hpp"
#include "storage/load.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "state/tenant_state.hpp"
#include "storage/compact.hpp"
#include "tenant/core.hpp"
#include "tenant/registry.hpp"
#include "tenant/replay.hpp"
#include "tenant/state_write.hpp"
#include "wal/wal.hpp"

namespace velk::core_read {
namespace {

// The log targets these reads have always written under.
constexpr auto wal_logger = &velk::log::logger<"velk_core::http::router">;
// merkle_root and wal_replay log a failed state write with the same text, so the logger's target
// is what tells the two apart.
constexpr auto merkle_logger = &velk::log::logger<"velk_core::http::handlers">;

// Uses the error-code forms of the directory iterator, so a directory that cannot be opened gives
// 0 instead of an exception, and a listing that fails midway gives the count reached so far.
std::uint64_t count_wal_files(const std::filesystem::path& wal_dir) {
  std::uint64_t files = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(wal_dir, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The start of the name alone decides, not is_segment_file: a stray file that is named like
    // a segment shows here, although no replay reads it.
    if (it->path().filename().string().starts_with(wal::kSegmentStart)) ++files;
  }
  return files;
}

// What the recomputation starts from, taken under the core's write lock.
struct MerkleSnapshot {
  std::filesystem::path twigs;
  std::filesystem::path root;
  merkle::TwigMerkleCache cache;
  // The confirmed message count at the time of the copy, compared again before the result is
  // stored.
  std::uint64_t total = 0;
};

}  // namespace

boost::asio::awaitable<Result<HistoryRead>> read_history(app::AppStateHandle state,
                                                         std::string core_id, TakeTwigFiles take) {
  Result<HeldCore> held =
      co_await hold_core(std::move(state), std::move(core_id), RegistryHold::kReleased);
  if (!held) co_return fail(std::move(held.error()));
  // The job refers to take without copying it. That holds because take lives in this coroutine's
  // frame, which stays suspended until the job has finished.
  auto job = [&take, twigs = held->core->paths.twigs] { take(twigs); };
  co_await rt::run_blocking(std::move(job));
  // The deleted entries are taken while held is still alive. Taken after its release, they could
  // include a deletion later than the recorded files.
  co_return HistoryRead{.deleted = held->core->hidden.deleted_snapshot()};
}

boost::asio::awaitable<Result<ExportRead>> read_export(app::AppStateHandle state,
                                                       std::string core_id, TakeTwigFiles take) {
  Result<tenant::CoreHandle> handle =
      co_await tenant::get_or_load_core(state->tenants, std::move(core_id));
  if (!handle) co_return fail(std::move(handle.error()));
  tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
  auto job = [&take, twigs = core->paths.twigs] { take(twigs); };
  co_await rt::run_blocking(std::move(job));
  // Both values are read under the guard that covered the recording, so the exported state cannot
  // be newer than the recorded twig files.
  co_return ExportRead{.deleted = core->hidden.deleted_snapshot(),
                       .state = core->state.serialize_view()};
}

boost::asio::awaitable<Result<MerkleRoot>> merkle_root(app::AppStateHandle state,
                                                       std::string core_id) {
  Result<tenant::CoreHandle> resolved = co_await core_of(std::move(state), std::move(core_id));
  if (!resolved) co_return fail(std::move(resolved.error()));
  const tenant::CoreHandle handle = std::move(*resolved);

  bool dirty = false;
  {
    // A first look under the read lock, so that a root already up to date costs no write lock.
    tenant::CoreLock::ReadGuard core = co_await handle->read();
    dirty = core->state.merkle_dirty;
  }

  std::optional<MerkleSnapshot> snapshot;
  if (dirty) {
    tenant::CoreLock::WriteGuard core = co_await handle->write();
    // The lock was released after the first look, so the mark is tested again: another caller may
    // have stored a fresh root meanwhile. With a write in flight no snapshot is made, and the
    // caller gets the stored fields with dirty still true.
    if (core->state.merkle_dirty && core->writes.inflight_writes == 0) {
      snapshot = MerkleSnapshot{.twigs = core->paths.twigs,
                                .root = core->paths.root,
                                .cache = core->state.twig_merkle_cache,
                                .total = core->state.total_messages_on_disk};
    }
  }

  if (snapshot) {
    std::optional<merkle::Recomputed> computed =
        co_await merkle::recompute_async(snapshot->twigs, std::move(snapshot->cache));
    std::shared_ptr<const tenant::CoreSnapshot> since;
    if (computed) {
      tenant::CoreLock::WriteGuard core = co_await handle->write();
      // If the snapshot saw 10 messages and one more was committed during the job, 11 differs from
      // 10: the computed root lacks that message and is dropped, and merkle_dirty stays set for a
      // later call.
      if (core->state.total_messages_on_disk == snapshot->total &&
          core->writes.inflight_writes == 0) {
        core->state.merkle_root = std::move(computed->root);
        core->state.merkle_leaf_count = computed->leaf_count;
        core->state.merkle_dirty = false;
        core->state.twig_merkle_cache = std::move(computed->cache);
        // Taken under the same write lock as the new fields, so it already contains them. A
        // non-null since also records that the result was stored and needs writing to disk.
        since = tenant::snapshot_core(*core);
      }
    }
    if (since) {
      Result<tenant::StateWrite> persisted = co_await tenant::write_state_unless_changed(
          handle, snapshot->root, since, since->state.clone());
      // The new root is already in memory, so neither branch undoes it; they only deal with a
      // state file that is behind.
      if (!persisted) {
        perf::registry().persist_failures_total.fetch_add(1, std::memory_order_relaxed);
        merkle_logger()->warn("[Velk] persist_state failed: {}", persisted.error().text);
      } else if (*persisted == tenant::StateWrite::kChanged) {
        co_await tenant::keep_state_dirty(handle);
      }
    }
  }

  // The fields are read afresh under one guard, so the three agree with each other, even if
  // another caller changed them after this call's own update.
  tenant::CoreLock::ReadGuard core = co_await handle->read();
  co_return MerkleRoot{.dirty = core->state.merkle_dirty,
                       .leaf_count = core->state.merkle_leaf_count,
                       .root = core->state.merkle_root};
}

boost::asio::awaitable<Result<WalStatus>> wal_status(app::AppStateHandle state,
                                                     std::string core_id) {
  Result<tenant::CoreHandle> handle =
      co_await tenant::get_or_load_core(state->tenants, std::move(core_id));
  if (!handle) co_return fail(std::move(handle.error()));
  tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
  const std::filesystem::path wal_dir = core->paths.wal;
  Result<wal::WalReadResult> read = co_await wal::read_entries(wal_dir);
  // An unreadable log is an answer here, not an error: the caller gets a successful result with
  // readable false.
  if (!read) co_return WalStatus{};
  auto list = [wal_dir] { return count_wal_files(wal_dir); };
  const std::uint64_t files = co_await rt::run_blocking(std::move(list));
  co_return WalStatus{
      .readable = true, .dir = wal_dir.string(), .entries = read->entries.size(), .files = files};
}

boost::asio::awaitable<Result<WalReplay>> wal_replay(app::AppStateHandle state,
                                                     std::string core_id) {
  // core_id is copied here, not moved, because the warning about a failed clear still needs it.
  Result<tenant::CoreHandle> handle = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!handle) co_return fail(std::move(handle.error()));
  // One write guard spans reading the entries, applying them, saving the state and deleting the
  // segments, so no other holder of the core's lock can act between these steps.
  tenant::CoreLock::WriteGuard core = co_await (*handle)->write();
  Result<wal::WalReadResult> read = co_await wal::read_entries(core->paths.wal);
  if (!read) co_return WalReplay{};

  for (const auto& [file, entry] : read->entries) tenant::replay_wal_entry(*core, entry);
  // Counts the entries read, whether or not applying one changed the state.
  WalReplay out{.replayed = read->entries.size()};
  Status persisted = co_await state::persist_state(core->paths.root, core->state.clone(),
                                                   fs::Durability::kLogHandover);
  if (!persisted) {
    perf::registry().persist_failures_total.fetch_add(1, std::memory_order_relaxed);
    wal_logger()->warn("[Velk] persist_state failed: {}", persisted.error().text);
    // The replayed entries are now in memory but not in the state file. The mark asks for a later
    // write, and returning before the clear keeps the log as their copy on disk.
    core->state_dirty = true;
    out.persist_error = persisted.error().text;
    co_return out;
  }
  Result<std::uint64_t> cleared = co_await wal::clear_segments(core->paths.wal);
  if (!cleared) {
    // A segment left behind only replays again, harmlessly, at the next load.
    wal_logger()->warn("[Velk] WAL clear after replay failed for {}: {}", core_id,
                       cleared.error().text);
  }
  co_return out;
}

boost::asio::awaitable<Result<Prune>> prune(app::AppStateHandle state, std::string core_id) {
  Result<tenant::CoreHandle> handle =
      co_await tenant::get_or_load_core(state->tenants, std::move(core_id));
  if (!handle) co_return fail(std::move(handle.error()));
  tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
  const std::uint64_t max = envcfg::max_messages();
  if (max == 0) co_return Prune{.disabled = true};
  Result<std::vector<message::LoadedMessage>> messages =
      co_await storage::load_messages(core->paths.twigs);
  const std::uint64_t total = messages ? messages->size() : 0;
  // The comparison guards an unsigned subtraction. With max 100, a total of 120 gives 20 pruned
  // and 100 remaining; a total of 80 gives 0 and 80, where 80 - 100 would wrap to a huge number.
  const std::uint64_t pruned = total > max ? total - max : 0;
  Result<std::uint64_t> compacted = co_await storage::compact::compact_jsonl(core->paths.root);
  (void)compacted;  // the count reported is the twig files', which the compaction does not change
  co_return Prune{.pruned = pruned, .remaining = total - pruned};
}

}  // namespace velk::core_read
