/*
 * Checks how find_entry_session traces an entry hash to its session through three sources: the
 * core's window, the place recorded in entry_positions and a scan of the twig files. The table
 * test installs a fresh core for each case, then takes the hash out of the sources that come
 * before the one under test, while the twig files keep their lines. The second test checks that a
 * core which fails to load reaches the caller as an error with the load's text.
 */
#include "core_read/entry_session.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "core_read/testing.hpp"
#include "rt/testing.hpp"
#include "tenant/message_tables.hpp"
#include "tenant/window.hpp"

namespace velk::core_read {
namespace VELK_TEST_UNIT {

using Found = access::EntrySession::Found;

const std::string kMine(64, 'a');
const std::string kOther(64, 'b');
const std::string kOrphan(64, 'e');  // a twig line without sessionId
const std::string kUnknown(64, 'f');

TEST(EntrySessionTest, TheSessionComesFromTheWindowThenTheKnownPlaceThenAScanOfTheFiles) {
  enum class Place { kWindow, kWindowWithoutSession, kPositionOnly, kScanOnly };
  struct Case {
    const char* name;
    std::string hash;
    Place place;
    Found found;
    std::string session;
  };
  const std::vector<Case> cases = {
      {"in the window", kOther, Place::kWindow, Found::kSession, "other"},
      {"a window record without a session", kOther, Place::kWindowWithoutSession, Found::kSession,
       ""},
      {"at a known position", kOther, Place::kPositionOnly, Found::kSession, "other"},
      {"only in the twig files", kMine, Place::kScanOnly, Found::kSession, "mine"},
      {"a line without a session at a known position", kOrphan, Place::kPositionOnly,
       Found::kUnresolvable, ""},
      {"a line without a session only in the twig files", kOrphan, Place::kScanOnly,
       Found::kUnresolvable, ""},
      {"nowhere", kUnknown, Place::kScanOnly, Found::kNowhere, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const app::AppStateHandle state = app::AppState::create(dir.path());
    const tenant::CoreHandle handle = testing::install_core(
        *state, "team_01", {{"mine", kMine, "one"}, {"other", kOther, "two"}});
    {
      // The guard ends with this block, so the core is unlocked again before the lookup runs.
      std::optional<tenant::CoreLock::WriteGuard> core = handle->try_write();
      ASSERT_TRUE(core.has_value());
      // The temporary stream is closed at the end of the statement, so the line is in the file
      // before the lookup. It names twigPos 2 of twig 0, the same place entered into
      // entry_positions below.
      std::ofstream(twig::file_path((*core)->paths.twigs, 0), std::ios::app)
          << R"({"content":"x","entryHash":")" << kOrphan
          << R"(","timestamp":"2025-01-01T00:00:09Z","twigId":0,"twigPos":2,"type":"user"})"
          << "\n";
      (*core)->messages.entry_positions.insert(kOrphan, tenant::TwigPosition{0, 2});
      tenant::Window& window = tenant::unshare_window((*core)->messages);
      if (c.place == Place::kWindowWithoutSession) {
        tenant::WindowMessage record;
        record.entry_hash = c.hash;
        // At the front, this record precedes the installed one with the same hash, whose session
        // is "other"; the expected empty session shows that the first record decides.
        window.insert(window.begin(), record);
      } else if (c.place != Place::kWindow) {
        // The orphan was never put into the window, so for it nothing is erased here.
        std::erase_if(window,
                      [&](const tenant::WindowMessage& m) { return m.entry_hash == c.hash; });
        if (c.place == Place::kScanOnly) (*core)->messages.entry_positions.erase(c.hash);
      }
    }
    const Result<access::EntrySession> got =
        rt::testing::run(find_entry_session(state, "team_01", c.hash));
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // An empty session is expected with kSession, kUnresolvable and kNowhere alike, so only
    // `found` tells those outcomes apart.
    EXPECT_EQ(got->found, c.found);
    EXPECT_EQ(got->session_id, c.session);
  }
}

TEST(EntrySessionTest, ACoreThatCannotBeLoadedFailsWithTheLoadsText) {
  test_support::TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  const Result<access::EntrySession> got =
      rt::testing::run(find_entry_session(state, "../escape", kMine));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text,
            "Invalid tenant ID: ../escape. Must match /^[a-z0-9][0-9a-z_]{4,32}$/");
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_read
