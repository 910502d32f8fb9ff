#include "state/import.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velk::state {
namespace {

constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The text from `pos` up to the next separator (or the end).
std::string_view component_at(std::string_view path, std::size_t pos) {
  std::size_t end = pos;
  while (end < path.size() && !is_separator(path[end])) ++end;
  return path.substr(pos, end - pos);
}

// Where the path's prefix ends: after "//server/share" (both parts non-empty) or after a drive
// "C:"; 0 when it has neither.
std::size_t prefix_length(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    const std::string_view server = component_at(path, 2);
    const std::size_t share_at = 2 + server.size() + 1;
    if (server.empty() || share_at > path.size()) return 0;
    const std::string_view share = component_at(path, share_at);
    return share.empty() ? 0 : share_at + share.size();
  }
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return 2;
  return 0;
}

template <class T>
std::optional<std::vector<T>> read_list(const json::Value& state, std::string_view key,
                                        auto&& read_one) {
  const auto it = state.find(key);
  if (it == state.end() || !it->is_array()) return std::nullopt;
  std::vector<T> taken;
  for (const json::Value& entry : *it) {
    std::optional<T> record = read_one(entry);
    if (record) taken.push_back(std::move(*record));
  }
  return taken;
}

// The result of removing, for each imported pair in turn, every pair with its id and appending
// it: the known pairs whose id the document does not hold, in their order, then of each imported
// id only its last pair, in the order of those last pairs. One sort of the imported ids instead
// of a scan of the whole list per imported pair, which took minutes at 200 000 sessions under
// the core's write lock. O((n + m) log m) for n known and m imported pairs.
void merge_sessions(std::vector<SessionEntry>& known, std::vector<SessionEntry> imported) {
  std::vector<std::size_t> by_id(imported.size());
  for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  std::stable_sort(by_id.begin(), by_id.end(), [&](std::size_t a, std::size_t b) {
    return imported[a].first < imported[b].first;
  });
  // Stable: the last index of each run of equal ids is that id's last pair in the document.
  std::vector<bool> last(imported.size(), false);
  std::vector<std::string_view> ids;
  for (std::size_t k = 0; k < by_id.size(); ++k) {
    const std::string& id = imported[by_id[k]].first;
    if (k + 1 < by_id.size() && imported[by_id[k + 1]].first == id) continue;
    last[by_id[k]] = true;
    ids.push_back(id);
  }
  std::erase_if(known, [&](const SessionEntry& entry) {
    return std::binary_search(ids.begin(), ids.end(), std::string_view(entry.first));
  });
  // The views in `ids` point into `imported`, whose pairs move out only from here on.
  known.reserve(known.size() + ids.size());
  for (std::size_t i = 0; i < imported.size(); ++i) {
    if (last[i]) known.push_back(std::move(imported[i]));
  }
}

}  // namespace

std::optional<SessionEntry> session_from_import_value(const json::Value& entry) {
  if (!entry.is_array() || entry.size() < 2 || !entry[0].is_string()) return std::nullopt;
  auto info = record_from_value<SessionInfo>(entry[1]);
  if (!info) return std::nullopt;
  return SessionEntry{entry[0].get<std::string>(), std::move(*info)};
}

std::optional<Checkpoint> checkpoint_from_import_value(const json::Value& entry) {
  auto checkpoint = record_from_value<Checkpoint>(entry);
  if (!checkpoint) return std::nullopt;
  return std::move(*checkpoint);
}

std::optional<TwigMeta> twig_meta_from_import_value(std::string_view twigs_dir,
                                                    const json::Value& entry) {
  auto meta = record_from_value<TwigMeta>(entry);
  if (!meta) return std::nullopt;
  meta->file = import_twig_file(twigs_dir, meta->file, meta->twig_id);
  return std::move(*meta);
}

std::optional<std::string_view> windows_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t pos = prefix_length(path);
  while (pos < path.size()) {
    const std::string_view part = component_at(path, pos);
    pos += part.size() + 1;
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::string import_twig_file(std::string_view twigs_dir, std::string_view file,
                             std::uint64_t twig_id) {
  std::string out(twigs_dir);
  out += '/';
  if (const auto name = windows_file_name(file)) {
    out += *name;
  } else {
    // Four digits, not the six of the twig files' own names: the text names no file, it only
    // stands in for a name the document did not give.
    out += fmt::format("twig_{:04}.jsonl", twig_id);
  }
  return out;
}

ImportRecords read_import_records(const json::Value& document, std::string_view twigs_dir) {
  ImportRecords records;
  if (!document.is_object()) return records;
  const auto state = document.find("state");
  if (state == document.end() || !state->is_object()) return records;
  records.sessions = read_list<SessionEntry>(*state, "sessions", session_from_import_value);
  records.checkpoints = read_list<Checkpoint>(*state, "checkpoints", checkpoint_from_import_value);
  records.twigs = read_list<TwigMeta>(*state, "twigs", [&](const json::Value& entry) {
    return twig_meta_from_import_value(twigs_dir, entry);
  });
  return records;
}

void apply_import_records(TenantState& state, ImportRecords records) {
  if (records.sessions) merge_sessions(state.sessions, std::move(*records.sessions));
  if (records.checkpoints) state.checkpoints = std::move(*records.checkpoints);
  if (records.twigs) state.twigs = std::move(*records.twigs);
}

}  // namespace velk::state
