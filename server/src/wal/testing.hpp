#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "wal/wal.hpp"

// Test support for code that writes or clears WAL segments.
namespace velk::wal::testing {

// Every line of every file in `wal_dir`, in name order, without the line feeds; none for a
// directory that cannot be read.
inline std::vector<std::string> wal_lines(const std::filesystem::path& wal_dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(wal_dir, ec)) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const std::filesystem::path& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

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
