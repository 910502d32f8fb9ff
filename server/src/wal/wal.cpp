/*
 * Appends entries to numbered segment files, one JSON line each, reads the segments back in order
 * for replay and deletes them. An append builds the entry, asks resolve_segment_path for the
 * segment to use and hands the finished line to fs::append_file_fsync. That choice leans on
 * WalSegmentCache, which is shared by the whole process and remembers one segment name per
 * directory. Directory listings, size lookups, reads and removals go through rt::run_blocking
 * while the coroutine waits. Clearing removes damaged segments along with clean ones, so a caller
 * has to finish with the result of read_entries before it calls clear_segments.
 */
#include "wal/wal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "envcfg/envcfg.hpp"
#include "fs/fs.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "twig/twig.hpp"

namespace velk::wal {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kSegmentEnd = ".jsonl";

// Optional "+" then decimal digits only; nullopt on anything else or overflow of T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops quietly at the first non-digit, so the end check is what rejects "12x". It
  // takes no sign for an unsigned type, which rules out "-1" and "++1" as well.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string_view strip_jsonl(std::string_view name) {
  if (name.ends_with(kSegmentEnd)) name.remove_suffix(kSegmentEnd.size());
  return name;
}

// (group, numbered, number): a numbered name groups by everything before its last "_" (for day
// files that is the day prefix), an unnumbered one by its whole stem.
struct SegmentKey {
  std::string_view group;
  bool numbered = false;
  std::uint64_t number = 0;
};

// Splits a name so that numbers compare as numbers: "a_9.jsonl" gives group "a_" with 9 and
// "a_10.jsonl" gives "a_" with 10, so 9 sorts first although "10" is smaller as text. A tail that
// is not a number, or overflows 64 bits, leaves the name unnumbered. The group is a view into
// `name` and must not outlive it.
SegmentKey segment_key(std::string_view name) {
  const std::string_view stem = strip_jsonl(name);
  const std::size_t cut = stem.rfind('_');
  if (cut != std::string_view::npos) {
    if (auto n = parse_unsigned<std::uint64_t>(stem.substr(cut + 1))) {
      return SegmentKey{stem.substr(0, cut + 1), true, *n};
    }
  }
  return SegmentKey{stem, false, 0};
}

// The six members in declared order; the only place their keys are spelled.
constexpr std::array<std::string_view, 6> kMemberKeys = {"operation", "key", "data",
                                                         "checksum",  "id",  "timestamp"};

// The order has to match kMemberKeys, because deserialize uses one index for both arrays. The
// pointers are good only while `e` stays where it is.
std::array<std::string*, 6> members_of(WalEntry& e) {
  return {&e.operation, &e.key, &e.data, &e.checksum, &e.id, &e.timestamp};
}

}  // namespace

// One clock reading feeds both fields, so the milliseconds in an entry's id and its timestamp
// describe the same instant.
EntryStamp EntryStamp::now() {
  const timeutil::SysNanos now = timeutil::now();
  return EntryStamp{timeutil::unix_ms(now), timeutil::format_rfc3339(now)};
}

WalEntry WalEntry::create(std::string operation, std::string key, std::string data) {
  return create(std::move(operation), std::move(key), std::move(data), EntryStamp::now());
}

WalEntry WalEntry::create(std::string operation, std::string key, std::string data,
                          const EntryStamp& stamp) {
  WalEntry entry;
  // The checksum has to be taken before `data` is moved into the entry below.
  entry.checksum = entry_checksum(data);
  entry.operation = std::move(operation);
  entry.key = std::move(key);
  entry.data = std::move(data);
  entry.id = fmt::format("wal_{}_{}", stamp.unix_ms, random_id_suffix());
  entry.timestamp = stamp.timestamp;
  return entry;
}

void WalEntry::write_compact(std::string& out) const {
  json::ObjectWriter w(out, json::Style::compact());
  w.member(kMemberKeys[0], operation);
  w.member(kMemberKeys[1], key);
  w.member(kMemberKeys[2], data);
  w.member(kMemberKeys[3], checksum);
  w.member(kMemberKeys[4], id);
  w.member(kMemberKeys[5], timestamp);
  w.close();
}

// Writes the same six members as create followed by write_compact, straight from the views,
// without first copying the strings into a WalEntry. The id suffix is drawn anew on each call.
void write_entry(std::string& out, std::string_view operation, std::string_view key,
                 std::string_view data, const EntryStamp& stamp) {
  json::ObjectWriter w(out, json::Style::compact());
  w.member(kMemberKeys[0], operation);
  w.member(kMemberKeys[1], key);
  w.member(kMemberKeys[2], data);
  w.member(kMemberKeys[3], entry_checksum(data));
  w.member(kMemberKeys[4], fmt::format("wal_{}_{}", stamp.unix_ms, random_id_suffix()));
  w.member(kMemberKeys[5], stamp.timestamp);
  w.close();
}

std::string WalEntry::serialize_compact() const {
  std::string out;
  // The 128 bytes are headroom for keys, quotes and the short members. Escaping can still make the
  // text longer, in which case the string simply grows.
  out.reserve(128 + operation.size() + key.size() + data.size());
  write_compact(out);
  return out;
}

std::string WalEntry::serialize() const { return serialize_compact(); }

// Accepts an entry either as an object with named members or as an array of six strings in
// declared order. The first problem found ends the parse with an error carrying its position, so a
// partly filled entry is never returned.
Result<WalEntry> WalEntry::deserialize(std::string_view line) {
  Result<json::Node> parsed = json::parse_ordered(line);
  if (!parsed) return fail(std::move(parsed.error()));
  const json::Node& node = *parsed;
  WalEntry entry;
  const std::array<std::string*, 6> fields = members_of(entry);

  if (node.kind == json::Node::Kind::kArray) {
    if (node.elements.size() != fields.size()) {
      return fail("invalid length {}, expected struct WalEntry with 6 elements{}",
                  node.elements.size(), json::position_text(node.pos));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const json::Node& element = node.elements[i];
      if (element.kind != json::Node::Kind::kString) {
        return fail("invalid type for element {}, expected a string{}", i,
                    json::position_text(element.pos));
      }
      *fields[i] = element.text;
    }
    return entry;
  }
  if (node.kind != json::Node::Kind::kObject) {
    return fail("invalid type, expected struct WalEntry{}", json::position_text(node.pos));
  }

  std::array<bool, 6> seen{};
  for (const json::Member& member : node.members) {
    const auto it = std::find(kMemberKeys.begin(), kMemberKeys.end(), member.key);
    // Unknown members are skipped whatever their type, so a line with additional keys still loads.
    if (it == kMemberKeys.end()) continue;
    const std::size_t i = static_cast<std::size_t>(it - kMemberKeys.begin());
    if (seen[i]) return fail("duplicate field `{}`{}", member.key, json::position_text(member.pos));
    if (member.value.kind != json::Node::Kind::kString) {
      return fail("invalid type for field `{}`, expected a string{}", member.key,
                  json::position_text(member.value.pos));
    }
    seen[i] = true;
    *fields[i] = member.value.text;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Names the first absent key in declared order. A member that is present but holds an empty
    // string counts as seen.
    if (!seen[i])
      return fail("missing field `{}`{}", kMemberKeys[i], json::position_text(node.end));
  }
  return entry;
}

// Hashes code points, not bytes: each step multiplies by 31 and adds the next one, wrapping at 32
// bits. For "ab" that is 97 * 31 + 98 = 3105, written as "00000c21"; empty data gives "00000000".
// Changing the steps would make new checksums differ from those already stored in segments.
std::string entry_checksum(std::string_view data) {
  std::uint32_t h = 0;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const auto byte = static_cast<unsigned char>(data[pos]);
    char32_t c = byte;
    if (byte < 0x80) {
      ++pos;  // JSON text is mostly ASCII; decode only the rest
    } else if (auto cp = text::decode_utf8(data, pos)) {
      c = *cp;
    } else {
      // A byte that does not decode counts as U+FFFD, and stepping past it keeps the loop moving.
      c = 0xFFFD;
      ++pos;
    }
    h = h * 31u + static_cast<std::uint32_t>(c);
  }
  return fmt::format("{:08x}", h);
}

std::string segment_day_prefix(timeutil::SysNanos now) {
  return fmt::format("{}{}_", kSegmentStart, timeutil::day_stamp(now));
}

// The width of two is a minimum, so 7 becomes "07" while 100 keeps three digits. From there on
// plain text order no longer follows the numbers, which is why segments are compared through
// segment_order_less.
std::string segment_file_name(std::string_view day_prefix, std::uint64_t n) {
  return fmt::format("{}_{:02}{}", day_prefix, n, kSegmentEnd);
}

// Reads the digits after the last "_", so "a_07.jsonl" gives 7; a stem without "_" is tried as a
// whole. Values above 4294967295 give nullopt.
std::optional<std::uint32_t> segment_number(std::string_view name) {
  const std::string_view stem = strip_jsonl(name);
  const std::size_t cut = stem.rfind('_');
  const std::string_view digits = cut == std::string_view::npos ? stem : stem.substr(cut + 1);
  return parse_unsigned<std::uint32_t>(digits);
}

// Reading and clearing both select files by this test, so a change here alters what is replayed
// and what is deleted together.
bool is_segment_file(std::string_view name) {
  return name.starts_with(kSegmentStart) && name.ends_with(kSegmentEnd);
}

// The full name is the last tie-breaker: "a_1.jsonl" and "a_01.jsonl" have equal keys, yet still
// get a fixed order.
bool segment_order_less(std::string_view a, std::string_view b) {
  const SegmentKey ka = segment_key(a);
  const SegmentKey kb = segment_key(b);
  return std::tie(ka.group, ka.numbered, ka.number, a) <
         std::tie(kb.group, kb.numbered, kb.number, b);
}

void sort_segments(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return segment_order_less(a, b); });
}

WalSegmentCache& WalSegmentCache::instance() {
  static WalSegmentCache cache;
  return cache;
}

// Hands out a copy, so the caller can go on using it after the lock is released, even across a
// co_await.
std::optional<WalSegmentCache::Entry> WalSegmentCache::find(const std::string& wal_dir) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(wal_dir);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void WalSegmentCache::put(const std::string& wal_dir, Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(wal_dir, std::move(entry));
}

namespace {

// The names of `dir` that `keep` accepts. A directory that cannot be opened lists as empty; a
// failure while reading an opened listing is the system's message.
template <class Keep>
Result<std::vector<std::string>> list_names(const stdfs::path& dir, Keep keep) {
  std::vector<std::string> names;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (const stdfs::directory_iterator end; it != end;) {
    std::string name = it->path().filename().string();
    if (keep(name)) names.push_back(std::move(name));
    // Advancing with an error code turns a failed read into a returned message; the plain ++ of a
    // range-for would throw instead.
    it.increment(ec);
    if (ec) return fail("{}", ec.message());
  }
  return names;
}

// Size from the metadata, or nullopt when it cannot be read.
std::optional<std::uint64_t> file_size_of(const stdfs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = stdfs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// A segment out of reach fails the read: taken for an empty one, its entries would never be
// replayed and the clearing after the replay would delete them.
Result<WalReadResult> read_entries_blocking(const stdfs::path& wal_dir) {
  Result<std::vector<std::string>> names = twig::list_names(wal_dir);
  if (!names) return fail(std::move(names.error()));
  std::erase_if(*names, [](const std::string& name) { return !is_segment_file(name); });
  sort_segments(*names);

  WalReadResult result;
  for (std::string& name : *names) {
    Result<std::optional<std::string>> text = twig::read_file(wal_dir / name);
    if (!text) return fail(std::move(text.error()));
    // Such a file goes into neither the clean nor the damaged list.
    if (!*text) continue;  // gone since the listing: nothing left to replay
    // Text that is not valid UTF-8 condemns the whole file: none of its lines is parsed, and
    // bad_lines does not rise.
    if (!text::is_valid_utf8(**text)) {
      result.damaged_files.push_back(std::move(name));
      continue;
    }
    bool damaged = false;
    for (std::string_view line : twig::split_lines(**text)) {
      if (line.empty()) continue;
      Result<WalEntry> entry = WalEntry::deserialize(line);
      // A bad line marks the file as damaged but the lines around it still count. With three lines
      // and the second broken, entry_count rises by 2, bad_lines by 1, and the file lands in
      // damaged_files.
      if (!entry) {
        ++result.bad_lines;
        damaged = true;
        continue;
      }
      // The name is copied for each entry and may be moved only once the loop is over. A file
      // without entries, such as an empty one, ends up in clean_files.
      result.entries.emplace_back(name, std::move(*entry));
      ++result.entry_count;
    }
    (damaged ? result.damaged_files : result.clean_files).push_back(std::move(name));
  }
  return result;
}

// Holds only the pointer, so the text must stay alive for as long as it is set. Null means that
// clearing works normally.
std::atomic<const char*> g_clear_segments_fault{nullptr};

Result<std::uint64_t> clear_segments_blocking(const stdfs::path& wal_dir) {
  // Checked before the directory is listed, so an injected fault leaves the files untouched.
  if (const char* fault = g_clear_segments_fault.load(std::memory_order_acquire)) {
    return fail("{}", fault);
  }
  Result<std::vector<std::string>> names = list_names(wal_dir, is_segment_file);
  if (!names) return fail(std::move(names.error()));
  std::uint64_t removed = 0;
  for (const std::string& name : *names) {
    std::error_code ec;
    // Counts only files that this call really removed. One that is already gone or cannot be
    // deleted is passed over, and the rest are still tried, so the result can be lower than the
    // number of names listed.
    if (stdfs::remove(wal_dir / name, ec) && !ec) ++removed;
  }
  return removed;
}

}  // namespace

// Five bytes become ten lowercase hex digits, which keep ids apart when entries share a
// millisecond.
std::string random_id_suffix() {
  const auto bytes = fs::temp_suffix_bytes();
  return fs::encode_hex_lower(std::span(bytes.data(), 5));
}

asio::awaitable<Status> append_entry(stdfs::path wal_dir, std::string operation, std::string key,
                                     std::string data) {
  // The entry is stamped before the segment is resolved, and resolving reads the clock again, so
  // an append around a day change can put an entry into the following day's segment.
  const WalEntry entry = WalEntry::create(std::move(operation), std::move(key), std::move(data));
  Result<stdfs::path> path = co_await resolve_segment_path(std::move(wal_dir));
  if (!path) co_return fail(std::move(path.error()));
  std::string line;
  line.reserve(128);
  entry.write_compact(line);
  // The line feed travels in the same append as the entry, since readers split segments into
  // entries at line ends.
  line.push_back('\n');
  Status appended = co_await fs::append_file_fsync(std::move(*path), std::move(line),
                                                   fs::should_sync(fs::Durability::kLog));
  co_return appended;
}

asio::awaitable<Result<stdfs::path>> resolve_segment_path(stdfs::path wal_dir) {
  const timeutil::SysNanos now = timeutil::now();
  Result<stdfs::path> path = co_await resolve_segment_path(std::move(wal_dir), now);
  co_return path;
}

// Chooses a name without creating the file. A recent cache entry answers at once, an older one
// costs a size lookup, and a missing one or one from another day leads to a full listing. The
// directory is ensured on every call, cache hit or not.
asio::awaitable<Result<stdfs::path>> resolve_segment_path(stdfs::path wal_dir,
                                                          timeutil::SysNanos now) {
  Status made = co_await fs::ensure_dir(wal_dir);
  if (!made) co_return fail(std::move(made.error()));

  const std::string prefix = segment_day_prefix(now);
  const std::string cache_key = wal_dir.string();
  WalSegmentCache& cache = WalSegmentCache::instance();
  auto& perf = perf::registry();

  if (std::optional<WalSegmentCache::Entry> cached = cache.find(cache_key);
      cached && cached->segment_name.starts_with(prefix)) {
    const auto since = SteadyClock::now() - cached->checked_at;
    const std::uint64_t since_ms =
        since.count() > 0
            ? static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(since).count())
            : 0;
    // Within the interval the size is not looked at, so a segment can grow past the limit until
    // the next check. With an interval of 0 every call measures.
    if (since_ms < envcfg::wal_rotate_check_ms()) {
      perf.hits.fetch_add(1, std::memory_order_relaxed);
      co_return wal_dir / cached->segment_name;
    }
    // Size check: the cached segment goes on until it has reached the limit.
    std::string name = std::move(cached->segment_name);
    const std::uint64_t number = segment_number(name).value_or(0);
    // A cached name may belong to a file that does not exist yet or has been cleared; it counts as
    // 0 bytes, so the name stays in use as long as the limit is above 0. The closure owns its path
    // because it runs through run_blocking.
    auto measure = [current = wal_dir / name] { return file_size_of(current).value_or(0); };
    const std::uint64_t size = co_await rt::run_blocking(std::move(measure));
    // Reaching the limit exactly is enough to rotate: at a limit of 100 bytes, a segment of 100
    // moves on to the next number and one of 99 stays.
    if (size >= envcfg::wal_max_bytes()) name = segment_file_name(prefix, number + 1);
    // Stored even when the name is unchanged, because the new check time starts the next interval.
    cache.put(cache_key, {name, SteadyClock::now()});
    co_return wal_dir / name;
  }

  // Full resolution: the first append of the day for this directory, or after a restart.
  perf.misses.fetch_add(1, std::memory_order_relaxed);
  const auto started = SteadyClock::now();
  struct Newest {
    std::string name;
    std::optional<std::uint64_t> size;
  };
  // The captured references point into this coroutine's frame, so the lambda has to finish before
  // the coroutine moves on, which awaiting it below ensures.
  auto list_newest = [&wal_dir, &prefix]() -> Result<std::optional<Newest>> {
    Result<std::vector<std::string>> names = list_names(wal_dir, [&](std::string_view n) {
      return n.starts_with(prefix) && n.ends_with(kSegmentEnd);
    });
    if (!names) return fail(std::move(names.error()));
    if (names->empty()) return std::optional<Newest>();
    auto newest = std::max_element(
        names->begin(), names->end(),
        [](const std::string& a, const std::string& b) { return segment_order_less(a, b); });
    return std::optional<Newest>(Newest{*newest, file_size_of(wal_dir / *newest)});
  };
  Result<std::optional<Newest>> listed = co_await rt::run_blocking(std::move(list_newest));
  if (!listed) co_return fail(std::move(listed.error()));

  // No segment carries this day's prefix yet, so numbering starts at 0.
  if (!listed->has_value()) {
    std::string name = segment_file_name(prefix, 0);
    cache.put(cache_key, {name, SteadyClock::now()});
    co_return wal_dir / name;
  }
  Newest& newest = **listed;
  // With the size unknown the newest segment is used for this call but not cached, so the next
  // call lists the directory again and gets another chance to measure it.
  if (!newest.size) {
    perf.wal_resolve_full.record(perf::elapsed_micros(started));
    co_return wal_dir / newest.name;
  }
  if (*newest.size < envcfg::wal_max_bytes()) {
    cache.put(cache_key, {newest.name, SteadyClock::now()});
    perf.wal_resolve_full.record(perf::elapsed_micros(started));
    co_return wal_dir / newest.name;
  }
  // The newest segment is full, so the next number is taken: after 7 comes 8.
  std::string name =
      segment_file_name(prefix, std::uint64_t{segment_number(newest.name).value_or(0)} + 1);
  cache.put(cache_key, {name, SteadyClock::now()});
  co_return wal_dir / name;
}

asio::awaitable<Result<WalReadResult>> read_entries(stdfs::path wal_dir) {
  // The path is moved into the closure so that the blocking work has its own copy to read from.
  auto read = [wal_dir = std::move(wal_dir)] { return read_entries_blocking(wal_dir); };
  Result<WalReadResult> result = co_await rt::run_blocking(std::move(read));
  co_return result;
}

asio::awaitable<Result<std::uint64_t>> clear_segments(stdfs::path wal_dir) {
  auto clear = [wal_dir = std::move(wal_dir)] { return clear_segments_blocking(wal_dir); };
  Result<std::uint64_t> removed = co_await rt::run_blocking(std::move(clear));
  co_return removed;
}

namespace detail {

// Returns the text that was set before, so nested scopes can put it back in reverse order. The
// exchange pairs with the acquire load in clear_segments_blocking, so a thread that sees the
// pointer also sees the text behind it.
const char* set_clear_segments_fault(const char* text) noexcept {
  return g_clear_segments_fault.exchange(text, std::memory_order_acq_rel);
}

}  // namespace detail

}  // namespace velk::wal
