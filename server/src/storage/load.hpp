#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "message/record.hpp"

// Reading a core's messages back from its twig files. Files are the valid twig names of the
// directory in ascending byte order, each read under its own listed name; lines in file order;
// results oldest first. A file that cannot be read (or is not UTF-8), a blank line and a line
// that does not parse are skipped silently; a file named "twig_..." that is not a valid twig name
// is skipped with the warning "[twig-list] R306: ignoring foreign twig-lookalike file: {}"
// (target velk_core::message), once per name and call. A directory that cannot be opened gives
// an empty list. load_message_states is stricter (below). Nothing is written, no lock is taken.
namespace velk::storage {

namespace stdfs = std::filesystem;

// Every message of every twig file, deleted always false. Fails only when reading the directory
// fails mid-way, with the system's error text. Runs on the blocking pool.
boost::asio::awaitable<Result<std::vector<message::LoadedMessage>>> load_messages(
    stdfs::path twigs_dir);

// The messages of load_messages handed to `visit` one at a time, in the same order, instead of
// being gathered: for a reader that writes each one out. `visit` runs on the blocking pool. Fails
// as load_messages does, and then before the first message is handed over.
boost::asio::awaitable<Status> visit_messages(stdfs::path twigs_dir,
                                              std::function<void(message::LoadedMessage&&)> visit);

// The newest at most `limit` messages with their deleted flags, oldest first. Files are read from
// the newest back and only the last lines that can still be used are parsed: a file's candidates
// are its last (limit - collected) non-blank lines, and a candidate that fails to parse is not
// replaced by an earlier line of that file. A limit of 0 gives an empty list without touching the
// directory. Unlike load_messages, what cannot be reached fails, since a core load would take
// it for messages that are not there: "list {dir}: {error}" when the directory exists but cannot
// be opened, the system's text when reading it fails mid-way, "read {path}: {error}" when a
// twig file it reaches cannot be opened or read. A missing directory or file and a file that is
// not UTF-8 are still passed over. Runs on the blocking pool.
boost::asio::awaitable<Result<std::vector<message::LoadedMessage>>> load_message_states(
    stdfs::path twigs_dir, std::uint64_t limit);

// What load_message_states read of one twig file: its last `lines` non-blank lines, of which
// `records` parsed and are in the result, the newest of them last; `whole` when those are all
// the non-blank lines the file holds.
struct NewestFileRead {
  std::string name;
  std::uint64_t lines = 0;
  std::uint64_t records = 0;
  bool whole = false;
};

// The result of load_message_states together with the files it was read from, newest file
// first: the records of files[0] are the last files[0].records of `records`, and so on back.
struct NewestMessages {
  std::vector<message::LoadedMessage> records;
  std::vector<NewestFileRead> files;
};

// load_message_states, telling which lines it read, for a caller that reads the same files again
// and need not parse those lines twice.
boost::asio::awaitable<Result<NewestMessages>> load_newest_messages(stdfs::path twigs_dir,
                                                                    std::uint64_t limit);

// The twig files load_messages reads, by name in that order (look-alikes warned about as there):
// empty when the directory cannot be opened; fails when reading it fails mid-way, with the
// system's error text. Blocking.
[[nodiscard]] Result<std::vector<std::string>> list_twig_names_blocking(
    const stdfs::path& twigs_dir);

// load_messages for code already on the blocking pool: plain blocking calls, and a directory
// entry that cannot be read is skipped, so it never fails.
[[nodiscard]] std::vector<message::LoadedMessage> list_twig_entries_blocking(
    const stdfs::path& twigs_dir);

// list_twig_entries_blocking one entry at a time, for a reader that keeps only what it needs:
// `before_file` (when set) gets each listed file name just before that file is read, `on_entry`
// each entry of it in order. Only one file's text is held at a time. Never fails.
void for_each_twig_entry_blocking(
    const stdfs::path& twigs_dir, const std::function<void(const std::string& name)>& before_file,
    const std::function<void(message::LoadedMessage&& entry)>& on_entry);

}  // namespace velk::storage
