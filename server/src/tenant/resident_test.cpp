/*
 * Checks which handle resident_or_load returns, whether its result holds the registry's read lock,
 * and what a failed load leaves behind. Both tests build a registry on a temporary directory with
 * load_or_refuse as its loader and run a coroutine against it. The lock is observed from outside
 * through try_write, which yields no guard while a reader is in.
 */
#include "tenant/resident.hpp"

#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "rt/testing.hpp"
#include "tenant/registry.hpp"
#include "tenant/testing.hpp"

namespace velk::tenant {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;

using testing::TempDir;

// Loads every id as an empty core, except "broken", whose load fails.
asio::awaitable<Result<CoreHandle>> load_or_refuse(stdfs::path data_dir, std::string core_id) {
  if (core_id == "broken") co_return fail("load failed for {}", core_id);
  co_return make_core_handle(Core(data_dir, std::move(core_id)));
}

TEST(ResidentOrLoadTest, OnlyAResidentCoreAskedToKeepTheRegistryHoldsItsReadLock) {
  struct Case {
    const char* name;
    bool resident;  // loaded before the call
    RegistryHold hold;
    bool registry_held;
  };
  const Case cases[] = {
      {"resident, kept", true, RegistryHold::kKeep, true},
      {"resident, released", true, RegistryHold::kRelease, false},
      {"loaded, kept: nothing to keep it for", false, RegistryHold::kKeep, false},
      {"loaded, released", false, RegistryHold::kRelease, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const RegistryHandle registry = make_registry(dir.path(), &load_or_refuse);
    // The registry and the case go in as parameters, which the coroutine's frame holds itself;
    // captures would belong to the closure object instead.
    rt::testing::run([](RegistryHandle registry, const Case* c) -> asio::awaitable<void> {
      CoreHandle before;
      if (c->resident) {
        Result<CoreHandle> loaded = co_await get_or_load_core(registry, "team_01");
        VELK_CO_ASSERT_OK(loaded);
        before = *loaded;
      }
      {
        // This inner scope ends the result's life before the next try_write, so that check sees
        // the lock after the result is destroyed.
        Result<ResidentCore> found = co_await resident_or_load(registry, "team_01", c->hold);
        VELK_CO_ASSERT_OK(found);
        VELK_CO_ASSERT_TRUE(found->handle != nullptr);
        // Equal handles show that the call returned the resident core and did not load a second
        // one.
        if (before) {
          EXPECT_EQ(found->handle, before);
        }
        EXPECT_EQ(found->registry.has_value(), c->registry_held);
        // A held read lock keeps every writer (an eviction among them) out.
        EXPECT_EQ(registry->try_write().has_value(), !c->registry_held);
      }
      EXPECT_TRUE(registry->try_write().has_value()) << "the result released the registry";
      Registry::ReadGuard guard = co_await registry->read();
      EXPECT_NE(find_resident_core(*guard, "team_01"), nullptr);
    }(registry, &c));
  }
}

TEST(ResidentOrLoadTest, ALoadFailureIsTheResultWithItsTextAndLeavesNoLockHeld) {
  TempDir dir;
  const RegistryHandle registry = make_registry(dir.path(), &load_or_refuse);
  rt::testing::run([](RegistryHandle registry) -> asio::awaitable<void> {
    // load_or_refuse would accept "Not-An-Id", so that failure has to arise before the loader
    // runs; its exact text is left open.
    for (const char* id : {"broken", "Not-An-Id"}) {
      SCOPED_TRACE(id);
      Result<ResidentCore> found = co_await resident_or_load(registry, id, RegistryHold::kKeep);
      VELK_CO_ASSERT_TRUE(!found);
      if (std::string(id) == "broken") {
        EXPECT_EQ(found.error().text, "load failed for broken");
      }
      EXPECT_FALSE(found.error().text.empty());
      EXPECT_TRUE(registry->try_write().has_value());
    }
  }(registry));
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
