/*
 * Pins the exact answers of the two body parsers and the content of the settings document. The
 * parser tests are tables: each body is parsed from text, and a refusal is compared with the
 * complete response body, so wording, member order and the presence of a hint are all fixed. The
 * document test fills the overrides by hand and passes a fixed time, so expiry does not depend on
 * the clock. The coroutines that talk to the store are not run here.
 */
#include "http/routes/runtime_routes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing.hpp"
#include "http/message/response.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

// The text must be well-formed JSON, because the result is unwrapped without a check.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// There is no status field, since both tables that use this type expect 400 and their loops check
// it.
struct RefusalCase {
  std::string body;
  std::string answer;  // the whole 400 body
};

// Several bodies hold two faults at once, and the expected answer shows which check comes first.
// The comparison is on text, so the members in the literals must stand in the order in which the
// response writes them.
TEST(RuntimeRoutesTest, ASetBodyIsRefusedByTheFirstFailingCheckInOrder) {
  // Only a fragment without braces; the cases put it after the error member, which contains the
  // offending name.
  const std::string unknown_hint =
      R"("hint":"S-class (secrets/durability/license) and W-class have no setter")";
  const std::string mismatch =
      R"({"error":"TYPE_MISMATCH","expected":"u64","parameter":"persist_debounce_ms"})";
  const std::string temporary =
      R"({"error":"INVALID_TEMPORARY_FOR_SECONDS","hint":"temporaryForSeconds must be a positive integer"})";
  // The number cases sit on the edges: 5000.0 and 5e3 are whole but held as doubles, -1 is an
  // integer but negative, and 9223372036854775808 is one above the longest duration allowed.
  const std::vector<RefusalCase> cases = {
      {"{}", R"({"error":"MISSING_VALUES"})"},
      {"[]", R"({"error":"MISSING_VALUES"})"},
      {"null", R"({"error":"MISSING_VALUES"})"},
      {R"({"values":[]})", R"({"error":"INVALID_VALUES"})"},
      {R"({"values":null})", R"({"error":"INVALID_VALUES"})"},
      // Members are checked in name order, whatever their order in the body.
      {R"({"values":{"zzz":1,"aaa":1}})",
       R"({"error":"UNKNOWN_PARAMETER:aaa",)" + unknown_hint + "}"},
      {R"({"values":{"zzz":1,"persist_debounce_ms":true}})", mismatch},
      {R"({"values":{"persist_debounce_ms":"5000"}})", mismatch},
      {R"({"values":{"persist_debounce_ms":5000.0}})", mismatch},
      {R"({"values":{"persist_debounce_ms":5e3}})", mismatch},
      {R"({"values":{"persist_debounce_ms":-1}})", mismatch},
      {R"({"values":{"persist_debounce_ms":null}})", mismatch},
      // The values are checked before temporaryForSeconds.
      {R"({"values":{"persist_debounce_ms":"x"},"temporaryForSeconds":0})", mismatch},
      {R"({"values":{},"temporaryForSeconds":0})", temporary},
      {R"({"values":{},"temporaryForSeconds":-5})", temporary},
      {R"({"values":{},"temporaryForSeconds":1.5})", temporary},
      {R"({"values":{},"temporaryForSeconds":"60"})", temporary},
      {R"({"values":{},"temporaryForSeconds":true})", temporary},
      {R"({"values":{},"temporaryForSeconds":9223372036854775808})", temporary},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_runtime_set(parse(c.body));
    // An assertion, so that error() is not read from a successful result. It leaves the whole
    // test, and the cases after a failing one do not run.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, 400);
    EXPECT_EQ(parsed.error().body, c.answer);
  }
}

TEST(RuntimeRoutesTest, ASetBodyPassesUnsignedIntegersAndAnOptionalPositiveDuration) {
  // The zero for heap_limit_mb shows that the parser accepts any unsigned integer, and the
  // duration is the largest it lets through, 2^63-1.
  auto parsed = parse_runtime_set(parse(
      R"({"values":{"persist_debounce_ms":5000,"heap_limit_mb":0},"temporaryForSeconds":9223372036854775807})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->values,
            (runtimecfg::ValueMap{{"heap_limit_mb", 0}, {"persist_debounce_ms", 5000}}));
  EXPECT_EQ(parsed->temporary_for_seconds, 9223372036854775807ULL);

  // A null duration counts as none. An empty "values" object is accepted too, as there is no
  // member to fail a check.
  auto permanent = parse_runtime_set(parse(R"({"values":{},"temporaryForSeconds":null})"));
  ASSERT_TRUE(permanent);
  EXPECT_TRUE(permanent->values.empty());
  EXPECT_FALSE(permanent->temporary_for_seconds);
}

TEST(RuntimeRoutesTest, AResetBodyNamesItsListByParametersFirstAndHintsOnlyForThem) {
  // This is the order of the settings table, not the alphabet. Adding, renaming or moving a
  // setting there means changing this list as well.
  const std::string known =
      R"("known":["max_active_full_indices","fsi_build_parallelism","window_persist_interval_ms",)"
      R"("persist_debounce_ms","checkpoint_interval_s","max_inactive_tenant_ttl_s","heap_limit_mb",)"
      R"("disk_min_mb","request_log_enabled","request_log_slow_ms"])";
  // Faults are paired across the two member names: the same wrong type or empty list carries a
  // hint under "parameters" and none under "ids". [1,2] counts as empty because its elements are
  // dropped before the test for emptiness.
  const std::vector<RefusalCase> cases = {
      {R"({"parameters":"disk_min_mb"})",
       R"({"error":"INVALID_PARAMETERS","hint":"parameters must be an array of R-IDs"})"},
      {R"({"parameters":null})",
       R"({"error":"INVALID_PARAMETERS","hint":"parameters must be an array of R-IDs"})"},
      {R"({"ids":"disk_min_mb"})", R"({"error":"INVALID_PARAMETERS"})"},
      {R"({"parameters":[]})",
       R"({"error":"EMPTY_PARAMETERS","hint":"parameters: [] is ambiguous — omit the field for a global reset or name explicit R-IDs"})"},
      {R"({"parameters":[1,2]})",
       R"({"error":"EMPTY_PARAMETERS","hint":"parameters: [] is ambiguous — omit the field for a global reset or name explicit R-IDs"})"},
      {R"({"ids":[]})", R"({"error":"EMPTY_PARAMETERS"})"},
      {R"({"parameters":["heap_limit_mb","nope"]})",
       R"({"error":"UNKNOWN_PARAMETER:nope",)" + known + "}"},
      // "ids" is not looked at once "parameters" is present.
      {R"({"parameters":["nope"],"ids":["disk_min_mb"]})",
       R"({"error":"UNKNOWN_PARAMETER:nope",)" + known + "}"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_runtime_reset(parse(c.body));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, 400);
    EXPECT_EQ(parsed.error().body, c.answer);
  }

  // nullopt in `names` means a global reset. An empty vector would be something else, and the
  // parser refuses that case.
  struct Accepted {
    std::string body;
    std::optional<std::vector<std::string>> names;
  };
  // In the last case 7 and null are dropped while both copies of heap_limit_mb stay, so four
  // elements become two names.
  for (const Accepted& c : std::vector<Accepted>{
           {"{}", std::nullopt},
           {"[]", std::nullopt},
           {"null", std::nullopt},
           {R"({"parameters":["disk_min_mb"],"ids":["heap_limit_mb"]})",
            std::vector<std::string>{"disk_min_mb"}},
           {R"({"ids":[7,"heap_limit_mb",null,"heap_limit_mb"]})",
            std::vector<std::string>{"heap_limit_mb", "heap_limit_mb"}},
       }) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_runtime_reset(parse(c.body));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.names);
  }
}

TEST(RuntimeRoutesTest, TheDocumentListsEverySettingInTableOrderWithItsSource) {
  test_support::ScopedEnv env("VELK_PERSIST_DEBOUNCE_MS", std::nullopt);
  // One setting for each kind of source, judged at time 1000: a stored value, a temporary one with
  // 60 seconds left, and one whose expiry equals the current time and therefore no longer counts.
  runtimecfg::RuntimeOverrides overrides;
  overrides.values["persist_debounce_ms"] = 2000;
  overrides.diagnostics["heap_limit_mb"] = {.value = 512, .expires_at = 1060};
  overrides.diagnostics["disk_min_mb"] = {.value = 9, .expires_at = 1000};  // expired at now
  const json::Value document = settings_document(overrides, 1000, true);

  EXPECT_EQ(document["apiSchemaversion"], "2.5.49-runtime-v1");
  EXPECT_EQ(document["class"], "R");
  EXPECT_EQ(document["schema"], "kernel-runtime-v1");
  EXPECT_TRUE(document["note"].is_string());
  // Stops the test on a wrong size, because the loop below indexes the array by the table's count.
  ASSERT_EQ(document["params"].size(), runtimecfg::kParamCount);
  for (std::size_t i = 0; i < runtimecfg::kParamCount; ++i) {
    const runtimecfg::RuntimeParamDef& param_def = runtimecfg::runtime_params()[i];
    const json::Value& param = document["params"][i];
    SCOPED_TRACE(std::string(param_def.name));
    EXPECT_EQ(param["id"], std::string(param_def.name));
    EXPECT_EQ(param["effect"], std::string(param_def.effect));
    EXPECT_EQ(param["type"], "u64");
    EXPECT_EQ(param["deploymentLocked"], false);
    EXPECT_EQ(param["hasConsumer"], true);
    // Tests for presence, not value: the other settings must lack the member entirely.
    EXPECT_EQ(param.contains("appliedAfterRestart"),
              param_def.name == runtimecfg::kFsiBuildParallelism);
  }
  // Returns a copy of the entry, or JSON null when no entry has that id.
  const auto find = [&](std::string_view name) {
    for (const json::Value& param : document["params"]) {
      if (param["id"] == name) return param;
    }
    return json::Value();
  };
  // Compares the whole entry, so an added or missing member fails as well. The effect text is
  // taken from the table and need not be kept in step here; the default, limits and unit are
  // written out and must follow the table.
  EXPECT_EQ(json::dump(find("persist_debounce_ms")),
            json::dump(parse(R"({"default":5000,"deploymentLocked":false,"effect":")" +
                             std::string(runtimecfg::find_param("persist_debounce_ms")->effect) +
                             R"(","effective":2000,"expiresAt":null,"hasConsumer":true,)"
                             R"("hotReload":true,"id":"persist_debounce_ms","max":60000,)"
                             R"("min":50,"persisted":true,"restartRequired":false,)"
                             R"("source":"stored","type":"u64","unit":"ms"})")));
  // The temporary value is in effect with its expiry shown, yet it does not count as persisted.
  EXPECT_EQ(find("heap_limit_mb")["source"], "diagnostic");
  EXPECT_EQ(find("heap_limit_mb")["effective"], 512);
  EXPECT_EQ(find("heap_limit_mb")["expiresAt"], 1060);
  EXPECT_EQ(find("heap_limit_mb")["persisted"], false);
  // The expired override leaves neither its source nor its expiry behind. The effective value is
  // not checked, since it may come from the environment.
  EXPECT_EQ(find("disk_min_mb")["source"], "env_or_default");
  EXPECT_EQ(find("disk_min_mb")["expiresAt"], nullptr);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
