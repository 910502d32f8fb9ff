#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/window/index.hpp"
#include "search/window/types.hpp"

// The search types that a core holds as fields: the handles of its indexes, the pending full
// index documents and the "index.json" basis it reads ahead, grouped in CoreIndexes. Holders that
// only keep these (the core record) include this header; code that builds, queries or saves an
// index includes the header of that part (engine, full_index, index_disk).
namespace velk::search::window {

struct DerivedText;

}  // namespace velk::search::window

namespace velk::search::full {

struct FullSearchIndex;
struct FsiDoc;

// The core's handle of its full index (search/full/index.hpp); null while none is resident.
using FullIndexHandle = std::shared_ptr<FullSearchIndex>;

// A Unix millisecond time that a holder of the core's read lock may advance and a holder of its
// write lock sets: a warm full recall stamps its use under the read lock, so that readers do not
// queue behind one another for it. Advancing never moves the time back, whichever of several
// readers stores last; the core's lock orders the stores against a writer's read, so relaxed
// order suffices. Copyable (a copy takes the value of the moment) so that the core stays movable.
class AtomicMillis {
 public:
  AtomicMillis(std::uint64_t value = 0) noexcept  // NOLINT(google-explicit-constructor)
      : value_(value) {}
  AtomicMillis(const AtomicMillis& other) noexcept : value_(other.load()) {}
  AtomicMillis& operator=(const AtomicMillis& other) noexcept {
    store(other.load());
    return *this;
  }
  AtomicMillis& operator=(std::uint64_t value) noexcept {
    store(value);
    return *this;
  }
  operator std::uint64_t() const noexcept { return load(); }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] std::uint64_t load() const noexcept {
    return value_.load(std::memory_order_relaxed);
  }
  void store(std::uint64_t value) noexcept { value_.store(value, std::memory_order_relaxed); }
  // Raises the time to `value` unless it is already later; const, for a holder of the read lock.
  void advance_to(std::uint64_t value) const noexcept {
    std::uint64_t seen = load();
    while (seen < value && !value_.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }

 private:
  mutable std::atomic<std::uint64_t> value_;
};

// A core's search indexes, and the full-index documents not yet in its log with their flags: the
// part of the core record (tenant::Core::indexes) that index upkeep changes, defined here so that
// search code can take it. Guarded like the rest of the core by the core's lock, except
// fsi_last_access_ms, which a holder of the read lock may advance.
struct CoreIndexes {
  window::WindowIndexHandle window_index;  // null: no window index
  bool window_stale = false;               // the window index must be brought up to date
  // "index.json" read ahead on the blocking pool, the basis of the next window index update.
  std::optional<window::PersistedIndex> window_index_basis;
  std::uint64_t last_window_persist_ms = 0;  // Unix ms a write of "index.json" was last scheduled
  FullIndexHandle full_index;                // null: no resident full index
  AtomicMillis fsi_last_access_ms = 0;       // Unix ms of the last use of the full index
  // Not yet in "full-index-log.jsonl"; at most kMaxPendingFsiDocs documents.
  std::vector<FsiDoc> pending_fsi_docs;
  bool fsi_log_pending = false;  // pending_fsi_docs holds documents to append
  // Appended to the log by a flush while a reader held the resident full index, which therefore
  // lacks them: what a claim adds besides pending_fsi_docs, so that a lag of a few documents is
  // made up in memory instead of from disk. Emptied when the index takes them (the append path
  // as the index's only holder, a claim) and when there is no resident index; counts against
  // the cap of pending_fsi_docs.
  std::vector<FsiDoc> logged_fsi_docs;
  // Alive while a claim loads or builds the index it will install: logged_fsi_docs then keeps
  // what a flush takes even without a resident index, for that index, which the file or the twig
  // files it is made from may lack. A claim that is abandoned lets it go with its frame.
  std::weak_ptr<const void> fsi_materializing;
  // The queue passed its cap and was dropped, with the resident full index, which could no longer
  // be brought up to date from it (index_message_full). While set, new messages are neither
  // queued nor added: the full index has to be rebuilt from the twig files, which hold every
  // message, when it is next needed. Cleared by that build when it installs its index, and by a
  // reload (a new core starts without it). The log lacks the dropped documents as well, so a
  // full index read back from disk counts as complete only when it holds the core's
  // tokenizable_count documents.
  bool fsi_stale = false;
  // The resident full index holds what "full-index.json", its log and pending_fsi_docs together
  // lack, so that dropping it means writing it whole.
  bool fsi_dirty = false;
  bool fsi_flushing = false;    // the full-index flush task is appending pending documents
  bool fsi_compacting = false;  // the full-index log compaction works on this core
};

}  // namespace velk::search::full
