/*
 * Checks the pure decisions behind the search and recall routes, without loading a core or running
 * a handler. Parsing is tested with tables of inputs and wanted results, where an empty optional
 * means that the input is refused. The answers written straight to text are compared with the dump
 * of an equivalent generic value, so the two ways of writing must agree byte for byte.
 * SCOPED_TRACE names the table row in a failure message.
 */
#include "http/routes/search.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/routes/message_names.hpp"
#include "http/routes/recall.hpp"

namespace velk::http::routes {
namespace {

// The refused rows each break one rule: a missing number, a second sign, blanks on either side, a
// comma as decimal point, a hexadecimal form or a NaN with a payload. 0.7000000000000001 shows
// that the last digit survives the parse.
TEST(SearchDecisionTest, ThresholdParsesNumbersAndTheirWordsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<double> want;  // NaN stands for not-a-number
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"0.5", 0.5},
      {"+0.5", 0.5},
      {"-1", -1.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e-1", 0.1},
      {"0.7000000000000001", 0.7000000000000001},
      {"inf", inf},
      {"Infinity", inf},
      {"-inf", -inf},
      {"NaN", nan},
      {"nan", nan},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {" 0.5", std::nullopt},
      {"0.5 ", std::nullopt},
      {"0,5", std::nullopt},
      {"abc", std::nullopt},
      {"0x1p3", std::nullopt},
      {"nan(1)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> got = parse_threshold(std::string_view(c.text));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are known to be empty here, and reading either optional would be undefined.
    if (!got) continue;
    // NaN compares unequal to itself, so EXPECT_EQ could not confirm it.
    if (std::isnan(*c.want)) {
      EXPECT_TRUE(std::isnan(*got));
    } else {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // An absent parameter has no text, so it cannot be a row of the table.
  EXPECT_EQ(parse_threshold(std::nullopt), std::nullopt);
}

// Comparing the dumped text checks the order of the keys as well as the values, and that a twig_id
// of 0 is still written.
TEST(SearchDecisionTest, AHitIsWrittenWithItsSevenFieldsInByteOrder) {
  const json::Value written =
      window_hit_json(core_read::WindowHit{.content = "beta",
                                           .entry_hash = "b",
                                           .session_id = "s2",
                                           .timestamp = "2024-01-01T10:00:00+00:00",
                                           .twig_id = 0,
                                           .twig_pos = 7,
                                           .type = "user"});
  EXPECT_EQ(written.dump(),
            R"({"content":"beta","entryHash":"b","sessionId":"s2",)"
            R"("timestamp":"2024-01-01T10:00:00+00:00","twigId":0,"twigPos":7,"type":"user"})");
}

// The answer as a generic value would hold it, written by the one JSON writer: what GET /search
// answered before it wrote its text straight.
std::string search_answer_through_value(std::string_view query,
                                        const core_read::SearchResult& found) {
  // The hits are const here, so window_hit_json receives a copy of each and `found` stays whole
  // for the comparison.
  json::Value results = json::Value::array();
  for (const core_read::WindowHit& hit : found.hits) results.push_back(window_hit_json(hit));
  json::Value body = json::Value::object();
  body["query"] = query;
  body["returned"] = found.hits.size();
  body["results"] = std::move(results);
  body["searchTime"] = found.search_time;
  body["sessionId"] = found.session;
  body["totalMatches"] = found.total_matches;
  return json::dump(body);
}

TEST(SearchDecisionTest, TheSearchAnswerIsWrittenAsItsValueWouldBe) {
  const core_read::WindowHit plain{.content = "beta",
                                   .entry_hash = "b",
                                   .session_id = "s2",
                                   .timestamp = "2024-01-01T10:00:00+00:00",
                                   .twig_id = 0,
                                   .twig_pos = 7,
                                   .type = "user"};
  // Collects what a hand-driven writer could get wrong: quotes, a backslash, control characters
  // with and without a short escape, a two-byte UTF-8 letter and the byte 0xff, which is never
  // valid in UTF-8. The twig_id is the largest 64-bit unsigned number, which a signed integer or a
  // double could not hold exactly.
  const core_read::WindowHit awkward{
      .content = "a \"quoted\" \\ line\nwith\ttabs\x01 caf\xc3\xa9 \xff",
      .entry_hash = "",
      .session_id = "s\x1f",
      .timestamp = "",
      .twig_id = 18446744073709551615ULL,
      .twig_pos = 0,
      .type = "assistant"};
  struct Case {
    const char* name;
    std::string query;
    core_read::SearchResult found;
  };
  // The first row leaves the session at its default, and the last puts the awkward hit before the
  // plain one, so the separator between two hits is covered as well.
  const Case cases[] = {
      {"no hits and no session", "zzz", {.hits = {}, .total_matches = 0, .search_time = "0"}},
      {"one hit in a session",
       "beta",
       {.hits = {plain}, .total_matches = 1, .search_time = "0.01", .session = "s2"}},
      {"texts that need escapes",
       "caf\xc3\xa9 \"x\"\n",
       {.hits = {awkward, plain}, .total_matches = 12, .search_time = "1.5", .session = "\\"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_answer_text(c.query, c.found), search_answer_through_value(c.query, c.found));
  }
  // The loop only shows that two writers agree; this literal also fixes the text itself, so a
  // change made to both would be noticed.
  EXPECT_EQ(search_answer_text("beta", cases[1].found),
            R"({"query":"beta","results":[{"content":"beta","entryHash":"b","sessionId":"s2",)"
            R"("timestamp":"2024-01-01T10:00:00+00:00","twigId":0,"twigPos":7,"type":"user"}],)"
            R"("returned":1,"searchTime":"0.01","sessionId":"s2","totalMatches":1})");
}

// A core that cannot be loaded gives 400, whereas an index that cannot be provided for a loaded
// core gives 500.
TEST(SearchDecisionTest, AFailedReadIsTheCallersFaultOnlyWhenItsCoreCannotBeLoaded) {
  EXPECT_EQ(read_failure_status(core_read::ReadFailure::kCoreUnavailable), 400);
  EXPECT_EQ(read_failure_status(core_read::ReadFailure::kIndexUnavailable), 500);
}

// `bare` leaves the optional fields unset and `full` sets them, one of them to an empty string, so
// that unset and empty are both compared with the generic value.
TEST(RecallDecisionTest, TheRecallAnswerIsWrittenAsItsValueWouldBe) {
  search::window::RecallMessageEntry bare;
  bare.entry_hash = "e1";
  bare.session_id = "s1";
  bare.type = "user";
  bare.timestamp = "2024-01-01T10:00:00+00:00";
  bare.content = "plain";
  search::window::RecallMessageEntry full;
  full.twig_id = 18446744073709551615ULL;
  full.twig_pos = 0;
  full.session_id = "s\x1f";
  full.type = "assistant";
  full.content = "a \"quoted\" \\ line\nwith\ttabs\x01 \xff";
  full.from = "caf\xc3\xa9";
  full.from_id = "";
  full.pi_anchor = "p\"";
  full.model = "m";
  const auto response = [](std::string query, std::optional<std::string> session,
                           std::optional<std::string> type, std::uint64_t total_matches,
                           std::vector<search::window::RecallMessageEntry> messages) {
    search::window::RecallResponse r;
    r.query = std::move(query);
    r.session_id = std::move(session);
    r.type = std::move(type);
    // Counted before `messages` is moved into the response at the end.
    r.count = messages.size();
    r.total_matches = total_matches;
    r.messages = std::move(messages);
    return r;
  };
  struct Case {
    const char* name;
    search::window::RecallResponse response;
  };
  // The first and last rows separate a session and type that are absent from ones that are present
  // but empty.
  const Case cases[] = {
      {"nothing found, no session and no type", response("zzz", std::nullopt, std::nullopt, 0, {})},
      {"messages with and without their optional fields",
       response("caf\xc3\xa9 \"x\"\n", "s1", "all", 9, {full, bare})},
      {"an empty session and type given", response("q", "", "", 1, {bare})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recall_answer_text(c.response), json::dump(search_response_json(c.response)));
  }
}

// The accepted times near 1704103200000 name the same instant, 10:00 UTC on 2024-01-01. The row at
// 11:00:00.9999+01:00 loses its hour of offset and keeps .999 of the fraction: digits past the
// millisecond are cut, not rounded up to 1704103201000. Twenty nines exceed a signed 64-bit
// integer, and a date without a time is refused.
TEST(RecallDecisionTest, TimeBoundsAreMillisecondsOrRfc3339) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"1704103200000", 1704103200000},
      {"+1704103200000", 1704103200000},
      {"-5", -5},
      {"  1704103200000 ", 1704103200000},
      {"2024-01-01T10:00:00+00:00", 1704103200000},
      {"2024-01-01T11:00:00.9999+01:00", 1704103200999},
      {"2024-01-01 10:00:00Z", 1704103200000},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+-5", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-01-01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal_param(c.text), c.want);
  }
}

// A limit that does not parse gives the default of 20, but "0" is a real limit and stays 0. The
// mode is matched exactly, so "True" and "1" do not select it.
TEST(RecallDecisionTest, ParametersFollowTheirDefaultsAndOnlyTrueSelectsTheFullMode) {
  struct Case {
    const char* name;
    QueryMap query;
    std::string text;
    std::uint64_t limit;
    bool full;
  };
  const Case cases[] = {
      {"empty", {}, "", 20, false},
      {"q wins even empty", {{"q", ""}, {"query", "hund"}}, "", 20, false},
      {"query", {{"query", "hund"}}, "hund", 20, false},
      {"limit 0", {{"limit", "0"}}, "", 0, false},
      {"limit abc", {{"limit", "abc"}}, "", 20, false},
      {"limit -1", {{"limit", "-1"}}, "", 20, false},
      {"limit with a blank", {{"limit", " 3"}}, "", 20, false},
      {"limit +", {{"limit", "+"}}, "", 20, false},
      {"full true", {{"full", "true"}}, "", 20, true},
      {"full True", {{"full", "True"}}, "", 20, false},
      {"full 1", {{"full", "1"}}, "", 20, false},
      {"full yes", {{"full", "yes"}}, "", 20, false},
  };
  // Each row checks the three fields together, which also shows that setting one parameter leaves
  // the others at their defaults.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core_read::RecallQuery got = read_recall_query(c.query);
    EXPECT_EQ(got.query, c.text);
    EXPECT_EQ(got.limit, c.limit);
    EXPECT_EQ(got.full, c.full);
  }
}

}  // namespace
}  // namespace velk::http::routes
