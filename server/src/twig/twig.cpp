/*
 * Stores and finds messages in JSON-lines files whose names carry a numeric id. Writing adds one
 * line at the end of a file. Reading loads the whole file as text, cuts it into views at each LF
 * and parses the lines it needs. The coroutines hand their file work to the blocking pool through
 * rt::run_blocking, while the plain listing and reading functions block their caller. Two ways of
 * counting lines exist side by side: split_lines keeps every line, whereas parse_lines drops those
 * that don't parse, so an index from one need not fit the other.
 */
#include "twig/twig.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "envcfg/envcfg.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"

namespace velk::twig {
namespace {

std::optional<std::string> string_member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ScannedEntry scanned_from(const json::Value& line, std::uint64_t twig_id, std::uint64_t index) {
  ScannedEntry e;
  e.session_id = string_member(line, "sessionId").value_or("");
  e.content = string_member(line, "content").value_or("");
  e.from = string_member(line, "from");
  e.from_id = string_member(line, "from_id");
  e.model = string_member(line, "model");
  if (auto it = line.find("piAnchor"); it != line.end()) {
    e.pi_anchor = json::Box(*it);
  }
  e.twig_id = twig_id;
  e.index = index;
  return e;
}

// The type checks must come first: a line may be any JSON value, and get_ref throws when the value
// is not a string. Going through a reference compares without copying each hash.
bool holds_entry_hash(const json::Value& value, std::string_view entry_hash) {
  if (!value.is_object()) return false;
  auto it = value.find("entryHash");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == entry_hash;
}

Result<std::optional<ScannedEntry>> scan_blocking(const stdfs::path& twigs_dir,
                                                  const std::string& entry_hash) {
  std::error_code ec;
  stdfs::directory_iterator it(twigs_dir, ec);
  if (ec) return std::optional<ScannedEntry>();  // no directory: nothing to find

  std::vector<std::pair<std::string, std::uint64_t>> twigs;
  for (const stdfs::directory_iterator end; it != end;) {
    std::string name = it->path().filename().string();
    if (auto id = twig_id_from_name(name)) twigs.emplace_back(std::move(name), *id);
    it.increment(ec);
    // A failed increment leaves the iterator equal to `end`, so without this check a broken
    // listing would pass for a complete one.
    if (ec) return fail("{}", ec.message());
  }
  // Directory order is unspecified, so sorting makes the first match repeatable. The order is that
  // of the names, not the ids: twig_1000000.jsonl comes before twig_999999.jsonl.
  std::sort(twigs.begin(), twigs.end());

  for (const auto& [name, twig_id] : twigs) {
    // Read under the listed name: a valid non-canonical name such as twig_7.jsonl is a file of
    // its own, and rebuilding twig_000007.jsonl from the id would read another file or none.
    const stdfs::path path = twigs_dir / name;
    auto text = fs::read_text_file(path);
    // One unreadable file ends the scan with an error, unless an earlier file already gave a
    // match.
    if (!text) return fail("get_twig_entries {}: {}", path.string(), text.error().text);
    const std::vector<json::Value> values = parse_lines(*text);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (holds_entry_hash(values[i], entry_hash)) return scanned_from(values[i], twig_id, i);
    }
  }
  return std::optional<ScannedEntry>();
}

}  // namespace

std::string file_name(std::uint64_t twig_id) {
  // Six is a minimum width, so 7 gives twig_000007.jsonl and 1234567 gives twig_1234567.jsonl.
  return fmt::format("{}{:06}{}", kFilePrefix, twig_id, kFileSuffix);
}

stdfs::path file_path(const stdfs::path& twigs_dir, std::uint64_t twig_id) {
  return twigs_dir / file_name(twig_id);
}

bool is_twig_file(std::string_view name) {
  // With `<=`, at least one character must lie between prefix and suffix. This rejects
  // twig_.jsonl, whose empty digit range all_of would accept, and keeps the length subtraction
  // below from wrapping.
  if (name.size() <= kFilePrefix.size() + kFileSuffix.size()) return false;
  if (!name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) return false;
  const std::string_view digits =
      name.substr(kFilePrefix.size(), name.size() - kFilePrefix.size() - kFileSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> twig_id_from_name(std::string_view name) {
  if (!is_twig_file(name)) return std::nullopt;
  const std::string_view digits =
      name.substr(kFilePrefix.size(), name.size() - kFilePrefix.size() - kFileSuffix.size());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. At value
    // 1844674407370955161 a next digit of 5 still fits and gives the 64-bit maximum, while 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// The views point into `text`, which must outlive them. "a\r\n\nb\r" gives "a", "" and "b\r": the
// last piece has no LF, so its CR stays. A text that ends in LF adds no empty line after it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));  // not empty: pos < size
      break;
    }
    std::string_view line = text.substr(pos, lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = lf + 1;
  }
  return lines;
}

std::vector<std::string_view> collect_lines(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  // Removing lines shifts those after them, so positions in this result are not file line numbers.
  std::erase_if(lines, [](std::string_view line) { return text::trim(line).empty(); });
  return lines;
}

std::vector<json::Value> parse_lines(std::string_view text) {
  std::vector<json::Value> values;
  for (std::string_view line : split_lines(text)) {
    if (line.empty()) continue;
    auto value = json::parse(line);
    if (value) values.push_back(std::move(*value));
  }
  return values;
}

Result<std::vector<std::string>> list_names(const stdfs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  // Only a missing directory counts as empty. A path that names a regular file, for example, gives
  // another error code and fails below.
  if (ec == std::errc::no_such_file_or_directory) return names;
  if (ec) return fail("list {}: {}", dir.string(), ec.message());
  for (const stdfs::directory_iterator end; it != end;) {
    names.push_back(it->path().filename().string());
    it.increment(ec);
    if (ec) return fail("{}", ec.message());
  }
  return names;
}

Result<std::optional<std::string>> read_file(const stdfs::path& path) {
  Result<std::optional<std::string>> bytes = fs::read_file_if_exists(path);
  if (!bytes) return fail("read {}: {}", path.string(), bytes.error().text);
  return bytes;
}

Result<bool> read_file_into(const stdfs::path& path, std::string& bytes) {
  Result<bool> found = fs::read_file_into(path, bytes);
  // This tests for an error, not for the bool inside: a missing file is a success that holds
  // false.
  if (!found) return fail("read {}: {}", path.string(), found.error().text);
  return found;
}

boost::asio::awaitable<Result<std::vector<json::Value>>> get_twig_entries(stdfs::path twigs_dir,
                                                                          std::uint64_t twig_id) {
  // The path is built before the job starts and captured by value, so the job owns all it needs.
  auto job = [path = file_path(twigs_dir, twig_id)]() -> Result<std::vector<json::Value>> {
    auto text = fs::read_text_file(path);
    if (!text) return fail("get_twig_entries {}: {}", path.string(), text.error().text);
    return parse_lines(*text);
  };
  auto result = co_await rt::run_blocking(std::move(job));
  co_return result;
}

boost::asio::awaitable<std::optional<json::Value>> read_entry_at(stdfs::path twigs_dir,
                                                                 std::uint64_t twig_id,
                                                                 std::uint64_t pos) {
  auto job = [path = file_path(twigs_dir, twig_id), pos]() -> std::optional<json::Value> {
    auto text = fs::read_text_file(path);
    if (!text) return std::nullopt;
    // Uses split_lines rather than parse_lines so that blank or broken lines keep their place and
    // `pos` can be a twig_pos from placement(). Sequence 5000 is twig 2, position 904, which is
    // the line at index 904 if each message took one line.
    const std::vector<std::string_view> lines = split_lines(*text);
    if (pos >= lines.size()) return std::nullopt;
    const std::string_view line = lines[pos];
    if (text::trim(line).empty()) return std::nullopt;
    auto value = json::parse(line);
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  auto result = co_await rt::run_blocking(std::move(job));
  co_return result;
}

boost::asio::awaitable<Result<std::optional<ScannedEntry>>> scan_entries(stdfs::path twigs_dir,
                                                                         std::string entry_hash) {
  // The captured references point to the coroutine's own parameters, which live in its frame
  // across the co_await. The job must therefore finish before that await does.
  auto job = [&twigs_dir, &entry_hash] { return scan_blocking(twigs_dir, entry_hash); };
  auto result = co_await rt::run_blocking(std::move(job));
  co_return result;
}

boost::asio::awaitable<Status> append_entry(stdfs::path twigs_dir, std::uint64_t twig_id,
                                            std::string line) {
  // The directory must exist before the append can create a file in it; on failure the twig file
  // is left untouched.
  Status made = co_await fs::ensure_dir(twigs_dir);
  if (!made) co_return made;
  // `line` must not contain an LF itself, since that would make two lines and shift the position
  // of every later message. The LF joins the string first, so entry and line end go out in one
  // append call.
  line += '\n';
  stdfs::path path = file_path(twigs_dir, twig_id);
  const bool sync = fs::should_sync(fs::Durability::kLog);
  Status appended = co_await fs::append_file_fsync(std::move(path), std::move(line), sync);
  co_return appended;
}

}  // namespace velk::twig
