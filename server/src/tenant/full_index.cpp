#include "tenant/full_index.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "envcfg/envcfg.hpp"
#include "rt/sync.hpp"
#include "search/full/index.hpp"
#include "search/full/persist.hpp"

namespace velk::tenant {

namespace {

namespace asio = boost::asio;
using search::full::FsiDoc;
using search::full::FullSearchIndex;

constexpr auto logger = &velk::log::logger<"velk_core::tenant">;

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool lacks_some(const FullSearchIndex& index, std::span<const FsiDoc> pending) {
  return std::ranges::any_of(pending, [&index](const FsiDoc& doc) {
    return !doc.tokens.empty() && !index.doc_lengths.contains(doc.doc_id);
  });
}

// The resident index with the logged and pending documents it lacks. Another holder of the index
// keeps the version it took: it is copied rather than changed under that holder.
void add_pending_to_resident(search::full::CoreIndexes& indexes) {
  if (!lacks_some(*indexes.full_index, indexes.logged_fsi_docs) &&
      !lacks_some(*indexes.full_index, indexes.pending_fsi_docs)) {
    return;
  }
  if (!search::full::is_sole_reference(indexes.full_index)) {
    indexes.full_index = std::make_shared<FullSearchIndex>(*indexes.full_index);
  }
  search::full::add_unindexed_fsi_docs(*indexes.full_index, indexes);
  std::vector<FsiDoc>().swap(indexes.logged_fsi_docs);
}

bool complete(const FullSearchIndex& index, const Core& core) {
  return index.total_docs >= core.messages.tokenizable_count;
}

}  // namespace

asio::awaitable<Status> ensure_full_index(Core& core) {
  if (core.indexes.full_index) {
    // A stale core's list was dropped; its index can only have come from before the drop.
    if (!core.indexes.fsi_stale) {
      add_pending_to_resident(core.indexes);
      if (complete(*core.indexes.full_index, core)) co_return Status{};
    }
    logger()->warn("[tenant] Index stale: {} docs vs {} twig lines, rebuilding",
                   core.indexes.full_index->total_docs, core.messages.tokenizable_count);
    core.indexes.full_index.reset();
    search::full::trim_logged_fsi_docs(core.indexes);
  }

  const bool persist = envcfg::index_persist_enabled();
  if (persist) {
    Result<std::optional<FullSearchIndex>> loaded =
        co_await search::full::load_full_index_async(core.paths.root, core.dir_guard);
    if (loaded && loaded->has_value()) {
      FullSearchIndex& index = **loaded;
      search::full::add_unindexed_fsi_docs(index, core.indexes);
      if (index.total_docs > 0 && complete(index, core)) {
        logger()->info("[tenant] Loaded search index from disk for {}: {} docs, {} terms", core.id,
                       index.total_docs, index.inverted.size());
        core.indexes.full_index = std::make_shared<FullSearchIndex>(std::move(index));
        core.indexes.fsi_stale = false;
        search::full::trim_logged_fsi_docs(core.indexes);
        co_return Status{};
      }
    }
  }

  Result<FullSearchIndex> built;
  {
    rt::AsyncSemaphore::Permit permit = co_await search::full::fsi_build_semaphore().acquire();
    logger()->info("[tenant] Building full search index from twigs for {}", core.id);
    built = co_await search::full::build_full_index(core.paths.twigs);
  }
  if (!built) co_return tl::unexpected(std::move(built.error()));
  // The build reads only committed twig lines; a message whose commit is still in flight is in
  // the pending list.
  search::full::add_unindexed_fsi_docs(*built, core.indexes);
  auto index = std::make_shared<FullSearchIndex>(std::move(*built));

  if (persist && !index->inverted.empty()) {
    search::full::FullIndexSnapshot snapshot = index;
    std::vector<FsiDoc> none;
    Status written = co_await search::full::persist_full_search_index(
        core.paths.root, core.id, std::move(snapshot), std::move(none), core.dir_guard);
    if (!written) {
      logger()->warn("[tenant] Write-back of full-index.json failed for {}: {}", core.id,
                     written.error().text);
    }
  }
  logger()->info("[tenant] Built search index for {}: {} docs, {} terms", core.id,
                 index->total_docs, index->inverted.size());
  core.indexes.full_index = std::move(index);
  core.indexes.fsi_last_access_ms = wall_clock_ms();
  core.indexes.fsi_stale = false;
  search::full::trim_logged_fsi_docs(core.indexes);
  co_return Status{};
}

}  // namespace velk::tenant
