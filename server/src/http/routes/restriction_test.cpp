/*
 * Tests the restriction handlers on a temporary data directory: a twig file is seeded, an AppState
 * is created over it, and handlers are run to completion with hand-built inputs. Answers are often
 * compared as exact text, then three places are checked: the core in memory through view_of,
 * state.json through stored_restricted, and the log through wal_lines. Failures are produced with
 * the file system, by putting a file where the log directory belongs or a directory where
 * state.json belongs. Order matters in the scan tests: a line appended to the twig file is unknown
 * to the core only if the core was loaded before.
 */
#include "http/routes/restriction.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/testing.hpp"
#include "base/testing.hpp"
#include "base/time.hpp"
#include "crypto/sha256.hpp"
#include "http/routes/testing.hpp"
#include "perf/registry.hpp"
#include "state/tenant_state.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
namespace testing = routes::testing;
using testing::run;
using testing::TempDir;

constexpr std::string_view kCore = "team_01";
constexpr std::int64_t kDayMs = 86'400'000;

// A well-formed entry hash that no seeded message has, told apart by `name`.
std::string hash_named(std::string_view name) { return crypto::sha256_hex(name); }

// Text that does not parse becomes a JSON null, without a test failure here, so a mistyped body
// would be sent as null.
json::Value parsed(std::string_view text) { return json::parse(text).value_or(json::Value()); }

// The hash is computed from the session, type, content and timestamp already stored in the line,
// so those must be set first. The position is not part of it: two lines that differ only in pos
// get the same hash.
velk::message::TwigLine line_at(std::string session_id, std::string content, std::string timestamp,
                                std::uint64_t pos) {
  velk::message::TwigLine line;
  line.session_id = std::move(session_id);
  line.type = "user";
  line.timestamp = std::move(timestamp);
  line.content = std::move(content);
  line.entry_hash =
      velk::message::entry_hash(line.session_id, line.type, line.content, line.timestamp);
  line.twig_pos = pos;
  return line;
}

stdfs::path core_root(const stdfs::path& data_dir) {
  return tenant::core_paths(data_dir, kCore).root;
}

stdfs::path twig_file(const stdfs::path& data_dir) {
  return tenant::core_paths(data_dir, kCore).twigs / "twig_000000.jsonl";
}

// Adds a line to the twig file behind the resident core's back, so that only a scan finds it.
void append_unknown_line(const stdfs::path& data_dir, const std::string& line) {
  // Writes the old content back with the line added, since put_file is given the whole text. The
  // core must already be loaded, or loading would read the line and the scan would not be needed.
  testing::put_file(twig_file(data_dir), testing::read_file(twig_file(data_dir)) + line + "\n");
}

// A file where the WAL directory should be: every append fails, root or not.
void break_wal(const stdfs::path& data_dir) {
  const stdfs::path wal = tenant::core_paths(data_dir, kCore).wal;
  // The directory must go first, because a file cannot take the path of an existing directory. Log
  // lines written so far are lost, so wal_lines cannot be used on them afterwards.
  stdfs::remove_all(wal);
  testing::put_file(wal, "not a directory");
}

// Runs `fn` on the core (loaded when needed) under its write lock.
void with_core(const app::AppStateHandle& state, std::function<void(tenant::Core&)> fn) {
  // The state and the function are parameters rather than captures: a coroutine copies its
  // parameters into its frame, whereas captures stay in the lambda object. The lock is held
  // through writable, which lives until edit has returned.
  auto task = [](app::AppStateHandle app,
                 std::function<void(tenant::Core&)> edit) -> asio::awaitable<void> {
    Result<tenant::WritableCore> writable =
        co_await tenant::lock_live_core(app->tenants, std::string(kCore));
    // The usual ASSERT macros leave by a plain return, which a coroutine may not contain.
    VELK_CO_ASSERT_TRUE(writable.has_value());
    edit(*writable->core);
  };
  run(task(state, std::move(fn)));
}

// Copies taken under the lock, so that a test can compare them after the core has moved on. The
// list and the window flags are kept apart because a change has to reach both.
struct CoreView {
  std::vector<std::string> restricted_entries;
  std::vector<std::string> flagged;  // window records with the restricted flag
  bool dirty = false;
};

CoreView view_of(const app::AppStateHandle& state) {
  CoreView view;
  // Going through with_core also loads the core when it is not resident; tests that discard the
  // result call this for that effect alone.
  with_core(state, [&view](tenant::Core& core) {
    view.restricted_entries = core.state.restricted_entries;
    for (const tenant::WindowMessage& message : *core.messages.window) {
      if (message.restricted) view.flagged.push_back(message.entry_hash);
    }
    view.dirty = core.state_dirty;
  });
  return view;
}

std::vector<std::string> stored_restricted(const stdfs::path& data_dir) {
  Result<TenantState> stored =
      TenantState::deserialize(testing::read_file(core_root(data_dir) / "state.json"));
  // The placeholder makes a state file that cannot be read differ from an empty list, so a test
  // expecting no restrictions does not pass by accident.
  return stored ? stored->restricted_entries : std::vector<std::string>{"<no state.json>"};
}

// "operation key data" of every WAL entry, in order.
std::vector<std::string> wal_lines(const stdfs::path& data_dir) {
  std::vector<std::string> lines;
  for (const wal::WalEntry& entry : testing::wal_entries(tenant::core_paths(data_dir, kCore).wal)) {
    lines.push_back(entry.operation + " " + entry.key + " " + entry.data);
  }
  return lines;
}

json::Box body_with_hash(std::string_view hash) {
  json::Value body = json::Value::object();
  body["entryHash"] = std::string(hash);
  return json::Box(std::move(body));
}

using access::testing::owner;
using access::testing::scoped_to;

// A failed Result is reported here and replaced by a default Response, so the caller's checks
// still run and show what they expected. Without a given principal the request is the owner's.
Response restrict_hash(const app::AppStateHandle& state, std::string_view hash,
                       access::Principal who = owner()) {
  Result<Response> answer = run(restrict_message({.state = state,
                                                  .core_id = std::string(kCore),
                                                  .body = body_with_hash(hash),
                                                  .principal = std::move(who)}));
  EXPECT_TRUE(answer) << answer.error().text;
  return answer.value_or(Response{});
}

Response unrestrict_hash(const app::AppStateHandle& state, std::string_view hash,
                         access::Principal who = owner()) {
  Result<Response> answer = run(unrestrict_message({.state = state,
                                                    .core_id = std::string(kCore),
                                                    .body = body_with_hash(hash),
                                                    .principal = std::move(who)}));
  EXPECT_TRUE(answer) << answer.error().text;
  return answer.value_or(Response{});
}

// Spells out the success body with its keys in ascending order. For done("late-one", true, true)
// it gives
// {"durable":true,"entryHash":"late-one","origin":"archive-scan","restricted":true,"success":true,"worm":true}.
std::string done(std::string_view hash, bool restricted, bool archive = false) {
  return std::string(R"({"durable":true,"entryHash":")") + std::string(hash) + "\"" +
         (archive ? R"(,"origin":"archive-scan")" : "") + R"(,"restricted":)" +
         (restricted ? "true" : "false") + R"(,"success":true,"worm":true})";
}

// Two messages of session "mine" and one of "other", all in the window.
struct Seeded {
  velk::message::TwigLine mine;
  velk::message::TwigLine other;
  velk::message::TwigLine mine_too;
};

// Positions 0 to 2 follow the order of the lines; the session of the middle one differs, which
// lets scoped keys be tried on an entry that is theirs and one that is not.
Seeded seed(const stdfs::path& data_dir) {
  Seeded s{testing::twig_line("mine", "alpha apples orchard", 0),
           testing::twig_line("other", "beta bananas plantation", 1),
           testing::twig_line("mine", "gamma grapes vineyard", 2)};
  testing::seed_twig(data_dir, kCore, {s.mine, s.other, s.mine_too});
  return s;
}

// Shows both edges of the range: 18446744073709551615, which is 2^64 - 1, is kept as it is, while
// one more falls back to 30. 7.0 and 1e2 are whole numbers in value, yet their written form makes
// them fall back too.
TEST(RestrictDecisionsTest, MaxAgeDaysTakesOnlyNonNegativeIntegersWrittenAsIntegers) {
  const struct {
    std::string_view body;
    std::uint64_t days;
  } cases[] = {
      {R"({"maxAgeDays":0})", 0},
      {R"({"maxAgeDays":7})", 7},
      {R"({"maxAgeDays":18446744073709551615})", std::numeric_limits<std::uint64_t>::max()},
      {R"({})", 30},
      {R"({"maxAgeDays":-1})", 30},
      {R"({"maxAgeDays":2.5})", 30},
      {R"({"maxAgeDays":7.0})", 30},
      {R"({"maxAgeDays":1e2})", 30},
      {R"({"maxAgeDays":18446744073709551616})", 30},
      {R"({"maxAgeDays":"7"})", 30},
      {R"({"maxAgeDays":null})", 30},
      {R"([7])", 30},
      {R"(null)", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Result<json::Value> body = json::parse(c.body);
    ASSERT_TRUE(body);
    EXPECT_EQ(max_age_days(*body), c.days);
  }
}

// Follows one entry through restrict, restrict again and unrestrict, then lifts two hashes that
// were not restricted. The log grows with each accepted call, five lines in all, while the list
// holds the entry once at most and ends empty.
TEST(RestrictTest, RestrictAndUnrestrictWriteTheLogLineThenTheStateFileAndTheWindow) {
  TempDir dir;
  const Seeded s = seed(dir.path());
  const std::string twig_before = testing::read_file(twig_file(dir.path()));
  const app::AppStateHandle state = app::AppState::create(dir.path());
  const std::string restrict_line = "restrict " + s.other.entry_hash + R"( {"restricted":true})";
  const std::string unrestrict_line =
      "unrestrict " + s.other.entry_hash + R"( {"restricted":false})";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first restrict" : "restricting again");
    const Response answer = restrict_hash(state, s.other.entry_hash);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, done(s.other.entry_hash, true));
    const CoreView view = view_of(state);
    EXPECT_EQ(view.restricted_entries, std::vector<std::string>{s.other.entry_hash});
    EXPECT_EQ(view.flagged, std::vector<std::string>{s.other.entry_hash});
    EXPECT_EQ(stored_restricted(dir.path()), std::vector<std::string>{s.other.entry_hash});
  }
  EXPECT_EQ(wal_lines(dir.path()), (std::vector<std::string>{restrict_line, restrict_line}));

  const Response lifted = unrestrict_hash(state, s.other.entry_hash);
  EXPECT_EQ(lifted.status, 200);
  EXPECT_EQ(lifted.body, done(s.other.entry_hash, false));
  const CoreView view = view_of(state);
  EXPECT_TRUE(view.restricted_entries.empty());
  EXPECT_TRUE(view.flagged.empty());
  EXPECT_TRUE(stored_restricted(dir.path()).empty());

  // Lifting what was never restricted, or is known nowhere, is still recorded.
  const std::string nowhere = hash_named("nowhere");
  for (const std::string& hash : {s.mine.entry_hash, nowhere}) {
    SCOPED_TRACE(hash);
    const Response again = unrestrict_hash(state, hash);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, done(hash, false));
  }
  EXPECT_EQ(
      wal_lines(dir.path()),
      (std::vector<std::string>{restrict_line, restrict_line, unrestrict_line,
                                "unrestrict " + s.mine.entry_hash + R"( {"restricted":false})",
                                "unrestrict " + nowhere + R"( {"restricted":false})"}));
  EXPECT_TRUE(view_of(state).restricted_entries.empty());
  EXPECT_EQ(testing::read_file(twig_file(dir.path())), twig_before) << "twig lines never change";
}

// Six bodies without a usable hash are tried on both handlers, twelve requests in all; the final
// check shows that none reached the log.
TEST(RestrictTest, EntryHashMustBeANonEmptyString) {
  TempDir dir;
  (void)seed(dir.path());
  const app::AppStateHandle state = app::AppState::create(dir.path());
  for (std::string_view text : {R"({})", R"({"entryHash":""})", R"({"entryHash":7})",
                                R"({"entryHash":null})", R"(["h"])", R"(null)"}) {
    SCOPED_TRACE(text);
    for (const bool lifting : {false, true}) {
      // Built anew for each call, because the handler moves the members out of it.
      message::RouteInput input{.state = state,
                                .core_id = std::string(kCore),
                                .body = json::Box(parsed(text)),
                                .principal = owner()};
      Result<Response> answer = lifting ? run(unrestrict_message(std::move(input)))
                                        : run(restrict_message(std::move(input)));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 400);
      EXPECT_EQ(answer->body, R"({"error":"entryHash required"})");
    }
  }
  EXPECT_TRUE(wal_lines(dir.path()).empty());
}

// Lifting writes its log line for any hash, so a hash that no message of this system could have
// is refused before anything is written. Restricting needs no such check: it stores only a hash
// that a stored line holds.
TEST(RestrictTest, UnrestrictRefusesAHashThatIsNot64LowercaseHexCharacters) {
  TempDir dir;
  const Seeded s = seed(dir.path());
  const app::AppStateHandle state = app::AppState::create(dir.path());
  ASSERT_EQ(restrict_hash(state, s.other.entry_hash).status, 200);
  std::string upper = s.other.entry_hash;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  struct Case {
    const char* name;
    std::string hash;
  };
  const Case cases[] = {
      {"63 characters", s.other.entry_hash.substr(0, 63)},
      {"65 characters", s.other.entry_hash + "0"},
      {"one character not hexadecimal", s.other.entry_hash.substr(0, 63) + "g"},
      {"upper-case hexadecimal of a restricted message", upper},
      {"100 KB of text", std::string(100 * 1024, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scoped key is the one for the entry's own session, so a refusal cannot come from the
    // session rule; it has to come from the form of the hash.
    for (const bool scoped : {false, true}) {
      SCOPED_TRACE(scoped ? "session-scoped key" : "owner");
      const std::string state_before = testing::read_file(core_root(dir.path()) / "state.json");
      const std::size_t lines_before = wal_lines(dir.path()).size();
      const Response answer = unrestrict_hash(state, c.hash, scoped ? scoped_to("other") : owner());
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(
          answer.body,
          R"({"error":"INVALID_ENTRY_HASH","message":"entryHash must be 64 lowercase hexadecimal characters"})");
      EXPECT_EQ(wal_lines(dir.path()).size(), lines_before);
      EXPECT_EQ(testing::read_file(core_root(dir.path()) / "state.json"), state_before);
      EXPECT_EQ(view_of(state).restricted_entries, std::vector<std::string>{s.other.entry_hash});
    }
  }
  const std::string unknown = hash_named("restricted nowhere");
  EXPECT_EQ(unrestrict_hash(state, unknown).body, done(unknown, false));
  EXPECT_EQ(unrestrict_hash(state, s.other.entry_hash).body, done(s.other.entry_hash, false));
  EXPECT_TRUE(view_of(state).restricted_entries.empty());
}

// Each case prepares a healthy core, breaks the log, makes one request and then compares the list,
// the window flags and state.json with the copies taken before. The order is essential: the
// preparing restrict call needs a working log, and the copies must be taken before the call under
// test.
TEST(RestrictTest, AFailedLogAppendAnswers500AndChangesNeitherMemoryNorTheStateFile) {
  const std::string archived_line = R"({"content":"x","entryHash":"archived","sessionId":"mine"})";
  const struct {
    const char* name;
    bool lifting;
    bool archived;  // a line only the scan finds
    std::string_view error;
    bool hint;
  } cases[] = {
      {"restrict", false, false, "RESTRICT_PERSIST_FAILED", true},
      {"restrict found by the scan", false, true, "RESTRICT_PERSIST_FAILED", false},
      {"unrestrict", true, false, "UNRESTRICT_PERSIST_FAILED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Seeded s = seed(dir.path());
    const app::AppStateHandle state = app::AppState::create(dir.path());
    // Something to lift for unrestrict; a state file to compare for all.
    ASSERT_EQ(restrict_hash(state, s.mine.entry_hash).status, 200);
    if (c.archived) append_unknown_line(dir.path(), archived_line);
    // A restrict case needs an entry not yet listed and a lift case one that is; with the wrong
    // choice, a change wrongly made could go unnoticed in the comparison.
    const std::string hash = c.archived  ? "archived"
                             : c.lifting ? s.mine.entry_hash
                                         : s.other.entry_hash;
    // Cleared so that the dirty flag seen after the request is a sign of what the request did, not
    // of the preparation.
    with_core(state, [](tenant::Core& core) { core.state_dirty = false; });
    const CoreView before = view_of(state);
    const std::string state_before = testing::read_file(core_root(dir.path()) / "state.json");
    break_wal(dir.path());
    // The counter lives in a shared registry, so earlier tests may have raised it; the growth is
    // checked rather than the value.
    const std::uint64_t failures = perf::registry().groupcommit_failures_total.load();

    const Response answer = c.lifting ? unrestrict_hash(state, hash) : restrict_hash(state, hash);

    EXPECT_EQ(answer.status, 500);
    const json::Value body = testing::body_of(answer);
    EXPECT_EQ(body.value("error", ""), c.error);
    EXPECT_EQ(body.value("persistDegraded", false), true);
    EXPECT_FALSE(body.value("detail", "").empty());
    EXPECT_EQ(body.contains("hint"), c.hint);
    if (c.hint) {
      EXPECT_EQ(body["hint"], "restriction not durable — retry or manual check required");
    }
    EXPECT_EQ(body.size(), c.hint ? 4u : 3u) << answer.body;
    EXPECT_EQ(perf::registry().groupcommit_failures_total.load(), failures + 1);

    const CoreView after = view_of(state);
    EXPECT_EQ(after.restricted_entries, before.restricted_entries);
    EXPECT_EQ(after.flagged, before.flagged);
    EXPECT_TRUE(after.dirty) << "the debounced persistence looks again";
    EXPECT_EQ(testing::read_file(core_root(dir.path()) / "state.json"), state_before);
  }
}

// The log line is what makes a change durable: once it is written, a state.json that cannot be
// written alters neither the answer nor the change in memory, and only leaves the core dirty.
TEST(RestrictTest, AFailedStateWriteAfterTheLogLineStillAnswersDurable) {
  for (const bool lifting : {false, true}) {
    SCOPED_TRACE(lifting ? "unrestrict" : "restrict");
    TempDir dir;
    const Seeded s = seed(dir.path());
    const app::AppStateHandle state = app::AppState::create(dir.path());
    if (lifting) {
      ASSERT_EQ(restrict_hash(state, s.other.entry_hash).status, 200);
    }
    with_core(state, [](tenant::Core& core) { core.state_dirty = false; });
    stdfs::remove(core_root(dir.path()) / "state.json");
    // A directory with something in it can be neither opened as a file for writing nor replaced by
    // renaming a file onto it, so the state write fails.
    stdfs::create_directories(core_root(dir.path()) / "state.json" / "in-the-way");
    const std::size_t lines_before = wal_lines(dir.path()).size();

    const Response answer = lifting ? unrestrict_hash(state, s.other.entry_hash)
                                    : restrict_hash(state, s.other.entry_hash);

    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, done(s.other.entry_hash, !lifting));
    EXPECT_EQ(wal_lines(dir.path()).size(), lines_before + 1);
    const CoreView view = view_of(state);
    EXPECT_EQ(view.restricted_entries,
              lifting ? std::vector<std::string>{} : std::vector<std::string>{s.other.entry_hash});
    EXPECT_TRUE(view.dirty);
  }
}

// The three added lines are missing from the loaded core, so they can be reached only through the
// twig file. The cases run on one core in the order listed, and the successful ones decide both
// the expected log and the expected order of the list.
TEST(RestrictTest, AnEntryOutsideTheCoreTablesIsRestrictedByScanningTheTwigFiles) {
  TempDir dir;
  const Seeded s = seed(dir.path());
  const app::AppStateHandle state = app::AppState::create(dir.path());
  (void)view_of(state);  // resident before the lines below are added
  append_unknown_line(dir.path(),
                      R"({"content":"late","entryHash":"late-one","sessionId":"other"})");
  append_unknown_line(dir.path(), R"({"content":"anon","entryHash":"anon-one"})");
  append_unknown_line(dir.path(), R"({"content":"anon","entryHash":"blank-one","sessionId":""})");
  with_core(state, [](tenant::Core& core) {
    tenant::WindowMessage record;
    record.entry_hash = "window-blank";
    tenant::unshare_window(core.messages).push_back(record);
  });

  // Two reasons are told apart: a scanned line whose session is missing or blank is unresolvable
  // even for the owner, while a scoped key asking for an entry of another session, or for the
  // window record without one, gets session_not_allowed.
  const struct {
    const char* name;
    std::string hash;
    access::Principal who;
    int status;
    std::string body;
  } cases[] = {
      {"found by the scan", "late-one", owner(), 200, done("late-one", true, true)},
      {"another session's line", "late-one", scoped_to("mine"), 403,
       R"({"error":"PERMISSION_DENIED","reason":"session_not_allowed"})"},
      {"a line without a session, for the owner", "anon-one", owner(), 403,
       R"({"error":"PERMISSION_DENIED","reason":"session_unresolvable"})"},
      {"a line with an empty session", "blank-one", owner(), 403,
       R"({"error":"PERMISSION_DENIED","reason":"session_unresolvable"})"},
      {"nowhere", "nowhere", owner(), 404, R"({"entryHash":"nowhere","error":"ENTRY_NOT_FOUND"})"},
      {"in the window, another session", s.other.entry_hash, scoped_to("mine"), 403,
       R"({"error":"PERMISSION_DENIED","reason":"session_not_allowed"})"},
      {"in the window, its own session", s.mine.entry_hash, scoped_to("mine"), 200,
       done(s.mine.entry_hash, true)},
      {"in the window without a session", "window-blank", scoped_to("mine"), 403,
       R"({"error":"PERMISSION_DENIED","reason":"session_not_allowed"})"},
  };
  std::vector<std::string> expected_lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response answer = restrict_hash(state, c.hash, c.who);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.status == 200) expected_lines.push_back("restrict " + c.hash + R"( {"restricted":true})");
  }
  EXPECT_EQ(wal_lines(dir.path()), expected_lines) << "refusals write nothing";
  EXPECT_EQ(view_of(state).restricted_entries,
            (std::vector<std::string>{"late-one", s.mine.entry_hash}));
  EXPECT_EQ(stored_restricted(dir.path()),
            (std::vector<std::string>{"late-one", s.mine.entry_hash}));
}

// The owner restricts entries of both sessions, then a key for "mine" tries to lift them. What
// decides is whether the entry can be shown to belong to that session, by the window or by the
// scan; a hash that is not restricted is accepted without that proof.
TEST(RestrictTest, AScopedKeyLiftsOnlyItsOwnSessionsRestrictions) {
  TempDir dir;
  const Seeded s = seed(dir.path());
  const app::AppStateHandle state = app::AppState::create(dir.path());
  (void)view_of(state);
  // Real digests rather than short names such as late-one, since lifting refuses a hash that is
  // not 64 lowercase hexadecimal characters before it looks at sessions.
  const std::string late_mine = hash_named("late-mine");
  const std::string late_other = hash_named("late-other");
  const std::string ghost = hash_named("ghost");
  append_unknown_line(
      dir.path(), R"({"content":"late","entryHash":")" + late_mine + R"(","sessionId":"mine"})");
  append_unknown_line(
      dir.path(), R"({"content":"late","entryHash":")" + late_other + R"(","sessionId":"other"})");
  for (const std::string& hash : {s.mine.entry_hash, s.other.entry_hash, late_mine, late_other}) {
    ASSERT_EQ(restrict_hash(state, hash).status, 200) << hash;
  }
  // Set directly in the core, because the restrict handler answers 404 for a hash that no line
  // holds.
  with_core(state,
            [&ghost](tenant::Core& core) { (void)tenant::set_restricted(core, ghost, true); });
  const std::string refused = R"({"error":"PERMISSION_DENIED","reason":"session_not_allowed"})";

  const struct {
    const char* name;
    std::string hash;
    int status;
    std::string body;
  } cases[] = {
      {"another session in the window", s.other.entry_hash, 403, refused},
      {"another session found by the scan", late_other, 403, refused},
      // Listed, but with no line a scoped key cannot show it is its own.
      {"restricted but found nowhere", ghost, 403, refused},
      {"its own session in the window", s.mine.entry_hash, 200, done(s.mine.entry_hash, false)},
      {"its own session found by the scan", late_mine, 200, done(late_mine, false, true)},
      {"not restricted at all", hash_named("never"), 200, done(hash_named("never"), false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response answer = unrestrict_hash(state, c.hash, scoped_to("mine"));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  // Five were listed; s.mine and late_mine are lifted, and the three refused ones stay in the
  // order in which they were added.
  EXPECT_EQ(view_of(state).restricted_entries,
            (std::vector<std::string>{s.other.entry_hash, late_other, ghost}));
}

// Four messages, one long past, one two days old, one in the future and one whose time cannot be
// parsed, are tried against limits on both sides of two days. The last two are expected in no
// case, whatever the limit.
TEST(AutoRestrictTest, RestrictsMessagesOlderThanTheLimitAndNeverUnparsableTimes) {
  // Relative to the clock, so that its age stays between the limits of 1 and 3 days whenever the
  // test is run.
  const std::string two_days_ago =
      timeutil::format_rfc3339(timeutil::now() - std::chrono::hours(48));
  const std::vector<velk::message::TwigLine> lines = {
      line_at("s1", "ancient", "2000-01-01T00:00:00Z", 0),
      line_at("s1", "recent", two_days_ago, 1),
      line_at("s2", "future", "2999-01-01T00:00:00Z", 2),
      line_at("s2", "undated", "yesterday", 3),
  };
  const std::string& ancient = lines[0].entry_hash;
  const std::string& recent = lines[1].entry_hash;
  // Bodies that fall back to 30 days restrict only the ancient message; if the text "0" were read
  // as 0, the recent one would appear too. A limit of 100000000 days, over 270,000 years, reaches
  // back far beyond the year 2000, and 2^64 - 1 must not wrap round to a small age.
  const struct {
    std::string_view body;
    std::vector<std::string> restricted;
  } cases[] = {
      {R"({"maxAgeDays":0})", {ancient, recent}},
      {R"({"maxAgeDays":1})", {ancient, recent}},
      {R"({"maxAgeDays":3})", {ancient}},
      {R"({})", {ancient}},
      {R"({"maxAgeDays":-1})", {ancient}},
      {R"({"maxAgeDays":2.5})", {ancient}},
      {R"({"maxAgeDays":"0"})", {ancient}},
      {R"({"maxAgeDays":100000000})", {}},
      {R"({"maxAgeDays":18446744073709551615})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TempDir dir;
    testing::seed_twig(dir.path(), kCore, lines);
    const app::AppStateHandle state = app::AppState::create(dir.path());
    std::vector<std::string> expected_lines;
    // The second call finds the messages already restricted and still reports the same count, so
    // autoRestricted is the number of messages past the limit whose line was written, not of new
    // ones.
    for (int call = 0; call < 2; ++call) {
      Result<Response> answer = run(
          auto_restrict({.state = state, .core_id = std::string(kCore), .body = parsed(c.body)}));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, R"({"autoRestricted":)" + std::to_string(c.restricted.size()) +
                                  R"(,"durable":true,"success":true})");
      for (const std::string& hash : c.restricted) {
        // The logged data says autoRestricted instead of restricted, which sets these lines apart
        // from those of a single restrict request.
        expected_lines.push_back("restrict " + hash + R"( {"autoRestricted":true})");
      }
    }
    EXPECT_EQ(wal_lines(dir.path()), expected_lines) << "every call writes its lines again";
    const CoreView view = view_of(state);
    EXPECT_EQ(view.restricted_entries, c.restricted);
    EXPECT_EQ(view.flagged, c.restricted);
    if (!c.restricted.empty()) {
      EXPECT_EQ(stored_restricted(dir.path()), c.restricted);
    }
  }
}

// Both messages are past the limit of 0 days, and each makes its own failing append: the answer
// counts 2 failed and the registry counter grows by 2.
TEST(AutoRestrictTest, FailedAppendsRestrictNothingAndAreCounted) {
  TempDir dir;
  testing::seed_twig(dir.path(), kCore,
                     {line_at("s1", "one", "2000-01-01T00:00:00Z", 0),
                      line_at("s1", "two", "2000-01-02T00:00:00Z", 1)});
  const app::AppStateHandle state = app::AppState::create(dir.path());
  (void)view_of(state);
  const std::string state_before = testing::read_file(core_root(dir.path()) / "state.json");
  break_wal(dir.path());
  const std::uint64_t failures = perf::registry().groupcommit_failures_total.load();

  Result<Response> answer = run(auto_restrict(
      {.state = state, .core_id = std::string(kCore), .body = parsed(R"({"maxAgeDays":0})")}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body,
            R"({"autoRestricted":0,"failed":2,"persistDegraded":true,"success":true})");
  EXPECT_EQ(perf::registry().groupcommit_failures_total.load(), failures + 2);
  const CoreView view = view_of(state);
  EXPECT_TRUE(view.restricted_entries.empty());
  EXPECT_TRUE(view.flagged.empty());
  EXPECT_EQ(testing::read_file(core_root(dir.path()) / "state.json"), state_before);
}

TEST(CorrectTest, TheRemovedRouteAnswersItsFixedText) {
  const Response answer = run(testing::call_route(&correct_removed, {}));
  EXPECT_EQ(answer.status, 404);
  // The two adjacent raw literals form one string; the first ends in a blank before its closing
  // parenthesis, which supplies the space after the full stop.
  EXPECT_EQ(answer.body,
            R"({"error":"ENDPOINT_REMOVED","hint":"/message/correct was removed in 2.5.29 (R315). )"
            R"(Use DELETE + new write for corrections.","removedIn":"2.5.29"})");
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
