#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "access/principal.hpp"
#include "base/result.hpp"
#include "rt/sync.hpp"

// The per-core agent key store: the file "agents.json" in each core's directory, its in-memory
// snapshot, and the process-wide cache that holds one loaded copy per core. Log target
// velk_core::access, tag "[agent-store] ".
//
// Every core id handed to these functions must already satisfy the core id rule; as a last
// guard against building a path from request text, an id that is not a single plain file name
// is refused (loading yields a closed store, persisting fails).
namespace velk::access {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kAgentStoreFileName = "agents.json";

// The content of one core's agents.json.
struct CoreAgentStore {
  // True: a caller that is not the owner must present a valid agent key of this core. Only the
  // file sets it; nothing in the server changes it.
  bool enforcement_active = false;
  std::vector<AgentBinding> bindings;  // in order of issue

  friend bool operator==(const CoreAgentStore&, const CoreAgentStore&) = default;
};

// What the cache holds for one core.
struct AgentStoreSlot {
  // The current snapshot, never null and never changed in place: readers take a reference under
  // the read lock and work on it without the lock; a writer replaces it under the write lock.
  std::shared_ptr<const CoreAgentStore> snapshot = std::make_shared<const CoreAgentStore>();
  // Set when agents.json exists but could not be read or parsed: the snapshot is then a closed
  // store (enforcement on, no keys), and every change is refused with this text, so that the
  // unreadable file is never replaced by a store that lacks its content.
  std::optional<std::string> unreadable;
};

// One core's store: a shared asynchronous read/write lock around its slot.
using AgentStoreHandle = std::shared_ptr<rt::AsyncRwLock<AgentStoreSlot>>;

// What stat() says of agents.json, to tell cheaply whether the file may have changed since it
// was read. A rewrite changes the size or a time stamp, a rename over it the inode.
struct AgentFileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t mode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  friend bool operator==(const AgentFileStamp&, const AgentFileStamp&) = default;
};

// One entry of the cache.
struct CachedAgentStore {
  AgentStoreHandle handle;
  // Set when the handle is the closed store of an agents.json that was read and found unreadable:
  // the file's stamp at that read. A lookup that sees another stamp reads the file again, so a
  // repaired file takes effect without a restart.
  std::optional<AgentFileStamp> malformed;
};

// The process-wide cache of loaded stores (AppState::agent_stores): core id -> entry. An entry
// lives until the process ends or the core is deleted; one for an unreadable file is replaced
// when the file changes. Lock order: the map before a handle; the two are never held together.
struct AgentStoreCache {
  explicit AgentStoreCache(stdfs::path data_dir) : base_dir(std::move(data_dir)) {}
  AgentStoreCache(const AgentStoreCache&) = delete;
  AgentStoreCache& operator=(const AgentStoreCache&) = delete;

  const stdfs::path base_dir;  // the data directory
  rt::AsyncRwLock<std::map<std::string, CachedAgentStore, std::less<>>> map;
};

using AgentStoresHandle = std::shared_ptr<AgentStoreCache>;

// ---- The file ----

// base_dir / "tenants" / core_id / "agents.json".
[[nodiscard]] stdfs::path agent_store_path(const stdfs::path& base_dir, std::string_view core_id);

// The bytes of agents.json: pretty JSON (two-space indentation, ": ", no final line break) with
// "enforcement_active" then "bindings"; each binding's members in declared order, absent
// optional members left out (never null) and "scopes_legacy" never written. Equal stores give
// equal bytes.
[[nodiscard]] std::string serialize_agent_store(const CoreAgentStore& store);

// Reads agents.json text: one JSON object (or a two-element array) with both members required;
// bindings as objects (or eleven-element arrays) whose key_id, agent_id, key_hash, name, status
// and created_at are required; permissions and scopes_legacy default to empty; null means absent
// for allowed_sessions, expires_at and last_used_at; types must match; a member given twice or
// any text after the document fails; unknown members are skipped. Error texts are those of the
// JSON reader and the persisted-record rule, with positions.
[[nodiscard]] Result<CoreAgentStore> parse_agent_store(std::string_view text);

// ---- The cache ----

// The core's handle, from the cache or, on the first call for the id, from its agents.json
// (read on the blocking pool while the map's write lock is held, so racing first loads read the
// file once and share one handle). A missing file (or core directory) gives the empty store with
// enforcement off and writes nothing. Otherwise the file is read once per process, except:
// - A file that was read and found unreadable (not JSON, text after the document, a member twice,
//   a wrong type, a missing member; also a directory in its place) gives a closed slot (see
//   AgentStoreSlot::unreadable) and logs one error line. The closed slot is cached, and every
//   later lookup compares the file's stamp (one stat on the blocking pool); a changed stamp
//   makes it read the file again, so a repair takes effect without a restart.
// - A failure of the system rather than of the file (EMFILE, ENFILE, ENOMEM, EIO, EAGAIN,
//   ENOBUFS) gives a closed slot for this call only and logs one error line; nothing is cached,
//   so the next lookup reads the file again.
// A store read well has its leftover temporary files removed (fs::recover_tmp); a failure of that
// is logged "[agent-store] Temporary files of core {} not removed: {}" (warn) and changes nothing.
// Never fails. Locks: the cache map, released before returning.
boost::asio::awaitable<AgentStoreHandle> load_agent_store(AgentStoresHandle cache,
                                                          std::string core_id);

// Drops the core's cache entry (core deletion), so that a core created later under the same id
// starts from its own agents.json. Handles already taken stay valid. Locks: the cache map.
boost::asio::awaitable<void> forget_agent_store(AgentStoresHandle cache, std::string core_id);

// Writes `store` to the core's agents.json whole, mode 0600, through an exclusively created
// temporary file and a rename (fs::atomic_write_json), creating the core directory when it is
// missing. Does not touch the cache. When the write fails, agents.json did not exist before
// and the core directory is left empty, the directory is removed and "[agent-store] persist
// failed; removed empty orphan dir for {}" is logged. Failures: the texts of
// fs::atomic_write_json, or "agent store: invalid core id". Call only while holding the write
// lock of the core's handle.
boost::asio::awaitable<Status> persist_agent_store(stdfs::path base_dir, std::string core_id,
                                                   CoreAgentStore store);

// ---- Randomness ----

// Fills `out` from the operating system's cryptographic generator (OpenSSL RAND_bytes). There is
// no weaker fallback: a failure is "agent key: OS random generator failed" and `out` must not be
// used.
[[nodiscard]] Status os_random_bytes(std::span<std::uint8_t> out);

// 16 lowercase hex digits from 8 bytes of os_random_bytes, each byte in the order drawn, high
// digit first. Fails as os_random_bytes.
[[nodiscard]] Result<std::string> random_hex_id();

namespace detail {
// The generator behind os_random_bytes: true when `size` bytes were written to `out`.
using RandomSource = bool (*)(std::uint8_t* out, std::size_t size);
// Test hook: replaces the generator (nullptr restores RAND_bytes) and returns the previous one.
RandomSource set_random_source(RandomSource source) noexcept;
// Test hook: while not 0, every open of an agents.json fails with this error number, as if the
// system had refused it. Returns the previous value.
int set_store_open_error(int error) noexcept;
}  // namespace detail

}  // namespace velk::access
