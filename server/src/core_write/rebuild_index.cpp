/*
 * Replaces a core's full index with one built from its twig directory, holding the core's write
 * lock from the drop of the old index to the install of the new one.
 */
#include "core_write/rebuild_index.hpp"

#include <memory>
#include <utility>

#include "search/full/index.hpp"
#include "tenant/resident.hpp"

namespace velk::core_write {

boost::asio::awaitable<IndexRebuild> rebuild_full_index(app::AppStateHandle state,
                                                        std::string core_id) {
  using Kind = IndexRebuild::Kind;
  Result<tenant::ResidentCore> found =
      co_await tenant::resident_or_load(state->tenants, std::move(core_id));
  if (!found) co_return IndexRebuild{.kind = Kind::kUnavailable, .error = found.error().text};
  const tenant::CoreHandle core = std::move(found->handle);

  auto guard = co_await core->write();
  // Dropped before the build, so a failed build returns with no index installed and with fsi_dirty
  // and fsi_stale as they were.
  guard->indexes.full_index.reset();
  Result<search::full::FullSearchIndex> built =
      co_await search::full::build_full_index(guard->paths.twigs);
  if (!built) co_return IndexRebuild{.kind = Kind::kBuildFailed, .error = built.error().text};
  // The counts are read before `built` is moved into the shared pointer below; afterwards they
  // would come from a moved-from index.
  const IndexRebuild rebuilt{
      .kind = Kind::kBuilt, .docs = built->total_docs, .terms = built->inverted.size()};
  guard->indexes.full_index = std::make_shared<search::full::FullSearchIndex>(std::move(*built));
  guard->indexes.fsi_dirty = false;
  // The index now holds every message of the twig files, so the append path may extend it again.
  guard->indexes.fsi_stale = false;
  co_return rebuilt;
}

}  // namespace velk::core_write
