/*
 * Drives the core registry, the on-disk listing and the deletion of a core against temporary
 * directories. Registry cases resolve ids through a stub loader that counts its calls and can be
 * held or made to fail, so the number of loads and the handles returned show which path a request
 * took. Deletion cases construct a core directly, lay out its files, run the deletion and compare
 * what is left on disk, including files reached only through symbolic links. Work runs as
 * coroutines that hold raw pointers into the test's frame, so a case waits for its spawned tasks
 * before it returns.
 */
#include "tenant/registry.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "search/window/index.hpp"
#include "tenant/core_removal.hpp"
#include "tenant/evict.hpp"
#include "tenant/testing.hpp"
#include "tenant/window.hpp"
#include "wal/buffer.hpp"

// Designated initializers below name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velk::tenant {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using testing::eventually;
using testing::TempDir;

// Creates missing parent directories first, so a case can name a deep path in one call. An
// existing file is truncated, and the temporary stream closes at the end of its statement, so the
// bytes can be read back as soon as this returns.
void write_file(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// shows that the file exists.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file below `root`, as paths relative to it.
std::set<std::string> files_below(const stdfs::path& root) {
  // The iterator does not descend into symbolic links, and since is_directory() does follow them,
  // a link to a directory is left out of the result. A missing `root` throws, so expecting an
  // empty set also requires that the directory itself is still there.
  std::set<std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(stdfs::relative(entry.path(), root).string());
  }
  return files;
}

// The stand-in loader: counts loads, lets other tasks run while "reading the disk" (so that
// concurrent requests pile up behind the load lock), and fails while `fail_loads` is set. A core
// whose id starts with "slow" stays "on the disk" while `gate_open` is clear: such a load keeps
// running until the test opens the gate.
struct LoaderProbe {
  // Counted on entry to the loader, so a load that later fails is included.
  std::atomic<int> loads{0};
  // How many "slow" loads are parked right now rather than how many ever were: a load leaves the
  // count once the gate lets it through.
  std::atomic<int> at_gate{0};
  std::atomic<bool> gate_open{true};
  std::atomic<bool> fail_loads{false};
  std::atomic<int> yields{20};
};
// The loader has no parameter for the fixture, so it finds the counters here. The fixture sets the
// pointer in its constructor and clears it in its destructor, hence a load must not outlive its
// test.
LoaderProbe* probe = nullptr;

// The failure flag is read last, after the yields and the gate, so a test may still decide the
// outcome of a load that is already running. The id is moved into the core only on the success
// path, after its last other use.
asio::awaitable<Result<CoreHandle>> stub_load(stdfs::path data_dir, std::string core_id) {
  probe->loads.fetch_add(1);
  for (int i = 0; i < probe->yields.load(); ++i) co_await rt::testing::yield();
  if (core_id.starts_with("slow")) {
    probe->at_gate.fetch_add(1);
    co_await rt::testing::wait_until([] { return probe->gate_open.load(); });
    probe->at_gate.fetch_sub(1);
  }
  if (probe->fail_loads.load()) co_return fail("load failed for {}", core_id);
  co_return make_core_handle(Core(data_dir, std::move(core_id)));
}

// get_or_load_core(registry, id) as a task of its own, publishing its handle and then `done`.
void spawn_get_or_load(asio::any_io_executor executor, RegistryHandle registry, std::string id,
                       CoreHandle* out, std::atomic<int>* done) {
  // The lambda captures nothing and takes its values as parameters, because parameters are copied
  // into the coroutine frame while captures would die with the temporary closure. `out` and `done`
  // stay raw pointers, so the caller must keep both alive until the count has gone up.
  rt::spawn(executor,
            [](RegistryHandle registry, std::string id, CoreHandle* out,
               std::atomic<int>* done) -> asio::awaitable<void> {
              Result<CoreHandle> handle = co_await get_or_load_core(registry, std::move(id));
              // The handle is stored before the counter is raised, so whoever sees the new count
              // may read `*out`. A failed request leaves `*out` as it was, which is null in these
              // tests, and still counts as done.
              if (handle) *out = *handle;
              done->fetch_add(1);
            }(std::move(registry), std::move(id), out, done));
}

class RegistryTest : public ::testing::Test {
 public:
  RegistryTest() { probe = &probe_; }
  ~RegistryTest() override { probe = nullptr; }

  // With the default of one thread, tasks interleave only where they suspend, which is why some
  // cases can share a plain bool between tasks. Cases that pass 4 use atomics for what their tasks
  // share.
  void run(asio::awaitable<void> body, std::size_t threads = 1) {
    rt::testing::run(std::move(body), threads, 2);
  }

  LoaderProbe probe_;
  TempDir dir_;
  // Must stay declared after dir_, since members are initialised in declaration order and this
  // initializer reads dir_.path().
  RegistryHandle registry_ = make_registry(dir_.path(), &stub_load);
};

// The stub's twenty yields keep the first load running while the other requests arrive. Those wait
// for the id's load lock, look the id up again once they hold it, and find the inserted core
// instead of loading a second one.
TEST_F(RegistryTest, FiftyConcurrentGetOrLoadsRunOneLoadAndReturnOneHandle) {
  run(
      [](RegistryTest* t) -> asio::awaitable<void> {
        constexpr int kRequests = 50;
        // Sized up front and never grown, so the pointer each task gets to its own slot stays
        // valid and no two tasks write the same element.
        std::vector<CoreHandle> handles(kRequests);
        std::atomic<int> done{0};
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < kRequests; ++i) {
          rt::spawn(executor,
                    [](RegistryHandle registry, CoreHandle* out,
                       std::atomic<int>* finished) -> asio::awaitable<void> {
                      Result<CoreHandle> handle = co_await get_or_load_core(registry, "team_01");
                      if (handle) *out = *handle;
                      finished->fetch_add(1);
                    }(t->registry_, &handles[i], &done));
        }
        // Needed for lifetime as much as for the result: the tasks write into `handles` and
        // `done`, which live in this coroutine's frame.
        co_await rt::testing::wait_until([&done] { return done.load() == kRequests; });

        EXPECT_EQ(t->probe_.loads.load(), 1);
        VELK_CO_ASSERT_TRUE(handles[0] != nullptr);
        for (const CoreHandle& handle : handles) EXPECT_EQ(handle.get(), handles[0].get());
        Registry::ReadGuard reg = co_await t->registry_->read();
        VELK_CO_ASSERT_TRUE(reg->cores.size() == 1u);
        EXPECT_EQ(reg->cores.at("team_01").get(), handles[0].get());
      }(this),
      4);
}

TEST_F(RegistryTest, ALoadInProgressDelaysNoRequestForAResidentCore) {
  run([](RegistryTest* t) -> asio::awaitable<void> {
    // Loaded before the gate is closed, so the requests for this id further down need only a
    // lookup.
    Result<CoreHandle> resident = co_await get_or_load_core(t->registry_, "team_01");
    VELK_CO_ASSERT_OK(resident);
    auto executor = co_await asio::this_coro::executor;

    // A long load runs, and a request for a second cold core arrives behind it: neither may hold
    // back a request for the resident core.
    t->probe_.gate_open = false;
    CoreHandle big;
    CoreHandle second;
    std::atomic<int> cold_done{0};
    spawn_get_or_load(executor, t->registry_, "slow_big", &big, &cold_done);
    // The answer of the wait is kept and checked, so a load that does not reach the gate shows up
    // as a failed assertion here.
    const bool big_loading = co_await eventually([t] { return t->probe_.at_gate.load() == 1; });
    VELK_CO_ASSERT_TRUE(big_loading);
    spawn_get_or_load(executor, t->registry_, "slow_two", &second, &cold_done);
    // As far as the second cold request gets: its own load, or (when a load holds the registry)
    // the queue of the registry lock.
    const bool second_parked = co_await eventually(
        [t] { return t->probe_.at_gate.load() == 2 || t->registry_->waiting() > 0; });
    VELK_CO_ASSERT_TRUE(second_parked);

    CoreHandle looked_up;
    std::atomic<int> resident_done{0};
    spawn_get_or_load(executor, t->registry_, "team_01", &looked_up, &resident_done);
    // A writer runs beside the plain lookup, because it goes one step further and takes the core's
    // own write lock after resolving the id.
    rt::spawn(executor,
              [](RegistryHandle registry, std::atomic<int>* done) -> asio::awaitable<void> {
                Result<WritableCore> writable = co_await lock_live_core(registry, "team_01");
                if (writable) writable->core->state.total_messages_on_disk = 3;
                done->fetch_add(1);
              }(t->registry_, &resident_done));
    const bool served = co_await eventually([&resident_done] { return resident_done.load() == 2; });
    // Read before the gate opens. Afterwards both cold loads may finish, and the number would no
    // longer show that they were still running when the resident core was served.
    const int cold_finished = cold_done.load();
    // The gate is opened and all four tasks are awaited before anything is checked, since the
    // tasks point at locals of this frame and the slow loads cannot end while the gate is shut.
    t->probe_.gate_open = true;
    co_await rt::testing::wait_until(
        [&] { return cold_done.load() == 2 && resident_done.load() == 2; });

    EXPECT_TRUE(served) << "the resident core's requests waited for the cold loads";
    EXPECT_EQ(cold_finished, 0) << "the resident core was served while both loads still ran";
    EXPECT_EQ(looked_up, *resident);
    CoreLock::ReadGuard core = co_await (*resident)->read();
    // Read through the handle from the first resolution, so the 3 written by the spawned writer
    // proves that it locked this same core and not a second copy.
    EXPECT_EQ(core->state.total_messages_on_disk, 3u);
    EXPECT_NE(big, nullptr);
    EXPECT_NE(second, nullptr);
    // One load each for team_01, slow_big and slow_two; the two later requests for team_01 add
    // none.
    EXPECT_EQ(t->probe_.loads.load(), 3);
  }(this));
}

TEST_F(RegistryTest, ConcurrentRequestsForOneIdShareOneLoadThatHoldsNoRegistryLock) {
  run(
      [](RegistryTest* t) -> asio::awaitable<void> {
        constexpr int kRequests = 20;
        t->probe_.gate_open = false;
        std::vector<CoreHandle> handles(kRequests);
        std::atomic<int> done{0};
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < kRequests; ++i) {
          spawn_get_or_load(executor, t->registry_, "slow_one", &handles[i], &done);
        }
        // Exactly one load may be at the gate although twenty requests were spawned. The others
        // are to wait for the id's load lock and not enter the loader.
        const bool loading = co_await eventually([t] { return t->probe_.at_gate.load() == 1; });
        VELK_CO_ASSERT_TRUE(loading);
        {
          // The load holds only the id's load lock: the registry is free, and a caller holding
          // it is refused rather than made to wait for the load.
          std::optional<Registry::WriteGuard> reg = t->registry_->try_write();
          // try_write does not queue, so an empty result would mean that somebody holds the
          // registry while the load is parked.
          VELK_CO_ASSERT_TRUE(reg.has_value());
          // This caller keeps the registry locked, and the parked load needs that lock to insert
          // its core. Waiting for the load here would leave each side waiting for the other, hence
          // the immediate refusal.
          Result<CoreHandle> refused = co_await load_core_locked(**reg, "slow_one");
          VELK_CO_ASSERT_TRUE(!(refused));
          EXPECT_EQ(refused.error().text,
                    "load_core_locked slow_one: the core is being loaded by another request, "
                    "retry");
        }
        // The registry guard has gone out of scope by now. The load needs the registry write lock
        // to insert its core, so waiting below with the guard still held would never end.
        t->probe_.gate_open = true;
        co_await rt::testing::wait_until([&done] { return done.load() == kRequests; });

        EXPECT_EQ(t->probe_.loads.load(), 1);
        VELK_CO_ASSERT_TRUE(handles[0] != nullptr);
        for (const CoreHandle& handle : handles) EXPECT_EQ(handle.get(), handles[0].get());
        Registry::ReadGuard reg = co_await t->registry_->read();
        EXPECT_EQ(reg->cores.at("slow_one"), handles[0]);
      }(this),
      4);
}

TEST_F(RegistryTest, GetOrLoadDuringEvictionLeavesOneLiveCore) {
  run([](RegistryTest* t) -> asio::awaitable<void> {
    Result<CoreHandle> first = co_await get_or_load_core(t->registry_, "team_01");
    VELK_CO_ASSERT_TRUE(first);
    // Keeping this handle alive also keeps the first core's address in use, so the later
    // inequality check cannot be misled by a new core allocated in the same place.
    const CoreHandle old = *first;

    // Eviction holds the registry write lock while it marks the core; a request arriving
    // meanwhile must end up with a fresh core, not the evicted one.
    CoreHandle during;
    bool finished = false;
    {
      // Taken before the request is spawned, so the request has to queue for the registry and
      // cannot look at the core before it has been marked.
      Registry::WriteGuard reg = co_await t->registry_->write();
      auto executor = co_await asio::this_coro::executor;
      rt::spawn(executor,
                [](RegistryHandle registry, CoreHandle* out, bool* flag) -> asio::awaitable<void> {
                  Result<CoreHandle> handle = co_await get_or_load_core(registry, "team_01");
                  if (handle) *out = *handle;
                  *flag = true;
                }(t->registry_, &during, &finished));
      // Gives the spawned request a turn to run up to the registry lock before the core is marked.
      co_await rt::testing::yield();
      // The core is locked while the registry lock is held, which is the permitted order: registry
      // first, then one core.
      CoreLock::WriteGuard core = co_await old->write();
      // Only the flag is set and the handle stays in `cores`. The request therefore finds an entry
      // for the id and has to reject it by its flag, which is a different path from finding no
      // entry.
      core->writes.evicted = true;
    }
    co_await rt::testing::wait_until([&finished] { return finished; });

    VELK_CO_ASSERT_TRUE(during != nullptr);
    EXPECT_NE(during, old);
    // The first resolution and the one that replaced the evicted core make two loads.
    EXPECT_EQ(t->probe_.loads.load(), 2);
    Registry::ReadGuard reg = co_await t->registry_->read();
    EXPECT_EQ(reg->cores.at("team_01"), during) << "the stale handle is replaced";
    CoreLock::ReadGuard fresh = co_await during->read();
    EXPECT_FALSE(fresh->writes.evicted);
  }(this));
}

// A writer holds its core's lock while it places a message; finding the core for the next
// request reads the residency flag alone and does not queue behind that writer.
TEST_F(RegistryTest, FindingAResidentCoreDoesNotWaitForItsWriter) {
  run([](RegistryTest* t) -> asio::awaitable<void> {
    Result<CoreHandle> first = co_await get_or_load_core(t->registry_, "team_01");
    VELK_CO_ASSERT_TRUE(first);
    const CoreHandle resident = *first;
    // Held until the end of the test. If the lookup needed the core's lock, even for reading, the
    // wait below would never finish.
    CoreLock::WriteGuard writing = co_await resident->write();
    CoreHandle found;
    bool finished = false;
    auto executor = co_await asio::this_coro::executor;
    rt::spawn(executor,
              [](RegistryHandle registry, CoreHandle* out, bool* flag) -> asio::awaitable<void> {
                Result<CoreHandle> handle = co_await get_or_load_core(registry, "team_01");
                if (handle) *out = *handle;
                *flag = true;
              }(t->registry_, &found, &finished));
    co_await rt::testing::wait_until([&finished] { return finished; });
    EXPECT_EQ(found, resident);
    EXPECT_EQ(t->probe_.loads.load(), 1);
  }(this));
}

TEST_F(RegistryTest, WriterHoldingAnEvictedCoreResolvesTheIdAgain) {
  run([](RegistryTest* t) -> asio::awaitable<void> {
    Result<CoreHandle> first = co_await get_or_load_core(t->registry_, "team_01");
    VELK_CO_ASSERT_TRUE(first);
    const CoreHandle old = *first;
    {
      // The registry lock covers only the removal. It has to be released before relock_live_core
      // runs, because resolving the id again takes the registry for its lookup and its insertion.
      Registry::WriteGuard reg = co_await t->registry_->write();
      co_await unregister_core(*reg, "team_01");
      EXPECT_THAT(reg->cores, IsEmpty());
    }

    CoreHandle fresh;
    {
      // `old` is flagged evicted, so its lock is not handed out; the id is resolved afresh and the
      // write lock belongs to the newly loaded core.
      Result<WritableCore> writable = co_await relock_live_core(t->registry_, "team_01", old);
      VELK_CO_ASSERT_TRUE(writable);
      EXPECT_NE(writable->handle, old);
      EXPECT_FALSE(writable->core->writes.evicted);
      writable->core->state.total_messages_on_disk = 7;
      // The handle is copied out so that `writable` can end with this block. Its write lock must
      // be gone before lock_live_core asks for the same core further down, otherwise that call
      // would wait for this very coroutine.
      fresh = writable->handle;
    }

    {
      CoreLock::ReadGuard stale = co_await old->read();
      EXPECT_TRUE(stale->writes.evicted);
      EXPECT_EQ(stale->state.total_messages_on_disk, 0u) << "the evicted core is never changed";
    }
    Result<WritableCore> again = co_await lock_live_core(t->registry_, "team_01");
    VELK_CO_ASSERT_TRUE(again);
    EXPECT_EQ(again->handle, fresh);
    // The initial load and the reload after the eviction count; the last lock_live_core found the
    // fresh core resident.
    EXPECT_EQ(t->probe_.loads.load(), 2);
  }(this));
}

TEST_F(RegistryTest, FailedLoadReturnsItsTextAndTheNextRequestLoadsAgain) {
  run([](RegistryTest* t) -> asio::awaitable<void> {
    t->probe_.fail_loads = true;
    Result<CoreHandle> failed = co_await get_or_load_core(t->registry_, "team_01");
    VELK_CO_ASSERT_TRUE(!(failed));
    EXPECT_EQ(failed.error().text, "load failed for team_01");
    {
      Registry::ReadGuard reg = co_await t->registry_->read();
      EXPECT_THAT(reg->cores, IsEmpty());
      // A failed load inserts no core but leaves the id's load lock in the table, where the next
      // request picks it up again.
      EXPECT_TRUE(reg->load_locks->contains("team_01"));
    }
    t->probe_.fail_loads = false;
    Result<CoreHandle> loaded = co_await get_or_load_core(t->registry_, "team_01");
    EXPECT_TRUE(loaded);
    // The failing attempt counts as well, since the stub counts on entry: one failed load plus one
    // successful load gives 2.
    EXPECT_EQ(t->probe_.loads.load(), 2);
  }(this));
}

TEST_F(RegistryTest, InvalidIdFailsBeforeAnyLockIsTaken) {
  run([](RegistryTest* t) -> asio::awaitable<void> {
    // With the registry write-locked, a request that took any registry lock would never return.
    Registry::WriteGuard reg = co_await t->registry_->write();
    // The capital T alone breaks the pattern; ids are refused as they stand and not converted to
    // lower case.
    Result<CoreHandle> refused = co_await get_or_load_core(t->registry_, "Team_01");
    VELK_CO_ASSERT_TRUE(!(refused));
    EXPECT_EQ(refused.error().text,
              "Invalid tenant ID: Team_01. Must match /^[a-z0-9][0-9a-z_]{4,32}$/");
    // An empty id has a text of its own instead of the pattern message.
    Result<CoreHandle> empty = co_await get_or_load_core(t->registry_, "");
    VELK_CO_ASSERT_TRUE(!(empty));
    EXPECT_EQ(empty.error().text, "Tenant ID required");
    EXPECT_EQ(t->probe_.loads.load(), 0);
  }(this));
}

TEST_F(RegistryTest, LoadCoreLockedLoadsOnceAndAnswersResidentCores) {
  run([](RegistryTest* t) -> asio::awaitable<void> {
    // Held through all the calls below. load_core_locked works on the caller's locked registry and
    // takes no registry lock itself, which would otherwise wait for this guard.
    Registry::WriteGuard reg = co_await t->registry_->write();
    Result<CoreHandle> loaded = co_await load_core_locked(*reg, "team_01");
    VELK_CO_ASSERT_TRUE(loaded);
    // Answered from `cores`, where the first call inserted its core: the handle is the same and
    // the load count stays at 1.
    Result<CoreHandle> again = co_await load_core_locked(*reg, "team_01");
    VELK_CO_ASSERT_TRUE(again);
    EXPECT_EQ(*again, *loaded);
    EXPECT_EQ(reg->cores.at("team_01"), *loaded);
    EXPECT_EQ(t->probe_.loads.load(), 1);
    Result<CoreHandle> invalid = co_await load_core_locked(*reg, "x");
    VELK_CO_ASSERT_TRUE(!(invalid));
    EXPECT_EQ(invalid.error().text, "Invalid tenant ID: x. Must match /^[a-z0-9][0-9a-z_]{4,32}$/");
  }(this));
}

TEST_F(RegistryTest, LoadCoreLockedNeverWaitsForALoadInProgress) {
  run([](RegistryTest* t) -> asio::awaitable<void> {
    LoadLockHandle lock;
    {
      Registry::ReadGuard reg = co_await t->registry_->read();
      // The first get for an id creates its lock. The handle is kept outside the block so that the
      // lock can be awaited after the registry guard is released, as a load lock must not be
      // waited for with the registry held.
      lock = reg->load_locks->get("team_01");
    }
    // Another request is loading: it holds the id's load lock and next needs the registry.
    LoadLock::Guard loading = co_await lock->lock();
    // Load lock first and registry second is the documented order, so holding both here is
    // allowed. load_core_locked arrives from the other side, with the registry held, and may
    // therefore only try the load lock.
    Registry::WriteGuard reg = co_await t->registry_->write();
    Result<CoreHandle> refused = co_await load_core_locked(*reg, "team_01");
    VELK_CO_ASSERT_TRUE(!(refused));
    EXPECT_EQ(refused.error().text,
              "load_core_locked team_01: the core is being loaded by another request, retry");
    EXPECT_THAT(reg->cores, IsEmpty());
    // The refusal comes before the loader is called, so nothing was read and nothing inserted.
    EXPECT_EQ(t->probe_.loads.load(), 0);
  }(this));
}

TEST_F(RegistryTest, LoadLockIsForgottenOnlyWhenNobodyElseHoldsIt) {
  LoadLocks locks;
  LoadLockHandle held = locks.get("team_01");
  // The second handle is a temporary that is gone after this statement, which leaves `held` as the
  // only one outside the table.
  EXPECT_EQ(locks.get("team_01"), held) << "one lock per id";
  // While `held` exists, forgetting is refused. Dropping the entry now would let the next get
  // create a second lock for the id, and two loads of one core could then run side by side.
  EXPECT_FALSE(locks.forget("team_01"));
  EXPECT_EQ(locks.size(), 1u);
  held.reset();
  // With `held` reset, the table is the sole owner and the entry goes, taking the size from 1 to
  // 0. The repeated call below returns false because there is no entry left to remove.
  EXPECT_TRUE(locks.forget("team_01"));
  EXPECT_EQ(locks.size(), 0u);
  EXPECT_FALSE(locks.forget("team_01"));
}

class ListCoreIdsTest : public RegistryTest {};

TEST_F(ListCoreIdsTest, MissingTenantsDirectoryListsNothing) {
  run([](RegistryTest* t) -> asio::awaitable<void> {
    // The temporary directory itself exists but has no "tenants" below it, which counts as a data
    // directory without cores and not as an error.
    Result<std::vector<std::string>> ids = co_await list_core_ids(t->dir_.path());
    VELK_CO_ASSERT_TRUE(ids);
    EXPECT_THAT(*ids, IsEmpty());
  }(this));
}

TEST_F(ListCoreIdsTest, ListsValidCoreDirectoriesInByteOrder) {
  const stdfs::path tenants = dir_.path() / "tenants";
  // Created out of order, so the ascending result has to come from the listing. In byte order
  // digits sort before lower-case letters, which puts "0abc" ahead of "alpha_1".
  for (const char* name : {"zeta_9", "alpha_1", "Bad", "default", "x", "0abc"}) {
    stdfs::create_directories(tenants / name);
  }
  // This name and "link_1" below are well-formed ids, so only the type of the entry keeps them
  // out: one is a regular file, the other a link to a real core directory.
  write_file(tenants / "beta_2", "not a directory");
  stdfs::create_directory_symlink(tenants / "alpha_1", tenants / "link_1");
  run([](RegistryTest* t) -> asio::awaitable<void> {
    Result<std::vector<std::string>> ids = co_await list_core_ids(t->dir_.path());
    VELK_CO_ASSERT_TRUE(ids);
    EXPECT_THAT(*ids, ElementsAre("0abc", "alpha_1", "default", "zeta_9"));
  }(this));
}

class DeleteCoreTest : public RegistryTest {
 public:
  // A core directory holding every kind of file a core has, plus leftovers of interrupted writes.
  void lay_out_core(const CorePaths& paths, bool with_state) {
    // Without this file there is no state to archive, which is what the cases that pass false are
    // about.
    if (with_state) write_file(paths.root / "state.json", "{\"former\":true}");
    // "notes.txt" is the odd one out: it is not a file of the core and has to survive a deletion,
    // while the data files and the ".tmp" leftovers beside it have to go.
    for (const char* name :
         {"messages.jsonl", "index.json", "full-index.json", "full-index-log.jsonl", "agents.json",
          "state.a1b2c3.tmp", "agents.d4e5f6.tmp", "messages.0a0b0c.tmp", "notes.txt"}) {
      write_file(paths.root / name, name);
    }
    write_file(paths.twigs / "twig_000000.jsonl", "{\"entryHash\":\"h0\"}\n");
    write_file(paths.twigs / "twig_000001.jsonl", "{\"entryHash\":\"h1\"}\n");
    write_file(paths.twigs / "twig_000002.jsonl.9f9f9f.tmp", "{\"entryHash\":\"h2\"}\n");
    write_file(paths.wal / "wal_20250101__00.jsonl", "{}\n");
    write_file(paths.wal / "wal_20250102__00.jsonl", "{}\n");
    write_file(paths.root / "deletion_certificates" / "del_team_01_1.json", "{}");
    // An archive from before the deletion. It has to survive, and its fixed name lets a test tell
    // it from the archive the deletion writes.
    write_file(paths.archive / "archive_1.json", "{\"older\":true}");
  }
};

TEST_F(DeleteCoreTest, DeletionArchivesTheStateAndRemovesExactlyTheCoresData) {
  run([](RegistryTest* base) -> asio::awaitable<void> {
    // run bodies take the base fixture, because `this` converts to it implicitly. The cast back is
    // valid since these tests are instances of DeleteCoreTest.
    auto* t = static_cast<DeleteCoreTest*>(base);
    // Built directly and not through the registry. No other task knows this core, so the tests
    // call delete_core without taking a lock around it.
    Core core(t->dir_.path(), "team_01");
    t->lay_out_core(core.paths, true);
    core.state.upsert_session("s1", SessionInfo{.id = "s1"});
    core.state.push_checkpoint(Checkpoint{.session_id = "s1", .type = "manual"});
    core.messages.window->push_back(WindowMessage{.entry_hash = "h0"});
    // Taken before the deletion as a lower bound for the time in the new archive's file name.
    const std::int64_t before_ms = timeutil::unix_ms_now();

    Status deleted = co_await delete_core(core, wal::buffer::make_wal_buffers());
    VELK_CO_ASSERT_OK(deleted);

    EXPECT_TRUE(core.deleted);
    VELK_CO_ASSERT_TRUE(core.deleted_at.has_value());
    EXPECT_TRUE(timeutil::parse_rfc3339(*core.deleted_at).has_value()) << *core.deleted_at;
    EXPECT_THAT(core.state.sessions, IsEmpty());
    EXPECT_THAT(core.state.checkpoints, IsEmpty());
    EXPECT_EQ(core.messages.window->size(), 1u) << "the in-memory window is left alone";

    const std::set<std::string> left = files_below(core.paths.root);
    std::string archived;
    for (const std::string& file : left) {
      // The new archive's name contains the time of the deletion and cannot be predicted, so it is
      // found by its prefix, with the older archive excluded.
      if (file.starts_with("archive/archive_") && file != "archive/archive_1.json") archived = file;
    }
    VELK_CO_ASSERT_TRUE(!(archived.empty()));
    EXPECT_THAT(left,
                UnorderedElementsAre("archive/archive_1.json", archived,
                                     "deletion_certificates/del_team_01_1.json", "notes.txt"));
    const std::string ms = archived.substr(std::string("archive/archive_").size());
    // Dropping the last five characters removes ".json": a tail such as "1700000000000.json" has
    // 18 characters, of which the first 13 are the number to compare.
    EXPECT_GE(std::stoll(ms.substr(0, ms.size() - 5)), before_ms);
    EXPECT_EQ(read_file(core.paths.root / archived), "{\"former\":true}");
    // The files inside are removed but the twigs and WAL directories themselves stay.
    EXPECT_TRUE(stdfs::is_directory(core.paths.twigs));
    EXPECT_TRUE(stdfs::is_directory(core.paths.wal));
  }(this));
}

TEST_F(DeleteCoreTest, DeletionWithoutStateFileArchivesNothingAndStillClearsTheWal) {
  run([](RegistryTest* base) -> asio::awaitable<void> {
    auto* t = static_cast<DeleteCoreTest*>(base);
    Core core(t->dir_.path(), "team_01");
    t->lay_out_core(core.paths, false);
    // Null buffers are accepted and leave nothing to flush; several deletion tests below rely on
    // that.
    Status deleted = co_await delete_core(core, nullptr);
    VELK_CO_ASSERT_OK(deleted);
    // An archive written by this deletion would appear here as a second "archive/archive_" file.
    EXPECT_THAT(files_below(core.paths.root),
                UnorderedElementsAre("archive/archive_1.json",
                                     "deletion_certificates/del_team_01_1.json", "notes.txt"));
  }(this));
}

TEST_F(DeleteCoreTest, WritesQueuedBeforeTheDeletionDoNotReappearAfterIt) {
  run([](RegistryTest* base) -> asio::awaitable<void> {
    auto* t = static_cast<DeleteCoreTest*>(base);
    Core core(t->dir_.path(), "team_01");
    // Both directories have to exist for the flush inside the deletion to succeed, so that the
    // test covers a write which really reached the files before they were removed.
    stdfs::create_directories(core.paths.twigs);
    stdfs::create_directories(core.paths.wal);
    wal::buffer::WalBuffers buffers = wal::buffer::make_wal_buffers();
    wal::buffer::FlushDir dirs{core.paths.wal, core.paths.twigs};
    wal::buffer::WalItem item{"message", "h0", "{\"entryHash\":\"h0\"}"};
    // Only queues the write. The receiver gets its outcome once some flush has handled it, and in
    // this test that is the flush at the start of delete_core.
    wal::buffer::CommitReceiver commit = co_await wal::buffer::enqueue(
        buffers, "team_01", std::move(dirs), std::move(item), 0, "{\"entryHash\":\"h0\"}");

    Status deleted = co_await delete_core(core, buffers);
    VELK_CO_ASSERT_OK(deleted);
    // A value here means that the waiting writer got an answer; a deletion that merely threw the
    // queue away would leave it without one.
    std::optional<Status> outcome = co_await commit.receive();
    VELK_CO_ASSERT_TRUE(outcome.has_value());

    // Any flush after the deletion finds nothing left to write.
    std::vector<wal::buffer::FlushTarget> targets = co_await wal::buffer::flush_targets(buffers);
    EXPECT_THAT(targets, IsEmpty());
    // What the flush wrote is removed again by the later steps, which is why the flush must come
    // first. The core's root directory has to remain, since listing a missing one would throw.
    EXPECT_THAT(files_below(core.paths.root), IsEmpty());
  }(this));
}

// The index writes a core decided on before its deletion, run only after it: they get the guard
// the core handed them, find it retired, and write nothing.
asio::awaitable<void> run_decided_writes(search::window::dir_guard::DirGuard guard,
                                         stdfs::path root) {
  std::vector<search::full::FsiDoc> docs = {{{"hund"}, 5, 0, 5, 1}};
  // Finding the guard retired counts as success and not as an error, here and in the full-index
  // persist below. The status therefore cannot show whether anything was written, and the caller
  // checks the files instead.
  Status appended = co_await append_fsi_log_writer(guard, root, docs);
  EXPECT_TRUE(appended);
  auto index = std::make_shared<search::full::FullSearchIndex>();
  search::full::add_full_document(*index, "hund", 0, 0, 0);
  Status persisted = co_await persist_full_index_writer(guard, root, "team_01", index, docs);
  EXPECT_TRUE(persisted);
  // The window-persist task spawned before this one has had the guard once this task gets it.
  search::window::dir_guard::DirLock::Guard held = co_await guard->lock();
  EXPECT_TRUE(held->retired);
}

TEST_F(DeleteCoreTest, IndexWritesScheduledBeforeTheDeletionWriteNothingAfterIt) {
  Core core(dir_.path(), "team_01");
  stdfs::create_directories(core.paths.root);
  search::window::WindowIndex window;
  search::window::add_window_document(window, "hund", 0);
  core.indexes.window_index = std::make_shared<search::window::WindowIndex>(std::move(window));
  // A copy of the guard as a scheduled write would hold it. It shares its state with the core's
  // guard, so retiring that during the deletion is seen through this handle too.
  const search::window::dir_guard::DirGuard decided = core.dir_guard;
  // The window persist is spawned on a runtime that runs only after the deletion has finished.
  rt::Runtime later(1, 1);
  // True means that a persist was scheduled. Its task sits in the queue of `later`, which does
  // nothing until its run call below, after the deletion has completed on another runtime.
  ASSERT_TRUE(schedule_window_persist(core, timeutil::unix_ms_now(), later.executor()));

  run([](Core* c) -> asio::awaitable<void> {
    Status deleted = co_await delete_core(*c, nullptr);
    VELK_CO_ASSERT_OK(deleted);
  }(&core));
  later.run(run_decided_writes(decided, core.paths.root));

  const std::set<std::string> left = files_below(core.paths.root);
  // These are the files the three delayed writers would have produced: the window index, the full
  // index and its log.
  for (const char* name : {"index.json", "full-index.json", "full-index-log.jsonl"}) {
    EXPECT_FALSE(left.contains(name)) << name;
  }
  // A later core of the id gets a fresh guard.
  EXPECT_NE(Core(dir_.path(), "team_01").dir_guard, decided);
}

TEST_F(DeleteCoreTest, FailedFlushAndWalClearEachLeaveAWarningAndTheDeletionGoesOn) {
  // Has to exist before the deletion runs, so that it sees the warnings logged there; its lines
  // are read once the run is over.
  log::Capture capture;
  run([](RegistryTest* base) -> asio::awaitable<void> {
    auto* t = static_cast<DeleteCoreTest*>(base);
    Core core(t->dir_.path(), "team_01");
    write_file(core.paths.root / "state.json", "{}");
    write_file(core.paths.root / "messages.jsonl", "{}\n");
    // A WAL directory that is a file: the queued write cannot be flushed.
    write_file(core.paths.wal, "not a directory");
    stdfs::create_directories(core.paths.twigs);
    wal::buffer::WalBuffers buffers = wal::buffer::make_wal_buffers();
    wal::buffer::FlushDir dirs{core.paths.wal, core.paths.twigs};
    wal::buffer::WalItem item{"message", "h0", "{\"entryHash\":\"h0\"}"};
    wal::buffer::CommitReceiver commit = co_await wal::buffer::enqueue(
        buffers, "team_01", std::move(dirs), std::move(item), 0, "{\"entryHash\":\"h0\"}");

    Status deleted = co_await delete_core(core, buffers);
    VELK_CO_ASSERT_OK(deleted);
    std::optional<Status> outcome = co_await commit.receive();
    // The writer is told about the failure although the deletion carries on: an outcome arrives,
    // and it is an error.
    VELK_CO_ASSERT_TRUE(outcome.has_value() && !*outcome);
    // The steps after both warnings still ran, so the state and message files are gone. The plain
    // file in place of the WAL directory is left as it was.
    EXPECT_FALSE(stdfs::exists(core.paths.root / "state.json"));
    EXPECT_FALSE(stdfs::exists(core.paths.root / "messages.jsonl"));
    EXPECT_EQ(read_file(core.paths.wal), "not a directory");
  }(this));
  std::vector<std::string> warnings;
  for (const log::CapturedLine& line : capture.lines()) {
    // Filtered by logger and level, so that unrelated log lines cannot disturb the exact list
    // compared below.
    if (line.logger == "velk_core::tenant" && line.level == spdlog::level::warn) {
      warnings.push_back(line.text);
    }
  }
  const stdfs::path segment =
      core_paths(dir_.path(), "team_01").wal / ("wal_" + timeutil::today_stamp() + "__00.jsonl");
  // The order is part of the check, because the flush runs before the WAL is cleared. The first
  // text names the segment the flush could not open, the second the WAL path itself.
  EXPECT_THAT(warnings,
              ElementsAre("[tenant] Flush before deleting team_01 failed: append_file_fsync open " +
                              segment.string() + ": Not a directory",
                          "[tenant] WAL clear after deleting team_01 failed: delete_tenant "
                          "remove " +
                              segment.parent_path().string() + ": Not a directory"));
}

TEST_F(DeleteCoreTest, UncreatableArchiveDirectoryFailsAfterMarkingTheCoreDeleted) {
  run([](RegistryTest* base) -> asio::awaitable<void> {
    auto* t = static_cast<DeleteCoreTest*>(base);
    Core core(t->dir_.path(), "team_01");
    write_file(core.paths.root / "state.json", "{}");
    write_file(core.paths.wal / "wal_20250101__00.jsonl", "{}\n");
    // A regular file at this path keeps the directory from being created, which stops the deletion
    // at its archive step.
    write_file(core.paths.archive, "a file where the archive directory goes");
    core.state.upsert_session("s1", SessionInfo{.id = "s1"});

    Status deleted = co_await delete_core(core, nullptr);
    VELK_CO_ASSERT_TRUE(!(deleted));
    EXPECT_TRUE(deleted.error().text.starts_with("ensure_dir ")) << deleted.error().text;
    // The mark and the empty state are set before any file is touched, and the later failure does
    // not take them back.
    EXPECT_TRUE(core.deleted);
    EXPECT_THAT(core.state.sessions, IsEmpty());
    // Archiving comes first among the disk steps, so its failure leaves both the state file and
    // the WAL segment in place.
    EXPECT_TRUE(stdfs::exists(core.paths.root / "state.json"));
    EXPECT_TRUE(stdfs::exists(core.paths.wal / "wal_20250101__00.jsonl"));
  }(this));
}

// Every file below `root` with its bytes, without following a symbolic link; a link is listed
// with the text it points to.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const std::string name = stdfs::relative(entry.path(), root).string();
    // Has to be asked before is_directory(), which follows links: a link to a directory would
    // otherwise be skipped and go unnoticed. Comparing two of these maps shows added, removed,
    // changed and redirected entries; plain directories are not recorded.
    if (entry.is_symlink()) {
      tree[name] = "-> " + stdfs::read_symlink(entry.path()).string();
    } else if (!entry.is_directory()) {
      tree[name] = read_file(entry.path());
    }
  }
  return tree;
}

bool is_link(const stdfs::path& path) {
  // symlink_status looks at the entry itself and not at its target, so a dangling link still
  // counts. With the error code a missing path gives false instead of an exception.
  std::error_code ec;
  return stdfs::is_symlink(stdfs::symlink_status(path, ec));
}

// A core directory that leads out of the data directory through a symbolic link somewhere: the
// deletion removes the links and the core's own files, and every file beyond a link stays as it
// was.
TEST_F(DeleteCoreTest, ADeletionNeverFollowsASymbolicLinkOutOfTheCoreDirectory) {
  run([](RegistryTest* base) -> asio::awaitable<void> {
    auto* t = static_cast<DeleteCoreTest*>(base);
    struct Case {
      const char* name;
      const char* linked;  // the entry below the data directory that is a link, or ""
      const char* target;  // what it points to, below the outside directory
      bool deletes = true;
    };
    // In most rows the link and its target have the same relative path. The twig and WAL file rows
    // use a link name that the layout does not create, so the link is an additional entry beside
    // the core's regular files.
    const std::vector<Case> cases = {
        {"twigs links out", "tenants/team_01/twigs", "tenants/team_01/twigs"},
        {"wal links out", "tenants/team_01/wal", "tenants/team_01/wal"},
        {"archive links out", "tenants/team_01/archive", "tenants/team_01/archive"},
        {"certificates link out", "tenants/team_01/deletion_certificates",
         "tenants/team_01/deletion_certificates"},
        {"a twig file links out", "tenants/team_01/twigs/twig_000003.jsonl",
         "tenants/team_01/twigs/twig_000000.jsonl"},
        {"a WAL segment links out", "tenants/team_01/wal/wal_20250103__00.jsonl",
         "tenants/team_01/wal/wal_20250101__00.jsonl"},
        {"state.json links out", "tenants/team_01/state.json", "tenants/team_01/state.json"},
        {"agents.json links out", "tenants/team_01/agents.json", "tenants/team_01/agents.json"},
        {"the core directory links out", "tenants/team_01", "tenants/team_01"},
        {"the tenants directory links out", "tenants", "tenants", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Both directories are new for each row, so damage or links from one row cannot affect the
      // next.
      TempDir data;
      TempDir outside;
      Core core(data.path(), "team_01");
      t->lay_out_core(core.paths, true);
      // The outside directory gets the same layout, so a deletion that followed a link would find
      // files with exactly the names it removes, and the comparison would show the loss.
      t->lay_out_core(core_paths(outside.path(), "team_01"), true);
      const stdfs::path link = data.path() / c.linked;
      // Clears whatever the layout put at this place, since a link cannot be created over an
      // existing entry. For the rows that add a new name there is nothing to remove.
      stdfs::remove_all(link);
      const stdfs::path target = outside.path() / c.target;
      if (stdfs::is_directory(target)) {
        stdfs::create_directory_symlink(target, link);
      } else {
        stdfs::create_symlink(target, link);
      }
      const std::map<std::string, std::string> beyond = tree_of(outside.path());

      Status deleted = co_await delete_core(core, nullptr);

      EXPECT_EQ(tree_of(outside.path()), beyond) << "nothing beyond a link changes";
      // A link in place of "tenants" lies above the core's directory. The deletion stops there
      // with an error naming the link and leaves it standing, whereas links at or below the core
      // are removed.
      if (!c.deletes) {
        VELK_CO_ASSERT_TRUE(!deleted);
        EXPECT_EQ(deleted.error().text,
                  "delete_tenant open " + link.string() + ": a symbolic link is not followed");
        EXPECT_EQ(deleted.error().kind, ErrorKind::kIo);
        EXPECT_TRUE(is_link(link));
        continue;
      }
      VELK_CO_ASSERT_OK(deleted);
      EXPECT_FALSE(is_link(link)) << "the link itself is gone";
      // Removing the link leaves nothing at the core's path, so there is no tree to inspect, and
      // tree_of would throw on the missing root.
      if (std::string_view(c.linked) == "tenants/team_01") {
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(link)));
        continue;
      }
      // The core's own files went as in any deletion, and no link is left below the core.
      const std::map<std::string, std::string> left = tree_of(core.paths.root);
      for (const auto& [name, bytes] : left) {
        EXPECT_FALSE(bytes.starts_with("-> ")) << name;
        EXPECT_FALSE(name.starts_with("twigs/twig_") || name.starts_with("wal/wal_") ||
                     name == "state.json" || name == "messages.jsonl" || name == "agents.json")
            << name;
      }
      EXPECT_TRUE(left.contains("notes.txt"));
      // In the archive row the older archive was removed together with the directory that the link
      // replaced, so it cannot be expected there.
      EXPECT_TRUE(left.contains("archive/archive_1.json") ||
                  std::string_view(c.linked).ends_with("/archive"));
      std::size_t archived = 0;
      for (const auto& [name, bytes] : left) {
        if (name.starts_with("archive/archive_") && name != "archive/archive_1.json") {
          ++archived;
          EXPECT_EQ(bytes, "{\"former\":true}");
        }
      }
      // The archive row expects 1 as well: the link gives way to a real directory, and the new
      // archive is found in the core's own tree. Only the row with the linked state file expects
      // 0.
      EXPECT_EQ(archived, std::string_view(c.linked).ends_with("/state.json") ? 0u : 1u)
          << "a linked state file is not the core's own and is not archived";
    }
  }(this));
}

// An import interrupted before its swap leaves a marker and a staging directory of the core's
// files; a deletion takes both, so that no later core of the id completes the deleted one's
// import, and follows no link inside the staging.
TEST_F(DeleteCoreTest, ADeletionRemovesAnInterruptedImportWithItsMarker) {
  run([](RegistryTest* base) -> asio::awaitable<void> {
    auto* t = static_cast<DeleteCoreTest*>(base);
    TempDir outside;
    write_file(outside.path() / "keep.txt", "kept");
    Core core(t->dir_.path(), "team_01");
    t->lay_out_core(core.paths, true);
    const stdfs::path staging = core.paths.root / "import.staging";
    // The marker is removed along with the staging directory, as either one left behind would
    // outlast the core it belongs to.
    write_file(core.paths.root / "import.commit", "{}");
    write_file(staging / "twigs" / "twig_000000.jsonl", "{\"entryHash\":\"n0\"}\n");
    write_file(staging / "state.json", "{}");
    stdfs::create_directories(staging / "wal");
    // Placed deep inside the staging tree, so the recursive removal meets it on the way. It has to
    // unlink the entry without entering the directory that holds "keep.txt".
    stdfs::create_directory_symlink(outside.path(), staging / "wal" / "out");
    write_file(core.paths.root / "import.bodies" / "body.a1b2.tmp", "{\"messages\":[");

    Status deleted = co_await delete_core(core, nullptr);

    VELK_CO_ASSERT_OK(deleted);
    // symlink_status does not follow a link, so a leftover dangling link would also count as
    // existing and fail the check.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(core.paths.root / "import.commit")));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(staging)));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(core.paths.root / "import.bodies")));
    EXPECT_EQ(read_file(outside.path() / "keep.txt"), "kept");
  }(this));
}

// The certificate a deletion leaves lands in the core's own directory, whatever link stands in
// the place of the core or its certificate directory; nothing is written beyond a link.
TEST_F(DeleteCoreTest, ACertificateIsWrittenIntoTheCoreItselfWhicheverLinkStandsInItsPlace) {
  struct Case {
    const char* name;
    const char* linked;  // the entry below the data directory that is a link, or ""
    CertificateWrite::Step step = CertificateWrite::Step::kWritten;
  };
  const std::vector<Case> cases = {
      {"no link", ""},
      {"the certificate directory links out", "tenants/team_01/deletion_certificates"},
      {"the core directory links out", "tenants/team_01"},
      {"the tenants directory links out", "tenants", CertificateWrite::Step::kDirFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    TempDir outside;
    const CorePaths paths = core_paths(data.path(), "team_01");
    // This body is a plain member function and no coroutine, so the layout helper is called
    // directly, without the cast the other cases need.
    lay_out_core(paths, true);
    lay_out_core(core_paths(outside.path(), "team_01"), true);
    const stdfs::path link = data.path() / c.linked;
    // For the row without a link, appending "" yields the data directory itself. Without this test
    // remove_all would wipe the whole layout.
    if (*c.linked != '\0') {
      stdfs::remove_all(link);
      stdfs::create_directory_symlink(outside.path() / c.linked, link);
    }
    const std::map<std::string, std::string> beyond = tree_of(outside.path());

    const CertificateWrite written =
        write_deletion_certificate(paths, "del_team_01_2.json", "{\"certId\":2}");

    EXPECT_EQ(tree_of(outside.path()), beyond) << "nothing beyond a link changes";
    EXPECT_EQ(written.step, c.step) << written.error;
    // Only the "tenants" row gets here. That link lies above the core and is refused rather than
    // replaced, and the error names it.
    if (c.step != CertificateWrite::Step::kWritten) {
      EXPECT_EQ(written.error, "ensure_dir " + link.string() + ": a symbolic link is not followed");
      EXPECT_TRUE(is_link(link));
      continue;
    }
    const stdfs::path file = paths.root / "deletion_certificates" / "del_team_01_2.json";
    // Success means that a link in the place of the core or of its certificate directory has been
    // replaced by a real directory, and the certificate lies in that one.
    EXPECT_FALSE(is_link(paths.root));
    EXPECT_FALSE(is_link(file.parent_path()));
    EXPECT_EQ(read_file(file), "{\"certId\":2}");
    // The mask keeps only the read, write and execute bits. The certificate must be readable and
    // writable by its owner and closed to group and others.
    EXPECT_EQ(stdfs::status(file).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
  }
}

// Each step that can end a deletion fails on a file-system call, so its error is an I/O one
// whichever step it is.
TEST_F(DeleteCoreTest, EveryStepThatEndsADeletionFailsWithAnIoError) {
  run([](RegistryTest* base) -> asio::awaitable<void> {
    auto* t = static_cast<DeleteCoreTest*>(base);
    struct Case {
      const char* id;
      // Applied after state.json has been written, so a row can also replace that file.
      std::function<void(const CorePaths&)> damage;
      std::string text_start;
    };
    const std::vector<Case> cases = {
        {"archive_dir", [](const CorePaths& paths) { write_file(paths.archive, "a file"); },
         "ensure_dir "},
        {"archive_rename",
         [](const CorePaths& paths) {
           // The file has to go first, since a directory cannot be created where a regular file
           // stands. With a directory in its place the archive step is reached and then fails.
           stdfs::remove(paths.root / "state.json");
           stdfs::create_directories(paths.root / "state.json");
         },
         "delete_tenant archive state: "},
        {"root_file",
         [](const CorePaths& paths) { write_file(paths.root / "index.json" / "keep", ""); },
         "delete_tenant remove "},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      // Each row has its own core id because all of them share one data directory; the damage done
      // for one row stays out of the next row's core.
      Core core(t->dir_.path(), c.id);
      write_file(core.paths.root / "state.json", "{}");
      c.damage(core.paths);
      Status deleted = co_await delete_core(core, nullptr);
      VELK_CO_ASSERT_TRUE(!deleted);
      EXPECT_TRUE(deleted.error().text.starts_with(c.text_start)) << deleted.error().text;
      EXPECT_EQ(deleted.error().kind, ErrorKind::kIo) << deleted.error().text;
    }
  }(this));
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
