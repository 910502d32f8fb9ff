#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "access/principal.hpp"
#include "envcfg/envcfg.hpp"
#include "message/record.hpp"
#include "tenant/core.hpp"

// Upkeep of a core's window of recent messages: its length bound, its lookup tables, the cached
// derived texts beside it, and the window index over it with its file "index.json".
//
// Every function takes the core, or the part of it that it changes, by exclusive access: the caller
// holds the core's write lock (or owns a core nobody else can see yet). The window, its derived
// texts and the window index are shared copy-on-write, so a reader holding a snapshot never sees
// them change.
//
// Write-path order: push_window_message, trim_window, remember_pair_key, then either
// search::window::add_window_document on search::window::unshare(core.indexes.window_index) or,
// without an index, set core.indexes.window_stale. Read-path order:
// tenant::load_persisted_window_index (outside all locks), then under the write lock
// ensure_window_index, then schedule_window_persist.
namespace velk::tenant {

// VELK_WINDOW_TRIM_BATCH: surplus documents the window index may hold before a trim purges them;
// unset, unparsable or 0 gives 64.
inline constexpr envcfg::NumberRule kWindowTrimBatch{"VELK_WINDOW_TRIM_BATCH", 64, true};

// The trim batch from the environment now. Never 0.
[[nodiscard]] std::uint64_t window_trim_batch();

// ---- Window and lookup tables ----

// The session of the first window record with `entry_hash` (an empty one is the session ""); none
// when no window record has that hash. Pure.
[[nodiscard]] std::optional<access::EntrySession> window_entry_session(const Window& window,
                                                                       std::string_view entry_hash);

// The load's fill: for each message in order, entry_positions[entry hash] = its twig place and
// entry_hash_by_prefix[first character of the entry hash, or "" when that is not a single byte]
// = the entry hash (later messages replace earlier ones); then all of them are appended to the
// window, whose window_place_descents is counted again, even when nothing is loaded.
// window_tokenless_count, the derived texts and the pair keys are the caller's.
void index_loaded_messages(CoreMessages& messages, std::vector<WindowMessage> loaded);

// A record read from the twig files as a window message: its canonical content hash; deleted when
// the record says so or `deleted` holds its entry hash, restricted when `restricted` does.
[[nodiscard]] WindowMessage window_message_from(
    message::LoadedMessage&& record, const std::unordered_set<std::string_view>& deleted,
    const std::unordered_set<std::string_view>& restricted);
// The same, with the core's own sets.
[[nodiscard]] WindowMessage window_message_from(message::LoadedMessage&& record,
                                                const HiddenEntries& hidden);

// The write path's add of one new message: the same two lookup-table updates, the message
// appended to the window, its derived text appended when the derived texts are in step,
// window_tokenless_count raised when its indexable text yields no token, and
// window_place_descents when its place is below that of the message before it.
void push_window_message(Core& core, WindowMessage message);
// The same for a message whose tokens the caller has counted: `yields_tokens` stands for
// search::text::yields_tokens(message.content).
void push_window_message(Core& core, WindowMessage message, bool yields_tokens);

// Whether the window ascends by twig place, (twig id, position), equal neighbours allowed:
// CoreMessages::window_place_descents is 0. Pure.
[[nodiscard]] bool window_places_ascend(const CoreMessages& messages) noexcept;

// Stores "first|second" -> value in messages.pair_keys. A new key in a table that already holds
// envcfg::max_window_messages() keys first removes the entry with the smallest value (the first
// in key order among equals); an existing key has its value replaced and removes nothing.
void remember_pair_key(CoreMessages& messages, std::string_view first, std::string_view second,
                       std::uint64_t value);

// Keeps the window at most envcfg::max_window_messages() long: drops the oldest messages (with
// their derived texts, and from window_tokenless_count and window_place_descents), adds their
// number to state.index_start_idx and sets state_dirty (fsi_dirty is left as it is: the full index
// did not change). A window index keeps the documents that left the window until
// window_trim_batch() of them have accumulated, then loses them all in one
// search::window::remove_window_documents. window_stale is left as it is. Nothing happens to a
// window within the bound.
void trim_window(Core& core);

// ---- Derived texts ----

// The derived texts of the window, entry i for window message i, or null when they are not in
// step with the window (none built yet since the load, or changed around them).
[[nodiscard]] DerivedTextsSnapshot window_derived_texts(const Core& core);

// Builds the derived texts of every window message when they are not in step; cheap otherwise.
void refresh_window_derived_texts(Core& core);

// ---- Window index ----

// The index covers the window: it exists, has a term, its document count plus the window's
// messages without any token reaches the window length, and window_stale is clear. Those
// tokenless messages have no document once the write path added them, so without them a single
// "ok" would make every later query rebuild the index.
[[nodiscard]] bool window_index_usable(const Core& core);

// What ensure_window_index makes of a basis read from "index.json".
enum class BasisVerdict {
  kIncremental,  // reuse its postings, add only the newer messages
  kRace,         // the window no longer spans the messages present at load
  kStale,        // the file was written for another window
};

// kRace when `start` differs from physical_total - window_len (0 when negative); else kStale when
// the basis starts after `start`, its last indexed id is negative or not below
// start + window_len; else kIncremental. Pure.
[[nodiscard]] BasisVerdict judge_window_basis(std::uint64_t start, std::uint64_t physical_total,
                                              std::uint64_t window_len, std::uint64_t basis_start,
                                              std::int64_t basis_last_indexed);

// Brings the window index up to date when the window is not empty and the index is not usable.
// With VELK_INDEX_PERSIST on and a basis in window_index_basis, the basis is taken and, when
// judged kIncremental, extended by the messages it lacks (no file write follows); a rejected basis
// logs its warning (race) or info line (stale). Otherwise a full rebuild over every window
// message gives each one a document (0 long when it yields no term), resets
// window_tokenless_count from the rebuilt lengths, records the working-set growth in
// peak_index_build_bytes and calls schedule_window_persist. Either way window_stale is cleared,
// the trigram maps are built and the derived texts are brought in step. Logs with target
// velk_core::tenant. No failure.
void ensure_window_index(Core& core);

// Reads "index.json" ahead of a read path's ensure_window_index, so that the file read never
// happens under the core's lock. Does nothing when `core_id` is not resident, its window is empty
// or its index is usable, or VELK_INDEX_PERSIST is off. Otherwise reads the file on the blocking
// pool with no lock held and, when search::window::load_search_index accepts it and the id is still
// resident, not evicted, with a non-empty window and an unusable index, stores it in
// window_index_basis (replacing what was there); else drops it. Never fails. Locks: registry
// (read) with the core (read), released; none during the read; registry (read) with the core
// (write).
boost::asio::awaitable<void> load_persisted_window_index(RegistryHandle registry,
                                                         std::string core_id);

// The same with `read` in place of search::window::load_search_index_task, for tests that act
// between the two checks.
using PersistedIndexReader =
    boost::asio::awaitable<std::optional<search::window::PersistedIndex>> (*)(stdfs::path core_dir);
boost::asio::awaitable<void> load_persisted_window_index(RegistryHandle registry,
                                                         std::string core_id,
                                                         PersistedIndexReader read);

// Whether a write of "index.json" may start at `now_ms` after one at `last_ms`: always with
// interval 0, else when now - last (0 when negative) is at least the interval. Pure.
[[nodiscard]] bool window_persist_due(std::uint64_t now_ms, std::uint64_t last_ms,
                                      std::uint64_t interval_ms) noexcept;

// Starts, on `executor`, one task that writes "index.json" in the core's root from its own
// reference to the window index and copies of the core id, state.index_start_idx, the window
// length and state.index_window_days, and stamps last_window_persist_ms = now_ms. Does nothing
// (false) when there is no window index, it has no term, or window_persist_due() refuses with
// the runtime setting window_persist_interval_ms (read at every call). The task's outcome is
// not observed. Returns whether a task was started.
bool schedule_window_persist(Core& core, std::uint64_t now_ms,
                             boost::asio::any_io_executor executor);

// The same at the wall-clock time on the executor of the runtime whose task calls it; outside a
// runtime task it starts nothing.
void schedule_window_persist(Core& core);

}  // namespace velk::tenant
