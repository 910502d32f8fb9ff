/*
 * Checks the agent key store in three layers: the JSON text of agents.json, the file together with
 * the process-wide cache, and the random hex ids. The text tests compare exact bytes and exact
 * error strings against shared sample bindings. The file tests run on a temporary data directory
 * with their own cache, drive the coroutines through run, and look inside a handle by copying its
 * slot under the read lock. Many of them compare handles by identity, because the same pointer
 * means a cached entry and a new pointer means a fresh read. Failures of the system are produced
 * through the hooks in detail, which must be restored before the next step that needs the real
 * behaviour.
 */
#include "access/agent_store.hpp"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "access/testing.hpp"
#include "base/log.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"

namespace velk::access {
namespace {

using boost::asio::awaitable;
using testing::mode_of;
using testing::put_file;
using testing::read_file;
using testing::run;

// Must stay equal to the key_hash text spelled out in kTwoBindingsFile, since the serializer test
// compares whole files byte for byte.
const std::string kHash(64, 'a');

// Sets every optional member, so that each one shows up in the written file. The name holds quotes
// and a line break to exercise JSON escaping. scopes_legacy stays empty, so this binding survives
// a write and a read unchanged.
AgentBinding full_binding() {
  AgentBinding b;
  b.key_id = "ak-00112233445566ff";
  b.agent_id = "bot";
  b.key_hash = kHash;
  b.name = "line \"one\"\n";
  b.permissions = {"read", "write"};
  b.allowed_sessions = std::vector<std::string>{"s1"};
  b.status = "active";
  b.created_at = "2026-01-01T00:00:00+00:00";
  b.expires_at = "2030-01-01T00:00:00Z";
  b.last_used_at = "2026-02-01T00:00:00+00:00";
  return b;
}

// The counterpart of full_binding: the optional members are absent, while the name and permissions
// are empty but must still be written as "" and []. The legacy scope is there to show that the
// serializer drops it, which is why tests clear it before comparing with a store read back.
AgentBinding bare_binding() {
  AgentBinding b;
  b.key_id = "ak-ffeeddccbbaa9988";
  b.agent_id = "b2";
  b.key_hash = kHash;
  b.status = "paused";
  b.created_at = "2026-01-02T00:00:00+00:00";
  b.scopes_legacy = {"search_exclusion"};
  return b;
}

// The exact bytes expected for two_bindings(), including the indentation and the lack of a final
// line break. In this raw literal the backslashes in the name are JSON escapes, not C++ ones.
// Reindenting the text breaks the byte comparisons.
const char* const kTwoBindingsFile = R"({
  "enforcement_active": true,
  "bindings": [
    {
      "key_id": "ak-00112233445566ff",
      "agent_id": "bot",
      "key_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "name": "line \"one\"\n",
      "permissions": [
        "read",
        "write"
      ],
      "allowed_sessions": [
        "s1"
      ],
      "status": "active",
      "created_at": "2026-01-01T00:00:00+00:00",
      "expires_at": "2030-01-01T00:00:00Z",
      "last_used_at": "2026-02-01T00:00:00+00:00"
    },
    {
      "key_id": "ak-ffeeddccbbaa9988",
      "agent_id": "b2",
      "key_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "name": "",
      "permissions": [],
      "status": "paused",
      "created_at": "2026-01-02T00:00:00+00:00"
    }
  ]
})";

CoreAgentStore two_bindings() {
  CoreAgentStore store;
  store.enforcement_active = true;
  store.bindings = {full_binding(), bare_binding()};
  return store;
}

// Goes both ways: store to bytes, bytes to store, and the store read back to the same bytes again.
// The last step shows that a load followed by a save does not alter a file already in this form.
TEST(AgentStoreTest, SerializesInDeclaredOrderWithoutAbsentMembersOrLegacyScopes) {
  EXPECT_EQ(serialize_agent_store(two_bindings()), kTwoBindingsFile);
  EXPECT_EQ(serialize_agent_store(CoreAgentStore{}),
            "{\n  \"enforcement_active\": false,\n  \"bindings\": []\n}");

  // Reading back loses only what is never written.
  Result<CoreAgentStore> back = parse_agent_store(kTwoBindingsFile);
  ASSERT_TRUE(back) << back.error().text;
  CoreAgentStore expected = two_bindings();
  // Only the second binding carries legacy scopes, so clearing them there is the whole difference
  // between the original store and the one read back.
  expected.bindings[1].scopes_legacy.clear();
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(serialize_agent_store(*back), kTwoBindingsFile);
}

TEST(AgentStoreTest, ReadsByTheRecordRules) {
  // Holds just the six required members, so any table row can add optional ones after it.
  const std::string binding_head =
      R"("key_id":"k","agent_id":"a","key_hash":"h","name":"n","status":"active","created_at":"t")";
  // Puts `extra` right after the last required member, inside the same binding object. A non-empty
  // `extra` must therefore begin with a comma. Enforcement is on in the result, which the loop
  // over the good cases relies on.
  auto store_with = [&](const std::string& extra) {
    return R"({"enforcement_active":true,"bindings":[{)" + binding_head + extra + "}]}";
  };
  struct Good {
    const char* name;
    std::string text;
    AgentBinding expected;
  };
  AgentBinding base;
  base.key_id = "k";
  base.agent_id = "a";
  base.key_hash = "h";
  base.name = "n";
  base.status = "active";
  base.created_at = "t";
  // Legacy scopes are kept when read, although writing the store again would lose them.
  AgentBinding with_legacy = base;
  with_legacy.scopes_legacy = {"search_exclusion", "write"};
  // An empty list and an absent list are different values: [] gives an optional holding an empty
  // vector, null or no member gives nullopt. The comparison fails if the parser merges the two.
  AgentBinding with_empty_sessions = base;
  with_empty_sessions.allowed_sessions = std::vector<std::string>{};
  // The parser keeps the status text as it stands, capital letter included, and does not check it
  // against known values. Its row spells the binding out in full, because adding a second status
  // through store_with would fail as a duplicate member.
  AgentBinding other_status = base;
  other_status.status = "Active";
  // In the array form, position alone decides the member. The sixth element, [], is scopes_legacy
  // and the seventh, null, is allowed_sessions; swapped, the null would be refused and
  // allowed_sessions would come out present but empty. "e" is the tenth element, expires_at.
  AgentBinding from_array = base;
  from_array.permissions = {"read"};
  from_array.expires_at = "e";
  const std::vector<Good> good = {
      {"optional members absent", store_with(""), base},
      {"nulls mean absent",
       store_with(R"(,"allowed_sessions":null,"expires_at":null,"last_used_at":null)"), base},
      {"unknown members skipped", store_with(R"(,"extra":{"x":[1,2]})"), base},
      {"legacy scopes kept in memory",
       store_with(R"(,"scopes_legacy":["search_exclusion","write"])"), with_legacy},
      {"empty session list is present", store_with(R"(,"allowed_sessions":[])"),
       with_empty_sessions},
      {"unknown status kept",
       R"({"enforcement_active":true,"bindings":[{)" +
           std::string(R"("key_id":"k","agent_id":"a","key_hash":"h",)") +
           R"("name":"n","status":"Active","created_at":"t"}]})",
       other_status},
      {"array forms", R"( [true, [["k","a","h","n",["read"],[],null,"active","t","e",null]]] )",
       from_array},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(c.name);
    Result<CoreAgentStore> store = parse_agent_store(c.text);
    ASSERT_TRUE(store) << store.error().text;
    EXPECT_TRUE(store->enforcement_active);
    ASSERT_EQ(store->bindings.size(), 1u);
    EXPECT_EQ(store->bindings[0], c.expected);
  }

  struct Bad {
    const char* name;
    std::string text;
    std::string error;
  };
  // Columns count from 1 and point at the place of the problem. A missing member is reported at
  // the closing brace: {"bindings":[]} is 15 characters long, hence column 15. A wrong type is
  // reported where the value begins: "true" follows the 22 characters of {"enforcement_active":
  // and so gives column 23. The short array is reported at its closing bracket, column 49.
  // Changing binding_head shifts the columns of the rows built with store_with.
  const std::vector<Bad> bad = {
      {"no enforcement flag", R"({"bindings":[]})",
       "missing field `enforcement_active` at line 1 column 15"},
      {"no bindings", R"({"enforcement_active":false})",
       "missing field `bindings` at line 1 column 28"},
      {"flag given twice",
       R"({"enforcement_active":false,"enforcement_active":true,"bindings":[]})",
       "duplicate field `enforcement_active` at line 1 column 29"},
      {"text after the document", R"({"enforcement_active":false,"bindings":[]} x)",
       "trailing characters at line 1 column 44"},
      {"flag as a string", R"({"enforcement_active":"true","bindings":[]})",
       "invalid type: string \"true\", expected a boolean at line 1 column 23"},
      {"binding without status",
       R"({"enforcement_active":false,"bindings":[{"key_id":"k",)"
       R"("agent_id":"a","key_hash":"h","name":"n","created_at":"t"}]})",
       "missing field `status` at line 1 column 112"},
      {"a permission that is not a string", store_with(R"(,"permissions":["read",1])"),
       "invalid type: integer `1`, expected a string at line 1 column 152"},
      {"permissions null", store_with(R"(,"permissions":null)"),
       "invalid type: null, expected a sequence at line 1 column 144"},
      {"short binding array", R"([false,[["k","a","h","n",[],[],null,"active","t"]]])",
       "invalid length 9, expected struct AgentBinding with 11 elements at line 1 column 49"},
      {"not JSON", "", "EOF while parsing a value at line 1 column 1"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    Result<CoreAgentStore> store = parse_agent_store(c.text);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text, c.error);
  }
}

// GoogleTest builds a new fixture object for each test, so no file or cache entry carries over
// from one test to another.
class AgentStoreFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in order of
  // declaration.
  AgentStoresHandle cache_ = std::make_shared<AgentStoreCache>(dir_.path());

  std::filesystem::path file(std::string_view core = "default") const {
    return agent_store_path(dir_.path(), core);
  }
  // Returns a copy, made while the read lock is held, so callers can compare it freely after the
  // lock is gone. The inner coroutine takes the handle as a parameter rather than a capture, which
  // keeps the lock alive in the coroutine's own frame.
  CoreAgentStore snapshot_of(const AgentStoreHandle& handle) {
    auto read = [](AgentStoreHandle h) -> awaitable<CoreAgentStore> {
      auto slot = co_await h->read();
      co_return *slot->snapshot;
    };
    return run(read(handle));
  }
  std::optional<std::string> unreadable_of(const AgentStoreHandle& handle) {
    auto read = [](AgentStoreHandle h) -> awaitable<std::optional<std::string>> {
      auto slot = co_await h->read();
      co_return slot->unreadable;
    };
    return run(read(handle));
  }
};

TEST_F(AgentStoreFileTest, PersistWritesThePrivateFileAndLoadReadsItOnce) {
  EXPECT_EQ(file("core_one"), dir_.path() / "tenants" / "core_one" / "agents.json");
  // The core directory does not exist yet: persisting creates it.
  Status saved = run(persist_agent_store(dir_.path(), "core_one", two_bindings()));
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(read_file(file("core_one")), kTwoBindingsFile);
  EXPECT_EQ(mode_of(file("core_one")), 0600);
  // The second write meets an existing file, so this covers replacing as well as creating.
  ASSERT_TRUE(run(persist_agent_store(dir_.path(), "core_one", two_bindings())));
  EXPECT_EQ(read_file(file("core_one")), kTwoBindingsFile);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file("core_one").parent_path())) {
    (void)entry;
    ++entries;
  }
  // Exactly one entry, agents.json itself, after two writes.
  EXPECT_EQ(entries, 1u);

  AgentStoreHandle first = run(load_agent_store(cache_, "core_one"));
  CoreAgentStore expected = two_bindings();
  expected.bindings[1].scopes_legacy.clear();
  EXPECT_EQ(snapshot_of(first), expected);
  EXPECT_EQ(unreadable_of(first), std::nullopt);

  // Later changes on disk are not seen: the file is read once per process.
  put_file(file("core_one"), R"({"enforcement_active":false,"bindings":[]})");
  AgentStoreHandle again = run(load_agent_store(cache_, "core_one"));
  // Compares pointers, not contents: the cache must return the very same handle, so that all users
  // share one lock.
  EXPECT_EQ(again, first);
  EXPECT_EQ(snapshot_of(again), expected);

  // Forgetting the entry (core deletion) makes the next load read the file again.
  run(forget_agent_store(cache_, "core_one"));
  AgentStoreHandle fresh = run(load_agent_store(cache_, "core_one"));
  // `first` is still held here, so its address cannot be reused and a different pointer proves
  // that a new handle was made.
  EXPECT_NE(fresh, first);
  EXPECT_EQ(snapshot_of(fresh), CoreAgentStore{});
}

TEST_F(AgentStoreFileTest, AMissingFileIsAnEmptyOpenStoreAndWritesNothing) {
  AgentStoreHandle handle = run(load_agent_store(cache_, "never_made"));
  EXPECT_EQ(snapshot_of(handle), CoreAgentStore{});
  // Tells a missing file from an unreadable one: with no refusal text in the slot, changes to this
  // core are not blocked.
  EXPECT_EQ(unreadable_of(handle), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "tenants" / "never_made"));
}

// Starts eight loads of a core that is not cached yet and expects one handle for all of them.
// Separate handles would mean separate locks, and writers of the same core would no longer exclude
// each other.
TEST_F(AgentStoreFileTest, RacingFirstLoadsShareOneHandle) {
  ASSERT_TRUE(run(persist_agent_store(dir_.path(), "default", two_bindings())));
  auto race = [](AgentStoresHandle cache) -> awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Sized up front and never grown, because each task keeps a pointer to its element.
    std::vector<AgentStoreHandle> seen(8);
    std::size_t done = 0;
    auto one = [](AgentStoresHandle c, AgentStoreHandle* out,
                  std::size_t* finished) -> awaitable<void> {
      *out = co_await load_agent_store(std::move(c), "default");
      ++*finished;
    };
    for (AgentStoreHandle& slot : seen) rt::spawn(executor, one(cache, &slot, &done));
    auto all_done = [&done] { return done == 8; };
    // The tasks write into `seen` and `done`, which live in this coroutine's frame, so it must not
    // finish before all eight are done. The 8 in the condition has to match the size of the
    // vector.
    co_await rt::testing::wait_until(all_done);
    for (const AgentStoreHandle& h : seen) {
      if (h != seen[0]) co_return false;
    }
    co_return true;
  };
  EXPECT_TRUE(run(race(cache_)));
}

TEST_F(AgentStoreFileTest, AnUnreadableFileClosesTheCoreAndLogsOnce) {
  struct Case {
    const char* name;
    std::string core;
    bool as_directory;
    std::string bytes;
  };
  // Each case uses its own core id, so no case is answered from an entry cached by an earlier one.
  const std::vector<Case> cases = {
      {"truncated JSON", "torn", false, R"({"enforcement_active":false,"bind)"},
      {"missing member", "nomember", false, R"({"enforcement_active":false})"},
      {"directory in the file's place", "isdir", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_directory) {
      // Creating "inner" makes agents.json itself a directory.
      std::filesystem::create_directories(file(c.core) / "inner");
    } else {
      put_file(file(c.core), c.bytes);
    }
    // Must exist before the first load, which is the one that logs.
    log::Capture capture;
    AgentStoreHandle handle = run(load_agent_store(cache_, c.core));
    CoreAgentStore closed;
    closed.enforcement_active = true;
    EXPECT_EQ(snapshot_of(handle), closed);
    EXPECT_EQ(unreadable_of(handle),
              "agent store unavailable: agents.json of core " + c.core + " is unreadable");
    // A second lookup is served from the cache: still closed, no second line.
    EXPECT_EQ(run(load_agent_store(cache_, c.core)), handle);
    std::size_t errors = 0;
    for (const log::CapturedLine& line : capture.lines()) {
      if (line.logger == "velk_core::access" && line.level == spdlog::level::err) {
        ++errors;
        EXPECT_NE(line.text.find("[agent-store] agents.json of core " + c.core + " is unreadable"),
                  std::string::npos)
            << line.text;
      }
    }
    EXPECT_EQ(errors, 1u);
    if (!c.as_directory) {
      // The broken file keeps its bytes, so its content is still there for someone to repair.
      EXPECT_EQ(read_file(file(c.core)), c.bytes);
    }
  }
}

// Counts the captured lines that are errors, come from the access log target and contain `part`. A
// shorter `part` is the stricter check when a test wants to rule out further errors.
std::size_t error_lines(const log::Capture& capture, const std::string& part) {
  std::size_t count = 0;
  for (const log::CapturedLine& line : capture.lines()) {
    if (line.logger == "velk_core::access" && line.level == spdlog::level::err &&
        line.text.find(part) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

TEST_F(AgentStoreFileTest, AMalformedFileStaysClosedUntilItsContentChanges) {
  // The contents written in this test differ in length, 8 bytes here and 36 in the next version,
  // so the file's stamp changes by size even if two writes fall on the same time stamp.
  put_file(file(), "{garbage");
  log::Capture capture;
  const AgentStoreHandle broken = run(load_agent_store(cache_, "default"));
  EXPECT_TRUE(snapshot_of(broken).enforcement_active);
  EXPECT_EQ(run(load_agent_store(cache_, "default")), broken);
  EXPECT_EQ(error_lines(capture, "agents.json of core default is unreadable"), 1u);

  // Rewritten but still broken: read again, closed again, with the new problem.
  put_file(file(), "{\"enforcement_active\":true} trailing");
  const AgentStoreHandle still_broken = run(load_agent_store(cache_, "default"));
  EXPECT_NE(still_broken, broken);
  EXPECT_TRUE(unreadable_of(still_broken).has_value());
  EXPECT_EQ(run(load_agent_store(cache_, "default")), still_broken);
  EXPECT_EQ(error_lines(capture, "agents.json of core default is unreadable"), 2u);

  // Repaired: the next lookup serves the file's keys, and the cache holds them as usual.
  put_file(file(), kTwoBindingsFile);
  const AgentStoreHandle repaired = run(load_agent_store(cache_, "default"));
  CoreAgentStore expected = two_bindings();
  expected.bindings[1].scopes_legacy.clear();
  EXPECT_EQ(snapshot_of(repaired), expected);
  EXPECT_EQ(unreadable_of(repaired), std::nullopt);
  EXPECT_EQ(run(load_agent_store(cache_, "default")), repaired);
  // Matches on the shorter text, so an error about this core with any other wording would count
  // too. The total stays at 2: the repaired file was loaded without an error line.
  EXPECT_EQ(error_lines(capture, "agents.json of core default"), 2u);
}

// While alive, every open of an agents.json fails with `error`.
class OpenFails {
 public:
  // Remembers the value it replaces, and the destructor puts that back, so the hook is also undone
  // when a test leaves the scope early.
  explicit OpenFails(int error) : previous_(detail::set_store_open_error(error)) {}
  ~OpenFails() { detail::set_store_open_error(previous_); }
  OpenFails(const OpenFails&) = delete;
  OpenFails& operator=(const OpenFails&) = delete;

 private:
  int previous_;
};

TEST_F(AgentStoreFileTest, ASystemReadFailureIsNotCachedAndTheNextLoadReadsTheFileAgain) {
  ASSERT_TRUE(run(persist_agent_store(dir_.path(), "default", two_bindings())));
  CoreAgentStore closed;
  closed.enforcement_active = true;
  CoreAgentStore expected = two_bindings();
  expected.bindings[1].scopes_legacy.clear();
  // Each of these errors speaks of the state of the system, not of the file, so the closed store
  // must last for one call only.
  for (const int error : {EMFILE, ENFILE, ENOMEM, EIO}) {
    const std::string cause = std::error_code(error, std::generic_category()).message();
    SCOPED_TRACE(cause);
    // Needed from the second round on: the round before left a good store in the cache, and a
    // lookup would return it without opening the file, so the injected error would never be met.
    run(forget_agent_store(cache_, "default"));
    log::Capture capture;
    AgentStoreHandle during;
    {
      // The inner block ends the injected failure before the next load, which must find the file
      // readable again.
      const OpenFails fails(error);
      during = run(load_agent_store(cache_, "default"));
    }
    EXPECT_EQ(snapshot_of(during), closed);
    EXPECT_EQ(unreadable_of(during),
              "agent store unavailable: agents.json of core default is unreadable");
    EXPECT_EQ(
        error_lines(capture, "agents.json of core default could not be read (open: " + cause + ")"),
        1u);

    const AgentStoreHandle after = run(load_agent_store(cache_, "default"));
    // `during` still holds the closed store, so a different pointer shows that it was not kept in
    // the cache.
    EXPECT_NE(after, during);
    EXPECT_EQ(snapshot_of(after), expected);
    EXPECT_EQ(unreadable_of(after), std::nullopt);
    EXPECT_EQ(run(load_agent_store(cache_, "default")), after);
    // Counts lines of every level and target: the failed open logged one, and the two lookups
    // after it logged nothing.
    EXPECT_EQ(capture.lines().size(), 1u);
  }
  EXPECT_EQ(read_file(file()), kTwoBindingsFile);

  // A failure that belongs to the file itself stays until the file changes.
  run(forget_agent_store(cache_, "default"));
  log::Capture capture;
  AgentStoreHandle refused;
  {
    const OpenFails fails(EACCES);
    refused = run(load_agent_store(cache_, "default"));
  }
  EXPECT_EQ(snapshot_of(refused), closed);
  // The injected error is gone by now, so reading the file again would succeed. Getting the same
  // closed handle shows that the entry was cached and is served while the file's stamp stays the
  // same.
  EXPECT_EQ(run(load_agent_store(cache_, "default")), refused);
  EXPECT_EQ(error_lines(capture, "agents.json of core default is unreadable (open: "), 1u);
}

TEST_F(AgentStoreFileTest, FailedWritesReportTheErrorAndKeepTheDirectory) {
  // A non-empty directory where agents.json belongs: the rename cannot replace it.
  std::filesystem::create_directories(file("blocked") / "inner");
  Status saved = run(persist_agent_store(dir_.path(), "blocked", CoreAgentStore{}));
  ASSERT_FALSE(saved);
  // rfind with position 0 tests for a prefix; the system's own error text follows it.
  EXPECT_EQ(saved.error().text.rfind("atomic_write_json rename: ", 0), 0u) << saved.error().text;
  EXPECT_TRUE(std::filesystem::is_directory(file("blocked") / "inner"));

  // Ids that could name another place never reach the file system.
  for (const char* id : {"", "..", "a/b", "."}) {
    SCOPED_TRACE(id);
    Status refused = run(persist_agent_store(dir_.path(), id, CoreAgentStore{}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "agent store: invalid core id");
    AgentStoreHandle closed = run(load_agent_store(cache_, id));
    EXPECT_TRUE(snapshot_of(closed).enforcement_active);
    EXPECT_TRUE(unreadable_of(closed).has_value());
  }
  // An empty id or "." would resolve to this path, directly under "tenants".
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "tenants" / "agents.json"));
}

TEST(AgentStoreRandomTest, HexIdsComeFromTheGeneratorInOrderAndFailWithIt) {
  Result<std::string> id = random_hex_id();
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;

  // Fills byte i with 0x0f + i * 0x11, giving 0f, 20, 31, 42, 53, 64, 75, 86. The values all
  // differ, so a changed byte order shows in the id, and the leading 0f shows that a high digit of
  // zero is kept.
  auto counting = [](std::uint8_t* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(0x0f + i * 0x11);
    return true;
  };
  auto failing = [](std::uint8_t*, std::size_t) { return false; };
  // The unary plus turns a lambda without captures into the plain function pointer that the hook
  // takes.
  const detail::RandomSource previous = detail::set_random_source(+counting);
  Result<std::string> fixed = random_hex_id();
  detail::set_random_source(+failing);
  Result<std::string> failed = random_hex_id();
  // Restored before the assertions on purpose: a failing ASSERT leaves the function at once, and
  // later tests would then run with the failing generator.
  detail::set_random_source(previous);

  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, "0f20314253647586");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "agent key: OS random generator failed");
}

}  // namespace
}  // namespace velk::access
