#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "maintenance/checkpoint.hpp"
#include "maintenance/disk_check.hpp"
#include "maintenance/eviction.hpp"
#include "maintenance/fsi.hpp"
#include "maintenance/persist.hpp"
#include "maintenance/testing.hpp"
#include "maintenance/wal_cleanup.hpp"
#include "tenant/registry.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;
using test_support::ScopedEnv;
using testing::BackgroundTest;

// Far longer than a load of an empty core or a lock of an idle one takes, even under the
// sanitizers on a loaded machine; the core stays held all that time.
constexpr std::chrono::milliseconds kProbeDeadline{5'000};

Result<std::uint64_t> plenty_of_space(const std::filesystem::path&) {
  return std::uint64_t{1} << 40;
}
std::uint64_t small_working_set() { return 1; }

asio::awaitable<void> persist_pass(std::shared_ptr<app::AppState> state) {
  co_await persist_debounce_pass(std::move(state), std::make_shared<PersistClaims>());
}
asio::awaitable<void> checkpoint_once(std::shared_ptr<app::AppState> state) {
  std::vector<CheckpointBatch> batches = co_await checkpoint_pass(std::move(state), 1'000, 60);
  (void)batches;
}
asio::awaitable<void> disk_check_once(std::shared_ptr<app::AppState> state) {
  co_await disk_check_pass(std::move(state), &plenty_of_space);
}
asio::awaitable<void> wal_cleanup_once(std::shared_ptr<app::AppState> state) {
  const std::uint64_t deleted = co_await wal_cleanup_pass(std::move(state), 1'000);
  (void)deleted;
}
asio::awaitable<void> fsi_flush_once(std::shared_ptr<app::AppState> state) {
  const std::uint64_t appended = co_await fsi_flush_pass(std::move(state));
  (void)appended;
}
asio::awaitable<void> fsi_compact_once(std::shared_ptr<app::AppState> state) {
  const std::uint64_t compacted = co_await fsi_log_compact_pass(std::move(state), 0);
  (void)compacted;
}
asio::awaitable<void> full_index_eviction_once(std::shared_ptr<app::AppState> state) {
  const std::uint64_t evicted = co_await full_index_eviction_pass(std::move(state));
  (void)evicted;
}
asio::awaitable<void> eviction_once(std::shared_ptr<app::AppState> state) {
  const std::uint64_t evicted = co_await tenant_eviction_pass(std::move(state));
  (void)evicted;
}
asio::awaitable<void> heap_watchdog_once(std::shared_ptr<app::AppState> state) {
  const HeapGauges gauges = co_await heap_watchdog_pass(std::move(state), &small_working_set);
  (void)gauges;
}

using Pass = asio::awaitable<void> (*)(std::shared_ptr<app::AppState>);

asio::awaitable<void> flagged(Pass pass, std::shared_ptr<app::AppState> state,
                              std::atomic<bool>* done) {
  co_await pass(std::move(state));
  done->store(true);
}

asio::awaitable<void> load(tenant::RegistryHandle tenants, std::string id,
                           std::atomic<bool>* done) {
  Result<tenant::CoreHandle> loaded = co_await tenant::get_or_load_core(std::move(tenants), id);
  EXPECT_TRUE(loaded) << loaded.error().text;
  done->store(true);
}

// The locking of an append: the live core resolved through the registry, then its write lock.
asio::awaitable<void> append(tenant::RegistryHandle tenants, std::string id,
                             std::atomic<bool>* done) {
  Result<tenant::WritableCore> writable = co_await tenant::lock_live_core(std::move(tenants), id);
  EXPECT_TRUE(writable) << writable.error().text;
  if (writable) writable->core->state.total_messages_on_disk += 1;
  done->store(true);
}

// Yields until `done()` holds or `deadline` has passed; whether it held. The predicate may
// capture only what has no destructor (see rt::testing::wait_until).
template <class Pred>
asio::awaitable<bool> within(Pred done, std::chrono::milliseconds deadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) co_return false;
    co_await rt::testing::yield();
  }
  co_return true;
}

// Holds `busy` under its write lock while `pass` runs, and, once the pass has reached that core,
// loads "other" and then, while the load may still wait for the registry, locks "third" as an
// append does. Both must end while the busy core is still held.
asio::awaitable<void> hold_and_probe(std::shared_ptr<app::AppState> state, tenant::CoreHandle busy,
                                     Pass pass) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::atomic<bool> pass_done{false};
  std::atomic<bool> loaded{false};
  std::atomic<bool> appended{false};
  tenant::Registry& registry = *state->tenants;
  tenant::CoreLock& busy_lock = *busy;
  {
    tenant::CoreLock::WriteGuard held = co_await busy->write();
    rt::spawn(executor, flagged(pass, state, &pass_done));
    co_await rt::testing::wait_until(
        [&busy_lock, &pass_done] { return pass_done || busy_lock.waiting() > 0; });

    rt::spawn(executor, load(state->tenants, "other", &loaded));
    const bool load_queued = co_await within(
        [&registry, &loaded] { return loaded || registry.waiting() > 0; }, kProbeDeadline);
    (void)load_queued;
    rt::spawn(executor, append(state->tenants, "third", &appended));
    const bool load_done = co_await within([&loaded] { return loaded.load(); }, kProbeDeadline);
    const bool append_done =
        co_await within([&appended] { return appended.load(); }, kProbeDeadline);
    EXPECT_TRUE(load_done) << "a load of another core waited for the busy core";
    EXPECT_TRUE(append_done) << "an append to a third core waited for the busy core";
  }
  co_await rt::testing::wait_until(
      [&pass_done, &loaded, &appended] { return pass_done && loaded && appended; });
}

class BusyCoreTest : public BackgroundTest {
 public:
  // Above the cap, so that the eviction passes go as far as choosing cores.
  ScopedEnv cap_{"VELK_MAX_ACTIVE_TENANTS", "1"};
};

TEST_F(BusyCoreTest, ACoreHeldUnderItsWriteLockDelaysNeitherALoadNorAnAppendWhileATaskRuns) {
  struct Case {
    const char* name;
    Pass pass;
  };
  const Case cases[] = {
      {"persist", &persist_pass},
      {"checkpoint", &checkpoint_once},
      {"disk check", &disk_check_once},
      {"wal cleanup", &wal_cleanup_once},
      {"full-index log flush", &fsi_flush_once},
      {"full-index log compaction", &fsi_compact_once},
      {"full-index eviction", &full_index_eviction_once},
      {"core eviction", &eviction_once},
      {"heap watchdog", &heap_watchdog_once},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = app::AppState::create(dir_.path() / ("data" + std::to_string(round++)));
    tenant::CoreHandle busy = add_core("busy");
    add_core("third");
    run(hold_and_probe(state_, busy, c.pass));
  }
}

}  // namespace
}  // namespace velk::maintenance
