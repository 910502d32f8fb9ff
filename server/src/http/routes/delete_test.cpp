/*
 * Tests deletion at three levels: the core_write helpers alone, handle_delete on a stored core,
 * and delete_route with different principals. Most tests seed a twig file in a temporary
 * directory, create an app state over it, delete by hash, and compare the response with the places
 * where a deletion leaves a trace: window marks, the deleted list, state.json and the log. A
 * further app state on the same directory plays the part of a restart. The helpers reach the live
 * core through with_core, so what they return is copied out while its write lock is held.
 */
#include "http/routes/delete.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "base/time.hpp"
#include "core_write/delete.hpp"
#include "crypto/sha256.hpp"
#include "fs/testing.hpp"
#include "http/routes/entry_session.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/testing.hpp"
#include "perf/registry.hpp"
#include "search/window/engine.hpp"
#include "state/tenant_state.hpp"
#include "tenant/window.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using core_write::delete_wal_data;
using core_write::mark_deleted;
using test_support::ScopedEnv;
using testing::body_of;
using testing::run;
using testing::TempDir;

constexpr std::string_view kCore = "team_01";
// Bodies are compared as text, so key order and the absence of blanks are part of what the tests
// fix. HASH is replaced by deleted_answer.
constexpr std::string_view kDeleted =
    R"({"deletedFromIndex":true,"durable":true,"entryHash":"HASH","success":true,"worm":true})";

// Well formed, and the hash of no message the tests store.
const std::string kUnknownHash = crypto::sha256_hex("no message has this hash");

std::string deleted_answer(std::string_view hash) {
  std::string text(kDeleted);
  // The search is case-sensitive, so it passes over the "Hash" in "entryHash" and stops at the
  // four-letter placeholder.
  text.replace(text.find("HASH"), 4, hash);
  return text;
}

// Three stored messages: two of session "mine", one of "other".
struct Seeded {
  velk::message::TwigLine mine;
  velk::message::TwigLine other;
  velk::message::TwigLine mine_too;
};

// The three contents share no word, so a one-word query such as "bananas" can match one message
// only. The returned lines give the tests the hashes to delete.
Seeded seed(const stdfs::path& data_dir) {
  Seeded s{testing::twig_line("mine", "alpha apples orchard", 0),
           testing::twig_line("other", "beta bananas plantation", 1),
           testing::twig_line("mine", "gamma grapes vineyard", 2)};
  testing::seed_twig(data_dir, kCore, {s.mine, s.other, s.mine_too});
  return s;
}

// nullopt leaves the key out, while an empty string stores an empty value; the two lead to
// different 400 answers.
QueryMap query_of(std::optional<std::string> hash) {
  QueryMap query;
  if (hash) query["entryHash"] = *hash;
  return query;
}

// Calls the handler directly, so no principal and no session check are involved.
Response delete_hash(const app::AppStateHandle& state, std::optional<std::string> hash) {
  return run(handle_delete(state, std::string(kCore), query_of(std::move(hash))));
}

// Runs `edit` on the core (loaded when needed) under its write lock.
void with_core(const app::AppStateHandle& state, std::function<void(tenant::Core&)> edit) {
  // Captures nothing and takes both values as parameters, because a coroutine keeps its parameters
  // in its own frame but reaches captures through the closure object, which has to outlive it.
  auto task = [](app::AppStateHandle app,
                 std::function<void(tenant::Core&)> fn) -> asio::awaitable<void> {
    Result<tenant::WritableCore> writable =
        co_await tenant::lock_live_core(app->tenants, std::string(kCore));
    // The plain ASSERT macros contain a return statement, which a coroutine may not use. The check
    // has to stand before writable is dereferenced.
    VELK_CO_ASSERT_TRUE(writable.has_value());
    fn(*writable->core);
  };
  run(task(state, std::move(edit)));
}

// A copy of the parts of a core that a deletion changes, to be inspected after the lock is
// released.
struct CoreView {
  TenantState state;
  tenant::Window window;
  bool dirty = false;
};

CoreView view_of(const app::AppStateHandle& state) {
  CoreView view;
  with_core(state, [&view](tenant::Core& core) {
    // The window is copied by value. Keeping the shared pointer instead would count as holding a
    // snapshot, and the next deletion would then have to copy the window.
    view = CoreView{core.state.clone(), *core.messages.window, core.state_dirty};
  });
  return view;
}

// Gives one hash for each flagged record, in window order, so two flagged records with the same
// hash yield it twice.
std::vector<std::string> deleted_in_window(const tenant::Window& window) {
  std::vector<std::string> hashes;
  for (const tenant::WindowMessage& message : window) {
    if (message.deleted) hashes.push_back(message.entry_hash);
  }
  return hashes;
}

// The window recall a read handler runs: candidates from the window records, flagged by their
// own mark or the core's deleted list.
std::vector<std::string> recall_hashes(const app::AppStateHandle& state, std::string_view query) {
  std::vector<std::string> found;
  with_core(state, [&](tenant::Core& core) {
    // Has to come before the search, which dereferences window_index.
    tenant::ensure_window_index(core);
    const std::unordered_set<std::string> deleted(core.state.deleted_entries.begin(),
                                                  core.state.deleted_entries.end());
    std::vector<search::window::SearchCandidate> candidates;
    for (std::size_t i = 0; i < core.messages.window->size(); ++i) {
      const tenant::WindowMessage& m = (*core.messages.window)[i];
      search::window::SearchCandidate c;
      c.twig_id = m.twig_id;
      c.twig_pos = m.twig_pos;
      c.session_id = m.session_id;
      c.type = m.type;
      c.timestamp = m.timestamp;
      c.content = m.content;
      c.entry_hash = m.entry_hash;
      // The id is the record's place in the window shifted by the start index: with
      // index_start_idx 5, the record at i = 2 gets 7.
      c.doc_id = core.state.index_start_idx + i;
      c.deleted = m.deleted || deleted.contains(m.entry_hash);
      c.restricted = m.restricted;
      candidates.push_back(c);
    }
    search::window::RecallParams params;
    params.query = query;
    const search::window::RecallResponse response =
        search::window::search(*core.indexes.window_index, candidates, params);
    for (const search::window::SearchHit& hit : response.messages) {
      found.push_back(hit.entry_hash);
    }
  });
  return found;
}

TEST(DeleteDecisionsTest, TheWalDataIsCompactWithSortedKeys) {
  EXPECT_EQ(delete_wal_data("abc", "2025-01-01T00:00:00+00:00"),
            R"({"deletedAt":"2025-01-01T00:00:00+00:00","entryHash":"abc"})");
  // A quote inside the hash must come out escaped, or the logged data would not be valid JSON.
  EXPECT_EQ(delete_wal_data("q\"x", "t"), R"({"deletedAt":"t","entryHash":"q\"x"})");
}

TEST(DeleteDecisionsTest, MarkDeletedFlagsACopyWhileASnapshotIsHeld) {
  TempDir dir;
  tenant::Core core(dir.path(), std::string(kCore));
  // The repeated "h1" shows that marking goes on past the first match: it flags the first and
  // third records and returns 2.
  for (const char* hash : {"h1", "h2", "h1"}) {
    tenant::WindowMessage message;
    message.entry_hash = hash;
    core.messages.window->push_back(message);
  }
  // Holding this second owner is what forces the copy. The test then reads both windows: the
  // core's has two flags, the snapshot none.
  const tenant::WindowSnapshot snapshot = core.messages.window;

  EXPECT_EQ(mark_deleted(core, "h1"), 2u);
  EXPECT_EQ(deleted_in_window(*core.messages.window), (std::vector<std::string>{"h1", "h1"}));
  EXPECT_TRUE(deleted_in_window(*snapshot).empty()) << "a reader's snapshot keeps its flags";

  // Records that are already flagged count again, so the result is the number of matches, not of
  // changes.
  EXPECT_EQ(mark_deleted(core, "h1"), 2u);
  const tenant::Window* before = core.messages.window.get();
  EXPECT_EQ(mark_deleted(core, "nowhere"), 0u);
  EXPECT_EQ(core.messages.window.get(), before) << "nothing to flag, nothing copied";
  // "h1" is listed once after two calls, and "nowhere" is listed although no record carries it.
  EXPECT_EQ(core.state.deleted_entries, (std::vector<std::string>{"h1", "nowhere"}));
}

TEST(DeleteTest, HidesTheMessageFromReadsAndKeepsEveryStoredLine) {
  TempDir dir;
  const Seeded seeded = seed(dir.path());
  const stdfs::path twig_file = tenant::core_paths(dir.path(), kCore).twigs / "twig_000000.jsonl";
  // Kept to compare byte for byte, once after the deletion and again after the reloads.
  const std::string twig_before = testing::read_file(twig_file);
  const app::AppStateHandle state = app::AppState::create(dir.path());
  // Shows that the query finds the message beforehand; without this, the empty result after the
  // deletion would prove nothing.
  ASSERT_EQ(recall_hashes(state, "bananas"), std::vector<std::string>{seeded.other.entry_hash});

  const Response answer = delete_hash(state, seeded.other.entry_hash);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, deleted_answer(seeded.other.entry_hash));

  EXPECT_TRUE(recall_hashes(state, "bananas").empty());
  EXPECT_EQ(recall_hashes(state, "apples"), std::vector<std::string>{seeded.mine.entry_hash});
  const CoreView after = view_of(state);
  EXPECT_EQ(deleted_in_window(after.window), std::vector<std::string>{seeded.other.entry_hash});
  EXPECT_EQ(after.state.deleted_entries, std::vector<std::string>{seeded.other.entry_hash});

  const std::string state_text =
      testing::read_file(tenant::core_paths(dir.path(), kCore).root / "state.json");
  // The file is read straight after the answer, with no wait for a debounced write, so the
  // deletion itself must have written it.
  Result<TenantState> written = TenantState::deserialize(state_text);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->deleted_entries, std::vector<std::string>{seeded.other.entry_hash});

  const std::vector<wal::WalEntry> entries =
      testing::wal_entries(tenant::core_paths(dir.path(), kCore).wal);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "delete");
  EXPECT_EQ(entries[0].key, seeded.other.entry_hash);
  // Text that does not parse becomes null, so the assertion below fails and prints the raw data.
  const json::Value data = json::parse(entries[0].data).value_or(json::Value());
  ASSERT_TRUE(data.is_object()) << entries[0].data;
  EXPECT_TRUE(timeutil::parse_rfc3339(data.value("deletedAt", "")));
  // The time of the deletion is not known in advance. It is taken from the entry, after the check
  // that it parses, and put back through delete_wal_data; equality then shows that the entry holds
  // nothing else.
  EXPECT_EQ(entries[0].data, delete_wal_data(seeded.other.entry_hash, data.value("deletedAt", "")));

  EXPECT_EQ(testing::read_file(twig_file), twig_before) << "tombstones never touch a twig";

  // The second load starts from whatever the first left on disk, so a replay that listed the hash
  // again each time would show up as a longer list.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    const app::AppStateHandle reloaded = app::AppState::create(dir.path());
    EXPECT_TRUE(recall_hashes(reloaded, "bananas").empty());
    const CoreView view = view_of(reloaded);
    EXPECT_EQ(deleted_in_window(view.window), std::vector<std::string>{seeded.other.entry_hash});
    EXPECT_EQ(view.state.deleted_entries, std::vector<std::string>{seeded.other.entry_hash});
  }
  EXPECT_EQ(testing::read_file(twig_file), twig_before);
}

TEST(DeleteTest, AWellFormedHashOfNoStoredMessageIsListedOnceAndLoggedEveryTime) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  const Response missing = delete_hash(state, std::nullopt);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"entryHash required"})");
  // A refused request must not leave a core directory behind.
  EXPECT_FALSE(stdfs::exists(tenant::core_paths(dir.path(), kCore).root));

  // The second pass repeats the first exactly and gets the same answer. Afterwards the deleted
  // list holds one hash, but the log holds two entries.
  for (int i = 0; i < 2; ++i) {
    const Response answer = delete_hash(state, kUnknownHash);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, deleted_answer(kUnknownHash));
  }
  EXPECT_EQ(view_of(state).state.deleted_entries, std::vector<std::string>{kUnknownHash});
  EXPECT_EQ(testing::wal_entries(tenant::core_paths(dir.path(), kCore).wal).size(), 2u);
}

// Every deletion is kept for the life of the core and rewritten with every "state.json", so a
// hash that no message of this system could have is refused before anything is stored.
TEST(DeleteTest, AHashThatIsNot64LowercaseHexCharactersIsRefusedAndChangesNothing) {
  const std::string kRefused =
      R"({"error":"INVALID_ENTRY_HASH","message":"entryHash must be 64 lowercase hexadecimal characters"})";
  TempDir dir;
  const Seeded seeded = seed(dir.path());
  const tenant::CorePaths paths = tenant::core_paths(dir.path(), kCore);
  const app::AppStateHandle state = app::AppState::create(dir.path());
  // A state file that already holds a deletion, for the refusals to leave alone.
  ASSERT_EQ(delete_hash(state, seeded.other.entry_hash).status, 200);

  std::string upper = seeded.mine.entry_hash;
  // Lower-case ASCII letters lie 32 above their capitals, so 'a' (97) becomes 'A' (65); digits
  // stay as they are.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
  // A hash made of digits alone would be unchanged, and the upper-case row would then be an
  // ordinary valid deletion.
  ASSERT_NE(upper, seeded.mine.entry_hash);
  std::string one_wrong = seeded.mine.entry_hash;
  // The wrong character sits at index 31 of 64, so looking at the length or at the two ends would
  // not find it; 'g' is the first letter past the hexadecimal range.
  one_wrong[31] = 'g';
  struct Case {
    const char* name;
    std::string hash;
    bool deleted;
  };
  // Each refused row is meant to break one rule. The row with the blank drops the first character,
  // 1 + 63 = 64, so only the blank is wrong; the 65-character and 100 KB rows use valid digits
  // throughout, so only their length is wrong.
  const Case cases[] = {
      {"empty", "", false},
      {"63 characters", seeded.mine.entry_hash.substr(0, 63), false},
      {"65 characters", seeded.mine.entry_hash + "0", false},
      {"one character not hexadecimal", one_wrong, false},
      {"upper-case hexadecimal of a stored message", upper, false},
      {"a blank before the hash", " " + seeded.mine.entry_hash.substr(1), false},
      {"100 KB of text", std::string(100 * 1024, 'a'), false},
      {"well formed, of no stored message", kUnknownHash, true},
      {"a stored message", seeded.mine.entry_hash, true},
  };
  access::AgentBinding scoped;
  scoped.permissions = {"delete"};
  // The accepted rows suit this key: the stored message belongs to "mine", and the unknown hash
  // has no session that could be refused.
  scoped.allowed_sessions = std::vector<std::string>{"mine"};
  scoped.status = "active";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Through the route as a session-scoped key, whose entry lookup must not run first, and
    // through the handler.
    for (const bool route : {true, false}) {
      SCOPED_TRACE(route ? "route" : "handler");
      // Taken anew for each pass, because the accepted rows change the list and the log for the
      // passes after them.
      const std::string state_before = testing::read_file(paths.root / "state.json");
      const std::vector<std::string> listed_before = view_of(state).state.deleted_entries;
      const std::size_t logged_before = testing::wal_entries(paths.wal).size();

      Response answer;
      if (route) {
        Result<Response> routed =
            run(delete_route({.state = state,
                              .core_id = std::string(kCore),
                              .query = query_of(c.hash),
                              .principal = access::Principal{access::Principal::Agent{scoped}}}));
        ASSERT_TRUE(routed) << routed.error().text;
        answer = std::move(*routed);
      } else {
        answer = delete_hash(state, c.hash);
      }

      const std::vector<std::string> listed = view_of(state).state.deleted_entries;
      if (c.deleted) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, deleted_answer(c.hash));
        // Looks for presence, not for a longer list: an accepted row runs twice, and the handler
        // pass finds the hash already listed by the route pass. The log does grow by one in both
        // passes.
        EXPECT_NE(std::find(listed.begin(), listed.end(), c.hash), listed.end());
        EXPECT_EQ(testing::wal_entries(paths.wal).size(), logged_before + 1);
        continue;
      }
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, kRefused);
      EXPECT_EQ(listed, listed_before);
      EXPECT_EQ(testing::wal_entries(paths.wal).size(), logged_before);
      // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both files.
      EXPECT_TRUE(testing::read_file(paths.root / "state.json") == state_before)
          << "state.json changed";
    }
  }
  // The order is that of the window, not of the deletions: "other" was deleted first but stands
  // second. The unknown hash is missing here because it has no record to flag.
  EXPECT_EQ(deleted_in_window(view_of(state).window),
            (std::vector<std::string>{seeded.mine.entry_hash, seeded.other.entry_hash}));
}

TEST(DeleteTest, AFailedStateWriteIsLeftToTheLogAndTheDebouncedPersist) {
  TempDir dir;
  const Seeded seeded = seed(dir.path());
  const app::AppStateHandle state = app::AppState::create(dir.path());
  // As if the debounced persistence had just written the loaded core.
  with_core(state, [](tenant::Core& core) { core.state_dirty = false; });
  const stdfs::path state_path = tenant::core_paths(dir.path(), kCore).root / "state.json";
  stdfs::remove_all(state_path);
  // A directory with something in it cannot be replaced by a file, so writing state.json must
  // fail, even for a user whom permission bits would not stop.
  stdfs::create_directories(state_path / "blocked");

  log::Capture capture;
  const Response answer = delete_hash(state, seeded.mine.entry_hash);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, deleted_answer(seeded.mine.entry_hash));
  bool warned = false;
  for (const log::CapturedLine& line : capture.lines()) {
    // The middle of the line is the reason for the failure, which differs between systems, so only
    // the fixed start and end are compared.
    warned = warned || (line.text.starts_with("[Velk] delete state.json persist failed: ") &&
                        line.text.ends_with(" — debounce retries via state_dirty"));
  }
  EXPECT_TRUE(warned);
  // The answer was 200 because the log took the deletion; the flag stays set so that a later
  // persist writes the state file.
  EXPECT_TRUE(view_of(state).dirty);

  // The state file never got the deletion; the log brings it back.
  stdfs::remove_all(state_path);
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    const app::AppStateHandle reloaded = app::AppState::create(dir.path());
    const CoreView view = view_of(reloaded);
    EXPECT_EQ(view.state.deleted_entries, std::vector<std::string>{seeded.mine.entry_hash});
    EXPECT_EQ(deleted_in_window(view.window), std::vector<std::string>{seeded.mine.entry_hash});
  }
}

TEST(DeleteTest, AFailedWalAppendAnswers500AndAppliesNothing) {
  TempDir dir;
  const Seeded seeded = seed(dir.path());
  const tenant::CorePaths paths = tenant::core_paths(dir.path(), kCore);
  {
    // A state file that already holds an earlier deletion.
    const app::AppStateHandle state = app::AppState::create(dir.path());
    // This state is released at the end of the block, before a second one opens the same
    // directory.
    ASSERT_EQ(delete_hash(state, seeded.other.entry_hash).status, 200);
  }
  const app::AppStateHandle state = app::AppState::create(dir.path());
  // The empty edit only loads the core. This has to happen while the log directory is intact, so
  // that the failure met later is the append and not the load.
  with_core(state, [](tenant::Core&) {});
  const std::string state_before = testing::read_file(paths.root / "state.json");
  stdfs::remove_all(paths.wal);
  // With a regular file in place of the directory, no log segment can be opened beneath it.
  testing::put_file(paths.wal, "not a directory");
  // The counter belongs to the whole process and may already have been raised by other tests, so
  // only the difference is checked.
  const std::uint64_t failures_before =
      perf::registry().groupcommit_failures_total.load(std::memory_order_relaxed);

  log::Capture capture;
  const Response answer = delete_hash(state, seeded.mine.entry_hash);
  EXPECT_EQ(answer.status, 500);
  const json::Value body = body_of(answer);
  // Three fields and no more: detail, error and persistDegraded.
  EXPECT_EQ(body.size(), 3u) << answer.body;
  EXPECT_EQ(body["error"], "DELETE_PERSIST_FAILED");
  EXPECT_EQ(body["persistDegraded"], true);
  ASSERT_TRUE(body["detail"].is_string());
  // The log line must give the same reason as the response, so the expected text is built from the
  // body.
  EXPECT_TRUE(capture.contains("[Velk] delete WAL append failed for team_01: " +
                               body["detail"].get<std::string>() + " — mutation NOT durable"));
  EXPECT_EQ(perf::registry().groupcommit_failures_total.load(std::memory_order_relaxed),
            failures_before + 1);

  // Neither memory nor the state file took the deletion that the log refused.
  const CoreView after = view_of(state);
  EXPECT_EQ(after.state.deleted_entries, std::vector<std::string>{seeded.other.entry_hash});
  EXPECT_EQ(deleted_in_window(after.window), std::vector<std::string>{seeded.other.entry_hash});
  EXPECT_EQ(recall_hashes(state, "apples"), std::vector<std::string>{seeded.mine.entry_hash});
  EXPECT_EQ(testing::read_file(paths.root / "state.json"), state_before);
}

TEST(DeleteTest, ADeleteIsSyncedBeforeItIsAnsweredExactlyWhenGroupCommitSyncs) {
  for (const char* setting : {"0", "1"}) {
    SCOPED_TRACE(setting);
    TempDir dir;
    const Seeded seeded = seed(dir.path());
    const ScopedEnv sync("VELK_GROUPCOMMIT_FSYNC", setting);
    // Held at "0" in both rounds, so that the group commit setting is the only thing that differs.
    const ScopedEnv strict("VELK_STRICT_FSYNC", "0");
    const app::AppStateHandle state = app::AppState::create(dir.path());
    // Loads the core before the recorder exists, which keeps any sync done by loading out of the
    // recorded paths.
    with_core(state, [](tenant::Core&) {});
    // Resolves symbolic links, since the temporary directory may lie behind one and the recorded
    // paths are compared as text. The weak form also accepts a path whose last parts do not exist.
    const stdfs::path wal_dir = stdfs::weakly_canonical(tenant::core_paths(dir.path(), kCore).wal);
    fs::testing::SyncRecorder synced;
    const Response answer = delete_hash(state, seeded.mine.entry_hash);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::vector<std::string> paths = synced.paths();
    if (std::string_view(setting) == "0") {
      // Empty means no sync of any kind, so the state.json write must not sync either.
      EXPECT_TRUE(paths.empty());
      continue;
    }
    const std::string segment =
        (wal_dir / ("wal_" + timeutil::today_stamp() + "__00.jsonl")).string();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), segment) << "the log entry is on disk before anything else";
    // Syncing a new file does not make its name durable; its directory has to be synced too, and
    // here exactly once.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), wal_dir.string()), 1)
        << "the new segment's directory entry";
  }
}

TEST(DeleteRouteTest, ASessionScopedKeyDeletesOnlyMessagesOfItsOwnSessions) {
  const std::string kNotAllowed = R"({"error":"PERMISSION_DENIED","reason":"session_not_allowed"})";
  const std::string kUnresolvable =
      R"({"error":"PERMISSION_DENIED","reason":"session_unresolvable"})";

  access::AgentBinding scoped;
  scoped.key_id = "ak-0000000000000001";
  scoped.agent_id = "agent-1";
  scoped.permissions = {"delete"};
  scoped.allowed_sessions = std::vector<std::string>{"mine"};
  scoped.status = "active";
  // Copied once scoped is complete, so the two keys differ in their sessions alone. No list means
  // every session, unlike a list that names some.
  access::AgentBinding unscoped = scoped;
  unscoped.allowed_sessions = std::nullopt;

  // Where the entry's session has to be read from.
  // kWindowWithoutSession: a window record of the entry, with an empty session, before all else.
  enum class Place { kWindow, kWindowWithoutSession, kPositionOnly, kScanOnly };
  // One combination of caller, entry and place to find the session, with the expected outcome.
  // Rows using kWindow leave the loaded core untouched.
  struct Case {
    std::string name;
    access::Principal principal;
    std::string which;  // "mine", "other", "none" (no session on its line), "unknown"
    Place place;
    std::string answer;  // the 403 body, or "" for a deletion
  };
  const access::Principal agent{access::Principal::Agent{scoped}};
  // Two similar rows get different reasons. An empty session in a window record is taken as a
  // session outside the key's list, so it is not allowed; a stored line with no session field
  // leaves nothing to compare and is unresolvable. An entry found nowhere is not refused, and its
  // hash is recorded as deleted.
  const std::vector<Case> cases = {
      {"own session", agent, "mine", Place::kWindow, ""},
      {"other session in the window", agent, "other", Place::kWindow, kNotAllowed},
      {"other session at a known position", agent, "other", Place::kPositionOnly, kNotAllowed},
      {"other session only in the twig files", agent, "other", Place::kScanOnly, kNotAllowed},
      {"own session only in the twig files", agent, "mine", Place::kScanOnly, ""},
      {"line without a session", agent, "none", Place::kScanOnly, kUnresolvable},
      {"line without a session at a known position", agent, "none", Place::kPositionOnly,
       kUnresolvable},
      {"window record without a session", agent, "none", Place::kWindowWithoutSession, kNotAllowed},
      {"entry found nowhere", agent, "unknown", Place::kWindow, ""},
      {"key valid for every session", access::Principal{access::Principal::Agent{unscoped}},
       "other", Place::kWindow, ""},
      {"owner", access::Principal{access::Principal::Owner{}}, "other", Place::kWindow, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Seeded seeded = seed(dir.path());
    // A line without sessionId, appended after the three messages.
    const std::string orphan_hash(64, 'e');
    {
      // Append mode keeps the three seeded lines and makes this the fourth, at position 3. It is
      // written before the app state is created, so that loading the core finds it.
      std::ofstream out(tenant::core_paths(dir.path(), kCore).twigs / "twig_000000.jsonl",
                        std::ios::app);
      out << R"({"content":"x","entryHash":")" << orphan_hash
          << R"(","timestamp":"2025-01-01T00:00:09+00:00","twigId":0,"twigPos":3,"type":"user"})"
          << "\n";
    }
    std::string hash = c.which == "mine"    ? seeded.mine.entry_hash
                       : c.which == "other" ? seeded.other.entry_hash
                       : c.which == "none"  ? orphan_hash
                                            : kUnknownHash;
    const app::AppStateHandle state = app::AppState::create(dir.path());
    with_core(state, [&](tenant::Core& core) {
      if (c.place == Place::kWindow) return;
      // Gives a window that may be edited in place without altering one that a reader still holds.
      tenant::Window& window = tenant::unshare_window(core.messages);
      if (c.place == Place::kWindowWithoutSession) {
        tenant::WindowMessage record;
        record.entry_hash = hash;
        // Put at the front, so that a search from the start meets it before the record loaded from
        // the twig file.
        window.insert(window.begin(), record);
        return;
      }
      // Dropping the record leaves its entry in entry_positions, which is the kPositionOnly case.
      // Erasing that entry as well leaves the twig files as the only source, which is kScanOnly.
      std::erase_if(window, [&](const tenant::WindowMessage& m) { return m.entry_hash == hash; });
      if (c.place == Place::kScanOnly) core.messages.entry_positions.erase(hash);
    });

    Result<Response> answer = run(delete_route({.state = state,
                                                .core_id = std::string(kCore),
                                                .query = query_of(hash),
                                                .principal = c.principal}));
    ASSERT_TRUE(answer) << answer.error().text;
    const std::vector<std::string> listed = view_of(state).state.deleted_entries;
    if (c.answer.empty()) {
      EXPECT_EQ(answer->status, 200) << answer->body;
      // Each row has its own directory, so the list must hold this one hash and nothing from
      // earlier rows.
      EXPECT_EQ(listed, std::vector<std::string>{hash});
    } else {
      EXPECT_EQ(answer->status, 403);
      EXPECT_EQ(answer->body, c.answer);
      EXPECT_TRUE(listed.empty());
      // An entry in the log would bring the deletion back at the next load, so a refusal must
      // leave the log empty too.
      EXPECT_TRUE(testing::wal_entries(tenant::core_paths(dir.path(), kCore).wal).empty());
    }
  }
}

TEST(DeleteRouteTest, AMissingHashReachesTheHandlerWithoutALookup) {
  TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  access::AgentBinding scoped;
  scoped.permissions = {"delete"};
  scoped.allowed_sessions = std::vector<std::string>{"mine"};
  // The query is left out of the initializer and is therefore empty. A session lookup would need
  // the core, so the absent core directory checked at the end shows that the refusal came first.
  Result<Response> answer =
      run(delete_route({.state = state,
                        .core_id = std::string(kCore),
                        .principal = access::Principal{access::Principal::Agent{scoped}}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, R"({"error":"entryHash required"})");
  EXPECT_FALSE(stdfs::exists(tenant::core_paths(dir.path(), kCore).root));
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
