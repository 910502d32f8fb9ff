/*
 * Answers queries about a core from its in-memory state, going to the disk for what memory does
 * not hold. Most reads first obtain the core and then copy what they need into a plain result
 * under its read lock, while the resident status looks only at cores already in the registry. A
 * lookup by entry hash runs in two steps: it finds the position, from the position index or else
 * by scanning the twig files, and then, if asked, builds the message from the in-memory window or
 * from the stored line. Deleted and restricted messages are still found, but with empty content.
 */
#include "core_read/reads.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core_read/held_core.hpp"
#include "rt/runtime.hpp"
#include "search/window/index.hpp"
#include "state/tenant_state.hpp"
#include "twig/twig.hpp"

namespace velk::core_read {
namespace {

// Gives the fallback when the line is not an object, the key is absent or the value is not a
// string, so a malformed line never raises a type error. With {"type": 5} and the fallback
// "unknown" the result is "unknown".
std::string string_or(const json::Value& line, std::string_view key, std::string_view otherwise) {
  if (!line.is_object()) return std::string(otherwise);
  const auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return std::string(otherwise);
  return it->get<std::string>();
}

// Keeps an absent id apart from an empty one: {"sourceId": ""} gives an empty string, while null,
// a number or a missing line gives none.
std::optional<std::string> source_id_of(const std::optional<json::Value>& line) {
  if (!line || !line->is_object()) return std::nullopt;
  const auto it = line->find("sourceId");
  if (it == line->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Takes no lock itself, so the caller must hold the core's lock for the whole call, as stats does.
CoreStats stats_of(const tenant::Core& core) {
  const TenantState& state = core.state;
  CoreStats out{.checkpoints = state.checkpoints.size(),
                .initialized = state.initialized,
                .integrity_degraded = state.integrity_degraded,
                .merkle_root = state.merkle_root,
                .sessions = state.sessions.size(),
                .torn_wal_tail = core.load.torn_wal_tail,
                .total_messages = state.total_messages_on_disk,
                .twigs = state.twigs.size(),
                .unconfirmed_materialized = state.unconfirmed_materialized,
                .index_start_idx = state.index_start_idx,
                .lookup_entries = core.messages.window ? core.messages.window->size() : 0};
  // Without a window index the index fields keep the defaults of CoreStats.
  if (const search::window::WindowIndexHandle& index = core.indexes.window_index) {
    out.index_docs = index->doc_lengths.size();
    out.index_terms = index->inverted.size();
    const std::uint64_t trigrams = index->trigrams ? index->trigrams->trigram_index.size() : 0;
    // An estimate from counts, not a measurement: 64 for each term and trigram, 24 for each
    // document. With 100 terms, 400 trigrams and 10 documents it is 64 * 500 + 24 * 10 = 32240.
    out.index_estimated_bytes = 64 * (out.index_terms + trigrams) + 24 * out.index_docs;
  }
  return out;
}

boost::asio::awaitable<std::optional<ResidentStatus>> resident_status(app::AppStateHandle state,
                                                                      std::string core_id) {
  auto registry = co_await state->tenants->read();
  const tenant::CoreHandle* found = tenant::find_resident_core(*registry, core_id);
  // A core that is not resident gives none and is not loaded, so asking for its status does not
  // bring it into memory.
  if (found == nullptr) co_return std::nullopt;
  const tenant::CoreHandle handle = *found;
  // The registry guard is still held here and until the return, so the order is registry first,
  // then core. Code that takes both in the opposite order could deadlock with this.
  auto core = co_await handle->read();
  const TenantState& s = core->state;
  co_return ResidentStatus{.checkpoints = s.checkpoints.size(),
                           .deleted = core->deleted,
                           .evicted = core->writes.evicted.load(),
                           .initialized = s.initialized,
                           .merkle_root = s.merkle_root,
                           .sessions = s.sessions.size(),
                           .total_messages = s.total_messages_on_disk,
                           .twigs = s.twigs.size()};
}

boost::asio::awaitable<bool> core_directory_exists(app::AppStateHandle state, std::string core_id) {
  // The registry itself is not read; its guard only keeps registry writers out while the directory
  // is tested.
  auto registry = co_await state->tenants->read();
  // The job owns copies of the base directory and the id, so it needs nothing from this frame
  // while it runs on the blocking pool.
  auto test = [base = state->base_dir, id = std::move(core_id)] {
    return tenant::core_dir(base, id);
  };
  const bool exists = co_await rt::run_blocking(std::move(test));
  co_return exists;
}

boost::asio::awaitable<Result<CoreStats>> stats(app::AppStateHandle state, std::string core_id) {
  Result<tenant::CoreHandle> handle = co_await core_of(std::move(state), std::move(core_id));
  if (!handle) co_return fail(std::move(handle.error()));
  tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
  co_return stats_of(*core);
}

boost::asio::awaitable<Result<std::vector<ListedSession>>> sessions(app::AppStateHandle state,
                                                                    std::string core_id,
                                                                    access::SessionScope scope) {
  Result<tenant::CoreHandle> handle = co_await core_of(std::move(state), std::move(core_id));
  if (!handle) co_return fail(std::move(handle.error()));
  tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
  std::vector<ListedSession> out;
  for (const auto& [id, info] : core->state.sessions) {
    // Sessions outside the scope are left out silently, so a scope that admits none gives an empty
    // list and not an error.
    if (scope.admits(id)) out.push_back(ListedSession{.id = id, .info = info});
  }
  co_return out;
}

boost::asio::awaitable<Result<std::optional<SessionInfo>>> session_status(app::AppStateHandle state,
                                                                          std::string core_id,
                                                                          std::string session_id) {
  Result<HeldCore> held =
      co_await hold_core(std::move(state), std::move(core_id), RegistryHold::kReleased);
  if (!held) co_return fail(std::move(held.error()));
  const SessionInfo* info = held->core->state.find_session(session_id);
  // An unknown session is a successful result holding none; an error means the core could not be
  // held. The info is copied because the pointer leads into the state, which is only protected
  // while held lives.
  co_return info == nullptr ? std::nullopt : std::optional<SessionInfo>(*info);
}

// The core is a bare pointer used across suspensions, so the caller must keep it alive and locked
// until this completes; lookup does so through its HeldCore.
boost::asio::awaitable<std::optional<LookupMessage>> lookup_message(const tenant::Core* core,
                                                                    std::string entry_hash,
                                                                    std::uint64_t twig_id,
                                                                    std::uint64_t twig_pos) {
  // The core's hidden sets are asked first because they apply to both paths below, whether or not
  // the window has the message.
  const bool deleted_listed = core->hidden.deleted().contains(entry_hash);
  const bool restricted_listed = core->hidden.restricted().contains(entry_hash);

  const tenant::WindowMessage* record = nullptr;
  if (core->messages.window) {
    // A linear search by hash that stops at the first match, so its cost grows with the window.
    for (const tenant::WindowMessage& m : *core->messages.window) {
      if (m.entry_hash == entry_hash) {
        record = &m;
        break;
      }
    }
  }

  if (record != nullptr) {
    // Either source is enough: a record not flagged itself still shows as deleted when its hash is
    // in the hidden set, and the same goes for restricted.
    const bool deleted = record->deleted || deleted_listed;
    const bool restricted = record->restricted || restricted_listed;
    // The stored line is read here only for its source id, at the record's own position and not
    // the one passed in. If it cannot be read, just that field is empty.
    const std::optional<json::Value> line =
        co_await twig::read_entry_at(core->paths.twigs, record->twig_id, record->twig_pos);
    co_return LookupMessage{.content = deleted || restricted ? std::string() : record->content,
                            .deleted = deleted,
                            .entry_hash = record->entry_hash,
                            .restricted = restricted,
                            .session_id = record->session_id,
                            .source_id = source_id_of(line),
                            .timestamp = record->timestamp,
                            .twig_id = record->twig_id,
                            .twig_pos = record->twig_pos,
                            .type = record->type};
  }

  const std::optional<json::Value> line =
      co_await twig::read_entry_at(core->paths.twigs, twig_id, twig_pos);
  // With neither a window record nor a stored line there is nothing to show. The lookup still
  // reports the entry as found, with its position but no message.
  if (!line) co_return std::nullopt;
  // Outside the window the flags come from the hidden sets alone, and the text fields from the
  // stored line, with fallbacks for those it lacks.
  co_return LookupMessage{.content = deleted_listed || restricted_listed
                                         ? std::string()
                                         : string_or(*line, "content", ""),
                          .deleted = deleted_listed,
                          .entry_hash = std::move(entry_hash),
                          .restricted = restricted_listed,
                          .session_id = string_or(*line, "sessionId", ""),
                          .source_id = source_id_of(line),
                          .timestamp = string_or(*line, "timestamp", ""),
                          .twig_id = twig_id,
                          .twig_pos = twig_pos,
                          .type = string_or(*line, "type", "unknown")};
}

boost::asio::awaitable<Result<Lookup>> lookup(app::AppStateHandle state, std::string core_id,
                                              std::string entry_hash, bool with_message) {
  Result<HeldCore> held =
      co_await hold_core(std::move(state), std::move(core_id), RegistryHold::kKept);
  if (!held) co_return fail(std::move(held.error()));
  const tenant::Core& core = *held->core;

  Lookup out{.kind = Lookup::Kind::kFound};
  // The position index is tried first because a hit avoids scanning the twig files, which happens
  // only on a miss.
  if (std::optional<tenant::TwigPosition> position =
          core.messages.entry_positions.find(entry_hash)) {
    out.twig_id = position->twig_id;
    out.twig_pos = position->twig_pos;
  } else {
    Result<std::optional<twig::ScannedEntry>> scanned =
        co_await twig::scan_entries(core.paths.twigs, entry_hash);
    // A failed scan is kept apart from a hash that is nowhere in the files. Both are kinds of a
    // successful result, so the outer error is left for a core that could not be held.
    if (!scanned)
      co_return Lookup{.kind = Lookup::Kind::kScanFailed, .error = scanned.error().text};
    if (!*scanned) co_return Lookup{.kind = Lookup::Kind::kAbsent};
    out.twig_id = (*scanned)->twig_id;
    out.twig_pos = (*scanned)->index;
  }
  if (with_message) {
    // The hash is moved only here, after the index search and the scan have finished with it. The
    // core stays held during this call, so position and message come from one hold.
    out.message = co_await lookup_message(&core, std::move(entry_hash), out.twig_id, out.twig_pos);
  }
  co_return out;
}

}  // namespace velk::core_read
