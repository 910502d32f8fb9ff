#include "storage/load.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/mman.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"
#include "twig/twig.hpp"

namespace velk::storage {
namespace {

// How far a read gives way to a directory or file it cannot reach. kSkip and kFailMidway keep
// the lenient rule of the full listings; kFailAll is the window read of a core load, which must
// never take a twig file out of reach for one that holds nothing.
enum class EntryErrors { kFailAll, kFailMidway, kSkip };

constexpr auto logger = &velk::log::logger<"velk_core::message">;

// File names are bytes; the log line shows bytes that are not UTF-8 as U+FFFD.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (auto cp = text::decode_utf8(bytes, pos)) {
      text::append_utf8(out, *cp);
    } else {
      text::append_utf8(out, U'\uFFFD');
      ++pos;
    }
  }
  return out;
}

// Keeps the valid twig names, warning about look-alikes.
void keep_twig_name(std::string name, std::vector<std::string>& names) {
  if (twig::is_twig_file(name)) {
    names.push_back(std::move(name));
  } else if (name.starts_with(twig::kFilePrefix)) {
    logger()->warn("[twig-list] R306: ignoring foreign twig-lookalike file: {}", lossy_text(name));
  }
}

Result<std::vector<std::string>> list_twig_names(const stdfs::path& twigs_dir, EntryErrors mode) {
  std::vector<std::string> names;
  if (mode == EntryErrors::kFailAll) {
    Result<std::vector<std::string>> listed = twig::list_names(twigs_dir);
    if (!listed) return fail(std::move(listed.error()));
    for (std::string& name : *listed) keep_twig_name(std::move(name), names);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::error_code ec;
  stdfs::directory_iterator it(twigs_dir, ec);
  if (ec) return names;  // a missing directory holds no messages
  for (const stdfs::directory_iterator end; it != end;) {
    keep_twig_name(it->path().filename().string(), names);
    it.increment(ec);
    if (ec) {
      if (mode == EntryErrors::kFailMidway) return fail("{}", ec.message());
      // A failed read leaves the iterator at its end: keep what was listed.
      break;
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The file is read under its listed name, never under one rebuilt from its twig id. nullopt for a
// file to pass over: unreadable or not UTF-8, or with kFailAll missing or not UTF-8 only.
Result<std::optional<std::string>> read_listed(const stdfs::path& twigs_dir,
                                               const std::string& name, EntryErrors mode) {
  if (mode == EntryErrors::kFailAll) {
    Result<std::optional<std::string>> bytes = twig::read_file(twigs_dir / name);
    if (!bytes) return fail(std::move(bytes.error()));
    if (*bytes && !text::is_valid_utf8(**bytes)) return std::optional<std::string>();
    return bytes;
  }
  auto text = fs::read_text_file(twigs_dir / name);
  if (!text) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*text));
}

template <typename Sink>
void visit_file_messages(const std::vector<std::string_view>& lines, Sink&& sink) {
  for (std::string_view line : lines) {
    Result<message::LoadedMessage> message =
        message::LoadedMessage::from_twig_text(line, /*read_deleted=*/false);
    if (message) sink(std::move(*message));
  }
}

// Calls `on_file(i, text, lines)` for each listed file i of `names` that could be read, in order,
// with its text and its lines; `before_file`, when given, is called with each name first.
template <typename OnFile>
void for_each_listed_file(const stdfs::path& twigs_dir, EntryErrors mode,
                          const std::vector<std::string>& names, OnFile&& on_file,
                          const std::function<void(const std::string& name)>& before_file = {}) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (before_file) before_file(names[i]);
    Result<std::optional<std::string>> text = read_listed(twigs_dir, names[i], mode);
    if (text && *text) on_file(i, **text, twig::collect_lines(**text));
  }
}

// Hands every stored message of the listed files to `visit`, in file and line order; `before_file`,
// when given, is called with each listed name before that file is read.
Status visit_all(const stdfs::path& twigs_dir, EntryErrors mode,
                 const std::function<void(message::LoadedMessage&&)>& visit,
                 const std::function<void(const std::string& name)>& before_file = {}) {
  auto names = list_twig_names(twigs_dir, mode);
  if (!names) return fail(std::move(names.error()));
  for_each_listed_file(
      twigs_dir, mode, *names,
      [&visit](std::size_t, const std::string&, const std::vector<std::string_view>& lines) {
        visit_file_messages(lines, visit);
      },
      before_file);
  return {};
}

// On first write each page of fresh memory is faulted in, which costs more than reading the line
// that fills it. A block that is written front to back is asked for in huge pages, one fault
// where small pages take 512. Only advice: where the kernel gives no huge pages nothing changes.
void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The list of a whole history is the largest block a load writes, and growing it by doubling
// writes each message up to three times, mostly into fresh memory. So once the first file is
// read, room is made for what the files after it hold at its bytes per line, with some to spare:
// room that stays unused is never touched. A first file of unusually short lines cannot make it
// more than a line per kShortLineBytes.
void make_room(std::vector<message::LoadedMessage>& messages, const stdfs::path& twigs_dir,
               std::span<const std::string> later_names, std::size_t first_lines,
               std::size_t first_bytes) {
  if (first_lines == 0 || later_names.empty()) return;
  std::uintmax_t other_bytes = 0;
  for (const std::string& name : later_names) {
    std::error_code ec;
    const std::uintmax_t size = stdfs::file_size(twigs_dir / name, ec);
    if (!ec) other_bytes += size;
  }
  constexpr std::uintmax_t kShortLineBytes = 128;
  const std::uintmax_t per_line = std::max<std::uintmax_t>(first_bytes / first_lines, 1);
  const std::uintmax_t other_lines =
      std::min(other_bytes / per_line, other_bytes / kShortLineBytes);
  messages.reserve(first_lines + static_cast<std::size_t>(other_lines + other_lines / 16));
  advise_huge_pages(messages.data(), messages.capacity() * sizeof(message::LoadedMessage));
}

Result<std::vector<message::LoadedMessage>> load_all(const stdfs::path& twigs_dir,
                                                     EntryErrors mode) {
  auto names = list_twig_names(twigs_dir, mode);
  if (!names) return fail(std::move(names.error()));
  std::vector<message::LoadedMessage> messages;
  bool sized = false;
  for_each_listed_file(
      twigs_dir, mode, *names,
      [&](std::size_t i, const std::string& text, const std::vector<std::string_view>& lines) {
        if (!sized) {
          make_room(messages, twigs_dir, std::span<const std::string>(*names).subspan(i + 1),
                    lines.size(), text.size());
          sized = true;
        }
        visit_file_messages(
            lines, [&messages](message::LoadedMessage&& m) { messages.push_back(std::move(m)); });
      });
  return messages;
}

Result<NewestMessages> load_newest(const stdfs::path& twigs_dir, std::uint64_t limit) {
  auto names = list_twig_names(twigs_dir, EntryErrors::kFailAll);
  if (!names) return fail(std::move(names.error()));
  NewestMessages read;
  std::vector<message::LoadedMessage>& newest_first = read.records;
  // One buffer for every file: the records copy what they keep, and fresh room for each file
  // would be zeroed and faulted in again.
  std::string text;
  for (auto name = names->rbegin(); name != names->rend(); ++name) {
    Result<bool> found = twig::read_file_into(twigs_dir / *name, text);
    if (!found) return fail(std::move(found.error()));
    if (!*found || !text::is_valid_utf8(text)) continue;
    const std::vector<std::string_view> lines = twig::collect_lines(text);
    // Grown by doubling, the list would be written up to three times, mostly into fresh memory:
    // room for the files still to read at this one's lines is made at once, never beyond the
    // limit.
    if (newest_first.capacity() == 0) {
      const auto files_left = static_cast<std::uint64_t>(names->rend() - name);
      newest_first.reserve(std::min<std::uint64_t>(limit, lines.size() * files_left));
    }
    const std::uint64_t missing = limit - newest_first.size();
    const std::size_t first = lines.size() > missing ? lines.size() - missing : 0;
    const std::size_t before = newest_first.size();
    for (std::size_t i = lines.size(); i > first; --i) {
      Result<message::LoadedMessage> message =
          message::LoadedMessage::from_twig_text(lines[i - 1], /*read_deleted=*/true);
      if (message) newest_first.push_back(std::move(*message));
    }
    read.files.push_back(
        NewestFileRead{*name, lines.size() - first, newest_first.size() - before, first == 0});
    if (newest_first.size() >= limit) break;
  }
  std::reverse(newest_first.begin(), newest_first.end());
  return read;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<message::LoadedMessage>>> load_messages(
    stdfs::path twigs_dir) {
  auto job = [&twigs_dir] { return load_all(twigs_dir, EntryErrors::kFailMidway); };
  auto result = co_await rt::run_blocking(std::move(job));
  co_return result;
}

boost::asio::awaitable<Status> visit_messages(stdfs::path twigs_dir,
                                              std::function<void(message::LoadedMessage&&)> visit) {
  auto job = [&twigs_dir, &visit] { return visit_all(twigs_dir, EntryErrors::kFailMidway, visit); };
  Status result = co_await rt::run_blocking(std::move(job));
  co_return result;
}

boost::asio::awaitable<Result<std::vector<message::LoadedMessage>>> load_message_states(
    stdfs::path twigs_dir, std::uint64_t limit) {
  Result<NewestMessages> read = co_await load_newest_messages(std::move(twigs_dir), limit);
  if (!read) co_return fail(std::move(read.error()));
  co_return std::move(read->records);
}

boost::asio::awaitable<Result<NewestMessages>> load_newest_messages(stdfs::path twigs_dir,
                                                                    std::uint64_t limit) {
  if (limit == 0) co_return NewestMessages{};
  auto job = [&twigs_dir, limit] { return load_newest(twigs_dir, limit); };
  auto result = co_await rt::run_blocking(std::move(job));
  co_return result;
}

Result<std::vector<std::string>> list_twig_names_blocking(const stdfs::path& twigs_dir) {
  return list_twig_names(twigs_dir, EntryErrors::kFailMidway);
}

std::vector<message::LoadedMessage> list_twig_entries_blocking(const stdfs::path& twigs_dir) {
  auto messages = load_all(twigs_dir, EntryErrors::kSkip);
  return messages ? std::move(*messages) : std::vector<message::LoadedMessage>{};
}

void for_each_twig_entry_blocking(
    const stdfs::path& twigs_dir, const std::function<void(const std::string& name)>& before_file,
    const std::function<void(message::LoadedMessage&& entry)>& on_entry) {
  // A directory that cannot be listed hands over nothing, as list_twig_entries_blocking gives none.
  static_cast<void>(visit_all(twigs_dir, EntryErrors::kSkip, on_entry, before_file));
}

}  // namespace velk::storage
