/*
 * Tests the environment settings at two levels. The first tests call the pure rules with raw
 * values given in tables, so the process environment plays no part. The later ones set real
 * variables and call the getters, which shows that each getter reads the right name, applies the
 * right rule and sees a change at the next call. The setting tests in that second group create a
 * `ScopedEnv` for a variable before they call `setenv` on it.
 */
#include "envcfg/envcfg.hpp"

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace velk::envcfg {
namespace {

using namespace std::string_view_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2^64 - 1, the largest value the parser can return; one more, ending in 6, must be rejected.
constexpr std::uint64_t kU64Max = 18446744073709551615ULL;

TEST(EnvcfgTest, NumberRuleAcceptsOnlyPlusAndDigits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // The two overflow cases fail at the last digit, where the value read so far is already too
  // large to take another. "007" shows that leading zeros are plain digits and do not mean octal,
  // and "-0" that a minus sign is refused even where the number would fit.
  const std::vector<Case> cases = {
      {"0", 0},
      {"1024", 1024},
      {"+1024", 1024},
      {"007", 7},
      {"18446744073709551615", kU64Max},
      {"+18446744073709551615", kU64Max},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 1024", std::nullopt},
      {"1024 ", std::nullopt},
      {"1_024", std::nullopt},
      {"1,024", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_u64(c.text), c.value);
  }
}

TEST(EnvcfgTest, NumericSettingsApplyDefaultsZeroHandlingAndLimits) {
  struct Case {
    // Points at the constants the getters use, so a changed default or limit in the header shows
    // up here as well as in the getter tests.
    const NumberRule* rule;
    std::optional<std::string_view> raw;
    std::uint64_t expected;
  };
  const std::optional<std::string_view> unset;
  // The rows cover the branches of `apply`. A 0 becomes 5000 for the message window but stays 0
  // for the idempotency time, depending on `zero_is_unset`. Above the limit, 1000 tenants are
  // clamped to 500, whereas 65 appends fall back to 16 and not to 64.
  const std::vector<Case> cases = {
      {&kMaxBodySize, unset, 268435456},
      {&kMaxBodySize, "+1024", 1024},
      {&kMaxBodySize, " 1024", 268435456},
      {&kMaxBodySize, "1024 ", 268435456},
      {&kMaxBodySize, "1_024", 268435456},
      {&kMaxBodySize, "-1", 268435456},
      {&kMaxBodySize, "", 268435456},
      {&kMaxBodySize, "18446744073709551616", 268435456},
      {&kMaxBodySize, "0", 268435456},
      {&kMaxBodySize, "18446744073709551615", kU64Max},
      {&kMaxWindowMessages, unset, 5000},
      {&kMaxWindowMessages, "0", 5000},
      {&kMaxWindowMessages, "1", 1},
      {&kMaxMessages, unset, 0},
      {&kMaxMessages, "junk", 0},
      {&kMaxMessages, "100", 100},
      {&kCheckpointInterval, unset, 10000},
      {&kCheckpointInterval, "0", 10000},
      {&kCheckpointInterval, "1", 1},
      {&kCheckpointInterval, "250", 250},
      {&kIdempotencyTtlMs, unset, 60000},
      {&kIdempotencyTtlMs, "0", 0},
      {&kMaxActiveTenants, unset, 500},
      {&kMaxActiveTenants, "1000", 500},
      {&kMaxActiveTenants, "500", 500},
      {&kMaxActiveTenants, "499", 499},
      {&kMaxActiveTenants, "0", 500},
      {&kMaxActiveTenants, "abc", 500},
      {&kWalMaxBytes, unset, 524288},
      {&kWalMaxBytes, "0", 0},
      {&kWalRotateCheckMs, unset, 1000},
      {&kWalRotateCheckMs, "0", 0},
      {&kWalMaxConcurrentAppends, unset, 16},
      {&kWalMaxConcurrentAppends, "1", 1},
      {&kWalMaxConcurrentAppends, "64", 64},
      {&kWalMaxConcurrentAppends, "65", 16},
      {&kWalMaxConcurrentAppends, "0", 16},
      {&kWalMaxConcurrentAppends, "+8", 8},
      {&kWalMaxConcurrentAppends, "18446744073709551615", 16},
      {&kHttpIdleTimeoutMs, unset, 120000},
      {&kHttpIdleTimeoutMs, "0", 120000},
      {&kHttpIdleTimeoutMs, "1500", 1500},
      {&kHttpHeadTimeoutMs, unset, 60000},
      {&kHttpHeadTimeoutMs, "0", 60000},
  };
  for (const auto& c : cases) {
    // An unset value is written as "<unset>" so that a failure message tells it apart from an
    // empty string.
    SCOPED_TRACE(std::string(c.rule->variable) + "=" + (c.raw ? std::string(*c.raw) : "<unset>"));
    EXPECT_EQ(apply(*c.rule, c.raw), c.expected);
  }
}

TEST(EnvcfgTest, FlagsTurnOnOrOffOnlyForTheExactCharacter) {
  struct Case {
    std::optional<std::string_view> raw;
    bool on;
    bool off;
  };
  // Each raw value goes through both flag rules. Only "1" makes both true and only "0" makes both
  // false; everything else, including "true", "false" and "01", gives the unset result, false for
  // an on-flag and true for an off-flag.
  const std::vector<Case> cases = {
      {std::nullopt, false, true}, {"1", true, true},    {"0", false, false},
      {"true", false, true},       {"yes", false, true}, {"false", false, true},
      {"no", false, true},         {" 1", false, true},  {"1 ", false, true},
      {" 0", false, true},         {"", false, true},    {"01", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw ? "'" + std::string(*c.raw) + "'" : "<unset>");
    EXPECT_EQ(on_flag(c.raw), c.on);
    EXPECT_EQ(off_flag(c.raw), c.off);
  }
}

TEST(EnvcfgTest, KeyListSplitsAtCommasTrimsAndDropsEmptyParts) {
  // The commas make five parts: " a ", "\tb\r\n", "", " " and "". Trimming leaves "a" and "b" and
  // empties the other three, which are dropped.
  EXPECT_THAT(split_key_list(" a ,\tb\r\n,, ,"), ElementsAre("a", "b"));
  EXPECT_THAT(split_key_list(","), IsEmpty());
  EXPECT_THAT(split_key_list(""), IsEmpty());
  EXPECT_THAT(split_key_list("k1,k1,k2"), ElementsAre("k1", "k1", "k2"));
  // The key is wrapped in a no-break space (U+00A0) and an ideographic space (U+3000), which a
  // trim limited to ASCII blanks would leave in place. The blank inside the key is kept.
  EXPECT_THAT(split_key_list("\xC2\xA0key one\xE3\x80\x80"), ElementsAre("key one"));
}

TEST(EnvcfgTest, TokenCheckMessages) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string name;
    // Owns its text, since most of these tokens are built at run time and would not outlive the
    // initializer as views.
    std::optional<std::string> token;
    std::optional<std::string_view> error;
  };
  // The lengths are in bytes. 62 letters and one two-byte character make 64, so the length passes
  // and the digit test fails; with two such characters the length is 66 and is reported first. The
  // leading blank counts too, giving 65, because the token is not trimmed.
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt},
      {"lowercase hex", "0123456789abcdef" + std::string(48, 'f'), std::nullopt},
      {"uppercase hex", std::string(32, 'A') + std::string(32, 'F'), std::nullopt},
      {"63 characters", std::string(63, 'a'),
       "VELK_INTERNAL_TOKEN must be 64 hex chars (32 bytes), got 63"},
      {"leading blank", " " + hex64, "VELK_INTERNAL_TOKEN must be 64 hex chars (32 bytes), got 65"},
      {"letter g", std::string(63, 'a') + "g",
       "VELK_INTERNAL_TOKEN must be hex-encoded (0-9, a-f)"},
      {"multi-byte characters in 64 bytes", std::string(62, 'a') + "\xC3\xA9",
       "VELK_INTERNAL_TOKEN must be hex-encoded (0-9, a-f)"},
      {"multi-byte characters, 33 code points", std::string(62, 'a') + "\xC3\xA9\xC3\xA9",
       "VELK_INTERNAL_TOKEN must be 64 hex chars (32 bytes), got 66"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check_internal_token(c.token);
    if (c.error) {
      // Must be the ASSERT form: it leaves the test before `error()` is read from a result that
      // holds no error.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text, *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

using test_support::ScopedEnv;

TEST(EnvcfgTest, NumericGettersReadTheirOwnVariableAtEveryCall) {
  struct Case {
    const char* variable;
    std::function<std::uint64_t()> getter;
    std::uint64_t fallback;
  };
  const std::vector<Case> cases = {
      {"VELK_MAX_BODY_SIZE", max_body_size, 268435456},
      {"VELK_MAX_WINDOW_MESSAGES", max_window_messages, 5000},
      {"VELK_MAX_MESSAGES", max_messages, 0},
      {"VELK_CHECKPOINT_INTERVAL", checkpoint_interval, 10000},
      {"VELK_IDEMPOTENCY_TTL_MS", idempotency_ttl_ms, 60000},
      {"VELK_MAX_ACTIVE_TENANTS", max_active_tenants, 500},
      {"VELK_WAL_MAX_BYTES", wal_max_bytes, 524288},
      {"VELK_WAL_ROTATE_CHECK_MS", wal_rotate_check_ms, 1000},
      {"VELK_WAL_MAX_CONCURRENT_APPENDS", wal_max_concurrent_appends, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // Starts with the variable unset, so a value inherited from the shell that runs the tests
    // cannot upset the first expectation.
    ScopedEnv env(c.variable, std::nullopt);
    EXPECT_EQ(c.getter(), c.fallback);
    // 7 equals none of the fallbacks and lies below every limit, so a getter that read another
    // variable would return something else. The final argument 1 lets `setenv` replace an existing
    // value.
    setenv(c.variable, "7", 1);
    EXPECT_EQ(c.getter(), 7u);
    // Differs from the 7 before it, so a getter that kept its first result would fail here.
    setenv(c.variable, "+12", 1);
    EXPECT_EQ(c.getter(), 12u);
    // A value that is not valid UTF-8 counts as unset.
    setenv(c.variable, "\xFF", 1);
    EXPECT_EQ(c.getter(), c.fallback);
  }
  {
    ScopedEnv env("VELK_CHECKPOINT_INTERVAL", "0");
    EXPECT_EQ(checkpoint_interval(), 10000u);
  }
}

TEST(EnvcfgTest, FlagGettersFollowTheirOwnRule) {
  struct Case {
    const char* variable;
    std::function<bool()> getter;
    // The result when unset. It also tells the two kinds of flag apart: false marks an on-flag,
    // true an off-flag.
    bool unset;
  };
  const std::vector<Case> cases = {
      {"VELK_API_KEY_REQUIRED", api_key_required, false},
      {"VELK_INDEX_PERSIST", index_persist_enabled, true},
      {"VELK_STRICT_FSYNC", strict_fsync, false},
      {"VELK_GROUPCOMMIT_FSYNC", groupcommit_fsync, false},
      {"VELK_CHECKPOINT_ASYNC", checkpoint_async, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    ScopedEnv env(c.variable, std::nullopt);
    EXPECT_EQ(c.getter(), c.unset);
    // A word that looks like the opposite setting must change nothing: "false" does not turn an
    // off-flag off, nor "true" an on-flag on.
    setenv(c.variable, c.unset ? "false" : "true", 1);
    EXPECT_EQ(c.getter(), c.unset);
    // Only the exact character flips the result, "0" for an off-flag and "1" for an on-flag.
    setenv(c.variable, c.unset ? "0" : "1", 1);
    EXPECT_EQ(c.getter(), !c.unset);
  }
}

TEST(EnvcfgTest, TokenAndKeyGettersReadTheEnvironment) {
  {
    ScopedEnv env("VELK_INTERNAL_TOKEN", "");
    EXPECT_EQ(internal_token(), std::nullopt);
    EXPECT_TRUE(validate_internal_token().has_value());
  }
  {
    ScopedEnv env("VELK_INTERNAL_TOKEN", std::nullopt);
    EXPECT_EQ(internal_token(), std::nullopt);
    EXPECT_TRUE(validate_internal_token().has_value());
  }
  {
    // The blank must survive the getter and then fail the check with 65 bytes; trimming in either
    // place would make this token pass.
    ScopedEnv env("VELK_INTERNAL_TOKEN", " " + std::string(64, 'b'));
    EXPECT_EQ(internal_token(), " " + std::string(64, 'b'));
    const auto result = validate_internal_token();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "VELK_INTERNAL_TOKEN must be 64 hex chars (32 bytes), got 65");
  }
  {
    ScopedEnv env("VELK_INTERNAL_TOKEN", std::string(64, 'C'));
    EXPECT_TRUE(validate_internal_token().has_value());
  }
  {
    ScopedEnv env("VELK_API_KEYS", std::nullopt);
    EXPECT_THAT(api_keys(), IsEmpty());
    // Set within the same scope after the unset case, so the second call must read the environment
    // again.
    setenv("VELK_API_KEYS", " a , b,,", 1);
    EXPECT_THAT(api_keys(), ElementsAre("a", "b"));
  }
}

}  // namespace
}  // namespace velk::envcfg
