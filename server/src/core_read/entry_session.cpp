/*
 * Finds which session an entry belongs to by trying three sources in turn: the window in memory,
 * the recorded position in the twig files, then a scan of those files. Only a core that cannot be
 * obtained is returned as an error; other outcomes are Found values.
 */
#include "core_read/entry_session.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "tenant/message_tables.hpp"
#include "tenant/resident.hpp"
#include "tenant/window.hpp"
#include "twig/twig.hpp"

namespace velk::core_read {
namespace {

using Found = access::EntrySession::Found;

access::EntrySession entry_of(Found found) {
  return access::EntrySession{.found = found, .session_id = {}};
}

access::EntrySession session_of(std::string session_id) {
  // An empty id must not pass as a session, so a kSession result built here has a non-empty one.
  if (session_id.empty()) return entry_of(Found::kUnresolvable);
  return access::EntrySession{.found = Found::kSession, .session_id = std::move(session_id)};
}

}  // namespace

boost::asio::awaitable<Result<access::EntrySession>> find_entry_session(app::AppStateHandle state,
                                                                        std::string core_id,
                                                                        std::string entry_hash) {
  Result<tenant::ResidentCore> found =
      co_await tenant::resident_or_load(state->tenants, std::move(core_id));
  if (!found) co_return fail(std::move(found.error()));
  const tenant::CoreHandle handle = std::move(found->handle);

  // Filled under the read lock but declared outside its block, so the file reads below can use
  // them after the guard is gone.
  std::optional<tenant::TwigPosition> position;
  std::filesystem::path twigs_dir;
  {
    tenant::CoreLock::ReadGuard core = co_await handle->read();
    if (core->messages.window) {
      if (std::optional<access::EntrySession> seen =
              tenant::window_entry_session(*core->messages.window, entry_hash)) {
        co_return std::move(*seen);
      }
    }
    position = core->messages.entry_positions.find(entry_hash);
    twigs_dir = core->paths.twigs;
  }

  // A recorded position is final: a bad line there does not fall back to the scan.
  if (position) {
    std::optional<json::Value> line =
        co_await twig::read_entry_at(twigs_dir, position->twig_id, position->twig_pos);
    if (!line || !line->is_object()) co_return entry_of(Found::kUnresolvable);
    const auto it = line->find("sessionId");
    if (it == line->end() || !it->is_string()) co_return entry_of(Found::kUnresolvable);
    co_return session_of(it->get<std::string>());
  }

  Result<std::optional<twig::ScannedEntry>> scanned =
      co_await twig::scan_entries(std::move(twigs_dir), std::move(entry_hash));
  // Kept apart from kNowhere, since a failed scan does not show that the entry is absent.
  if (!scanned) co_return entry_of(Found::kUnresolvable);
  if (!*scanned) co_return entry_of(Found::kNowhere);
  co_return session_of(std::move((*scanned)->session_id));
}

}  // namespace velk::core_read
