#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

// Twig files: a core's messages for good, 2048 positions per twig, one JSON line per message in
// sequence order, in the core's "twigs" directory. Nothing here rewrites or truncates a twig file,
// keeps state between calls, takes a lock or logs.
namespace velk::twig {

namespace stdfs = std::filesystem;

inline constexpr std::uint64_t kTwigCapacity = 2048;

// Where a message lies: its twig and its position inside that twig.
struct Placement {
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The place of the message with sequence number `sequence` (0 for a core's first message).
[[nodiscard]] constexpr Placement placement(std::uint64_t sequence) noexcept {
  return {sequence / kTwigCapacity, sequence % kTwigCapacity};
}

// The start and end of every twig file name.
inline constexpr std::string_view kFilePrefix = "twig_";
inline constexpr std::string_view kFileSuffix = ".jsonl";

// "twig_" + the id zero-padded to at least six digits + ".jsonl".
[[nodiscard]] std::string file_name(std::uint64_t twig_id);
// `twigs_dir` / file_name(twig_id).
[[nodiscard]] stdfs::path file_path(const stdfs::path& twigs_dir, std::uint64_t twig_id);

// True exactly for "twig_" + one or more ASCII digits + ".jsonl", lower case, nothing around it.
[[nodiscard]] bool is_twig_file(std::string_view name);
// The twig id of a valid twig name (leading zeros allowed); nullopt when the name is not valid or
// its number does not fit in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> twig_id_from_name(std::string_view name);

// The lines of a JSON-lines text as views into it, cut at each LF; a CR directly before an LF
// goes with it, and a last piece after the final LF is a line when it is not empty. Every line
// counts, empty ones included, so index k is line k of the file.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);
// split_lines without the lines that are empty or hold only Unicode white space.
[[nodiscard]] std::vector<std::string_view> collect_lines(std::string_view text);
// One value per parseable line, in line order. Empty lines are skipped; every other line,
// blanks-only included, must parse whole as one strict JSON value (JSON white space around it
// allowed) or is skipped without a message.
[[nodiscard]] std::vector<json::Value> parse_lines(std::string_view text);

// ---- Reading for the core load (blocking; for code on the blocking pool) ----
//
// A core load must tell "not there" (ENOENT: nothing to load) from "there but out of reach"
// (descriptors exhausted, an I/O error, a file where a directory belongs, ...): taking the second
// for the first loads a core as empty. These two answer ENOENT with nothing and fail otherwise.

// The names of the entries of `dir` in listing order; empty when `dir` does not exist. Fails
// with "list {dir}: {error}" when it exists but cannot be opened for listing, and with the
// system's error text alone when reading the next entry fails.
[[nodiscard]] Result<std::vector<std::string>> list_names(const stdfs::path& dir);

// The bytes of the file at `path` (not checked for UTF-8); nullopt when there is no such file.
// Fails with "read {path}: {error}" when it exists but cannot be opened or read, a directory
// included.
[[nodiscard]] Result<std::optional<std::string>> read_file(const stdfs::path& path);

// read_file into `bytes`, keeping its room for the next file (fs::read_file_into): false when
// there is no such file. Fails as read_file.
[[nodiscard]] Result<bool> read_file_into(const stdfs::path& path, std::string& bytes);

// The first line that holds a wanted entry hash, as scan_entries finds it.
struct ScannedEntry {
  std::string session_id;  // "sessionId" when a string, else empty
  std::string content;     // "content" when a string, else empty
  std::optional<std::string> from;
  std::optional<std::string> from_id;
  std::optional<std::string> model;
  // A copy of whatever the line holds under "piAnchor" (a JSON null included); nullopt when the
  // line has no such key.
  std::optional<json::Box> pi_anchor;
  std::uint64_t twig_id = 0;  // from the name of the file the line was found in
  std::uint64_t index = 0;    // among the parsed lines of that file, from 0
};

// The parsed lines of twig `twig_id` (file name always built from the id). Fails with
// "get_twig_entries {path}: {cause}" when the file is missing, unreadable or not UTF-8. Runs on
// the blocking pool; must be awaited from a runtime task.
boost::asio::awaitable<Result<std::vector<json::Value>>> get_twig_entries(stdfs::path twigs_dir,
                                                                          std::uint64_t twig_id);

// The value of line `pos` of twig `twig_id`, counting every line (empty ones included). nullopt
// when the file cannot be read, there is no such line, or the line is blank or does not parse;
// never an error. Runs on the blocking pool.
boost::asio::awaitable<std::optional<json::Value>> read_entry_at(stdfs::path twigs_dir,
                                                                 std::uint64_t twig_id,
                                                                 std::uint64_t pos);

// The first line, over the valid twig files in ascending name order, that is an object whose
// "entryHash" is a string equal to `entry_hash`. Each file is read through the name the listing
// gave, so a file under a non-canonical name (twig_7.jsonl) is read as itself. nullopt when
// nothing matches or the directory cannot be opened; an error when reading the directory fails
// mid-way (the system's text) or a listed file cannot be read (the get_twig_entries text, naming
// the listed path). Stops at the first match. Runs on the blocking pool.
boost::asio::awaitable<Result<std::optional<ScannedEntry>>> scan_entries(stdfs::path twigs_dir,
                                                                         std::string entry_hash);

// Appends `line` + LF to twig `twig_id`, creating the directory first. Synced only when
// VELK_GROUPCOMMIT_FSYNC is "1" (read at this call). The error texts of fs::ensure_dir and
// fs::append_file_fsync are passed on unchanged.
boost::asio::awaitable<Status> append_entry(stdfs::path twigs_dir, std::uint64_t twig_id,
                                            std::string line);

}  // namespace velk::twig
