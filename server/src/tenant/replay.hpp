#pragma once

#include <cstdint>
#include <optional>

#include "state/records.hpp"
#include "state/tenant_state.hpp"
#include "tenant/core.hpp"
#include "wal/wal.hpp"

// Applying the write-ahead log to a core: changes that reached the log but not state.json are
// brought back into memory when a core loads and when the owner asks for a replay.
namespace velk::tenant {

// Applies one entry by its operation ("message", "delete", "restrict", "unrestrict",
// "checkpoint", "session_start", "import"; any other text changes nothing). Reads only
// operation, key and data: data starting with "{" is parsed as JSON (null when it does not
// parse), any other data is a JSON string. A "message" entry only brings the confirmed count,
// the token counter and its session's counters up to date for a message that the twig files
// hold (its entry hash is in entry_positions) at or beyond _totalMessagesOnDisk; the window,
// lookup tables and indexes come from the twig files. Delete, restrict and unrestrict also mark
// the window records of the key, on a copy of the window. A "session_start" of a session the
// state holds keeps its messageCount, lastActivity and endedAt. Never fails; logs the unknown-hash
// warning and the import notice (target velk_core::tenant). The caller has exclusive access to
// the core (its write lock, or a core not yet registered) and persists what changed.
//
// Returns the sequence number of the twig line of a "message" entry whose entry hash
// entry_positions holds, counted or not; none for every other entry. A load tells by it which of
// the lines it counted beyond the state file the log had committed.
std::optional<std::uint64_t> replay_wal_entry(Core& core, const wal::WalEntry& entry);

// The checkpoint insertion that replay, the append path and the automatic checkpoints share:
// false, changing nothing, when checkpoint_dedup_hashes already holds dedup_hash(checkpoint)
// (also for a checkpoint that has since dropped out of the newest 100); otherwise appends it
// with push_checkpoint, records the hash and returns true. The caller holds the core's write
// lock.
bool add_checkpoint(TenantState& state, Checkpoint checkpoint);

}  // namespace velk::tenant
