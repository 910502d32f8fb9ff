/*
 * Checks the scope made from a principal against a table of callers and session ids. Each row
 * gives the expected limited flag and the expected answer for some ids; the loop also compares the
 * scope with the principal's own list.
 */
#include "access/session_scope.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velk::access {
namespace VELK_TEST_UNIT {

// The argument has three distinct cases: nullopt leaves the key unrestricted, an empty list shuts
// out every session, and a filled list admits its ids alone.
Principal agent_with(std::optional<std::vector<std::string>> sessions) {
  AgentBinding binding;
  binding.key_id = "ak-0123456789abcdef";
  binding.permissions = {"read"};
  binding.allowed_sessions = std::move(sessions);
  binding.status = "active";
  return Principal{Principal::Agent{std::move(binding)}};
}

TEST(SessionScopeTest, ACallerSeesEverySessionUnlessItsKeyListsSomeAndThenOnlyThoseExactly) {
  struct Case {
    const char* name;
    Principal principal;
    bool limited;
    std::vector<std::pair<std::string, bool>> admits;
  };
  // The near misses "S1", "s1 " and "s" against a key for "s1" rule out case folding, trimming and
  // prefix matching.
  const Case cases[] = {
      {"the owner", Principal{Principal::Owner{}}, false, {{"s1", true}, {"", true}}},
      {"an anonymous caller", Principal{Principal::Anonymous{}}, false, {{"s1", true}}},
      {"a key for every session", agent_with(std::nullopt), false, {{"any", true}, {"", true}}},
      {"a key for s1",
       agent_with(std::vector<std::string>{"s1"}),
       true,
       {{"s1", true}, {"s2", false}, {"S1", false}, {"s1 ", false}, {"s", false}, {"", false}}},
      {"a key for two",
       agent_with(std::vector<std::string>{"a", "b"}),
       true,
       {{"a", true}, {"b", true}, {"ab", false}}},
      {"a key for no session",
       agent_with(std::vector<std::string>{}),
       true,
       {{"s1", false}, {"", false}}},
      {"a key whose list holds the empty id",
       agent_with(std::vector<std::string>{""}),
       true,
       {{"", true}, {"s1", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionScope scope = session_scope(c.principal);
    EXPECT_EQ(scope.limited(), c.limited);
    EXPECT_EQ(scope.sessions, c.principal.allowed_sessions());
    for (const auto& [session, admitted] : c.admits) {
      SCOPED_TRACE("session \"" + session + "\"");
      EXPECT_EQ(scope.admits(session), admitted);
      // Where the principal yields a binding, the scope and the key must give the same answer, so
      // the two checks cannot drift apart unnoticed.
      if (const AgentBinding* binding = c.principal.agent()) {
        EXPECT_EQ(binding->allows_session(session), admitted) << "the key's own check agrees";
      }
    }
  }
  EXPECT_EQ(SessionScope::only({"s1"}), session_scope(agent_with(std::vector<std::string>{"s1"})));
  EXPECT_FALSE(SessionScope{}.limited());
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::access
