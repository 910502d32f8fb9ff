#include "maintenance/fsi.hpp"

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "envcfg/envcfg.hpp"
#include "envcfg/variables.hpp"
#include "maintenance/periodic.hpp"
#include "maintenance/resident.hpp"
#include "perf/registry.hpp"
#include "runtimecfg/bridge.hpp"
#include "search/full/index.hpp"
#include "search/full/index_log.hpp"
#include "tenant/full_recall.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr auto logger = &velk::log::logger<"velk_core::http::background">;
// The queue keeps every document's tokens until a flush, a few hundred bytes a message: at a
// 5 s period a busy core's queue held tens of thousands of them, a third of its resident memory
// per message beyond the window.
constexpr std::chrono::milliseconds kFlushPeriod = fixed_period(1'000);
constexpr std::chrono::milliseconds kCompactPeriod = fixed_period(60'000);
constexpr std::chrono::milliseconds kEvictionPeriod = fixed_period(60'000);
constexpr std::uint64_t kDefaultCompactLines = envcfg::number_default(envcfg::var::kFsiLogCompact);
constexpr std::uint64_t kBytesPerLine = 200;

std::uint64_t micros_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count());
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

struct TakenDocs {
  stdfs::path root;
  search::window::dir_guard::DirGuard guard;
  std::vector<search::full::FsiDoc> docs;
  // The full index resident or being made lacks some of them (a reader held it when they were
  // queued, or a claim builds it).
  bool lacked = false;
};

// Whether the flag says the core's queue is to be appended.
bool flush_due(const tenant::Core& core) {
  return core.indexes.fsi_log_pending && !core.indexes.pending_fsi_docs.empty() &&
         !core.writes.evicted;
}

// Under the core's write lock: the queue, when the flag says it is to be appended.
std::optional<TakenDocs> take_pending(tenant::Core& core) {
  if (!flush_due(core)) return std::nullopt;
  TakenDocs taken{core.paths.root, core.dir_guard, std::move(core.indexes.pending_fsi_docs)};
  taken.lacked = search::full::keeps_flushed_fsi_docs(core.indexes, taken.docs);
  core.indexes.pending_fsi_docs.clear();
  core.indexes.fsi_log_pending = false;
  core.indexes.fsi_flushing = true;
  return taken;
}

// Under the core's write lock after the append: documents that did not reach the log go back in
// front of those queued meanwhile, so the log keeps their order. They count against the queue's
// cap like new ones: a flush that keeps failing must not let it grow past it.
void settle_flush(search::full::CoreIndexes& indexes, std::vector<search::full::FsiDoc> unwritten) {
  indexes.fsi_flushing = false;
  search::full::requeue_unwritten_fsi_docs(indexes, std::move(unwritten));
}

struct CompactTarget {
  std::string core_id;
  tenant::CoreHandle handle;
  stdfs::path root;
  search::window::dir_guard::DirGuard guard;
};

std::optional<std::uint64_t> log_length(const stdfs::path& root) {
  std::error_code ec;
  const std::uintmax_t size = stdfs::file_size(root / search::full::kFullIndexLogFileName, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

bool active_full_index(const tenant::Core& core) {
  return core.indexes.full_index && !core.indexes.full_index->inverted.empty();
}

}  // namespace

asio::awaitable<std::uint64_t> fsi_flush_pass(std::shared_ptr<app::AppState> state) {
  std::uint64_t appended_total = 0;
  std::vector<ResidentCore> cores = co_await resident_cores(state->tenants);
  for (auto& [id, handle] : cores) {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<TakenDocs> taken;
    bool due = false;
    {
      // Most passes find nothing to do; a read lock does not hold up the core's readers.
      tenant::CoreLock::ReadGuard core = co_await handle->read();
      due = flush_due(*core);
    }
    if (due) {
      tenant::CoreLock::WriteGuard core = co_await handle->write();
      taken = take_pending(*core);
    }
    if (taken) {
      const std::uint64_t count = taken->docs.size();
      // The append consumes what it writes; documents the resident index lacks are kept for it,
      // copied with no lock held.
      std::vector<search::full::FsiDoc> kept;
      if (taken->lacked) kept = taken->docs;
      Result<std::uint64_t> appended =
          co_await search::full::append_fsi_log(taken->root, taken->docs, taken->guard);
      if (appended) {
        appended_total += count;
      } else {
        logger()->warn("[bg-fsi-flush] append failed for {}: {}", id, appended.error().text);
      }
      tenant::CoreLock::WriteGuard core = co_await handle->write();
      if (appended) search::full::keep_logged_fsi_docs(core->indexes, std::move(kept));
      settle_flush(core->indexes,
                   appended ? std::vector<search::full::FsiDoc>{} : std::move(taken->docs));
    }
    perf::registry().fsi_flush_task.record(micros_since(t0));
  }
  co_return appended_total;
}

std::optional<std::uint64_t> fsi_compact_threshold(std::optional<std::string_view> raw) {
  constexpr std::uint64_t kDefault = kDefaultCompactLines * kBytesPerLine;
  if (!raw) return kDefault;
  const std::string_view value = text::trim(*raw);
  for (std::string_view off : {"off", "false", "disabled"}) {
    if (equals_ascii_ci(value, off)) return std::nullopt;
  }
  const std::optional<std::uint64_t> lines = envcfg::parse_u64(value);
  if (!lines) return kDefault;
  if (*lines == 0) return std::nullopt;
  if (*lines > std::numeric_limits<std::uint64_t>::max() / kBytesPerLine) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return *lines * kBytesPerLine;
}

asio::awaitable<std::uint64_t> fsi_log_compact_pass(std::shared_ptr<app::AppState> state,
                                                    std::uint64_t threshold) {
  std::vector<CompactTarget> targets;
  std::vector<ResidentCore> cores = co_await resident_cores(state->tenants);
  for (auto& [id, handle] : cores) {
    stdfs::path root;
    {
      tenant::CoreLock::ReadGuard core = co_await handle->read();
      if (core->writes.evicted || core->deleted) continue;
      root = core->paths.root;
    }
    const std::optional<std::uint64_t> length = log_length(root);
    if (!length || *length <= threshold) continue;
    tenant::CoreLock::WriteGuard core = co_await handle->write();
    if (core->writes.evicted || core->indexes.fsi_compacting) continue;
    core->indexes.fsi_compacting = true;
    targets.push_back(CompactTarget{id, handle, core->paths.root, core->dir_guard});
  }

  std::uint64_t compacted = 0;
  for (CompactTarget& target : targets) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<search::full::CompactionCounts> counts =
        co_await search::full::compact_fsi_log(target.root, target.guard);
    perf::registry().fsi_log_compact.record(micros_since(t0));
    if (counts) {
      ++compacted;
      logger()->info("[bg-fsi-log-compact] compacted FSI log for {}", target.core_id);
    } else {
      logger()->warn("[bg-fsi-log-compact] compaction failed for {}: {}", target.core_id,
                     counts.error().text);
    }
    tenant::CoreLock::WriteGuard core = co_await target.handle->write();
    core->indexes.fsi_compacting = false;
  }
  co_return compacted;
}

asio::awaitable<std::uint64_t> full_index_eviction_pass(std::shared_ptr<app::AppState> state) {
  const std::uint64_t limit = runtimecfg::bridge::get("max_active_full_indices");
  std::uint64_t active = 0;
  std::vector<ResidentCore> cores = co_await resident_cores(state->tenants);
  for (auto& [id, handle] : cores) {
    tenant::CoreLock::ReadGuard core = co_await handle->read();
    if (active_full_index(*core)) ++active;
  }
  cores.clear();
  if (active <= limit) co_return 0;
  tenant::FullIndexEviction eviction;
  {
    tenant::Registry::WriteGuard registry = co_await state->tenants->write();
    eviction = co_await tenant::evict_excess_full_indices(*registry);
  }
  co_await tenant::write_full_index_jobs(std::move(eviction.jobs));
  if (eviction.evicted > 0) {
    logger()->info("[bg-fsi-eviction] Evicted {} stale FSIs", eviction.evicted);
  }
  co_return eviction.evicted;
}

namespace {

asio::awaitable<void> fsi_flush_tick(std::shared_ptr<app::AppState> state) {
  const std::uint64_t appended = co_await fsi_flush_pass(std::move(state));
  (void)appended;
}

asio::awaitable<void> fsi_log_compact_tick(std::shared_ptr<app::AppState> state) {
  const std::optional<std::uint64_t> threshold =
      fsi_compact_threshold(envcfg::lookup(envcfg::var::kFsiLogCompact.name));
  if (!threshold) co_return;
  const std::uint64_t compacted = co_await fsi_log_compact_pass(std::move(state), *threshold);
  (void)compacted;
}

asio::awaitable<void> full_index_eviction_tick(std::shared_ptr<app::AppState> state) {
  const std::uint64_t evicted = co_await full_index_eviction_pass(std::move(state));
  (void)evicted;
}

}  // namespace

asio::awaitable<void> fsi_flush_task(std::shared_ptr<app::AppState> state) {
  auto pass = [state = std::move(state)] { return fsi_flush_tick(state); };
  co_await run_periodic(kFlushPeriod, std::move(pass));
}

asio::awaitable<void> fsi_log_compact_task(std::shared_ptr<app::AppState> state) {
  auto pass = [state = std::move(state)] { return fsi_log_compact_tick(state); };
  co_await run_periodic(kCompactPeriod, std::move(pass));
}

asio::awaitable<void> full_index_eviction_task(std::shared_ptr<app::AppState> state) {
  auto pass = [state = std::move(state)] { return full_index_eviction_tick(state); };
  co_await run_periodic(kEvictionPeriod, std::move(pass));
}

}  // namespace velk::maintenance
