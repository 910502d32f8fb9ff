/*
 * Runs the whole-core reads against a core kept resident by the test fixture and checks the plain
 * values they return. A test first changes that core directly or writes a twig file or directory
 * below the temporary data directory, then drives the awaitable read to its end with run. Reads go
 * by core id through the application state, while the setup goes through core(), so both must mean
 * the same core. Where a read must not load or build anything, the test looks at the registry or
 * the index afterwards.
 */
#include "core_read/reads.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/testing.hpp"
#include "base/testing.hpp"
#include "rt/testing.hpp"
#include "state/tenant_state.hpp"
#include "tenant/hidden_entries.hpp"
#include "tenant/registry.hpp"
#include "tenant/window.hpp"
#include "twig/twig.hpp"

namespace velk::core_read {
namespace VELK_TEST_UNIT {

namespace stdfs = std::filesystem;
using rt::testing::run;
using test_support::TempDir;

// The id of the fixture's resident core; the setup through core() shows up in a read only when the
// read is given this id.
constexpr std::string_view kCore = "team_01";

class CoreReadsTest : public app::testing::LoadedCoreTest {
 protected:
  // Overwrites both lists instead of adding to them, so what one case hides does not carry over to
  // the next. The rest of the state is cloned and installed again unchanged.
  void hide(std::vector<std::string> deleted, std::vector<std::string> restricted) {
    TenantState listed = core().state.clone();
    listed.deleted_entries = std::move(deleted);
    listed.restricted_entries = std::move(restricted);
    tenant::install_state(core(), std::move(listed));
  }
};

std::vector<std::string> ids_of(const std::vector<ListedSession>& sessions) {
  std::vector<std::string> out;
  for (const ListedSession& s : sessions) out.push_back(s.id);
  return out;
}

// The stored order s2, s1, s10 is neither alphabetical nor numeric, so a read that sorted its
// records would fail here.
TEST_F(CoreReadsTest, SessionsKeepStoredOrderAndAScopeKeepsExactlyItsOwn) {
  TenantState state = core().state.clone();
  for (const char* id : {"s2", "s1", "s10"}) {
    SessionInfo info;
    info.id = id;
    state.sessions.emplace_back(id, std::move(info));
  }
  tenant::install_state(core(), std::move(state));
  struct Case {
    const char* name;
    access::SessionScope scope;
    std::vector<std::string> ids;
  };
  // The scope lists s10 before s2 and still yields s2, s10: the stored order decides, not the
  // scope's. A default scope admits all sessions, while one built from an empty list admits none.
  const std::vector<Case> cases = {
      {"no scope", {}, {"s2", "s1", "s10"}},
      {"a scope in another order", access::SessionScope::only({"s10", "s2"}), {"s2", "s10"}},
      {"names are exact, not prefixes", access::SessionScope::only({"s"}), {}},
      {"an empty scope names none", access::SessionScope::only({}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<ListedSession>> listed = run(sessions(app_, std::string(kCore), c.scope));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(ids_of(*listed), c.ids);
  }
  Result<std::optional<SessionInfo>> status = run(session_status(app_, std::string(kCore), "s1"));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->id, "s1");
  // An unknown session is a successful read that holds none, so the outer result and the inner
  // optional are checked apart.
  Result<std::optional<SessionInfo>> none = run(session_status(app_, std::string(kCore), "s3"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// Covers both ways to a position, the table and the scan, and for each of them a hidden entry
// whose text must come back empty.
TEST_F(CoreReadsTest, ALookupFindsTablePositionsAndTwigLinesAndHidesTheTextOfHiddenEntries) {
  put_twig(R"({"content":"eins","entryHash":"t0","sessionId":"s","sourceId":"src",)"
           R"("timestamp":"T0","twigId":0,"twigPos":0,"type":"user"})"
           "\n"
           R"({"content":"zwei","entryHash":"t1","sessionId":"s","sourceId":null,)"
           R"("timestamp":"T1","twigId":0,"twigPos":1,"type":"user"})"
           "\n");
  // Only t1 enters the table, so t0 can be found by scanning the lines alone. The null sourceId on
  // t1's line must come back as none, unlike the string on t0's.
  core().messages.entry_positions.insert("t1", tenant::TwigPosition{0, 1});
  struct Case {
    const char* name;
    std::string hash;
    std::vector<std::string> deleted;
    std::vector<std::string> restricted;
    Lookup::Kind kind;
    std::uint64_t pos;
    std::string content;
    std::optional<std::string> source_id;
  };
  const std::vector<Case> cases = {
      {"found by a scan of the twig lines", "t0", {}, {}, Lookup::Kind::kFound, 0, "eins", "src"},
      {"found in the entry positions", "t1", {}, {}, Lookup::Kind::kFound, 1, "zwei", {}},
      {"deleted: no text", "t0", {"t0"}, {}, Lookup::Kind::kFound, 0, "", "src"},
      {"restricted: no text", "t1", {}, {"t1"}, Lookup::Kind::kFound, 1, "", {}},
      {"on no line", "t9", {}, {}, Lookup::Kind::kAbsent, 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs for cases that hide nothing too, which clears the lists left by the case before.
    hide(c.deleted, c.restricted);
    Result<Lookup> found = run(lookup(app_, std::string(kCore), c.hash, /*with_message=*/true));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->kind, c.kind);
    // An absent hash has no position or message to compare.
    if (c.kind != Lookup::Kind::kFound) continue;
    EXPECT_EQ(found->twig_pos, c.pos);
    ASSERT_TRUE(found->message.has_value());
    EXPECT_EQ(found->message->content, c.content);
    // A hidden case lists its own hash, so a list that is not empty means the mark is expected.
    EXPECT_EQ(found->message->deleted, !c.deleted.empty());
    EXPECT_EQ(found->message->restricted, !c.restricted.empty());
    EXPECT_EQ(found->message->source_id, c.source_id);
  }
  Result<Lookup> bare = run(lookup(app_, std::string(kCore), "t1", /*with_message=*/false));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->message.has_value());
}

TEST_F(CoreReadsTest, StatsCountTheStateAndTheWindowWithoutBuildingAnIndex) {
  // Three default messages without an index: the window count must be 3 while the index figures
  // stay 0, the estimate being 64 × 0 + 24 × 0.
  tenant::unshare_window(core().messages).resize(3);
  const CoreStats stats = stats_of(core());
  EXPECT_EQ(stats.lookup_entries, 3u);
  EXPECT_EQ(stats.index_docs, 0u);
  EXPECT_EQ(stats.index_estimated_bytes, 0u);
  EXPECT_FALSE(core().indexes.window_index) << "a statistics read builds nothing";
}

TEST_F(CoreReadsTest, TheResidentStatusReportsAResidentCoreAndNeverLoadsAnother) {
  TenantState& s = core().state;
  s.initialized = true;
  s.merkle_root = "root";
  s.total_messages_on_disk = 7;
  s.checkpoints.resize(1);
  s.twigs.resize(3);
  // The core stays in the registry with the mark set, so the status must report the mark and not
  // treat the core as missing.
  core().writes.evicted = true;
  const std::optional<ResidentStatus> status = run(resident_status(app_, std::string(kCore)));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->checkpoints, 1u);
  EXPECT_FALSE(status->deleted);
  EXPECT_TRUE(status->evicted);
  EXPECT_TRUE(status->initialized);
  EXPECT_EQ(status->merkle_root, "root");
  EXPECT_EQ(status->sessions, s.sessions.size());
  EXPECT_EQ(status->total_messages, 7u);
  EXPECT_EQ(status->twigs, 3u);

  // team_02 exists on disk, so a read that loaded cores on demand would find it; none shows that
  // only resident cores are looked at.
  stdfs::create_directories(tenant::core_paths(dir_.path(), "team_02").root);
  EXPECT_FALSE(run(resident_status(app_, "team_02")).has_value());
  std::optional<tenant::Registry::ReadGuard> registry = app_->tenants->try_read();
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ(tenant::find_resident_core(**registry, "team_02"), nullptr) << "nothing is loaded";
}

TEST_F(CoreReadsTest, ACoreDirectoryExistsOnlyForACoreOnDiskAndNothingIsLoaded) {
  stdfs::create_directories(tenant::core_paths(dir_.path(), "team_02").root);
  struct Case {
    const char* name;
    std::string core_id;
    bool exists;
  };
  // The second case tells the directory check from a registry lookup: team_02 is on disk but not
  // resident.
  const std::vector<Case> cases = {
      {"a resident core", std::string(kCore), true},
      {"a core only on disk", "team_02", true},
      {"no such core", "team_03", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(core_directory_exists(app_, c.core_id)), c.exists);
  }
  std::optional<tenant::Registry::ReadGuard> registry = app_->tenants->try_read();
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ(tenant::find_resident_core(**registry, "team_02"), nullptr);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_read
