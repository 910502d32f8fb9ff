#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

// Cutting the message window file back to its newest lines.
namespace velk::storage::compact {

namespace stdfs = std::filesystem;

// The rewrite of a window file text that holds more than `max` non-blank lines.
struct Cut {
  std::string text;           // the last `max` non-blank lines, each followed by one LF
  std::uint64_t removed = 0;  // non-blank lines dropped
};

// nullopt when `text` holds at most `max` non-blank lines (then the file is left as it is,
// blank lines and CRs included). Lines are cut at LF with a CR before the LF dropped.
[[nodiscard]] std::optional<Cut> plan_cut(std::string_view text, std::uint64_t max);

// Keeps the newest VELK_MAX_WINDOW_MESSAGES non-blank lines of `core_dir`/messages.jsonl (read at
// this call) and returns how many lines it REMOVED. A missing file gives 0 and creates nothing.
// Fails with "compact_jsonl read: {}" when the file cannot be read or is not UTF-8, or with the
// text of fs::atomic_write_json, which leaves the old file whole. The rewrite holds the window
// file lock exclusively (appends wait for it, the file is re-read under it), so a line appended
// while the compaction runs is kept. Locks: the window file lock only, taken last.
boost::asio::awaitable<Result<std::uint64_t>> compact_jsonl(stdfs::path core_dir);

}  // namespace velk::storage::compact
