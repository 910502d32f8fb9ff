/*
 * Readies a core's window index for a read, and gives the read its pointers and an estimate of its
 * cost. Preparation looks at the index under the read lock and changes it under the write lock
 * only when something is lacking, testing again there because other tasks may run between the two
 * locks. The view and the estimates change nothing and rely on a lock that the caller holds.
 */
#include "core_read/window.hpp"

#include <chrono>

#include "perf/registry.hpp"
#include "search/text/tokenizer.hpp"
#include "search/window/engine.hpp"
#include "tenant/window.hpp"

namespace velk::core_read {
namespace {

using Clock = std::chrono::steady_clock;

// False for an index without terms: it has nothing to build trigrams from, and reads of it would
// otherwise take the write lock in vain.
bool lacks_trigrams(const search::window::WindowIndex& idx) {
  return !idx.inverted.empty() && search::window::trigram_index(idx).empty();
}

bool needs_rebuild(const tenant::Core& core) {
  return core.messages.window && !core.messages.window->empty() &&
         !tenant::window_index_usable(core);
}

}  // namespace

std::size_t window_search_work(const search::window::WindowIndex& index, std::string_view query) {
  std::size_t work = 0;
  for (const std::string& token : search::text::tokenize(query)) {
    if (const search::window::Postings* docs = search::window::find_postings(index, token)) {
      work += docs->size();
    }
  }
  return work;
}

std::size_t window_recall_work(const search::window::WindowIndex& index, std::string_view query) {
  const std::vector<std::string> tokens = search::text::tokenize(query);
  std::size_t work = 0;
  for (const std::string& term : search::window::expand_synonyms(tokens)) {
    if (const search::window::Postings* docs = search::window::find_postings(index, term)) {
      work += docs->size();
    }
  }
  for (const std::string& token : tokens) {
    for (const std::string& trigram : search::text::char_trigrams(token)) {
      if (const search::window::TermSet* terms =
              search::window::find_trigram_terms(index, trigram)) {
        // A term counts once for each trigram set that holds it, so one found under three trigrams
        // of a token adds 3 and the sum can exceed the number of distinct terms.
        work += terms->size();
      }
    }
  }
  return work;
}

WindowView window_view(const tenant::Core& core) {
  // Static, so that the pointers given out for a core without an index or window stay valid after
  // the return.
  static const search::window::WindowIndex kNoIndex;
  static const tenant::Window kNoWindow;
  WindowView view;
  view.index = core.indexes.window_index ? core.indexes.window_index.get() : &kNoIndex;
  view.window = core.messages.window ? core.messages.window.get() : &kNoWindow;
  // The pointer, not a snapshot: a copy of the handle would count as a reference.
  if (tenant::window_derived_texts(core)) view.derived = core.messages.window_derived.get();
  view.hidden = &core.hidden;
  view.window_start = core.state.index_start_idx;
  view.core = &core;
  return view;
}

boost::asio::awaitable<void> prepare_window_index(app::AppStateHandle state, std::string core_id,
                                                  tenant::CoreHandle core, std::string query) {
  const Clock::time_point start = Clock::now();
  bool rebuild = false;
  bool trigrams = false;
  {
    tenant::CoreLock::ReadGuard guard = co_await core->read();
    rebuild = needs_rebuild(*guard);
    trigrams = !rebuild && guard->indexes.window_index &&
               lacks_trigrams(*guard->indexes.window_index) && search::text::has_token(query);
  }
  bool rebuilt = false;
  if (rebuild) {
    co_await tenant::load_persisted_window_index(state->tenants, std::move(core_id));
    tenant::CoreLock::WriteGuard guard = co_await core->write();
    // The read-ahead or another read may have made the index usable while no lock was held; this
    // call then rebuilds nothing and schedules no persist.
    if (needs_rebuild(*guard)) {
      tenant::ensure_window_index(*guard);
      rebuilt = true;
    }
  } else if (trigrams) {
    tenant::CoreLock::WriteGuard guard = co_await core->write();
    if (guard->indexes.window_index && lacks_trigrams(*guard->indexes.window_index)) {
      search::window::ensure_trigram_index(search::window::unshare(guard->indexes.window_index));
    }
  }
  // Includes the waits for the locks above, but not the one for the persist below.
  perf::registry().claim.record(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  if (rebuilt) {
    tenant::CoreLock::WriteGuard guard = co_await core->write();
    tenant::schedule_window_persist(*guard);
  }
}

}  // namespace velk::core_read
