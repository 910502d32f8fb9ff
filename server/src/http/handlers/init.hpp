#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "http/message/http_message.hpp"
#include "tenant/core.hpp"

// Core initialisation (POST /init): the core is loaded or created, its directory tree made sure
// of, its state marked initialised and "state.json" written. When that write fails the core is
// rolled back: taken out of the registry, and a core directory that this request created is
// removed again, so no later request finds an initialised core whose state file is missing.
namespace velk::http::handlers {

// Whether a failed first write may remove the core directory: the directory did not exist before
// this request loaded the core (`fresh`), and the core has recorded nothing since (no session,
// checkpoint, deleted or restricted entry, message or write in flight), so removing it cannot
// take an acknowledged write of a concurrent request with it. Pure.
[[nodiscard]] bool may_remove_fresh_core(bool fresh, const tenant::Core& core);

// Removes the entries of `core_dir` whose names start with "state." and end with ".tmp", each
// as a file (directories and every other file stay); a failed removal or listing is passed over
// silently. Returns how many were removed. Blocking.
[[nodiscard]] std::uint32_t remove_state_temp_files(const std::filesystem::path& core_dir);

// POST /init for `core_id`; the request body is not read. Answers 200 {"status": "initialized",
// "version": "2.5.49-unified"}; 400 {"error": "INVALID_TENANT_ID"} for an id that fails the core
// id rule (checked only when the core is not resident); 400 {"error": text} when the core cannot
// be loaded (a core directory created by the failed load is removed); 500 {"error": text} when a
// directory cannot be created (fs::ensure_dir's text) or "state.json" cannot be written
// (persist_state's text), after the roll-back: the core is marked evicted under its write lock
// and, after that lock is released, removed from the registry when it is still the registered
// core; a fresh core's directory is removed ("[init] R358-W02: Erstpersistenz fehlgeschlagen
// ({}), frisches Kernverzeichnis {} zurückgerollt"), any other core keeps its files except its
// "state.*.tmp" leftovers ("[init] R358-W02: {} Tmp-Rest(s) nach Erstpersistenz-Fehler
// entfernt" when any). A fresh directory is removed only while the id's load lock is held and
// no other live core of the id is registered, so no load of the id runs during the removal.
// Locks: `tenants` (read, released); those of tenant::relock_live_core; the core (write),
// released; then the id's load lock, inside it `tenants` (write) and, inside that, the core
// (write) for the decision and again for the unregistration; the registry's write lock is never
// awaited while a core lock is held.
boost::asio::awaitable<Response> handle_init(app::AppStateHandle state, std::string core_id);

namespace detail {
// Test hook: while not null, called on the request's task right before a fresh core's directory
// is removed, with the id's load lock held and no other lock. Returns the hook installed before.
using BeforeFreshRemovalHook = void (*)();
BeforeFreshRemovalHook set_before_fresh_removal_hook(BeforeFreshRemovalHook hook) noexcept;
}  // namespace detail

}  // namespace velk::http::handlers
