/*
 * Checks the reconcile decisions mostly with tables: each row holds a name, the inputs and the
 * expected result, and a loop calls the function under test once per row. The session test instead
 * builds one list of sessions and one map of line counts. No test needs a file or a running core,
 * because the functions take plain counts and texts.
 */
#include "tenant/reconcile.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velk::tenant::reconcile {
namespace VELK_TEST_UNIT {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each row runs both steps of reconcile_counts, so heal and total show the count decision while
// the three flags show the integrity decision that follows from it. The rows cover zero, equal,
// higher and lower counts, with whole and with broken lines.
TEST(ReconcileCountsTest, HealsTheConfirmedCountAndDecidesIntegrity) {
  // Rows are filled by position: the fields up to `degraded_before` are inputs and those from
  // `heal` on are expected values, so a new field must be added to every row in the same place.
  struct Case {
    const char* name;
    std::uint64_t confirmed;
    TwigCounts counts;
    bool degraded_before;
    CountHeal heal;
    std::uint64_t total;
    std::uint64_t unconfirmed_added;
    bool degraded;
    bool dirty;
    bool log_conflict;
  };
  // The counts stand as raw, parseable, tokenizable, and the last one does not affect the outcome.
  // In the upward row with a broken line, 10 confirmed against 12 raw gives total 12 and 2 added;
  // the 11 parseable lines then fall short of 12 and degrade the core, although they would have
  // covered the old 10.
  const Case cases[] = {
      {"nothing anywhere", 0, {0, 0, 0}, false, CountHeal::kNone, 0, 0, false, false, false},
      {"lost state takes the parseable lines",
       0,
       {8, 7, 5},
       false,
       CountHeal::kLostState,
       7,
       0,
       false,
       true,
       false},
      {"lost state leaves the flag as loaded",
       0,
       {8, 7, 5},
       true,
       CountHeal::kLostState,
       7,
       0,
       true,
       true,
       false},
      {"lost state with only broken lines",
       0,
       {3, 0, 0},
       false,
       CountHeal::kNone,
       0,
       0,
       false,
       false,
       false},
      {"in step", 12, {12, 12, 12}, false, CountHeal::kNone, 12, 0, false, false, false},
      {"upward drift 10 to 12",
       10,
       {12, 12, 11},
       false,
       CountHeal::kUpward,
       12,
       2,
       false,
       true,
       false},
      {"downward drift 12 to 10",
       12,
       {10, 10, 9},
       false,
       CountHeal::kDownward,
       10,
       0,
       false,
       true,
       false},
      {"one unparseable line", 12, {12, 11, 11}, false, CountHeal::kNone, 12, 0, true, true, true},
      {"already degraded is not reported again",
       12,
       {12, 11, 11},
       true,
       CountHeal::kNone,
       12,
       0,
       true,
       true,
       false},
      {"whole again releases without dirtying",
       12,
       {12, 12, 12},
       true,
       CountHeal::kNone,
       12,
       0,
       false,
       false,
       false},
      {"upward drift over a broken line conflicts",
       10,
       {12, 11, 11},
       false,
       CountHeal::kUpward,
       12,
       2,
       true,
       true,
       true},
      {"downward drift over a broken line conflicts",
       12,
       {10, 9, 9},
       false,
       CountHeal::kDownward,
       10,
       0,
       true,
       true,
       true},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message; the EXPECT checks do not stop the loop, so one run
    // reports all failing rows.
    SCOPED_TRACE(c.name);
    const CountOutcome out = reconcile_counts(c.confirmed, c.counts, c.degraded_before);
    // CountOutcome has no equality operator, so its fields are compared one by one, and a field
    // added to it needs its own check here.
    EXPECT_EQ(out.heal, c.heal);
    EXPECT_EQ(out.total, c.total);
    EXPECT_EQ(out.unconfirmed_added, c.unconfirmed_added);
    EXPECT_EQ(out.integrity_degraded, c.degraded);
    EXPECT_EQ(out.state_dirty, c.dirty);
    EXPECT_EQ(out.log_conflict, c.log_conflict);
  }
}

// Crosses enough and too few parseable lines with the flag clear and set beforehand. With 7
// parseable, 6 confirmed and the flag set, the flag stays, where reconcile_counts would clear it.
TEST(ReconcileCountsTest, PostReplayCheckOnlyEverSetsTheFlag) {
  struct Case {
    const char* name;
    std::uint64_t parseable;
    std::uint64_t confirmed;
    bool degraded_before;
    // The braces in the rows give integrity_degraded, state_dirty and log_conflict, in that order.
    PostReplayOutcome expected;
  };
  const Case cases[] = {
      {"covered", 6, 6, false, {false, false, false}},
      {"covered keeps an earlier flag", 7, 6, true, {true, false, false}},
      {"one short", 5, 6, false, {true, true, true}},
      {"one short, already flagged", 5, 6, true, {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PostReplayOutcome out = post_replay_check(c.parseable, c.confirmed, c.degraded_before);
    EXPECT_EQ(out.integrity_degraded, c.expected.integrity_degraded);
    EXPECT_EQ(out.state_dirty, c.expected.state_dirty);
    EXPECT_EQ(out.log_conflict, c.expected.log_conflict);
  }
}

TEST(ReconcileTailTest, PlansTheRepairOfTheLastLine) {
  struct Case {
    const char* name;
    std::string bytes;
    TailPlan plan;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"ends with a line feed", "{\"a\":1}\n{\"b\":2}\n", {}},
      {"complete value without its line feed",
       "{\"a\":1}\n{\"b\":2}",
       {TailAction::kAlign, 8, 7, 2}},
      {"whole file one value without line feed", "{\"a\":1}", {TailAction::kAlign, 0, 7, 1}},
      {"half a value", "{\"a\":1}\n{\"a\":2}\n{\"b\"", {TailAction::kTruncate, 16, 4, 3}},
      {"only a fragment", "{\"con", {TailAction::kTruncate, 0, 5, 1}},
      {"blanks after the last line feed", "{\"a\":1}\n  ", {TailAction::kTruncate, 8, 2, 2}},
      {"carriage return tail still parses",
       "{\"a\":1}\n{\"b\":2}\r",
       {TailAction::kAlign, 8, 8, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_tail_repair(c.bytes), c.plan);
  }
}

TEST(ReconcileOrphanTest, AMessageWithoutAPositionIsAnOrphanExceptMessageZeroFirst) {
  struct Case {
    const char* name;
    std::size_t pos;
    std::optional<std::uint64_t> twig_id;
    std::optional<std::uint64_t> twig_pos;
    bool orphan;
  };
  // Pairs are twig_id, then twig_pos. One value other than 0 is enough to make a later message's
  // position usable, as 0/5 and 3/0 show, while a missing value makes an orphan even at window
  // position 0.
  const Case cases[] = {
      {"first message at 0/0 may be message zero", 0, 0, 0, false},
      {"later message at 0/0", 1, 0, 0, true},
      {"missing twigId", 3, std::nullopt, 4, true},
      {"missing twigPos", 0, 2, std::nullopt, true},
      {"missing both, first", 0, std::nullopt, std::nullopt, true},
      {"position 0/5", 2, 0, 5, false},
      {"position 3/0", 2, 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_orphan(c.pos, c.twig_id, c.twig_pos), c.orphan);
  }
}

TEST(ReconcileSessionTest, HealsOnlySessionsThatCountFewerThanTheirTwigLines) {
  // session_count_heals reads the entry's id and the message_count, so the id copied into `info`
  // plays no part in the result.
  const auto session = [](const char* id, std::uint64_t count) {
    SessionInfo info;
    info.id = id;
    info.message_count = count;
    return SessionEntry{id, info};
  };
  // The order matters: ElementsAre expects s1 before s5 because heals follow this list, not the
  // unordered map of line counts.
  const std::vector<SessionEntry> sessions = {session("s2", 5), session("s1", 1), session("s1", 0),
                                              session("s4", 7), session("s5", 0)};
  const SessionLineCounts lines = {{"s1", 3}, {"s2", 2}, {"s3", 9}, {"s4", 7}, {"s5", 12000}};
  // s1: the first record (count 1) is the one healed; s2 already counts more and is not lowered;
  // s3 has no session; s4 is exact; s5 holds far more lines than any window.
  EXPECT_THAT(session_count_heals(lines, sessions),
              ElementsAre(SessionHeal{"s1", 1, 3}, SessionHeal{"s5", 0, 12000}));
  // With no line counts no lookup succeeds, so even s5 with its count of 0 gets no heal.
  EXPECT_THAT(session_count_heals({}, sessions), IsEmpty());
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant::reconcile
