#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "access/session_scope.hpp"
#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "state/records.hpp"
#include "tenant/core.hpp"

// The whole-core reads that need no search and no file walk: a core's statistics, its sessions,
// one session's status and the message an entry hash names. Each gets the core (resident, else
// loaded), reads it under its read lock and returns a plain value; none writes to the core, a
// file or a cache. A core that cannot be got or loaded fails with the load's text.
namespace velk::core_read {

// What GET /stats reports of a core.
struct CoreStats {
  std::uint64_t checkpoints = 0;
  bool initialized = false;
  bool integrity_degraded = false;
  std::optional<std::string> merkle_root = std::nullopt;  // as stored
  std::uint64_t sessions = 0;
  std::uint64_t torn_wal_tail = 0;
  std::uint64_t total_messages = 0;
  std::uint64_t twigs = 0;
  std::uint64_t unconfirmed_materialized = 0;
  // The window index: 0 docs, terms and estimated bytes without one. The index keeps no
  // per-document term sets, so the estimate is 64 × (terms + trigrams) + 24 × docs.
  std::uint64_t index_docs = 0;
  std::uint64_t index_terms = 0;
  std::uint64_t index_estimated_bytes = 0;
  std::uint64_t index_start_idx = 0;
  std::uint64_t lookup_entries = 0;  // messages in the window
};

// The CoreStats of `core`, which the caller holds locked. Builds nothing and touches no file.
[[nodiscard]] CoreStats stats_of(const tenant::Core& core);

// stats_of the core `core_id`. Locks: `tenants` (read, released), the core (read).
boost::asio::awaitable<Result<CoreStats>> stats(app::AppStateHandle state, std::string core_id);

// What GET /admin/tenant/{id}/status reports of a resident core.
struct ResidentStatus {
  std::uint64_t checkpoints = 0;
  bool deleted = false;  // delete_core ran on it
  bool evicted = false;
  bool initialized = false;
  std::optional<std::string> merkle_root = std::nullopt;
  std::uint64_t sessions = 0;
  std::uint64_t total_messages = 0;  // state.total_messages_on_disk
  std::uint64_t twigs = 0;
};

// The status of the core `core_id` when it is resident; none when it is not, and nothing is
// loaded. Never fails. Locks: `tenants` (read), within it the core (read).
boost::asio::awaitable<std::optional<ResidentStatus>> resident_status(app::AppStateHandle state,
                                                                      std::string core_id);

// Whether the core `core_id` (a validated id) has a directory under the data directory
// (tenant::core_dir, on the blocking pool), asked under the registry's read lock: a deletion
// removes its core from the registry under the write lock, so the answer never sees a core half way
// through being unregistered. Loads nothing. Locks: `tenants` (read).
boost::asio::awaitable<bool> core_directory_exists(app::AppStateHandle state, std::string core_id);

// One stored session record under the id it is stored under.
struct ListedSession {
  std::string id;
  SessionInfo info;
};

// The session records of the core `core_id` in stored order, only those `scope` admits.
// Locks: `tenants` (read, released), the core (read).
boost::asio::awaitable<Result<std::vector<ListedSession>>> sessions(app::AppStateHandle state,
                                                                    std::string core_id,
                                                                    access::SessionScope scope);

// The first session record named `session_id` of the core `core_id`, none when there is none.
// Locks: `tenants` (read, released once the core is held), the core (read).
boost::asio::awaitable<Result<std::optional<SessionInfo>>> session_status(app::AppStateHandle state,
                                                                          std::string core_id,
                                                                          std::string session_id);

// The message shown for an entry hash. Deleted or restricted: `content` is empty, so a hidden
// message never shows its text, whichever path found it.
struct LookupMessage {
  std::string content;
  bool deleted = false;
  std::string entry_hash;
  bool restricted = false;
  std::string session_id;
  std::optional<std::string> source_id;  // only when the twig line holds a string one
  std::string timestamp;
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
  std::string type;
};

// The message for `entry_hash` at (twig_id, twig_pos) of `core`, which the caller holds
// read-locked for the whole call: from the first window record with that hash (its own place;
// deleted and restricted its flags or the core's hidden entries), else from that twig line
// (sessionId and timestamp when strings, else ""; type when a string, else "unknown"; the marks
// from the hidden entries); none when the line cannot be read or parsed. Awaits one twig line.
boost::asio::awaitable<std::optional<LookupMessage>> lookup_message(const tenant::Core* core,
                                                                    std::string entry_hash,
                                                                    std::uint64_t twig_id,
                                                                    std::uint64_t twig_pos);

// What an entry-hash lookup found.
struct Lookup {
  enum class Kind {
    kFound,
    kAbsent,      // in no table and on no twig line
    kScanFailed,  // the twig scan failed: `error` holds its text
  };
  Kind kind = Kind::kAbsent;
  std::string error = {};
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
  // With `with_message`: lookup_message at the position (none when its line cannot be read).
  std::optional<LookupMessage> message = std::nullopt;
};

// Where `entry_hash` stands in the core `core_id`: the core's entry positions, else the first
// twig line that holds it (twig::scan_entries); with `with_message` also the message there. A
// resident core is read with the registry's read lock kept, so that no eviction takes it away
// meanwhile. Locks: `tenants` (read, kept when the core was resident), then the core (read),
// both held across the scan and the message read.
boost::asio::awaitable<Result<Lookup>> lookup(app::AppStateHandle state, std::string core_id,
                                              std::string entry_hash, bool with_message);

}  // namespace velk::core_read
