#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "tenant/core.hpp"

// Core initialisation: the core is loaded or created, its directory tree made sure of, its state
// marked initialised and "state.json" written. When that write fails the core is rolled back:
// taken out of the registry, and a core directory that this request created is removed again, so
// no later request finds an initialised core whose state file is missing. Log target
// velk_core::http::handlers.
namespace velk::core_write {

// Whether a failed first write may remove the core directory: the directory did not exist before
// this request loaded the core (`fresh`), and the core has recorded nothing since (no session,
// checkpoint, deleted or restricted entry, message or write in flight), so removing it cannot
// take an acknowledged write of a concurrent request with it. Pure.
[[nodiscard]] bool may_remove_fresh_core(bool fresh, const tenant::Core& core);

// Removes the entries of `core_dir` whose names start with "state." and end with ".tmp", each
// as a file (directories and every other file stay); a failed removal or listing is passed over
// silently. Returns how many were removed. Blocking.
[[nodiscard]] std::uint32_t remove_state_temp_files(const std::filesystem::path& core_dir);

// What an initialisation came to.
struct Initialisation {
  enum class Kind {
    kInitialized,
    kInvalidId,    // the id fails the core id rule (checked only when the core is not resident)
    kUnavailable,  // `error`: the core could not be loaded (a directory the load made is removed)
    kFailed,       // `error`: a directory or "state.json" could not be written; rolled back
  };
  Kind kind = Kind::kUnavailable;
  std::string error = {};
};

// Initialises `core_id`. kFailed carries fs::ensure_dir's or persist_state's text, after the
// roll-back: the core is marked evicted under its write lock and, after that lock is released,
// removed from the registry when it is still the registered core; a fresh core's directory is
// removed ("[init] R358-W02: Erstpersistenz fehlgeschlagen ({}), frisches Kernverzeichnis {}
// zurückgerollt"), any other core keeps its files except its "state.*.tmp" leftovers ("[init]
// R358-W02: {} Tmp-Rest(s) nach Erstpersistenz-Fehler entfernt" when any). A fresh directory is
// removed only while the id's load lock is held and no other live core of the id is registered,
// so no load of the id runs during the removal. Locks: `tenants` (read, released); those of
// tenant::relock_live_core; the core (write), released; then the id's load lock, inside it
// `tenants` (write) and, inside that, the core (write) for the decision and again for the
// unregistration; the registry's write lock is never awaited while a core lock is held.
boost::asio::awaitable<Initialisation> init_core(app::AppStateHandle state, std::string core_id);

namespace detail {
// Test hook: while not null, called on the request's task right before a fresh core's directory
// is removed, with the id's load lock held and no other lock. Returns the hook installed before.
using BeforeFreshRemovalHook = void (*)();
BeforeFreshRemovalHook set_before_fresh_removal_hook(BeforeFreshRemovalHook hook) noexcept;
}  // namespace detail

}  // namespace velk::core_write
