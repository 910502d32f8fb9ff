#include "message_load/load.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"
#include "twig/twig.hpp"

namespace velk::message {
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
void visit_file_messages(std::string_view text, Sink&& sink) {
  for (std::string_view line : twig::collect_lines(text)) {
    auto value = json::parse(line);
    if (value) sink(LoadedMessage::from_twig_value(*value, /*read_deleted=*/false));
  }
}

Status visit_all(const stdfs::path& twigs_dir, EntryErrors mode,
                 const std::function<void(LoadedMessage&&)>& visit) {
  auto names = list_twig_names(twigs_dir, mode);
  if (!names) return fail(std::move(names.error()));
  for (const std::string& name : *names) {
    Result<std::optional<std::string>> text = read_listed(twigs_dir, name, mode);
    if (text && *text) visit_file_messages(**text, visit);
  }
  return {};
}

Result<std::vector<LoadedMessage>> load_all(const stdfs::path& twigs_dir, EntryErrors mode) {
  std::vector<LoadedMessage> messages;
  Status visited = visit_all(twigs_dir, mode, [&messages](LoadedMessage&& message) {
    messages.push_back(std::move(message));
  });
  if (!visited) return fail(std::move(visited.error()));
  return messages;
}

Result<std::vector<LoadedMessage>> load_newest(const stdfs::path& twigs_dir, std::uint64_t limit) {
  auto names = list_twig_names(twigs_dir, EntryErrors::kFailAll);
  if (!names) return fail(std::move(names.error()));
  std::vector<LoadedMessage> newest_first;
  for (auto name = names->rbegin(); name != names->rend(); ++name) {
    Result<std::optional<std::string>> text = read_listed(twigs_dir, *name, EntryErrors::kFailAll);
    if (!text) return fail(std::move(text.error()));
    if (!*text) continue;
    const std::vector<std::string_view> lines = twig::collect_lines(**text);
    const std::uint64_t missing = limit - newest_first.size();
    const std::size_t first = lines.size() > missing ? lines.size() - missing : 0;
    for (std::size_t i = lines.size(); i > first; --i) {
      auto value = json::parse(lines[i - 1]);
      if (!value) continue;
      newest_first.push_back(LoadedMessage::from_twig_value(*value, /*read_deleted=*/true));
    }
    if (newest_first.size() >= limit) break;
  }
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<LoadedMessage>>> load_messages(stdfs::path twigs_dir) {
  auto job = [&twigs_dir] { return load_all(twigs_dir, EntryErrors::kFailMidway); };
  auto result = co_await rt::run_blocking(std::move(job));
  co_return result;
}

boost::asio::awaitable<Status> visit_messages(stdfs::path twigs_dir,
                                              std::function<void(LoadedMessage&&)> visit) {
  auto job = [&twigs_dir, &visit] { return visit_all(twigs_dir, EntryErrors::kFailMidway, visit); };
  Status result = co_await rt::run_blocking(std::move(job));
  co_return result;
}

boost::asio::awaitable<Result<std::vector<LoadedMessage>>> load_message_states(
    stdfs::path twigs_dir, std::uint64_t limit) {
  if (limit == 0) co_return std::vector<LoadedMessage>{};
  auto job = [&twigs_dir, limit] { return load_newest(twigs_dir, limit); };
  auto result = co_await rt::run_blocking(std::move(job));
  co_return result;
}

std::vector<LoadedMessage> list_twig_entries_blocking(const stdfs::path& twigs_dir) {
  auto messages = load_all(twigs_dir, EntryErrors::kSkip);
  return messages ? std::move(*messages) : std::vector<LoadedMessage>{};
}

void for_each_twig_entry_blocking(const stdfs::path& twigs_dir,
                                  const std::function<void(const std::string& name)>& before_file,
                                  const std::function<void(LoadedMessage&& entry)>& on_entry) {
  auto names = list_twig_names(twigs_dir, EntryErrors::kSkip);
  if (!names) return;
  for (const std::string& name : *names) {
    if (before_file) before_file(name);
    Result<std::optional<std::string>> text = read_listed(twigs_dir, name, EntryErrors::kSkip);
    if (text && *text) visit_file_messages(**text, on_entry);
  }
}

}  // namespace velk::message
