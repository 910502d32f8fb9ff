#pragma once

#include "wal/wal.hpp"

// Test support for code that clears WAL segments.
namespace velk::wal::testing {

// While alive, every wal::clear_segments fails with `text` and deletes nothing.
class ScopedClearSegmentsFault {
 public:
  explicit ScopedClearSegmentsFault(const char* text)
      : previous_(detail::set_clear_segments_fault(text)) {}
  ~ScopedClearSegmentsFault() { detail::set_clear_segments_fault(previous_); }
  ScopedClearSegmentsFault(const ScopedClearSegmentsFault&) = delete;
  ScopedClearSegmentsFault& operator=(const ScopedClearSegmentsFault&) = delete;

 private:
  const char* previous_;
};

}  // namespace velk::wal::testing
