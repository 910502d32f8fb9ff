/*
 * Checks the settings table, the pure functions over overrides, the settings file format and the
 * store, working from the innermost layer outwards. The pure functions are given a fixed time, so
 * their expiry boundaries are tested to the second without waiting. The store tests work on a real
 * file in a temporary directory and drive the coroutines to completion with run(), then compare
 * three places that must agree: the file, the store's snapshot and the bridge. Effective values
 * depend on environment variables, so tests that expect defaults hold a CleanEnv while they run.
 * The last test runs eight changes at once on a multi-threaded runtime to show that none loses
 * another's update.
 */
#include "runtimecfg/mod.hpp"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "runtimecfg/bridge.hpp"
#include "runtimecfg/testing.hpp"

namespace velk::runtimecfg {
namespace {

using boost::asio::awaitable;

using testing::CleanEnv;
using testing::ScopedEnv;

using rt::testing::run;

// Binary mode keeps line endings untranslated, so results can be compared byte for byte with
// write_overrides(). A file that cannot be opened reads as an empty string.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The stream closes when the function returns, so a load that follows
// sees the complete bytes.
void put_file(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Googletest builds a new fixture object for each test, so every store test starts with its own
// CleanEnv and TempDir.
class SettingsStoreTest : public ::testing::Test {
 protected:
  CleanEnv env_;
  test_support::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it: members are constructed in
  // declaration order.
  stdfs::path dir_ = temp_.path();
};

// ---- Table ----

TEST(RuntimeParamsTest, TableHoldsTheTenSettingsInListingOrder) {
  struct Row {
    const char* name;
    const char* unit;
    std::uint64_t default_value, min, max;
    bool hot_reload, restart_required;
    const char* env_var;
  };
  // Written out by hand instead of being derived from the table, so that an accidental edit of a
  // default, limit or variable name shows up. The rows are positional: their order is the listing
  // order, and a setting added to the table needs its row here at the same index.
  const Row expected[] = {
      {"max_active_full_indices", "count", 3, 1, 64, true, false, "VELK_MAX_ACTIVE_FULL_INDICES"},
      {"fsi_build_parallelism", "count", 6, 1, 32, false, true, "VELK_MAX_ACTIVE_FULL_INDICES"},
      {"window_persist_interval_ms", "ms", 30000, 0, 3600000, true, false,
       "VELK_WINDOW_PERSIST_INTERVAL_MS"},
      {"persist_debounce_ms", "ms", 5000, 50, 60000, true, false, "VELK_PERSIST_DEBOUNCE_MS"},
      {"checkpoint_interval_s", "s", 300, 30, 86400, true, false, "VELK_CHECKPOINT_INTERVAL_SECS"},
      {"max_inactive_tenant_ttl_s", "s", 600, 60, 86400, true, false,
       "VELK_MAX_INACTIVE_TENANT_TTL"},
      {"heap_limit_mb", "MB", 0, 0, 1048576, true, false, "VELK_HEAP_LIMIT_MB"},
      {"disk_min_mb", "MB", 500, 10, 1048576, true, false, "VELK_MIN_DISK_MB"},
      {"request_log_enabled", "bool(0/1)", 1, 0, 1, true, false, "VELK_REQUEST_LOG"},
      {"request_log_slow_ms", "ms", 100, 10, 300000, true, false, "VELK_REQUEST_LOG_SLOW"},
  };
  const auto params = runtime_params();
  const auto keys = all_keys();
  for (std::size_t i = 0; i < kParamCount; ++i) {
    SCOPED_TRACE(expected[i].name);
    const RuntimeParamDef& p = params[i];
    EXPECT_EQ(p.name, expected[i].name);
    EXPECT_EQ(keys[i], expected[i].name);
    EXPECT_EQ(p.type, "u64");
    EXPECT_EQ(p.unit, expected[i].unit);
    EXPECT_EQ(p.default_value, expected[i].default_value);
    EXPECT_EQ(p.min, expected[i].min);
    EXPECT_EQ(p.max, expected[i].max);
    EXPECT_EQ(p.hot_reload, expected[i].hot_reload);
    EXPECT_EQ(p.restart_required, expected[i].restart_required);
    // env_var is a plain char pointer; EXPECT_EQ would compare addresses, not the text.
    EXPECT_STREQ(p.env_var, expected[i].env_var);
    EXPECT_FALSE(p.effect.empty());
    // Compares addresses: the lookup must hand out the table's own row, which is why p is a
    // reference and not a copy.
    EXPECT_EQ(find_param(p.name), &p);
    EXPECT_TRUE(is_known_key(p.name));
  }
  // Row 6 is heap_limit_mb. Its effect text goes to the owner verbatim, so the first 30 bytes are
  // pinned here.
  EXPECT_EQ(params[6].effect.substr(0, 30), "Weiches RAM-Ziel des Kernel-Pr");
}

TEST(RuntimeParamsTest, NamesMatchExactlyAndCaseSensitively) {
  // Covers the near misses: empty, different case, a trailing space, a mere prefix and a longer
  // name.
  for (std::string_view name :
       {"", "Heap_limit_mb", "heap_limit_mb ", "heap_limit", "HEAP_LIMIT_MB", "heap_limit_mbx"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_known_key(name));
    EXPECT_EQ(find_param(name), nullptr);
  }
  // The explicit length 14 takes in the NUL after the 13 letters. Without it the view would end at
  // the NUL and equal the valid name.
  EXPECT_EQ(find_param(std::string_view("heap_limit_mb\0", 14)), nullptr);
}

TEST(RuntimeParamsTest, ValidationLimitsOfEverySetting) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t lowest_valid, highest_valid;
    const char* out_of_range;
  };
  const Case cases[] = {
      {"max_active_full_indices", 1, 64, "OUT_OF_RANGE:max_active_full_indices:1..64"},
      {"fsi_build_parallelism", 1, 32, "OUT_OF_RANGE:fsi_build_parallelism:1..32"},
      {"window_persist_interval_ms", 0, 3600000,
       "OUT_OF_RANGE:window_persist_interval_ms:0..3600000"},
      {"persist_debounce_ms", 50, 60000, "OUT_OF_RANGE:persist_debounce_ms:50..60000"},
      {"checkpoint_interval_s", 30, 86400, "OUT_OF_RANGE:checkpoint_interval_s:30..86400"},
      {"max_inactive_tenant_ttl_s", 60, 86400, "OUT_OF_RANGE:max_inactive_tenant_ttl_s:60..86400"},
      {"heap_limit_mb", 0, 1048576, "OUT_OF_RANGE:heap_limit_mb:0..1048576"},
      {"disk_min_mb", 10, 1048576, "OUT_OF_RANGE:disk_min_mb:10..1048576"},
      {"request_log_enabled", 0, 1, "OUT_OF_RANGE:request_log_enabled:0..1"},
      {"request_log_slow_ms", 10, 300000, "OUT_OF_RANGE:request_log_slow_ms:10..300000"},
  };
  // Both limits are inclusive. For persist_debounce_ms, 50 and 60000 pass while 49, 60001 and the
  // largest u64 are refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(check_values({{c.name, c.lowest_valid}}));
    EXPECT_TRUE(check_values({{c.name, c.highest_valid}}));
    std::vector<std::uint64_t> outside = {c.highest_valid + 1, kTop};
    // With a minimum of 0 there is no value below the range; 0 - 1 would wrap to kTop, which is in
    // the list already.
    if (c.lowest_valid > 0) outside.push_back(c.lowest_valid - 1);
    for (std::uint64_t v : outside) {
      SCOPED_TRACE(v);
      Status status = check_values({{c.name, v}});
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text, c.out_of_range);
    }
  }
  // Names are checked before ranges, in ascending order.
  Status unknown = check_values({{"zzz", 1}, {"persist_debounce_ms", 1}, {"aaa", 1}});
  // ValueMap sorts its keys, so "aaa" is met first although it was listed last. The 1 for
  // persist_debounce_ms, below its minimum of 50, is not what gets reported.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "UNKNOWN_PARAMETER:aaa");
  // A change without values passes the check.
  EXPECT_TRUE(check_values({}));
}

TEST(RuntimeParamsTest, EnvironmentValueIsUsedUncheckedAndUnparsableGivesTheDefault) {
  CleanEnv env;
  // Holds only while none of the table's variables is set; a value left in the environment would
  // take the place of a default.
  for (const RuntimeParamDef& p : runtime_params()) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(env_or_default(p.name), p.default_value);
  }
  struct Case {
    const char* variable;
    const char* value;
    const char* name;
    std::uint64_t expected;
  };
  // A leading plus sign is accepted, while a leading space, a minus sign or an empty text makes
  // the value unparsable and yields the default. 18446744073709551615 is the largest u64 and is
  // taken as it is; one more overflows and gives heap_limit_mb its default of 0. Limits are not
  // applied, so request_log_enabled can come out as 7.
  const Case cases[] = {
      {"VELK_PERSIST_DEBOUNCE_MS", "0", "persist_debounce_ms", 0},  // below its min
      {"VELK_PERSIST_DEBOUNCE_MS", "+70", "persist_debounce_ms", 70},
      {"VELK_PERSIST_DEBOUNCE_MS", " 70", "persist_debounce_ms", 5000},
      {"VELK_PERSIST_DEBOUNCE_MS", "-1", "persist_debounce_ms", 5000},
      {"VELK_PERSIST_DEBOUNCE_MS", "", "persist_debounce_ms", 5000},
      {"VELK_REQUEST_LOG", "7", "request_log_enabled", 7},  // above its max
      {"VELK_HEAP_LIMIT_MB", "18446744073709551615", "heap_limit_mb",
       std::numeric_limits<std::uint64_t>::max()},
      {"VELK_HEAP_LIMIT_MB", "18446744073709551616", "heap_limit_mb", 0},
      {"VELK_MIN_DISK_MB", "1", "disk_min_mb", 1},
      {"VELK_CHECKPOINT_INTERVAL_SECS", "45", "checkpoint_interval_s", 45},
      {"VELK_CHECKPOINT_INTERVAL", "45", "checkpoint_interval_s", 300},  // another variable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // Must end with the iteration: the last case expects 300 right after
    // VELK_CHECKPOINT_INTERVAL_SECS was 45.
    ScopedEnv set(c.variable, c.value);
    EXPECT_EQ(env_or_default(c.name), c.expected);
  }
  {
    // Two rows name this variable. Unset, they give their own defaults of 3 and 6; once set, both
    // follow it.
    ScopedEnv set("VELK_MAX_ACTIVE_FULL_INDICES", "5");
    EXPECT_EQ(env_or_default("max_active_full_indices"), 5u);
    EXPECT_EQ(env_or_default("fsi_build_parallelism"), 5u);
  }
  // The 0 for an unknown name looks the same as a real 0, such as the default of heap_limit_mb, so
  // a caller that must tell them apart needs is_known_key().
  EXPECT_EQ(env_or_default("not_a_setting"), 0u);
}

// ---- Effective value ----

TEST(RuntimeOverridesTest, ResolveTakesUnexpiredTemporaryThenStoredThenEnvironment) {
  CleanEnv env;
  // 777 differs from the default of 5000, so a result of 777 proves that the environment was read.
  ScopedEnv debounce("VELK_PERSIST_DEBOUNCE_MS", "777");
  constexpr std::int64_t kNow = 1'700'000'000;
  struct Case {
    const char* label;
    std::optional<std::uint64_t> stored;
    std::optional<DiagnosticOverride> temporary;
    Effective expected;
  };
  // The pair kNow + 1 and kNow fixes the boundary: an override applies while now < expires_at, so
  // one that expires at kNow has already given way to the stored 2000. With nothing stored, an
  // expired override falls through to the environment's 777.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, {777, Source::kEnvOrDefault, std::nullopt}},
      {"stored", 2000, std::nullopt, {2000, Source::kStored, std::nullopt}},
      {"temporary over stored",
       2000,
       DiagnosticOverride{1000, kNow + 1},
       {1000, Source::kDiagnostic, kNow + 1}},
      {"temporary alone",
       std::nullopt,
       DiagnosticOverride{1000, kNow + 60},
       {1000, Source::kDiagnostic, kNow + 60}},
      {"expiring now", 2000, DiagnosticOverride{1000, kNow}, {2000, Source::kStored, std::nullopt}},
      {"expired, no stored",
       std::nullopt,
       DiagnosticOverride{1000, kNow - 1},
       {777, Source::kEnvOrDefault, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RuntimeOverrides o;
    if (c.stored) o.values["persist_debounce_ms"] = *c.stored;
    if (c.temporary) o.diagnostics["persist_debounce_ms"] = *c.temporary;
    EXPECT_EQ(resolve(o, "persist_debounce_ms", kNow), c.expected);
  }
  EXPECT_EQ(source_name(Source::kDiagnostic), "diagnostic");
  EXPECT_EQ(source_name(Source::kStored), "stored");
  EXPECT_EQ(source_name(Source::kEnvOrDefault), "env_or_default");
}

// ---- The settings file ----

TEST(SettingsFileTest, WritesTheDeclaredFormAndReadsItBackByteForByte) {
  RuntimeOverrides o;
  o.values["persist_debounce_ms"] = 2000;
  // The largest u64 shows that values survive writing and reading without passing through a signed
  // or floating point type. The quotes in the name exercise escaping.
  o.values["custom \"name\""] = 18446744073709551615ULL;  // outside the table: kept
  o.diagnostics["request_log_slow_ms"] = {10, 1700000060};
  // Added after request_log_slow_ms but expected before it in the file, since the map orders its
  // names. The negative expiry shows that this number is signed, unlike the value.
  o.diagnostics["heap_limit_mb"] = {0, -5};
  const std::string expected =
      "{\n"
      "  \"values\": {\n"
      "    \"custom \\\"name\\\"\": 18446744073709551615,\n"
      "    \"persist_debounce_ms\": 2000\n"
      "  },\n"
      "  \"diagnostics\": {\n"
      "    \"heap_limit_mb\": [\n"
      "      0,\n"
      "      -5\n"
      "    ],\n"
      "    \"request_log_slow_ms\": [\n"
      "      10,\n"
      "      1700000060\n"
      "    ]\n"
      "  }\n"
      "}";
  EXPECT_EQ(write_overrides(o), expected);
  auto back = parse_overrides(expected);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, o);
  // Writing what was parsed gives the same bytes again, so loading and saving without a change
  // does not alter the file.
  EXPECT_EQ(write_overrides(*back), expected);

  // Both members are written even when empty, because parse_overrides() refuses a text that lacks
  // either.
  const std::string empty = "{\n  \"values\": {},\n  \"diagnostics\": {}\n}";
  EXPECT_EQ(write_overrides({}), empty);
  auto empty_back = parse_overrides(empty);
  ASSERT_TRUE(empty_back);
  EXPECT_EQ(*empty_back, RuntimeOverrides{});
}

TEST(SettingsFileTest, AcceptsTheArrayFormWhiteSpaceOtherMembersAndRepeatedNames) {
  struct Case {
    const char* label;
    const char* text;
  };
  // All four texts must give the same overrides. "values2" shows that member names are compared
  // whole, not by prefix. In the last text "a" is first 9 and then 1, and the later 1 wins; a
  // repeated "values" member, by contrast, is an error.
  const Case cases[] = {
      {"array form", R"([{"a": 1, "b": 2}, {"c": [3, -4]}])"},
      {"white space around",
       " \r\n\t{\"values\": {\"a\": 1, \"b\": 2}, \"diagnostics\": "
       "{\"c\": [3, -4]}} \n\t"},
      {"other members skipped", R"({"x": [1, {}], "values": {"a": 1, "b": 2}, "values2": "no",
                                    "diagnostics": {"c": [3, -4]}, "y": null})"},
      {"later entry of a repeated name", R"({"values": {"a": 9, "b": 2, "a": 1},
                                             "diagnostics": {"c": [0, 0], "c": [3, -4]}})"},
  };
  RuntimeOverrides expected;
  expected.values = {{"a", 1}, {"b", 2}};
  expected.diagnostics = {{"c", {3, -4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto o = parse_overrides(c.text);
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(*o, expected);
  }
}

TEST(SettingsFileTest, RefusesEveryOtherShape) {
  struct Case {
    const char* label;
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the start of the offending token: in the text with "5" as a
  // value, its opening quote is character 18. A missing member is reported at the closing brace,
  // hence column 20 for the 20 characters of the first text. 5.0 is refused although it is whole,
  // and 9223372036854775808 is one more than an int64 can hold.
  const Case cases[] = {
      {"only values", R"({"values": {"a": 1}})", "missing field `diagnostics` at line 1 column 20"},
      {"empty object", "{}", "missing field `values` at line 1 column 2"},
      {"values twice", R"({"values": {}, "diagnostics": {}, "values": {}})",
       "duplicate field `values` at line 1 column 35"},
      {"values not a map", R"({"values": [], "diagnostics": {}})",
       "invalid type: sequence, expected a map at line 1 column 12"},
      {"value as text", R"({"values": {"a": "5"}, "diagnostics": {}})",
       "invalid type: string \"5\", expected u64 at line 1 column 18"},
      {"negative value", R"({"values": {"a": -1}, "diagnostics": {}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {"fraction", R"({"values": {"a": 5.0}, "diagnostics": {}})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 18"},
      {"diagnostic not an array", R"({"values": {}, "diagnostics": {"a": 5}})",
       "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 37"},
      {"diagnostic of three", R"({"values": {}, "diagnostics": {"a": [1, 2, 3]}})",
       "invalid length 3, expected a tuple of size 2 at line 1 column 37"},
      {"diagnostic of one", R"({"values": {}, "diagnostics": {"a": [1]}})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 37"},
      {"negative diagnostic value", R"({"values": {}, "diagnostics": {"a": [-1, 2]}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 38"},
      {"expiry beyond int64", R"({"values": {}, "diagnostics": {"a": [1, 9223372036854775808]}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41"},
      {"expiry as fraction", R"({"values": {}, "diagnostics": {"a": [1, 2.5]}})",
       "invalid type: floating point `2.5`, expected i64 at line 1 column 41"},
      {"array of one", R"([{}])",
       "invalid length 1, expected struct RuntimeOverrides with 2 elements at line 1 column 4"},
      {"array of three", R"([{}, {}, {}])",
       "invalid length 3, expected struct RuntimeOverrides with 2 elements at line 1 column 10"},
      {"a string", R"("values")",
       "invalid type: string \"values\", expected struct RuntimeOverrides at line 1 column 1"},
      {"text after the document", R"({"values": {}, "diagnostics": {}} x)",
       "trailing characters at line 1 column 35"},
      {"byte order mark", "\xEF\xBB\xBF{\"values\": {}, \"diagnostics\": {}}",
       "expected value at line 1 column 1"},
      {"empty file", "", "EOF while parsing a value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto o = parse_overrides(c.text);
    // ASSERT rather than EXPECT, since error() may be read only when parsing failed.
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text, c.error);
  }
}

TEST_F(SettingsStoreTest, LoadingGivesEmptyOverridesForAMissingOrRefusedFileAndLeavesItAlone) {
  EXPECT_EQ(load_overrides(dir_), RuntimeOverrides{});
  // Loading must not create the file it did not find.
  EXPECT_FALSE(stdfs::exists(dir_ / "kernel-runtime-config.json"));
  EXPECT_EQ(settings_path(dir_), dir_ / "kernel-runtime-config.json");
  EXPECT_EQ(settings_path(""), stdfs::path("kernel-runtime-config.json"));

  // Lacks "diagnostics", so the whole text is refused: the 2000 is not taken over on its own, and
  // the file keeps its content for the owner to correct.
  const std::string refused = R"({"values": {"persist_debounce_ms": 2000}})";
  put_file(dir_ / "kernel-runtime-config.json", refused);
  EXPECT_EQ(load_overrides(dir_), RuntimeOverrides{});
  EXPECT_EQ(read_file(dir_ / "kernel-runtime-config.json"), refused);

  put_file(dir_ / "kernel-runtime-config.json",
           R"({"values": {"persist_debounce_ms": 10}, "diagnostics": {}})");
  // Loading does not apply the limits either: 10 is below the minimum of 50 and still becomes the
  // stored override. Only set_overrides() calls for check_values().
  RuntimeOverrides below_min;
  below_min.values["persist_debounce_ms"] = 10;
  EXPECT_EQ(load_overrides(dir_), below_min);

  // The file has to go first, as a directory cannot be created under a name that is taken. Reading
  // a directory as a file fails, and that too ends in empty overrides.
  stdfs::remove(dir_ / "kernel-runtime-config.json");
  stdfs::create_directory(dir_ / "kernel-runtime-config.json");
  EXPECT_EQ(load_overrides(dir_), RuntimeOverrides{});
}

// ---- Changes ----

TEST(RuntimeChangeTest, SetAndResetBuildTheNextOverrides) {
  constexpr std::int64_t kNow = 1'000;
  // Three expiries around kNow = 1000: 1005 is still in force, 1000 has just ended and 999 is
  // past. "custom" stands for a name outside the table.
  RuntimeOverrides base;
  base.values = {{"persist_debounce_ms", 2000}, {"custom", 1}};
  base.diagnostics = {{"persist_debounce_ms", {900, kNow + 5}},
                      {"request_log_slow_ms", {10, kNow}},
                      {"disk_min_mb", {20, kNow - 1}}};

  // Permanent: the stored value changes, a live temporary one stays, expired ones go.
  RuntimeOverrides permanent = apply_set(base, {{"persist_debounce_ms", 3000}}, std::nullopt, kNow);
  EXPECT_EQ(permanent.values, (ValueMap{{"custom", 1}, {"persist_debounce_ms", 3000}}));
  EXPECT_EQ(permanent.diagnostics, (DiagnosticMap{{"persist_debounce_ms", {900, kNow + 5}}}));

  // Temporary: replaces an earlier temporary override, leaves the stored one.
  RuntimeOverrides temporary = apply_set(base, {{"persist_debounce_ms", 1000}}, 60, kNow);
  EXPECT_EQ(temporary.values, base.values);
  EXPECT_EQ(temporary.diagnostics, (DiagnosticMap{{"persist_debounce_ms", {1000, kNow + 60}}}));

  // An expiry past the int64 range saturates instead of wrapping into the past.
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  // Each of these sums exceeds int64. The middle one is the smallest that does: (kLatest - 999) +
  // 1000 is kLatest + 1.
  for (std::uint64_t seconds :
       {static_cast<std::uint64_t>(kLatest), static_cast<std::uint64_t>(kLatest - kNow + 1),
        std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(seconds);
    RuntimeOverrides far = apply_set({}, {{"heap_limit_mb", 1}}, seconds, kNow);
    EXPECT_EQ(far.diagnostics, (DiagnosticMap{{"heap_limit_mb", {1, kLatest}}}));
  }
  // The largest duration that still fits: (kLatest - 1000) + 1000 is exactly kLatest, reached
  // without saturation.
  RuntimeOverrides exact = apply_set({}, {{"heap_limit_mb", 1}}, kLatest - kNow, kNow);
  EXPECT_EQ(exact.diagnostics.at("heap_limit_mb").expires_at, kLatest);

  // Reset by name keeps other names (expired temporary ones and unknown ones included).
  RuntimeOverrides by_name =
      apply_reset(base, std::vector<std::string>{"persist_debounce_ms", "heap_limit_mb"});
  // heap_limit_mb was named too but has no override in either map; resetting it is no error and
  // changes nothing.
  EXPECT_EQ(by_name.values, (ValueMap{{"custom", 1}}));
  EXPECT_EQ(by_name.diagnostics,
            (DiagnosticMap{{"request_log_slow_ms", {10, kNow}}, {"disk_min_mb", {20, kNow - 1}}}));
  // nullopt is what means everything. An empty list names no setting and so would remove nothing.
  EXPECT_EQ(apply_reset(base, std::nullopt), RuntimeOverrides{});
}

// ---- The store ----

TEST_F(SettingsStoreTest, SetWritesTheFileThenTheStoreThenTheBridge) {
  std::shared_ptr<RuntimeStore> store = open_store(dir_);
  EXPECT_EQ(store->path, dir_ / "kernel-runtime-config.json");

  auto set = run(set_overrides(store, {{"persist_debounce_ms", 2000}}, std::nullopt));
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ((*set)->values, (ValueMap{{"persist_debounce_ms", 2000}}));
  EXPECT_EQ(read_file(store->path), write_overrides(**set));
  // Compares the handles, not the contents: the store now holds the very object that the change
  // returned.
  EXPECT_EQ(run(snapshot(store)), *set);
  EXPECT_EQ(bridge::get("persist_debounce_ms"), 2000u);

  // set_overrides() reads the clock itself, so the expiry is only known to lie between the two
  // readings plus 60 seconds.
  const std::int64_t before = unix_now();
  auto temporary = run(set_overrides(store, {{"persist_debounce_ms", 1000}}, 60));
  const std::int64_t after = unix_now();
  ASSERT_TRUE(temporary) << temporary.error().text;
  EXPECT_EQ((*temporary)->values, (ValueMap{{"persist_debounce_ms", 2000}}));
  const DiagnosticOverride d = (*temporary)->diagnostics.at("persist_debounce_ms");
  EXPECT_EQ(d.value, 1000u);
  EXPECT_GE(d.expires_at, before + 60);
  EXPECT_LE(d.expires_at, after + 60);
  EXPECT_EQ(bridge::get("persist_debounce_ms"), 1000u);
  // Asks the bridge for the very second of expiry, when the temporary 1000 no longer counts and
  // the stored 2000 shows again. No waiting is needed.
  EXPECT_EQ(bridge::runtime_bridge().get("persist_debounce_ms", d.expires_at), 2000u);

  // What was written is what a restart loads.
  EXPECT_EQ(load_overrides(dir_), **temporary);
}

TEST_F(SettingsStoreTest, RefusedOrFailedChangesLeaveFileStoreAndBridgeAsTheyWere) {
  // The entry "x" expired long ago, so a successful set would drop it. That makes even a change
  // that only tidied up visible in the comparisons below.
  put_file(dir_ / "kernel-runtime-config.json",
           R"({"values": {"disk_min_mb": 20}, "diagnostics": {"x": [1, 1]}})");
  std::shared_ptr<RuntimeStore> store = open_store(dir_);
  // Publishes the loaded 20, which gives the bridge a known value for the last check to find
  // unchanged.
  run(bridge::sync_from_store(store));
  const std::string before = read_file(store->path);
  const std::shared_ptr<const RuntimeOverrides> loaded = run(snapshot(store));

  auto out_of_range = run(set_overrides(store, {{"disk_min_mb", 5}}, std::nullopt));
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().text, "OUT_OF_RANGE:disk_min_mb:10..1048576");
  auto unknown = run(set_overrides(store, {{"nope", 5}}, std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "UNKNOWN_PARAMETER:nope");
  EXPECT_EQ(read_file(store->path), before);

  // A directory where the file should be: the rename onto it fails.
  stdfs::remove(store->path);
  stdfs::create_directory(store->path);
  // Makes the directory non-empty, so that a plain remove of it would fail as well and could not
  // clear the way for the rename.
  stdfs::create_directory(store->path / "keep");
  auto failed = run(set_overrides(store, {{"disk_min_mb", 30}}, std::nullopt));
  ASSERT_FALSE(failed);
  // rfind with position 0 can match only at the start, so this tests for the prefix. What follows
  // it is left open.
  EXPECT_EQ(failed.error().text.rfind("atomic_write_json rename: ", 0), 0u) << failed.error().text;
  auto failed_reset = run(reset_overrides(store, std::nullopt));
  ASSERT_FALSE(failed_reset);
  EXPECT_EQ(failed_reset.error().text.rfind("atomic_write_json rename: ", 0), 0u);

  // The same handle as before the attempts, so no new snapshot was swapped in, not even one with
  // equal content.
  EXPECT_EQ(run(snapshot(store)), loaded);
  EXPECT_EQ(bridge::get("disk_min_mb"), 20u);
}

TEST_F(SettingsStoreTest, ResetRemovesByNameOrEverythingAndDropsNothingElse) {
  // The temporary override expired at second 1, yet the reset by name must keep it: unlike a set,
  // a reset does not drop expired entries.
  put_file(dir_ / "kernel-runtime-config.json", R"({"values": {"disk_min_mb": 20, "custom": 4,
      "heap_limit_mb": 64}, "diagnostics": {"request_log_slow_ms": [10, 1]}})");
  std::shared_ptr<RuntimeStore> store = open_store(dir_);

  auto by_name = run(reset_overrides(store, std::vector<std::string>{"disk_min_mb"}));
  ASSERT_TRUE(by_name) << by_name.error().text;
  EXPECT_EQ((*by_name)->values, (ValueMap{{"custom", 4}, {"heap_limit_mb", 64}}));
  EXPECT_EQ((*by_name)->diagnostics, (DiagnosticMap{{"request_log_slow_ms", {10, 1}}}));
  EXPECT_EQ(read_file(store->path), write_overrides(**by_name));
  // With its override gone the setting is back at its default, while heap_limit_mb keeps its
  // stored 64.
  EXPECT_EQ(bridge::get("disk_min_mb"), 500u);
  EXPECT_EQ(bridge::get("heap_limit_mb"), 64u);

  auto global = run(reset_overrides(store, std::nullopt));
  ASSERT_TRUE(global);
  EXPECT_EQ(**global, RuntimeOverrides{});
  EXPECT_EQ(read_file(store->path), "{\n  \"values\": {},\n  \"diagnostics\": {}\n}");
  EXPECT_EQ(bridge::get("heap_limit_mb"), 0u);
}

// Starts eight set_overrides() tasks on the caller's executor and returns once all have finished.
// The tasks point to `done` in this coroutine's frame, so it must not return before the last of
// them has counted itself.
awaitable<void> concurrent_sets(std::shared_ptr<RuntimeStore> store, std::atomic<int>* failures) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::atomic<int> done = 0;
  std::atomic<int>* done_ptr = &done;
  // Modulo the ten rows these give 1 to 8, so every task has a row of its own and none can
  // overwrite another's entry. Odd numbers become stored overrides, even ones temporary.
  const std::uint64_t values[] = {11, 12, 13, 14, 15, 16, 17, 18};
  for (std::uint64_t v : values) {
    ValueMap one;
    // Each task sets one setting of its own, alternating permanent and temporary.
    one[std::string(runtime_params()[v % kParamCount].name)] =
        runtime_params()[v % kParamCount].min;
    std::optional<std::uint64_t> temporary;
    // An hour is far longer than the test runs. A short duration could expire meanwhile, and a
    // later task's change would then drop the entry.
    if (v % 2 == 0) temporary = 3600;
    // The lambda captures nothing and takes everything as parameters, which are kept in the
    // coroutine's frame. Captures would live in the closure, which is gone at the end of the
    // iteration while the task may still be running.
    auto task = [](std::shared_ptr<RuntimeStore> s, ValueMap m, std::optional<std::uint64_t> t,
                   std::atomic<int>* d, std::atomic<int>* f) -> awaitable<void> {
      auto result = co_await set_overrides(std::move(s), std::move(m), t);
      if (!result) f->fetch_add(1);
      // Counted last and for failures too: the wait below needs all eight, and `failures` is then
      // complete.
      d->fetch_add(1);
    };
    rt::spawn(executor, task(store, std::move(one), temporary, done_ptr, failures));
  }
  co_await rt::testing::wait_until([done_ptr] { return done_ptr->load() == 8; });
}

TEST_F(SettingsStoreTest, ConcurrentChangesKeepEachOthersUpdatesAndTheFileMatchesTheStore) {
  std::shared_ptr<RuntimeStore> store = open_store(dir_);
  std::atomic<int> failures = 0;
  {
    // run() comes back only after concurrent_sets() has finished, and the block ends the runtime
    // before the results are examined.
    rt::Runtime runtime(4, 8);
    runtime.run(concurrent_sets(store, &failures));
  }
  EXPECT_EQ(failures.load(), 0);
  std::shared_ptr<const RuntimeOverrides> final = run(snapshot(store));
  // Had two changes started from the same snapshot, the later swap would have discarded the
  // earlier entry and left fewer than eight.
  EXPECT_EQ(final->values.size() + final->diagnostics.size(), 8u);
  for (std::uint64_t v = 11; v <= 18; ++v) {
    const RuntimeParamDef& p = runtime_params()[v % kParamCount];
    SCOPED_TRACE(p.name);
    if (v % 2 == 0) {
      // The map's transparent comparison allows lookup by string_view. The assertion must come
      // first, because the iterator from find() is dereferenced unchecked.
      ASSERT_TRUE(final->diagnostics.contains(p.name));
      EXPECT_EQ(final->diagnostics.find(p.name)->second.value, p.min);
    } else {
      ASSERT_TRUE(final->values.contains(p.name));
      EXPECT_EQ(final->values.find(p.name)->second, p.min);
    }
  }
  // The file is rewritten whole by every change, so it equals the final store only if writes and
  // swaps happened in the same order.
  EXPECT_EQ(load_overrides(dir_), *final);
}

}  // namespace
}  // namespace velk::runtimecfg
