/*
 * Checks permission names, legacy migration, expiry, counting and key matching as plain functions,
 * then runs the whole verification against store files in a temporary directory. The table tests
 * build their bindings in memory and pass a fixed time where one is needed. The fixture tests run
 * the coroutine to completion and look at both the result and the file left behind. They go by the
 * current time, so their stored keys carry no expiry.
 */
#include "access/verify.hpp"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/testing.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "crypto/sha256.hpp"
#include "fs/testing.hpp"

namespace velk::access {
namespace {

using testing::put_file;
using testing::read_file;
using testing::run;

// The text must be one that parse_rfc3339 accepts, since the result is dereferenced unchecked.
timeutil::Instant at(const char* text) { return *timeutil::parse_rfc3339(text); }

// Both the hash and agent_id derive from the secret, so a test can tell which binding matched:
// key("good") yields "agent-good". The key_id is the same for every binding made here and cannot
// tell them apart.
AgentBinding key(std::string secret, std::string status = "active",
                 std::optional<std::string> expires_at = std::nullopt) {
  AgentBinding b;
  b.key_id = "ak-" + std::string(16, '0');
  b.agent_id = "agent-" + secret;
  b.key_hash = crypto::sha256_hex_fmt(secret);
  b.permissions = {"read"};
  b.status = std::move(status);
  b.created_at = "2026-01-01T00:00:00+00:00";
  b.expires_at = std::move(expires_at);
  return b;
}

TEST(VerifyTest, NormalizesPermissionNamesWithTheLegacyAlias) {
  struct Case {
    const char* name;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"read", "read"},        {"write", "write"},           {"export", "export"},
      {"delete", "delete"},    {"search_exclusion", "read"}, {"Read", std::nullopt},
      {"admin", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_permission(c.name), c.expected);
  }
}

TEST(VerifyTest, MigratesLegacyScopesOnlyIntoEmptyPermissionLists) {
  struct Case {
    const char* name;
    std::vector<std::string> permissions;
    std::vector<std::string> legacy;
    std::vector<std::string> expected;
    bool changed;
  };
  // In the second row both names normalize to "read" and nothing removes duplicates. The third row
  // shows that the returned flag reports a binding that was processed, not a list that gained a
  // name.
  const Case cases[] = {
      {"alias and name", {}, {"search_exclusion", "write"}, {"read", "write"}, true},
      {"repeats kept", {}, {"read", "search_exclusion"}, {"read", "read"}, true},
      {"unknown names only: empty, still a change", {}, {"admin"}, {}, true},
      {"permissions win", {"write"}, {"search_exclusion"}, {"write"}, false},
      {"nothing to migrate", {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AgentBinding> bindings(1);
    bindings[0].permissions = c.permissions;
    bindings[0].scopes_legacy = c.legacy;
    EXPECT_EQ(migrate_legacy_scopes(bindings), c.changed);
    EXPECT_EQ(bindings[0].permissions, c.expected);
    // Migration reads the legacy list without consuming it, so it must equal the input in every
    // row.
    EXPECT_EQ(bindings[0].scopes_legacy, c.legacy);
  }
}

TEST(VerifyTest, ExpiryPassesUpToTheInstantAndNeverForUnparsableText) {
  // The 5 nanoseconds let the table tell an equal expiry from one a single nanosecond earlier; a
  // comparison cut to microseconds would pass both.
  const timeutil::Instant now = at("2030-01-01T12:00:00.000000005Z");
  struct Case {
    const char* name;
    std::optional<std::string> expires_at;
    bool passes;
  };
  // The offset rows rule out comparing the texts: 13:00+02:00 sorts after 12:00 as text, yet it is
  // 11:00Z and has expired.
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"equal to now", "2030-01-01T12:00:00.000000005Z", true},
      {"a nanosecond earlier", "2030-01-01T12:00:00.000000004Z", false},
      {"space separator, later", "2030-01-01 12:00:01Z", true},
      {"offset applied: 13:00+02:00 is 11:00Z", "2030-01-01T13:00:00+02:00", false},
      {"offset applied: 15:00+02:00 is 13:00Z", "2030-01-01T15:00:00+02:00", true},
      {"lower-case z", "2031-01-01t00:00:00z", true},
      {"bare date", "2031-01-01", false},
      {"a word", "never", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expiry_passes(c.expires_at, now), c.passes);
  }
}

TEST(VerifyTest, CountsKeysThatAreNotRevokedAndNotExpired) {
  const timeutil::Instant now = at("2030-01-01T00:00:00Z");
  const std::vector<AgentBinding> bindings = {
      key("a"),                                        // counts
      key("b", "paused"),                              // counts
      key("c", "revoked"),                             // never
      key("d", "active", "2029-12-31T23:59:59Z"),      // expired
      key("e", "active", "2030-01-01"),                // unparsable
      key("f", "weird", "2030-01-01T00:00:00+00:00"),  // unknown status, equal expiry: counts
  };
  // The three are a, b and f. Each of the others fails exactly one test: c by status, d by one
  // second, e by a date that does not parse.
  EXPECT_EQ(count_active_keys(bindings, now), 3u);
  EXPECT_EQ(count_active_keys({}, now), 0u);
}

TEST(VerifyTest, MatchesTheFirstActiveUnexpiredKeyWithThatDigest) {
  const timeutil::Instant now = at("2030-01-01T00:00:00Z");
  CoreAgentStore store;
  store.enforcement_active = true;
  // Both twins hash the same secret and the revoked one stands earlier in the list, so the search
  // has to go past the first equal digest. Their agent_id values are set by hand to tell them
  // apart.
  AgentBinding revoked_twin = key("twin", "revoked");
  revoked_twin.agent_id = "first";
  AgentBinding active_twin = key("twin");
  active_twin.agent_id = "second";
  // The order matters: the twins must stay in this sequence, and the whole-binding check below
  // finds the "good" key at index 7.
  store.bindings = {key("paused", "paused"),
                    key("revoked", "revoked"),
                    key("capital", "Active"),
                    key("expired", "active", "2029-01-01T00:00:00Z"),
                    key("undated", "active", "2031-01-01"),
                    revoked_twin,
                    active_twin,
                    key("good", "active", "2031-01-01T00:00:00Z"),
                    key("")};
  struct Case {
    const char* secret;
    std::optional<std::string> agent;
  };
  // The paused, revoked, capital, expired and undated secrets all have an equal digest in the
  // store, so status or expiry alone refuses them. "good " and "unknown" fail on the digest
  // instead.
  const Case cases[] = {
      {"paused", std::nullopt},  {"revoked", std::nullopt}, {"capital", std::nullopt},
      {"expired", std::nullopt}, {"undated", std::nullopt}, {"twin", "second"},
      {"good", "agent-good"},    {"good ", std::nullopt},   {"", "agent-"},
      {"unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    const std::optional<AgentBinding> found = match_agent_key(store, c.secret, now);
    EXPECT_EQ(found ? std::optional<std::string>(found->agent_id) : std::nullopt, c.agent);
  }
  // The whole binding is copied, hash and session list included.
  EXPECT_EQ(match_agent_key(store, "good", now), store.bindings[7]);

  // The bindings stay as they were, so the changed answer for "good" comes from the enforcement
  // flag alone.
  store.enforcement_active = false;
  EXPECT_EQ(match_agent_key(store, "good", now), std::nullopt);
}

// Gives each test its own directory and a new cache over it. A test writes a core's file before
// its first verification of that core, because stores are loaded on first use.
class VerifyStoreTest : public ::testing::Test {
 protected:
  // Declared before cache_, whose initializer reads this path; members are built in declaration
  // order.
  testing::TempDir dir_;
  AgentStoresHandle cache_ = std::make_shared<AgentStoreCache>(dir_.path());
  std::filesystem::path file(const char* core) const { return agent_store_path(dir_.path(), core); }
};

TEST_F(VerifyStoreTest, VerificationMigratesLegacyScopesAndWritesTheStoreBack) {
  const std::string hash = crypto::sha256_hex_fmt("s3cret");
  // The binding has scopes_legacy but no permissions member, which is what makes a migration due.
  put_file(file("default"),
           R"({"enforcement_active":true,"bindings":[{"key_id":"ak-1",)"
           R"("agent_id":"old","key_hash":")" +
               hash +
               R"(","name":"legacy","scopes_legacy":["search_exclusion",)"
               R"("write"],"status":"active","created_at":"2020-01-01T00:00:00Z"}]})");
  // One call does both steps: it migrates the store and matches against the migrated snapshot, so
  // the caller gets the new permissions at once.
  std::optional<AgentBinding> found = run(verify_agent_key(cache_, "default", "s3cret"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->agent_id, "old");
  EXPECT_EQ(found->permissions, (std::vector<std::string>{"read", "write"}));
  // The saved text has the mapped permissions and no scopes_legacy member, although
  // migrate_legacy_scopes itself keeps that list in the binding.
  EXPECT_EQ(read_file(file("default")), R"({
  "enforcement_active": true,
  "bindings": [
    {
      "key_id": "ak-1",
      "agent_id": "old",
      "key_hash": ")" + hash + R"(",
      "name": "legacy",
      "permissions": [
        "read",
        "write"
      ],
      "status": "active",
      "created_at": "2020-01-01T00:00:00Z"
    }
  ]
})");
  // put_file sets no mode of its own, so the owner-only bits are expected from the save.
  EXPECT_EQ(testing::mode_of(file("default")), 0600);
  EXPECT_EQ(run(verify_agent_key(cache_, "default", "wrong")), std::nullopt);
}

// Fails the way write(2) does on a full disk, with -1 and errno set, so the save can be made to
// fail without filling one.
ssize_t no_space(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(VerifyStoreTest, MigrationThatCannotBeSavedLeavesAWarningAndStillServesTheMigratedKey) {
  const std::string stored =
      R"({"enforcement_active":true,"bindings":[{"key_id":"ak-1","agent_id":"old","key_hash":")" +
      crypto::sha256_hex_fmt("s3cret") +
      R"(","name":"legacy","scopes_legacy":["write"],"status":"active",)"
      R"("created_at":"2020-01-01T00:00:00Z"}]})";
  put_file(file("default"), stored);
  // Opened before the verification runs, since the warning is logged during that call.
  log::Capture capture;
  std::optional<AgentBinding> found;
  {
    // Starts from the real calls and replaces write alone, so the store still loads and the
    // failure falls on the save. The inner block confines the replacement to this one
    // verification.
    fs::detail::SystemCalls calls = fs::detail::real_system_calls();
    calls.write = &no_space;
    fs::testing::ScopedSystemCalls failing(calls);
    found = run(verify_agent_key(cache_, "default", "s3cret"));
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->permissions, (std::vector<std::string>{"write"}));
  // Equal bytes show that the failed save neither cut the old file short nor left part of the new
  // text in it.
  EXPECT_EQ(read_file(file("default")), stored);
  std::vector<std::string> warnings;
  for (const log::CapturedLine& line : capture.lines()) {
    // Lines of other levels are ignored, but a second warning would make the comparison below
    // fail.
    if (line.level == spdlog::level::warn) warnings.push_back(line.logger + " " + line.text);
  }
  // The logger's name was put in front of each text, so this pins who logged as well as the
  // message, whose ending is the system's wording for ENOSPC.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "velk_core::access [agent-store] Migrated scopes of core default not "
                          "saved: write_file_fsync write: No space left on device"}));
}

TEST_F(VerifyStoreTest, MissingAndUnreadableStoresYieldNoAgent) {
  // No file: enforcement is off, so even a plausible secret yields none and nothing is written.
  EXPECT_EQ(run(verify_agent_key(cache_, "absent", "s3cret")), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file("absent")));

  // A damaged file that once held a valid key: closed, and left exactly as it is.
  const std::string torn = R"({"enforcement_active":true,"bindings":[{"key_id":"ak-1",)"
                           R"("agent_id":"a","key_hash":")" +
                           crypto::sha256_hex_fmt("s3cret") + R"(","scopes_legacy":["read"])";
  // The text stops right after the scopes_legacy list, leaving the binding, the array and the
  // outer object open. It cannot be parsed, although the enforcement flag and the right hash both
  // stand in it.
  put_file(file("torn"), torn);
  EXPECT_EQ(run(verify_agent_key(cache_, "torn", "s3cret")), std::nullopt);
  // The legacy scopes in the text would otherwise call for a migration, so unchanged bytes show
  // that none was written back.
  EXPECT_EQ(read_file(file("torn")), torn);
}

}  // namespace
}  // namespace velk::access
