/*
 * Checks how stored and temporary overrides become bridge entries, and how lookups answer from
 * them before, at and after an expiry. The tests on a local Bridge fill it from entries_for() and
 * pass fixed times in, so their results do not depend on the clock. The fixture test takes the
 * whole path instead: a settings file is loaded into a store, sync_from_store() runs on a runtime,
 * and the free get() reads the process-wide bridge at the real time.
 */
#include "runtimecfg/bridge.hpp"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "rt/runtime.hpp"
#include "runtimecfg/mod.hpp"
#include "runtimecfg/testing.hpp"

namespace velk::runtimecfg::bridge {
namespace {

using testing::CleanEnv;
using testing::ScopedEnv;

// An arbitrary fixed instant in Unix seconds; expiries are written relative to it so that the
// boundary cases are exact.
constexpr std::int64_t kNow = 1'700'000'000;

TEST(BridgeTest, EntriesCarryTheEffectiveValueAndTheFallbackOfEverySetting) {
  CleanEnv env;
  // With nothing stored for this setting, the 90 must show up as the fallback beneath its
  // temporary override of 120.
  ScopedEnv ttl("VELK_MAX_INACTIVE_TENANT_TTL", "90");
  RuntimeOverrides o;
  o.values = {{"persist_debounce_ms", 2000}, {"request_log_slow_ms", 500}, {"custom", 1}};
  // An override is in force while now < expires_at, so kNow + 1 still counts and kNow does not.
  // "other", like "custom" above, is no row of the settings table and must be left out even though
  // it has not expired.
  o.diagnostics = {{"request_log_slow_ms", {10, kNow + 30}},
                   {"max_inactive_tenant_ttl_s", {120, kNow + 1}},
                   {"disk_min_mb", {20, kNow}},  // expired at this instant
                   {"other", {1, kNow + 30}}};
  const BridgeMap entries = entries_for(o, kNow);
  EXPECT_EQ(entries.size(), kParamCount);
  EXPECT_FALSE(entries.contains("custom"));
  EXPECT_FALSE(entries.contains("other"));
  struct Case {
    const char* name;
    BridgeEntry expected;
  };
  // For request_log_slow_ms the stored 500 is the base and the temporary 10 is laid over it,
  // giving {kNow + 30, 10, 500}. Without a live temporary override, value and fallback are equal.
  const Case cases[] = {
      {"persist_debounce_ms", {std::nullopt, 2000, 2000}},
      {"request_log_slow_ms", {kNow + 30, 10, 500}},
      {"max_inactive_tenant_ttl_s", {kNow + 1, 120, 90}},
      {"disk_min_mb", {std::nullopt, 500, 500}},
      {"heap_limit_mb", {std::nullopt, 0, 0}},
      {"fsi_build_parallelism", {std::nullopt, 6, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = entries.find(c.name);
    ASSERT_NE(it, entries.end());
    EXPECT_EQ(it->second, c.expected);
  }
}

TEST(BridgeTest, LookupOrderIsTemporaryThenStoredThenEnvironmentThenDefault) {
  CleanEnv env;
  struct Case {
    const char* label;
    std::optional<DiagnosticOverride> temporary;
    std::optional<std::uint64_t> stored;
    std::optional<std::string> env_value;
    std::uint64_t expected;
  };
  // Each source is taken away in turn to show which one answers next. A stored 1 is returned
  // although the table's minimum is 10, because ranges are checked when a value is set, not when
  // it is looked up.
  const Case cases[] = {
      {"all four", DiagnosticOverride{10, kNow + 1}, 500, "70", 10},
      {"temporary over environment", DiagnosticOverride{10, kNow + 1}, std::nullopt, "70", 10},
      {"expired temporary, stored", DiagnosticOverride{10, kNow}, 500, "70", 500},
      {"stored over environment", std::nullopt, 500, "70", 500},
      {"stored below the minimum", std::nullopt, 1, "70", 1},
      {"expired temporary, environment", DiagnosticOverride{10, kNow - 1}, std::nullopt, "70", 70},
      {"environment", std::nullopt, std::nullopt, "70", 70},
      {"unparsable environment", std::nullopt, std::nullopt, "7O", 100},
      {"default", std::nullopt, std::nullopt, std::nullopt, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv slow("VELK_REQUEST_LOG_SLOW", c.env_value);
    RuntimeOverrides o;
    if (c.temporary) o.diagnostics["request_log_slow_ms"] = *c.temporary;
    if (c.stored) o.values["request_log_slow_ms"] = *c.stored;
    Bridge bridge;
    bridge.publish(entries_for(o, kNow));
    EXPECT_EQ(bridge.get("request_log_slow_ms", kNow), c.expected);
    // resolve() works the precedence out separately from entries_for(), so both are held to the
    // same expected value.
    EXPECT_EQ(resolve(o, "request_log_slow_ms", kNow).value, c.expected);
  }
}

TEST(BridgeTest, BeforeAnyPublicationLookupsReadTheEnvironmentEachTime) {
  CleanEnv env;
  Bridge bridge;
  EXPECT_EQ(bridge.get("persist_debounce_ms", kNow), 5000u);
  {
    ScopedEnv debounce("VELK_PERSIST_DEBOUNCE_MS", "0");
    // The 0 lies below the table's minimum of 50 and is still returned: environment values are not
    // range-checked.
    EXPECT_EQ(bridge.get("persist_debounce_ms", kNow), 0u);
  }
  EXPECT_EQ(bridge.get("not_a_setting", kNow), 0u);
  EXPECT_FALSE(bridge.entry("persist_debounce_ms"));

  // After a publication the environment is no longer consulted.
  bridge.publish(entries_for({}, kNow));
  // The entry keeps the 5000 that was resolved at publication, so this change stays unseen until
  // the next one.
  ScopedEnv debounce("VELK_PERSIST_DEBOUNCE_MS", "123");
  EXPECT_EQ(bridge.get("persist_debounce_ms", kNow), 5000u);
  EXPECT_EQ(bridge.get("not_a_setting", kNow), 0u);
}

TEST(BridgeTest, TemporaryOverrideEndsAtTheFirstLookupAtOrAfterItsExpiry) {
  CleanEnv env;
  RuntimeOverrides o;
  o.values["request_log_slow_ms"] = 500;
  o.diagnostics["request_log_slow_ms"] = {10, kNow + 60};
  Bridge bridge;
  bridge.publish(entries_for(o, kNow));

  EXPECT_EQ(bridge.get("request_log_slow_ms", kNow), 10u);
  EXPECT_EQ(bridge.get("request_log_slow_ms", kNow + 59), 10u);
  EXPECT_EQ(bridge.entry("request_log_slow_ms"), (BridgeEntry{kNow + 60, 10, 500}));

  // This lookup also rewrites the entry to a plain 500, which is why the earlier time used further
  // down no longer brings the 10 back.
  EXPECT_EQ(bridge.get("request_log_slow_ms", kNow + 60), 500u);
  EXPECT_EQ(bridge.entry("request_log_slow_ms"), (BridgeEntry{std::nullopt, 500, 500}));
  // Once ended it stays ended, even for a lookup with an earlier clock reading.
  EXPECT_EQ(bridge.get("request_log_slow_ms", kNow), 500u);

  // A later publication brings a new temporary override in.
  o.diagnostics["request_log_slow_ms"] = {20, kNow + 200};
  bridge.publish(entries_for(o, kNow + 100));
  EXPECT_EQ(bridge.get("request_log_slow_ms", kNow + 100), 20u);
  EXPECT_EQ(bridge.get("request_log_slow_ms", kNow + 300), 500u);
}

TEST(BridgeTest, AnExpiryNeverOverwritesAFresherPublication) {
  CleanEnv env;
  RuntimeOverrides old_overrides;
  old_overrides.diagnostics["disk_min_mb"] = {20, kNow};
  RuntimeOverrides fresh;
  fresh.diagnostics["disk_min_mb"] = {40, kNow + 1000};
  Bridge bridge;
  // Lookers find the expired entry while publications swap the fresh one in; whichever
  // interleaving occurs, once the last publication is done its entry must be what stands.
  for (int round = 0; round < 1000; ++round) {
    // Published as of kNow - 1, while the override expiring at kNow is still in force. As of kNow,
    // entries_for() would already have dropped it and no lookup would reach the expiry path.
    bridge.publish(entries_for(old_overrides, kNow - 1));
    std::atomic<bool> go = false;
    std::vector<std::thread> lookers;
    for (int i = 0; i < 3; ++i) {
      lookers.emplace_back([&] {
        while (!go.load()) {
        }
        for (int k = 0; k < 50; ++k) {
          // At kNow + 1 the old entry has expired and yields its fallback 500, while the fresh one
          // yields 40. The 20 must not appear.
          const std::uint64_t v = bridge.get("disk_min_mb", kNow + 1);
          EXPECT_TRUE(v == 500 || v == 40) << v;
        }
      });
    }
    go.store(true);
    bridge.publish(entries_for(fresh, kNow));
    for (std::thread& t : lookers) t.join();
    ASSERT_EQ(bridge.entry("disk_min_mb"), (BridgeEntry{kNow + 1000, 40, 500}));
  }
}

class BridgeStoreTest : public ::testing::Test {
 protected:
  CleanEnv env_;
  test_support::TempDir temp_;
  stdfs::path dir_ = temp_.path();
};

TEST_F(BridgeStoreTest, SyncFromStorePublishesTheLoadedFileIntoTheProcessBridge) {
  {
    std::ofstream out(dir_ / "kernel-runtime-config.json", std::ios::binary);
    // The first expiry is the largest int64, so it lies ahead of any real clock reading; the
    // second is one second after the Unix epoch.
    out << R"({"values": {"persist_debounce_ms": 10, "custom": 3},
               "diagnostics": {"request_log_slow_ms": [11, 9223372036854775807],
                               "heap_limit_mb": [12, 1]}})";
  }
  // This variable feeds two settings, max_active_full_indices and fsi_build_parallelism, so both
  // are expected to be 5 below.
  ScopedEnv ttl("VELK_MAX_ACTIVE_FULL_INDICES", "5");
  std::shared_ptr<RuntimeStore> store = open_store(dir_);
  {
    rt::Runtime runtime(2, 4);
    runtime.run(sync_from_store(store));
  }
  EXPECT_EQ(get("persist_debounce_ms"), 10u);  // below its min, still used
  EXPECT_EQ(get("request_log_slow_ms"), 11u);
  EXPECT_EQ(get("heap_limit_mb"), 0u);  // its temporary override expired long ago
  EXPECT_EQ(get("max_active_full_indices"), 5u);
  EXPECT_EQ(get("fsi_build_parallelism"), 5u);
  EXPECT_EQ(get("custom"), 0u);
  EXPECT_FALSE(runtime_bridge().entry("custom"));
}

}  // namespace
}  // namespace velk::runtimecfg::bridge
