#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "access/principal.hpp"
#include "app/app_state.hpp"
#include "base/result.hpp"
#include "tenant/core.hpp"
#include "tenant/window.hpp"

// Restricting stored messages by entry hash, lifting a restriction, and restricting every message
// older than an age. A restricted message keeps its twig line, its entry hash and the Merkle root:
// its hash is listed in the core's restricted entries and its window records carry the restricted
// flag, which the views that hide restricted messages consult. Every change is written as one WAL
// line before memory or "state.json" sees it, so that what a reader sees or the state file holds
// is what the next load's replay brings back; a failed append changes nothing. Log target
// velk_core::http::restriction, which these lines have always had.
namespace velk::core_write {

// The Unix-millisecond time below which a message is old enough: now_ms − days × 86400000.
// None when that product (computed without wrap-around) exceeds now_ms, so that no message
// qualifies. Pure.
[[nodiscard]] std::optional<std::int64_t> age_cutoff_ms(std::uint64_t days, std::int64_t now_ms);

// Sets or clears the restricted flag of the window records with `entry_hash` (every one, or only
// the first), on a private copy of the window when a reader shares it, and lists or unlists the
// hash in restricted_entries (restricting keeps one entry; lifting removes every one). Returns
// the number of window records changed. The caller holds the core's write lock.
std::size_t mark_restricted(tenant::Core& core, std::string_view entry_hash, bool restricted,
                            bool first_only = false);

// What restricting or lifting one entry came to.
struct RestrictOutcome {
  enum class Kind {
    kChanged,              // the WAL line is written and memory changed
    kNotFound,             // restricting: the hash is nowhere in the core or its twig files
    kSessionUnresolvable,  // restricting: its twig line names no session
    kSessionNotAllowed,    // the entry lies outside the principal's sessions
    kPersistFailed,        // `error`: the WAL append failed; nothing changed
  };
  Kind kind = Kind::kChanged;
  // Found by scanning the twig files rather than in the core's tables.
  bool archive = false;
  std::string error = {};
};

// Restricts `entry_hash`, the caller having checked the entry's session already. Under the core's
// write lock (tenant::lock_live_core): a hash the window or the position table knows is changed
// at once; any other is looked for with twig::scan_entries with the lock released (kNotFound when
// nowhere; kSessionUnresolvable for a line without a session, whoever asks; kSessionNotAllowed
// for a session-scoped principal's other session), logs "[Velk] R355-K03 restrict: entryHash {12
// bytes} found in twig {id}/{pos} (outside window) — restricting" and is changed as `archive`
// under the lock taken again (tenant::relock_live_core). The change: the "restrict" WAL line
// (data {"restricted":true}), and only after it the lists, the window flags and persist_state. A
// failed append raises groupcommit_failures_total, logs "[Velk] restrict persist failed for
// {core}: wal: {} — mutation NOT durable, returning failure", sets state_dirty and
// last_activity_ms and gives kPersistFailed; a failed state write after it logs "[Velk] restrict
// state.json persist failed for {core}: {} — WAL durable, debounce retries state", sets the same
// two fields and still gives kChanged. Fails with get-or-load's text or the scan's text. Locks:
// those of tenant::lock_live_core; the core (write), released for the scan and taken again.
boost::asio::awaitable<Result<RestrictOutcome>> restrict_entry(app::AppStateHandle state,
                                                               std::string core_id,
                                                               std::string entry_hash,
                                                               access::Principal principal);

// Lifts the restriction of `entry_hash` (well formed: the caller refuses any other), as
// restrict_entry with operation "unrestrict" (data {"restricted":false}) and the log texts
// "unrestrict persist failed for {core}: wal: {} — mutation NOT durable" and "unrestrict
// state.json persist failed ..."; the line is written even when the hash was not restricted. A
// session-scoped principal gets kSessionNotAllowed when the resident core's first window record
// with the hash names another session (a core that is not resident is not loaded for it), and,
// for a restricted hash whose first window record does not name one of its sessions, when
// twig::scan_entries finds it nowhere, without a session or in another session; a hash the scan
// shows to be its own is changed as `archive`. Fails with get-or-load's text or the scan's text.
// Locks: the registry (read) and the core (read) for the first check; then as restrict_entry.
boost::asio::awaitable<Result<RestrictOutcome>> unrestrict_entry(app::AppStateHandle state,
                                                                 std::string core_id,
                                                                 std::string entry_hash,
                                                                 access::Principal principal);

// What restricting the old messages came to: how many were restricted, and how many were not
// because their WAL append failed.
struct AgeRestriction {
  std::uint64_t restricted = 0;
  std::uint64_t failed = 0;
};

// Restricts every stored message (storage::load_messages, none when it fails) whose RFC 3339
// timestamp lies strictly below age_cutoff_ms(days, now); unparsable timestamps never qualify;
// deleted and restricted messages are not skipped, so every call writes their lines again. One
// "restrict" WAL line each (data {"autoRestricted":true}) and, only after it succeeded, the hash
// listed and its first window record flagged; a failed append raises groupcommit_failures_total,
// logs "[Velk] auto-restrict WAL append failed for {core} ({hash}): {} — entry NOT restricted"
// and counts the message as failed. persist_state once when anything was restricted (a failure
// raises persist_failures_total and logs "[Velk] persist_state failed: {}", the outcome
// unchanged). Fails with get-or-load's text. Locks: those of tenant::get_or_load_core; the core
// (read) to copy its twig directory; the twig files read with no lock; then the core (write,
// tenant::relock_live_core) across the appends and the state write.
boost::asio::awaitable<Result<AgeRestriction>> restrict_older_than(app::AppStateHandle state,
                                                                   std::string core_id,
                                                                   std::uint64_t days);

}  // namespace velk::core_write
