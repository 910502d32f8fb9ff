/*
 * Exercises key material, JSON views and the create, update and per-agent operations against real
 * agents.json files. The fixture gives each test its own directory and cache, so the one state
 * shared between tests is the random source, which FailingRandom swaps and puts back. Each
 * coroutine is driven to a plain result by run, and the tests then compare the answer with what
 * listing and verification see through the cache and with the bytes on disk. Operations that must
 * change nothing are mostly checked by comparing the file before and after.
 */
#include "access/keys.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/testing.hpp"
#include "access/verify.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "crypto/sha256.hpp"

namespace velk::access {
namespace {

using testing::put_file;
using testing::read_file;
using testing::run;

// Written out again because the encoder's own table is local to its function; a secret with a
// character outside this set fails the shape test.
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Installs a generator that always fails, for one scope.
class FailingRandom {
 public:
  // set_random_source hands back the source it replaces, which is kept for the destructor.
  FailingRandom()
      : previous_(detail::set_random_source([](std::uint8_t*, std::size_t) { return false; })) {}
  // Runs also when a failed ASSERT leaves the test early, so the failing generator cannot leak
  // into later tests.
  ~FailingRandom() { detail::set_random_source(previous_); }
  // A copy would restore the source a second time, possibly after another one was installed.
  FailingRandom(const FailingRandom&) = delete;
  FailingRandom& operator=(const FailingRandom&) = delete;

 private:
  detail::RandomSource previous_;
};

TEST(KeysTest, Base64UrlHasTheUrlAlphabetAndNoPadding) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The lengths cover the remainders 0, 1 and 2, each with and without full groups before it. The
  // last two cases reach the characters that differ from plain Base64: fb ff splits into 62, 63
  // and 60, which is "-_8", and ff ff fe into 63, 63, 63 and 62.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xff\xff\xfe", "___-"},
  };
  for (const Case& c : cases) {
    // Names the case by its expected text, since some inputs are not printable.
    SCOPED_TRACE(c.expected);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.input.data());
    EXPECT_EQ(encode_base64url({bytes, c.input.size()}), c.expected);
  }
}

TEST(KeysTest, SecretsAndKeyIdsHaveTheirShapeAndFailWithTheGenerator) {
  Result<std::string> secret = new_key_secret();
  Result<std::string> again = new_key_secret();
  Result<std::string> id = new_key_id();
  ASSERT_TRUE(secret && again && id);
  // 32 bytes are ten groups of three, giving 40 characters, and two left over, giving 3 more.
  EXPECT_EQ(secret->size(), 43u);
  EXPECT_EQ(secret->find_first_not_of(kUrlAlphabet), std::string::npos) << *secret;
  EXPECT_NE(*secret, *again);
  EXPECT_EQ(id->size(), 19u);
  EXPECT_EQ(id->rfind("ak-", 0), 0u);
  // The search starts at index 3, behind the "ak-" prefix, whose "k" is no hex digit.
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 3), std::string::npos) << *id;

  // Installed only after the successful draws above; it stays in force to the end of the test.
  FailingRandom failing;
  Result<std::string> no_secret = new_key_secret();
  Result<std::string> no_id = new_key_id();
  ASSERT_FALSE(no_secret);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_secret.error().text, "agent key: OS random generator failed");
  EXPECT_EQ(no_id.error().text, "agent key: OS random generator failed");
}

// Common ground for the store tests: a directory, a cache over it and helpers that run the
// coroutines to completion.
class KeysStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Declared after dir_ because members are initialised in declaration order and this one needs
  // the path.
  AgentStoresHandle cache_ = std::make_shared<AgentStoreCache>(dir_.path());

  std::filesystem::path file(std::string_view core = "default") const {
    return agent_store_path(dir_.path(), core);
  }
  // A core whose file turns enforcement on, so that keys verify.
  void enforce(std::string_view core = "default") {
    // The tests that use it call it before their first key operation, so the store is first loaded
    // with this file in place.
    put_file(file(core), R"({"enforcement_active":true,"bindings":[]})");
  }
  CreatedKey create(NewKey key, std::string_view core = "default") {
    KeyOpResult<CreatedKey> created = run(create_key(cache_, std::string(core), std::move(key)));
    // The error text is evaluated only when the check fails, so error() is not called on a result
    // that holds a value. EXPECT is used because ASSERT cannot return from a function with a
    // result.
    EXPECT_TRUE(created) << created.error().text;
    return created ? *created : CreatedKey{};
  }
  std::string status_of(const std::string& key_id) {
    for (const AgentBinding& b : run(list_keys(cache_, "default"))) {
      if (b.key_id == key_id) return b.status;
    }
    // A text that is no status, so a missing key shows up clearly in a failed comparison.
    return "<none>";
  }
};

// Follows keys from creation through file, verification, a second cache and the views, and ends by
// searching the log for their secrets.
TEST_F(KeysStoreTest, CreatedKeysAreStoredAsHashesAndVerify) {
  enforce();
  // Starts before the first creation so that anything logged while a secret exists is captured.
  log::Capture capture;
  const CreatedKey created = create(
      {"bot", "ci", {"read", "read", "write"}, std::vector<std::string>{"s1"}, "2099-01-01"});
  const AgentBinding& b = created.binding;
  EXPECT_EQ(b.key_id.size(), 19u);
  EXPECT_EQ(b.key_hash, crypto::sha256_hex_fmt(created.secret));
  EXPECT_EQ(b.permissions, (std::vector<std::string>{"read", "read", "write"}));
  EXPECT_EQ(b.status, "active");
  EXPECT_TRUE(timeutil::parse_rfc3339(b.created_at).has_value()) << b.created_at;
  // The time must carry a numeric UTC offset, not the "Z" form that the parser check alone might
  // let through.
  EXPECT_NE(b.created_at.find("+00:00"), std::string::npos);
  EXPECT_TRUE(b.scopes_legacy.empty());
  EXPECT_FALSE(b.last_used_at.has_value());

  // On disk: the hash, never the secret; private mode; enforcement kept.
  const std::string bytes = read_file(file());
  EXPECT_EQ(bytes.find(created.secret), std::string::npos);
  EXPECT_NE(bytes.find(b.key_hash), std::string::npos);
  // rfind with position 0 tests for a prefix, here the start of the indented file with the flag
  // that enforce() set.
  EXPECT_EQ(bytes.rfind("{\n  \"enforcement_active\": true,", 0), 0u);
  EXPECT_EQ(testing::mode_of(file()), 0600);
  Result<CoreAgentStore> stored = parse_agent_store(bytes);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->bindings.size(), 1u);
  EXPECT_EQ(stored->bindings[0], b);

  // The stored expiry is no date, so the key never verifies; a fresh cache reads the same file.
  EXPECT_EQ(run(verify_agent_key(cache_, "default", created.secret)), std::nullopt);
  // No expiry this time, so nothing about the date stands in the way of verification.
  const CreatedKey usable = create({"bot", "", {"read"}, std::nullopt, std::nullopt});
  EXPECT_EQ(run(verify_agent_key(cache_, "default", usable.secret)), usable.binding);
  AgentStoresHandle restarted = std::make_shared<AgentStoreCache>(dir_.path());
  // The new cache knows nothing of the creation, so a match shows that the file alone is enough.
  EXPECT_EQ(run(verify_agent_key(restarted, "default", usable.secret)), usable.binding);

  // The views.
  EXPECT_EQ(json::dump(key_view(b)),
            R"({"agentId":"bot","allowedSessions":["s1"],"createdAt":")" + b.created_at +
                R"(","expiresAt":"2099-01-01","keyId":")" + b.key_id +
                R"(","name":"ci","permissions":["read","read","write"],"status":"active"})");
  EXPECT_TRUE(key_view(usable.binding).at("allowedSessions").is_null());
  EXPECT_TRUE(key_view(usable.binding).at("expiresAt").is_null());
  EXPECT_EQ(created_key_answer(created).at("secret"), created.secret);
  // Two keys are stored, but the count is 1: the key with the unusable expiry is left out although
  // its status is active.
  EXPECT_EQ(json::dump(to_value(run(enforcement_status(cache_, "default")))),
            R"({"activeBindings":1,"enforcementActive":true})");

  for (const log::CapturedLine& line : capture.lines()) {
    EXPECT_EQ(line.text.find(created.secret), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(usable.secret), std::string::npos) << line.text;
  }
}

// The steps build on each other: one key is paused, edited, revoked, unpaused and rotated, and
// each check relies on the state left by the step before.
TEST_F(KeysStoreTest, KeyActionsAndFieldUpdatesFollowTheirOrder) {
  enforce();
  const CreatedKey k = create({"bot", "", {"read"}, std::nullopt, std::nullopt});
  const std::string id = k.binding.key_id;
  // Without a second argument the field update is empty, so the action is tested alone.
  auto update = [&](std::optional<std::string> action, KeyFieldUpdate fields = {}) {
    return run(update_key(cache_, "default", id, std::move(action), std::move(fields)));
  };

  KeyOpResult<KeyUpdateAnswer> paused = update("pause");
  ASSERT_TRUE(paused);
  EXPECT_EQ(json::dump(to_value(*paused)), R"({"action":"pause","keyId":")" + id + R"("})");
  EXPECT_EQ(status_of(id), "paused");
  EXPECT_EQ(run(verify_agent_key(cache_, "default", k.secret)), std::nullopt);

  // The field update comes after the action.
  ASSERT_TRUE(update("pause", {.enabled = true}));
  // The action set "paused" first and enabled = true then replaced it.
  EXPECT_EQ(status_of(id), "active");

  KeyOpResult<KeyUpdateAnswer> fields = update(
      std::nullopt,
      {.expires_at = std::optional<std::string>("2099-01-01T00:00:00Z"),
       .permissions = std::vector<std::string>{"write"},
       .allowed_sessions = std::optional<std::vector<std::string>>(std::vector<std::string>{})});
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->action, "update");
  // Verifying with the original secret also shows that a field update leaves the hash alone.
  std::optional<AgentBinding> now = run(verify_agent_key(cache_, "default", k.secret));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->permissions, std::vector<std::string>{"write"});
  // An empty list must come back as an empty list and not as none, which would allow every
  // session.
  EXPECT_EQ(now->allowed_sessions, std::vector<std::string>{});
  EXPECT_EQ(now->expires_at, "2099-01-01T00:00:00Z");
  // The outer optional has to be set and the inner one empty. A plain std::nullopt would leave the
  // outer one unset, and the fields would keep their values.
  ASSERT_TRUE(
      update(std::nullopt,
             {.expires_at = std::optional<std::optional<std::string>>(std::optional<std::string>()),
              .allowed_sessions = std::optional<std::optional<std::vector<std::string>>>(
                  std::optional<std::vector<std::string>>())}));
  now = run(verify_agent_key(cache_, "default", k.secret));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->expires_at, std::nullopt);
  EXPECT_EQ(now->allowed_sessions, std::nullopt);

  // Revocation stamps the expiry; unpause alone cannot bring the key back.
  ASSERT_TRUE(update("revoke"));
  EXPECT_EQ(status_of(id), "revoked");
  ASSERT_TRUE(update("unpause"));
  EXPECT_EQ(status_of(id), "active");
  EXPECT_EQ(run(verify_agent_key(cache_, "default", k.secret)), std::nullopt);
  // The status is active again, yet the count is 0, so counting looks at the expiry as well.
  EXPECT_EQ(run(enforcement_status(cache_, "default")).active_bindings, 0u);

  // Rotation: a new secret, status active, the field update skipped.
  KeyOpResult<KeyUpdateAnswer> rotated = update("rotate", {.enabled = false});
  ASSERT_TRUE(rotated);
  ASSERT_TRUE(rotated->secret);
  EXPECT_NE(*rotated->secret, k.secret);
  EXPECT_EQ(to_value(*rotated).at("secret"), *rotated->secret);
  // Would be "paused" if the enabled = false passed along with the rotation had been applied.
  EXPECT_EQ(status_of(id), "active");
  EXPECT_EQ(read_file(file()).find(*rotated->secret), std::string::npos);
  // The rotation replaced the hash, so the first secret no longer finds the key.
  EXPECT_EQ(run(verify_agent_key(cache_, "default", k.secret)), std::nullopt);

  // Refusals change nothing.
  const std::string before = read_file(file());
  KeyOpResult<KeyUpdateAnswer> unknown = update("explode");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, KeyOpFailure::kUnknownAction);
  EXPECT_EQ(unknown.error().text, "UNKNOWN_ACTION");
  // Both the id and the action are wrong here; the missing key is reported because the lookup
  // comes first.
  KeyOpResult<KeyUpdateAnswer> missing =
      run(update_key(cache_, "default", "ak-nope", std::string("explode"), {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, KeyOpFailure::kKeyNotFound);
  EXPECT_EQ(missing.error().text, "KEY_NOT_FOUND");
  EXPECT_EQ(read_file(file()), before);
}

// Two keys of agent "a" and one of "b" show which keys an action reaches and how it counts them.
// Only statuses are checked, not verification, so no enforcement file is needed.
TEST_F(KeysStoreTest, AgentActionsTouchEveryKeyOfTheAgentThatIsNotRevoked) {
  const std::string a1 = create({"a", "", {"read"}, std::nullopt, std::nullopt}).binding.key_id;
  const std::string a2 = create({"a", "", {"read"}, std::nullopt, std::nullopt}).binding.key_id;
  const std::string b1 = create({"b", "", {"read"}, std::nullopt, std::nullopt}).binding.key_id;
  auto act = [&](std::string action) {
    return run(apply_agent_action(cache_, "default", "a", std::move(action)));
  };
  KeyOpResult<AgentActionAnswer> paused = act("pause");
  ASSERT_TRUE(paused);
  EXPECT_EQ(json::dump(to_value(*paused)), R"({"action":"pause","affected":2,"agentId":"a"})");
  EXPECT_EQ(status_of(a1), "paused");
  EXPECT_EQ(status_of(b1), "active");
  // Revokes a2 through the single-key path, which leaves a1 as the only key the next agent actions
  // may touch.
  ASSERT_TRUE(run(update_key(cache_, "default", a2, std::string("revoke"), {})));
  KeyOpResult<AgentActionAnswer> resumed = act("resume");
  ASSERT_TRUE(resumed);
  // Only a1 counts; a2 is skipped and must not be revived.
  EXPECT_EQ(resumed->affected, 1u);
  EXPECT_EQ(status_of(a2), "revoked");
  KeyOpResult<AgentActionAnswer> removed = act("remove");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->affected, 1u);
  EXPECT_EQ(status_of(a1), "revoked");
  KeyOpResult<AgentActionAnswer> again = act("remove");
  ASSERT_TRUE(again);
  // Both keys are revoked by now, and the action still succeeds with a count of 0.
  EXPECT_EQ(again->affected, 0u);

  const std::string before = read_file(file());
  // Agent "b" has an active key, so an action wrongly carried out would show in its status.
  KeyOpResult<AgentActionAnswer> unknown =
      run(apply_agent_action(cache_, "default", "b", "explode"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, KeyOpFailure::kUnknownAction);
  EXPECT_EQ(status_of(b1), "active");
  EXPECT_EQ(read_file(file()), before);
}

// Each changing operation must be refused with the same error, while the reading ones still
// answer.
TEST_F(KeysStoreTest, AnUnreadableStoreRefusesEveryChangeAndStaysOnDisk) {
  // The JSON breaks off inside the first binding, so it cannot be parsed.
  const std::string torn = R"({"enforcement_active":false,"bindings":[{"key_id")";
  put_file(file(), torn);
  KeyOpResult<CreatedKey> created =
      run(create_key(cache_, "default", {"bot", "", {"read"}, std::nullopt, std::nullopt}));
  // Neither this key id nor the agent below exists, but the answer is still kStoreUnreadable
  // because that check comes before the search.
  KeyOpResult<KeyUpdateAnswer> updated =
      run(update_key(cache_, "default", "ak-1", std::string("revoke"), {}));
  KeyOpResult<AgentActionAnswer> acted =
      run(apply_agent_action(cache_, "default", "bot", "remove"));
  const std::string expected = "agent store unavailable: agents.json of core default is unreadable";
  // Gathers the three errors by address. An operation that unexpectedly succeeded has no error to
  // ask for and is entered as nullptr, which the ASSERT below catches.
  for (const KeyOpError* error :
       {created ? nullptr : &created.error(), updated ? nullptr : &updated.error(),
        acted ? nullptr : &acted.error()}) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, KeyOpFailure::kStoreUnreadable);
    EXPECT_EQ(error->text, expected);
  }
  // A save by any of the three operations would have replaced these bytes.
  EXPECT_EQ(read_file(file()), torn);
  // The file said enforcement off, but nothing can be trusted from it: the core stays closed.
  const EnforcementStatus status = run(enforcement_status(cache_, "default"));
  EXPECT_TRUE(status.enforcement_active);
  EXPECT_TRUE(status.store_unreadable);
  EXPECT_EQ(json::dump(to_value(status)), R"({"activeBindings":0,"enforcementActive":true})");
  // list_keys has no way to report a failure, so an unreadable store looks empty to its callers.
  EXPECT_TRUE(run(list_keys(cache_, "default")).empty());
}

// Covers the two late failures, first the generator and then the write, and checks that file and
// cache keep their former state.
TEST_F(KeysStoreTest, GeneratorAndSaveFailuresChangeNothing) {
  enforce();
  const CreatedKey k = create({"bot", "", {"read"}, std::nullopt, std::nullopt});
  const std::string before = read_file(file());
  {
    // The inner scope puts the real generator back before the checks and the creation further
    // down.
    FailingRandom failing;
    KeyOpResult<CreatedKey> created =
        run(create_key(cache_, "default", {"bot", "", {"read"}, std::nullopt, std::nullopt}));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, KeyOpFailure::kRandomFailed);
    EXPECT_EQ(created.error().text, "agent key: OS random generator failed");
    KeyOpResult<KeyUpdateAnswer> rotated =
        run(update_key(cache_, "default", k.binding.key_id, std::string("rotate"), {}));
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error().kind, KeyOpFailure::kRandomFailed);
  }
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(run(list_keys(cache_, "default")).size(), 1u);
  // The old secret still yields the unchanged binding, so the failed rotation left nothing behind
  // in the cache.
  EXPECT_EQ(run(verify_agent_key(cache_, "default", k.secret)), k.binding);

  // A directory takes the place of agents.json after the (empty) store was loaded: the save
  // fails and the cache keeps the old bindings.
  EXPECT_TRUE(run(list_keys(cache_, "blocked")).empty());
  // A rename cannot put a file in the place of a directory, so the save fails at its last step.
  std::filesystem::create_directories(file("blocked") / "inner");
  KeyOpResult<CreatedKey> unsaved =
      run(create_key(cache_, "blocked", {"bot", "", {"read"}, std::nullopt, std::nullopt}));
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().kind, KeyOpFailure::kSaveFailed);
  // Only the prefix is compared, as the rest is the error's own detail.
  EXPECT_EQ(unsaved.error().text.rfind("atomic_write_json rename: ", 0), 0u)
      << unsaved.error().text;
  // create_key publishes its copy only after a successful save, so the new key must not appear
  // here.
  EXPECT_TRUE(run(list_keys(cache_, "blocked")).empty());
}

}  // namespace
}  // namespace velk::access
