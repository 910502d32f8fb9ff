#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "fs/fs.hpp"
#include "state/records.hpp"

// A core's persisted bookkeeping and its file "state.json".
namespace velk {

// A session of the core: its id as recorded (the lookup key, not SessionInfo::id) and its record.
using SessionEntry = std::pair<std::string, SessionInfo>;
// A cached Merkle root of one twig file, by twig id.
using TwigMerkleCacheSlot = std::pair<std::uint64_t, TwigMerkleCacheEntry>;

// The 22 fields in declared order, which is also the key order of "state.json". The struct's
// default values are those of a fresh record except `version` and `timestamp`, which create()
// fills in.
//
// Not thread-safe: the owning core guards it with its read/write lock; the changing members run
// under the write lock, the reading ones under at least the read lock. Pointers and references
// that find_session and twig_meta_mut hand out stay valid until the next change of that list.
struct TenantState {
  bool initialized = false;                            // "initialized"
  std::vector<SessionEntry> sessions;                  // "sessions", in order of addition
  std::vector<Checkpoint> checkpoints;                 // "checkpoints", oldest first
  std::set<std::string> checkpoint_dedup_hashes;       // "checkpoint_dedup_hashes"
  std::vector<TwigMeta> twigs;                         // "twigs", in order of first use
  std::optional<std::string> merkle_root;              // "merkleRoot"
  bool merkle_dirty = true;                            // "_merkleDirty"
  std::uint64_t merkle_leaf_count = 0;                 // "_merkleLeafCount"
  std::vector<TwigMerkleCacheSlot> twig_merkle_cache;  // "_twigMerkleCache"
  std::uint64_t total_messages_on_disk = 0;            // "_totalMessagesOnDisk"
  std::uint64_t unconfirmed_materialized = 0;          // "unconfirmed_materialized"
  bool integrity_degraded = false;                     // "integrity_degraded"
  std::uint32_t index_window_days = 0;                 // "indexWindowDays"
  std::uint64_t index_start_idx = 0;                   // "indexStartIdx"
  std::optional<std::string> index_eviction_at;        // "indexEvictionAt"
  bool full_index_built = false;                       // "fullIndexBuilt"
  std::uint64_t full_index_total_docs = 0;             // "fullIndexTotalDocs"
  std::uint64_t full_index_last_doc_id = 0;            // "fullIndexLastDocId"
  std::string version;                          // "version": kept from creation through every write
  std::string timestamp;                        // "timestamp": creation or load time in memory
  std::vector<std::string> deleted_entries;     // "deleted_entries", in order of deletion
  std::vector<std::string> restricted_entries;  // "restricted_entries"

  // The fresh record: every flag false except merkle_dirty, every list empty, every counter 0,
  // merkle_root and index_eviction_at absent, version kStateVersion, timestamp the current UTC
  // time as RFC 3339 text.
  [[nodiscard]] static TenantState create();

  // A deep copy (every list, text, set and snapshot duplicated).
  [[nodiscard]] TenantState clone() const { return *this; }

  // The file text: the pretty object of the 22 keys in declared order, two-space indentation, no
  // final line break, absent optional values as null. Never fails.
  [[nodiscard]] std::string serialize_pretty() const;

  // Reads a file text by the persisted-record rule (see read_json below); error texts carry
  // " at line {} column {}". No partial record on failure.
  [[nodiscard]] static Result<TenantState> deserialize(std::string_view text);

  // The state view of the export answers: the 22 keys as a generic object, so every object in it
  // (the top level and each record) lists its keys in ascending byte order; sessions and
  // _twigMerkleCache stay two-element arrays. Shows the in-memory timestamp.
  [[nodiscard]] json::Value serialize_view() const;

  // The first session recorded under `id` (byte-equal), or nullptr.
  [[nodiscard]] SessionInfo* find_session(std::string_view id);
  [[nodiscard]] const SessionInfo* find_session(std::string_view id) const;

  // Replaces the record of the first session recorded under `id` in place, or appends the pair.
  void upsert_session(std::string id, SessionInfo info);

  // Appends `hash` unless the list already holds an equal text (duplicates read from a file stay).
  void add_deleted_entry(std::string_view hash);
  void add_restricted_entry(std::string_view hash);
  // Removes every element equal to `hash`; the others keep their order.
  void remove_restricted_entry(std::string_view hash);

  // Appends, then drops the oldest entries until at most kCheckpointCap remain.
  void push_checkpoint(Checkpoint checkpoint);

  // The first TwigMeta with `twig_id` (its own file text kept, `file` unused), or a new one
  // appended with `file` and count 0. Callers add one to count per message placed in the twig.
  [[nodiscard]] TwigMeta& twig_meta_mut(std::uint64_t twig_id, std::string_view file);

  friend bool operator==(const TenantState&, const TenantState&) = default;
};

// The package version and the suffix that a fresh record's version text is made of.
inline constexpr std::string_view kPackageVersion = "2.5.49";
inline constexpr std::string_view kStateVersion = "2.5.49-unified";
// Checkpoints kept by push_checkpoint: the newest 100.
inline constexpr std::size_t kCheckpointCap = 100;

// The checkpoint's dedup hash: lowercase hex SHA-256 of
// {"sessionId":"S","type":"T","messageCount":N,"timestamp":"W","snapshot":J}
// with S, T and W (the empty text when absent) inserted as stored, without JSON escaping, and J
// the compact snapshot with sorted keys.
[[nodiscard]] std::string dedup_hash(const Checkpoint& checkpoint);

// Appends the record as in the file at `style` (serialize_pretty is this at pretty_at(0)).
void write_json(std::string& out, const TenantState& state, json::Style style);

// Reads the record from its ordered node: keys in any order, unknown keys skipped, a repeated
// known key fails with "duplicate field `{}`", the first absent required key in declared order
// with "missing field `{}`"; absent checkpoint_dedup_hashes, merkleRoot, unconfirmed_materialized,
// integrity_degraded, indexEvictionAt, deleted_entries and restricted_entries take their fresh
// values. An array holds the values in declared order; it may stop early only where every
// missing value has such a default ("invalid length {}, expected struct TenantState with 22
// elements" otherwise). Any other value: "invalid type: {}, expected struct TenantState". On
// failure `out` holds an unspecified partial record.
[[nodiscard]] Status read_json(const json::Node& node, TenantState& out);

}  // namespace velk

namespace velk::state {

namespace stdfs = std::filesystem;

// The directory below the data directory that holds one directory per core. Named here, in the
// lowest module that finds a core's files, so that the core paths (tenant) and the agent store
// (access) join the same name.
inline constexpr std::string_view kTenantsDirName = "tenants";

// The state file's name inside a core directory.
inline constexpr std::string_view kStateFileName = "state.json";

// Writes `core_dir`/state.json for `state` stamped with the current time (the in-memory record's
// timestamp is not changed; version never is). Creates `core_dir` and its parents first. Fails
// with the text of fs::ensure_dir (nothing written) or of fs::atomic_write_json (the previous
// file stays whole). Synced as `durability` asks (fs::should_sync), kReplacement without it: a
// caller that deletes WAL segments once the file is written passes kLogHandover. The caller
// passes a copy it made under the core's lock, or moves one in; file work runs on the blocking
// pool.
boost::asio::awaitable<Status> persist_state(stdfs::path core_dir, TenantState state);
boost::asio::awaitable<Status> persist_state(stdfs::path core_dir, TenantState state,
                                             fs::Durability durability);

// What a state file held, when it could be read.
struct LoadedState {
  // The state as read (version and timestamp included); nullopt when there is no such file or
  // when `damage` says why its bytes are no state.
  std::optional<TenantState> state;
  // Why the bytes read are no state: "load_state read: file is not valid UTF-8" or
  // "load_state parse: {the reader's text}"; empty otherwise.
  std::string damage;
};

// Reads the state file at `path`, blocking. A missing file is no failure: it yields neither a
// state nor damage. Fails with "load_state read: {error}" when the file exists but cannot be
// opened or read (a directory in its place included), so that a caller never takes a file out
// of reach for a file that is not there.
[[nodiscard]] Result<LoadedState> read_state_file(const stdfs::path& path);

// read_state_file of `core_dir`/state.json on the blocking pool.
boost::asio::awaitable<Result<LoadedState>> load_state(stdfs::path core_dir);

}  // namespace velk::state
