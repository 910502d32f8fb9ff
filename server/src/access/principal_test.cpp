/*
 * Pins down the access checks by comparing whole answers, status and JSON text together, so a
 * changed key, reason or hint fails a test. Most tests build a few agent principals with the agent
 * helper, list cases in a table and run them in one loop, where SCOPED_TRACE names the failing
 * row. The owner and anonymous constants are shared by the tests and never changed. An empty
 * expected string stands for a pass throughout.
 */
#include "access/principal.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace velk::access {
namespace {

// Builds an agent principal with fixed ids, which is why the expected bodies all carry "bot-7".
// Leaving `sessions` out gives a key for every session, while passing an empty vector gives a key
// for none; the tests rely on that difference.
Principal agent(std::vector<std::string> permissions,
                std::optional<std::vector<std::string>> sessions = std::nullopt) {
  AgentBinding binding;
  binding.key_id = "ak-0123456789abcdef";
  binding.agent_id = "bot-7";
  binding.permissions = std::move(permissions);
  binding.allowed_sessions = std::move(sessions);
  binding.status = "active";
  return Principal{Principal::Agent{std::move(binding)}};
}

// Named constants rather than temporaries, because the case tables store pointers to principals.
const Principal kOwner{Principal::Owner{}};
const Principal kAnonymous{Principal::Anonymous{}};

// "" for a pass, else status and compact body, so a table states the whole answer.
std::string outcome(const std::optional<Denial>& denial) {
  if (!denial) return "";
  // The expected strings list their keys alphabetically, although the checks insert "error" before
  // "agentId"; the dumped text follows key order, not insertion order.
  return std::to_string(denial->status) + " " + json::dump(denial->body.get());
}

TEST(PrincipalTest, RequirePermissionChecksThePermissionBeforeTheSession) {
  // Each principal isolates one rule: a key limited to one session, a key without a list, an empty
  // list, a permission in the wrong case, and a repeated permission.
  const Principal reader_a = agent({"read"}, std::vector<std::string>{"A"});
  const Principal writer = agent({"write"});
  const Principal no_sessions = agent({"read", "write"}, std::vector<std::string>{});
  const Principal upper = agent({"READ"});
  const Principal doubled = agent({"read", "read"});
  struct Case {
    const char* name;
    const Principal* principal;
    std::string_view permission;
    std::optional<std::string_view> session;
    std::string expected;
  };
  // The owner row with "admin" shows that an unknown permission name is not rejected as such:
  // without a binding the check returns before it compares names. The row with "read" and session
  // "B" fails on both counts for a key that may only write, or would if it had a list, and must
  // report the permission alone.
  const Case cases[] = {
      {"owner, any permission and session", &kOwner, "delete", "zz", ""},
      {"owner, unknown permission", &kOwner, "admin", std::nullopt, ""},
      {"anonymous, any permission and session", &kAnonymous, "export", "zz", ""},
      {"agent holding the permission, no session", &writer, "write", std::nullopt, ""},
      {"agent without session list, any session", &writer, "write", "any", ""},
      {"agent without session list, empty session", &writer, "write", "", ""},
      {"agent lacking the permission", &writer, "read", std::nullopt,
       R"(403 {"agentId":"bot-7","error":"PERMISSION_DENIED","reason":"missing_permission","required":"read"})"},
      {"missing permission wins over a foreign session", &writer, "read", "B",
       R"(403 {"agentId":"bot-7","error":"PERMISSION_DENIED","reason":"missing_permission","required":"read"})"},
      {"scoped agent, listed session", &reader_a, "read", "A", ""},
      {"scoped agent, no session named", &reader_a, "read", std::nullopt, ""},
      {"scoped agent, other session", &reader_a, "read", "B",
       R"(403 {"agentId":"bot-7","error":"PERMISSION_DENIED","reason":"session_not_allowed","sessionId":"B"})"},
      {"scoped agent, empty session", &reader_a, "read", "",
       R"(403 {"agentId":"bot-7","error":"PERMISSION_DENIED","reason":"session_not_allowed","sessionId":""})"},
      {"empty session list allows none", &no_sessions, "write", "A",
       R"(403 {"agentId":"bot-7","error":"PERMISSION_DENIED","reason":"session_not_allowed","sessionId":"A"})"},
      {"names compare case-sensitively", &upper, "read", std::nullopt,
       R"(403 {"agentId":"bot-7","error":"PERMISSION_DENIED","reason":"missing_permission","required":"read"})"},
      {"a repeated name is harmless", &doubled, "read", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(require_permission(*c.principal, c.permission, c.session)), c.expected);
  }
  // The session variant is the same check with the session always given.
  EXPECT_EQ(outcome(require_session_permission(reader_a, "read", "")),
            outcome(require_permission(reader_a, "read", std::string_view(""))));
}

TEST(PrincipalTest, CorewideChecksRefuseEverySessionScopedKeyFirst) {
  // The hint is written out in full instead of taken from the code under test, so that a change to
  // the wording clients receive shows up here.
  const std::string corewide =
      R"(403 {"agentId":"bot-7","error":"PERMISSION_DENIED","hint":"this operation has no session-partial view; session-scoped keys cannot access it","reason":"session_scoped_key_corewide"})";
  const Principal scoped_reader = agent({"read"}, std::vector<std::string>{"A"});
  // Holds no permission at all, yet the expected answer is the core-wide refusal and not
  // missing_permission. That row proves the order of the two tests.
  const Principal scoped_nothing = agent({}, std::vector<std::string>{"A"});
  const Principal empty_list = agent({"read", "export"}, std::vector<std::string>{});
  const Principal exporter = agent({"export"});
  struct Case {
    const char* name;
    const Principal* principal;
    std::string_view permission;
    std::string expected;
  };
  const Case cases[] = {
      {"owner", &kOwner, "export", ""},
      {"anonymous", &kAnonymous, "read", ""},
      {"unscoped agent with the permission", &exporter, "export", ""},
      {"unscoped agent without it", &exporter, "read",
       R"(403 {"agentId":"bot-7","error":"PERMISSION_DENIED","reason":"missing_permission","required":"read"})"},
      {"scoped agent with the permission", &scoped_reader, "read", corewide},
      {"scoped agent lacking the permission", &scoped_nothing, "export", corewide},
      {"empty session list", &empty_list, "export", corewide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(require_corewide_permission(*c.principal, c.permission)), c.expected);
  }
}

TEST(PrincipalTest, AWriteThatNamesNoSessionIsCorewide) {
  // Limited to "A", this key passes when it names "A", fails on the session when it names "B", and
  // fails as core-wide when it names nothing, so leaving the session out gains it nothing.
  const Principal scoped_writer = agent({"write"}, std::vector<std::string>{"A"});
  const Principal writer = agent({"write"});
  struct Case {
    const char* name;
    const Principal* principal;
    std::optional<std::string_view> session;
    std::string reason;  // "" for a pass
  };
  const Case cases[] = {
      {"scoped key, its session", &scoped_writer, "A", ""},
      {"scoped key, another session", &scoped_writer, "B", "session_not_allowed"},
      {"scoped key, no session (e.g. a generated id)", &scoped_writer, std::nullopt,
       "session_scoped_key_corewide"},
      {"unscoped key, no session", &writer, std::nullopt, ""},
      {"anonymous, no session", &kAnonymous, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Denial> denial =
        require_session_or_corewide_permission(*c.principal, "write", c.session);
    // Only the reason is compared, since the full bodies are covered by the tests above. `at`
    // throws when the key is absent, so a denial without a reason fails the test instead of
    // matching an empty string.
    EXPECT_EQ(denial ? denial->body.get().at("reason").get<std::string>() : "", c.reason);
  }
}

TEST(PrincipalTest, BodySessionIdCountsOnlyAJsonString) {
  EXPECT_EQ(body_session_id(json::Value::parse(R"({"sessionId":"s1"})")), "s1");
  // An empty string is still a session id and comes back as one, whereas a number, a null, an
  // array and a null body give none. Callers depend on this to tell an empty session from an
  // unnamed one.
  EXPECT_EQ(body_session_id(json::Value::parse(R"({"sessionId":""})")), "");
  EXPECT_EQ(body_session_id(json::Value::parse(R"({"sessionId":7})")), std::nullopt);
  EXPECT_EQ(body_session_id(json::Value::parse(R"({"sessionId":null})")), std::nullopt);
  EXPECT_EQ(body_session_id(json::Value::parse(R"(["sessionId"])")), std::nullopt);
  EXPECT_EQ(body_session_id(json::Value()), std::nullopt);
}

TEST(PrincipalTest, BatchItemsAreCheckedInOrderAndOnlyWhenTheyNameASession) {
  const Principal scoped = agent({"write"}, std::vector<std::string>{"A", "B"});
  const Principal none_allowed = agent({"write"}, std::vector<std::string>{});
  const Principal wide = agent({"write"});
  // Text that does not parse becomes a null value, and converting null to a vector throws, so a
  // typing mistake in a case cannot pass as an empty batch.
  const auto items = [](std::string_view text) {
    return json::parse(text).value_or(json::Value()).get<std::vector<json::Value>>();
  };
  const std::string refused_c =
      R"(403 {"agentId":"bot-7","error":"PERMISSION_DENIED","reason":"session_not_allowed","sessionId":"C"})";
  struct Case {
    const char* name;
    const Principal* principal;
    std::string items;
    std::string expected;
  };
  // In the second row both "C" and "D" are foreign, and the answer must name "C", the earlier one.
  // In the third row the "D" lies inside "message" and is not seen, because only the top level of
  // an item is read.
  const Case cases[] = {
      {"own sessions only", &scoped, R"([{"sessionId":"A"},{"sessionId":"B"},{"sessionId":"A"}])",
       ""},
      {"the first foreign session", &scoped,
       R"([{"sessionId":"A"},{"sessionId":"C"},{"sessionId":"D"}])", refused_c},
      {"items without a string session are skipped", &scoped,
       R"([{"content":"x"},{"sessionId":7},{"sessionId":null},"A",[],{"message":{"sessionId":"D"}}])",
       ""},
      {"a foreign session after skipped items", &scoped, R"([{"sessionId":1},{"sessionId":"C"}])",
       refused_c},
      {"an empty list allows no named session", &none_allowed,
       R"([{"content":"x"},{"sessionId":""}])",
       R"(403 {"agentId":"bot-7","error":"PERMISSION_DENIED","reason":"session_not_allowed","sessionId":""})"},
      {"no items", &none_allowed, "[]", ""},
      {"a key for every session", &wide, R"([{"sessionId":"C"}])", ""},
      {"owner", &kOwner, R"([{"sessionId":"C"}])", ""},
      {"anonymous", &kAnonymous, R"([{"sessionId":"C"}])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check takes a span over the temporary vector that `items` returns; the vector lives
    // until the whole expression ends, and the denial holds its own copy of the session id.
    EXPECT_EQ(outcome(require_item_sessions(*c.principal, items(c.items))), c.expected);
  }
}

TEST(PrincipalTest, EntrySessionCheckExaminesOnlySessionScopedAgents) {
  const Principal scoped = agent({"delete"}, std::vector<std::string>{"A"});
  // A list holding the empty text differs from an empty list: it allows a window record without a
  // session, but still not an entry whose session could not be read.
  const Principal scoped_to_empty = agent({"delete"}, std::vector<std::string>{""});
  const Principal unscoped = agent({"delete"});
  using Found = EntrySession::Found;
  // These bodies carry neither "agentId" nor "sessionId", unlike the session refusal of
  // require_permission with the same reason.
  const std::string not_allowed =
      R"(403 {"error":"PERMISSION_DENIED","reason":"session_not_allowed"})";
  const std::string unresolvable =
      R"(403 {"error":"PERMISSION_DENIED","reason":"session_unresolvable"})";
  struct Case {
    const char* name;
    const Principal* principal;
    Found found;
    const char* session_id;
    std::string expected;
    // The answer under UnreadableSession::kNotAllowed. It differs from `expected` only in the two
    // rows where a scoped key meets an unresolvable entry.
    std::string expected_by_a_lookup;
  };
  const Case cases[] = {
      {"scoped, entry in its session", &scoped, Found::kSession, "A", "", ""},
      {"scoped, entry in another session", &scoped, Found::kSession, "B", not_allowed, not_allowed},
      {"scoped, entry found nowhere", &scoped, Found::kNowhere, "", "", ""},
      {"scoped, session unreadable", &scoped, Found::kUnresolvable, "", unresolvable, not_allowed},
      {"scoped, window record without a session", &scoped, Found::kSession, "", not_allowed,
       not_allowed},
      {"scoped to the empty session, window record without one", &scoped_to_empty, Found::kSession,
       "", "", ""},
      {"scoped to the empty session, session unreadable", &scoped_to_empty, Found::kUnresolvable,
       "", unresolvable, not_allowed},
      {"unscoped agent, other session", &unscoped, Found::kSession, "B", "", ""},
      {"unscoped agent, unresolvable", &unscoped, Found::kUnresolvable, "", "", ""},
      {"owner, unresolvable", &kOwner, Found::kUnresolvable, "", "", ""},
      {"anonymous, other session", &kAnonymous, Found::kSession, "B", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each entry is checked under both modes, so a row also proves that the mode has no influence
    // where its two expected answers agree.
    const EntrySession entry{c.found, c.session_id};
    EXPECT_EQ(outcome(require_entry_session(*c.principal, entry, UnreadableSession::kUnresolvable)),
              c.expected);
    EXPECT_EQ(outcome(require_entry_session(*c.principal, entry, UnreadableSession::kNotAllowed)),
              c.expected_by_a_lookup);
  }
}

TEST(PrincipalTest, OwnerOnlyRuleRefusesOnlyAgents) {
  // Holds all four permissions and has no session list, so the refusal can only come from its
  // being an agent.
  const Principal everything = agent({"read", "write", "export", "delete"});
  EXPECT_EQ(
      outcome(require_not_agent(everything, "prune is an owner operation")),
      R"(403 {"error":"PERMISSION_DENIED","hint":"prune is an owner operation","reason":"owner_only"})");
  EXPECT_FALSE(require_not_agent(kOwner, "prune is an owner operation"));
  EXPECT_FALSE(require_not_agent(kAnonymous, "prune is an owner operation"));
}

TEST(PrincipalTest, AllowedSessionsAndVocabulary) {
  EXPECT_EQ(kOwner.allowed_sessions(), std::nullopt);
  EXPECT_EQ(kAnonymous.allowed_sessions(), std::nullopt);
  EXPECT_EQ(agent({"read"}).allowed_sessions(), std::nullopt);
  // An empty list must come back as a present, empty vector; returning none would turn a key for
  // no session into a key for every session.
  EXPECT_EQ(agent({"read"}, std::vector<std::string>{}).allowed_sessions(),
            std::vector<std::string>{});
  // The parentheses around the expected vector keep the comma between "A" and "B" from splitting
  // the macro's arguments.
  EXPECT_EQ(agent({"read"}, std::vector<std::string>{"A", "B"}).allowed_sessions(),
            (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(kOwner.is_owner());
  EXPECT_FALSE(kAnonymous.is_owner());
  EXPECT_EQ(kOwner.agent(), nullptr);

  // A default-built binding has no list and so allows even the empty session id; giving it an
  // empty list turns the same question into a refusal.
  AgentBinding any;
  EXPECT_TRUE(any.allows_session(""));
  any.allowed_sessions = std::vector<std::string>{};
  EXPECT_FALSE(any.allows_session(""));

  EXPECT_EQ(json::dump(all_permissions_json()), R"(["read","write","export","delete"])");
  for (const char* name : {"read", "write", "export", "delete"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_known_permission(name));
  }
  // Near misses: a capital letter, a trailing space and the empty text must all fail, because
  // names are compared whole and without trimming.
  for (const char* name : {"search_exclusion", "Read", "", "admin", "read "}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_known_permission(name));
  }
}

}  // namespace
}  // namespace velk::access
