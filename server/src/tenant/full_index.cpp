/*
 * Brings a core's full search index up to its tokenizable message count by the cheapest route that
 * works, judging completeness by document count alone. ensure_full_index() keeps or completes the
 * resident index where it stands; failing that, full_index_source() gathers what the slow routes
 * need, materialize_full_index() works from that without touching the core, and
 * ensure_full_index() installs the result. Pending documents are added on top of whatever base a
 * route starts from, so messages not yet in the files are still searchable. A stale core skips
 * both routes that extend the resident index.
 */
#include "tenant/full_index.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "envcfg/envcfg.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "search/full/index.hpp"
#include "search/full/persist.hpp"

namespace velk::tenant {

namespace {

namespace asio = boost::asio;
using search::full::FullIndexHandle;
using search::full::FullIndexSnapshot;

constexpr auto logger = &velk::log::logger<"velk_core::tenant">;

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, which the cast alone would wrap to a huge
  // value: -1 would become 18446744073709551615.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void log_delta_rebuild(const std::string& core_id, std::uint64_t resident, std::uint64_t pending,
                       std::uint64_t docs) {
  // Relaxed order is enough for a plain tally that no other data depends on.
  perf::registry().delta_rebuild.fetch_add(1, std::memory_order_relaxed);
  logger()->info(
      "[tenant] R276-F3 delta rebuild for {}: {} resident + {} pending -> {} docs (no disk I/O)",
      core_id, resident, pending, docs);
}

// A copy of `resident` with the pending documents it lacks, made on the blocking pool (on the
// calling thread when the pool cannot take it): a large index takes milliseconds to copy, which
// would stall every request of the calling task thread. Readers of `resident` are not disturbed:
// the copy only reads it.
asio::awaitable<FullIndexHandle> completed_copy(FullIndexSnapshot resident,
                                                std::vector<search::full::FsiDoc> pending) {
  // The captures refer to parameters in this coroutine's frame, so the frame must outlive the job.
  // Taking both parameters by value keeps them independent of the caller's variables.
  auto job = [&resident, &pending] {
    auto copy = std::make_shared<search::full::FullSearchIndex>(*resident);
    search::full::add_full_documents(*copy, pending);
    return copy;
  };
  FullIndexHandle copy = co_await rt::run_blocking_or_here(std::move(job));
  co_return copy;
}

// The saved index with the pending documents it lacks, when it holds documents of its own and
// they reach the core's count; nothing otherwise.
asio::awaitable<std::optional<FullIndexHandle>> load_saved(const FullIndexSource& source) {
  Result<std::optional<search::full::FullSearchIndex>> loaded =
      co_await search::full::load_full_index_async(source.root, source.dir_guard);
  // A failed load, an absent index and an empty one all mean "try the next route". The empty check
  // must precede the add below, or pending documents alone could reach the count.
  if (!loaded || !*loaded || (*loaded)->total_docs == 0) co_return std::nullopt;
  // Copies from the pending list rather than consuming it, because the build route needs the same
  // list if this index falls short. With 100 needed, 95 saved documents plus 5 lacking ones pass,
  // while 94 plus 5 do not.
  search::full::add_full_documents(**loaded, source.pending);
  if ((*loaded)->total_docs < source.needed) co_return std::nullopt;
  co_return std::make_shared<search::full::FullSearchIndex>(std::move(**loaded));
}

}  // namespace

bool full_index_complete(const FullIndexHandle& index, std::uint64_t tokenizable) noexcept {
  // A null index fails even when tokenizable is 0, so a core without messages still gets an index
  // object.
  return index && index->total_docs >= tokenizable;
}

bool resident_full_index_complete(const Core& core) noexcept {
  return !core.indexes.fsi_stale &&
         full_index_complete(core.indexes.full_index, core.messages.tokenizable_count);
}

bool delta_rebuild_suffices(const search::full::FullSearchIndex* resident, std::uint64_t pending,
                            std::uint64_t tokenizable) noexcept {
  // With 100 needed, 90 resident plus 10 lacking documents suffice. If 5 of those 10 were already
  // held, pending must be 5, and the sum of 95 correctly fails.
  return resident != nullptr && resident->total_docs != 0 &&
         resident->total_docs + pending >= tokenizable;
}

bool complete_full_index_in_place(Core& core) {
  // Bound by reference because a copied handle would itself be a second holder and defeat the
  // sole-reference test below.
  FullIndexHandle& resident = core.indexes.full_index;
  const std::size_t unindexed = search::full::lacked_fsi_doc_count(resident.get(), core.indexes);
  // Another holder of the index keeps the version it took: the index is then completed on a copy
  // by materialize_full_index(), outside the core's lock.
  if (core.indexes.fsi_stale || !search::full::is_sole_reference(resident) ||
      !delta_rebuild_suffices(resident.get(), unindexed, core.messages.tokenizable_count)) {
    return false;
  }
  // Read before the add, which raises total_docs; the log line needs the earlier figure.
  const std::uint64_t r = resident->total_docs;
  search::full::add_unindexed_fsi_docs(*resident, core.indexes);
  // Must follow the add, since it removes only logged documents the index already holds.
  search::full::trim_logged_fsi_docs(core.indexes);
  log_delta_rebuild(core.id, r, unindexed, resident->total_docs);
  return true;
}

FullIndexSource full_index_source(const Core& core) {
  FullIndexSource source{.core_id = core.id,
                         .pending = search::full::unindexed_fsi_docs(core.indexes),
                         .root = core.paths.root,
                         .twigs = core.paths.twigs,
                         .dir_guard = core.dir_guard,
                         .needed = core.messages.tokenizable_count};
  // A stale core's list was dropped: its resident index can only have come from before the drop,
  // and its documents with the list's prove nothing.
  if (core.indexes.fsi_stale) {
    if (core.indexes.full_index) {
      logger()->warn("[tenant] Index stale: {} docs vs {} twig lines, rebuilding",
                     core.indexes.full_index->total_docs, core.messages.tokenizable_count);
    }
  } else {
    // Shares the index instead of copying it. While the source holds this handle,
    // complete_full_index_in_place() sees another holder and declines to alter the index.
    source.resident = core.indexes.full_index;
  }
  return source;
}

asio::awaitable<Result<MaterializedFullIndex>> materialize_full_index(FullIndexSource source) {
  perf::PerfRegistry& perf = perf::registry();
  // Both counts are taken before the delta branch moves the resident index and the pending list
  // out of source.
  const std::uint64_t r = source.resident ? source.resident->total_docs : 0;
  const std::uint64_t p = search::full::lacked_fsi_doc_count(source.resident.get(), source.pending);
  if (delta_rebuild_suffices(source.resident.get(), p, source.needed)) {
    FullIndexHandle copy =
        co_await completed_copy(std::move(source.resident), std::move(source.pending));
    log_delta_rebuild(source.core_id, r, p, copy->total_docs);
    co_return MaterializedFullIndex{.index = std::move(copy), .route = FullIndexRoute::kDelta};
  }
  // A missing, stale or empty resident index gives 0 here and is passed over silently, as there
  // was no delta to fall short.
  if (r != 0) {
    logger()->info(
        "[tenant] R276-F3 delta insufficient for {}: {} + {} < {} — falling back to disk/rebuild",
        source.core_id, r, p, source.needed);
  }

  // Started before the load attempt, so on the build route "d16_wait" also includes the time of a
  // load that gave nothing.
  const auto m0 = std::chrono::steady_clock::now();
  if (envcfg::index_persist_enabled()) {
    std::optional<FullIndexHandle> saved = co_await load_saved(source);
    if (saved) {
      // Loading takes no build permit, so its wait is recorded as zero.
      perf.d16_wait.record(0);
      perf.materialize.record(perf::elapsed_micros(m0));
      logger()->info("[tenant] Loaded search index from disk for {}: {} docs, {} terms",
                     source.core_id, (*saved)->total_docs, (*saved)->inverted.size());
      co_return MaterializedFullIndex{.index = std::move(*saved), .route = FullIndexRoute::kLoaded};
    }
  }

  // Declared outside the block so the result outlives the permit, which is released at the closing
  // brace, before the pending documents are added and the file is written.
  Result<search::full::FullSearchIndex> built = search::full::FullSearchIndex();
  {
    rt::AsyncSemaphore::Permit permit = co_await search::full::fsi_build_semaphore().acquire();
    perf.d16_wait.record(perf::elapsed_micros(m0));
    const auto b0 = std::chrono::steady_clock::now();
    logger()->info("[tenant] Building full search index from twigs for {}", source.core_id);
    built = co_await search::full::build_full_index(source.twigs);
    if (built) perf.materialize.record(perf::elapsed_micros(b0));
  }
  if (!built) co_return fail(std::move(built.error()));
  // The build reads only committed twig lines; a message whose commit is still in flight is
  // among the pending documents.
  search::full::add_full_documents(*built, source.pending);
  auto fresh = std::make_shared<search::full::FullSearchIndex>(std::move(*built));
  if (envcfg::index_persist_enabled() && !fresh->inverted.empty()) {
    // Runs after the pending documents were added, so the saved file includes them, and is
    // awaited, so the caller gets the index only once the save has ended.
    const Status saved = co_await search::full::persist_full_search_index(
        source.root, source.core_id, fresh, {}, source.dir_guard);
    if (!saved) {
      logger()->warn("[tenant] Save of the built full-index.json failed for {}: {}", source.core_id,
                     saved.error().text);
    }
  }
  logger()->info("[tenant] Built search index for {}: {} docs, {} terms", source.core_id,
                 fresh->total_docs, fresh->inverted.size());
  co_return MaterializedFullIndex{.index = std::move(fresh), .route = FullIndexRoute::kBuilt};
}

asio::awaitable<Status> ensure_full_index(Core& core) {
  // The order matters: the first test changes nothing, and the second modifies the index only when
  // the first has failed.
  if (resident_full_index_complete(core) || complete_full_index_in_place(core)) {
    co_return Status{};
  }
  Result<MaterializedFullIndex> made = co_await materialize_full_index(full_index_source(core));
  if (!made) {
    // The index dropped here was incomplete or stale. fsi_stale keeps its value, so a stale core
    // remains stale until a later call succeeds.
    core.indexes.full_index.reset();
    search::full::trim_logged_fsi_docs(core.indexes);
    co_return tl::unexpected(std::move(made.error()));
  }
  // Installed before the trim below, which compares the logged list with the index the core now
  // holds.
  core.indexes.full_index = std::move(made->index);
  if (made->route == FullIndexRoute::kBuilt) core.indexes.fsi_last_access_ms = wall_clock_ms();
  // Cleared only after success: the new index was made without the stale resident one, so counting
  // against it is meaningful again.
  core.indexes.fsi_stale = false;
  search::full::trim_logged_fsi_docs(core.indexes);
  co_return Status{};
}

}  // namespace velk::tenant
