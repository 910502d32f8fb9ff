/*
 * Loads, caches and writes the agent key store of each core, and draws the random bytes for its
 * ids. A lookup tries the shared cache first, then reads and parses agents.json under the map's
 * write lock and wraps the result in a handle with its own lock. A missing file gives a default
 * store, while a broken one gives a closed store that enforces with no keys and is read again once
 * the file's stamp changes. Saving writes the file only and leaves the cache alone, so a cached
 * handle goes on serving what it holds until it is updated or forgotten.
 */
#include "access/agent_store.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"
#include "state/records.hpp"
#include "state/tenant_state.hpp"

namespace velk::access {
namespace {

constexpr auto logger = &velk::log::logger<"velk_core::access">;

// A core id becomes one path component; anything that could name another place is refused even
// though callers have already applied the core id rule.
bool is_plain_component(std::string_view id) {
  // "." and ".." would resolve to the tenants directory itself or to its parent.
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    // A NUL matters because the path reaches open and stat as a C string, which would end there:
    // "a\0b" would name "a".
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// ---- Reading ----

using state::Absent;
using state::FieldSpec;

// A row's position is the index read_store_field receives, so the order here and the test for
// index 0 there must change together.
constexpr std::array<FieldSpec, 2> kStoreFields{{
    {"enforcement_active", Absent::kFails},
    {"bindings", Absent::kFails},
}};

// Positions are the case numbers in read_binding_field: key_id is 0 and last_used_at is 10. A row
// put in the middle shifts every case after it.
constexpr std::array<FieldSpec, 11> kBindingFields{{
    {"key_id", Absent::kFails},
    {"agent_id", Absent::kFails},
    {"key_hash", Absent::kFails},
    {"name", Absent::kFails},
    {"permissions", Absent::kOptional},
    {"scopes_legacy", Absent::kOptional},
    {"allowed_sessions", Absent::kOptional},
    {"status", Absent::kFails},
    {"created_at", Absent::kFails},
    {"expires_at", Absent::kOptional},
    {"last_used_at", Absent::kOptional},
}};

// The target is assigned only after a good read, so a failure leaves it as it was.
Status read_text_into(const json::Node& node, std::string& out) {
  Result<std::string> text = state::read_text(node);
  if (!text) return fail(std::move(text.error()));
  out = std::move(*text);
  return {};
}

Status read_optional_text_into(const json::Node& node, std::optional<std::string>& out) {
  Result<std::optional<std::string>> text = state::read_optional_text(node);
  if (!text) return fail(std::move(text.error()));
  out = std::move(*text);
  return {};
}

// Replaces what the list held. When an element fails, the ones before it stay in the list, so a
// caller must not use it after an error.
Status read_text_list(const json::Node& node, std::vector<std::string>& out) {
  if (node.kind != json::Node::Kind::kArray) return state::invalid_type(node, "a sequence");
  out.clear();
  out.reserve(node.elements.size());
  for (const json::Node& element : node.elements) {
    std::string text;
    if (Status read = read_text_into(element, text); !read) return read;
    out.push_back(std::move(text));
  }
  return {};
}

// Keeps null and an empty array apart: null clears the optional, while [] gives a list that is
// present and empty. The writer keeps the difference by leaving out the first and writing the
// second.
Status read_optional_text_list(const json::Node& node,
                               std::optional<std::vector<std::string>>& out) {
  if (node.kind == json::Node::Kind::kNull) {
    out.reset();
    return {};
  }
  // Tested before read_text_list does its own check, so that the error text also names null as
  // accepted.
  if (node.kind != json::Node::Kind::kArray) {
    return state::invalid_type(node, "a sequence or null");
  }
  // Filled apart from the target, so a bad element does not leave a half-read list in it.
  std::vector<std::string> list;
  if (Status read = read_text_list(node, list); !read) return read;
  out = std::move(list);
  return {};
}

Status read_binding_field(AgentBinding& out, std::size_t index, const json::Node& value) {
  switch (index) {
    case 0:
      return read_text_into(value, out.key_id);
    case 1:
      return read_text_into(value, out.agent_id);
    case 2:
      return read_text_into(value, out.key_hash);
    case 3:
      return read_text_into(value, out.name);
    case 4:
      return read_text_list(value, out.permissions);
    case 5:
      return read_text_list(value, out.scopes_legacy);
    case 6:
      return read_optional_text_list(value, out.allowed_sessions);
    case 7:
      return read_text_into(value, out.status);
    case 8:
      return read_text_into(value, out.created_at);
    case 9:
      return read_optional_text_into(value, out.expires_at);
    // Takes index 10, and would also take any row added after it, so a new field needs its own
    // case.
    default:
      return read_optional_text_into(value, out.last_used_at);
  }
}

Status read_binding(const json::Node& node, AgentBinding& out) {
  auto field = [&out](std::size_t index, const json::Node& value) {
    return read_binding_field(out, index, value);
  };
  return state::read_fields(node, "AgentBinding", kBindingFields, field);
}

// Index 0 is the enforcement flag and any other index is read as the bindings array, which matches
// the two rows of kStoreFields.
Status read_store_field(CoreAgentStore& out, std::size_t index, const json::Node& value) {
  if (index == 0) {
    Result<bool> flag = state::read_bool(value);
    if (!flag) return fail(std::move(flag.error()));
    out.enforcement_active = *flag;
    return {};
  }
  if (value.kind != json::Node::Kind::kArray) return state::invalid_type(value, "a sequence");
  out.bindings.clear();
  out.bindings.reserve(value.elements.size());
  for (const json::Node& element : value.elements) {
    AgentBinding binding;
    // One bad binding fails the whole store rather than being skipped, so a damaged file is never
    // served with some of its keys missing.
    if (Status read = read_binding(element, binding); !read) return read;
    out.bindings.push_back(std::move(binding));
  }
  return {};
}

Status read_store(const json::Node& node, CoreAgentStore& out) {
  auto field = [&out](std::size_t index, const json::Node& value) {
    return read_store_field(out, index, value);
  };
  return state::read_fields(node, "CoreAgentStore", kStoreFields, field);
}

// ---- Loading ----

struct FileRead {
  enum class Outcome : std::uint8_t {
    kMissing,    // no agents.json (or no core directory)
    kRead,       // the bytes are in `text`
    kFailed,     // the file is there but cannot be read; `text` says why
    kTransient,  // the system could not read it now; `text` says why
  };
  // The outcome decides what read_store caches: a missing file and a parsed one without a stamp, a
  // failed or unparsable one with its stamp, a transient failure not at all.
  Outcome outcome = Outcome::kMissing;
  std::string text;        // the bytes, or the failure
  AgentFileStamp stamp{};  // kRead and kFailed: the file that was opened
};

std::string os_error(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Failures that say nothing about the file: the next attempt may well succeed.
bool is_transient(int error) {
  // Other errors, such as EACCES, count as a state of the file and are remembered with its stamp
  // until that stamp changes.
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO || error == EAGAIN ||
         error == ENOBUFS;
}

// Collects what can tell one state of the file from another. A replacement by rename shows in the
// inode, and a change of permissions in the mode and ctime. Times are joined into nanoseconds: 2 s
// and 5 ns give 2000000005.
AgentFileStamp stamp_of(const struct stat& st) {
  return AgentFileStamp{
      .exists = true,
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .mode = static_cast<std::uint64_t>(st.st_mode),
      .size = static_cast<std::int64_t>(st.st_size),
      .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
      .ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The stamp of `path` now: a stamp with exists false when nothing is there, none when stat
// itself failed (the file may or may not have changed).
std::optional<AgentFileStamp> stamp_now(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return stamp_of(st);
  // Both errors mean that no file is at the path, which is a known state and can be compared;
  // other errors leave the state unknown.
  if (errno == ENOENT || errno == ENOTDIR) return AgentFileStamp{};
  return std::nullopt;
}

FileRead failed_read(int error, std::string_view step, AgentFileStamp stamp) {
  const FileRead::Outcome outcome =
      is_transient(error) ? FileRead::Outcome::kTransient : FileRead::Outcome::kFailed;
  return {outcome, fmt::format("{}: {}", step, os_error(error)), stamp};
}

// A value other than zero makes read_store_file act as if open had failed with that errno; zero
// leaves the real open in use.
std::atomic<int> injected_open_error{0};

// Blocking, so read_store runs it through rt::run_blocking. The descriptor is closed on every path
// that opened it.
FileRead read_store_file(const stdfs::path& path) {
  const int injected = injected_open_error.load(std::memory_order_acquire);
  const int fd = injected != 0 ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Taken at once, since the stat in stamp_now can overwrite errno.
    const int error = injected != 0 ? injected : errno;
    // ENOTDIR: some directory on the way is a file, so agents.json cannot exist.
    if (error == ENOENT || error == ENOTDIR) return {FileRead::Outcome::kMissing, {}, {}};
    // There is no descriptor to stamp, so the path is looked at instead. If that fails too, the
    // stamp says no file exists, and the first later stat that finds one differs from it and
    // causes a new read.
    return failed_read(error, "open", stamp_now(path).value_or(AgentFileStamp{}));
  }
  // Stamped before reading: a change made while reading shows up as a new stamp later.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may set errno itself.
    const int error = errno;
    ::close(fd);
    // Nothing is known of the file, so the empty stamp lets a later successful stat of it count as
    // a change.
    return failed_read(error, "stat", {});
  }
  const AgentFileStamp stamp = stamp_of(st);
  std::string bytes;
  std::array<char, 16384> buffer{};
  while (true) {
    // Reads until end of file instead of trusting the size in the stamp, as the file may grow or
    // shrink meanwhile.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      const int error = errno;
      // An interrupted read delivered no bytes, so repeating it neither loses nor doubles any.
      if (error == EINTR) continue;
      ::close(fd);
      return failed_read(error, "read", stamp);
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {FileRead::Outcome::kRead, std::move(bytes), stamp};
}

// The handle is shared: the cache and each caller that was given it see the same slot through the
// same lock, and it outlives its removal from the map.
AgentStoreHandle make_handle(AgentStoreSlot slot) {
  return std::make_shared<rt::AsyncRwLock<AgentStoreSlot>>(std::move(slot));
}

// Enforcing, with no key that could verify: every caller but the owner is refused.
AgentStoreSlot closed_slot(std::string why) {
  CoreAgentStore closed;
  closed.enforcement_active = true;
  AgentStoreSlot slot;
  slot.snapshot = std::make_shared<const CoreAgentStore>(std::move(closed));
  slot.unreadable = std::move(why);
  return slot;
}

// The text kept in the slot names only the core; the underlying reason goes to the log.
AgentStoreSlot unavailable_slot(std::string_view core_id) {
  return closed_slot(
      fmt::format("agent store unavailable: agents.json of core {} is unreadable", core_id));
}

// What one read of agents.json gave: the entry to cache, or none when the failure was the
// system's and the handle serves this lookup only.
struct LoadedStore {
  AgentStoreHandle handle;
  std::optional<CachedAgentStore> entry;
};

// Turns one file read into a handle and, unless the failure was transient, a cache entry. It does
// not touch the map; load_agent_store calls it with the write lock held and stores the entry. Path
// and id are taken by value so that they last across the suspensions.
boost::asio::awaitable<LoadedStore> read_store(stdfs::path path, std::string core_id) {
  auto read = [path] { return read_store_file(path); };
  FileRead file = co_await rt::run_blocking(std::move(read));
  if (file.outcome == FileRead::Outcome::kMissing) {
    // No file means a default slot, not a closed one. It is cached without a stamp, so later
    // lookups return it without looking at the disk.
    AgentStoreHandle handle = make_handle(AgentStoreSlot{});
    co_return LoadedStore{handle, CachedAgentStore{handle, std::nullopt}};
  }
  if (file.outcome == FileRead::Outcome::kTransient) {
    logger()->error(
        "[agent-store] agents.json of core {} could not be read ({}); refusing non-owner callers "
        "of this request, the next one reads the file again",
        core_id, file.text);
    // Without an entry the refusal lasts for this lookup alone, and a passing shortage of
    // descriptors does not shut the core out for longer.
    co_return LoadedStore{make_handle(unavailable_slot(core_id)), std::nullopt};
  }

  std::string problem;
  if (file.outcome == FileRead::Outcome::kFailed) {
    problem = std::move(file.text);
  } else {
    Result<CoreAgentStore> store = parse_agent_store(file.text);
    if (store) {
      // Leftover temporaries are only from writes that never completed, so they hold nothing
      // that was ever acknowledged; removing them keeps stale key hashes off the disk.
      Result<bool> swept = co_await fs::recover_tmp(path);
      // The store has already parsed, so a failed cleanup is only logged and does not make it
      // unavailable.
      if (!swept) {
        logger()->warn("[agent-store] Temporary files of core {} not removed: {}", core_id,
                       swept.error().text);
      }
      AgentStoreSlot slot;
      slot.snapshot = std::make_shared<const CoreAgentStore>(std::move(*store));
      AgentStoreHandle handle = make_handle(std::move(slot));
      co_return LoadedStore{handle, CachedAgentStore{handle, std::nullopt}};
    }
    problem = std::move(store.error().text);
  }
  logger()->error(
      "[agent-store] agents.json of core {} is unreadable ({}); refusing non-owner callers and "
      "key changes until it is repaired",
      core_id, problem);
  AgentStoreHandle handle = make_handle(unavailable_slot(core_id));
  // The stamp marks the entry as closed over a broken file and is what later lookups compare with
  // the file on disk.
  co_return LoadedStore{handle, CachedAgentStore{handle, file.stamp}};
}

// An error counts as not empty, so a directory that cannot be listed is not removed.
bool dir_is_empty(const stdfs::path& dir) {
  std::error_code error;
  stdfs::directory_iterator it(dir, error);
  return !error && it == stdfs::directory_iterator();
}

bool exists_now(const stdfs::path& path) {
  std::error_code error;
  return stdfs::exists(path, error) && !error;
}

bool os_random_source(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    // RAND_bytes takes its length as an int, so larger requests are split: with an INT_MAX of
    // 2147483647, a request for 2147483650 bytes is drawn as 2147483647 and then 3.
    const std::size_t chunk = size < static_cast<std::size_t>(INT_MAX) ? size : INT_MAX;
    // A failure can come after earlier chunks were filled, so the buffer must not be used when
    // this returns false.
    if (RAND_bytes(out, static_cast<int>(chunk)) != 1) return false;
    out += chunk;
    size -= chunk;
  }
  return true;
}

std::atomic<detail::RandomSource> random_source{&os_random_source};

}  // namespace

// The id has to pass is_plain_component first: joining an absolute path would drop base_dir, and
// ".." would leave the tenants directory.
stdfs::path agent_store_path(const stdfs::path& base_dir, std::string_view core_id) {
  return base_dir / state::kTenantsDirName / stdfs::path(core_id) / kAgentStoreFileName;
}

// Unset optional members are left out rather than written as null. scopes_legacy is read by the
// parser but not written here, so saving a parsed store drops it.
std::string serialize_agent_store(const CoreAgentStore& store) {
  std::string out;
  // All the writers append to the same string, so an inner one must be closed before its parent
  // writes its next member.
  json::ObjectWriter top(out, json::Style::pretty_at(0));
  top.member("enforcement_active", store.enforcement_active);
  {
    json::ArrayWriter bindings(out, top.key("bindings"));
    for (const AgentBinding& b : store.bindings) {
      json::ObjectWriter w(out, bindings.next());
      w.member("key_id", b.key_id);
      w.member("agent_id", b.agent_id);
      w.member("key_hash", b.key_hash);
      w.member("name", b.name);
      {
        json::ArrayWriter list(out, w.key("permissions"));
        for (const std::string& p : b.permissions) list.element(p);
        list.close();
      }
      if (b.allowed_sessions) {
        json::ArrayWriter list(out, w.key("allowed_sessions"));
        for (const std::string& s : *b.allowed_sessions) list.element(s);
        list.close();
      }
      w.member("status", b.status);
      w.member("created_at", b.created_at);
      if (b.expires_at) w.member("expires_at", *b.expires_at);
      if (b.last_used_at) w.member("last_used_at", *b.last_used_at);
      w.close();
    }
    bindings.close();
  }
  top.close();
  return out;
}

// The store is returned only when the whole text was read; any error discards what had been filled
// in so far.
Result<CoreAgentStore> parse_agent_store(std::string_view text) {
  Result<json::Node> node = json::parse_ordered(text);
  if (!node) return fail(std::move(node.error()));
  CoreAgentStore store;
  if (Status read = read_store(*node, store); !read) return fail(std::move(read.error()));
  return store;
}

// Returns a handle in every case: failures come back as a closed slot with its reason, not as an
// error. A cached good store costs only the read lock, a closed one also a stat, and the rest go
// on to the write lock and the file.
boost::asio::awaitable<AgentStoreHandle> load_agent_store(AgentStoresHandle cache,
                                                          std::string core_id) {
  if (!is_plain_component(core_id))
    co_return make_handle(closed_slot("agent store: invalid core id"));
  const stdfs::path path = agent_store_path(cache->base_dir, core_id);
  AgentStoreHandle closed;
  std::optional<AgentFileStamp> closed_stamp;
  {
    // The scope ends the read lock before the stat and before the write lock is asked for; still
    // holding it there would make this lookup wait for itself.
    auto map = co_await cache->map.read();
    if (const auto it = map->find(core_id); it != map->end()) {
      if (!it->second.malformed) co_return it->second.handle;
      closed = it->second.handle;
      closed_stamp = it->second.malformed;
    }
  }
  if (closed) {
    // Only the closed store of a broken file pays for this stat; an unchanged file, or one that
    // cannot even be stat'ed, keeps it closed.
    auto look = [path] { return stamp_now(path); };
    const std::optional<AgentFileStamp> now = co_await rt::run_blocking(std::move(look));
    // Only a stamp that was obtained and differs leads to a new read. A file that has been deleted
    // differs as well, by its exists flag.
    if (!now || *now == *closed_stamp) co_return closed;
  }
  // Held through the file read, so lookups of one core that arrive together read it once. Lookups
  // of other cores wait for that time too.
  auto map = co_await cache->map.write();
  // Another lookup may have read the file while this one waited for the lock.
  if (const auto it = map->find(core_id); it != map->end() && it->second.handle != closed) {
    co_return it->second.handle;
  }
  LoadedStore loaded = co_await read_store(path, core_id);
  // After a transient failure the map stays as it was, so an earlier closed entry remains and the
  // next lookup tries again.
  if (loaded.entry) map->insert_or_assign(core_id, std::move(*loaded.entry));
  co_return loaded.handle;
}

// Drops only the cache's reference. Callers that already hold the handle keep using it, while the
// next lookup builds a new one from the file.
boost::asio::awaitable<void> forget_agent_store(AgentStoresHandle cache, std::string core_id) {
  auto map = co_await cache->map.write();
  if (const auto it = map->find(core_id); it != map->end()) map->erase(it);
}

// Writes the given copy of the store to disk and leaves the cache as it is, so bringing the cached
// slot in line is up to the caller.
boost::asio::awaitable<Status> persist_agent_store(stdfs::path base_dir, std::string core_id,
                                                   CoreAgentStore store) {
  if (!is_plain_component(core_id)) co_return fail("agent store: invalid core id");
  const stdfs::path path = agent_store_path(base_dir, core_id);
  const stdfs::path dir = path.parent_path();
  // Both facts are taken before ensure_dir, since afterwards a directory made by this call could
  // not be told from an older one.
  const bool dir_existed = exists_now(dir);
  const bool file_existed = exists_now(path);
  // A failure here shows up as the write's own failure below.
  Status made = co_await fs::ensure_dir(dir);
  (void)made;
  // The file holds key hashes, hence the private mode.
  Status written =
      co_await fs::atomic_write_json(path, serialize_agent_store(store), fs::FileMode::kPrivate);
  if (written || file_existed || dir_existed) co_return written;
  // Only a directory this call created is removed, and only when nothing landed in it, so a
  // failed first write does not leave a core directory behind that no core owns.
  if (dir_is_empty(dir)) {
    // remove deletes a directory only while it is empty, so a file that lands after the check
    // above keeps it in place, and that error is ignored.
    auto remove = [dir] {
      std::error_code ignored;
      stdfs::remove(dir, ignored);
    };
    co_await rt::run_blocking(std::move(remove));
    logger()->warn("[agent-store] persist failed; removed empty orphan dir for {}", core_id);
  }
  // The result is the write's own failure, whatever became of the cleanup.
  co_return written;
}

// A failing source is reported and no weaker generator takes its place; the caller must then
// discard the buffer, which may be partly filled.
Status os_random_bytes(std::span<std::uint8_t> out) {
  const detail::RandomSource source = random_source.load(std::memory_order_acquire);
  if (!source(out.data(), out.size())) return fail("agent key: OS random generator failed");
  return {};
}

// Eight random bytes become 16 lowercase hex digits, two for each byte, so that 0x0a gives "0a".
// Uniqueness rests on chance alone, as no existing id is looked at.
Result<std::string> random_hex_id() {
  std::array<std::uint8_t, 8> bytes{};
  if (Status drawn = os_random_bytes(bytes); !drawn) return fail(std::move(drawn.error()));
  return fs::encode_hex_lower(bytes);
}

// Returns the earlier value so that a caller can put it back; passing 0 ends the injection.
int detail::set_store_open_error(int error) noexcept {
  return injected_open_error.exchange(error, std::memory_order_acq_rel);
}

// A null source selects the system one, so the stored pointer can be called without a test. The
// earlier source is returned for restoring.
detail::RandomSource detail::set_random_source(RandomSource source) noexcept {
  return random_source.exchange(source != nullptr ? source : &os_random_source,
                                std::memory_order_acq_rel);
}

}  // namespace velk::access
