#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "rt/sync.hpp"
#include "search/full/types.hpp"
#include "search/window/dir_guard.hpp"
#include "state/tenant_state.hpp"
#include "tenant/hidden_entries.hpp"
#include "tenant/message_tables.hpp"

// A resident core: its in-memory record, the handle other tasks reach it through, where its files
// live, and which ids name a core at all. A core is called a tenant in log texts and file paths.
namespace velk::tenant {

namespace stdfs = std::filesystem;

// A core directory's subdirectories, then the default core's id. The files in a core's root are
// named by the modules that read and write them (state, storage, search, access).
inline constexpr std::string_view kWalDirName = "wal";
inline constexpr std::string_view kTwigsDirName = "twigs";
inline constexpr std::string_view kArchiveDirName = "archive";
inline constexpr std::string_view kDeletionCertificatesDirName = "deletion_certificates";
inline constexpr std::string_view kDefaultCoreId = "default";

// The directories of one core, all joined from the data directory; building them touches
// nothing on disk.
struct CorePaths {
  stdfs::path root;     // <base>/tenants/<core id>: state.json, messages.jsonl, index files
  stdfs::path wal;      // <root>/wal: segment files "wal_<YYYYMMDD>__<NN>.jsonl"
  stdfs::path twigs;    // <root>/twigs: twig files "twig_<NNNNNN>.jsonl"
  stdfs::path archive;  // <root>/archive: "archive_<unix ms>.json" of a deletion

  friend bool operator==(const CorePaths&, const CorePaths&) = default;
};

// <base>/tenants/<core id> and its three subdirectories. The id is used unchanged: callers pass
// a validated id, whose characters cannot form a path separator or "..".
[[nodiscard]] CorePaths core_paths(const stdfs::path& data_dir, std::string_view core_id);

// One message of the window of recent messages. The flags are in-memory marks only and are never
// written to a twig line.
struct WindowMessage {
  std::string session_id;    // sessionId
  std::string type;          // type: user, assistant, thinking, ...
  std::string timestamp;     // the message's timestamp text
  std::string content_hash;  // canonical content hash; empty when not known
  std::string entry_hash;    // entryHash
  std::string content;
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
  bool deleted = false;
  bool restricted = false;

  friend bool operator==(const WindowMessage&, const WindowMessage&) = default;
};

// The window list, oldest first. Shared copy-on-write: readers keep a WindowSnapshot without any
// lock; a writer under the core's write lock calls unshare_window() before changing it. A deque,
// so that trimming the oldest messages as new ones arrive moves none of the others.
using Window = std::deque<WindowMessage>;
using WindowHandle = std::shared_ptr<Window>;
using WindowSnapshot = std::shared_ptr<const Window>;

// search::window::derive_text of window message contents, kept beside the window so that a query
// does not derive them again for every candidate. Shared copy-on-write like the window, and trimmed
// from the front with it.
using DerivedTexts = std::deque<search::window::DerivedText>;
using DerivedTextsHandle = std::shared_ptr<DerivedTexts>;
using DerivedTextsSnapshot = std::shared_ptr<const DerivedTexts>;

using search::full::FullIndexHandle;

// A flag that gates read without the core's lock and writers set under it. Copyable and movable
// (a copy takes the value of the moment) so that Core stays movable.
class AtomicFlag {
 public:
  AtomicFlag(bool value = false) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)
  AtomicFlag(const AtomicFlag& other) noexcept : value_(other.load()) {}
  AtomicFlag& operator=(const AtomicFlag& other) noexcept {
    store(other.load());
    return *this;
  }
  AtomicFlag& operator=(bool value) noexcept {
    store(value);
    return *this;
  }
  operator bool() const noexcept { return load(); }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] bool load() const noexcept { return value_.load(std::memory_order_acquire); }
  void store(bool value) noexcept { value_.store(value, std::memory_order_release); }

 private:
  std::atomic<bool> value_;
};

// A count that tasks change without the core's lock, on a handle they share (CoreLock::unlocked
// gives only a const core), so its operations are const. Copyable and movable like AtomicFlag.
class AtomicCount {
 public:
  AtomicCount() noexcept = default;
  AtomicCount(const AtomicCount& other) noexcept : value_(other.load()) {}
  AtomicCount& operator=(const AtomicCount& other) noexcept {
    value_.store(other.load(), std::memory_order_relaxed);
    return *this;
  }
  [[nodiscard]] std::uint64_t load() const noexcept {
    return value_.load(std::memory_order_acquire);
  }
  void add() const noexcept { value_.fetch_add(1, std::memory_order_acq_rel); }
  // Returns the count left.
  std::uint64_t remove() const noexcept {
    return value_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  }

 private:
  mutable std::atomic<std::uint64_t> value_{0};
};

// The window of recent messages and the lookup tables of the messages a core knows: the part of
// a core that storing or loading a message changes. Window message i has the absolute index
// state.index_start_idx + i of its core.
struct CoreMessages {
  WindowHandle window = std::make_shared<Window>();  // never null
  // The neighbours of the window (message i - 1, message i) where message i's twig place, as
  // (twig id, position), is below the one before it. While there are none the window ascends by
  // place, as it does unless messages were placed out of the order they were added in, and a read
  // finds the messages at given places by binary search. Kept with the window by
  // push_window_message, index_loaded_messages and trim_window (tenant/window.hpp); a window
  // changed otherwise must keep its messages' places, as the marks of deletion and restriction do.
  std::uint64_t window_place_descents = 0;
  // Entry hash -> position, and sourceId -> entry hash, of every message stored or loaded while
  // the core is resident, in the window or not: nothing trims them, so they are bounded by their
  // compact form (tenant/message_tables.hpp), under 64 bytes an entry. source_ids names its
  // entry hashes through entry_positions, so the two are kept and replaced only together.
  EntryPositionTable entry_positions;
  std::unordered_set<std::string> content_hashes;  // at most VELK_MAX_WINDOW_MESSAGES hashes
  SourceIdTable source_ids;
  // The way back, entry hash -> sourceId, for the views that show a message's sourceId. Bounded
  // like source_ids, and changed only with it, through store_source_id.
  EntrySourceTable entry_sources;
  // First character of an entry hash ("" for a non-ASCII one) -> the latest such entry hash.
  std::map<std::string, std::string> entry_hash_by_prefix;
  // "first|second" -> a message index; at most VELK_MAX_WINDOW_MESSAGES keys.
  std::map<std::string, std::uint64_t> pair_keys;
  // The same entries ordered by (value, key), so the smallest value is found without a scan on
  // every append once the table is full. Changed only together with pair_keys.
  std::set<std::pair<std::uint64_t, std::string>> pair_key_order;
  std::uint64_t tokenizable_count = 0;  // messages whose indexable text yields a token
  // Window messages whose indexable text yields no token ("ok"): adding them to a window index
  // counts no document, so the index covers the window once its document count reaches window
  // length minus this.
  // Set by the load; a write path adds 1 for such a message, trim_window subtracts those it drops.
  std::uint64_t window_tokenless_count = 0;
  // Derived texts of the window: entry i belongs to the message with absolute index
  // window_derived_start + i. Usable only while in step with the window (same start as
  // state.index_start_idx, same length); tenant/window.hpp keeps it so. Null: none kept.
  DerivedTextsHandle window_derived;
  std::uint64_t window_derived_start = 0;
};

// What the write paths, the background tasks and eviction keep about a core's writes and its
// residency.
struct CoreWrites {
  std::uint64_t last_activity_ms = 0;  // Unix ms of the last write; 0 after a load
  std::uint64_t inflight_writes = 0;   // writes queued for group commit, commit not resolved yet
  // A group commit of this core failed, so some write did not become durable; never cleared
  // while the core stays resident.
  bool persist_degraded = false;
  // Write admission refuses with DISK_SPACE_LOW and debounced persistence skips the core; only
  // the periodic disk check changes it. A core built while the last check found the disk low
  // starts set (disk_space_low()).
  AtomicFlag disk_low;
  // Non-zero while some task needs the core to stay resident: eviction skips such a core.
  std::uint64_t eviction_guard = 0;
  // Set by eviction. A handle that still points here is stale; get-or-load treats the id as
  // absent and a writer that finds it set must resolve the core again.
  AtomicFlag evicted;
  std::uint64_t last_auto_checkpoint_ms = 0;  // Unix ms of the last automatic checkpoint pass
  // Single appends that hold a handle of this core and have not queued their write yet
  // (ArrivingAppend). The writer that queues while none is left on its way starts the group
  // commit at once: waiting for the threshold or the periodic pass would only delay the batch,
  // since nothing else of this core is coming.
  AtomicCount arriving_appends;
};

// What the load found on disk; an import, which rewrites the twig files, sets physical_total too.
struct CoreLoadCounts {
  std::uint64_t physical_total = 0;  // non-blank twig lines
  std::uint64_t torn_wal_tail = 0;   // unparseable WAL lines
  std::uint64_t twig_tmp_count = 0;  // twig temporary files recovered
};

// The in-memory state of one resident core. Every field is guarded by the core's read/write
// lock (see CoreHandle) except the two AtomicFlag ones of `writes`, which are set under the write
// lock and may be read without any lock (CoreLock::unlocked), writes.arriving_appends, which
// changes without any lock, and indexes.fsi_last_access_ms,
// which a holder of the read lock may advance. The initialisers are the values of a freshly built
// core.
struct Core {
  // Identity and places.
  std::string id;
  CorePaths paths;
  // The guard of the index files in paths.root, taken when the core is built. Writers of those
  // files take it from here when their write is decided, so that once delete_core has retired it
  // nothing this core decided to write lands in the deleted directory.
  search::window::dir_guard::DirGuard dir_guard;
  bool deleted = false;                   // delete_core ran on it
  std::optional<std::string> deleted_at;  // RFC 3339 UTC time of the deletion

  // Persisted state. Its deleted and restricted lists change only through add_deleted,
  // set_restricted and install_state (tenant/hidden_entries.hpp), which keep `hidden` in step.
  TenantState state;
  // The lists above as sets, for the reads.
  HiddenEntries hidden;
  // `state` changed since state.json was last written (also the "persist pending" mark that the
  // debounced persistence reads).
  bool state_dirty = false;

  CoreMessages messages;
  search::full::CoreIndexes indexes;
  CoreWrites writes;
  CoreLoadCounts load;

  // A sourceId that source_ids maps to `entry_hash` (the latest stored when several do), or
  // none. The caller holds the core's lock (read or write).
  [[nodiscard]] std::optional<std::string> source_id_for_entry(std::string_view entry_hash) const;

  // Core::new: every field at its start value, `id` copied, the four paths computed and a fresh
  // TenantState. Neither validates the id nor touches the disk.
  Core(const stdfs::path& data_dir, std::string core_id);
  // Out of line, so that a unit holding a Core needs only the search types it names
  // (search/full/types.hpp), not the full definitions its members' destructors use.
  ~Core();
  Core(Core&&) noexcept;
  Core& operator=(Core&&) noexcept;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
};

// The verdict of the last periodic disk check, process-wide: whether free space was below the
// runtime setting disk_min_mb. Starts false; only the disk check sets it. Any thread.
[[nodiscard]] bool disk_space_low() noexcept;
void set_disk_space_low(bool low) noexcept;

// Records that `source_id` names the message `entry_hash` in both of the core's sourceId tables
// (a known source id gets the new entry hash). The entry hash must already be in
// entry_positions, where source_ids names it. The caller holds the core's write lock.
void store_source_id(CoreMessages& messages, std::string_view source_id,
                     std::string_view entry_hash);

// The window for changing: replaces `messages.window` by a private copy first when any snapshot
// shares it. The caller holds the core's write lock.
Window& unshare_window(CoreMessages& messages);

// The shared lock around one Core. Cloning is cheap; the Core lives as long as any handle does,
// so a request keeps a usable (possibly stale: check `evicted`) core after an eviction.
using CoreLock = rt::AsyncRwLock<Core>;
using CoreHandle = std::shared_ptr<CoreLock>;

// A new handle owning `core`.
[[nodiscard]] CoreHandle make_core_handle(Core core);

// The mutex (no payload) that serialises the loading of one core id, and the write-back of an
// evicted core with the next load of its id.
using LoadLock = rt::AsyncMutex<std::monostate>;
using LoadLockHandle = std::shared_ptr<LoadLock>;

// The load locks of one registry by core id. Reached without the registry lock, so that a
// request finds or creates its id's lock while loads and evictions of other ids run. The plain
// mutex guards only the map and is never held across a suspension, so it nests inside any lock.
class LoadLocks {
 public:
  // The id's load lock, created on first need.
  [[nodiscard]] LoadLockHandle get(const std::string& core_id);
  // Removes the id's lock when this table holds its only reference: nobody holds it, waits for it
  // or is about to, since every new reference is taken here. Returns whether it was removed.
  bool forget(const std::string& core_id);
  // Diagnostics and tests.
  [[nodiscard]] bool contains(const std::string& core_id) const;
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, LoadLockHandle> locks_;
};

// Shared by every eviction while it takes cores and writes them back, tried only, never waited
// for; taken alone by the shutdown flush, which so waits for the write-backs under way and keeps
// any later eviction from starting. Holds no data.
using WriteBackGate = rt::AsyncRwLock<std::monostate>;

// How a registry builds a core that is not resident: tenant::load_core, or a stand-in in tests.
using CoreLoader = boost::asio::awaitable<Result<CoreHandle>> (*)(stdfs::path data_dir,
                                                                  std::string core_id);

// The resident cores. Lives behind `AppState::tenants` (a RegistryHandle); built by
// make_registry (tenant/registry.hpp).
struct CoreRegistry {
  stdfs::path data_dir;  // loads read the data directory from here
  CoreLoader loader = nullptr;
  std::unordered_map<std::string, CoreHandle> cores;
  // Never null, never replaced: a holder of the registry lock may clone it and use the table after
  // releasing the lock. Entries are created on first need; get-or-load never removes one, eviction
  // removes one with its core once nobody else holds it.
  std::shared_ptr<LoadLocks> load_locks = std::make_shared<LoadLocks>();
  // Never null, never replaced, like load_locks.
  std::shared_ptr<WriteBackGate> write_backs = std::make_shared<WriteBackGate>();
};

// The resident core `core_id`'s handle inside `registry.cores`, else null: a plain lookup that
// neither loads nor looks at the evicted flag. The caller holds the registry lock (read or write)
// while it uses the pointer and copies the handle before releasing it.
[[nodiscard]] const CoreHandle* find_resident_core(const CoreRegistry& registry,
                                                   const std::string& core_id);

// Takes `core_id` out of `registry.cores`, dropping the map's handle: a request that holds its
// own handle keeps a usable core until it drops it. The id's load lock stays. An id that is not
// resident changes nothing. The caller holds the registry's write lock.
void remove_resident_core(CoreRegistry& registry, const std::string& core_id);

using Registry = rt::AsyncRwLock<CoreRegistry>;
using RegistryHandle = std::shared_ptr<Registry>;

// The general core id rule: 4 to 32 bytes, the first a lower-case ASCII letter or digit, every
// other a lower-case ASCII letter, digit or "_". Pure.
[[nodiscard]] bool is_valid_core_id(std::string_view id) noexcept;

// The rule every entry point applies: "default" passes; "" fails with "Tenant ID required";
// any other id passes when is_valid_core_id accepts it, else fails with
// "Invalid tenant ID: {id}. Must match /^[a-z0-9][0-9a-z_]{4,32}$/". Pure.
[[nodiscard]] Status validate_core_id(std::string_view id);

// Whether <base>/tenants/<core id> exists (any kind of entry); an entry whose metadata cannot be
// read counts as absent. Pass a validated id. Blocking metadata read; cannot fail.
[[nodiscard]] bool core_dir(const stdfs::path& data_dir, std::string_view core_id);

}  // namespace velk::tenant

// Compiled once, in core.cpp: most units of the server lock cores or the registry.
namespace velk::rt {
extern template class AsyncRwLock<tenant::Core>;
extern template class AsyncRwLock<tenant::CoreRegistry>;
}  // namespace velk::rt
