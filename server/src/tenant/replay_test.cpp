/*
 * Checks replay mainly through one table: each case replays its entries on a fresh base core and
 * compares the whole state and window with a copy of the starting ones, changed only as the case
 * says. A field that a case does not mention is thus checked to be unchanged. Clock times are
 * replaced by a fixed marker before the comparison, and log lines are captured and compared too.
 * Two further tests cover what the table cannot show: window snapshots held by others, and
 * checkpoint hashes that outlive their checkpoints.
 */
#include "tenant/replay.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "tenant/testing.hpp"

// Designated initializers below name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velk::tenant {
namespace VELK_TEST_UNIT {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kHash5 = "5555555555555555aaaaaaaaaaaaaaaa";
constexpr const char* kHash2 = "2222222222222222bbbbbbbbbbbbbbbb";
// Not a valid RFC 3339 time, so it cannot be mistaken for a real stamp, and normalizing twice
// changes nothing.
constexpr const char* kNow = "<now>";

// Sets just the three fields that replay reads; the others keep their defaults.
wal::WalEntry entry(std::string operation, std::string key, std::string data) {
  wal::WalEntry e;
  e.operation = std::move(operation);
  e.key = std::move(key);
  e.data = std::move(data);
  return e;
}

// A loaded core: messages at positions 2 and 5 known from the twig files, five confirmed,
// session s1 with two messages and ended, and a window holding hash "hA" twice and "hB" once.
Core base_core() {
  Core core("data", "team_01");
  // Position 5 equals the confirmed count set below, so it is the first message not yet counted,
  // while position 2 is already covered.
  core.messages.entry_positions.insert(kHash5, TwigPosition{0, 5});
  core.messages.entry_positions.insert(kHash2, TwigPosition{0, 2});
  core.state.total_messages_on_disk = 5;
  // Cleared so that a case can show whether replay sets it.
  core.state.merkle_dirty = false;
  core.messages.tokenizable_count = 5;
  // "then" and "old" are deliberately no valid times: normalize_times leaves them alone, so a
  // value that replay had to keep is still told apart from a fresh stamp.
  core.state.upsert_session("s1", SessionInfo{.id = "s1",
                                              .created_at = "then",
                                              .message_count = 2,
                                              .last_activity = "old",
                                              .ended_at = "ended"});
  TenantState listed = core.state.clone();
  // "hA" is listed twice so that the unrestrict case has to remove more than the first occurrence.
  // The window records start without the restricted flag although they are listed, which makes a
  // mark by replay visible.
  listed.restricted_entries = {"hA", "hB", "hA"};
  install_state(core, std::move(listed));
  *core.messages.window = {WindowMessage{.entry_hash = "hA"}, WindowMessage{.entry_hash = "hB"},
                           WindowMessage{.entry_hash = "hA"}};
  return core;
}

// Times that replay stamps with the clock become kNow, after checking that they are RFC 3339.
void normalize_times(TenantState& state) {
  for (auto& [id, session] : state.sessions) {
    // A stamp in any other format stays as it is and then fails the comparison with kNow, so this
    // is also the check of the format.
    if (session.last_activity && timeutil::parse_rfc3339(*session.last_activity)) {
      session.last_activity = kNow;
    }
    if (timeutil::parse_rfc3339(session.created_at)) session.created_at = kNow;
  }
}

struct Case {
  std::string name;
  std::vector<wal::WalEntry> entries;
  // Applied to the base core's state and window to give the expected ones.
  std::function<void(TenantState&)> state_change;
  // An empty function, here or in state_change, means that nothing may change.
  std::function<void(Window&)> window_change;
  bool state_dirty = false;
  // The default is the base core's own value, so a case names it only when the counter must move.
  std::uint64_t tokenizable_count = 5;
  // The exact lines in order from the tenant logger; left empty, the case requires that it logs
  // nothing.
  std::vector<std::string> logs;
};

// Repeats the wording of the warning in replay_message, so the two must be changed together.
const std::string kNotFound =
    "[Velk] WAL-Replay: entryHash {} not found in twig — possible truncation or incomplete append";

std::string not_found(std::string_view shown) {
  std::string text = kNotFound;
  // Replaces the two characters "{}" by the shown part of the hash, which is empty when the entry
  // has none.
  text.replace(text.find("{}"), 2, shown);
  return text;
}

TEST(WalReplayTest, EveryOperationChangesTheCoreAsByTable) {
  // The hash sits in the data; the message entries below leave the key empty because replay does
  // not read it for them.
  const std::string message5 =
      R"({"entryHash":")" + std::string(kHash5) + R"(","sessionId":"s1","content":"hund galerie"})";
  const std::string message2 =
      R"({"entryHash":")" + std::string(kHash2) + R"(","sessionId":"s1","content":"hund galerie"})";
  const std::vector<Case> cases = {
      {.name = "message at the confirmed count is counted once",
       .entries = {entry("message", "", message5), entry("message", "", message5)},
       .state_change =
           [](TenantState& s) {
             // The first entry finds 5 >= 5 and raises the count to 6; the second finds 5 < 6 and
             // stops, so the session also goes from 2 to 3 only once.
             s.total_messages_on_disk = 6;
             s.merkle_dirty = true;
             s.find_session("s1")->message_count = 3;
             s.find_session("s1")->last_activity = kNow;
           },
       .state_dirty = true,
       .tokenizable_count = 6},
      {.name = "message without tokens is counted but not as tokenizable",
       .entries = {entry("message", "",
                         R"({"entryHash":")" + std::string(kHash5) + R"(","content":""})")},
       .state_change =
           [](TenantState& s) {
             // The token counter stays at 5 as the content is empty, and without a sessionId the
             // session s1 keeps its count.
             s.total_messages_on_disk = 6;
             s.merkle_dirty = true;
           },
       .state_dirty = true},
      {.name = "message of an unknown session counts only the core",
       .entries = {entry("message", "",
                         R"({"entryHash":")" + std::string(kHash5) +
                             R"(","sessionId":"nope","content":"hund"})")},
       .state_change =
           [](TenantState& s) {
             // No session is created for "nope"; the message still counts for the core and its
             // tokens.
             s.total_messages_on_disk = 6;
             s.merkle_dirty = true;
           },
       .state_dirty = true,
       .tokenizable_count = 6},
      {.name = "message below the confirmed count changes nothing",
       .entries = {entry("message", "", message2)}},
      {.name = "message with an unknown hash only marks the Merkle root",
       .entries = {entry("message", "", R"({"entryHash":"0123456789abcdef0123456789"})")},
       .state_change = [](TenantState& s) { s.merkle_dirty = true; },
       .logs = {not_found("0123456789abcdef")}},
      {.name = "message whose data is no object has no hash",
       .entries = {entry("message", "", "plain text")},
       .state_change = [](TenantState& s) { s.merkle_dirty = true; },
       .logs = {not_found("")}},
      {.name = "message whose data does not parse has no hash",
       .entries = {entry("message", "", "{\"entryHash\":")},
       .state_change = [](TenantState& s) { s.merkle_dirty = true; },
       .logs = {not_found("")}},
      {.name = "delete twice lists the key once and marks its window records",
       .entries = {entry("delete", "hA", ""), entry("delete", "hA", "")},
       .state_change = [](TenantState& s) { s.deleted_entries = {"hA"}; },
       .window_change =
           [](Window& w) {
             // Records 0 and 2 both carry "hA", so marking must go on after the first match.
             w[0].deleted = true;
             w[2].deleted = true;
           }},
      {.name = "restrict adds the key once and marks its window records",
       .entries = {entry("restrict", "hC", ""), entry("restrict", "hB", "")},
       .state_change =
           [](TenantState& s) {
             // "hB" is listed already and is not added again, yet its window record is marked.
             // "hC" is added although no window record has it.
             s.restricted_entries = {"hA", "hB", "hA", "hC"};
           },
       .window_change = [](Window& w) { w[1].restricted = true; }},
      {.name = "unrestrict removes every occurrence and unmarks the window",
       .entries = {entry("restrict", "hA", ""), entry("unrestrict", "hA", "")},
       .state_change = [](TenantState& s) { s.restricted_entries = {"hB"}; }},
      {.name = "identical checkpoints are added once",
       .entries = {entry("checkpoint", "s1",
                         R"({"sessionId":"s1","type":"manual","messageCount":4,)"
                         R"("snapshot":{"b":1,"a":[true]},"timestamp":"t1"})"),
                   entry("checkpoint", "s1",
                         R"({"sessionId":"s1","type":"manual","messageCount":4,)"
                         R"("snapshot":{"a":[true],"b":1},"timestamp":"t1"})")},
       .state_change =
           [](TenantState& s) {
             // The two entries differ only in the key order of the snapshot, so this also shows
             // that the hash does not depend on that order.
             Checkpoint c{.session_id = "s1",
                          .type = "manual",
                          .message_count = 4,
                          .snapshot = json::parse(R"({"a":[true],"b":1})").value(),
                          .timestamp = "t1"};
             s.checkpoint_dedup_hashes.insert(dedup_hash(c));
             s.checkpoints.push_back(std::move(c));
           }},
      {.name = "checkpoint from data that does not parse takes every default",
       .entries = {entry("checkpoint", "s1", "{not json")},
       .state_change =
           [](TenantState& s) {
             // The session id is empty although the entry's key is "s1", because only the data is
             // read for it.
             Checkpoint c{.session_id = "", .type = "auto", .message_count = 0};
             s.checkpoint_dedup_hashes.insert(dedup_hash(c));
             s.checkpoints.push_back(std::move(c));
           }},
      {.name = "checkpoint keeps an empty type and refuses a negative count",
       .entries = {entry("checkpoint", "s1", R"({"type":"","messageCount":-3,"snapshot":7})")},
       .state_change =
           [](TenantState& s) {
             // The count -3 falls back to 0, while the number 7 is kept as the snapshot though it
             // is no object.
             Checkpoint c{.type = "", .message_count = 0, .snapshot = json::Value(7)};
             s.checkpoint_dedup_hashes.insert(dedup_hash(c));
             s.checkpoints.push_back(std::move(c));
           }},
      // The entry is written only when a session is new, so the held record is the newer one:
      // its end and last activity must survive every replay of its start.
      {.name = "session_start of a known session keeps its count, end and last activity",
       .entries = {entry("session_start", "s1", R"({"agentId":"a1","startTime":"st"})")},
       .state_change =
           [](TenantState& s) {
             *s.find_session("s1") = SessionInfo{.id = "s1",
                                                 .agent_id = "a1",
                                                 .created_at = kNow,
                                                 .start_time_camel = "st",
                                                 .message_count = 2,
                                                 .last_activity = "old",
                                                 .ended_at = "ended"};
           }},
      {.name = "session_start of a new session appends it",
       .entries = {entry("session_start", "s2",
                         R"({"model":"m","createdAt":"created","startTime":5})")},
       .state_change =
           [](TenantState& s) {
             // The startTime of 5 is a number, not a string, and is dropped; createdAt is taken
             // over as text without being checked as a time.
             s.upsert_session(
                 "s2",
                 SessionInfo{
                     .id = "s2", .model = "m", .created_at = "created", .last_activity = kNow});
           }},
      {.name = "import is only logged",
       .entries = {entry("import", "team_01",
                         R"({"errors":0,"importedAt":"x","messages":12,"sessions":2})")},
       .logs = {"[tenant] WAL replay observed import event for team_01 (12 messages) — "
                "audit-only"}},
      {.name = "an unknown operation changes nothing",
       .entries = {entry("", kHash5, message5), entry("Message", "", message5)}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core core = base_core();
    // Copied before the replay, so the expectation rests on the starting state and not on anything
    // replay did.
    TenantState expected_state = core.state;
    if (c.state_change) c.state_change(expected_state);
    Window expected_window = *core.messages.window;
    if (c.window_change) c.window_change(expected_window);

    // Created after the base core, so lines logged while building it are not captured.
    log::Capture capture;
    for (const wal::WalEntry& e : c.entries) replay_wal_entry(core, e);

    // Only the actual state needs this, as the expected one already holds kNow.
    normalize_times(core.state);
    EXPECT_EQ(core.state, expected_state);
    EXPECT_EQ(*core.messages.window, expected_window);
    // Run for every case, so each operation that changes the hidden lists is also checked against
    // what the core keeps alongside them.
    EXPECT_TRUE(testing::hidden_entries_in_step(core));
    EXPECT_EQ(core.state_dirty, c.state_dirty);
    EXPECT_EQ(core.messages.tokenizable_count, c.tokenizable_count);
    std::vector<std::string> logged;
    for (const log::CapturedLine& line : capture.lines()) {
      if (line.logger == "velk_core::tenant") logged.push_back(line.text);
    }
    EXPECT_EQ(logged, c.logs);
  }
}

TEST(WalReplayTest, MarkingTheWindowLeavesHeldSnapshotsAlone) {
  Core core = base_core();
  // Holds the window as a reader would while replay puts a marked copy in its place.
  const WindowSnapshot before = core.messages.window;
  replay_wal_entry(core, entry("delete", "hB", ""));
  EXPECT_FALSE((*before)[1].deleted);
  EXPECT_TRUE((*core.messages.window)[1].deleted);

  // Taken anew, since the delete above replaced the window.
  const WindowSnapshot unmatched = core.messages.window;
  replay_wal_entry(core, entry("restrict", "hZ", ""));
  // Compares the pointers, not the records: a needless copy with equal content would fail.
  EXPECT_EQ(core.messages.window, unmatched) << "no matching record, no copy";
}

TEST(AddCheckpointTest, RefusesAHashSeenBeforeEvenAfterItLeftTheList) {
  TenantState state = TenantState::create();
  const Checkpoint first{.session_id = "s1", .type = "manual", .timestamp = "t0"};
  EXPECT_TRUE(add_checkpoint(state, first));
  EXPECT_FALSE(add_checkpoint(state, first));
  // Each timestamp gives a new hash. The 100th addition would make 101 checkpoints, so "t0" drops
  // out and "t1" becomes the oldest.
  for (int i = 1; i <= 100; ++i) {
    EXPECT_TRUE(add_checkpoint(
        state,
        Checkpoint{.session_id = "s1", .type = "manual", .timestamp = "t" + std::to_string(i)}));
  }
  ASSERT_EQ(state.checkpoints.size(), 100u);
  EXPECT_EQ(state.checkpoints.front().timestamp, "t1");
  EXPECT_FALSE(add_checkpoint(state, first)) << "the hash set is never pruned";
  // The hashes of "t0" to "t100", one more than the list holds.
  EXPECT_EQ(state.checkpoint_dedup_hashes.size(), 101u);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
