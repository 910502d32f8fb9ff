#include "tenant/load.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/agent_store.hpp"
#include "base/json.hpp"
#include "base/json_members.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "envcfg/envcfg.hpp"
#include "fs/fs.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "perf/histogram.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "search/full/index.hpp"
#include "search/text/text.hpp"
#include "search/window/index.hpp"
#include "state/tenant_state.hpp"
#include "storage/load.hpp"
#include "tenant/import_swap.hpp"
#include "tenant/reconcile.hpp"
#include "tenant/replay.hpp"
#include "tenant/window.hpp"
#include "twig/twig.hpp"
#include "wal/wal.hpp"

namespace velk::tenant {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using reconcile::TwigCounts;

constexpr auto logger = &velk::log::logger<"velk_core::tenant">;

// ---- Blocking-pool jobs ----------------------------------------------------------------------

// Every step of the load tells a directory or file that is not there (nothing to load) from one
// that is out of reach: the second fails the load with twig::list_names' or twig::read_file's
// text. Taken for the first, descriptors exhausted for a moment would load a core as empty, and
// the next write would take a position that is already stored.

// The entries of the twig directory whose name ends with ".tmp".
Result<std::vector<stdfs::path>> list_twig_temp_files(const stdfs::path& twigs_dir) {
  Result<std::vector<std::string>> names = twig::list_names(twigs_dir);
  if (!names) return fail(std::move(names.error()));
  std::vector<stdfs::path> found;
  for (const std::string& name : *names) {
    if (name.ends_with(fs::kTempSuffix)) found.push_back(twigs_dir / name);
  }
  return found;
}

// The valid twig files of the directory in ascending name order.
Result<std::vector<std::string>> sorted_twig_names(const stdfs::path& twigs_dir) {
  Result<std::vector<std::string>> names = twig::list_names(twigs_dir);
  if (!names) return fail(std::move(names.error()));
  std::erase_if(*names, [](const std::string& name) { return !twig::is_twig_file(name); });
  std::sort(names->begin(), names->end());
  return names;
}

// A twig file's text into `text`, whose room the next file reuses; false for one that is gone or
// not UTF-8, which every step passes over.
Result<bool> read_twig_text(const stdfs::path& path, std::string& text) {
  Result<bool> found = twig::read_file_into(path, text);
  if (!found) return fail(std::move(found.error()));
  return *found && text::is_valid_utf8(text);
}

// Where one window record was read from: its file's twig id and its line index counting every
// line of the file, which is how a twig position addresses a line (twig::read_entry_at).
struct LineSource {
  std::optional<std::uint64_t> twig_id;
  std::uint64_t line = 0;
  std::string entry_hash;
};

// The sources of the records storage::load_message_states(twigs_dir, limit) returns, in the same
// order: the same walk (newest file first, its last usable non-blank lines, a line that does not
// parse not replaced), keeping where each line lies. Only run when some record lacks a position.
Result<std::vector<LineSource>> window_line_sources(const stdfs::path& twigs_dir,
                                                    std::uint64_t limit) {
  Result<std::vector<std::string>> names = sorted_twig_names(twigs_dir);
  if (!names) return fail(std::move(names.error()));
  std::vector<LineSource> newest_first;
  std::string text;
  for (auto name = names->rbegin(); name != names->rend() && newest_first.size() < limit; ++name) {
    Result<bool> read = read_twig_text(twigs_dir / *name, text);
    if (!read) return fail(std::move(read.error()));
    if (!*read) continue;
    const std::vector<std::string_view> lines = twig::split_lines(text);
    std::vector<std::size_t> nonblank;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The blank-line rule of the window read itself.
      if (!twig::collect_lines(lines[i]).empty()) nonblank.push_back(i);
    }
    const std::uint64_t missing = limit - newest_first.size();
    const std::size_t first = nonblank.size() > missing ? nonblank.size() - missing : 0;
    for (std::size_t k = nonblank.size(); k > first; --k) {
      const std::size_t line = nonblank[k - 1];
      Result<json::Value> value = json::parse(lines[line]);
      if (!value) continue;
      LineSource source{twig::twig_id_from_name(*name), line, {}};
      if (value->is_object()) {
        const auto hash = value->find("entryHash");
        if (hash != value->end() && hash->is_string()) source.entry_hash = hash->get<std::string>();
      }
      newest_first.push_back(std::move(source));
      if (newest_first.size() >= limit) break;
    }
  }
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

// The last byte of the file at `path`; nullopt when the file is empty or gone. Fails with
// twig::read_file's text when the file cannot be opened or read, a directory included.
Result<std::optional<char>> last_byte(const stdfs::path& path) {
  const auto failed = [&path](int error) {
    return fail("read {}: {}", path.string(), std::system_category().message(error));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<char>();
    return failed(errno);
  }
  std::optional<char> result;
  int error = 0;
  struct stat st {};
  char c = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (st.st_size > 0) {
    ssize_t n = 0;
    do {
      n = ::pread(fd, &c, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) error = errno;
    if (n == 1) result = c;
  }
  ::close(fd);
  if (error != 0) return failed(error);
  return result;
}

bool append_line_feed(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = 0;
  do {
    n = ::write(fd, "\n", 1);
  } while (n < 0 && errno == EINTR);
  const bool closed = ::close(fd) == 0;
  return n == 1 && closed;
}

bool truncate_to(const stdfs::path& path, std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool cut = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  const bool closed = ::close(fd) == 0;
  return cut && closed;
}

struct TailRepair {
  reconcile::TailPlan plan;  // action kNone: nothing was repaired
};

// Repairs the newest twig file whose last line lacks its line feed: one file at most. Files that
// end with a line feed are judged by their last byte alone, so a healthy core is not read whole.
// A file that cannot be read fails the repair; one that cannot be repaired is passed over.
Result<TailRepair> repair_torn_tail(const stdfs::path& twigs_dir) {
  Result<std::vector<std::string>> names = sorted_twig_names(twigs_dir);
  if (!names) return fail(std::move(names.error()));
  for (auto name = names->rbegin(); name != names->rend(); ++name) {
    const stdfs::path path = twigs_dir / *name;
    Result<std::optional<char>> last = last_byte(path);
    if (!last) return fail(std::move(last.error()));
    if (!*last || **last == '\n') continue;
    Result<std::optional<std::string>> bytes = twig::read_file(path);
    if (!bytes) return fail(std::move(bytes.error()));
    if (!*bytes) continue;
    const reconcile::TailPlan plan = reconcile::plan_tail_repair(**bytes);
    bool done = false;
    if (plan.action == reconcile::TailAction::kAlign) {
      done = append_line_feed(path);
    } else if (plan.action == reconcile::TailAction::kTruncate) {
      done = truncate_to(path, plan.keep_bytes);
    }
    if (done) return TailRepair{plan};
  }
  return TailRepair{};
}

// What the count pass learns from every twig line besides R, P and T, for a core whose window
// holds only the newest lines: where each entry lies, so that the WAL replay finds every message
// it names, and how many lines each session has, so that a session counts every message of its
// own and not only those in the window.
struct CountPass {
  TwigCounts counts;
  std::unordered_map<std::string, std::uint64_t> parseable_by_name;  // by twig file name
  reconcile::SessionLineCounts lines_by_session;
  // Room for one file's entries, kept from file to file.
  std::vector<std::pair<Digest, TwigPosition>> digests;
};

// The members of a twig line the count pass reads, taken as the line is read, without a value
// of the line being built: of a repeated key the last occurrence counts, as in parse(), and one
// of another type stands for a missing member. The content is tested as it goes by, since its
// text lasts only for the call; what a line that then fails to parse left here is never read.
class CountLineSink final : public json::MemberSink {
 public:
  void reset() {
    tokenizable = false;
    has_entry_hash = false;
    has_session_id = false;
    twig_id.reset();
    twig_pos.reset();
  }

  void member(std::string_view key, const json::MemberValue& value) override {
    using namespace std::string_view_literals;
    const bool is_text = value.kind == json::Node::Kind::kString;
    if (key == "content"sv) {
      tokenizable = is_text && search::text::yields_tokens(value.text);
    } else if (key == "entryHash"sv) {
      has_entry_hash = is_text;
      if (is_text) entry_hash.assign(value.text);
    } else if (key == "sessionId"sv) {
      has_session_id = is_text;
      if (is_text) session_id.assign(value.text);
    } else if (key == "twigId"sv) {
      twig_id = whole_number(value);
    } else if (key == "twigPos"sv) {
      twig_pos = whole_number(value);
    }
  }

  bool tokenizable = false;
  bool has_entry_hash = false;
  bool has_session_id = false;
  // Kept between lines, so that their room is allocated once.
  std::string entry_hash;
  std::string session_id;
  std::optional<std::uint64_t> twig_id;
  std::optional<std::uint64_t> twig_pos;

 private:
  // The reader makes integers signed only when they are negative, so only an unsigned one is a
  // non-negative integer.
  static std::optional<std::uint64_t> whole_number(const json::MemberValue& value) {
    if (value.kind == json::Node::Kind::kUnsigned) return value.unsigned_integer;
    return std::nullopt;
  }
};

// Where a twig line lies: its own twigId and twigPos, unless it has none or claims the very first
// place from anywhere else (a line written without a position), then the file and line it was
// read from, as the orphan placement of the window does.
TwigPosition line_position(const CountLineSink& line, std::optional<std::uint64_t> file_twig,
                           std::uint64_t line_index) {
  const std::optional<std::uint64_t> twig_id = line.twig_id;
  const std::optional<std::uint64_t> twig_pos = line.twig_pos;
  const bool at_start_of_core = file_twig.value_or(0) == 0 && line_index == 0;
  if (!twig_id || !twig_pos || !file_twig ||
      (*twig_id == 0 && *twig_pos == 0 && !at_start_of_core)) {
    return TwigPosition{file_twig.value_or(0), line_index};
  }
  return TwigPosition{*twig_id, *twig_pos};
}

void count_session_line(reconcile::SessionLineCounts& lines, std::string_view session_id) {
  auto found = lines.find(session_id);
  if (found == lines.end()) found = lines.emplace(std::string(session_id), 0).first;
  ++found->second;
}

// What the window read learnt of one of the lines it parsed, in window order.
struct WindowLineFacts {
  std::string_view session_id;  // the window message's own text, which outlives the count pass
  bool tokenizable = false;
  // Whether the facts stand for the line: its record has a sessionId and an entryHash that are
  // not empty, so the line is an object whose members of those names are texts, and the entry is
  // in the position table already. A record with an empty one could come from a line without
  // the member, so that line is parsed again.
  bool complete = false;
};

// The last `lines` non-blank lines of one file, every one of which the window read parsed:
// `facts[0]` is the first of them. `whole` when they are all the file's non-blank lines.
struct WindowCover {
  const WindowLineFacts* facts = nullptr;
  std::uint64_t lines = 0;
  bool whole = false;
};

using WindowCovers = std::unordered_map<std::string, WindowCover>;  // by twig file name

// The files whose window lines all parsed, each with the facts of its lines. `facts` are in the
// order of `records`, which storage::load_newest_messages gave with `files`.
WindowCovers window_covers(const std::vector<storage::NewestFileRead>& files,
                           const std::vector<WindowLineFacts>& facts) {
  WindowCovers covers;
  std::uint64_t end = facts.size();
  for (const storage::NewestFileRead& file : files) {
    if (file.records > end) return {};
    end -= file.records;
    if (file.lines == file.records && file.lines > 0) {
      covers.emplace(file.name, WindowCover{facts.data() + end, file.lines, file.whole});
    }
  }
  return covers;
}

// A line the window read parsed, counted from what it learnt, as count_twig_text counts it
// otherwise. Its entry is in the position table already.
void count_window_line(const WindowLineFacts& facts, CountPass& pass, std::uint64_t& parseable) {
  ++pass.counts.parseable;
  ++parseable;
  if (facts.tokenizable) ++pass.counts.tokenizable;
  count_session_line(pass.lines_by_session, facts.session_id);
}

// Whether the window read took the file whole and has complete facts of every line of it, so
// that count_covered_file counts it without reading it again.
bool covers_whole_file(WindowCover cover) {
  const std::span<const WindowLineFacts> facts(cover.facts, cover.lines);
  return cover.whole && std::all_of(facts.begin(), facts.end(),
                                    [](const WindowLineFacts& f) { return f.complete; });
}

void count_covered_file(WindowCover cover, CountPass& pass, std::uint64_t& parseable) {
  pass.counts.raw += cover.lines;
  for (const WindowLineFacts& f : std::span<const WindowLineFacts>(cover.facts, cover.lines)) {
    count_window_line(f, pass, parseable);
  }
}

// One twig file into the pass: the line counts of search::full::count_text_lines (blank by
// text::trim, parseable as one JSON value, tokenizable content), and, for each object line, its
// entry's position (entries already in `positions`, the window's, keep theirs) and its session.
// Each line is parsed once, and what it adds beyond the counts costs no allocation of its own; a
// line `cover` has complete facts of is not parsed at all.
void count_twig_text(std::string_view text, std::optional<std::uint64_t> file_twig,
                     WindowCover cover, EntryPositionTable& positions, CountPass& pass,
                     std::uint64_t& parseable) {
  const std::vector<std::string_view> lines = twig::split_lines(text);
  // Non-blank lines from the current one to the end of the file, while some are covered.
  std::uint64_t remaining = 0;
  if (cover.lines > 0) {
    for (std::string_view l : lines) remaining += text::trim(l).empty() ? 0 : 1;
    if (remaining < cover.lines) cover = WindowCover{};  // not the file the window read
  }
  CountLineSink line;
  // The file's hex entry hashes go to the table together, which fetches its memory ahead; the
  // others, a key space of their own, as they come.
  std::vector<std::pair<Digest, TwigPosition>>& digests = pass.digests;
  digests.clear();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (text::trim(lines[i]).empty()) continue;
    ++pass.counts.raw;
    if (cover.lines > 0 && remaining-- <= cover.lines) {
      const WindowLineFacts& facts = cover.facts[cover.lines - (remaining + 1)];
      if (facts.complete) {
        count_window_line(facts, pass, parseable);
        continue;
      }
    }
    line.reset();
    Result<bool> object = json::read_members(lines[i], line);
    if (!object) continue;
    ++pass.counts.parseable;
    ++parseable;
    if (!*object) continue;
    if (line.tokenizable) ++pass.counts.tokenizable;
    if (line.has_entry_hash) {
      if (std::optional<Digest> digest = digest_from_hex(line.entry_hash)) {
        digests.emplace_back(*digest, line_position(line, file_twig, i));
      } else {
        positions.insert_if_absent(line.entry_hash, line_position(line, file_twig, i));
      }
    }
    if (line.has_session_id) count_session_line(pass.lines_by_session, line.session_id);
  }
  positions.insert_absent(digests);
}

// The counts heal the confirmed count, so a file out of reach fails the pass instead of counting
// as a file without lines. Files in name order, so that of two lines with one entry hash outside
// the window the older one is recorded, whatever the directory order.
Result<CountPass> count_twig_files(const stdfs::path& twigs_dir, const WindowCovers& covers,
                                   EntryPositionTable& positions) {
  Result<std::vector<stdfs::path>> files = search::full::list_twig_files_checked(twigs_dir);
  if (!files) return fail(std::move(files.error()));
  std::sort(files->begin(), files->end());
  positions.reserve(files->size() * twig::kTwigCapacity);
  CountPass pass;
  std::string text;
  for (const stdfs::path& file : *files) {
    const std::string name = file.filename().string();
    const auto found = covers.find(name);
    const WindowCover cover = found == covers.end() ? WindowCover{} : found->second;
    // The files cannot change while the core loads, so a file the window read took whole and
    // parsed line by line is counted from that read.
    if (covers_whole_file(cover)) {
      count_covered_file(cover, pass, pass.parseable_by_name[name]);
      continue;
    }
    Result<bool> read = read_twig_text(file, text);
    if (!read) return fail(std::move(read.error()));
    if (!*read) continue;
    count_twig_text(text, twig::twig_id_from_name(name), cover, positions, pass,
                    pass.parseable_by_name[name]);
  }
  pass.digests = {};
  return pass;
}

// ---- Steps on the core -------------------------------------------------------------------------

// Step 4 of the directory preparation: the temporary files of the twig directory.
asio::awaitable<Status> recover_twig_temp_files(Core& core) {
  auto list = [dir = core.paths.twigs] { return list_twig_temp_files(dir); };
  Result<std::vector<stdfs::path>> temp_files = co_await rt::run_blocking(std::move(list));
  if (!temp_files) co_return fail(std::move(temp_files.error()));
  for (stdfs::path& path : *temp_files) {
    Result<bool> recovered = co_await fs::recover_tmp(std::move(path));
    if (!recovered) co_return fail(std::move(recovered.error()));
    ++core.load.twig_tmp_count;
  }
  co_return Status{};
}

// Only a promoted temporary file that is a whole state can stand for "state.json": one left by a
// write that failed part way would make every later load log a parse failure, and its bytes hold
// nothing that was acknowledged. Runs on the blocking pool.
fs::TempCheck whole_state_check(std::string core_id) {
  return [core_id = std::move(core_id)](const stdfs::path& temp) -> Result<bool> {
    Result<state::LoadedState> read = state::read_state_file(temp);
    if (!read) return fail(std::move(read.error()));
    if (read->state) return true;
    if (!read->damage.empty()) {
      logger()->warn("[tenant] Removing unusable temporary state file {} for {}: {}",
                     temp.filename().string(), core_id, read->damage);
    }
    return false;
  };
}

// The state file, when it can be read: a missing one leaves the fresh state silently, a damaged
// one with a warning; one out of reach fails the load.
asio::awaitable<Status> read_state(Core& core) {
  Result<state::LoadedState> loaded = co_await state::load_state(core.paths.root);
  if (!loaded) co_return fail(std::move(loaded.error()));
  if (!loaded->damage.empty()) {
    logger()->warn("[tenant] Failed to load state for {}: {}", core.id, loaded->damage);
    co_return Status{};
  }
  if (!loaded->state) co_return Status{};
  TenantState& state = *loaded->state;
  state.initialized = true;
  state.merkle_dirty =
      state.twig_merkle_cache.empty() || state.merkle_leaf_count < state.total_messages_on_disk;
  install_state(core, std::move(state));
  co_return Status{};
}

// Gives the window records without a usable position the place of the line they were read
// from. Their lines are already in the twig files, so nothing is appended: writing them again
// would store each such message twice. Returns how many were placed.
asio::awaitable<Result<std::uint64_t>> place_orphans(const Core& core,
                                                     std::vector<message::LoadedMessage>& records,
                                                     std::uint64_t limit) {
  std::vector<std::size_t> orphans;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (reconcile::is_orphan(i, records[i].twig_id, records[i].twig_pos)) orphans.push_back(i);
  }
  if (orphans.empty()) co_return 0;
  auto locate = [dir = core.paths.twigs, limit] { return window_line_sources(dir, limit); };
  Result<std::vector<LineSource>> located = co_await rt::run_blocking(std::move(locate));
  if (!located) co_return fail(std::move(located.error()));
  const std::vector<LineSource>& sources = *located;
  std::uint64_t placed = 0;
  for (std::size_t i : orphans) {
    // The files cannot change during the load, so the walk meets the same lines; the entry hash
    // guards against a record being paired with the wrong line all the same.
    if (sources.size() != records.size() || !sources[i].twig_id ||
        sources[i].entry_hash != records[i].entry_hash) {
      logger()->warn("[tenant] Orphan recovery could not find the twig line of window message #{}",
                     i);
      continue;
    }
    records[i].twig_id = sources[i].twig_id;
    records[i].twig_pos = sources[i].line;
    ++placed;
  }
  co_return placed;
}

void log_count_outcome(const Core& core, std::uint64_t confirmed, const TwigCounts& counts,
                       const reconcile::CountOutcome& outcome) {
  switch (outcome.heal) {
    case reconcile::CountHeal::kNone:
      break;
    case reconcile::CountHeal::kLostState:
      logger()->warn(
          "[tenant] R344-F3b state count healed for {}: state=0 → parseable twig lines {} (raw: "
          "{})",
          core.id, counts.parseable, counts.raw);
      break;
    case reconcile::CountHeal::kDownward:
      logger()->warn(
          "[tenant] R271 state count drift healed for {}: state={} → physical twig lines {} "
          "(tokenizable: {})",
          core.id, confirmed, counts.raw, counts.tokenizable);
      break;
    case reconcile::CountHeal::kUpward:
      logger()->warn(
          "[tenant] R357-W01 upward drift healed for {}: state={} → physical twig lines {} "
          "(unconfirmed materialized: {})",
          core.id, confirmed, counts.raw, outcome.unconfirmed_added);
      break;
  }
  if (outcome.log_conflict) {
    logger()->error(
        "[tenant] R358-W01 INTEGRITY CONFLICT for {}: confirmed state={} > parseable twig lines "
        "{} — integrity_degraded=true persisted, writes gated (503) until resolved",
        core.id, outcome.total, counts.parseable);
  }
}

void log_tail_repair(const Core& core, const reconcile::TailPlan& plan) {
  if (plan.action == reconcile::TailAction::kAlign) {
    logger()->warn(
        "[tenant] R358-W01 torn tail aligned (newline appended) for {}: line {} now parses; "
        "counted as unconfirmed",
        core.id, plan.line_number);
  } else if (plan.action == reconcile::TailAction::kTruncate) {
    logger()->warn(
        "[tenant] R358-W01 torn tail truncated for {}: removed {} bytes at line {} — line was "
        "UNCONFIRMED (no ACK); originals untouched, core fully verifiable",
        core.id, plan.tail_bytes, plan.line_number);
  }
}

// Each listed twig's count becomes its file's parseable lines; a twig whose file was not read
// keeps its count.
void recount_twig_meta(Core& core, const CountPass& pass) {
  for (TwigMeta& meta : core.state.twigs) {
    meta.file = twig::file_path(core.paths.twigs, meta.twig_id).string();
    const auto found = pass.parseable_by_name.find(twig::file_name(meta.twig_id));
    if (found != pass.parseable_by_name.end()) meta.count = found->second;
  }
}

// The lines the upward heal of the count reconciliation counted as unconfirmed materialized: the
// positions from the state file's confirmed count up to the healed total.
struct UpwardHeal {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t added = 0;  // what the heal added to unconfirmed_materialized
};

// Applies what the log still holds. `parseable` is the count of the twig pass: the twig files
// cannot change while the core loads, so it still holds for the check after the replay. A log
// that cannot be read fails the load: loaded without it, the core would lack changes that were
// acknowledged, and the next persist would make that loss permanent.
//
// A line of `upward` whose message the log holds was committed before the crash, only its state
// file was not written yet (a kill inside the persist debounce): it is taken back out of
// unconfirmed_materialized. The log holds a batch's entries in position order, so one cursor
// counts each line once.
asio::awaitable<Status> recover_wal(Core& core, std::uint64_t parseable, UpwardHeal upward) {
  Result<wal::WalReadResult> read = co_await wal::read_entries(core.paths.wal);
  if (!read) co_return fail(std::move(read.error()));
  if (read->bad_lines > 0) {
    core.load.torn_wal_tail = read->bad_lines;
    logger()->warn(
        "[tenant] R358: {} torn/unparseable WAL tail line(s) for {} — disclosed as tornWalTail "
        "(no unconfirmed materialization; lines had no ACK)",
        read->bad_lines, core.id);
  }
  if (!read->entries.empty()) {
    const std::uint64_t count = read->entries.size();
    logger()->info("[tenant] Replaying {} WAL entries for {}", count, core.id);
    perf::registry().wal_lines.fetch_add(count, std::memory_order_relaxed);
    std::uint64_t committed = 0;
    std::uint64_t cursor = upward.from;
    for (const auto& [file, entry] : read->entries) {
      const std::optional<std::uint64_t> position = replay_wal_entry(core, entry);
      if (position && *position >= cursor && *position < upward.to) {
        ++committed;
        cursor = *position + 1;
      }
    }
    committed = std::min(committed, upward.added);
    if (committed > 0) {
      core.state.unconfirmed_materialized -= committed;
      logger()->info(
          "[tenant] {} of the twig lines beyond the state file of {} are committed in the WAL: "
          "not unconfirmed",
          committed, core.id);
    }
    // The segments go only once the state that holds their effect is on disk; otherwise the
    // next load replays them again, which changes nothing that is already counted.
    Status persisted = co_await state::persist_state(core.paths.root, core.state.clone(),
                                                     fs::Durability::kLogHandover);
    if (persisted) {
      Result<std::uint64_t> cleared = co_await wal::clear_segments(core.paths.wal);
      if (!cleared) {
        logger()->warn("[tenant] WAL clear after replay failed for {}: {}", core.id,
                       cleared.error().text);
      }
    } else {
      logger()->warn(
          "[tenant] WAL replay state write failed for {}: {} — WAL segments kept for the next "
          "load",
          core.id, persisted.error().text);
    }
  }
  const reconcile::PostReplayOutcome check = reconcile::post_replay_check(
      parseable, core.state.total_messages_on_disk, core.state.integrity_degraded);
  if (check.log_conflict) {
    logger()->error(
        "[tenant] R358-W01 INTEGRITY CONFLICT (post-replay) for {}: confirmed state={} > "
        "parseable twig lines {} — integrity_degraded=true persisted, writes gated (503) until "
        "resolved",
        core.id, core.state.total_messages_on_disk, parseable);
  }
  core.state.integrity_degraded = check.integrity_degraded;
  if (check.state_dirty) core.state_dirty = true;
  co_return Status{};
}

// From the twig lines of every session, not only those in the window: after a crash inside the
// persist debounce the state file may lag behind by more messages than the window holds.
void heal_session_counts(Core& core, const CountPass& pass) {
  for (const reconcile::SessionHeal& heal :
       reconcile::session_count_heals(pass.lines_by_session, core.state.sessions)) {
    logger()->info("[tenant] R357-B02: session {} messageCount healed {} → {} (physical window)",
                   heal.session_id, heal.from, heal.to);
    if (SessionInfo* session = core.state.find_session(heal.session_id)) {
      session->message_count = heal.to;
    }
    core.state_dirty = true;
  }
}

}  // namespace

asio::awaitable<Result<CoreHandle>> load_core(stdfs::path data_dir, std::string core_id) {
  perf::PerfRegistry& perf = perf::registry();
  Core core(data_dir, std::move(core_id));

  // Before any directory is made: a committed import may have its new twigs still aside.
  Result<import_swap::Recovery> import_state = co_await import_swap::recover(core.paths.root);
  if (!import_state) co_return fail(std::move(import_state.error()));
  if (*import_state == import_swap::Recovery::kCompleted) {
    logger()->warn("[tenant] Completed an interrupted import for {}", core.id);
  } else if (*import_state == import_swap::Recovery::kDiscarded) {
    logger()->warn("[tenant] Removed the staging of an import that never committed for {}",
                   core.id);
  }

  for (const stdfs::path* dir :
       {&core.paths.root, &core.paths.wal, &core.paths.twigs, &core.paths.archive}) {
    Status made = co_await fs::ensure_dir(*dir);
    if (!made) co_return fail(std::move(made.error()));
  }
  Result<bool> state_temps =
      co_await fs::recover_tmp(core.paths.root / state::kStateFileName, whole_state_check(core.id));
  if (!state_temps) co_return fail(std::move(state_temps.error()));
  Result<bool> agents_temps =
      co_await fs::recover_tmp(core.paths.root / access::kAgentStoreFileName);
  if (!agents_temps) co_return fail(std::move(agents_temps.error()));
  Status twig_temps = co_await recover_twig_temp_files(core);
  if (!twig_temps) co_return fail(std::move(twig_temps.error()));

  const Clock::time_point total_start = Clock::now();
  Status state_read = co_await read_state(core);
  if (!state_read) co_return fail(std::move(state_read.error()));
  perf.state_read.record(perf::elapsed_micros(total_start));

  // The window: the newest records of the twig files.
  Clock::time_point phase = Clock::now();
  const std::uint64_t limit = envcfg::max_window_messages();
  Result<storage::NewestMessages> read =
      co_await storage::load_newest_messages(core.paths.twigs, limit);
  if (!read) co_return fail(std::move(read.error()));
  std::vector<message::LoadedMessage> records = std::move(read->records);
  const std::uint64_t records_read = records.size();
  perf.window_tail_read.record(perf::elapsed_micros(phase));

  Result<std::uint64_t> placed = co_await place_orphans(core, records, limit);
  if (!placed) co_return fail(std::move(placed.error()));
  const std::uint64_t orphans_placed = *placed;

  phase = Clock::now();
  std::vector<WindowMessage> messages;
  messages.reserve(records.size());
  // sourceId is not part of the window record: kept aside for the lookup table, with the place
  // of its message in `messages`, whose entry hash it is stored under.
  std::vector<std::pair<std::string, std::size_t>> source_ids;
  {
    const std::unordered_set<std::string_view> deleted(core.state.deleted_entries.begin(),
                                                       core.state.deleted_entries.end());
    const std::unordered_set<std::string_view> restricted(core.state.restricted_entries.begin(),
                                                          core.state.restricted_entries.end());
    for (message::LoadedMessage& record : records) {
      if (record.source_id) source_ids.emplace_back(std::move(*record.source_id), messages.size());
      messages.push_back(window_message_from(std::move(record), deleted, restricted));
    }
  }
  perf.lookup_build.record(perf::elapsed_micros(phase));
  const std::size_t first_loaded = core.messages.window->size();
  index_loaded_messages(core.messages, std::move(messages));
  core.messages.content_hashes.reserve(core.messages.window->size());
  std::vector<WindowLineFacts> window_facts;
  window_facts.reserve(core.messages.window->size());
  for (const WindowMessage& message : *core.messages.window) {
    core.messages.content_hashes.insert(message.content_hash);
    const bool tokenizable = search::text::yields_tokens(message.content);
    if (!tokenizable) ++core.messages.window_tokenless_count;
    window_facts.push_back(
        WindowLineFacts{.session_id = message.session_id,
                        .tokenizable = tokenizable,
                        .complete = !message.session_id.empty() && !message.entry_hash.empty()});
  }
  for (const auto& [source_id, index] : source_ids) {
    store_source_id(core.messages, source_id,
                    (*core.messages.window)[first_loaded + index].entry_hash);
  }
  if (orphans_placed > 0) {
    logger()->info("[tenant] Recovered {} orphan messages at their twig lines (nothing appended)",
                   orphans_placed);
  }

  // Twig reconciliation: the torn tail first, so that the counts see the repaired files.
  auto repair = [dir = core.paths.twigs] { return repair_torn_tail(dir); };
  Result<TailRepair> tail = co_await rt::run_blocking(std::move(repair));
  if (!tail) co_return fail(std::move(tail.error()));
  log_tail_repair(core, tail->plan);

  // The table goes to the blocking pool and back: the core is private to the load until it
  // returns, and the source ids already stored name the table's records, so it is kept, not
  // rebuilt.
  // The window's lines are counted from what its read learnt, unless the repair changed the
  // files since or the window is not made of exactly the records read.
  WindowCovers covers;
  if (tail->plan.action == reconcile::TailAction::kNone && window_facts.size() == records_read) {
    covers = window_covers(read->files, window_facts);
  }
  auto count = [dir = core.paths.twigs, covers = std::move(covers),
                positions = std::move(core.messages.entry_positions)]() mutable {
    Result<CountPass> pass = count_twig_files(dir, covers, positions);
    return std::make_pair(std::move(pass), std::move(positions));
  };
  auto [counted, positions] = co_await rt::run_blocking(std::move(count));
  core.messages.entry_positions = std::move(positions);
  if (!counted) co_return fail(std::move(counted.error()));
  const CountPass& pass = *counted;
  const std::uint64_t confirmed = core.state.total_messages_on_disk;
  const reconcile::CountOutcome outcome =
      reconcile::reconcile_counts(confirmed, pass.counts, core.state.integrity_degraded);
  log_count_outcome(core, confirmed, pass.counts, outcome);
  core.load.physical_total = pass.counts.raw;
  // Counted also for a fresh or lost state, so that a stale full index is never taken as
  // complete.
  core.messages.tokenizable_count = pass.counts.tokenizable;
  core.state.total_messages_on_disk = outcome.total;
  core.state.unconfirmed_materialized += outcome.unconfirmed_added;
  core.state.integrity_degraded = outcome.integrity_degraded;
  if (outcome.state_dirty) core.state_dirty = true;

  // The window's first absolute index follows the healed total, so that window document ids
  // agree with the twig files.
  const std::uint64_t window_len = core.messages.window->size();
  core.state.index_start_idx = core.state.total_messages_on_disk > window_len
                                   ? core.state.total_messages_on_disk - window_len
                                   : 0;
  for (std::uint64_t i = 0; i < window_len; ++i) {
    const WindowMessage& message = (*core.messages.window)[i];
    remember_pair_key(core.messages, message.session_id, message.timestamp,
                      core.state.index_start_idx + i);
  }

  const Clock::time_point normalize_start = Clock::now();
  recount_twig_meta(core, pass);
  trim_window(core);
  perf.twig_normalize.record(perf::elapsed_micros(normalize_start));

  const Clock::time_point replay_start = Clock::now();
  const UpwardHeal upward{
      .from = confirmed, .to = outcome.total, .added = outcome.unconfirmed_added};
  Status recovered = co_await recover_wal(core, pass.counts.parseable, upward);
  if (!recovered) co_return fail(std::move(recovered.error()));
  perf.wal_replay.record(perf::elapsed_micros(replay_start));
  perf.total.record(perf::elapsed_micros(total_start));

  heal_session_counts(core, pass);

  logger()->info("[tenant] Loaded {}: {} sessions, {} messages, {} lookup entries, {} dedup hashes",
                 core.id, core.state.sessions.size(), core.state.total_messages_on_disk,
                 core.messages.window->size(), core.messages.content_hashes.size());
  co_return make_core_handle(std::move(core));
}

}  // namespace velk::tenant
