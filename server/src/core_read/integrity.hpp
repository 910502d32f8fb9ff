#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "search/window/entry_hash_set.hpp"

// The reads of a core's files as a whole: its history as the twig files hold it (for the views
// over the whole history and the export), its Merkle root brought up to date, and its write-ahead
// log (status, replay, prune). A core that cannot be got or loaded fails with the load's text.
namespace velk::core_read {

// Records the twig files of `twigs_dir` as they stand (their names and lengths), for a reader
// that reads them later without the core's lock. Blocking; runs on the blocking pool while the
// core's read lock is held, so that what it records is the history as of that moment.
using TakeTwigFiles = std::function<void(const std::filesystem::path& twigs_dir)>;

// What a view over the whole history reads of its core besides the twig files.
struct HistoryRead {
  search::window::EntryHashSetSnapshot deleted;  // the core's deleted entries at that moment
};

// The core `core_id` held read-locked while `take` records its twig files and its deleted entries
// are taken: one moment of the core. Locks: `tenants` (read, released once the core is held), the
// core (read, released before this returns).
boost::asio::awaitable<Result<HistoryRead>> read_history(app::AppStateHandle state,
                                                         std::string core_id, TakeTwigFiles take);

// What an export reads of its core besides the twig files.
struct ExportRead {
  search::window::EntryHashSetSnapshot deleted;
  json::Value state;  // TenantState::serialize_view
};

// read_history with the state's serialized view taken in the same hold; the core is got through
// tenant::get_or_load_core. Locks: `tenants` (those of get_or_load_core), the core (read,
// released before this returns).
boost::asio::awaitable<Result<ExportRead>> read_export(app::AppStateHandle state,
                                                       std::string core_id, TakeTwigFiles take);

// The core's Merkle root fields as the read leaves them.
struct MerkleRoot {
  bool dirty = false;                              // _merkleDirty
  std::uint64_t leaf_count = 0;                    // _merkleLeafCount
  std::optional<std::string> root = std::nullopt;  // merkleRoot
};

// The Merkle root of the core `core_id` over every entry hash of its twig files, brought up to
// date on demand. A stale root is recomputed (merkle::recompute_async, no core lock held) only
// while no write of the core is in flight, since a write counts itself before its commit, so a
// recomputation beside it could miss its line; the result is stored only when neither the
// confirmed count nor the in-flight count changed meanwhile, and then written to "state.json" at
// once through tenant::write_state_unless_changed (a core changed before the rename is left
// state-dirty for the debounced persistence instead; a failed write counts
// persist_failures_total and logs the warning "[Velk] persist_state failed: {error}"; the result
// is not affected). Otherwise, and when the job fails, the stored root, count and dirty mark stay
// as they were. Locks: `tenants` (read, released); the core (read, then write, released before
// the job and again before the state write, then read).
boost::asio::awaitable<Result<MerkleRoot>> merkle_root(app::AppStateHandle state,
                                                       std::string core_id);

// What the core's WAL directory holds; `readable` false when its entries cannot be read (the
// other fields are then empty).
struct WalStatus {
  bool readable = false;
  std::string dir = {};
  std::uint64_t entries = 0;  // the entries wal::read_entries returns
  // Directory entries whose name starts with wal::kSegmentStart (0 when it cannot be listed):
  // the start of the name alone decides, so a stray file named like a segment counts too.
  std::uint64_t files = 0;
};

// The WalStatus of the core `core_id`. Locks: those of get_or_load_core, the core (read, held).
boost::asio::awaitable<Result<WalStatus>> wal_status(app::AppStateHandle state,
                                                     std::string core_id);

// What a WAL replay did.
struct WalReplay {
  std::uint64_t replayed = 0;  // 0 when the WAL cannot be read (nothing else happens then)
  std::optional<std::string> persist_error = std::nullopt;  // the failed state write's text
};

// Every WAL entry of the core `core_id` applied with tenant::replay_wal_entry, in replay order;
// then "state.json" written, and only once it is the segments deleted, as a load does, so that no
// entry is ever lost; a failed deletion logs "[Velk] WAL clear after replay failed for {core id}:
// {error}" (warn) and changes nothing else. A failed state write logs "[Velk] persist_state
// failed: {error}", counts persist_failures_total, keeps the segments and leaves the core marked
// for persistence. Locks: those of get_or_load_core, the core (write, held to the end).
boost::asio::awaitable<Result<WalReplay>> wal_replay(app::AppStateHandle state,
                                                     std::string core_id);

// What a prune reports; `disabled` when VELK_MAX_MESSAGES is 0 (nothing is read then).
struct Prune {
  bool disabled = false;
  std::uint64_t pruned = 0;     // total - max when positive, else 0
  std::uint64_t remaining = 0;  // the smaller of total and max
};

// The prune of the core `core_id` against VELK_MAX_MESSAGES over the twig files' message count
// (0 when they cannot be read), after storage::compact::compact_jsonl of the core directory,
// whose outcome is ignored. Twig files are never shortened. Locks: those of get_or_load_core,
// the core (read, held).
boost::asio::awaitable<Result<Prune>> prune(app::AppStateHandle state, std::string core_id);

}  // namespace velk::core_read
