#include "http/routes/entry_session.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"
#include "tenant/message_tables.hpp"
#include "tenant/registry.hpp"
#include "twig/twig.hpp"

namespace velk::http::routes {

namespace {

using Found = access::EntrySession::Found;

access::EntrySession entry_of(Found found) {
  return access::EntrySession{.found = found, .session_id = {}};
}

access::EntrySession session_of(std::string session_id) {
  if (session_id.empty()) return entry_of(Found::kUnresolvable);
  return access::EntrySession{.found = Found::kSession, .session_id = std::move(session_id)};
}

}  // namespace

boost::asio::awaitable<Result<access::EntrySession>> find_entry_session(app::AppStateHandle state,
                                                                        std::string core_id,
                                                                        std::string entry_hash) {
  tenant::CoreHandle handle;
  {
    auto registry = co_await state->tenants->read();
    const auto it = registry->cores.find(core_id);
    if (it != registry->cores.end()) handle = it->second;
  }
  if (!handle) {
    Result<tenant::CoreHandle> loaded = co_await tenant::get_or_load_core(state->tenants, core_id);
    if (!loaded) co_return fail(std::move(loaded.error()));
    handle = std::move(*loaded);
  }

  std::optional<tenant::TwigPosition> position;
  std::filesystem::path twigs_dir;
  {
    tenant::CoreLock::ReadGuard core = co_await handle->read();
    if (core->messages.window) {
      if (std::optional<access::EntrySession> found =
              window_entry_session(*core->messages.window, entry_hash)) {
        co_return std::move(*found);
      }
    }
    position = core->messages.entry_positions.find(entry_hash);
    twigs_dir = core->paths.twigs;
  }

  if (position) {
    std::optional<json::Value> line =
        co_await twig::read_entry_at(twigs_dir, position->twig_id, position->twig_pos);
    if (!line || !line->is_object()) co_return entry_of(Found::kUnresolvable);
    const auto it = line->find("sessionId");
    if (it == line->end() || !it->is_string()) {
      co_return entry_of(Found::kUnresolvable);
    }
    co_return session_of(it->get<std::string>());
  }

  Result<std::optional<twig::ScannedEntry>> scanned =
      co_await twig::scan_entries(std::move(twigs_dir), std::move(entry_hash));
  if (!scanned) co_return entry_of(Found::kUnresolvable);
  if (!*scanned) co_return entry_of(Found::kNowhere);
  co_return session_of(std::move((*scanned)->session_id));
}

std::optional<Response> refuse_malformed_entry_hash(std::string_view entry_hash) {
  if (tenant::is_entry_hash(entry_hash)) return std::nullopt;
  return error_response(400, ErrorBody{.error = "INVALID_ENTRY_HASH",
                                       .message = "entryHash must be 64 lowercase hexadecimal "
                                                  "characters"});
}

boost::asio::awaitable<Result<std::optional<Response>>> check_entry_session(
    access::Principal principal, app::AppStateHandle state, std::string core_id,
    std::string entry_hash, access::UnreadableSession unreadable) {
  if (!principal.allowed_sessions() || entry_hash.empty()) co_return std::nullopt;
  Result<access::EntrySession> entry =
      co_await find_entry_session(std::move(state), std::move(core_id), std::move(entry_hash));
  if (!entry) co_return fail(std::move(entry.error()));
  if (std::optional<access::Denial> denial =
          access::require_entry_session(principal, *entry, unreadable)) {
    co_return json_response(denial->status, denial->body.get());
  }
  co_return std::nullopt;
}

}  // namespace velk::http::routes
