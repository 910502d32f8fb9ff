/*
 * Takes a core through changes of its deleted and restricted entries and checks after each that
 * the state lists and the sets agree. The first test runs a table of steps on one core, by direct
 * calls, by log replay and by installing a whole state. The second holds snapshots across changes
 * to show when a set is copied and when it is changed in place. The third goes through files on
 * disk: a state file and a log are written, then loaded twice. List contents are compared
 * literally, order and duplicates included, while hidden_entries_in_step compares the sets with
 * them.
 */
#include "tenant/hidden_entries.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "tenant/load.hpp"
#include "tenant/replay.hpp"
#include "tenant/testing.hpp"
#include "wal/wal.hpp"

namespace velk::tenant {
namespace VELK_TEST_UNIT {

using testing::hidden_entries_in_step;
using testing::TempDir;
using testing::write_file;

wal::WalEntry wal_entry(std::string operation, std::string key) {
  return wal::WalEntry::create(std::move(operation), std::move(key), "{}");
}

// The result leaves through `out`, since the coroutine itself yields nothing, so the pointee must
// outlive the run.
boost::asio::awaitable<void> load_into(stdfs::path data_dir, Result<CoreHandle>* out) {
  Result<CoreHandle> loaded = co_await load_core(std::move(data_dir), "team_01");
  *out = std::move(loaded);
}

// Every way a core's deleted and restricted entries change, one after the other on one core:
// after each, the lists are what the operation promises and the sets hold the lists' texts.
TEST(HiddenEntriesTest, EveryChangeOfTheListsKeepsTheSetsEqualToThem) {
  using Lists = std::vector<std::string>;
  // One change and the two lists expected after it, in list order. The expectations are whole
  // lists, not differences, so a step that disturbs the other list fails as well.
  struct Step {
    const char* name;
    std::function<void(Core&)> apply;
    Lists deleted;
    Lists restricted;
  };
  // The steps build on each other: each starts from the lists the one before left, so moving or
  // inserting one changes what all later ones must expect.
  const std::vector<Step> steps = {
      {"a deletion", [](Core& c) { EXPECT_TRUE(add_deleted(c, "d1")); }, {"d1"}, {}},
      {"the same deletion again", [](Core& c) { EXPECT_FALSE(add_deleted(c, "d1")); }, {"d1"}, {}},
      {"a restriction",
       [](Core& c) { EXPECT_TRUE(set_restricted(c, "r1", true)); },
       {"d1"},
       {"r1"}},
      {"a deleted entry restricted too",
       [](Core& c) { EXPECT_TRUE(set_restricted(c, "d1", true)); },
       {"d1"},
       {"r1", "d1"}},
      {"the same restriction again",
       [](Core& c) { EXPECT_FALSE(set_restricted(c, "r1", true)); },
       {"d1"},
       {"r1", "d1"}},
      {"a restriction lifted",
       [](Core& c) { EXPECT_TRUE(set_restricted(c, "r1", false)); },
       {"d1"},
       {"d1"}},
      {"lifting one that is not restricted",
       [](Core& c) { EXPECT_FALSE(set_restricted(c, "r1", false)); },
       {"d1"},
       {"d1"}},
      {"the log replayed: delete, restrict, unrestrict",
       [](Core& c) {
         (void)replay_wal_entry(c, wal_entry("delete", "d2"));
         (void)replay_wal_entry(c, wal_entry("restrict", "r2"));
         (void)replay_wal_entry(c, wal_entry("restrict", "r3"));
         (void)replay_wal_entry(c, wal_entry("unrestrict", "r2"));
       },
       {"d1", "d2"},
       {"d1", "r3"}},
      {"a state read from a file with duplicates",
       [](Core& c) {
         // Starting from a clone leaves the rest of the state as it was, so only the two lists
         // differ when the state is installed.
         TenantState read = c.state.clone();
         read.deleted_entries = {"d1", "d3", "d1"};
         read.restricted_entries = {"r4", "r5", "r4"};
         install_state(c, std::move(read));
       },
       {"d1", "d3", "d1"},
       {"r4", "r5", "r4"}},
      {"lifting a restriction listed twice",
       [](Core& c) { EXPECT_TRUE(set_restricted(c, "r4", false)); },
       {"d1", "d3", "d1"},
       {"r5"}},
      {"a sweep restricting many, one already restricted",
       [](Core& c) {
         // "r5" is listed already, so its call changes nothing and it keeps its place in front:
         // r5, then a1, a2, a3.
         for (const char* hash : {"a1", "r5", "a2", "a3"}) (void)set_restricted(c, hash, true);
       },
       {"d1", "d3", "d1"},
       {"r5", "a1", "a2", "a3"}},
      {"the core deleted: a fresh state",
       [](Core& c) { install_state(c, TenantState::create()); },
       {},
       {}},
  };
  Core core("data", "team_01");
  ASSERT_TRUE(hidden_entries_in_step(core)) << "a new core";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply(core);
    EXPECT_EQ(core.state.deleted_entries, step.deleted);
    EXPECT_EQ(core.state.restricted_entries, step.restricted);
    EXPECT_TRUE(hidden_entries_in_step(core));
  }
}

TEST(HiddenEntriesTest, ASnapshotKeepsWhatItSawWhileTheCoreChangesAPrivateCopy) {
  Core core("data", "team_01");
  (void)add_deleted(core, "d1");
  (void)set_restricted(core, "r1", true);
  // Each snapshot is a second owner of its set, so the next change to that set has to go to a
  // copy.
  const EntryHashSetSnapshot deleted = core.hidden.deleted_snapshot();
  const EntryHashSetSnapshot restricted = core.hidden.restricted_snapshot();

  (void)add_deleted(core, "d2");
  (void)set_restricted(core, "r1", false);
  EXPECT_TRUE(deleted->contains("d1"));
  EXPECT_FALSE(deleted->contains("d2")) << "taken before the deletion";
  EXPECT_TRUE(restricted->contains("r1")) << "taken before the lift";
  EXPECT_TRUE(core.hidden.deleted().contains("d2"));
  EXPECT_FALSE(core.hidden.restricted().contains("r1"));
  EXPECT_TRUE(hidden_entries_in_step(core));

  // The deletion of "d2" gave the core a set of its own. The snapshot still held here owns the
  // older one, so the core's set has a single owner again and "d3" needs no copy; the equal
  // address shows it.
  const EntryHashSet* unshared = &core.hidden.deleted();
  (void)add_deleted(core, "d3");
  EXPECT_EQ(&core.hidden.deleted(), unshared) << "no snapshot out: changed in place";
}

// A load installs the state file's lists and replays the log's deletions and restrictions on
// top of them; the sets follow both, and a second load of what the first left finds the same.
TEST(HiddenEntriesTest, ALoadedCoreHoldsTheStateFileAndTheReplayedLogInItsSets) {
  TempDir dir;
  const CorePaths paths = core_paths(dir.path(), "team_01");
  TenantState stored = TenantState::create();
  stored.initialized = true;
  stored.deleted_entries = {"d1", "d1", "d2"};
  stored.restricted_entries = {"r1", "r2"};
  write_file(paths.root / state::kStateFileName, stored.serialize_pretty());
  // One serialized entry per line, in the order the load is to replay them.
  std::string log;
  for (const auto& [operation, key] : std::vector<std::pair<std::string, std::string>>{
           {"delete", "d3"}, {"restrict", "r3"}, {"unrestrict", "r1"}}) {
    log += wal_entry(operation, key).serialize() + "\n";
  }
  write_file(paths.wal / "wal_20240501__00.jsonl", log);

  // Round 1 meets the stored lists and the log, round 2 only what round 1 left on disk. Were an
  // operation applied twice, "d3" or "r3" would appear twice in round 2.
  for (const int round : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << "load " << round);
    Result<CoreHandle> loaded;
    {
      // The runtime ends with this block, before the core is read without its lock; `loaded` is
      // declared outside so that it survives.
      rt::Runtime runtime(1, 2);
      runtime.run(load_into(dir.path(), &loaded));
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    const Core& core = (*loaded)->unlocked();
    EXPECT_EQ(core.state.deleted_entries, (std::vector<std::string>{"d1", "d1", "d2", "d3"}));
    // From r1, r2 the log's restriction makes r1, r2, r3, and lifting r1 leaves r2, r3.
    EXPECT_EQ(core.state.restricted_entries, (std::vector<std::string>{"r2", "r3"}));
    EXPECT_TRUE(hidden_entries_in_step(core));
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
