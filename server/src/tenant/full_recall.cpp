#include "tenant/full_recall.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "base/scratch.hpp"
#include "base/time.hpp"
#include "envcfg/envcfg.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "runtimecfg/bridge.hpp"
#include "runtimecfg/mod.hpp"
#include "search/full/persist.hpp"
#include "search/full/recall.hpp"
#include "tenant/full_index.hpp"
#include "tenant/window.hpp"

namespace velk::tenant {
namespace {

namespace asio = boost::asio;
using search::full::FullIndexHandle;
using search::full::FullIndexSnapshot;

constexpr auto logger = &velk::log::logger<"velk_core::tenant">;
constexpr auto handlers_logger = &velk::log::logger<"velk_core::http::handlers">;

std::uint64_t now_ms() {
  const std::int64_t ms = timeutil::unix_ms_now();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool active(const FullIndexHandle& index) { return index && !index->inverted.empty(); }

// Records "claim" once, when the claim ends by any path.
class ClaimTimer {
 public:
  explicit ClaimTimer(std::chrono::steady_clock::time_point t0) : t0_(t0) {}
  ~ClaimTimer() { perf::registry().claim.record(perf::elapsed_micros(t0_)); }
  ClaimTimer(const ClaimTimer&) = delete;
  ClaimTimer& operator=(const ClaimTimer&) = delete;

 private:
  std::chrono::steady_clock::time_point t0_;
};

// Postings a recall's cascade may go through on the calling task thread.
constexpr std::size_t kInlineCascadeDocs = 16384;

// The recall's cascade over `index`: where it is when short, else on the blocking pool (on the
// calling thread when the pool cannot take it), since over a large vocabulary its similar-term
// stage scans every term.
asio::awaitable<search::full::FullRecallMatches> find_matches(FullIndexSnapshot index,
                                                              std::string query) {
  // A cascade that ends before the similar-term stage over short postings costs less than the
  // hand-over to the pool and back, which is two thread wake-ups.
  if (std::optional<search::full::FullRecallMatches> quick =
          search::full::find_full_recall_matches_within(*index, query, kInlineCascadeDocs)) {
    co_return std::move(*quick);
  }
  auto job = [&index, &query] { return search::full::find_full_recall_matches(*index, query); };
  search::full::FullRecallMatches found = co_await rt::run_blocking_or_here(std::move(job));
  co_return found;
}

struct Candidate {
  std::string core_id;
  std::uint64_t last_access_ms = 0;
};

// Gives the per-match lists of a finished recall back to the process's scratch.
void give_back(search::full::FullRecallInput& input) {
  using search::full::MatchedDocsScratch;
  using search::full::MatchedPlacesScratch;
  using search::full::WindowCandidatesScratch;
  using search::window::SearchCandidate;
  if (input.matches) {
    const scratch::SharedVector<search::window::DocId, MatchedDocsScratch> docs(
        std::move(input.matches->docs));
    const scratch::SharedVector<search::window::DiskDocLocation, MatchedPlacesScratch> places(
        std::move(input.matches->places));
  }
  const scratch::SharedVector<SearchCandidate, WindowCandidatesScratch> window(
      std::move(input.window));
}

}  // namespace

void MatchedWindowRecords::keep(const Core& core,
                                std::span<const search::window::DiskDocLocation> places) {
  const Window& window = *core.messages.window;
  scratch::ThreadVector<std::size_t> matched;
  search::full::records_at_places(
      window.size(),
      [&window](std::size_t i) {
        return search::window::DiskDocLocation{window[i].twig_id, window[i].twig_pos};
      },
      places, *matched,
      window_places_ascend(core.messages) ? search::full::RecordOrder::kAscending
                                          : search::full::RecordOrder::kAny);
  const auto fields = [](const WindowMessage& m) {
    return std::array<std::string_view, 5>{m.session_id, m.type, m.timestamp, m.content,
                                           m.entry_hash};
  };
  std::size_t text_bytes = 0;
  for (const std::size_t i : *matched) {
    for (const std::string_view field : fields(window[i])) text_bytes += field.size();
  }
  // The whole text's room is taken first, so the views made below stay where they point; the
  // room itself comes from the process's scratch, since a fresh buffer of a few MiB would have
  // its pages faulted in again for every recall.
  std::vector<char>& text = *text_;
  text.clear();
  text.reserve(text_bytes);
  records_ = scratch::SharedVector<search::window::SearchCandidate,
                                   search::full::WindowCandidatesScratch>()
                 .release();
  records_.reserve(matched->size());
  const DerivedTexts* derived =
      window_derived_texts(core) ? core.messages.window_derived.get() : nullptr;
  if (derived != nullptr) scores_.reserve(matched->size());
  for (const std::size_t i : *matched) {
    const WindowMessage& m = window[i];
    std::array<std::string_view, 5> copied = {};
    const std::array<std::string_view, 5> from = fields(m);
    for (std::size_t f = 0; f < from.size(); ++f) {
      const std::size_t at = text.size();
      text.insert(text.end(), from[f].begin(), from[f].end());
      copied[f] = std::string_view(text.data() + at, from[f].size());
    }
    search::window::SearchCandidate c;
    c.twig_id = m.twig_id;
    c.twig_pos = m.twig_pos;
    c.session_id = copied[0];
    c.type = copied[1];
    c.timestamp = copied[2];
    c.content = copied[3];
    c.entry_hash = copied[4];
    c.deleted = m.deleted;
    c.restricted = m.restricted;
    if (derived != nullptr) {
      // Scored here, where the derived text is at hand; the candidate keeps no pointer to it.
      c.derived = &(*derived)[i];
      scores_.push_back(search::window::candidate_score(c));
      c.derived = nullptr;
    }
    records_.push_back(c);
  }
}

void MatchedWindowRecords::hand_to(search::full::FullRecallInput& input) {
  input.window = std::move(records_);
  input.window_scores = std::move(scores_);
}

bool claim_installs(const FullIndexHandle& current, std::uint64_t new_docs) noexcept {
  return !current || current->total_docs < new_docs;
}

asio::awaitable<Result<FullIndexSnapshot>> claim_full_index(
    RegistryHandle registry, CoreHandle handle, std::string core_id,
    std::chrono::steady_clock::time_point t0) {
  const ClaimTimer timer(t0);
  // The read lock suffices for the index that is already there: the use is stamped through an
  // atomic, and an eviction, which drops the index under the write lock, sees the stamp.
  {
    CoreLock::ReadGuard core = co_await handle->read();
    if (resident_full_index_complete(*core)) {
      core->indexes.fsi_last_access_ms.advance_to(now_ms());
      co_return FullIndexSnapshot(core->indexes.full_index);
    }
  }

  std::shared_ptr<LoadLocks> locks;
  {
    auto reg = co_await registry->read();
    locks = reg->load_locks;
  }
  const LoadLockHandle load_lock = locks->get(core_id);
  const LoadLock::Guard loading = co_await load_lock->lock();

  {
    CoreLock::ReadGuard core = co_await handle->read();
    if (resident_full_index_complete(*core)) {
      core->indexes.fsi_last_access_ms.advance_to(now_ms());
      perf::registry().singleflight_join.fetch_add(1, std::memory_order_relaxed);
      co_return FullIndexSnapshot(core->indexes.full_index);
    }
  }

  FullIndexSource source;
  // While it lives, flushes keep the documents they take for the index this claim makes.
  std::shared_ptr<const void> materializing;
  bool was_stale = false;
  {
    CoreLock::WriteGuard core = co_await handle->write();
    // While no reader holds the resident index, the pending documents that complete it are added
    // in place, as the append path adds a message when it is the index's only holder: the whole
    // index is not copied. A reader that holds it keeps it unchanged; the completed copy is then
    // made from the source below.
    if (complete_full_index_in_place(*core)) {
      core->indexes.fsi_last_access_ms.advance_to(now_ms());
      co_return FullIndexSnapshot(core->indexes.full_index);
    }
    source = full_index_source(*core);
    materializing = std::make_shared<const int>(0);
    core->indexes.fsi_materializing = materializing;
    // A stale core's index is made from the twig files, which hold every message the cap
    // dropped; the messages committed from here on are queued for it again, or its build would
    // miss those its read of the files came too early for. Set again at install, the mark tells
    // that the cap dropped the queue while the index was made.
    was_stale = core->indexes.fsi_stale;
    core->indexes.fsi_stale = false;
  }

  Result<MaterializedFullIndex> made = co_await materialize_full_index(std::move(source));
  if (!made) {
    if (was_stale) {
      CoreLock::WriteGuard core = co_await handle->write();
      core->indexes.fsi_stale = true;
    }
    co_return fail(std::move(made.error()));
  }
  FullIndexHandle& fresh = made->index;

  CoreLock::WriteGuard core = co_await handle->write();
  // Messages committed while the index was made went to the log or wait for it; none of them
  // may be missing from it, or the next claim finds it short and makes it again.
  search::full::add_unindexed_fsi_docs(*fresh, core->indexes);
  core->indexes.fsi_materializing.reset();
  materializing.reset();
  // A queue the cap dropped meanwhile took with it messages the index may lack: it serves this
  // claim's reader, and the core stays stale for the next claim to rebuild from the twig files.
  if (!core->indexes.fsi_stale && claim_installs(core->indexes.full_index, fresh->total_docs)) {
    core->indexes.full_index = fresh;
  }
  search::full::trim_logged_fsi_docs(core->indexes);
  core->indexes.fsi_last_access_ms.advance_to(now_ms());
  co_return FullIndexSnapshot(fresh);
}

asio::awaitable<FullIndexEviction> evict_excess_full_indices(CoreRegistry& registry) {
  FullIndexEviction out;
  const std::uint64_t limit = runtimecfg::bridge::get(runtimecfg::kMaxActiveFullIndices);
  const std::uint64_t now = now_ms();

  // The caller holds the registry's write lock: a core's lock is only tried, since waiting for
  // one busy core would hold up every request for every other. A busy core is in use and keeps
  // its index this round.
  std::vector<Candidate> candidates;
  for (const auto& [id, handle] : registry.cores) {
    std::optional<CoreLock::ReadGuard> core = handle->try_read();
    if (core && active((*core)->indexes.full_index))
      candidates.push_back({id, (*core)->indexes.fsi_last_access_ms});
  }
  if (candidates.size() <= limit) co_return out;

  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.last_access_ms < b.last_access_ms; });
  const auto start = std::chrono::steady_clock::now();
  const std::size_t excess = candidates.size() - static_cast<std::size_t>(limit);
  for (std::size_t i = 0; i < excess; ++i) {
    const std::string& id = candidates[i].core_id;
    const CoreHandle* found = find_resident_core(registry, id);
    if (found == nullptr) continue;
    const CoreHandle handle = *found;
    // A claim or a load of this core is running; it keeps its index this round.
    LoadLockHandle load_lock = registry.load_locks->get(id);
    std::optional<LoadLock::Guard> loading = load_lock->try_lock();
    if (!loading) continue;
    std::optional<CoreLock::WriteGuard> locked = handle->try_write();
    if (!locked) continue;
    CoreLock::WriteGuard& core = *locked;
    if (now < core->indexes.fsi_last_access_ms) continue;
    const bool dirty = core->indexes.fsi_dirty;
    const bool written = dirty && active(core->indexes.full_index);
    // The write of a dropped dirty index is decided here but runs once the registry is released,
    // and nothing may touch the directory's index files in between: its guard is held from now.
    // A guard another write holds would keep the registry waiting, so that core keeps its index
    // this round. Holding it while the next core's lock is awaited closes no cycle: a core's
    // lock holder only ever waits for its own directory's guard.
    search::window::dir_guard::DirGuard dir_guard =
        search::window::dir_guard::guard_or_lookup(core->dir_guard, core->paths.root);
    std::optional<search::window::dir_guard::DirLock::Guard> dir_locked;
    if (written) {
      dir_locked = dir_guard->try_lock();
      if (!dir_locked) continue;
    }
    FullIndexHandle dropped = std::move(core->indexes.full_index);
    core->indexes.full_index = nullptr;
    search::full::trim_logged_fsi_docs(core->indexes);
    core->indexes.fsi_dirty = false;
    core->indexes.fsi_last_access_ms = 0;
    ++out.evicted;
    logger()->info("[tenant] A4 FSI eviction: {} (active FSIs <= {})", id, limit);
    if (written) {
      out.jobs.push_back(FullIndexPersistJob{.core_id = id,
                                             .core_dir = core->paths.root,
                                             .dir_guard = std::move(dir_guard),
                                             .dir_locked = std::move(dir_locked),
                                             .index = std::move(dropped),
                                             .load_lock = std::move(load_lock),
                                             .loading = std::move(loading)});
    }
  }
  if (out.evicted > 0) {
    perf::PerfRegistry& perf = perf::registry();
    perf.evict_fires.fetch_add(1, std::memory_order_relaxed);
    perf.fsi_evictions.fetch_add(out.evicted, std::memory_order_relaxed);
    perf.evict_run.record(perf::elapsed_micros(start));
  }
  co_return out;
}

asio::awaitable<void> write_full_index_jobs(std::vector<FullIndexPersistJob> jobs) {
  for (FullIndexPersistJob& job : jobs) {
    const search::window::dir_guard::DirLock::Guard* locked =
        job.dir_locked ? &*job.dir_locked : nullptr;
    const Status written = co_await search::full::persist_full_search_index(
        job.core_dir, job.core_id, job.index, {}, job.dir_guard, locked);
    // The index is already dropped; the next claim builds it again.
    if (!written) {
      logger()->warn("[tenant] A4 FSI eviction write of full-index.json failed for {}: {}",
                     job.core_id, written.error().text);
    }
    job.dir_locked.reset();
    job.loading.reset();
  }
}

asio::awaitable<std::uint64_t> evict_after_full_recall(RegistryHandle registry) {
  {
    auto reg = co_await registry->read();
    const std::uint64_t limit = runtimecfg::bridge::get(runtimecfg::kMaxActiveFullIndices);
    // No more cores than the limit can hold no more indexes than it: the common process of a
    // few cores then takes no core's lock after every full search, where the count below would
    // queue each search behind the appends holding its core.
    if (reg->cores.size() <= limit) co_return 0;
    std::uint64_t count = 0;
    for (const auto& [id, handle] : reg->cores) {
      CoreLock::ReadGuard core = co_await handle->read();
      if (active(core->indexes.full_index)) ++count;
    }
    if (count <= limit) co_return 0;
  }
  FullIndexEviction eviction;
  {
    auto reg = co_await registry->write();
    eviction = co_await evict_excess_full_indices(*reg);
  }
  co_await write_full_index_jobs(std::move(eviction.jobs));
  if (eviction.evicted > 0) {
    handlers_logger()->info("[recall] A4 post-recall eviction: {} FSIs", eviction.evicted);
  }
  co_return eviction.evicted;
}

asio::awaitable<Result<search::window::RecallResponse>> full_recall_answer(RegistryHandle registry,
                                                                           CoreHandle handle,
                                                                           std::string core_id,
                                                                           FullRecallQuery query) {
  const auto t0 = std::chrono::steady_clock::now();
  Result<FullIndexSnapshot> claimed = co_await claim_full_index(registry, handle, core_id, t0);
  if (!claimed) co_return fail(std::move(claimed.error()));

  const auto q0 = std::chrono::steady_clock::now();
  search::full::FullRecallInput input;
  input.index = std::move(*claimed);
  // The cascade needs only the index, so it runs before the window is looked at: under the
  // core's lock the recall then copies the window records it matched (MatchedWindowRecords), and
  // no reference into the core's own window outlives the lock.
  if (!query.query.empty()) {
    input.matches = co_await find_matches(input.index, query.query);
    // The rest of the recall needs only the matches. An append finds the index with no other
    // holder sooner and adds its message in place, so the next claim needs no delta rebuild.
    input.index.reset();
  }
  MatchedWindowRecords matched_window;
  {
    CoreLock::ReadGuard core = co_await handle->read();
    input.deleted = core->hidden.deleted_snapshot();
    input.restricted = core->hidden.restricted_snapshot();
    input.twig_dir = core->paths.twigs;
    if (input.matches && !input.matches->docs.empty() && core->messages.window) {
      matched_window.keep(*core, input.matches->places);
    }
  }
  matched_window.hand_to(input);
  input.query = std::move(query.query);
  input.session_id = std::move(query.session_id);
  input.type = std::move(query.type);
  input.limit = query.limit;
  input.from = query.from;
  input.to = query.to;
  input.allowed_sessions = std::move(query.allowed_sessions.sessions);

  search::window::RecallResponse response;
  if (!input.matches || input.matches->docs.empty()) {
    response = search::full::full_recall_blocking(input);  // nothing to read
  } else {
    // `input` stays in this frame, so that its lists can go back to the scratch.
    auto job = [&input] { return search::full::full_recall_blocking(input); };
    response = co_await rt::run_blocking_or_here(std::move(job));
  }
  give_back(input);
  perf::registry().query.record(perf::elapsed_micros(q0));

  co_await evict_after_full_recall(std::move(registry));
  co_return response;
}

}  // namespace velk::tenant
