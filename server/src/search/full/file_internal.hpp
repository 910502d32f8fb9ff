#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "search/full/decode.hpp"
#include "search/full/index.hpp"
#include "search/window/dir_guard.hpp"

// What the code of the full index's files shares between its decoders (decode_strict.cpp,
// decode_one_pass.cpp), its persist (persist.cpp) and its log (index_log.cpp); no caller outside
// those files includes it.
namespace velk::search::full::detail {

// "lastDocId" is a signed 64-bit integer to the readers. A count or doc id beyond that range,
// which only a file from outside brings, is written as the largest value the key holds, so that
// whatever is written reads back.
inline std::int64_t last_doc_id_value(std::uint64_t id) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(id, std::numeric_limits<std::int64_t>::max()));
}

// Appends `key` and its colon to a JSON object being written, after a comma unless `first_key`.
void write_key(std::string& out, std::string_view key, bool first_key);

// The room set aside for what the log will add, so that its replay grows no list one push at a
// time: the usable lines, for the document tables, and how many of them name each term, by the
// hash of the term, ascending. Two terms of one hash share a count, which only sets aside more.
struct LogTermCounts {
  std::size_t lines = 0;
  std::vector<std::pair<std::size_t, std::uint32_t>> terms;
};

// The room the lines of `log_text` ask for (read_fsi_log_line(); unusable lines count for nothing).
[[nodiscard]] LogTermCounts log_term_counts(std::string_view log_text);

// "full-index.json" read from its descriptor in pieces by the one-pass reader; nothing when it
// cannot be opened or read that way, or the reader gives up.
[[nodiscard]] std::optional<FullIndexFile> read_in_one_pass(const std::filesystem::path& index_path,
                                                            const LogTermCounts& log_terms);

// What this process knows of a core directory's index files beyond what they hold, by the
// directory's guard; read and changed only by holders of that guard, apart from the appends'
// registration before they wait for it.
struct DirRecord {
  std::weak_ptr<window::dir_guard::DirLock> owner;
  // The lists handed to append_fsi_log that have not reached the log yet, in call order. Their
  // owners wait for the guard and change nothing before they have it.
  std::vector<const std::vector<FsiDoc>*> appending;
  // Ids that compactions moved from the log into "full-index.json" since a persist last wrote
  // it: a resident index may lack them, and a persist of that index must not drop them.
  std::vector<window::DocId> folded;
};

class DirRecords {
 public:
  // Runs `f` on the record of `guard` under the table's mutex (never held across a suspension).
  template <class F>
  void with(const window::dir_guard::DirGuard& guard, F f) {
    const std::lock_guard lock(mutex_);
    auto [it, added] = records_.try_emplace(guard.get());
    // A record left by a guard since freed, whose address the new one reuses, is dropped.
    if (added || it->second.owner.lock() != guard) it->second = DirRecord{guard, {}, {}};
    f(it->second);
    if (it->second.appending.empty() && it->second.folded.empty()) records_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const window::dir_guard::DirLock*, DirRecord> records_;
};

// The table of every directory's record, alive for the whole process.
DirRecords& dir_records();

// The documents of the appends waiting for `guard`, as the log lines they are about to become.
[[nodiscard]] std::vector<FsiLogLine> appending_lines(const window::dir_guard::DirGuard& guard);

// The ids compactions folded into the file of `guard`'s directory since a persist last wrote it.
[[nodiscard]] std::vector<window::DocId> folded_ids(const window::dir_guard::DirGuard& guard);

}  // namespace velk::search::full::detail
