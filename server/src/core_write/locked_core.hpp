#pragma once

#include "tenant/core.hpp"
#include "tenant/registry.hpp"

namespace velk::core_write {

// A core whose write lock the caller holds, as the write rules take it: the record to change and
// the handle it was locked through, which a queued commit keeps so that its apply can take the
// same core's lock again. A view: it holds no lock of its own, and is valid only while the
// caller's guard of `core` lives.
struct LockedCore {
  tenant::CoreHandle handle = nullptr;
  tenant::Core* core = nullptr;
};

// The view of a core the caller holds through `writable`.
[[nodiscard]] inline LockedCore locked_core(const tenant::WritableCore& writable) noexcept {
  return LockedCore{.handle = writable.handle, .core = &*writable.core};
}

}  // namespace velk::core_write
