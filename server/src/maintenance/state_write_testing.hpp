#pragma once

// Helpers for tests of the writers that go through write_state_unless_changed. Test code only.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "fs/fs.hpp"
#include "state/tenant_state.hpp"
#include "tenant/core.hpp"
#include "tenant/state_write.hpp"

namespace velk::maintenance::testing {

// What another writer does to a core while a state copy waits in its temporary file.
enum class WhileStaged { kNothing, kWrite, kEvict, kDelete };

// The core as that writer leaves it: a confirmed write moves the message count and the last
// activity on; eviction and deletion set their marks.
inline void change_core(tenant::Core& core, WhileStaged change) {
  switch (change) {
    case WhileStaged::kNothing:
      break;
    case WhileStaged::kWrite:
      core.state.total_messages_on_disk += 1;
      core.writes.last_activity_ms += 1;
      break;
    case WhileStaged::kEvict:
      core.writes.evicted = true;
      break;
    case WhileStaged::kDelete:
      core.deleted = true;
      break;
  }
}

// The names of the temporary files of "state.json" in `dir`.
inline std::vector<std::string> state_temp_files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (fs::is_temp_file_of(name, state::kStateFileName)) names.push_back(std::move(name));
  }
  return names;
}

// The start of each case: a resident core whose Merkle root is due, clean otherwise, and an older
// "state.json" at `state_file` for the case's copy to replace.
inline void start_case(tenant::Core& core, const std::filesystem::path& state_file) {
  core.writes.evicted = false;
  core.deleted = false;
  core.state_dirty = false;
  core.state.merkle_dirty = true;
  std::ofstream(state_file, std::ios::binary | std::ios::trunc) << "{\"older\":true}";
}

// The bytes a newer writer leaves in "state.json".
inline constexpr std::string_view kNewerState = R"({"newer":true})";

// While alive, each state copy staged meets a newer writer, as `change` says: under the core's
// write lock (which must be free: the copy is written with no lock held), "state.json" in `dir`
// replaced with kNewerState, then change_core. With kNothing nothing happens.
class ScopedNewerWriter {
 public:
  explicit ScopedNewerWriter(std::filesystem::path dir)
      : previous_(tenant::detail::set_state_staged_hook(&hook)) {
    file() = std::move(dir) / state::kStateFileName;
  }
  ScopedNewerWriter(const ScopedNewerWriter&) = delete;
  ScopedNewerWriter& operator=(const ScopedNewerWriter&) = delete;
  ~ScopedNewerWriter() { (void)tenant::detail::set_state_staged_hook(previous_); }

  void set(WhileStaged change) { this->change() = change; }

 private:
  static std::filesystem::path& file() {
    static std::filesystem::path path;
    return path;
  }
  static WhileStaged& change() {
    static WhileStaged value = WhileStaged::kNothing;
    return value;
  }
  static void hook(const tenant::CoreHandle& handle) {
    std::optional<tenant::CoreLock::WriteGuard> core = handle->try_write();
    ASSERT_TRUE(core.has_value()) << "the state's bytes were written under the core's lock";
    if (change() == WhileStaged::kNothing) return;
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << kNewerState;
    change_core(**core, change());
  }

  tenant::detail::StateStagedHook previous_;
};

// The interleavings a route that stores a fresh Merkle root is tested with, and what each must
// leave: the route's copy in "state.json" only when nothing happened, and the core marked for
// the debounced persistence only when it changed while still resident.
struct NewerWriterCase {
  const char* name;
  WhileStaged change;
  bool replaced;
  bool marked_dirty;
};
inline constexpr NewerWriterCase kNewerWriterCases[] = {
    {"nothing happens meanwhile", WhileStaged::kNothing, true, false},
    {"a write confirmed and persisted meanwhile", WhileStaged::kWrite, false, true},
    {"evicted meanwhile", WhileStaged::kEvict, false, false},
    {"deleted meanwhile", WhileStaged::kDelete, false, false},
};

}  // namespace velk::maintenance::testing
