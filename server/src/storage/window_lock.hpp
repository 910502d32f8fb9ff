#pragma once

#include "rt/sync.hpp"

// Orders rewrites of the message window files against appends to them: appenders share the
// lock, a compaction's rewrite holds it alone. One lock for all cores: rewrites are rare and
// short, and a leaf lock (nothing else is taken under it but the append bound of fs) cannot
// take part in a deadlock.
namespace velk::storage::detail {

struct WindowFiles {};

[[nodiscard]] rt::AsyncRwLock<WindowFiles>& window_file_lock();

}  // namespace velk::storage::detail
