/*
 * Checks how the two request-body parsers of the key routes accept, refuse and normalise JSON.
 * Each parser gets one table of refused bodies and one test of accepted bodies. The tables compare
 * the status and the complete answer text, so they fix the order of the checks as well as the
 * wording. The accepted cases look at the parsed fields, above all at the difference between a
 * field that is absent, null or empty. Nothing here needs a store, a core or a running server.
 */
#include "http/routes/key_routes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

// value() throws on text that is not JSON, so a mistyped case fails instead of passing as some
// other body.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// The answer is compared as text, so an extra key, a missing hint or another key order fails the
// case.
struct RefusalCase {
  std::string body;
  std::string answer;  // the whole 400 body
};

// Most bodies break one rule or put two faults in competition. Permission elements are judged one
// by one from the left: ["read",1,"root"] stops at the number with INVALID_PERMISSIONS, while
// ["root",1] stops at the unknown name before the number is seen.
TEST(KeyRoutesTest, ACreationBodyIsRefusedByTheFirstFailingCheckInOrder) {
  // The hint belongs to an absent or non-array "permissions"; an empty array gives the same error
  // code without it.
  const std::string missing_with_hint =
      R"({"error":"MISSING_PERMISSIONS","hint":"required: permissions: subset of [read, write, export, delete]"})";
  const std::vector<RefusalCase> cases = {
      {"null", R"({"error":"MISSING_AGENT_ID"})"},
      {R"({"agentId":""})", R"({"error":"MISSING_AGENT_ID"})"},
      {R"({"agentId":7,"permissions":["read"]})", R"({"error":"MISSING_AGENT_ID"})"},
      {R"({"agentId":"bot"})", missing_with_hint},
      {R"({"agentId":"bot","permissions":"read"})", missing_with_hint},
      {R"({"agentId":"bot","permissions":["read",1,"root"]})",
       R"({"error":"INVALID_PERMISSIONS"})"},
      {R"({"agentId":"bot","permissions":["root",1]})",
       R"({"error":"UNKNOWN_PERMISSION","known":["read","write","export","delete"],"permission":"root"})"},
      {R"({"agentId":"bot","permissions":[]})", R"({"error":"MISSING_PERMISSIONS"})"},
      // The permissions are checked before the sessions.
      {R"({"agentId":"bot","permissions":[],"allowedSessions":5})",
       R"({"error":"MISSING_PERMISSIONS"})"},
      {R"({"agentId":"bot","permissions":["read"],"allowedSessions":"s1"})",
       R"({"error":"INVALID_ALLOWED_SESSIONS"})"},
      {R"({"agentId":"bot","permissions":["read"],"allowedSessions":["s1",2]})",
       R"({"error":"INVALID_ALLOWED_SESSIONS"})"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_new_key(parse(c.body));
    // Must be an ASSERT: error() may not be read from a result that holds a value. It ends the
    // whole test, so later cases do not run after a failure here.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, 400);
    EXPECT_EQ(parsed.error().body, c.answer);
  }
}

// Covers the tolerant side of creation: a wrong type in "name" or "expiresAt" counts as absent,
// where one in "agentId" or "permissions" is refused.
TEST(KeyRoutesTest, ACreationBodyKeepsDuplicatesAndIgnoresFieldsOfAnotherType) {
  auto key = parse_new_key(parse(
      R"({"agentId":"bot","name":5,"permissions":["read","read"],"allowedSessions":[],"expiresAt":17})"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->agent_id, "bot");
  EXPECT_EQ(key->name, "");
  EXPECT_EQ(key->permissions, (std::vector<std::string>{"read", "read"}));
  // An empty array stays a present, empty list. It must not turn into the absent value that null
  // gives below, since the two are different restrictions.
  EXPECT_EQ(key->allowed_sessions, std::vector<std::string>{});
  EXPECT_FALSE(key->expires_at);

  auto named = parse_new_key(parse(
      R"({"agentId":"bot","name":"n","permissions":["write"],"allowedSessions":null,"expiresAt":"never"})"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "n");
  EXPECT_FALSE(named->allowed_sessions);
  // The expiry is taken over as any text; the parser does not ask for a date form.
  EXPECT_EQ(named->expires_at, "never");
}

// A wrongly typed "action" counts as none, so {"action":5} gets the same answer as {}. Field
// checks come before that one, which is why a valid "pause" does not save a body with a bad
// "enabled".
TEST(KeyRoutesTest, APatchBodyIsRefusedByTheFirstFailingCheckInOrder) {
  const std::vector<RefusalCase> cases = {
      {"{}",
       R"j({"error":"MISSING_ACTION","hint":"action=rotate|revoke|pause|unpause or field update (enabled/expiresAt/permissions/allowedSessions)"})j"},
      {R"({"action":5})",
       R"j({"error":"MISSING_ACTION","hint":"action=rotate|revoke|pause|unpause or field update (enabled/expiresAt/permissions/allowedSessions)"})j"},
      {R"({"action":"pause","enabled":"yes","expiresAt":1})", R"({"error":"INVALID_ENABLED"})"},
      {R"({"expiresAt":1,"permissions":"read"})", R"({"error":"INVALID_EXPIRES_AT"})"},
      {R"({"permissions":"read"})", R"({"error":"INVALID_PERMISSIONS"})"},
      {R"({"permissions":[true]})", R"({"error":"INVALID_PERMISSIONS"})"},
      {R"({"permissions":["root"]})", R"({"error":"UNKNOWN_PERMISSION","permission":"root"})"},
      {R"({"permissions":[],"allowedSessions":1})", R"({"error":"MISSING_PERMISSIONS"})"},
      {R"({"allowedSessions":{}})", R"({"error":"INVALID_ALLOWED_SESSIONS"})"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_key_patch(parse(c.body));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, 400);
    EXPECT_EQ(parsed.error().body, c.answer);
  }
}

// Clearable fields are optionals inside optionals: the outer one tells whether the body named the
// field, the inner one whether it has a value. Null gives a filled outer and an empty inner
// optional.
TEST(KeyRoutesTest, APatchBodyTellsClearingFromLeavingAFieldAlone) {
  auto cleared = parse_key_patch(parse(R"({"expiresAt":null,"allowedSessions":null})"));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->action);
  ASSERT_TRUE(cleared->update.expires_at);
  EXPECT_FALSE(*cleared->update.expires_at);
  ASSERT_TRUE(cleared->update.allowed_sessions);
  EXPECT_FALSE(*cleared->update.allowed_sessions);
  EXPECT_FALSE(cleared->update.permissions);
  EXPECT_FALSE(cleared->update.enabled);

  // An action and field changes may come in the same body; both are kept.
  auto set = parse_key_patch(parse(
      R"({"action":"rotate","enabled":false,"expiresAt":"2030-01-01T00:00:00Z","allowedSessions":["s1"]})"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->action, "rotate");
  // An optional without a value is not equal to false, so this also proves that the field was
  // recorded as present.
  EXPECT_EQ(set->update.enabled, false);
  EXPECT_EQ(set->update.expires_at, std::optional<std::string>("2030-01-01T00:00:00Z"));
  EXPECT_EQ(set->update.allowed_sessions,
            std::optional<std::vector<std::string>>(std::vector<std::string>{"s1"}));
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
