#pragma once

// A core to read from for the core_read tests: built in memory under a temporary data directory,
// with its messages both in its window and in its first twig file, so that the window reads and
// the full-history reads see the same history. Test code only.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "tenant/core.hpp"
#include "tenant/hidden_entries.hpp"
#include "tenant/window.hpp"
#include "twig/twig.hpp"

namespace velk::core_read::testing {

struct StoredMessage {
  std::string session;
  std::string entry_hash;
  std::string content;
};

// The core's hidden entries, given by entry hash.
struct Hidden {
  std::vector<std::string> deleted;
  std::vector<std::string> restricted;
};

// Makes core `core_id` resident in `state` with `messages` (twig 0, positions in order) and the
// hidden entries, without a window index: the first read must build it. Returns its handle.
inline tenant::CoreHandle install_core(app::AppState& state, const std::string& core_id,
                                       const std::vector<StoredMessage>& messages,
                                       const Hidden& hidden = {}) {
  tenant::Core core(state.base_dir, core_id);
  std::filesystem::create_directories(core.paths.twigs);
  std::ofstream twig(twig::file_path(core.paths.twigs, 0), std::ios::binary);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const StoredMessage& m = messages[i];
    twig << R"({"content":")" << m.content << R"(","entryHash":")" << m.entry_hash
         << R"(","sessionId":")" << m.session
         << R"(","timestamp":"2025-01-01T00:00:00Z","twigId":0,"twigPos":)" << i
         << R"(,"type":"user"})"
         << "\n";
    tenant::WindowMessage message;
    message.session_id = m.session;
    message.type = "user";
    message.timestamp = "2025-01-01T00:00:00Z";
    message.entry_hash = m.entry_hash;
    message.content = m.content;
    message.twig_id = 0;
    message.twig_pos = i;
    tenant::push_window_message(core, std::move(message));
  }
  core.messages.tokenizable_count = messages.size();
  core.state.total_messages_on_disk = messages.size();
  core.indexes.window_stale = true;
  for (const std::string& hash : hidden.deleted) (void)tenant::add_deleted(core, hash);
  for (const std::string& hash : hidden.restricted) (void)tenant::set_restricted(core, hash, true);
  tenant::CoreHandle handle = tenant::make_core_handle(std::move(core));
  std::optional<tenant::Registry::WriteGuard> registry = state.tenants->try_write();
  if (registry) (*registry)->cores[core_id] = handle;
  return handle;
}

}  // namespace velk::core_read::testing
