/*
 * Builds the in-memory record of a core and gives the rules for reaching it: which ids name a
 * core, where its directories lie and how its handle is found in the registry. Constructing a Core
 * derives its paths from the id, takes the directory guard for its root and copies the
 * process-wide low-disk flag. The registry and message helpers take no lock themselves and rely on
 * the caller's, while LoadLocks guards its map with its own mutex.
 */
#include "tenant/core.hpp"

#include <system_error>
#include <utility>

#include "search/full/index.hpp"
#include "state/tenant_state.hpp"

namespace velk::rt {
template class AsyncRwLock<tenant::Core>;
template class AsyncRwLock<tenant::CoreRegistry>;
}  // namespace velk::rt

namespace velk::tenant {

CorePaths core_paths(const stdfs::path& data_dir, std::string_view core_id) {
  CorePaths paths;
  paths.root = data_dir / state::kTenantsDirName / core_id;
  paths.wal = paths.root / kWalDirName;
  paths.twigs = paths.root / kTwigsDirName;
  paths.archive = paths.root / kArchiveDirName;
  return paths;
}

// Members initialise in declaration order, id, paths, dir_guard, and each reads the one before.
// The paths use the member `id` because `core_id` has already been moved from.
Core::Core(const stdfs::path& data_dir, std::string core_id)
    : id(std::move(core_id)),
      paths(core_paths(data_dir, id)),
      dir_guard(search::window::dir_guard::guard_for(paths.root)),
      state(TenantState::create()) {
  writes.disk_low = disk_space_low();
}

Core::~Core() = default;
Core::Core(Core&&) noexcept = default;
Core& Core::operator=(Core&&) noexcept = default;

namespace {
std::atomic<bool> disk_space_low_flag{false};
}  // namespace

bool disk_space_low() noexcept { return disk_space_low_flag.load(std::memory_order_acquire); }

// Reaches only cores built afterwards: a resident core keeps the copy in writes.disk_low that it
// took when it was built.
void set_disk_space_low(bool low) noexcept {
  disk_space_low_flag.store(low, std::memory_order_release);
}

Window& unshare_window(CoreMessages& messages) {
  if (!messages.window) {
    messages.window = std::make_shared<Window>();
  } else if (messages.window.use_count() > 1) {
    messages.window = std::make_shared<Window>(*messages.window);
  }
  return *messages.window;
}

CoreHandle make_core_handle(Core core) { return std::make_shared<CoreLock>(std::move(core)); }

LoadLockHandle LoadLocks::get(const std::string& core_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A new id gets a null slot, filled before the mutex is released. The returned copy raises the
  // count to 2, which makes forget() refuse.
  LoadLockHandle& slot = locks_[core_id];
  if (!slot) slot = std::make_shared<LoadLock>();
  return slot;
}

bool LoadLocks::forget(const std::string& core_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = locks_.find(core_id);
  if (it == locks_.end()) return false;
  if (it->second && it->second.use_count() > 1) return false;
  locks_.erase(it);
  return true;
}

bool LoadLocks::contains(const std::string& core_id) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return locks_.contains(core_id);
}

std::size_t LoadLocks::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return locks_.size();
}

// The pointer survives a rehash of the map but not the erasure of its entry.
const CoreHandle* find_resident_core(const CoreRegistry& registry, const std::string& core_id) {
  const auto it = registry.cores.find(core_id);
  return it == registry.cores.end() ? nullptr : &it->second;
}

void remove_resident_core(CoreRegistry& registry, const std::string& core_id) {
  registry.cores.erase(core_id);
}

std::optional<std::string> Core::source_id_for_entry(std::string_view entry_hash) const {
  return messages.entry_sources.find(entry_hash);
}

void store_source_id(CoreMessages& messages, std::string_view source_id,
                     std::string_view entry_hash) {
  // This insert must run first, as its result is an input of the second table's insert.
  const std::optional<std::string> previous =
      messages.source_ids.insert(source_id, entry_hash, messages.entry_positions);
  messages.entry_sources.insert(entry_hash, source_id, previous);
}

bool is_valid_core_id(std::string_view id) noexcept {
  // "ab_1" passes, "abc" is too short and "_ab1" fails on its first character. The length check
  // also makes front() and substr(1) valid.
  if (id.size() < 4 || id.size() > 32) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  for (char c : id.substr(1)) {
    if (!lower_or_digit(c) && c != '_') return false;
  }
  return true;
}

Status validate_core_id(std::string_view id) {
  if (id == kDefaultCoreId) return {};
  if (id.empty()) return fail("Tenant ID required");
  if (!is_valid_core_id(id)) {
    return fail("Invalid tenant ID: {}. Must match /^[a-z0-9][0-9a-z_]{{4,32}}$/", id);
  }
  return {};
}

bool core_dir(const stdfs::path& data_dir, std::string_view core_id) {
  std::error_code ec;
  // Follows links, so a dangling one counts as absent. The error_code overload reports a failure
  // instead of throwing.
  const stdfs::file_status status = stdfs::status(data_dir / state::kTenantsDirName / core_id, ec);
  return !ec && stdfs::exists(status);
}

}  // namespace velk::tenant
