/*
 * Changes the restricted state of stored messages, one by hash or many by age. A single change
 * takes the core's write lock, decides from the tables in memory whether it may go ahead, and
 * otherwise gives up the lock, scans the twig files and locks again; both routes end in one commit
 * step that writes the log line, then memory, then the state file. Restricting by age reads the
 * messages without a lock and then holds the write lock across its appends. A core reference must
 * not be used across a release of the lock, so each function ends its scope before the scan.
 */
#include "core_write/restrict.hpp"

#include <atomic>
#include <filesystem>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "perf/registry.hpp"
#include "state/tenant_state.hpp"
#include "storage/load.hpp"
#include "tenant/hidden_entries.hpp"
#include "tenant/registry.hpp"
#include "tenant/window.hpp"
#include "twig/twig.hpp"
#include "wal/wal.hpp"

namespace velk::core_write {
namespace {

namespace asio = boost::asio;

// A pointer to the logger function rather than a logger, so each use calls it as `logger()`.
constexpr auto logger = &velk::log::logger<"velk_core::http::restriction">;

// Unsigned, so that the division and product in age_cutoff_ms stay in one unsigned type.
constexpr std::uint64_t kDayMs = 86'400'000;

using Kind = RestrictOutcome::Kind;

// A clock set before 1970 gives 0; a plain cast of the negative value would become a time far in
// the future.
std::uint64_t now_ms() {
  const std::int64_t ms = timeutil::unix_ms_now();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

RestrictOutcome outcome_of(Kind kind) { return RestrictOutcome{.kind = kind}; }

// Only a session-scoped key is limited; everyone else may act on any session.
bool allows(const access::Principal& principal, std::string_view session_id) {
  const access::AgentBinding* agent = principal.agent();
  return agent == nullptr || agent->allows_session(session_id);
}

// substr shortens the length by itself, so a hash of fewer than 12 bytes is returned whole. The
// view points into the caller's string.
std::string_view hash_prefix(std::string_view hash) { return hash.substr(0, 12); }

// The WAL line first, then memory and the state file: a change that readers see or that
// "state.json" holds is one that replay brings back after a crash.
asio::awaitable<RestrictOutcome> commit(tenant::WritableCore writable, std::string core_id,
                                        std::string entry_hash, bool restricting, bool archive) {
  // `writable` is a by-value coroutine parameter, so the write lock lasts through both awaits
  // below until the coroutine ends, and no other change can slip in between log line and memory.
  tenant::Core& core = *writable.core;
  const std::string_view name = restricting ? "restrict" : "unrestrict";
  json::Value data = json::Value::object();
  data["restricted"] = restricting;
  Status appended =
      co_await wal::append_entry(core.paths.wal, std::string(name), entry_hash, json::dump(data));
  // On this path mark_restricted has not run yet, so there is nothing to roll back in the lists or
  // the window.
  if (!appended) {
    perf::registry().groupcommit_failures_total.fetch_add(1, std::memory_order_relaxed);
    if (restricting) {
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
    co_return RestrictOutcome{
        .kind = Kind::kPersistFailed, .archive = archive, .error = appended.error().text};
  }

  (void)mark_restricted(core, entry_hash, restricting);

  // The clone is taken after mark_restricted, so the file holds the new listing; taken any earlier
  // it would store the state before the change.
  Status persisted = co_await state::persist_state(core.paths.root, core.state.clone());
  if (!persisted) {
    logger()->warn(
        "[Velk] {} state.json persist failed for {}: {} — WAL durable, debounce "
        "retries state",
        name, core_id, persisted.error().text);
    // The WAL line already holds the change, so only the state file lags behind. Marking the state
    // dirty leaves it to be written later, and the outcome remains kChanged.
    core.state_dirty = true;
    core.writes.last_activity_ms = now_ms();
  }
  co_return RestrictOutcome{.kind = Kind::kChanged, .archive = archive};
}

// The first window record's session for `entry_hash` in the resident core, if any; a core that
// is not resident is not loaded for it.
asio::awaitable<std::optional<access::EntrySession>> resident_window_session(
    app::AppStateHandle state, std::string core_id, std::string entry_hash) {
  // Declared outside the block so that the core's guard can outlive the registry's guard.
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
  // No resident core, no window and no matching record all give an empty result; unrestrict_entry
  // takes that as undecided and checks again under the write lock.
  if (!(*core)->messages.window) co_return std::nullopt;
  co_return tenant::window_entry_session(*(*core)->messages.window, entry_hash);
}

// Releases the core of `writable` and scans its twig files for `entry_hash`; the handle stays in
// `writable` for the lock to be taken again.
asio::awaitable<Result<std::optional<twig::ScannedEntry>>> scan_unlocked(
    tenant::WritableCore& writable, std::string entry_hash) {
  // Copied while the lock is held, because `writable.core` is moved from just below and cannot be
  // used again. The caller has to relock through the handle before it touches the core.
  std::filesystem::path twigs_dir = writable.core->paths.twigs;
  {
    // The twig files are scanned without the core's lock.
    const tenant::CoreLock::WriteGuard released = std::move(writable.core);
  }
  Result<std::optional<twig::ScannedEntry>> scanned =
      co_await twig::scan_entries(std::move(twigs_dir), std::move(entry_hash));
  co_return scanned;
}

}  // namespace

std::optional<std::int64_t> age_cutoff_ms(std::uint64_t days, std::int64_t now_ms) {
  if (now_ms < 0) return std::nullopt;
  const auto now = static_cast<std::uint64_t>(now_ms);
  // Comparing by division avoids the product, which could wrap for a large `days`. With now =
  // 172800005 the quotient is 2: two days give the cutoff 5, three days give none.
  if (days > now / kDayMs) return std::nullopt;
  // Past the check the product is at most `now`, so the subtraction cannot go below zero and the
  // result fits the signed type again.
  return static_cast<std::int64_t>(now - days * kDayMs);
}

// Works in two passes: a read-only search, and only on a match the pass that may copy the window.
// The listing is updated before both, so a hash outside the window is still listed although 0 is
// returned.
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
    // Compared before the flag is overwritten, so a record that already has the wanted value is
    // not counted.
    if (message.restricted != restricted) ++changed;
    message.restricted = restricted;
    // Stops at the first match even if it already had the flag; later records with the same hash
    // then stay as they are and the result is 0.
    if (first_only) break;
  }
  return changed;
}

asio::awaitable<Result<RestrictOutcome>> restrict_entry(app::AppStateHandle state,
                                                        std::string core_id, std::string entry_hash,
                                                        access::Principal principal) {
  Result<tenant::WritableCore> writable = co_await tenant::lock_live_core(state->tenants, core_id);
  if (!writable) co_return fail(std::move(writable.error()));
  {
    // The block ends this reference before scan_unlocked gives up the lock it depends on.
    const tenant::Core& core = *writable->core;
    // Only the presence of a record matters here; the session it names is not looked at.
    const bool in_window =
        core.messages.window &&
        tenant::window_entry_session(*core.messages.window, entry_hash).has_value();
    if (in_window || core.messages.entry_positions.contains(entry_hash)) {
      RestrictOutcome changed = co_await commit(std::move(*writable), std::move(core_id),
                                                std::move(entry_hash), true, false);
      co_return changed;
    }
  }

  Result<std::optional<twig::ScannedEntry>> scanned = co_await scan_unlocked(*writable, entry_hash);
  if (!scanned) co_return fail(std::move(scanned.error()));
  // Two layers: the Result says whether the scan ran, the optional inside whether it found the
  // hash.
  if (!*scanned) co_return outcome_of(Kind::kNotFound);
  const twig::ScannedEntry& found = **scanned;
  if (found.session_id.empty()) co_return outcome_of(Kind::kSessionUnresolvable);
  if (!allows(principal, found.session_id)) co_return outcome_of(Kind::kSessionNotAllowed);
  logger()->info(
      "[Velk] R355-K03 restrict: entryHash {} found in twig {}/{} (outside window) — restricting",
      hash_prefix(entry_hash), found.twig_id, found.index);

  // `core_id` is passed as a copy because commit still needs it. Relocking can fail, and nothing
  // has been written by then.
  Result<tenant::WritableCore> relocked =
      co_await tenant::relock_live_core(state->tenants, core_id, std::move(writable->handle));
  if (!relocked) co_return fail(std::move(relocked.error()));
  // `archive` records how the entry was found. Should the hash have entered the window during the
  // scan, mark_restricted still flags it, since it searches the window again.
  RestrictOutcome changed =
      co_await commit(std::move(*relocked), std::move(core_id), std::move(entry_hash), true, true);
  co_return changed;
}

asio::awaitable<Result<RestrictOutcome>> unrestrict_entry(app::AppStateHandle state,
                                                          std::string core_id,
                                                          std::string entry_hash,
                                                          access::Principal principal) {
  const bool scoped = principal.allowed_sessions().has_value();
  if (scoped) {
    // An early refusal that neither loads the core nor takes its write lock. Passing it proves
    // nothing, as the result may be empty, so the session is examined again below.
    std::optional<access::EntrySession> seen =
        co_await resident_window_session(state, core_id, entry_hash);
    if (seen && !allows(principal, seen->session_id)) {
      co_return outcome_of(Kind::kSessionNotAllowed);
    }
  }

  Result<tenant::WritableCore> writable = co_await tenant::lock_live_core(state->tenants, core_id);
  if (!writable) co_return fail(std::move(writable.error()));
  {
    const tenant::Core& core = *writable->core;
    const bool restricted = core.hidden.restricted().contains(entry_hash);
    std::optional<access::EntrySession> seen;
    if (core.messages.window)
      seen = tenant::window_entry_session(*core.messages.window, entry_hash);
    const bool own_in_window = seen && seen->found == access::EntrySession::Found::kSession &&
                               allows(principal, seen->session_id);
    // The scan is needed only when a session-scoped principal lifts an existing restriction that
    // the window cannot show to be its own. For a hash that is not restricted, commit writes the
    // line and leaves the listing as it was.
    if (!scoped || !restricted || own_in_window) {
      RestrictOutcome changed = co_await commit(std::move(*writable), std::move(core_id),
                                                std::move(entry_hash), false, false);
      co_return changed;
    }
  }

  Result<std::optional<twig::ScannedEntry>> scanned = co_await scan_unlocked(*writable, entry_hash);
  if (!scanned) co_return fail(std::move(scanned.error()));
  // Unlike restrict_entry, an unknown hash and a line without a session give the same outcome as
  // another session's entry, so the principal learns only that it may not lift it.
  if (!*scanned || (*scanned)->session_id.empty() || !allows(principal, (*scanned)->session_id)) {
    co_return outcome_of(Kind::kSessionNotAllowed);
  }

  Result<tenant::WritableCore> relocked =
      co_await tenant::relock_live_core(state->tenants, core_id, std::move(writable->handle));
  if (!relocked) co_return fail(std::move(relocked.error()));
  RestrictOutcome changed =
      co_await commit(std::move(*relocked), std::move(core_id), std::move(entry_hash), false, true);
  co_return changed;
}

asio::awaitable<Result<AgeRestriction>> restrict_older_than(app::AppStateHandle state,
                                                            std::string core_id,
                                                            std::uint64_t days) {
  Result<tenant::CoreHandle> handle = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!handle) co_return fail(std::move(handle.error()));
  std::filesystem::path twigs_dir;
  {
    // The read lock is needed just for copying the path; it ends with this block, so the long load
    // below blocks nobody.
    const tenant::CoreHandle core_handle = *handle;
    tenant::CoreLock::ReadGuard core = co_await core_handle->read();
    twigs_dir = core->paths.twigs;
  }

  Result<std::vector<message::LoadedMessage>> loaded =
      co_await storage::load_messages(std::move(twigs_dir));
  // A failed load leaves this empty, and the function then returns an outcome with both counts 0
  // instead of an error.
  std::vector<message::LoadedMessage> messages;
  if (loaded) messages = std::move(*loaded);

  AgeRestriction outcome;
  // Worked out once, so that every message is judged against the same moment however long the
  // appends take.
  const std::optional<std::int64_t> cutoff = age_cutoff_ms(days, timeutil::unix_ms_now());
  if (!cutoff || messages.empty()) co_return outcome;
  Result<tenant::WritableCore> writable =
      co_await tenant::relock_live_core(state->tenants, core_id, std::move(*handle));
  if (!writable) co_return fail(std::move(writable.error()));
  tenant::Core& core = *writable->core;
  for (const message::LoadedMessage& message : messages) {
    const std::optional<std::int64_t> at = timeutil::parse_rfc3339_ms(message.timestamp);
    // The comparison is strict: with now = 864000000 and 3 days the cutoff is 604800000, so a
    // message of exactly that time stays and one a millisecond older is restricted.
    if (!at || *at >= *cutoff) continue;
    json::Value data = json::Value::object();
    data["autoRestricted"] = true;
    Status appended = co_await wal::append_entry(core.paths.wal, "restrict", message.entry_hash,
                                                 json::dump(data));
    if (!appended) {
      ++outcome.failed;
      perf::registry().groupcommit_failures_total.fetch_add(1, std::memory_order_relaxed);
      logger()->error(
          "[Velk] auto-restrict WAL append failed for {} ({}): {} — entry NOT "
          "restricted",
          core_id, message.entry_hash, appended.error().text);
      // One failed append does not end the run; messages already handled keep their restriction
      // and the next one is tried.
      continue;
    }
    (void)mark_restricted(core, message.entry_hash, true, /*first_only=*/true);
    // Counts messages whose line was written, whether or not a window record was there to be
    // flagged.
    ++outcome.restricted;
  }
  // One state write covers the whole run, since each change already has its own WAL line.
  if (outcome.restricted > 0) {
    Status persisted = co_await state::persist_state(core.paths.root, core.state.clone());
    if (!persisted) {
      perf::registry().persist_failures_total.fetch_add(1, std::memory_order_relaxed);
      logger()->warn("[Velk] persist_state failed: {}", persisted.error().text);
    }
  }
  co_return outcome;
}

}  // namespace velk::core_write
