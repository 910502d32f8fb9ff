/*
 * Checks the in-memory core and the helpers around it: the id rule, a new core's start state, the
 * lookup of its directory, the copy-on-write message window, the full index's last-use time, the
 * registry map, and the links between sourceIds and entry hashes. Each test builds its own Core or
 * CoreRegistry, so they can run in any order. Tests that look at the disk work in a TempDir, while
 * those that pass the relative path "data" depend on a Core's construction creating nothing. Cores
 * are plain objects here and are read and changed without their locks.
 */
#include "tenant/core.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tenant/testing.hpp"

// Designated initializers below name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velk::tenant {
namespace VELK_TEST_UNIT {

using testing::TempDir;

constexpr std::string_view kRuleText = ". Must match /^[a-z0-9][0-9a-z_]{4,32}$/";

TEST(CoreIdTest, RuleAcceptsAndRefusesByTable) {
  struct Case {
    std::string id;
    bool valid;
  };
  // A digit may lead an id but an underscore may not. Upper case, dots, slashes and non-ASCII
  // bytes are refused, which keeps an id such as "../.." from naming a path outside the tenants
  // directory. The letter after \xa9 is written \x61 because a plain "a" would be read as one more
  // hex digit of the escape. The zero-byte case passes its length, 5, since a string built from
  // the bare literal would end at "te".
  const Case cases[] = {
      {"default", true},
      {"abc", false},
      {"abcd", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"0team", true},
      {"9_____", true},
      {"team_01", true},
      {"_team", false},
      {"Team", false},
      {"teAm", false},
      {"te-am", false},
      {"te.am", false},
      {"te/am", false},
      {"../..", false},
      {"caf\xc3\xa9", false},
      {"t\xc3\xa9\x61m", false},
      {std::string("te\0am", 5), false},
      {"team ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_valid_core_id(c.id), c.valid || c.id == "default");
    const Status status = validate_core_id(c.id);
    EXPECT_EQ(status.has_value(), c.valid);
    if (!c.valid) {
      // The refused id is echoed unchanged. Joining std::string values keeps the embedded zero
      // byte, so that case compares in full too.
      EXPECT_EQ(status.error().text, "Invalid tenant ID: " + c.id + std::string(kRuleText));
    }
  }
}

// The empty id gets a message of its own, without the rule text, so a caller can tell a missing id
// from a malformed one.
TEST(CoreIdTest, EmptyIdIsRequired) {
  EXPECT_FALSE(is_valid_core_id(""));
  const Status status = validate_core_id("");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Tenant ID required");
}

TEST(CoreTest, NewCoreHasStartValuesAndTouchesNothing) {
  TempDir dir;
  const Core core(dir.path(), "team_01");
  const stdfs::path root = dir.path() / "tenants" / "team_01";
  EXPECT_EQ(core.id, "team_01");
  EXPECT_EQ(core.paths.root, root);
  EXPECT_EQ(core.paths.wal, root / "wal");
  EXPECT_EQ(core.paths.twigs, root / "twigs");
  EXPECT_EQ(core.paths.archive, root / "archive");
  // Construction only computes paths. If it made directories, merely building a Core would leave
  // an entry on disk for an id that was never stored.
  EXPECT_FALSE(stdfs::exists(dir.path() / "tenants"));

  TenantState fresh = TenantState::create();
  // The two states are created at separate moments, so the timestamp is copied over to keep the
  // comparison from depending on the clock.
  fresh.timestamp = core.state.timestamp;
  EXPECT_EQ(core.state, fresh);
  EXPECT_TRUE(core.state.merkle_dirty);

  ASSERT_NE(core.messages.window, nullptr);
  EXPECT_TRUE(core.messages.window->empty());
  EXPECT_TRUE(core.messages.entry_positions.empty());
  EXPECT_TRUE(core.messages.content_hashes.empty());
  EXPECT_TRUE(core.messages.source_ids.empty());
  EXPECT_TRUE(core.messages.entry_hash_by_prefix.empty());
  EXPECT_TRUE(core.messages.pair_keys.empty());
  EXPECT_TRUE(core.indexes.pending_fsi_docs.empty());
  EXPECT_EQ(core.indexes.window_index, nullptr);
  EXPECT_EQ(core.indexes.full_index, nullptr);
  EXPECT_FALSE(core.indexes.window_index_basis.has_value());
  EXPECT_FALSE(core.deleted_at.has_value());
  // A braced list in a range-for needs a single element type, so the atomic is read with load(),
  // and a counter changed to another type would stop this from compiling.
  for (const std::uint64_t counter :
       {core.writes.last_activity_ms, core.writes.inflight_writes, core.load.physical_total,
        core.load.torn_wal_tail, core.load.twig_tmp_count, core.writes.eviction_guard,
        core.writes.last_auto_checkpoint_ms, core.messages.tokenizable_count,
        core.indexes.last_window_persist_ms, core.indexes.fsi_last_access_ms.load()}) {
    EXPECT_EQ(counter, 0u);
  }
  for (const bool flag :
       {core.deleted, core.state_dirty, core.writes.persist_degraded, core.writes.disk_low.load(),
        core.indexes.window_stale, core.indexes.fsi_log_pending, core.indexes.fsi_dirty,
        core.indexes.fsi_flushing, core.indexes.fsi_compacting, core.indexes.fsi_stale,
        core.writes.evicted.load()}) {
    EXPECT_FALSE(flag);
  }
}

// A relative data directory stays relative in the core's paths.
TEST(CoreTest, DefaultCoreLivesUnderTenantsDefault) {
  const Core core("data", "default");
  EXPECT_EQ(core.paths.root, stdfs::path("data") / "tenants" / "default");
}

TEST(CoreTest, CoreDirSeesAnyEntryButNotAMissingTenantsDirectory) {
  TempDir dir;
  EXPECT_FALSE(core_dir(dir.path(), "alpha"));
  stdfs::create_directories(dir.path() / "tenants" / "alpha");
  std::ofstream(dir.path() / "tenants" / "plainfile") << "x";
  // The link's target is never created. The lookup follows the link and finds nothing, whereas a
  // plain file of the right name does count as an entry.
  stdfs::create_symlink(dir.path() / "nowhere", dir.path() / "tenants" / "dangling");
  EXPECT_TRUE(core_dir(dir.path(), "alpha"));
  EXPECT_TRUE(core_dir(dir.path(), "plainfile"));
  EXPECT_FALSE(core_dir(dir.path(), "dangling"));
  EXPECT_FALSE(core_dir(dir.path(), "beta"));
}

TEST(CoreTest, UnshareWindowCopiesOnlyWhenASnapshotSharesIt) {
  Core core("data", "abcd");
  core.messages.window->push_back(WindowMessage{.entry_hash = "h1"});
  // A raw pointer is kept because a second shared handle would itself count as a sharer and force
  // the copy this step must not see.
  const Window* before = core.messages.window.get();
  unshare_window(core.messages).push_back(WindowMessage{.entry_hash = "h2"});
  EXPECT_EQ(core.messages.window.get(), before) << "sole owner changes in place";

  // This handle makes two owners, so the next change must go to a fresh copy: the snapshot keeps
  // its two messages with the first not deleted, while the core's window shows it deleted.
  const WindowSnapshot snapshot = core.messages.window;
  unshare_window(core.messages)[0].deleted = true;
  EXPECT_FALSE((*snapshot)[0].deleted);
  EXPECT_TRUE((*core.messages.window)[0].deleted);
  EXPECT_EQ(snapshot->size(), 2u);
}

TEST(CoreTest, AdvancingTheFullIndexUseNeverMovesItBack) {
  const struct {
    std::uint64_t start;
    std::uint64_t advance;
    std::uint64_t after;
  } cases[] = {{0, 5000, 5000}, {5000, 3000, 5000}, {5000, 5000, 5000}, {5000, 7000, 7000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " advanced to " << c.advance);
    // The object is const on purpose: advance_to must work through a const reference. Advancing
    // 5000 to 3000 leaves 5000, so a late caller with an older time cannot make the index look
    // longer unused.
    const search::full::AtomicMillis at = c.start;
    at.advance_to(c.advance);
    EXPECT_EQ(at.load(), c.after);
  }
}

// The lookup goes by the map alone, so a caller that needs a live core has to check the evicted
// flag itself. Ids match by exact case.
TEST(CoreTest, ResidentLookupFindsOnlyMappedIdsAndIgnoresTheEvictedFlag) {
  TempDir dir;
  CoreRegistry registry{.data_dir = dir.path()};
  Core evicted(dir.path(), "team_01");
  evicted.writes.evicted = true;
  const CoreHandle handle = make_core_handle(std::move(evicted));
  registry.cores.emplace("team_01", handle);

  const CoreHandle* found = find_resident_core(registry, "team_01");
  ASSERT_NE(found, nullptr);
  // Handles compare by the object they point to, so this proves the same core was found, not an
  // equal one.
  EXPECT_EQ(*found, handle);
  EXPECT_EQ(find_resident_core(registry, "team_02"), nullptr);
  EXPECT_EQ(find_resident_core(registry, "TEAM_01"), nullptr);
}

TEST(CoreTest, RemovingAResidentCoreLeavesHeldHandlesUsableAndOtherIdsAlone) {
  TempDir dir;
  CoreRegistry registry{.data_dir = dir.path()};
  const CoreHandle held = make_core_handle(Core(dir.path(), "team_01"));
  registry.cores.emplace("team_01", held);
  registry.cores.emplace("team_02", make_core_handle(Core(dir.path(), "team_02")));
  const LoadLockHandle load_lock = registry.load_locks->get("team_01");

  remove_resident_core(registry, "team_03");
  EXPECT_EQ(registry.cores.size(), 2u) << "an id that is not resident changes nothing";

  remove_resident_core(registry, "team_01");
  EXPECT_EQ(find_resident_core(registry, "team_01"), nullptr);
  EXPECT_NE(find_resident_core(registry, "team_02"), nullptr);
  // Removing a core from the map does not drop its id's load lock, so requests for that id still
  // meet on the same lock.
  EXPECT_TRUE(registry.load_locks->contains("team_01"));
  // Two owners, the map and this handle, have become one, and the core lives on until the handle
  // goes.
  EXPECT_EQ(held.use_count(), 1) << "the map dropped its handle";
  EXPECT_EQ(held->unlocked().id, "team_01");
}

// Every change of a sourceId goes through store_source_id, so the way back from an entry hash
// names a sourceId exactly while source_ids still maps that sourceId to the entry hash.
TEST(CoreTest, SourceIdForEntryFollowsEverySourceIdChange) {
  TempDir dir;
  Core core(dir.path(), "default");
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string c(64, 'c');
  // The entries are registered first because the sourceId lookup below takes entry_positions as an
  // argument to resolve a hash.
  for (const std::string& hash : {a, b, c})
    core.messages.entry_positions.insert(hash, TwigPosition{});
  EXPECT_EQ(core.source_id_for_entry(a), std::nullopt);

  store_source_id(core.messages, "turn-1", a);
  store_source_id(core.messages, "turn-2", b);
  EXPECT_EQ(core.source_id_for_entry(a), "turn-1");
  EXPECT_EQ(core.source_id_for_entry(b), "turn-2");
  EXPECT_EQ(core.source_id_for_entry(c), std::nullopt);

  // turn-1 moves to c: a no longer has it.
  store_source_id(core.messages, "turn-1", c);
  EXPECT_EQ(core.messages.source_ids.find("turn-1", core.messages.entry_positions), c);
  EXPECT_EQ(core.source_id_for_entry(a), std::nullopt);
  EXPECT_EQ(core.source_id_for_entry(c), "turn-1");

  // A second sourceId for b: the latest is taken; moving the older away keeps the newer.
  store_source_id(core.messages, "turn-3", b);
  EXPECT_EQ(core.source_id_for_entry(b), "turn-3");
  store_source_id(core.messages, "turn-2", a);
  EXPECT_EQ(core.source_id_for_entry(b), "turn-3");
  EXPECT_EQ(core.source_id_for_entry(a), "turn-2");

  // Storing the same pair again changes nothing, also for entry hashes that are not hex.
  store_source_id(core.messages, "turn-2", a);
  EXPECT_EQ(core.source_id_for_entry(a), "turn-2");
  core.messages.entry_positions.insert("short", TwigPosition{});
  store_source_id(core.messages, "turn-4", "short");
  EXPECT_EQ(core.source_id_for_entry("short"), "turn-4");
  // turn-4 leaves "short" without a sourceId and becomes the latest of b, ahead of turn-3, which
  // still maps there.
  store_source_id(core.messages, "turn-4", b);
  EXPECT_EQ(core.source_id_for_entry("short"), std::nullopt);
  EXPECT_EQ(core.source_id_for_entry(b), "turn-4");
}

// The sequence is the first member times 2048 plus the second: {3, 2047} gives 6144 + 2047 = 8191,
// and {4, 0} would follow at 8192 without a gap.
TEST(CoreTest, TwigPositionSequence) {
  EXPECT_EQ((TwigPosition{0, 5}).sequence(), 5u);
  EXPECT_EQ((TwigPosition{3, 2047}).sequence(), 3u * 2048 + 2047);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
