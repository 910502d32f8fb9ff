#pragma once

#include <memory>
#include <string_view>

#include "search/window/entry_hash_set.hpp"
#include "state/tenant_state.hpp"

// A resident core's deleted and restricted entries as sets, kept beside the state lists they
// mirror so that a read asks them directly instead of building sets from the lists.
namespace velk::tenant {

struct Core;

using search::window::EntryHashSet;
using search::window::EntryHashSetSnapshot;

// Lists `hash` in state.deleted_entries, unless it is listed already, and in the deleted set.
// Returns whether it was new. The caller holds the core's write lock.
bool add_deleted(Core& core, std::string_view hash);

// Restricting lists `hash` in state.restricted_entries (once) and in the restricted set; lifting
// removes every element equal to it from both, the others keeping their order. Returns whether
// anything changed. The caller holds the core's write lock.
bool set_restricted(Core& core, std::string_view hash, bool restricted);

// Makes `state` the core's state and rebuilds both sets from its lists (duplicates in a list, as
// a file may hold, stay in the list and count once in its set). The caller holds the core's
// write lock or owns the core alone.
void install_state(Core& core, TenantState state);

// Invariant: deleted() holds exactly the distinct texts of state.deleted_entries, restricted()
// those of state.restricted_entries. The three functions above are the only ones that change a
// core's lists or sets, and they change both together; a class, so that no other code can
// change one without the other. Memory: see EntryHashSet, bounded by the lists.
//
// The sets are shared copy-on-write: a reader that must keep one after the core's lock is
// released takes a snapshot, and a change while a snapshot is out goes to a private copy.
class HiddenEntries {
 public:
  // The sets; references valid while the caller holds the core's lock (read or write). Reading
  // them in place takes no reference, so the next change needs no copy.
  [[nodiscard]] const EntryHashSet& deleted() const noexcept { return *deleted_; }
  [[nodiscard]] const EntryHashSet& restricted() const noexcept { return *restricted_; }
  // The sets for after the lock is released; never null. Take them under the lock.
  [[nodiscard]] EntryHashSetSnapshot deleted_snapshot() const noexcept { return deleted_; }
  [[nodiscard]] EntryHashSetSnapshot restricted_snapshot() const noexcept { return restricted_; }

 private:
  friend bool add_deleted(Core& core, std::string_view hash);
  friend bool set_restricted(Core& core, std::string_view hash, bool restricted);
  friend void install_state(Core& core, TenantState state);

  // Never null.
  std::shared_ptr<EntryHashSet> deleted_ = std::make_shared<EntryHashSet>();
  std::shared_ptr<EntryHashSet> restricted_ = std::make_shared<EntryHashSet>();
};

}  // namespace velk::tenant
