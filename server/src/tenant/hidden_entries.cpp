#include "tenant/hidden_entries.hpp"

#include <algorithm>
#include <utility>

#include "tenant/core.hpp"

namespace velk::tenant {
namespace {

// The set for changing: a private copy first when a snapshot shares it. Readers copy the
// pointer only under the core's lock, so while the caller holds the write lock the count can
// only fall, which at worst costs a copy that was not needed.
EntryHashSet& unshare(std::shared_ptr<EntryHashSet>& set) {
  if (set.use_count() > 1) set = std::make_shared<EntryHashSet>(*set);
  return *set;
}

}  // namespace

bool add_deleted(Core& core, std::string_view hash) {
  // The set answers what TenantState::add_deleted_entry would find by scanning the list.
  if (core.hidden.deleted_->contains(hash)) return false;
  core.state.deleted_entries.emplace_back(hash);
  unshare(core.hidden.deleted_).insert(hash);
  return true;
}

bool set_restricted(Core& core, std::string_view hash, bool restricted) {
  const bool listed = core.hidden.restricted_->contains(hash);
  if (listed == restricted) return false;
  if (restricted) {
    core.state.restricted_entries.emplace_back(hash);
    unshare(core.hidden.restricted_).insert(hash);
  } else {
    std::erase(core.state.restricted_entries, hash);
    unshare(core.hidden.restricted_).erase(hash);
  }
  return true;
}

void install_state(Core& core, TenantState state) {
  core.state = std::move(state);
  core.hidden.deleted_ = std::make_shared<EntryHashSet>(core.state.deleted_entries);
  core.hidden.restricted_ = std::make_shared<EntryHashSet>(core.state.restricted_entries);
}

}  // namespace velk::tenant
