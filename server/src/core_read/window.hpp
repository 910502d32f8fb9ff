#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "rt/runtime.hpp"
#include "search/window/index.hpp"
#include "tenant/core.hpp"
#include "tenant/hidden_entries.hpp"
#include "tenant/resident.hpp"

// How every read over a core's window of recent messages gets its core, its window index and
// its lock. The road of one window read:
//
//   resident_or_load        the core's handle (tenant/resident.hpp), no lock kept
//   prepare_window_index    the window index made usable for the query, under short locks
//   read_window             the computation under the core's read lock, on the reading pool
//                           while writes arrive, else on the calling task
//
// The computation sees a WindowView: the core's own window, derived texts, index and hidden
// entries, read in place while the lock is held.
namespace velk::core_read {

// What a window read works on while it holds the core's read lock: views of the core's own
// versions, which nothing changes while the lock is held. Reading them in place instead of
// through a snapshot leaves the core's window, derived texts and index without another
// reference, so the append that comes next changes them in place rather than copying all three
// (a whole window) under the write lock.
struct WindowView {
  // The core's index, or an empty one; never null.
  const search::window::WindowIndex* index = nullptr;
  // The core's window, or an empty one; never null.
  const tenant::Window* window = nullptr;
  // Null when the derived texts are not in step with the window.
  const tenant::DerivedTexts* derived = nullptr;
  // The core's deleted and restricted entries; never null.
  const tenant::HiddenEntries* hidden = nullptr;
  // The doc id of window message 0.
  std::uint64_t window_start = 0;
  // The whole locked core, for the reads that need more than the window.
  const tenant::Core* core = nullptr;
};

// The view of `core`, valid while the caller holds its read (or write) lock.
[[nodiscard]] WindowView window_view(const tenant::Core& core);

// Makes the core's window index usable for a read whose text is `query`: when the window is not
// empty and tenant::window_index_usable refuses, reads "index.json" ahead
// (tenant::load_persisted_window_index) and rebuilds under the write lock if still needed (then
// schedules the persist); otherwise, when the index has terms but no trigram table and the query
// has a token, builds the table on an unshared index under the write lock. Records the time into
// the "claim" histogram. No failure. Locks: the core (read), released; those of the read-ahead;
// the core (write), released; the core (write) for the persist, released.
boost::asio::awaitable<void> prepare_window_index(app::AppStateHandle state, std::string core_id,
                                                  tenant::CoreHandle core, std::string query);

// The most units of work (window_search_work, window_recall_work) a window read computes on the
// calling task while message writes arrive: on a task thread it holds the core's read lock for a
// few microseconds, where on the reading pool, at the lowest priority, it would hold it for as
// long as the busy task threads leave it no CPU, and the writes behind the lock would wait.
inline constexpr std::size_t kInlineWindowWork = 4096;

// The work of a keyword search of `query` over `index`: the postings of its tokens.
[[nodiscard]] std::size_t window_search_work(const search::window::WindowIndex& index,
                                             std::string_view query);

// The work of a recall of `query` over `index`: the postings of its tokens and of their
// synonyms, and the vocabulary terms that share a trigram with a token (those the similar-term
// stage scores).
[[nodiscard]] std::size_t window_recall_work(const search::window::WindowIndex& index,
                                             std::string_view query);

// Runs `read(view)` under the core's read lock. While message writes arrive it computes on the
// runtime's reading pool (rt::ReadTurn), so that a burst of reads leaves the task threads to the
// writes' steps and holds the lock only while it computes; while none arrive it computes on the
// calling task, which spares a small read two thread hand-overs. `read` may refer into the
// caller's frame. Locks: a reading turn, then the core (read), both released on return.
template <class F>
boost::asio::awaitable<void> read_window(app::AppStateHandle state, tenant::CoreHandle core,
                                         F read) {
  if (state->write_activity.recent()) {
    rt::ReadTurn turn = co_await rt::take_read_turn();
    tenant::CoreLock::ReadGuard guard = co_await core->read();
    auto work = [&read, &guard] { read(window_view(*guard)); };
    co_await turn.run(std::move(work));
  } else {
    tenant::CoreLock::ReadGuard guard = co_await core->read();
    read(window_view(*guard));
  }
}

// read_window, except that while message writes arrive a read whose `work(view)` (taken under
// the core's read lock) is at most kInlineWindowWork computes on the calling task under that
// lock; a larger one lets the lock go and goes the reading pool's way. Locks: the core (read),
// then, for a larger read, read_window's.
template <class W, class F>
boost::asio::awaitable<void> read_window(app::AppStateHandle state, tenant::CoreHandle core, W work,
                                         F read) {
  if (state->write_activity.recent()) {
    {
      tenant::CoreLock::ReadGuard guard = co_await core->read();
      const WindowView view = window_view(*guard);
      if (work(view) <= kInlineWindowWork) {
        read(view);
        co_return;
      }
    }
    rt::ReadTurn turn = co_await rt::take_read_turn();
    tenant::CoreLock::ReadGuard guard = co_await core->read();
    auto computed = [&read, &guard] { read(window_view(*guard)); };
    co_await turn.run(std::move(computed));
  } else {
    tenant::CoreLock::ReadGuard guard = co_await core->read();
    read(window_view(*guard));
  }
}

// read_window over the core `core_id`, found with tenant::resident_or_load (no registry lock
// kept). Fails with the load's text, and `read` is then not called. Locks: those of
// resident_or_load, released; then read_window's.
template <class F>
boost::asio::awaitable<Status> read_window(app::AppStateHandle state, std::string core_id, F read) {
  Result<tenant::ResidentCore> found =
      co_await tenant::resident_or_load(state->tenants, std::move(core_id));
  if (!found) co_return fail(std::move(found.error()));
  co_await read_window(std::move(state), std::move(found->handle), std::move(read));
  co_return Status{};
}

}  // namespace velk::core_read
