/*
 * Checks how records turn into JSON and back: the exact written bytes in compact and pretty form,
 * the key order of the generic value form, round trips, and the precise error texts of failing
 * reads. The read tests are tables of input and expected text, run through parse_record for text,
 * where errors carry positions, and through record_from_value, where they don't. A last test
 * drives state::read_fields with a local struct to reach rules the four records don't use. Each
 * test builds its own data, so they don't depend on their order.
 */
#include "state/records.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk {
namespace {

using json::Value;

// Leaves out the style argument, so its callers also check that the default of write_json is the
// compact form.
template <class R>
std::string compact(const R& record) {
  std::string out;
  write_json(out, record);
  return out;
}

// Gives each field its own value, so two members swapped in a field table would show up in the
// written text. The optionals are all set, the opposite of a default SessionInfo.
SessionInfo full_session() {
  SessionInfo s;
  s.id = "s1";
  s.agent_id = "agent";
  s.model = "m";
  s.created_at = "2026-01-01T00:00:00+00:00";
  s.start_time_camel = "a";
  s.start_time_snake = "b";
  // 2^64-1, the largest count; it would lose digits if some step passed it through a double.
  s.message_count = 18446744073709551615ULL;
  s.last_activity = "c";
  // A quote that must be escaped, then the two UTF-8 bytes of é, which are expected to come out
  // unescaped.
  s.ended_at = "d\"\xc3\xa9";
  return s;
}

// Sets no optional field, so the null written for each of them can be compared byte by byte, both
// start-time keys included.
TEST(StateRecordsTest, RecordsWriteEveryKeyInDeclaredOrderWithNulls) {
  SessionInfo s;
  s.id = "s1";
  s.created_at = "t0";
  s.message_count = 3;
  EXPECT_EQ(compact(s),
            R"({"id":"s1","agentId":null,"model":null,"createdAt":"t0","startTime":null,)"
            R"("start_time":null,"messageCount":3,"lastActivity":null,"endedAt":null})");
  EXPECT_EQ(compact(TwigMeta{7, "tw/twig_000007.jsonl", 2}),
            R"({"twigId":7,"file":"tw/twig_000007.jsonl","count":2})");
  EXPECT_EQ(compact(TwigMerkleCacheEntry{"10:20", "ab", 5}),
            R"({"key":"10:20","root":"ab","leaf_count":5})");
}

TEST(StateRecordsTest, PrettyFormEmbedsAtTheGivenNestingLevel) {
  std::string out;
  // At level 2 the members are indented by 3 × 2 = 6 spaces and the closing brace by 2 × 2 = 4.
  // The opening brace gets no indent, as it follows whatever the caller wrote before it.
  write_json(out, TwigMeta{1, "f", 0}, json::Style::pretty_at(2));
  EXPECT_EQ(out,
            "{\n"
            "      \"twigId\": 1,\n"
            "      \"file\": \"f\",\n"
            "      \"count\": 0\n"
            "    }");
  Checkpoint c;
  c.session_id = "s";
  c.type = "auto";
  // The nested value takes its depth from the field that holds it: its member sits at 4 spaces and
  // its closing brace at 2.
  c.snapshot = Value::object({{"background", true}});
  // write_json appends, so the earlier text has to go first.
  out.clear();
  write_json(out, c, json::Style::pretty_at(0));
  EXPECT_EQ(out,
            "{\n"
            "  \"sessionId\": \"s\",\n"
            "  \"type\": \"auto\",\n"
            "  \"messageCount\": 0,\n"
            "  \"snapshot\": {\n"
            "    \"background\": true\n"
            "  },\n"
            "  \"timestamp\": null\n"
            "}");
}

// The input keys b, a and d, c come out sorted at both depths, while the record's own keys stay in
// declared order. The input has no timestamp, which is written as null.
TEST(StateRecordsTest, CheckpointSerializeIsCompactWithSortedSnapshotKeys) {
  auto c = parse_record<Checkpoint>(
      R"({"sessionId":"s1","type":"session","messageCount":3,"snapshot":{"b":1,"a":{"d":1,"c":2}}})");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->serialize(), R"({"sessionId":"s1","type":"session","messageCount":3,)"
                            R"("snapshot":{"a":{"c":2,"d":1},"b":1},"timestamp":null})");
  // No snapshot is set here: a default Box is written as null.
  Checkpoint null_snapshot;
  null_snapshot.session_id = "s";
  null_snapshot.type = "t";
  null_snapshot.timestamp = "2026";
  EXPECT_EQ(null_snapshot.serialize(),
            R"({"sessionId":"s","type":"t","messageCount":0,"snapshot":null,"timestamp":"2026"})");
}

TEST(StateRecordsTest, ValueFormHoldsTheSameKeysInByteOrder) {
  // Byte order puts startTime before start_time, since T is 0x54 and the underscore is 0x5F. The
  // expected text is split around é because raw strings don't process \x escapes.
  EXPECT_EQ(json::dump(to_value(full_session())),
            R"({"agentId":"agent","createdAt":"2026-01-01T00:00:00+00:00","endedAt":"d\")"
            "\xc3\xa9"
            R"(","id":"s1","lastActivity":"c","messageCount":18446744073709551615,"model":"m",)"
            R"("startTime":"a","start_time":"b"})");
  // Absent optionals become null, but unset plain texts stay empty strings and the count stays 0.
  SessionInfo bare;
  EXPECT_EQ(json::dump(to_value(bare)),
            R"({"agentId":null,"createdAt":"","endedAt":null,"id":"","lastActivity":null,)"
            R"("messageCount":0,"model":null,"startTime":null,"start_time":null})");
  EXPECT_EQ(json::dump(to_value(TwigMerkleCacheEntry{"k", "r", 1})),
            R"({"key":"k","leaf_count":1,"root":"r"})");
  Checkpoint c;
  c.snapshot = Value::object({{"b", 1}, {"a", 2}});
  EXPECT_EQ(
      json::dump(to_value(c)),
      R"({"messageCount":0,"sessionId":"","snapshot":{"a":2,"b":1},"timestamp":null,"type":""})");
}

// Compares whole records through their defaulted operator==. A new member without a table entry is
// therefore caught only once it is given a non-default value here.
TEST(StateRecordsTest, RecordsRoundTripThroughBothForms) {
  Checkpoint c;
  // The newline has to be escaped on writing and restored on reading.
  c.session_id = "s\n1";
  c.type = "auto";
  c.message_count = 10000;
  // Puts a boolean, a fraction, a negative integer and a text into the Box, so several JSON kinds
  // make the trip.
  c.snapshot = Value::object({{"background", true}, {"list", Value::array({1.5, -2, "x"})}});
  c.timestamp = "2026-12-15T20:14:06.123+00:00";
  for (const json::Style style : {json::Style::compact(), json::Style::pretty_at(0)}) {
    SCOPED_TRACE(style.pretty ? "pretty" : "compact");
    std::string out;
    write_json(out, full_session(), style);
    EXPECT_EQ(parse_record<SessionInfo>(out).value(), full_session());
    out.clear();
    write_json(out, c, style);
    EXPECT_EQ(parse_record<Checkpoint>(out).value(), c);
    out.clear();
    write_json(out, TwigMeta{3, "f", 9}, style);
    EXPECT_EQ(parse_record<TwigMeta>(out).value(), (TwigMeta{3, "f", 9}));
    out.clear();
    write_json(out, TwigMerkleCacheEntry{"1:2", "ff", 4}, style);
    EXPECT_EQ(parse_record<TwigMerkleCacheEntry>(out).value(),
              (TwigMerkleCacheEntry{"1:2", "ff", 4}));
  }
  // The value form has lost the declared order; reading matches by key, so the record still comes
  // back equal.
  EXPECT_EQ(record_from_value<SessionInfo>(to_value(full_session())).value(), full_session());
  EXPECT_EQ(record_from_value<Checkpoint>(to_value(c)).value(), c);
}

// Each input holds one of the two keys, and the other member must stay empty: neither key acts as
// an alias or fallback for the other.
TEST(StateRecordsTest, StartTimeKeysAreIndependentFields) {
  auto s =
      parse_record<SessionInfo>(R"({"id":"s","createdAt":"t","start_time":"x","messageCount":1})");
  // A failed read stops the test here, before the result is dereferenced, and prints the error
  // text.
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_FALSE(s->start_time_camel);
  EXPECT_EQ(s->start_time_snake, "x");
  EXPECT_FALSE(s->model);
  EXPECT_EQ(compact(*s),
            R"({"id":"s","agentId":null,"model":null,"createdAt":"t","startTime":null,)"
            R"("start_time":"x","messageCount":1,"lastActivity":null,"endedAt":null})");
  auto camel =
      parse_record<SessionInfo>(R"({"id":"s","createdAt":"t","startTime":"y","messageCount":1})");
  ASSERT_TRUE(camel) << camel.error().text;
  EXPECT_EQ(camel->start_time_camel, "y");
  EXPECT_FALSE(camel->start_time_snake);
}

TEST(StateRecordsTest, ReadsFollowThePersistedRecordRule) {
  struct Case {
    const char* name;
    // A plain function pointer, to which the lambdas below convert because they capture nothing. A
    // capture added to one of them would stop this compiling.
    Result<std::string> (*read)(std::string_view);  // the record written back, or the error
    const char* input;
    const char* expected;
  };
  // Writes the parsed record back, so one expected string serves a good read as well as an error.
  const auto session = [](std::string_view t) -> Result<std::string> {
    auto r = parse_record<SessionInfo>(t);
    if (!r) return fail(r.error());
    return compact(*r);
  };
  // Uses serialize() in place of compact(), which covers that member function too.
  const auto checkpoint = [](std::string_view t) -> Result<std::string> {
    auto r = parse_record<Checkpoint>(t);
    if (!r) return fail(r.error());
    return r->serialize();
  };
  const auto twig = [](std::string_view t) -> Result<std::string> {
    auto r = parse_record<TwigMeta>(t);
    if (!r) return fail(r.error());
    return compact(*r);
  };
  // Columns count from 1. In {"model":"m"} the closing brace is the 13th character, hence column
  // 13; in [7,"x"] the bracket is the 7th, and in [7,"x",3,4] the surplus 4 is the 10th. The
  // seven-element session array ends before lastActivity at index 7, so the error says length 7
  // even though an object may omit that field. 2^64 fits no 64-bit integer, so it reaches the
  // count reader as a double and the error is about its type, not its value.
  const Case cases[] = {
      // Missing required keys: the first in declared order is named, at the closing brace.
      {"all missing", session, R"({"model":"m"})", "missing field `id` at line 1 column 13"},
      {"no createdAt", session, R"({"messageCount":1,"id":"s"})",
       "missing field `createdAt` at line 1 column 27"},
      {"no messageCount", session, R"({"id":"s","createdAt":"t"})",
       "missing field `messageCount` at line 1 column 26"},
      {"no snapshot", checkpoint, R"({"sessionId":"s","type":"t","messageCount":1})",
       "missing field `snapshot` at line 1 column 45"},
      {"Type is not type", checkpoint,
       R"({"sessionId":"s","Type":"t","messageCount":1,"snapshot":null})",
       "missing field `type` at line 1 column 61"},
      // Duplicates, named at the repeated key, even when the first value was wrong.
      {"duplicate", twig, R"({"twigId":1,"file":"f","count":1,"twigId":2})",
       "duplicate field `twigId` at line 1 column 34"},
      {"duplicate over pretty text", twig, "{\n  \"file\": \"f\",\n  \"file\": \"g\"\n}",
       "duplicate field `file` at line 3 column 3"},
      // Counts take only JSON integers from 0 to 2^64-1.
      {"count 5.0", twig, R"({"twigId":5.0,"file":"f","count":1})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 11"},
      {"count 5e0", twig, R"({"twigId":5e0,"file":"f","count":1})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 11"},
      {"count -1", twig, R"({"twigId":-1,"file":"f","count":1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"count string", twig, R"({"twigId":"5","file":"f","count":1})",
       "invalid type: string \"5\", expected u64 at line 1 column 11"},
      {"count null", twig, R"({"twigId":null,"file":"f","count":1})",
       "invalid type: null, expected u64 at line 1 column 11"},
      {"count 2^64", twig, R"({"twigId":18446744073709551616,"file":"f","count":1})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 11"},
      {"count 2^64-1", twig, R"({"twigId":18446744073709551615,"file":"f","count":1})",
       R"({"twigId":18446744073709551615,"file":"f","count":1})"},
      // Texts and optional texts.
      {"text number", twig, R"({"twigId":1,"file":7,"count":1})",
       "invalid type: integer `7`, expected a string at line 1 column 20"},
      {"optional text bool", session,
       R"({"id":"s","createdAt":"t","messageCount":1,"endedAt":true})",
       "invalid type: boolean `true`, expected a string or null at line 1 column 54"},
      {"optional text null", session,
       R"({"id":"s","createdAt":"t","messageCount":1,"endedAt":null,"model":"m"})",
       R"({"id":"s","agentId":null,"model":"m","createdAt":"t","startTime":null,)"
       R"("start_time":null,"messageCount":1,"lastActivity":null,"endedAt":null})"},
      // Unknown keys are skipped whatever they hold, repeated keys inside included.
      {"unknown keys", twig,
       R"({"extra":{"a":1,"a":[2]},"twigId":1,"extra":null,"file":"f","count":2,"Count":"x"})",
       R"({"twigId":1,"file":"f","count":2})"},
      // The snapshot takes any value, null included; repeated keys inside keep the last.
      {"snapshot null", checkpoint,
       R"({"sessionId":"s","type":"t","messageCount":1,"snapshot":null})",
       R"({"sessionId":"s","type":"t","messageCount":1,"snapshot":null,"timestamp":null})"},
      {"snapshot sorted", checkpoint,
       R"({"timestamp":"x","snapshot":{"b":1,"a":2,"b":3},"messageCount":1,"type":"t","sessionId":"s"})",
       R"({"sessionId":"s","type":"t","messageCount":1,"snapshot":{"a":2,"b":3},"timestamp":"x"})"},
      // The array form.
      {"array", twig, R"([7,"x",3])", R"({"twigId":7,"file":"x","count":3})"},
      {"short array", twig, R"([7,"x"])",
       "invalid length 2, expected struct TwigMeta with 3 elements at line 1 column 7"},
      {"empty array", twig, "[]",
       "invalid length 0, expected struct TwigMeta with 3 elements at line 1 column 2"},
      {"long array", twig, R"([7,"x",3,4])",
       "invalid length 4, expected struct TwigMeta with 3 elements at line 1 column 10"},
      {"array wrong type", twig, R"(["7","x"])",
       "invalid type: string \"7\", expected u64 at line 1 column 2"},
      {"session array without optionals", session, R"(["s",null,null,"t",null,null,1])",
       "invalid length 7, expected struct SessionInfo with 9 elements at line 1 column 31"},
      {"checkpoint array", checkpoint, R"(["s","t",1,{"k":1},null])",
       R"({"sessionId":"s","type":"t","messageCount":1,"snapshot":{"k":1},"timestamp":null})"},
      // Other values.
      {"null", twig, "null", "invalid type: null, expected struct TwigMeta at line 1 column 1"},
      {"string", session, " \"s\"",
       "invalid type: string \"s\", expected struct SessionInfo at line 1 column 2"},
      {"number", checkpoint, "1.5",
       "invalid type: floating point `1.5`, expected struct Checkpoint at line 1 column 1"},
      // Reader faults come first and keep their own texts.
      {"trailing comma", twig, R"({"twigId":1,})", "trailing comma at line 1 column 13"},
      {"trailing text", twig, R"([7,"x",3] x)", "trailing characters at line 1 column 11"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, as all cases share the same assertions.
    SCOPED_TRACE(c.name);
    const auto result = c.read(c.input);
    // Both outcomes are held against the same column, so a read that should fail but succeeds is
    // caught too: its JSON doesn't match the expected error text.
    if (result) {
      EXPECT_EQ(*result, c.expected);
    } else {
      EXPECT_EQ(result.error().text, c.expected);
    }
  }
}

// Nodes made from a Value have no place in a text, so the messages are those of the text reader
// with the position left off.
TEST(StateRecordsTest, ValuesFollowTheSameRuleWithoutPositions) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"missing", R"({"twigId":1,"file":"f"})", "missing field `count`"},
      {"negative", R"({"twigId":-1,"file":"f","count":1})",
       "invalid value: integer `-1`, expected u64"},
      {"fraction", R"({"twigId":1,"file":"f","count":0.5})",
       "invalid type: floating point `0.5`, expected u64"},
      {"short array", R"([1,"f"])", "invalid length 2, expected struct TwigMeta with 3 elements"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct TwigMeta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing to a Value first is what drops the positions; parse_record would keep them.
    auto value = json::parse(c.value);
    ASSERT_TRUE(value) << value.error().text;
    auto r = record_from_value<TwigMeta>(*value);
    // Each case here must fail. ASSERT returns from the test, so the first one that succeeds also
    // ends the loop.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
  // Values built in code hold non-negative counts as signed integers; they are counts too.
  Value built = Value::object({{"twigId", 4}, {"file", "f"}, {"count", 0}});
  EXPECT_EQ(record_from_value<TwigMeta>(built).value(), (TwigMeta{4, "f", 0}));
}

// The rule as other record readers use it: a defaulted field may be left off an array's end, a
// 32-bit count stops at 2^32-1.
TEST(StateRecordsTest, FieldKitServesOtherRecords) {
  // The initial values double as the defaults: read_fields doesn't touch an absent field, so
  // finding 99 afterwards shows that extra was not written.
  struct Small {
    bool flag = false;
    std::uint32_t days = 0;
    std::uint64_t extra = 99;
  };
  // One field for each Absent kind. The order matters twice, as it gives the array positions and
  // the indexes that the callback below tests.
  const state::FieldSpec specs[] = {
      {"flag", state::Absent::kFails},
      {"days", state::Absent::kOptional},
      {"extra", state::Absent::kDefault},
  };
  const auto read = [&](std::string_view text) -> Result<Small> {
    auto node = json::parse_ordered(text);
    if (!node) return fail(node.error());
    Small s;
    // The callback stores into s and hands reader errors back as they are, which keeps the
    // position in them.
    auto status = state::read_fields(*node, "Small", specs,
                                     [&](std::size_t i, const json::Node& v) -> Status {
                                       if (i == 0) {
                                         auto b = state::read_bool(v);
                                         if (!b) return fail(b.error());
                                         s.flag = *b;
                                       } else if (i == 1) {
                                         auto d = state::read_u32(v);
                                         if (!d) return fail(d.error());
                                         s.days = *d;
                                       } else {
                                         auto e = state::read_count(v);
                                         if (!e) return fail(e.error());
                                         s.extra = *e;
                                       }
                                       return {};
                                     });
    if (!status) return fail(status.error());
    return s;
  };
  // 4294967295 is 2^32-1, the largest u32 and still accepted, and extra is left off the end.
  auto a = read("[true,4294967295]");
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_TRUE(a->flag);
  EXPECT_EQ(a->days, 4294967295u);
  EXPECT_EQ(a->extra, 99u);
  // An object may omit days but an array may not, so the read stops at index 1.
  EXPECT_EQ(read("[true]").error().text,
            "invalid length 1, expected struct Small with 3 elements at line 1 column 6");
  // One more than the limit is a value error, not a type error, since the number is still an
  // integer.
  EXPECT_EQ(read(R"({"flag":true,"days":4294967296})").error().text,
            "invalid value: integer `4294967296`, expected u32 at line 1 column 21");
  // A number isn't taken as a boolean, not even 1.
  EXPECT_EQ(read(R"({"flag":1})").error().text,
            "invalid type: integer `1`, expected a boolean at line 1 column 9");
  // An object may leave out both days and extra; days keeps its initial 0.
  auto b = read(R"({"flag":false})");
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->days, 0u);
}

}  // namespace
}  // namespace velk
