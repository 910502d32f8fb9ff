/*
 * Checks how a request's target, headers and body are read, mostly by running tables of inputs
 * through free functions and comparing exact results. SCOPED_TRACE names the row, so a failure
 * points at its input. In the expected values nullopt means absent or refused, which stays
 * distinct from a present but empty value. The body readers are coroutines and are driven to
 * completion through run(). The environment test changes a process-wide variable and removes it at
 * its end.
 */
#include "http/message/request.hpp"

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rt/testing.hpp"

namespace velk::http::message {
namespace {

namespace asio = boost::asio;

// An asio awaitable is lazy and move-only: nothing in the task happens until it is driven here,
// and the caller gives it up.
template <class T>
T run(asio::awaitable<T> task) {
  return rt::testing::run(std::move(task), 1, 1);
}

// Only the first '?' starts the query and only the first '=' splits a pair, so "a=1?b=2" gives a
// the value "1?b=2". A pair without '=' is dropped, while "b=" is kept with an empty value and
// "=x" with an empty name.
TEST(ParseQueryTest, SplitsDecodesAndKeepsTheLastValue) {
  struct Case {
    const char* target;
    QueryMap expected;
  };
  // A '+' stays a plus sign and is not read as a space; only "%20" gives one. A name or value
  // whose decoded bytes are not UTF-8, such as %FF, becomes empty but its pair stays, while an
  // incomplete escape as in "100%" is kept literally.
  const Case cases[] = {
      {"/recall", {}},
      {"/recall?", {}},
      {"/recall?a=1&a=2", {{"a", "2"}}},
      {"/recall?a&b=", {{"b", ""}}},
      {"/recall?=x", {{"", "x"}}},
      {"/recall?k=v=w", {{"k", "v=w"}}},
      {"/recall?q=a+b", {{"q", "a+b"}}},
      {"/recall?q=%41%62", {{"q", "Ab"}}},
      {"/recall?q=100%", {{"q", "100%"}}},
      {"/recall?q=%FF", {{"q", ""}}},
      {"/recall?%FF=v", {{"", "v"}}},
      {"/recall?q=%C3%A9t%C3%A9", {{"q", "\xC3\xA9t\xC3\xA9"}}},
      {"/recall?&&x=1&&", {{"x", "1"}}},
      {"/recall?a=1?b=2", {{"a", "1?b=2"}}},
      {"/recall?sessionId=s%201&limit=+5", {{"sessionId", "s 1"}, {"limit", "+5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Compares the whole map, so an unexpected extra entry fails the row as well as a missing one.
    EXPECT_EQ(parse_query(c.target), c.expected);
  }
}

// A '%' without two hex digits after it is kept and decoding goes on at the next character: in
// "%%41" the first '%' stays and "%41" becomes 'A', giving "%A". Hex digits count in either case.
TEST(PercentDecodeTest, DecodesOnlyPercentFollowedByTwoHexDigits) {
  struct Case {
    const char* in;
    // A std::string and not a C string, because "%00x" decodes to a NUL followed by 'x' and a C
    // string would end at the NUL.
    std::string out;
  };
  const Case cases[] = {
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
      {"%2B+", "++"},
      {"a%2fb", "a/b"},
      {"%00x", std::string("\0x", 2)},
      {"%", "%"},
      {"%e2%82%AC", "\xE2\x82\xAC"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.out);
  }
}

// The path is not percent-decoded, so "/%73tats" does not turn into "/stats", and a trailing slash
// is kept. An absolute target loses its scheme and authority; when no path is left, or the target
// is empty, the result is "/".
TEST(RequestPathTest, StopsAtTheQueryAndKeepsThePathAsSent) {
  struct Case {
    const char* target;
    const char* path;
  };
  const Case cases[] = {
      {"/stats", "/stats"},      {"/stats/?x=1", "/stats/"},
      {"/%73tats?", "/%73tats"}, {"http://127.0.0.1:18791/health?x", "/health"},
      {"http://host", "/"},      {"", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(request_path(c.target), c.path);
  }
}

// 18446744073709551615 is 2^64 - 1; one more gives nullopt instead of wrapping to 0. One leading
// '+' is allowed, but no '-', not even for "-0", and no white space. Absent and malformed values
// both give nullopt, so the result alone cannot tell them apart.
TEST(QueryNumberTest, AcceptsOptionalPlusAndDigitsUpToU64Max) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"+7", 7},
      {"07", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-0", std::nullopt},
      {"7a", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "(absent)");
    EXPECT_EQ(query_u64(c.value), c.expected);
  }
}

// There are three outcomes: nullopt for an absent parameter, true for exactly "1" or "true", and
// false for other text. "yes" and the empty value are therefore false, not nullopt, and a default
// that a caller applies to nullopt does not reach them.
TEST(QueryFlagTest, IsTrueOnlyForOneAndTrue) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"1", true},
      {"true", true},
      {"TRUE", false},
      {"yes", false},
      {"", false},
      {"0", false},
      {"true ", false},
      {"01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "(absent)");
    EXPECT_EQ(query_flag(c.value), c.expected);
  }
}

// "a=" is present with an empty value while "c" is absent; testing only for emptiness would merge
// the two.
TEST(QueryValueTest, FindsPresentNamesIncludingEmptyValues) {
  const QueryMap query = parse_query("/x?a=&b=2");
  EXPECT_EQ(query_value(query, "a"), std::optional<std::string_view>(""));
  EXPECT_EQ(query_value(query, "b"), std::optional<std::string_view>("2"));
  EXPECT_EQ(query_value(query, "c"), std::nullopt);
}

// Names match without regard to case. A value may hold tabs and the characters from space to '~'
// (0x7e); a control byte, 0x7f or a byte above it makes the header count as absent. An empty value
// is still present.
TEST(HeaderTextTest, TakesTheFirstHeaderByNameWhenItIsVisibleAscii) {
  // The tenant header occurs twice in different spellings, so getting "alpha" for both lookups
  // shows that case is ignored and that list order decides.
  const Headers headers = {
      {"X-Tenant-Id", "alpha"}, {"x-tenant-id", "beta"}, {"X-Api-Key", "caf\xC3\xA9"},
      {"X-Api-Key", "plain"},   {"X-Tab", "a\tb ~"},     {"X-Control", "a\x01"},
      {"X-Del", "a\x7f"},       {"X-Empty", ""},
  };
  struct Case {
    const char* name;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"x-tenant-id", "alpha"},
      {"X-TENANT-ID", "alpha"},
      // The first header decides; a later clean one does not stand in for it.
      {"x-api-key", std::nullopt},
      {"x-tab", "a\tb ~"},
      {"x-control", std::nullopt},
      {"x-del", std::nullopt},
      {"x-empty", ""},
      {"x-missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(header_text(headers, c.name), c.expected);
  }
}

// What follows "Bearer " is returned untrimmed: "Bearer  abc " has two spaces, the first ends the
// prefix and the rest, " abc ", is the secret. "Bearer " alone gives a present, empty secret. A
// value with non-ASCII bytes gives none, in line with the header_text rows.
TEST(BearerSecretTest, RequiresExactlyCapitalBearerAndOneSpace) {
  struct Case {
    std::optional<std::string> authorization;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"Bearer abc", "abc"},
      {"Bearer  abc ", " abc "},    {"Bearer ", ""},
      {"Bearer", std::nullopt},     {"bearer abc", std::nullopt},
      {"BEARER abc", std::nullopt}, {"Bearerabc", std::nullopt},
      {"Basic abc", std::nullopt},  {"Bearer caf\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("(absent)"));
    Headers headers;
    // For the absent row the list stays empty, which tests a missing header and not one with an
    // empty value.
    if (c.authorization) headers.push_back({"Authorization", *c.authorization});
    EXPECT_EQ(bearer_secret(headers), c.expected);
  }
}

// Presence decides, not content: an empty header gives "" and does not fall through to the
// parameter, and an empty parameter does not fall through to "default". The "../etc" row shows
// that the id is returned as sent, so validation has to happen after this step.
TEST(RequestCoreIdTest, HeaderThenTenantParameterThenDefault) {
  struct Case {
    const char* label;
    Headers headers;
    const char* target;
    const char* expected;
  };
  const Case cases[] = {
      {"header wins", {{"X-Tenant-ID", "alpha_1"}}, "/recall?tenant=beta", "alpha_1"},
      {"empty header wins", {{"x-tenant-id", ""}}, "/recall?tenant=beta", ""},
      {"non-ascii header is absent",
       {{"x-tenant-id", "caf\xC3\xA9"}},
       "/recall?tenant=beta",
       "beta"},
      {"parameter", {}, "/recall?tenant=beta", "beta"},
      {"empty parameter", {}, "/recall?tenant=", ""},
      {"neither", {{"x-other", "x"}}, "/recall", "default"},
      {"unchecked", {{"x-tenant-id", "../etc"}}, "/recall", "../etc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(request_core_id(c.headers, parse_query(c.target)), c.expected);
  }
}

// The id rule handed to match_admin_core_path as a function pointer. It accepts 4 to 32 characters
// from a-z, 0-9 and '_', not starting with '_': "team_a" passes, "abc" is too short. The length
// test comes first, so id[0] exists when it is read.
bool test_core_id_rule(std::string_view id) {
  if (id == "default") return true;
  if (id.size() < 4 || id.size() > 32) return false;
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return id[0] != '_';
}

// What lies between "/admin/tenant/" and the suffix must pass the id rule as a whole, so "a/b" is
// refused and not cut at its slash. With an empty suffix the whole remainder is the id. A trailing
// slash after "/keys" means that the suffix no longer matches.
TEST(AdminPathTest, CorePathNeedsPrefixSuffixAndAValidId) {
  struct Case {
    const char* path;
    const char* suffix;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/admin/tenant/default/keys", "/keys", "default"},
      {"/admin/tenant/team_a/status", "/status", "team_a"},
      {"/admin/tenant/team_a", "", "team_a"},
      {"/admin/tenant/abc", "", std::nullopt},
      {"/admin/tenant/a/b/status", "/status", std::nullopt},
      {"/admin/tenant/team_a/keys/", "/keys", std::nullopt},
      {"/admin/tenant//keys", "/keys", std::nullopt},
      {"/admin/tenants/team_a/keys", "/keys", std::nullopt},
      {"/admin/tenant/team_a/export", "/keys", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(match_admin_core_path(c.path, c.suffix, &test_core_id_rule), c.expected);
  }
}

// The three segments after "/admin/tenant/" are the core id, the word "keys" and the item id. No
// id rule is passed in: "x" matches here although the rule above would refuse it for its length. A
// trailing slash adds a fourth, empty segment and so is refused.
TEST(AdminPathTest, KeyPathHasExactlyThreeSegments) {
  struct Case {
    const char* path;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"/admin/tenant/default/keys/ak-1", std::pair{"default", "ak-1"}},
      {"/admin/tenant/x/keys/ak-1", std::pair{"x", "ak-1"}},
      {"/admin/tenant/default/keys/", std::nullopt},
      {"/admin/tenant/default/keys/ak-1/", std::nullopt},
      {"/admin/tenant//keys/ak-1", std::nullopt},
      {"/admin/tenant/default/agents/ak-1", std::nullopt},
      {"/admin/tenant/default/keys", std::nullopt},
      {"/admin/default/keys/ak-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = match_admin_key_path(c.path);
    // Asserted before the members are compared, because c.expected may be dereferenced only when
    // it holds a value; once this passes, a present result implies a present expectation.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->core_id, c.expected->first);
      EXPECT_EQ(got->item_id, c.expected->second);
    }
  }
}

// Same shape as the key path with "agents" as the middle word. Each matcher refuses the other's
// word, so a path cannot match both.
TEST(AdminPathTest, AgentPathHasExactlyThreeNonEmptySegmentsAsTheKeyPathHas) {
  struct Case {
    const char* path;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"/admin/tenant/default/agents/a1", std::pair{"default", "a1"}},
      {"/admin/tenant/x/agents/a1", std::pair{"x", "a1"}},
      {"/admin/tenant/default/agents/a1/extra", std::nullopt},
      {"/admin/tenant/default/agents/a1/", std::nullopt},
      {"/admin/tenant/default/agents/a1/x/y", std::nullopt},
      {"/admin/tenant//agents/a1", std::nullopt},
      {"/admin/tenant/default/agents/", std::nullopt},
      {"/admin/tenant/default/agents", std::nullopt},
      {"/admin/tenant/default/keys/a1", std::nullopt},
      {"/admin/default/agents/a1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = match_admin_agent_path(c.path);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->core_id, c.expected->first);
      EXPECT_EQ(got->item_id, c.expected->second);
    }
  }
}

// The unequal pairs differ in the last byte, in the first byte or in length, and one has an empty
// side.
TEST(ComparisonTest, ConstantTimeEqualityAndListMembership) {
  EXPECT_TRUE(ct_eq("", ""));
  EXPECT_TRUE(ct_eq("abc", "abc"));
  EXPECT_FALSE(ct_eq("abc", "abd"));
  EXPECT_FALSE(ct_eq("abd", "xbd"));
  EXPECT_FALSE(ct_eq("abc", "abcd"));
  EXPECT_FALSE(ct_eq("", "a"));
  // The lengths are given explicitly because a view made from the bare literal would stop at the
  // NUL; both sides would then be "a" and the unequal pair below would compare equal.
  EXPECT_TRUE(ct_eq(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  EXPECT_FALSE(ct_eq(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));

  // A key must match an entry exactly: white space is not trimmed, case is not folded, and an
  // empty key is not listed unless the list holds one.
  const std::vector<std::string> keys = {"k1", "k2"};
  EXPECT_TRUE(api_key_listed(keys, "k2"));
  EXPECT_FALSE(api_key_listed(keys, " k2"));
  EXPECT_FALSE(api_key_listed(keys, "K2"));
  EXPECT_FALSE(api_key_listed(keys, ""));
  EXPECT_FALSE(list_contains({}, ""));
}

// Only a text of zero length counts as a missing body and gives null. A single space is an error,
// while white space after a complete value is accepted.
TEST(ParseJsonBodyTest, EmptyIsNullAndErrorsCarryTheParsePrefix) {
  const Result<json::Value> empty = parse_json_body("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());

  const Result<json::Value> object = parse_json_body("{}\n");
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->is_object());

  const Result<json::Value> array = parse_json_body("[1,2]");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->is_array());

  for (const char* bad : {"{}x", " ", "{", "nul"}) {
    SCOPED_TRACE(bad);
    const Result<json::Value> parsed = parse_json_body(bad);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().text.starts_with("parse body: ")) << parsed.error().text;
    EXPECT_NE(parsed.error().text.find(" at line "), std::string::npos) << parsed.error().text;
  }
}

// The quoted body is nine digits and two quotes, 11 bytes: limit 11 accepts it and limit 10
// refuses it. A limit of 0 still accepts the empty body.
TEST(ReadJsonBodyTest, LimitIsInclusiveAndRefusalsHaveExactTexts) {
  struct Case {
    std::string body;
    std::uint64_t limit;
    std::optional<std::string> error;  // nullopt: accepted
  };
  const Case cases[] = {
      {"\"123456789\"", 11, std::nullopt},
      {"\"123456789\"", 10, "Body too large: 11 bytes > 10 bytes"},
      {"", 0, std::nullopt},
      {"{}", 0, "Body too large: 2 bytes > 0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each reader gets its own StringBody, since a body can be read only once.
    const Result<json::Value> got =
        run(read_json_body(std::make_shared<StringBody>(c.body), c.limit));
    const Result<std::string> text =
        run(read_json_text_body(std::make_shared<StringBody>(c.body), c.limit));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, *c.error);
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().text, *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text;
      ASSERT_TRUE(text) << text.error().text;
      EXPECT_EQ(*text, c.body);
    }
  }

  // Six bytes are well under the limit of 100, so the failure comes from the parser. The text
  // reader must fail with the same text, which shows that it checks the JSON although it returns a
  // string.
  const Result<json::Value> malformed =
      run(read_json_body(std::make_shared<StringBody>("{\"a\":"), 100));
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().text.starts_with("parse body: ")) << malformed.error().text;
  const Result<std::string> malformed_text =
      run(read_json_text_body(std::make_shared<StringBody>("{\"a\":"), 100));
  ASSERT_FALSE(malformed_text);
  EXPECT_EQ(malformed_text.error().text, malformed.error().text);

  // A null reader stands for a request without a body: it gives null or empty text, not an error,
  // even at limit 0.
  const Result<json::Value> none = run(read_json_body(nullptr, 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  const Result<std::string> no_text = run(read_json_text_body(nullptr, 0));
  ASSERT_TRUE(no_text);
  EXPECT_TRUE(no_text->empty());
}

TEST(ReadJsonBodyTest, ABodyThatIsNotJsonIsABadBodyForBothReaders) {
  // The kind, not the text, decides the answer's status: both readers must mark the failure as
  // a bad body, so that a document is refused with 400 and never retried as a server fault.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // Covers forms that lenient parsers let through: trailing commas, unpaired or reversed
  // surrogates, a byte order mark, invalid UTF-8, a leading zero, a raw tab inside a string. 1e400
  // is well-formed but exceeds the largest double, about 1.8e308.
  const char* const cases[] = {
      "{",
      "{} x",
      "[1,]",
      "{\"a\":1,}",
      "\"\\ud800\"",
      "\"\\udc00\\ud800\"",
      "\xEF\xBB\xBF{}",
      "\"\xFF\"",
      "NaN",
      "01",
      "1e400",
      "{'a':1}",
      "\"tab\there\"",
      "\v{}",
  };
  std::vector<std::string> bodies(std::begin(cases), std::end(cases));
  bodies.push_back(deep);
  for (const std::string& body : bodies) {
    // Cuts the trace to 40 bytes, as the nested body is 258 bytes long.
    SCOPED_TRACE(body.size() > 40 ? body.substr(0, 40) : body);
    const Result<json::Value> value = run(read_json_body(std::make_shared<StringBody>(body), 1000));
    const Result<std::string> text =
        run(read_json_text_body(std::make_shared<StringBody>(body), 1000));
    ASSERT_FALSE(value);
    ASSERT_FALSE(text);
    EXPECT_EQ(value.error().kind, ErrorKind::kBadBody);
    EXPECT_EQ(text.error().kind, ErrorKind::kBadBody);
    EXPECT_TRUE(text.error().text.starts_with("parse body: ")) << text.error().text;
  }
  // Together with the 129-level body above, this fixes the nesting limit at exactly 128.
  const std::string deepest_accepted = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(run(read_json_text_body(std::make_shared<StringBody>(deepest_accepted), 1000)));
}

// The second read has to fail: if it gave an empty text instead, that would parse as null and pass
// for a request without a body.
TEST(ReadJsonBodyTest, BodyIsReadOnlyOnce) {
  auto body = std::make_shared<StringBody>("{}");
  ASSERT_TRUE(run(read_json_body(body, 10)));
  const Result<json::Value> again = run(read_json_body(body, 10));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "read body: body already read");
}

// Without a limit argument the reader takes it from VELK_MAX_BODY_SIZE. The same 11-byte body is
// refused at 10 and accepted at 11 within one process, so the value must not be cached after the
// first read.
TEST(ReadJsonBodyTest, LimitComesFromTheEnvironmentForEveryBody) {
  ASSERT_EQ(setenv("VELK_MAX_BODY_SIZE", "10", 1), 0);
  const Result<json::Value> refused =
      run(read_json_body(std::make_shared<StringBody>("\"123456789\"")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Body too large: 11 bytes > 10 bytes");

  ASSERT_EQ(setenv("VELK_MAX_BODY_SIZE", "11", 1), 0);
  EXPECT_TRUE(run(read_json_body(std::make_shared<StringBody>("\"123456789\""))));
  // The variable belongs to the process; left set, it would impose the 11-byte limit on later
  // tests.
  ASSERT_EQ(unsetenv("VELK_MAX_BODY_SIZE"), 0);
}

}  // namespace
}  // namespace velk::http::message
