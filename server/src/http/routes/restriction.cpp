#include "http/routes/restriction.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "http/message/response.hpp"
#include "http/routes/entry_session.hpp"
#include "storage/load.hpp"
#include "perf/registry.hpp"
#include "state/tenant_state.hpp"
#include "tenant/hidden_entries.hpp"
#include "tenant/registry.hpp"
#include "twig/twig.hpp"
#include "wal/wal.hpp"

namespace velk::http::routes {

namespace {

constexpr auto logger = &velk::log::logger<"velk_core::http::restriction">;

constexpr std::uint64_t kDefaultMaxAgeDays = 30;
constexpr std::uint64_t kDayMs = 86'400'000;

std::uint64_t now_ms() {
  const std::int64_t ms = timeutil::unix_ms_now();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::optional<std::string> entry_hash_of(const json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("entryHash");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string hash = it->get<std::string>();
  if (hash.empty()) return std::nullopt;
  return hash;
}

Response refusal(std::string_view reason) {
  json::Value body = json::Value::object();
  body["error"] = "PERMISSION_DENIED";
  body["reason"] = std::string(reason);
  return message::json_response(403, body);
}

// Only a session-scoped key is limited; everyone else may act on any session.
bool allows(const access::Principal& principal, std::string_view session_id) {
  const access::AgentBinding* agent = principal.agent();
  return agent == nullptr || agent->allows_session(session_id);
}

std::string_view hash_prefix(std::string_view hash) { return hash.substr(0, 12); }

// What one restriction change writes and how it answers.
struct Change {
  bool restricting = true;
  bool archive = false;  // found by scanning the twig files, not in the core's tables
};

// The WAL line first, then memory and the state file: a change that readers see or that
// "state.json" holds is one that replay brings back after a crash.
boost::asio::awaitable<Response> commit(tenant::WritableCore writable, std::string core_id,
                                        std::string entry_hash, Change change) {
  tenant::Core& core = *writable.core;
  const std::string_view name = change.restricting ? "restrict" : "unrestrict";
  json::Value data = json::Value::object();
  data["restricted"] = change.restricting;
  Status appended =
      co_await wal::append_entry(core.paths.wal, std::string(name), entry_hash, json::dump(data));
  if (!appended) {
    perf::registry().groupcommit_failures_total.fetch_add(1, std::memory_order_relaxed);
    if (change.restricting) {
      logger()->error(
          "[Velk] restrict persist failed for {}: wal: {} — mutation NOT durable, returning "
          "failure",
          core_id, appended.error().text);
    } else {
      logger()->error("[Velk] unrestrict persist failed for {}: wal: {} — mutation NOT durable",
                      core_id, appended.error().text);
    }
    core.state_dirty = true;
    core.writes.last_activity_ms = now_ms();
    message::ErrorBody error{
        .error = change.restricting ? "RESTRICT_PERSIST_FAILED" : "UNRESTRICT_PERSIST_FAILED",
        .detail = appended.error().text};
    if (change.restricting && !change.archive) {
      error.hint = "restriction not durable — retry or manual check required";
    }
    json::Value answer = message::to_json(error);
    answer["persistDegraded"] = true;
    co_return message::json_response(500, answer);
  }

  (void)mark_restricted(core, entry_hash, change.restricting);

  Status persisted = co_await state::persist_state(core.paths.root, core.state.clone());
  if (!persisted) {
    logger()->warn(
        "[Velk] {} state.json persist failed for {}: {} — WAL durable, debounce "
        "retries state",
        name, core_id, persisted.error().text);
    core.state_dirty = true;
    core.writes.last_activity_ms = now_ms();
  }

  json::Value answer = json::Value::object();
  answer["durable"] = true;
  answer["entryHash"] = entry_hash;
  if (change.archive) answer["origin"] = "archive-scan";
  answer["restricted"] = change.restricting;
  answer["success"] = true;
  answer["worm"] = true;
  co_return message::json_response(200, answer);
}

// The first window record's session for `entry_hash` in the resident core, if any; a core that
// is not resident is not loaded for it.
boost::asio::awaitable<std::optional<access::EntrySession>> resident_window_session(
    app::AppStateHandle state, std::string core_id, std::string entry_hash) {
  std::optional<tenant::CoreLock::ReadGuard> core;
  {
    // The registry is held only until the core is: eviction and loads wait for it.
    auto registry = co_await state->tenants->read();
    const auto it = registry->cores.find(core_id);
    if (it == registry->cores.end()) co_return std::nullopt;
    const tenant::CoreHandle handle = it->second;
    tenant::CoreLock::ReadGuard guard = co_await handle->read();
    core.emplace(std::move(guard));
  }
  if (!(*core)->messages.window) co_return std::nullopt;
  co_return routes::window_entry_session(*(*core)->messages.window, entry_hash);
}

}  // namespace

std::uint64_t max_age_days(const json::Value& body) {
  if (!body.is_object()) return kDefaultMaxAgeDays;
  const auto it = body.find("maxAgeDays");
  if (it == body.end()) return kDefaultMaxAgeDays;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return kDefaultMaxAgeDays;
}

std::optional<std::int64_t> age_cutoff_ms(std::uint64_t days, std::int64_t now_ms) {
  if (now_ms < 0) return std::nullopt;
  const auto now = static_cast<std::uint64_t>(now_ms);
  if (days > now / kDayMs) return std::nullopt;
  return static_cast<std::int64_t>(now - days * kDayMs);
}

std::size_t mark_restricted(tenant::Core& core, std::string_view entry_hash, bool restricted,
                            bool first_only) {
  (void)tenant::set_restricted(core, entry_hash, restricted);
  bool any = false;
  if (core.messages.window) {
    for (const tenant::WindowMessage& message : *core.messages.window) {
      if (message.entry_hash == entry_hash) {
        any = true;
        break;
      }
    }
  }
  if (!any) return 0;
  std::size_t changed = 0;
  for (tenant::WindowMessage& message : tenant::unshare_window(core.messages)) {
    if (message.entry_hash != entry_hash) continue;
    if (message.restricted != restricted) ++changed;
    message.restricted = restricted;
    if (first_only) break;
  }
  return changed;
}

boost::asio::awaitable<Result<Response>> restrict_message(message::RouteInput input) {
  access::Principal principal = std::move(input.principal);
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  json::Box body = std::move(input.body);
  const std::optional<std::string> hash = entry_hash_of(body.get());
  if (!hash) co_return message::error_response(400, "entryHash required");
  const std::string entry_hash = *hash;

  Result<std::optional<Response>> refused = co_await routes::check_entry_session(
      principal, state, core_id, entry_hash, access::UnreadableSession::kUnresolvable);
  if (!refused) co_return fail(std::move(refused.error()));
  if (*refused) co_return std::move(**refused);

  Result<tenant::WritableCore> writable = co_await tenant::lock_live_core(state->tenants, core_id);
  if (!writable) co_return fail(std::move(writable.error()));
  {
    const tenant::Core& core = *writable->core;
    const bool in_window =
        core.messages.window &&
        routes::window_entry_session(*core.messages.window, entry_hash).has_value();
    if (in_window || core.messages.entry_positions.contains(entry_hash)) {
      const Change change{.restricting = true, .archive = false};
      Response answer =
          co_await commit(std::move(*writable), std::move(core_id), entry_hash, change);
      co_return answer;
    }
  }

  tenant::CoreHandle handle = writable->handle;
  std::filesystem::path twigs_dir = writable->core->paths.twigs;
  {
    // The twig files are scanned without the core's lock.
    const tenant::CoreLock::WriteGuard released = std::move(writable->core);
  }

  Result<std::optional<twig::ScannedEntry>> scanned =
      co_await twig::scan_entries(std::move(twigs_dir), entry_hash);
  if (!scanned) co_return fail(std::move(scanned.error()));
  if (!*scanned) {
    json::Value answer = json::Value::object();
    answer["entryHash"] = entry_hash;
    answer["error"] = "ENTRY_NOT_FOUND";
    co_return message::json_response(404, answer);
  }
  const twig::ScannedEntry& found = **scanned;
  if (found.session_id.empty()) co_return refusal(access::kReasonSessionUnresolvable);
  if (!allows(principal, found.session_id)) co_return refusal(access::kReasonSessionNotAllowed);
  logger()->info(
      "[Velk] R355-K03 restrict: entryHash {} found in twig {}/{} (outside window) — restricting",
      hash_prefix(entry_hash), found.twig_id, found.index);

  Result<tenant::WritableCore> relocked =
      co_await tenant::relock_live_core(state->tenants, core_id, std::move(handle));
  if (!relocked) co_return fail(std::move(relocked.error()));
  const Change change{.restricting = true, .archive = true};
  Response answer = co_await commit(std::move(*relocked), std::move(core_id), entry_hash, change);
  co_return answer;
}

boost::asio::awaitable<Result<Response>> unrestrict_message(message::RouteInput input) {
  access::Principal principal = std::move(input.principal);
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  json::Box body = std::move(input.body);
  const std::optional<std::string> hash = entry_hash_of(body.get());
  if (!hash) co_return message::error_response(400, "entryHash required");
  const std::string entry_hash = *hash;
  // Lifting logs any hash it is given, listed or not.
  if (std::optional<Response> refused = routes::refuse_malformed_entry_hash(entry_hash)) {
    co_return std::move(*refused);
  }
  const bool scoped = principal.allowed_sessions().has_value();

  if (scoped) {
    std::optional<access::EntrySession> seen =
        co_await resident_window_session(state, core_id, entry_hash);
    if (seen && !allows(principal, seen->session_id)) {
      co_return refusal(access::kReasonSessionNotAllowed);
    }
  }

  Result<tenant::WritableCore> writable = co_await tenant::lock_live_core(state->tenants, core_id);
  if (!writable) co_return fail(std::move(writable.error()));
  const tenant::Core& core = *writable->core;
  const bool restricted = core.hidden.restricted().contains(entry_hash);
  std::optional<access::EntrySession> seen;
  if (core.messages.window) seen = routes::window_entry_session(*core.messages.window, entry_hash);
  const bool own_in_window = seen && seen->found == access::EntrySession::Found::kSession &&
                             allows(principal, seen->session_id);
  if (!scoped || !restricted || own_in_window) {
    const Change change{.restricting = false, .archive = false};
    Response answer = co_await commit(std::move(*writable), std::move(core_id), entry_hash, change);
    co_return answer;
  }

  tenant::CoreHandle handle = writable->handle;
  std::filesystem::path twigs_dir = core.paths.twigs;
  {
    // The twig files are scanned without the core's lock.
    const tenant::CoreLock::WriteGuard released = std::move(writable->core);
  }

  Result<std::optional<twig::ScannedEntry>> scanned =
      co_await twig::scan_entries(std::move(twigs_dir), entry_hash);
  if (!scanned) co_return fail(std::move(scanned.error()));
  if (!*scanned || (*scanned)->session_id.empty() || !allows(principal, (*scanned)->session_id)) {
    co_return refusal(access::kReasonSessionNotAllowed);
  }

  Result<tenant::WritableCore> relocked =
      co_await tenant::relock_live_core(state->tenants, core_id, std::move(handle));
  if (!relocked) co_return fail(std::move(relocked.error()));
  const Change change{.restricting = false, .archive = true};
  Response answer = co_await commit(std::move(*relocked), std::move(core_id), entry_hash, change);
  co_return answer;
}

boost::asio::awaitable<Result<Response>> auto_restrict(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  json::Box body = std::move(input.body);
  const std::uint64_t days = max_age_days(body.get());

  Result<tenant::CoreHandle> handle = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!handle) co_return fail(std::move(handle.error()));
  std::filesystem::path twigs_dir;
  {
    const tenant::CoreHandle core_handle = *handle;
    tenant::CoreLock::ReadGuard core = co_await core_handle->read();
    twigs_dir = core->paths.twigs;
  }

  Result<std::vector<velk::message::LoadedMessage>> loaded =
      co_await velk::storage::load_messages(std::move(twigs_dir));
  std::vector<velk::message::LoadedMessage> messages;
  if (loaded) messages = std::move(*loaded);

  std::uint64_t restricted = 0;
  std::uint64_t failed = 0;
  const std::optional<std::int64_t> cutoff = age_cutoff_ms(days, timeutil::unix_ms_now());
  if (cutoff && !messages.empty()) {
    Result<tenant::WritableCore> writable =
        co_await tenant::relock_live_core(state->tenants, core_id, std::move(*handle));
    if (!writable) co_return fail(std::move(writable.error()));
    tenant::Core& core = *writable->core;
    for (const velk::message::LoadedMessage& message : messages) {
      const std::optional<std::int64_t> at = timeutil::parse_rfc3339_ms(message.timestamp);
      if (!at || *at >= *cutoff) continue;
      json::Value data = json::Value::object();
      data["autoRestricted"] = true;
      Status appended = co_await wal::append_entry(core.paths.wal, "restrict", message.entry_hash,
                                                   json::dump(data));
      if (!appended) {
        ++failed;
        perf::registry().groupcommit_failures_total.fetch_add(1, std::memory_order_relaxed);
        logger()->error(
            "[Velk] auto-restrict WAL append failed for {} ({}): {} — entry NOT "
            "restricted",
            core_id, message.entry_hash, appended.error().text);
        continue;
      }
      (void)mark_restricted(core, message.entry_hash, true, /*first_only=*/true);
      ++restricted;
    }
    if (restricted > 0) {
      Status persisted = co_await state::persist_state(core.paths.root, core.state.clone());
      if (!persisted) {
        perf::registry().persist_failures_total.fetch_add(1, std::memory_order_relaxed);
        logger()->warn("[Velk] persist_state failed: {}", persisted.error().text);
      }
    }
  }

  json::Value answer = json::Value::object();
  answer["autoRestricted"] = restricted;
  if (failed > 0) {
    answer["failed"] = failed;
    answer["persistDegraded"] = true;
  } else {
    answer["durable"] = true;
  }
  answer["success"] = true;
  co_return message::json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> correct_removed(message::RouteInput) {
  message::ErrorBody body{
      .error = "ENDPOINT_REMOVED",
      .hint =
          "/message/correct was removed in 2.5.29 (R315). Use DELETE + new write for "
          "corrections."};
  json::Value answer = message::to_json(body);
  answer["removedIn"] = "2.5.29";
  co_return message::json_response(404, answer);
}

}  // namespace velk::http::routes
