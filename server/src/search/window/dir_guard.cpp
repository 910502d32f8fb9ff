/*
 * Hands out one shared lock per core directory from a process-wide table. guard_for() finds or
 * creates it, and retire() marks its state and unlists it, so holders of the old guard see the
 * mark while later callers get a new one.
 */
#include "search/window/dir_guard.hpp"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace velk::search::window::dir_guard {
namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, DirGuard> guards;
};

// Never freed: guards may be looked up by tasks that outlive static destruction order.
Table& table() {
  static Table* const t = new Table();
  return *t;
}

std::string key_of(const std::filesystem::path& core_dir) {
  // Works on the text alone: "a/./b" becomes "a/b", but links are not resolved and "a/b/" keeps
  // its slash, making it another key.
  return core_dir.lexically_normal().string();
}

}  // namespace

DirGuard guard_for(const std::filesystem::path& core_dir) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  DirGuard& slot = t.guards[key_of(core_dir)];
  if (!slot) slot = std::make_shared<DirLock>();
  return slot;
}

DirGuard guard_or_lookup(DirGuard guard, const std::filesystem::path& core_dir) {
  if (guard) return guard;
  return guard_for(core_dir);
}

boost::asio::awaitable<void> retire(std::filesystem::path core_dir, DirGuard held) {
  const std::string key = key_of(core_dir);
  DirGuard current;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.guards.find(key);
    if (it != t.guards.end()) current = it->second;
  }
  if (current) {
    DirLock::Guard state = co_await current->lock();
    state->retired = true;
    // Dropped while held, so no writer reaches the directory between the mark and the drop.
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.guards.find(key);
    // While this coroutine waited for the lock, another retirement may have let a new guard in;
    // that one must stay.
    if (it != t.guards.end() && it->second == current) t.guards.erase(it);
  }
  if (held && held != current) {
    DirLock::Guard state = co_await held->lock();
    state->retired = true;
  }
}

bool registered(const std::filesystem::path& core_dir) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.guards.contains(key_of(core_dir));
}

}  // namespace velk::search::window::dir_guard
