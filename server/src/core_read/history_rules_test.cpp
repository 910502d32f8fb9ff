/*
 * Runs tables of cases through the history rules, with messages and deleted sets built in memory,
 * so no core, lock or file is needed. Each test message gets a content derived from its hash,
 * which lets a check tell an emptied content from a kept one. The first two tests ask the rules
 * about single messages; the last two hand whole vectors to the list forms, which change them in
 * place.
 */
#include "core_read/history_rules.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace velk::core_read {
namespace VELK_TEST_UNIT {

using access::SessionScope;
using message::LoadedMessage;
using search::window::EntryHashSet;

// The content follows from the hash: loaded("a", "h1") carries "c-h1". It is never empty, so an
// empty content in a result comes from the rule under test. It is built from m.entry_hash because
// the parameter has already been moved from.
LoadedMessage loaded(std::string session, std::string hash) {
  LoadedMessage m;
  m.session_id = std::move(session);
  m.entry_hash = std::move(hash);
  m.content = "c-" + m.entry_hash;
  return m;
}

std::vector<std::string> hashes_of(const std::vector<LoadedMessage>& messages) {
  std::vector<std::string> out;
  for (const LoadedMessage& m : messages) out.push_back(m.entry_hash);
  return out;
}

TEST(HistoryRulesTest, TheTimelineKeepsAdmittedSessionsAndTheSessionViewsLeaveOutDeletedOnes) {
  const EntryHashSet deleted{"gone"};
  struct Case {
    const char* name;
    SessionScope scope;
    std::string view_session;
    LoadedMessage message;
    bool timeline;
    bool deleted;
    bool session_view;
  };
  // The three expected values vary independently. In "scoped, another session" the timeline
  // refuses the message while the session view keeps it, because session_view_keeps is given a
  // session and no scope.
  const std::vector<Case> cases = {
      {"unlimited, live", {}, "a", loaded("a", "h1"), true, false, true},
      {"unlimited, deleted", {}, "a", loaded("a", "gone"), true, true, false},
      {"scoped, its session", SessionScope::only({"a"}), "a", loaded("a", "h1"), true, false, true},
      {"scoped, another session", SessionScope::only({"a"}), "b", loaded("b", "h1"), false, false,
       true},
      {"scoped to nothing", SessionScope::only({}), "a", loaded("a", "h1"), false, false, true},
      {"the empty session listed", SessionScope::only({""}), "", loaded("", "h1"), true, false,
       true},
      {"the empty session not listed", SessionScope::only({"a"}), "", loaded("", "h1"), false,
       false, true},
      {"another session in the session view", {}, "b", loaded("a", "h1"), true, false, false},
      {"a prefix is not the session", {}, "a", loaded("ab", "h1"), true, false, false},
      {"scoped, deleted in its session", SessionScope::only({"a"}), "a", loaded("a", "gone"), true,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timeline_keeps(c.scope, c.message), c.timeline);
    EXPECT_EQ(shows_deleted(deleted, c.message), c.deleted);
    EXPECT_EQ(session_view_keeps(c.view_session, deleted, c.message), c.session_view);
  }
}

TEST(HistoryRulesTest, MessageAtIndexRefusesOtherSessionsBeforeShowingDeletedOnesEmptied) {
  using Kind = IndexedMessage::Kind;
  const EntryHashSet deleted{"gone"};
  struct Case {
    const char* name;
    std::optional<LoadedMessage> found;
    SessionScope scope;
    Kind kind;
    bool marked;
    std::string content;
  };
  // Two rows pin the order of the checks: with nothing found, even a scope that admits nothing
  // gives kOutOfRange, and a deleted message of session "b" under a scope of "a" gives
  // kNotAllowed.
  const std::vector<Case> cases = {
      {"past the end", std::nullopt, {}, Kind::kOutOfRange, false, ""},
      {"past the end, scoped", std::nullopt, SessionScope::only({}), Kind::kOutOfRange, false, ""},
      {"live, unlimited", loaded("a", "h1"), {}, Kind::kShown, false, "c-h1"},
      {"deleted, unlimited", loaded("a", "gone"), {}, Kind::kShown, true, ""},
      {"deleted, its session", loaded("a", "gone"), SessionScope::only({"a"}), Kind::kShown, true,
       ""},
      {"deleted, another session", loaded("b", "gone"), SessionScope::only({"a"}),
       Kind::kNotAllowed, false, ""},
      {"live, another session", loaded("b", "h1"), SessionScope::only({"a"}), Kind::kNotAllowed,
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexedMessage got = message_at_index(c.found, c.scope, deleted);
    EXPECT_EQ(got.kind, c.kind);
    // The past-the-end cases have no found message, so dereferencing c.found below would be
    // undefined without this skip.
    if (got.kind != Kind::kShown) continue;
    EXPECT_EQ(got.message.entry_hash, c.found->entry_hash);
    EXPECT_EQ(got.message.deleted, c.marked);
    EXPECT_EQ(got.message.content, c.content);
  }
}

TEST(HistoryRulesTest, RetainInScopeKeepsOrderAndAnEmptyListKeepsNothing) {
  // Sessions a, c, b, a are interleaved on purpose: dropping x2 must leave x1, x3, x4, which a
  // result grouped by session would not match.
  const std::vector<LoadedMessage> messages = {loaded("a", "x1"), loaded("c", "x2"),
                                               loaded("b", "x3"), loaded("a", "x4")};
  struct Case {
    const char* name;
    SessionScope scope;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"two sessions", SessionScope::only({"a", "b"}), {"x1", "x3", "x4"}},
      {"an empty list", SessionScope::only({}), {}},
      {"unlimited", {}, {"x1", "x2", "x3", "x4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call edits its vector, so each case needs a fresh copy; otherwise "unlimited" would
    // start from what "an empty list" left behind.
    std::vector<LoadedMessage> copy = messages;
    retain_in_scope(copy, c.scope);
    EXPECT_EQ(hashes_of(copy), c.kept);
  }
}

TEST(HistoryRulesTest, MarkDeletedMessagesEmptiesOnlyTheDeletedOnesAndKeepsEveryPosition) {
  std::vector<LoadedMessage> messages = {loaded("a", "x1"), loaded("b", "x2"), loaded("a", "x3")};
  // "not-a-message" matches nothing in the list: a deleted set may name hashes the list lacks, and
  // the other messages must stay untouched.
  mark_deleted_messages(messages, EntryHashSet{"x2", "not-a-message"});
  EXPECT_EQ(hashes_of(messages), (std::vector<std::string>{"x1", "x2", "x3"}));
  EXPECT_FALSE(messages[0].deleted);
  EXPECT_EQ(messages[0].content, "c-x1");
  EXPECT_TRUE(messages[1].deleted);
  EXPECT_EQ(messages[1].content, "");
  EXPECT_FALSE(messages[2].deleted);
  EXPECT_EQ(messages[2].content, "c-x3");
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_read
