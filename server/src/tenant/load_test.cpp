/*
 * Writes core directories by hand below a temporary directory, runs load_core on them and compares
 * the loaded core, its log lines and the files left behind with exact expectations. The helpers
 * derive content, hash and position of a message from its number, so that a test can work out
 * again what a fixture wrote. One load goes through load(), which captures the log and gives
 * load_into a fresh runtime; load_into copies the core into a plain Loaded, so that the checks run
 * after the runtime has gone. Several tests load one directory twice, since a load must also cope
 * with what the load before it repaired, replayed or failed to write. Environment values, process
 * limits and injected faults are scoped objects that have to be alive before load() is called.
 */
#include "tenant/load.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/testing.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"
#include "tenant/testing.hpp"
#include "twig/twig.hpp"
#include "wal/testing.hpp"
#include "wal/wal.hpp"

// The fixture table leaves most members of each case at their defaults, which g++ 12 reports for
// designated initialisers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velk::tenant {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::TempDir;

// The expected log lines spell this id out as "team_01" instead of building it from the constant,
// so changing it here alone makes their comparisons fail.
constexpr const char* kId = "team_01";
// One timestamp serves every message. It goes into each entry hash and into the pair key, so
// messages of one session differ in their hash only through their content, and all of them share a
// single pair key.
constexpr const char* kTs = "2024-05-01T12:00:00.000+00:00";
constexpr const char* kWalFile = "wal_20240501__00.jsonl";

// ---- Fixture files -------------------------------------------------------------------------

std::string content_of(std::uint64_t n) { return "note " + std::to_string(n) + " about gardens"; }

// The hash covers session, role, content and timestamp but not the position or the source id. A
// test can therefore name a message by hash_of(session, content_of(n)) wherever its line lies, and
// the same number in two sessions gives two different messages.
std::string hash_of(const std::string& session, const std::string& content) {
  return message::entry_hash(session, "user", content, kTs);
}

// Places message n as if the files were filled from message 0 on. Fixtures that begin
// twig_000001.jsonl with message 2048 count on a capacity of 2048: 2048 / 2048 is twig 1 and 2048
// % 2048 is position 0, and message 2050 gets position 2. A test that wants shorter files has to
// overwrite both members.
message::TwigLine twig_line(std::uint64_t n, const std::string& session,
                            const std::string& content) {
  message::TwigLine line;
  line.content = content;
  line.session_id = session;
  line.timestamp = kTs;
  line.type = "user";
  line.entry_hash = hash_of(session, content);
  line.source_id = "turn-" + std::to_string(n);
  line.twig_id = n / twig::kTwigCapacity;
  line.twig_pos = n % twig::kTwigCapacity;
  return line;
}

// Message n of session `session` as its twig line, with its line feed.
std::string line(std::uint64_t n, const std::string& session = "s1") {
  return twig_line(n, session, content_of(n)).to_json() + "\n";
}

// Messages first .. first + count - 1, one line each.
std::string lines(std::uint64_t first, std::uint64_t count, const std::string& session = "s1") {
  std::string text;
  for (std::uint64_t n = first; n < first + count; ++n) text += line(n, session);
  return text;
}

// Message n written the way a crashed writer left it: without twigId and twigPos.
std::string unplaced_line(std::uint64_t n) {
  // The members are taken out of the finished value, so hash, session and source id stay those of
  // line(n) and a check can still find the message by its hash.
  json::Value value = twig_line(n, "s1", content_of(n)).to_json_value();
  value.erase("twigId");
  value.erase("twigPos");
  return json::dump(value) + "\n";
}

// Creates the missing parents first, because a fixture starts from a core directory that does not
// exist yet. The stream is a temporary, closed at the end of its statement, so the bytes are
// written out before the load that follows opens the file.
void write_file(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that does not exist gives an empty string instead of a failure. expect_disk relies on
// this: a missing state.json reads as "", which does not deserialize, and so counts as no readable
// state.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Name -> bytes of every regular file in `dir` (empty when it does not exist).
std::map<std::string, std::string> files_in(const stdfs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // The error_code overloads keep a missing directory from throwing: the iterator then equals the
  // end iterator and the loop does not run.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Subdirectories are passed over, so a listing of the core directory shows state.json and
    // stray temporary files but not wal, twigs and archive.
    if (it->is_regular_file()) files[it->path().filename().string()] = read_file(it->path());
  }
  return files;
}

std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : files_in(dir)) names.insert(name);
  return names;
}

// Sets the initialized flag as well, because the checks tell a state read from disk by it: a core
// whose state file was lost or unreadable loads with the flag false.
TenantState state_with_total(std::uint64_t total) {
  TenantState state = TenantState::create();
  state.initialized = true;
  state.total_messages_on_disk = total;
  return state;
}

// The count is only what the state file claims. A case may set it below the session's real number
// of twig lines to make the load heal it, for example 10 against 12 lines.
SessionEntry session(const std::string& id, std::uint64_t count) {
  SessionInfo info;
  info.id = id;
  info.created_at = kTs;
  info.message_count = count;
  return {id, info};
}

// Goes through the state's own serializer, so the fixtures hold what deserialize() reads, and a
// later change of the format needs no change here.
void write_state(const stdfs::path& root, const TenantState& state) {
  write_file(root / "state.json", state.serialize_pretty());
}

// The key depends on the operation: the session id for "session_start", the entry hash for
// "message" and "delete". The line feed ends the entry; a fixture makes a torn tail by adding text
// without one after the last whole line.
std::string wal_line(std::string operation, std::string key, std::string data) {
  return wal::WalEntry::create(std::move(operation), std::move(key), std::move(data)).serialize() +
         "\n";
}

// ---- Running a load ------------------------------------------------------------------------

struct LogLine {
  spdlog::level::level_enum level = spdlog::level::info;
  std::string text;
  // Needed by the ElementsAre matchers, which compare whole lines, so that a right text at the
  // wrong level is a mismatch too.
  friend bool operator==(const LogLine&, const LogLine&) = default;
  // googletest finds this function through argument-dependent lookup and uses it in failure
  // messages, which then show level and text instead of raw bytes.
  friend void PrintTo(const LogLine& l, std::ostream* os) {
    *os << spdlog::level::to_string_view(l.level).data() << " \"" << l.text << "\"";
  }
};

LogLine info(std::string text) { return {spdlog::level::info, std::move(text)}; }
LogLine warn(std::string text) { return {spdlog::level::warn, std::move(text)}; }
LogLine error(std::string text) { return {spdlog::level::err, std::move(text)}; }

// The line that ends every successful load. The second number is the state's message count, while
// the last two cover only what the window holds: 120 messages with a window of 50 give
// loaded_line(3, 120, 50, 50), and a core that counts 12 messages but can parse 11 gives
// loaded_line(0, 12, 11, 11).
LogLine loaded_line(int sessions, int messages, int lookups, int hashes) {
  return info(fmt::format(
      "[tenant] Loaded team_01: {} sessions, {} messages, {} lookup entries, {} dedup hashes",
      sessions, messages, lookups, hashes));
}

// What a load produced: its failure text, or a copy of the loaded core's fields.
struct Loaded {
  // When this is set the load returned no core, and the other fields except logs keep their
  // defaults, so a test has to check it before it looks at them.
  std::optional<std::string> error;
  TenantState state;
  bool state_dirty = false;
  // Counts raw twig lines whether they parse or not, but no blank ones: a file of seven good lines
  // and one of garbage gives 8 here and 7 as the healed message count.
  std::uint64_t physical_total = 0;
  // Messages whose content yields at least one index token. A content of just "ok" yields none, so
  // ten lines with one such message give 9 here, and 1 in the field below when the message is in
  // the window.
  std::uint64_t tokenizable_count = 0;
  std::uint64_t window_tokenless_count = 0;
  std::uint64_t torn_wal_tail = 0;
  std::uint64_t twig_tmp_count = 0;
  std::uint64_t last_activity_ms = 0;
  bool has_window_index = false;
  bool has_full_index = false;
  bool evicted = false;
  Window window;
  EntryPositionTable entry_positions;
  std::map<std::string, std::string> entry_hash_by_prefix;
  SourceIdTable source_ids;  // read through entry_positions, the copy taken with it
  std::map<std::string, std::uint64_t> pair_keys;
  std::size_t content_hashes = 0;
  std::vector<LogLine> logs;  // the lines of velk_core::tenant, in order
};

// `out` has to outlive the run of the coroutine, which load() ensures by declaring it before the
// runtime. On failure only the error text is stored and nothing is read from the handle.
asio::awaitable<void> load_into(stdfs::path data_dir, Loaded* out) {
  Result<CoreHandle> handle = co_await load_core(data_dir, kId);
  if (!handle) {
    out->error = handle.error().text;
    co_return;
  }
  // The guard lives to the end of the coroutine, so all fields below are copied under one lock and
  // belong to the same moment. Anything held through a pointer is copied by value or reduced to a
  // flag, since the handle goes away with this frame and the checks run later.
  CoreLock::ReadGuard core = co_await (*handle)->read();
  out->state = core->state.clone();
  out->state_dirty = core->state_dirty;
  out->physical_total = core->load.physical_total;
  out->tokenizable_count = core->messages.tokenizable_count;
  out->window_tokenless_count = core->messages.window_tokenless_count;
  out->torn_wal_tail = core->load.torn_wal_tail;
  out->twig_tmp_count = core->load.twig_tmp_count;
  out->last_activity_ms = core->writes.last_activity_ms;
  out->has_window_index = core->indexes.window_index != nullptr;
  out->has_full_index = core->indexes.full_index != nullptr;
  out->evicted = core->writes.evicted;
  // Copies the messages themselves and not the pointer to them, so the checks can walk the window
  // once the core is gone.
  out->window = *core->messages.window;
  out->entry_positions = core->messages.entry_positions;
  out->entry_hash_by_prefix = core->messages.entry_hash_by_prefix;
  out->source_ids = core->messages.source_ids;
  out->pair_keys = core->messages.pair_keys;
  out->content_hashes = core->messages.content_hashes.size();
}

// Nothing of a load lives on in memory except the returned copy: every call has its own runtime
// and handle. A second call on the same directory therefore sees only what the first one left on
// disk, which is what the tests that load twice depend on.
Loaded load(const stdfs::path& data_dir) {
  Loaded out;
  // Declared before the runtime starts, so that no line of the load is missed. The lines are read
  // after the inner block has ended and the runtime has been destroyed.
  log::Capture capture;
  {
    rt::Runtime runtime(1, 2);
    runtime.run(load_into(data_dir, &out));
  }
  for (const log::CapturedLine& l : capture.lines()) {
    // Lines of other loggers are dropped, because the tests compare the whole list and an
    // unrelated line would break them.
    if (l.logger == "velk_core::tenant") out.logs.push_back({l.level, l.text});
  }
  return out;
}

using test_support::ScopedEnv;

// Builds the expected system text from the errno value, so the tests do not depend on how the C
// library words its messages.
std::string error_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// ---- The fixture table ---------------------------------------------------------------------

// What one load must leave in memory and in the log.
struct LoadExpect {
  // The defaults describe an empty core that is neither degraded nor dirty, so a case names only
  // what differs from that. A value left out is still checked, against its default.
  std::uint64_t total = 0;
  std::uint64_t physical = 0;
  std::uint64_t tokenizable = 0;
  std::uint64_t tokenless = 0;
  std::uint64_t unconfirmed = 0;
  // The absolute index of the first window message, counted from the message total and not from
  // twig positions. With a total of 12 and 11 messages in the window it is 12 - 11 = 1.
  std::uint64_t start_idx = 0;
  std::size_t window = 0;
  bool degraded = false;
  bool dirty = false;
  std::uint64_t torn_wal_tail = 0;
  std::uint64_t twig_tmp_count = 0;
  std::vector<LogLine> logs;
};

// The two loads have separate expectations because a repair is logged once, while a heal that
// lives only in memory is logged again. The disk expectations exist once and must hold after both
// loads: the second one may not change what the first one left. An empty `check` is skipped.
struct FixtureCase {
  std::string name;
  // Receives the core directory, which does not exist yet. A setup that writes nothing leaves its
  // creation to the load.
  std::function<void(const stdfs::path& root)> setup;
  LoadExpect first;
  LoadExpect second;  // the load of what the first load left behind
  // The twig directory's files after each load.
  std::map<std::string, std::string> twigs;
  // The WAL segments left after each load.
  std::set<std::string> wal_files;
  // "state.json" after each load: a state holding this confirmed count, or (nullopt) no
  // readable state at all.
  std::optional<std::uint64_t> state_file_total;
  // Further checks on both loads.
  std::function<void(const Loaded&, const stdfs::path& root)> check;
};

// Uses EXPECT checks throughout, so one run shows every field that is off. Each expectation field
// is compared for every case, which also catches a flag or a count that a load sets without need.
void expect_load(const Loaded& got, const LoadExpect& want) {
  // googletest evaluates what follows the stream operator only when the check fails, so the empty
  // optional of a successful load is not dereferenced.
  EXPECT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.state.total_messages_on_disk, want.total);
  EXPECT_EQ(got.physical_total, want.physical);
  EXPECT_EQ(got.tokenizable_count, want.tokenizable);
  EXPECT_EQ(got.window_tokenless_count, want.tokenless);
  EXPECT_EQ(got.state.unconfirmed_materialized, want.unconfirmed);
  EXPECT_EQ(got.state.index_start_idx, want.start_idx);
  EXPECT_EQ(got.window.size(), want.window);
  EXPECT_EQ(got.state.integrity_degraded, want.degraded);
  EXPECT_EQ(got.state_dirty, want.dirty);
  EXPECT_EQ(got.torn_wal_tail, want.torn_wal_tail);
  EXPECT_EQ(got.twig_tmp_count, want.twig_tmp_count);
  // Compares the complete list in order. An additional warning fails the case just as a missing
  // one does.
  EXPECT_THAT(got.logs, ElementsAreArray(want.logs));
  // Fields a load never fills.
  EXPECT_EQ(got.last_activity_ms, 0u);
  EXPECT_FALSE(got.has_window_index);
  EXPECT_FALSE(got.has_full_index);
  EXPECT_FALSE(got.evicted);
  // Every window message is findable at its twig position.
  for (const WindowMessage& m : got.window) {
    EXPECT_EQ(got.entry_positions.find(m.entry_hash), (TwigPosition{m.twig_id, m.twig_pos}));
  }
}

void expect_disk(const FixtureCase& c, const stdfs::path& root) {
  // Compares bytes, not only names: the load may change a twig file solely by the tail repair that
  // the case describes.
  EXPECT_EQ(files_in(root / "twigs"), c.twigs);
  EXPECT_EQ(names_in(root / "wal"), c.wal_files);
  if (c.state_file_total) {
    Result<TenantState> state = TenantState::deserialize(read_file(root / "state.json"));
    // ASSERT leaves only this function, so a state that cannot be parsed skips the directory check
    // below while the calling test goes on to its next step.
    ASSERT_TRUE(state) << state.error().text;
    EXPECT_EQ(state->total_messages_on_disk, *c.state_file_total);
  } else {
    EXPECT_FALSE(TenantState::deserialize(read_file(root / "state.json")));
  }
  // The load creates these three directories when they are missing, and this holds for the case
  // with an empty setup too. A listing by files_in could not show it, since an empty and a missing
  // directory look the same there.
  for (const char* dir : {"wal", "twigs", "archive"}) EXPECT_TRUE(stdfs::is_directory(root / dir));
}

// Each case builds its texts in a block of its own, and the functions capture them by value
// because they run long after the block has ended. Where both loads share one expectation, the
// load healed its numbers in memory but left state.json alone, so the next load finds the same
// difference and logs it again.
std::vector<FixtureCase> fixture_cases() {
  std::vector<FixtureCase> cases;

  cases.push_back({
      .name = "empty: a core id seen for the first time",
      .setup = [](const stdfs::path&) {},
      .first = {.logs = {loaded_line(0, 0, 0, 0)}},
      .second = {.logs = {loaded_line(0, 0, 0, 0)}},
  });

  {
    // Eight lines, one of them garbage, and no state file: the count comes from the lines that
    // parse.
    std::string twig0 = lines(0, 3) + "not json at all\n" + lines(4, 4);
    // Without a confirmed count there is nothing to contradict the lines, so the total becomes the
    // 7 that parse and the garbage line shows only in the raw 8. Garbage stands where message 3
    // would be, which keeps messages 4 to 7 at the positions their lines name. The state stays
    // dirty because the healed count is not on disk yet.
    const LoadExpect expect{
        .total = 7,
        .physical = 8,
        .tokenizable = 7,
        .window = 7,
        .dirty = true,
        .logs = {warn("[tenant] R344-F3b state count healed for team_01: state=0 → parseable "
                      "twig lines 7 (raw: 8)"),
                 loaded_line(0, 7, 7, 7)}};
    cases.push_back({
        .name = "lost state with lines on disk",
        .setup =
            [twig0](const stdfs::path& root) {
              write_file(root / "twigs/twig_000000.jsonl", twig0);
            },
        .first = expect,
        .second = expect,
        .twigs = {{"twig_000000.jsonl", twig0}},
    });
  }

  {
    const std::string twig0 = lines(0, 2);
    // Takes the reason from the same deserializer, so the case checks that the load passes the
    // parser's text on and does not fix its wording.
    const std::string parse_error =
        "load_state parse: " + TenantState::deserialize("{}").error().text;
    const LoadExpect expect{
        .total = 2,
        .physical = 2,
        .tokenizable = 2,
        .window = 2,
        .dirty = true,
        .logs = {warn("[tenant] Failed to load state for team_01: " + parse_error),
                 warn("[tenant] R344-F3b state count healed for team_01: state=0 → parseable "
                      "twig lines 2 (raw: 2)"),
                 loaded_line(0, 2, 2, 2)}};
    cases.push_back({
        .name = "state file holding an empty object",
        .setup =
            [twig0](const stdfs::path& root) {
              write_file(root / "state.json", "{}");
              write_file(root / "twigs/twig_000000.jsonl", twig0);
            },
        .first = expect,
        .second = expect,
        .twigs = {{"twig_000000.jsonl", twig0}},
        .check =
            [](const Loaded& got, const stdfs::path& root) {
              // An unreadable state file is neither replaced nor removed by the load, so the
              // second load meets the same bytes and warns again.
              EXPECT_EQ(read_file(root / "state.json"), "{}");
              EXPECT_FALSE(got.state.initialized);
            },
    });
  }

  {
    const std::string twig0 = lines(0, 12);
    // Two lines lie beyond the confirmed count: the total rises from 10 to 12 and the difference,
    // 12 - 10 = 2, is kept as unconfirmed. The session count is healed by the same two lines. As
    // state.json still says 10, the second load does all of this again.
    const LoadExpect expect{
        .total = 12,
        .physical = 12,
        .tokenizable = 12,
        .unconfirmed = 2,
        .window = 12,
        .dirty = true,
        .logs = {warn("[tenant] R357-W01 upward drift healed for team_01: state=10 → physical "
                      "twig lines 12 (unconfirmed materialized: 2)"),
                 info("[tenant] R357-B02: session s1 messageCount healed 10 → 12 (physical "
                      "window)"),
                 loaded_line(1, 12, 12, 12)}};
    cases.push_back({
        .name = "confirmed 10, twig lines 12",
        .setup =
            [twig0](const stdfs::path& root) {
              TenantState state = state_with_total(10);
              state.sessions.push_back(session("s1", 10));
              // Path and count are stale on purpose. The load builds the path anew from its own
              // twig directory and the twig id, and takes the count from the file: 10 becomes 12.
              state.twigs.push_back({0, "old/place/twig_000000.jsonl", 10});
              state.twigs.push_back({5, "twig_000005.jsonl", 3});
              write_state(root, state);
              write_file(root / "twigs/twig_000000.jsonl", twig0);
            },
        .first = expect,
        .second = expect,
        .twigs = {{"twig_000000.jsonl", twig0}},
        .state_file_total = 10,
        .check =
            [](const Loaded& got, const stdfs::path& root) {
              // Recounted from the files; a twig without a file keeps its count.
              EXPECT_THAT(got.state.twigs,
                          ElementsAre(TwigMeta{0, (root / "twigs/twig_000000.jsonl").string(), 12},
                                      TwigMeta{5, (root / "twigs/twig_000005.jsonl").string(), 3}));
              EXPECT_EQ(got.state.sessions.at(0).second.message_count, 12u);
            },
    });
  }

  {
    // The tenth message says only "ok": it yields no index token.
    std::string twig0 = lines(0, 9);
    // "ok" is a proper message that gives the index nothing, so it is in the total and the window
    // but not in the tokenizable count.
    message::TwigLine ok = twig_line(9, "s1", "ok");
    twig0 += ok.to_json() + "\n";
    // Here the state claims more than the files hold: 12 confirmed against 10 raw lines that all
    // parse. The total goes down to 10 without a conflict and without unconfirmed messages. Of the
    // 10, one has no token, hence 9 tokenizable and 1 tokenless.
    const LoadExpect expect{
        .total = 10,
        .physical = 10,
        .tokenizable = 9,
        .tokenless = 1,
        .window = 10,
        .dirty = true,
        .logs = {warn("[tenant] R271 state count drift healed for team_01: state=12 → physical "
                      "twig lines 10 (tokenizable: 9)"),
                 loaded_line(0, 10, 10, 10)}};
    cases.push_back({
        .name = "confirmed 12, twig lines 10",
        .setup =
            [twig0](const stdfs::path& root) {
              write_state(root, state_with_total(12));
              write_file(root / "twigs/twig_000000.jsonl", twig0);
            },
        .first = expect,
        .second = expect,
        .twigs = {{"twig_000000.jsonl", twig0}},
        .state_file_total = 12,
    });
  }

  {
    // The cut line ends with a line feed, so it is a broken line inside the file and not a torn
    // tail, and the tail repair leaves it alone. It takes the place of message 5, so messages 6 to
    // 11 still lie at the positions they name.
    const std::string twig0 = lines(0, 5) + "{\"content\":\"cut off\n" + lines(6, 6);
    const LogLine conflict = error(
        "[tenant] R358-W01 INTEGRITY CONFLICT for team_01: confirmed state=12 > parseable "
        "twig lines 11 — integrity_degraded=true persisted, writes gated (503) until "
        "resolved");
    // The raw lines, 5 + 1 + 6 = 12, match the confirmed 12, but only 11 of them parse. So a
    // confirmed message is unreadable, and the load keeps the total at 12 and marks the core
    // degraded instead of lowering the count. The window holds 11 messages, which puts its start
    // at 12 - 11 = 1.
    const LoadExpect expect{.total = 12,
                            .physical = 12,
                            .tokenizable = 11,
                            .start_idx = 1,
                            .window = 11,
                            .degraded = true,
                            .dirty = true,
                            .logs = {conflict, loaded_line(0, 12, 11, 11)}};
    cases.push_back({
        .name = "an unparseable line inside a twig file",
        .setup =
            [twig0](const stdfs::path& root) {
              write_state(root, state_with_total(12));
              write_file(root / "twigs/twig_000000.jsonl", twig0);
            },
        .first = expect,
        .second = expect,
        .twigs = {{"twig_000000.jsonl", twig0}},
        .state_file_total = 12,
    });
  }

  {
    // The last line was written whole but its line feed was not.
    const std::string before = lines(0, 3) + twig_line(3, "s1", content_of(3)).to_json();
    // The repaired line makes 4 against a confirmed 3, so one message is unconfirmed. This line
    // comes with both loads, since the repair is written to the twig file but the new count is not
    // written to state.json.
    const LogLine drift = warn(
        "[tenant] R357-W01 upward drift healed for team_01: state=3 → physical twig lines 4 "
        "(unconfirmed materialized: 1)");
    LoadExpect expect{
        .total = 4, .physical = 4, .tokenizable = 4, .unconfirmed = 1, .window = 4, .dirty = true};
    LoadExpect first = expect;
    first.logs = {warn("[tenant] R358-W01 torn tail aligned (newline appended) for team_01: line 4 "
                       "now parses; counted as unconfirmed"),
                  drift, loaded_line(0, 4, 4, 4)};
    expect.logs = {drift, loaded_line(0, 4, 4, 4)};
    cases.push_back({
        .name = "torn tail that parses",
        .setup =
            [before](const stdfs::path& root) {
              write_state(root, state_with_total(3));
              write_file(root / "twigs/twig_000000.jsonl", before);
            },
        .first = first,
        .second = expect,
        .twigs = {{"twig_000000.jsonl", lines(0, 4)}},
        .state_file_total = 3,
    });
  }

  {
    const std::string fragment = "{\"content\":\"half a mess";
    const LoadExpect second{.total = 3,
                            .physical = 3,
                            .tokenizable = 3,
                            .window = 3,
                            .logs = {loaded_line(0, 3, 3, 3)}};
    // The loads differ only in the log. Once the fragment is cut off, the three lines left are
    // exactly the confirmed three, so there is no drift, nothing is unconfirmed and the state is
    // not dirty.
    LoadExpect first = second;
    first.logs = {warn(fmt::format(
                      "[tenant] R358-W01 torn tail truncated for team_01: removed {} bytes at line "
                      "4 — line was UNCONFIRMED (no ACK); originals untouched, core fully "
                      "verifiable",
                      fragment.size())),
                  loaded_line(0, 3, 3, 3)};
    cases.push_back({
        .name = "torn tail that does not parse",
        .setup =
            [fragment](const stdfs::path& root) {
              write_state(root, state_with_total(3));
              write_file(root / "twigs/twig_000000.jsonl", lines(0, 3) + fragment);
            },
        .first = first,
        .second = second,
        .twigs = {{"twig_000000.jsonl", lines(0, 3)}},
        .state_file_total = 3,
    });
  }

  {
    // The newest file is whole; the one before it holds only a fragment.
    const std::string twig1 = lines(2048, 2);
    // Removing the 5 bytes of the fragment leaves twig_000000.jsonl in place but empty, and the
    // total is the 2 messages of the newer file. The window then starts at 2 - 2 = 0 although its
    // first message lies in twig 1.
    const LoadExpect second{.total = 2,
                            .physical = 2,
                            .tokenizable = 2,
                            .window = 2,
                            .logs = {loaded_line(0, 2, 2, 2)}};
    LoadExpect first = second;
    first.logs = {warn("[tenant] R358-W01 torn tail truncated for team_01: removed 5 bytes at line "
                       "1 — line was UNCONFIRMED (no ACK); originals untouched, core fully "
                       "verifiable"),
                  loaded_line(0, 2, 2, 2)};
    cases.push_back({
        .name = "torn tail in the file before the newest",
        .setup =
            [twig1](const stdfs::path& root) {
              write_state(root, state_with_total(2));
              write_file(root / "twigs/twig_000000.jsonl", "{\"con");
              write_file(root / "twigs/twig_000001.jsonl", twig1);
            },
        .first = first,
        .second = second,
        .twigs = {{"twig_000000.jsonl", ""}, {"twig_000001.jsonl", twig1}},
        .state_file_total = 2,
        .check =
            [](const Loaded& got, const stdfs::path&) {
              // The window's absolute indexes follow the healed total, not the twig positions.
              EXPECT_EQ(got.state.index_start_idx, 0u);
              EXPECT_EQ(got.window.at(0).twig_id, 1u);
            },
    });
  }

  {
    // An interrupted state write left its temporary file and no state.json; one of agents.json
    // lies beside the finished file; the twig directory holds stray temporary files.
    const std::string twig0 = lines(0, 2);
    const LoadExpect expect{.total = 2,
                            .physical = 2,
                            .tokenizable = 2,
                            .window = 2,
                            .twig_tmp_count = 1,
                            .logs = {loaded_line(0, 2, 2, 2)}};
    cases.push_back({
        .name = "stray temporary files",
        .setup =
            [twig0](const stdfs::path& root) {
              // A complete state under a temporary name is taken over as state.json: the load
              // reports no loss, the state is initialized and its count of 2 stands. The later
              // cases with an empty and a cut-off file show that the text has to parse for this.
              write_file(root / "state.a1b2c3d4e5f6.tmp", state_with_total(2).serialize_pretty());
              write_file(root / "agents.json", "{}");
              // The finished agents.json wins over its temporary file, which is removed whatever
              // it holds.
              write_file(root / "agents.0a0b0c0d0e0f.tmp", "{\"half");
              write_file(root / "twigs/twig_000000.jsonl", twig0);
              // Temporary files in the twig directory are counted and left alone. The count is 1
              // for the two files here, because the suffix is matched with its case.
              write_file(root / "twigs/abc.tmp", "x");
              write_file(root / "twigs/abc.TMP", "y");
            },
        .first = expect,
        .second = expect,
        .twigs = {{"twig_000000.jsonl", twig0}, {"abc.tmp", "x"}, {"abc.TMP", "y"}},
        .state_file_total = 2,
        .check =
            [](const Loaded& got, const stdfs::path& root) {
              EXPECT_EQ(names_in(root), (std::set<std::string>{"agents.json", "state.json"}));
              EXPECT_TRUE(got.state.initialized);
            },
    });
  }

  {
    // A window message whose line lacks its position: it is already in the twig files, so it is
    // placed where it was read and nothing is appended.
    const std::string twig0 = line(0);
    // Message 2049 is the second line of this file, so the load gives it twig 1, position 1, which
    // is also what its missing members would have said. The line on disk stays without them, and
    // for that reason the recovery is logged by the second load as well.
    const std::string twig1 = line(2048) + unplaced_line(2049) + line(2050);
    const LoadExpect expect{
        .total = 4,
        .physical = 4,
        .tokenizable = 4,
        .window = 4,
        .logs = {info("[tenant] Recovered 1 orphan messages at their twig lines (nothing "
                      "appended)"),
                 loaded_line(0, 4, 4, 4)}};
    cases.push_back({
        .name = "window message without a twig position",
        .setup =
            [twig0, twig1](const stdfs::path& root) {
              write_state(root, state_with_total(4));
              write_file(root / "twigs/twig_000000.jsonl", twig0);
              write_file(root / "twigs/twig_000001.jsonl", twig1);
            },
        .first = expect,
        .second = expect,
        .twigs = {{"twig_000000.jsonl", twig0}, {"twig_000001.jsonl", twig1}},
        .state_file_total = 4,
        .check =
            [](const Loaded& got, const stdfs::path&) {
              // Stops this check when the window is shorter than expected, before the index below
              // is used. Message 0 comes from the older file, so message 2049 is the third entry
              // and not the second.
              ASSERT_EQ(got.window.size(), 4u);
              EXPECT_EQ(got.window[2].entry_hash, hash_of("s1", content_of(2049)));
              EXPECT_EQ((TwigPosition{got.window[2].twig_id, got.window[2].twig_pos}),
                        (TwigPosition{1, 1}));
            },
    });
  }

  {
    // Three lines on disk; the log holds a session start, a message already counted, a delete,
    // a message whose twig line never got written, and a last line cut in the middle.
    const std::string twig0 = lines(0, 3);
    const std::string h1 = hash_of("s1", content_of(1));
    // A hash of full length that none of the messages has. The warning prints its first 16
    // characters only.
    const std::string missing(64, 'f');
    // Four whole entries and a tail without an end. The tail is counted as torn and is not among
    // the "Replaying 4" entries. Message 2 is already on disk, so its entry must not raise the
    // total, and the entry with the unknown hash only leads to a warning.
    const std::string wal = wal_line("session_start", "s2", R"({"agentId":"a1"})") +
                            wal_line("message", hash_of("s1", content_of(2)),
                                     twig_line(2, "s1", content_of(2)).to_json()) +
                            wal_line("delete", h1, h1) +
                            wal_line("message", missing, "{\"entryHash\":\"" + missing + "\"}") +
                            "{\"operation\":\"message\",\"key\":\"ab";
    // The total stays at 3 through the whole replay, while the session start adds s2, hence 2
    // sessions in the closing line. The state is clean afterwards because the replay wrote it to
    // disk.
    LoadExpect first{.total = 3, .physical = 3, .tokenizable = 3, .window = 3, .torn_wal_tail = 1};
    first.logs = {
        warn("[tenant] R358: 1 torn/unparseable WAL tail line(s) for team_01 — disclosed as "
             "tornWalTail (no unconfirmed materialization; lines had no ACK)"),
        info("[tenant] Replaying 4 WAL entries for team_01"),
        warn("[Velk] WAL-Replay: entryHash ffffffffffffffff not found in twig — possible "
             "truncation or incomplete append"),
        loaded_line(2, 3, 3, 3)};
    LoadExpect second = first;
    // The first load removed the segment together with its torn tail, so the second has neither a
    // tail to report nor entries to replay.
    second.torn_wal_tail = 0;
    second.logs = {loaded_line(2, 3, 3, 3)};
    cases.push_back({
        .name = "WAL with entries and a torn last line",
        .setup =
            [twig0, wal](const stdfs::path& root) {
              TenantState state = state_with_total(3);
              state.sessions.push_back(session("s1", 3));
              write_state(root, state);
              write_file(root / "twigs/twig_000000.jsonl", twig0);
              write_file(root / "wal" / kWalFile, wal);
            },
        .first = first,
        .second = second,
        .twigs = {{"twig_000000.jsonl", twig0}},
        .state_file_total = 3,
        .check =
            [h1](const Loaded& got, const stdfs::path& root) {
              Result<TenantState> on_disk =
                  TenantState::deserialize(read_file(root / "state.json"));
              ASSERT_TRUE(on_disk) << on_disk.error().text;
              // Read from the file and not from the loaded core: the segment is gone, so the
              // delete and the new session survive only if the replay wrote them to state.json
              // before it cleared the log.
              EXPECT_THAT(on_disk->deleted_entries, ElementsAre(h1));
              ASSERT_EQ(on_disk->sessions.size(), 2u);
              EXPECT_EQ(on_disk->sessions[1].first, "s2");
              EXPECT_EQ(on_disk->sessions[1].second.agent_id, "a1");
              EXPECT_EQ(on_disk->sessions[0].second.message_count, 3u);
              ASSERT_EQ(got.window.size(), 3u);
              EXPECT_FALSE(got.window[0].deleted);
              EXPECT_TRUE(got.window[1].deleted);
              EXPECT_TRUE(got.state.merkle_dirty);
            },
    });
  }

  {
    // The first twig file is lost. The count heals down to the three lines left, then the log
    // counts its three messages again at their positions beyond that, which the lines on disk
    // cannot cover: the check after the replay degrades the core. The state written by the
    // replay holds the count of 6 without the flag, so the next load heals it down again.
    const std::string twig1 = lines(2048, 3);
    std::string wal;
    for (std::uint64_t n = 2048; n < 2051; ++n) {
      const message::TwigLine l = twig_line(n, "s1", content_of(n));
      wal += wal_line("message", l.entry_hash, l.to_json());
    }
    // The total goes from 2051 down to 3 and, with the three replayed messages, up to 6, and the
    // tokenizable count follows it. Physical lines, window and lookup entries stay at 3, as the
    // files did not change. The window's start remains the 3 - 3 = 0 from before the replay.
    LoadExpect first{
        .total = 6, .physical = 3, .tokenizable = 6, .window = 3, .degraded = true, .dirty = true};
    first.logs = {warn("[tenant] R271 state count drift healed for team_01: state=2051 → physical "
                       "twig lines 3 (tokenizable: 3)"),
                  info("[tenant] Replaying 3 WAL entries for team_01"),
                  error("[tenant] R358-W01 INTEGRITY CONFLICT (post-replay) for team_01: "
                        "confirmed state=6 > parseable twig lines 3 — integrity_degraded=true "
                        "persisted, writes gated (503) until resolved"),
                  loaded_line(0, 6, 3, 3)};
    // The file's count of 6 is above the 3 raw lines, all of which parse, so this is a drift to
    // heal and not a conflict. The segment has been cleared, so nothing raises the count again,
    // but state.json keeps its 6.
    const LoadExpect second{
        .total = 3,
        .physical = 3,
        .tokenizable = 3,
        .window = 3,
        .dirty = true,
        .logs = {warn("[tenant] R271 state count drift healed for team_01: state=6 → physical "
                      "twig lines 3 (tokenizable: 3)"),
                 loaded_line(0, 3, 3, 3)}};
    cases.push_back({
        .name = "WAL replay beyond the twig lines on disk",
        .setup =
            [twig1, wal](const stdfs::path& root) {
              write_state(root, state_with_total(2051));
              write_file(root / "twigs/twig_000001.jsonl", twig1);
              write_file(root / "wal" / kWalFile, wal);
            },
        .first = first,
        .second = second,
        .twigs = {{"twig_000001.jsonl", twig1}},
        .state_file_total = 6,
    });
  }

  {
    // An interrupted state write left only its empty temporary file: it is no state, so it goes
    // and the core loads as one whose state is lost.
    const std::string twig0 = lines(0, 2);
    const std::string parse_error =
        "load_state parse: " + TenantState::deserialize("").error().text;
    const LogLine healed = warn(
        "[tenant] R344-F3b state count healed for team_01: state=0 → parseable twig lines 2 "
        "(raw: 2)");
    // No state file is written by either load, because there is no WAL to replay. The second load
    // therefore starts from a count of 0 again; only the warning about the removed file is missing
    // there.
    LoadExpect expect{.total = 2, .physical = 2, .tokenizable = 2, .window = 2, .dirty = true};
    LoadExpect first = expect;
    first.logs = {warn("[tenant] Removing unusable temporary state file state.a1b2c3d4e5f6.tmp "
                       "for team_01: " +
                       parse_error),
                  healed, loaded_line(0, 2, 2, 2)};
    expect.logs = {healed, loaded_line(0, 2, 2, 2)};
    cases.push_back({
        .name = "empty temporary state file and no state file",
        .setup =
            [twig0](const stdfs::path& root) {
              write_file(root / "state.a1b2c3d4e5f6.tmp", "");
              write_file(root / "twigs/twig_000000.jsonl", twig0);
            },
        .first = first,
        .second = expect,
        .twigs = {{"twig_000000.jsonl", twig0}},
        .check =
            [](const Loaded&, const stdfs::path& root) {
              // The unusable file is gone and no state.json has been made in its place.
              // Directories are not listed here.
              EXPECT_EQ(names_in(root), std::set<std::string>{});
            },
    });
  }

  {
    // A temporary state file cut off in the middle of its text is no state either.
    const std::string twig0 = lines(0, 3);
    // Forty characters of the pretty text end inside the object, so parsing fails. The expected
    // reason comes from parsing the same cut text.
    const std::string cut = state_with_total(3).serialize_pretty().substr(0, 40);
    const std::string cut_error = "load_state parse: " + TenantState::deserialize(cut).error().text;
    const LogLine healed = warn(
        "[tenant] R344-F3b state count healed for team_01: state=0 → parseable twig lines 3 "
        "(raw: 3)");
    LoadExpect expect{.total = 3, .physical = 3, .tokenizable = 3, .window = 3, .dirty = true};
    LoadExpect first = expect;
    first.logs = {warn("[tenant] Removing unusable temporary state file state.0f0e0d0c0b0a.tmp "
                       "for team_01: " +
                       cut_error),
                  healed, loaded_line(0, 3, 3, 3)};
    expect.logs = {healed, loaded_line(0, 3, 3, 3)};
    cases.push_back({
        .name = "cut-off temporary state file and no state file",
        .setup =
            [twig0, cut](const stdfs::path& root) {
              write_file(root / "state.0f0e0d0c0b0a.tmp", cut);
              write_file(root / "twigs/twig_000000.jsonl", twig0);
            },
        .first = first,
        .second = expect,
        .twigs = {{"twig_000000.jsonl", twig0}},
        .check =
            [](const Loaded& got, const stdfs::path& root) {
              EXPECT_EQ(names_in(root), std::set<std::string>{});
              EXPECT_FALSE(got.state.initialized);
            },
    });
  }

  return cases;
}

// Runs every case through two loads of one directory. `check` is called after each of them, so it
// may only state what holds both times, and differences between the loads belong in `first` and
// `second`.
TEST(LoadCoreTest, FixtureCoresLoadAndWhatWasRecoveredLoadsAgain) {
  for (const FixtureCase& c : fixture_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // load_core is given the data directory and finds the core below "tenants" under its id, so
    // fixtures have to be written to exactly this path.
    const stdfs::path root = dir.path() / "tenants" / kId;
    c.setup(root);
    {
      SCOPED_TRACE("first load");
      const Loaded got = load(dir.path());
      expect_load(got, c.first);
      expect_disk(c, root);
      if (c.check) c.check(got, root);
    }
    {
      SCOPED_TRACE("second load");
      const Loaded got = load(dir.path());
      expect_load(got, c.second);
      expect_disk(c, root);
      if (c.check) c.check(got, root);
    }
  }
}

TEST(LoadCoreTest, WindowHoldsTheNewestMessagesAndThePositionTableEveryMessage) {
  // A limit below the number of messages makes the window a part of the core, so that what covers
  // the window can be told from what covers all messages.
  ScopedEnv limit("VELK_MAX_WINDOW_MESSAGES", "50");
  TempDir dir;
  const stdfs::path root = dir.path() / "tenants" / kId;
  TenantState state = state_with_total(80);
  // Messages 40 and 41 lie inside the window, which covers 30 to 79, so their flags can be seen on
  // window messages 10 and 11. The loop below also checks that no other message carries either
  // flag.
  const std::string deleted = hash_of("s1", content_of(40));
  const std::string restricted = hash_of("s1", content_of(41));
  state.deleted_entries.push_back(deleted);
  state.restricted_entries.push_back(restricted);
  write_state(root, state);
  write_file(root / "twigs/twig_000000.jsonl", lines(0, 80));

  const Loaded got = load(dir.path());
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.window.size(), 50u);
  // 80 messages less a window of 50 put the first window message at absolute index 30. Content
  // hashes are kept for the window only, so there are 50 of them.
  EXPECT_EQ(got.state.index_start_idx, 30u);
  EXPECT_EQ(got.content_hashes, 50u);
  // Where every message lies, also those before the window: the replay of a WAL that lags behind
  // by more than the window looks its entries up there.
  EXPECT_EQ(got.entry_positions.size(), 80u);
  for (std::uint64_t n = 0; n < 80; ++n) {
    EXPECT_EQ(got.entry_positions.find(hash_of("s1", content_of(n))), (TwigPosition{0, n})) << n;
  }
  for (std::size_t i = 0; i < got.window.size(); ++i) {
    const WindowMessage& m = got.window[i];
    const std::uint64_t n = 30 + i;
    SCOPED_TRACE(n);
    EXPECT_EQ(m.content, content_of(n));
    EXPECT_EQ(m.twig_pos, n);
    EXPECT_EQ(m.content_hash, message::canonical_content_hash("s1", "user", m.content, kTs));
    EXPECT_EQ(m.deleted, m.entry_hash == deleted);
    EXPECT_EQ(m.restricted, m.entry_hash == restricted);
    EXPECT_EQ(got.source_ids.find("turn-" + std::to_string(n), got.entry_positions), m.entry_hash);
  }
  // Every message has the same session and timestamp, so one pair key holds the newest index.
  EXPECT_EQ(got.pair_keys, (std::map<std::string, std::uint64_t>{{std::string("s1|") + kTs, 79}}));
  // One entry per first character, each the newest hash starting with it.
  for (const auto& [prefix, hash] : got.entry_hash_by_prefix) {
    // The search runs backwards from the newest message, so the first hit is the newest hash with
    // this first character. An older hash kept in the table would fail the comparison.
    EXPECT_EQ(hash.substr(0, 1), prefix);
    const auto newest =
        std::find_if(got.window.rbegin(), got.window.rend(),
                     [&](const WindowMessage& m) { return m.entry_hash[0] == prefix[0]; });
    EXPECT_EQ(newest->entry_hash, hash);
  }
}

// The count pass takes a few members of each twig line without building the line's value; lines
// that such a reader could take otherwise than parse() count as parse() reads them. Each case's
// lines come before one plain line of s1, which is the window (and counted in the expectations).
// (A file that is not UTF-8 is passed over whole, so no line here holds an ill-formed string.)
// Each case twice: with a window of one message, so that the count pass reads the odd lines
// itself, and with a window that holds them all, so that it counts them from what the window's
// read learnt of them; the counts agree.
TEST(LoadCoreTest, OddTwigLinesCountAsTheGenericReaderReadsThem) {
  const auto h = [](std::uint64_t n) { return hash_of("s1", content_of(n)); };
  // The hash with its first character written as a \u escape.
  const auto escaped = [&h](std::uint64_t n) {
    const std::string hash = h(n);
    return fmt::format("\\u{:04x}{}", static_cast<unsigned>(hash[0]), hash.substr(1));
  };
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    // This and the fields below describe only the odd lines; the plain line that ends the file is
    // added when they are compared. Values that are not objects parse as well and count here,
    // though they give no token, session or position.
    std::uint64_t parseable = 0;
    // "gardens" gives a token. "an" alone, the short words after escaped white space, a number and
    // an array in place of the text give none.
    std::uint64_t tokenizable = 0;
    // A session missing here is expected at zero, so a case that names s1 or s2 with 0 only spells
    // that out. An empty id is a session of its own, whereas a missing or null id counts for
    // nobody.
    std::map<std::string, std::uint64_t> session_lines;
    // Where the load must find each hash. A twigPos that is a whole number is taken as written, so
    // 9 stays 9 even on the fourth line. The string "5", 1e0 and -3 are not taken, and those lines
    // get their own places 0, 1 and 2.
    std::map<std::string, TwigPosition> positions;
  };
  // For the repeated keys the last occurrence decides. The first line ends with "an", h(0) and s2,
  // so it has a position and a session but no token. The second ends with "gardens", a hash of 5
  // and a null session, so it has only a token. The third ends with a content of 7 and merely
  // parses. Together that is 3 parseable, 1 tokenizable, one line for s2 and one position.
  const std::vector<Case> cases = {
      {.name = "escapes in the content, in a key and in the members read",
       .lines = {fmt::format(R"({{"cont\u0065nt":"\"quoted\" \u00e9t\u00e9\nline","entryHash":)"
                             R"("{}","sessionId":"s\u0032","twigId":0,"twigPos":0}})",
                             escaped(0)),
                 fmt::format(R"({{"content":"\u0020\n\tab an the","entryHash":"{}",)"
                             R"("sessionId":"s1","twigId":0,"twigPos":1}})",
                             h(1))},
       .parseable = 2,
       .tokenizable = 1,
       .session_lines = {{"s1", 1}, {"s2", 1}},
       .positions = {{h(0), {0, 0}}, {h(1), {0, 1}}}},
      {.name = "a repeated key counts with its last occurrence, also one of another type",
       .lines = {fmt::format(R"({{"content":"gardens","content":"an","entryHash":"{}",)"
                             R"("entryHash":"{}","sessionId":"s1","sessionId":"s2",)"
                             R"("twigId":0,"twigPos":7,"twigPos":0}})",
                             h(5), h(0)),
                 fmt::format(R"({{"content":"an","content":"gardens","entryHash":"{}",)"
                             R"("entryHash":5,"sessionId":"s2","sessionId":null,)"
                             R"("twigId":0,"twigPos":1}})",
                             h(1)),
                 R"({"content":"gardens","content":7,"twigId":0,"twigPos":2})"},
       .parseable = 3,
       .tokenizable = 1,
       .session_lines = {{"s1", 0}, {"s2", 1}},
       .positions = {{h(0), {0, 0}}}},
      {.name = "members of nested objects are not the line's",
       .lines = {fmt::format(R"({{"piAnchor":{{"content":"gardens","entryHash":"{}",)"
                             R"("sessionId":"s1"}},"content":["gardens"],"twigId":0,"twigPos":0}})",
                             h(0))},
       .parseable = 1,
       .positions = {}},
      {.name = "a line that fails after its members were read counts as a line only",
       .lines = {fmt::format(R"({{"content":"gardens","entryHash":"{}","sessionId":"s2"}} x)",
                             h(0)),
                 fmt::format(R"({{"content":"gardens","entryHash":"{}","sessionId":"s2",)", h(1)),
                 fmt::format("\xEF\xBB\xBF{{\"content\":\"gardens\",\"entryHash\":\"{}\"}}", h(3)),
                 fmt::format(
                     R"({{"content":"gardens","entryHash":"{}","sessionId":"s2","x":{}{}}})", h(4),
                     std::string(128, '['), std::string(128, ']')),
                 fmt::format(R"({{"content":"gardens","entryHash":"{}","sessionId":"s2",)"
                             R"("twigPos":1e999}})",
                             h(5))},
       .session_lines = {{"s1", 0}, {"s2", 0}}},
      {.name = "an empty session id counts as one, a missing one not",
       .lines = {fmt::format(R"({{"content":"gardens","entryHash":"{}","sessionId":"",)"
                             R"("twigId":0,"twigPos":0}})",
                             h(0)),
                 fmt::format(R"({{"content":"gardens","entryHash":"{}","twigId":0,"twigPos":1}})",
                             h(1))},
       .parseable = 2,
       .tokenizable = 2,
       .session_lines = {{"", 1}},
       .positions = {{h(0), {0, 0}}, {h(1), {0, 1}}}},
      {.name = "values that are not objects parse and count nothing else",
       .lines = {R"(["content","gardens"])", R"("gardens")", "7", " null "},
       .parseable = 4},
      {.name = "a position that is not a whole number gives the line's place",
       .lines = {fmt::format(R"({{"content":"gardens","entryHash":"{}","twigId":0,"twigPos":"5"}})",
                             h(0)),
                 fmt::format(R"({{"content":"gardens","entryHash":"{}","twigId":0,"twigPos":1e0}})",
                             h(1)),
                 fmt::format(R"({{"content":"gardens","entryHash":"{}","twigId":0,"twigPos":-3}})",
                             h(2)),
                 fmt::format(R"({{"content":"gardens","entryHash":"{}","twigId":0,"twigPos":9}})",
                             h(3))},
       .parseable = 4,
       .tokenizable = 4,
       .positions = {{h(0), {0, 0}}, {h(1), {0, 1}}, {h(2), {0, 2}}, {h(3), {0, 9}}}},
  };
  // With a window of 1 only the plain last line is in the window and the count pass reads the odd
  // ones; 1000 is more than any case has lines.
  for (const auto& [window, positions_checked] : {std::pair{"1", true}, std::pair{"1000", false}}) {
    SCOPED_TRACE(std::string("window of ") + window);
    ScopedEnv limit("VELK_MAX_WINDOW_MESSAGES", window);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir dir;
      const stdfs::path root = dir.path() / "tenants" / kId;
      // A state that lost its count, so that the load's total is the parseable lines; its sessions
      // at zero, so that each is healed to its twig lines, the one of an empty id too.
      TenantState state = state_with_total(0);
      state.sessions.push_back(session("s1", 0));
      state.sessions.push_back(session("s2", 0));
      state.sessions.push_back(session("", 0));
      write_state(root, state);
      std::string text;
      for (const std::string& l : c.lines) text += l + "\n";
      const std::uint64_t last = c.lines.size();
      // The plain line is numbered by the count of odd lines before it, so its own position equals
      // its line number. With two odd lines it is message 2 at twig 0, position 2.
      text += line(last);
      write_file(root / "twigs/twig_000000.jsonl", text);

      const Loaded got = load(dir.path());
      ASSERT_FALSE(got.error) << *got.error;
      // An odd line is a physical line whether it parses or not, so this total does not depend on
      // the case's other numbers.
      EXPECT_EQ(got.physical_total, c.lines.size() + 1);
      EXPECT_EQ(got.state.total_messages_on_disk, c.parseable + 1);
      EXPECT_EQ(got.tokenizable_count, c.tokenizable + 1);
      std::map<std::string, std::uint64_t> session_lines;
      for (const auto& [id, info] : got.state.sessions) session_lines[id] = info.message_count;
      // Starts from the three sessions of the state file, so a line that is wrongly counted for
      // one of them shows even if the case does not mention that session.
      std::map<std::string, std::uint64_t> want_sessions = {{"s1", 0}, {"s2", 0}, {"", 0}};
      for (const auto& [id, count] : c.session_lines) want_sessions[id] = count;
      ++want_sessions["s1"];
      EXPECT_EQ(session_lines, want_sessions);
      // A window record keeps its entry hash, empty or not: only the count pass's own are compared.
      if (!positions_checked) continue;
      EXPECT_EQ(got.entry_positions.size(), c.positions.size() + 1);
      for (const auto& [hash, position] : c.positions) {
        EXPECT_EQ(got.entry_positions.find(hash), position) << hash;
      }
      EXPECT_EQ(got.entry_positions.find(h(last)), (TwigPosition{0, last}));
    }
  }
}

// Three twig files of 5, 5 and 3 messages, the middle one with a blank line, and windows that
// take none of them whole, the newest whole, two whole and one in part, or all of them: the
// counts, each session's lines, each twig's count and the place of every message are those of the
// files, whether the count pass reads a file or counts it from what the window's read learnt.
TEST(LoadCoreTest, TwigFilesTheWindowTookWholeCountAsTheFilesThemselves) {
  const std::vector<std::uint64_t> file_sizes = {5, 5, 3};
  // Of the 13 messages, numbers 0, 3, 6, 9 and 12 go to s2 and the other 8 to s1. The sessions
  // thus mix inside every file, and a count per session cannot come out right by counting whole
  // files.
  const auto session_of = [](std::uint64_t n) { return n % 3 == 0 ? "s2" : "s1"; };
  std::vector<std::string> files(file_sizes.size());
  std::map<std::string, TwigPosition> want_positions;
  std::uint64_t total = 0;
  for (std::uint64_t t = 0; t < file_sizes.size(); ++t) {
    for (std::uint64_t pos = 0; pos < file_sizes[t]; ++pos, ++total) {
      message::TwigLine l = twig_line(total, session_of(total), content_of(total));
      // twig_line would put all 13 messages into twig 0 by the real capacity, so twig and position
      // are set to the short files used here.
      l.twig_id = t;
      l.twig_pos = pos;
      files[t] += l.to_json() + "\n";
      // The line of blanks follows the third message of the middle file. It must not appear in the
      // raw total or the twig's count of 5, nor move the two messages after it from positions 3
      // and 4.
      if (t == 1 && pos == 2) files[t] += "  \n";
      want_positions[l.entry_hash] = TwigPosition{t, pos};
    }
  }
  // The newest file has 3 messages, so 1 takes none whole, 3 exactly the newest, 4 one message
  // more, 8 the two newest files, 9 one message of the oldest too, 13 everything, and 50 more than
  // there is.
  for (const char* window : {"1", "3", "4", "8", "9", "13", "50"}) {
    SCOPED_TRACE(std::string("window of ") + window);
    ScopedEnv limit("VELK_MAX_WINDOW_MESSAGES", window);
    TempDir dir;
    const stdfs::path root = dir.path() / "tenants" / kId;
    // A state that lost its count and its sessions' counts, and whose twig counts are wrong.
    TenantState state = state_with_total(0);
    state.sessions = {session("s1", 0), session("s2", 0)};
    for (std::uint64_t t = 0; t < file_sizes.size(); ++t) {
      // A count of 99 fits none of the files, so a twig whose count was not taken from its file
      // shows up below.
      state.twigs.push_back(TwigMeta{.twig_id = t, .count = 99});
      write_file(root / "twigs" / twig::file_name(t), files[t]);
    }
    write_state(root, state);

    const Loaded got = load(dir.path());
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.window.size(), std::min<std::uint64_t>(std::stoull(window), total));
    EXPECT_EQ(got.physical_total, total);
    EXPECT_EQ(got.state.total_messages_on_disk, total);
    EXPECT_EQ(got.tokenizable_count, total);
    EXPECT_EQ(got.state.find_session("s1")->message_count, 8u);
    EXPECT_EQ(got.state.find_session("s2")->message_count, 5u);
    ASSERT_EQ(got.state.twigs.size(), file_sizes.size());
    for (std::uint64_t t = 0; t < file_sizes.size(); ++t) {
      EXPECT_EQ(got.state.twigs[t].count, file_sizes[t]) << t;
    }
    EXPECT_EQ(got.entry_positions.size(), total);
    for (const auto& [hash, position] : want_positions) {
      EXPECT_EQ(got.entry_positions.find(hash), position) << hash;
    }
  }
}

// A kill inside the persist debounce: the state file confirms 10 messages, the twig files and the
// log hold 120 of two sessions, far more than the window of 50. The load counts every session's
// twig lines, finds every logged message by its position, warns only for the one message whose
// twig line was never written, and counts no committed line as unconfirmed.
TEST(LoadCoreTest, AStateFileBehindByMoreThanTheWindowCatchesUpWithoutFalseReplayWarnings) {
  ScopedEnv limit("VELK_MAX_WINDOW_MESSAGES", "50");
  TempDir dir;
  const stdfs::path root = dir.path() / "tenants" / kId;
  const auto session_of = [](std::uint64_t n) { return n % 3 == 0 ? "s2" : "s1"; };
  TenantState state = state_with_total(10);
  // The counts fit the first 10 messages: 0, 3, 6 and 9 belong to s2 and the other six to s1.
  // "idle" has no twig line at all, and its count must stay 0 without a heal being logged.
  state.sessions = {session("s1", 6), session("s2", 4), session("idle", 0)};
  write_state(root, state);
  std::string twig0;
  std::string wal;
  for (std::uint64_t n = 0; n < 120; ++n) {
    const message::TwigLine l = twig_line(n, session_of(n), content_of(n));
    twig0 += l.to_json() + "\n";
    // The log begins where the confirmed count ends: messages 10 to 119 are 110 entries, and the
    // lost one added below makes 111.
    if (n >= 10) wal += wal_line("message", l.entry_hash, l.to_json());
  }
  const message::TwigLine lost = twig_line(120, "s1", content_of(120));
  wal += wal_line("message", lost.entry_hash, lost.to_json());
  write_file(root / "twigs/twig_000000.jsonl", twig0);
  write_file(root / "wal" / kWalFile, wal);

  // The order is part of the expectation. The drift first makes 120 - 10 = 110 lines unconfirmed;
  // the replay then finds those 110 in the log, which brings the number back to 0. Sessions are
  // healed after the replay, to 80 and 40 lines. The last entry of the log has no line to be
  // found.
  const std::vector<LogLine> first_logs = {
      warn("[tenant] R357-W01 upward drift healed for team_01: state=10 → physical twig lines 120 "
           "(unconfirmed materialized: 110)"),
      info("[tenant] Replaying 111 WAL entries for team_01"),
      warn("[Velk] WAL-Replay: entryHash " + lost.entry_hash.substr(0, 16) +
           " not found in twig — possible truncation or incomplete append"),
      info("[tenant] 110 of the twig lines beyond the state file of team_01 are committed in the "
           "WAL: not unconfirmed"),
      info("[tenant] R357-B02: session s1 messageCount healed 6 → 80 (physical window)"),
      info("[tenant] R357-B02: session s2 messageCount healed 4 → 40 (physical window)"),
      loaded_line(3, 120, 50, 50)};
  // The second run starts from the state that the replay wrote, with a total of 120 and no segment
  // left. Only entries 4 to 6 of the list are logged again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const Loaded got = load(dir.path());
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.state.total_messages_on_disk, 120u);
    EXPECT_EQ(got.state.unconfirmed_materialized, 0u);
    ASSERT_EQ(got.state.sessions.size(), 3u);
    EXPECT_EQ(got.state.find_session("s1")->message_count, 80u);
    EXPECT_EQ(got.state.find_session("s2")->message_count, 40u);
    EXPECT_EQ(got.state.find_session("idle")->message_count, 0u);
    // The replay wrote the state with everything but the session heals, which come after it.
    EXPECT_THAT(got.logs,
                ElementsAreArray(
                    run == 0 ? first_logs
                             : std::vector<LogLine>{first_logs[4], first_logs[5], first_logs[6]}));
    EXPECT_TRUE(names_in(root / "wal").empty());
  }
}

TEST(LoadCoreTest, LoadRecordsItsPhasesAndReplayedLines) {
  TempDir dir;
  const stdfs::path root = dir.path() / "tenants" / kId;
  write_file(root / "twigs/twig_000000.jsonl", lines(0, 2));
  write_file(root / "wal" / kWalFile,
             wal_line("session_start", "s1", "{}") + wal_line("session_start", "s2", "{}"));
  perf::PerfRegistry& perf = perf::registry();
  // The registry is shared by the whole process and other tests load cores as well, so the
  // counters are noted first and only their growth is compared.
  const std::uint64_t wal_lines = perf.wal_lines.load();
  const std::uint64_t totals = perf.total.count.load();
  const std::uint64_t replays = perf.wal_replay.count.load();
  const std::uint64_t merkle = perf.merkle_rebuild.count.load();

  const Loaded got = load(dir.path());
  ASSERT_FALSE(got.error);
  // Two log entries were replayed in one load, so the line counter grows by 2 and each phase by 1.
  // The count of Merkle rebuilds does not move: a load does not run one.
  EXPECT_EQ(perf.wal_lines.load(), wal_lines + 2);
  EXPECT_EQ(perf.total.count.load(), totals + 1);
  EXPECT_EQ(perf.wal_replay.count.load(), replays + 1);
  EXPECT_EQ(perf.merkle_rebuild.count.load(), merkle);
}

// ---- Cores that cannot be read --------------------------------------------------------------

// Every entry below `root` by relative path: a file's bytes, or "<dir>" for a directory.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> tree;
  // The root has to exist, since this iterator throws otherwise. Directories get an entry of their
  // own, so an empty one that a load creates or removes changes the result, and relative names
  // keep the keys free of the temporary path.
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const std::string name = stdfs::relative(entry.path(), root).string();
    tree[name] = entry.is_directory() ? "<dir>" : read_file(entry.path());
  }
  return tree;
}

// A core of three confirmed messages in two sessions with every directory in place, which
// loads whole when nothing is in the way.
void write_whole_core(const stdfs::path& root) {
  // The session counts fit the twig lines, two for s1 and one for s2, so an undamaged core needs
  // no heal and has no reason to log one.
  TenantState state = state_with_total(3);
  state.sessions.push_back(session("s1", 2));
  state.sessions.push_back(session("s2", 1));
  write_state(root, state);
  write_file(root / "twigs/twig_000000.jsonl", line(0, "s1") + line(1, "s1") + line(2, "s2"));
  // Made ahead of the load because it creates missing directories itself, which would make the
  // tree after a failed load differ from the one before.
  stdfs::create_directories(root / "wal");
  stdfs::create_directories(root / "archive");
}

// Every case is loaded twice, because a failed attempt must not leave anything behind that lets
// the next one pass with part of the core missing. The log has to stay empty too: no heal may be
// reported and no core announced as loaded.
TEST(LoadCoreTest, ACoreThatCannotBeListedOrReadFailsToLoadAndChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& root)> damage;
    // Takes the core directory because most of the texts name a path below it, which is known only
    // once the temporary directory exists.
    std::function<std::string(const stdfs::path& root)> error;
    std::optional<std::string> window_limit;
  };
  const std::string is_dir = error_text(EISDIR);
  const std::string not_dir = error_text(ENOTDIR);
  const std::vector<Case> cases = {
      {"a regular file where the twig directory belongs",
       [](const stdfs::path& root) {
         stdfs::remove_all(root / "twigs");
         write_file(root / "twigs", line(0));
       },
       [&](const stdfs::path& root) {
         return "list " + (root / "twigs").string() + ": " + not_dir;
       }},
      {"a directory where the newest twig file belongs",
       [](const stdfs::path& root) { stdfs::create_directories(root / "twigs/twig_000001.jsonl"); },
       [&](const stdfs::path& root) {
         return "read " + (root / "twigs/twig_000001.jsonl").string() + ": " + is_dir;
       }},
      {"a directory where an older twig file belongs, beyond the window",
       [](const stdfs::path& root) {
         // Moves all three messages into the newer file. With a window of 3 that file fills the
         // window, so the directory in place of the older one is met by the pass that counts
         // beyond the window, which must fail the load as well.
         stdfs::rename(root / "twigs/twig_000000.jsonl", root / "twigs/twig_000001.jsonl");
         stdfs::create_directories(root / "twigs/twig_000000.jsonl");
       },
       [&](const stdfs::path& root) {
         return "read " + (root / "twigs/twig_000000.jsonl").string() + ": " + is_dir;
       },
       "3"},
      {"a directory where state.json belongs",
       [](const stdfs::path& root) {
         stdfs::remove(root / "state.json");
         stdfs::create_directories(root / "state.json");
       },
       [&](const stdfs::path&) { return "load_state read: " + is_dir; }},
      {"a directory named as a temporary state file beside no state.json",
       [](const stdfs::path& root) {
         // Unlike a temporary file whose text does not parse, one that cannot be read is not
         // removed. The load fails, and the directory is still there for the second attempt.
         stdfs::remove(root / "state.json");
         stdfs::create_directories(root / "state.a1b2c3d4e5f6.tmp");
       },
       [&](const stdfs::path&) { return "load_state read: " + is_dir; }},
      {"a regular file where the WAL directory belongs",
       [](const stdfs::path& root) {
         stdfs::remove_all(root / "wal");
         write_file(root / "wal", wal_line("session_start", "s3", "{}"));
       },
       [&](const stdfs::path& root) { return "list " + (root / "wal").string() + ": " + not_dir; }},
      {"a directory where a WAL segment belongs",
       [](const stdfs::path& root) { stdfs::create_directories(root / "wal" / kWalFile); },
       [&](const stdfs::path& root) {
         return "read " + (root / "wal" / kWalFile).string() + ": " + is_dir;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path root = dir.path() / "tenants" / kId;
    write_whole_core(root);
    c.damage(root);
    // Taken after the damage, so the comparison covers the damaged entry as well as the rest of
    // the core.
    const std::map<std::string, std::string> before = tree_of(root);
    ScopedEnv limit("VELK_MAX_WINDOW_MESSAGES", c.window_limit);
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      const Loaded got = load(dir.path());
      ASSERT_TRUE(got.error);
      EXPECT_EQ(*got.error, c.error(root));
      EXPECT_THAT(got.logs, ElementsAre());
      EXPECT_EQ(tree_of(root), before);
    }
  }
}

// Lowers the soft limit on open descriptors to 0 while it lives: every open and every directory
// listing fails with EMFILE, as when idle connections hold all descriptors of the process.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit none = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without privileges. The limit is one for the whole process and therefore reaches
    // the runtime's threads, while descriptors that are already open go on working.
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit when it is destroyed, possibly while the original is still
  // meant to hold it down.
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
};

struct RegistryLoad {
  std::optional<std::string> error;
  // Either 0 or 1, as it counts the id in the registry's map. It is read after a failed attempt as
  // well, where it must be 0.
  std::size_t registered = 0;
  std::vector<std::string> sessions;
  std::uint64_t total = 0;
  std::vector<TwigPosition> positions;
  std::map<std::string, std::string> tree;  // the core directory right after the attempt
};

asio::awaitable<void> load_through(RegistryHandle registry, std::string core_id, stdfs::path root,
                                   bool starved, RegistryLoad* out) {
  // Declared outside the block so that the result outlives the descriptor limit. Listing the tree
  // needs descriptors, so it can run only after the guard inside the block has been destroyed.
  Result<CoreHandle> handle;
  {
    // Empty unless the attempt is to starve, so both kinds of attempt take the same path through
    // the registry.
    std::optional<NoFreeDescriptors> no_descriptors;
    if (starved) no_descriptors.emplace();
    Result<CoreHandle> loaded = co_await get_or_load_core(registry, core_id);
    handle = std::move(loaded);
  }
  out->tree = tree_of(root);
  {
    // The registry is locked only for this lookup and released before the core's own lock is
    // taken.
    Registry::ReadGuard reg = co_await registry->read();
    out->registered = reg->cores.count(core_id);
  }
  if (!handle) {
    out->error = handle.error().text;
    co_return;
  }
  CoreLock::ReadGuard core = co_await (*handle)->read();
  for (const auto& [id, info] : core->state.sessions) out->sessions.push_back(id);
  out->total = core->state.total_messages_on_disk;
  for (const WindowMessage& m : *core->messages.window)
    out->positions.push_back({m.twig_id, m.twig_pos});
}

// A load of another core comes first: the sanitizers check a type the first time they meet it
// with a pipe, which needs two free descriptors, so every path of the load must be known to them
// before the descriptors run out.
asio::awaitable<void> starve_then_load(RegistryHandle registry, stdfs::path data_dir,
                                       RegistryLoad* warm, RegistryLoad* starved,
                                       RegistryLoad* freed) {
  const stdfs::path other = data_dir / "tenants" / "team_02";
  co_await load_through(registry, "team_02", other, false, warm);
  (void)error_text(EMFILE);
  (void)std::error_code(EMFILE, std::system_category()).message();
  // Both attempts use the same registry and the same id. The second can succeed only if the first
  // neither registered a core nor left something in the registry that blocks another load.
  const stdfs::path root = data_dir / "tenants" / kId;
  co_await load_through(registry, kId, root, true, starved);
  co_await load_through(registry, kId, root, false, freed);
}

TEST(LoadCoreTest, WithoutFreeDescriptorsTheLoadFailsRegistersNothingAndTheNextOneFindsTheCore) {
  TempDir dir;
  const stdfs::path root = dir.path() / "tenants" / kId;
  for (const stdfs::path& core : {root, dir.path() / "tenants" / "team_02"}) {
    write_whole_core(core);
    // The entry for s3 exists only in the log. It shows that the starved attempt left the segment
    // untouched and that the later one replayed it.
    write_file(core / "wal" / kWalFile, wal_line("session_start", "s3", "{}"));
  }
  const std::map<std::string, std::string> before = tree_of(root);

  RegistryLoad warm;
  RegistryLoad starved;
  RegistryLoad freed;
  {
    rt::Runtime runtime(1, 2);
    runtime.run(starve_then_load(make_registry(dir.path()), dir.path(), &warm, &starved, &freed));
  }
  ASSERT_FALSE(warm.error) << *warm.error;

  ASSERT_TRUE(starved.error);
  // Looking for temporary files in the core directory is the first step to need a descriptor here,
  // so its text is the one returned, and nothing has been created or changed by then.
  EXPECT_EQ(*starved.error, "recover_tmp list " + root.string() + ": " + error_text(EMFILE));
  EXPECT_EQ(starved.registered, 0u);
  EXPECT_EQ(starved.tree, before);

  ASSERT_FALSE(freed.error) << *freed.error;
  EXPECT_EQ(freed.registered, 1u);
  EXPECT_THAT(freed.sessions, ElementsAre("s1", "s2", "s3"));
  EXPECT_EQ(freed.total, 3u);
  EXPECT_THAT(freed.positions,
              ElementsAre(TwigPosition{0, 0}, TwigPosition{0, 1}, TwigPosition{0, 2}));
  // The successful load replayed the log into state.json and cleared it.
  EXPECT_FALSE(freed.tree.contains("wal/" + std::string(kWalFile)));
  Result<TenantState> on_disk = TenantState::deserialize(freed.tree["state.json"]);
  ASSERT_TRUE(on_disk) << on_disk.error().text;
  EXPECT_EQ(on_disk->sessions.size(), 3u);
  EXPECT_EQ(on_disk->total_messages_on_disk, 3u);
}

// Limits the size of any file this process writes while it lives, and ignores the signal that
// such a write raises, so that the write fails with EFBIG instead.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // By default SIGXFSZ ends the process. With the signal ignored the write returns an error
    // instead, which the load can report. The old handler is kept for the destructor.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  // The limit goes back first and the handler second, so no write can exceed the low limit while
  // the default action is in force again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// The one temporary state file in `root`, by name.
std::string only_temp_file(const stdfs::path& root) {
  std::set<std::string> names = names_in(root);
  // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. The line
  // below then guards the access to the first name of an empty set.
  EXPECT_EQ(names.size(), 1u);
  if (names.empty()) return "";
  EXPECT_TRUE(names.begin()->starts_with("state.") && names.begin()->ends_with(".tmp"))
      << *names.begin();
  return *names.begin();
}

TEST(LoadCoreTest, AFailedStateWriteAfterTheReplayKeepsTheSegmentsAndItsTornFileIsNotPromoted) {
  TempDir dir;
  const stdfs::path root = dir.path() / "tenants" / kId;
  const std::string twig0 = lines(0, 2);
  const std::string wal = wal_line("session_start", "s2", "{}");
  write_file(root / "twigs/twig_000000.jsonl", twig0);
  write_file(root / "wal" / kWalFile, wal);
  // The load succeeds although its state write fails: the replayed session is in memory, and the
  // log still holds it for the next load.
  const std::vector<LogLine> replay = {
      warn("[tenant] R344-F3b state count healed for team_01: state=0 → parseable twig lines 2 "
           "(raw: 2)"),
      info("[tenant] Replaying 1 WAL entries for team_01"),
      warn("[tenant] WAL replay state write failed for team_01: write_file_fsync write: " +
           error_text(EFBIG) + " — WAL segments kept for the next load"),
      loaded_line(1, 2, 2, 2)};

  std::string temp;
  // Each pass fails its own state write and leaves a temporary file, whose name the next pass
  // needs. Pass 1 must remove the file of pass 0 and not take it over as state.json, and it then
  // leaves a new one.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    std::vector<LogLine> expected = replay;
    std::string parse_error;
    if (pass > 0) {
      // The state write of the load before left its first bytes only.
      parse_error =
          "load_state parse: " + TenantState::deserialize(read_file(root / temp)).error().text;
      // Put in front because temporary files are dealt with before twigs are counted and the log
      // is replayed.
      expected.insert(expected.begin(), warn("[tenant] Removing unusable temporary state file " +
                                             temp + " for team_01: " + parse_error));
    }
    Loaded got;
    {
      // Holds for the load alone. The state's text is longer than 64 bytes, so its write is cut
      // off, while the load has no need to write to the twig file or the segment.
      FileSizeLimit limit(64);
      got = load(dir.path());
    }
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_THAT(got.logs, ElementsAreArray(expected));
    ASSERT_EQ(got.state.sessions.size(), 1u);
    EXPECT_EQ(got.state.sessions[0].first, "s2");
    // The segment is the only place on disk where s2 still exists, so clearing it after the failed
    // write would lose the session.
    EXPECT_EQ(files_in(root / "wal"), (std::map<std::string, std::string>{{kWalFile, wal}}));
    EXPECT_EQ(files_in(root / "twigs"),
              (std::map<std::string, std::string>{{"twig_000000.jsonl", twig0}}));
    temp = only_temp_file(root);
    // The write gets as far as the limit and then fails, so exactly 64 bytes remain. That is the
    // fragment the next pass has to refuse.
    EXPECT_EQ(read_file(root / temp).size(), 64u);
  }
}

TEST(LoadCoreTest, AFailedWalClearAfterTheReplayLeavesAWarningAndTheNextLoadReplaysAgain) {
  TempDir dir;
  const stdfs::path root = dir.path() / "tenants" / kId;
  const std::string twig0 = lines(0, 2);
  const std::string wal = wal_line("session_start", "s2", "{}");
  write_file(root / "twigs/twig_000000.jsonl", twig0);
  write_file(root / "wal" / kWalFile, wal);
  const LogLine cleared_not =
      warn("[tenant] WAL clear after replay failed for team_01: Input/output error");
  // The first load finds no state file and heals the count. It then writes state.json and only the
  // clearing of the log fails, so the second load has the right count and logs no heal, but
  // replays the same entry again.
  const std::vector<std::vector<LogLine>> expected = {
      {warn("[tenant] R344-F3b state count healed for team_01: state=0 → parseable twig lines 2 "
            "(raw: 2)"),
       info("[tenant] Replaying 1 WAL entries for team_01"), cleared_not, loaded_line(1, 2, 2, 2)},
      {info("[tenant] Replaying 1 WAL entries for team_01"), cleared_not, loaded_line(1, 2, 2, 2)},
  };
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Loaded got;
    {
      // The fault covers one load and ends with the block; each pass sets it anew.
      wal::testing::ScopedClearSegmentsFault clear_fails("Input/output error");
      got = load(dir.path());
    }
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_THAT(got.logs, ElementsAreArray(expected[pass]));
    // Replaying the session start a second time, on a state that already contains s2, must not add
    // it twice.
    ASSERT_EQ(got.state.sessions.size(), 1u);
    EXPECT_EQ(got.state.sessions[0].first, "s2");
    EXPECT_EQ(files_in(root / "wal"), (std::map<std::string, std::string>{{kWalFile, wal}}));
    EXPECT_TRUE(stdfs::exists(root / "state.json"));
  }
}

// A regular file stands where the path to the core needs a directory, so the load fails at
// creating the core directory, before it looks for anything in it. The step's name and the
// system's text reach the caller unchanged.
TEST(LoadCoreTest, LoadFailsWhenTheCoreDirectoryCannotBeCreated) {
  TempDir dir;
  write_file(dir.path() / "tenants", "a file where the directory of cores belongs");
  const Loaded got = load(dir.path());
  ASSERT_TRUE(got.error);
  EXPECT_EQ(*got.error,
            "ensure_dir " + (dir.path() / "tenants" / kId).string() + ": " + error_text(ENOTDIR));
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
