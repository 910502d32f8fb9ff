#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fs/fs.hpp"

// Test support for code that writes through the file operations: system calls that fail on
// purpose, and a record of what was synced.
namespace velk::fs::testing {

// Installs `calls` for the life of the object, then puts back what was installed before.
class ScopedSystemCalls {
 public:
  explicit ScopedSystemCalls(const detail::SystemCalls& calls)
      : calls_(calls), previous_(detail::install_system_calls(&calls_)) {}
  ~ScopedSystemCalls() { detail::install_system_calls(previous_); }
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;

 private:
  detail::SystemCalls calls_;
  const detail::SystemCalls* previous_;
};

// Records the path of every descriptor that the file operations sync while it lives (files and
// directories alike), in call order, and then syncs it for real. One recorder at a time.
class SyncRecorder {
 public:
  SyncRecorder() : installed_(with_recording_sync()) {
    std::lock_guard lock(mutex());
    synced().clear();
  }

  // The synced paths so far.
  [[nodiscard]] std::vector<std::string> paths() const {
    std::lock_guard lock(mutex());
    return synced();
  }

 private:
  static detail::SystemCalls with_recording_sync() {
    detail::SystemCalls calls = detail::real_system_calls();
    calls.fsync = &record_and_sync;
    return calls;
  }

  static int record_and_sync(int fd) {
    std::string path(4096, '\0');
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
    path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    {
      std::lock_guard lock(mutex());
      synced().push_back(std::move(path));
    }
    return ::fsync(fd);
  }

  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& synced() {
    static std::vector<std::string> paths;
    return paths;
  }

  ScopedSystemCalls installed_;
};

}  // namespace velk::fs::testing
