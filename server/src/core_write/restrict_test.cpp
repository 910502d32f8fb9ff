/*
 * Tests restricting and lifting at three levels: the cutoff arithmetic alone, the marking of a
 * core in memory, and the full coroutines against twig files in a temporary directory. The full
 * tests go through one helper that runs a change and then locks the core again to read the
 * restriction list and the window flags, so that both can be compared after each step. Their cases
 * share one state and run in order, each starting from what the one before it left. The last test
 * makes the log append fail and expects memory and the state file to be as before.
 */
#include "core_write/restrict.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/testing.hpp"
#include "base/testing.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "rt/testing.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"
#include "tenant/testing.hpp"
#include "tenant/window.hpp"

namespace velk::core_write {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::string_view kCore = "team_01";
constexpr std::int64_t kDayMs = 86'400'000;

using Kind = RestrictOutcome::Kind;

TEST(RestrictDecisionsTest, AgeCutoffNeverWrapsAroundBefore1970) {
  const std::int64_t now = 1'760'000'000'123;
  // 1760000000123 / 86400000 gives 20370 whole days, with 32000123 ms left over, which is the
  // cutoff expected for that many days.
  const auto whole_days = static_cast<std::uint64_t>(now / kDayMs);
  // The second wrapping case is the treacherous one: 213503982335 days times 86400000 exceeds 2^64
  // by 34448384, so an unchecked product would look like a small valid age and give a cutoff
  // shortly before now. The largest 64-bit value alone would not show this.
  const struct {
    const char* name;
    std::uint64_t days;
    std::int64_t now;
    std::optional<std::int64_t> cutoff;
  } cases[] = {
      {"no age", 0, now, now},
      {"one day", 1, now, now - kDayMs},
      {"the last whole day", whole_days, now, now % kDayMs},
      {"one day more than there is", whole_days + 1, now, std::nullopt},
      {"a product that would wrap", std::numeric_limits<std::uint64_t>::max(), now, std::nullopt},
      {"a product that would wrap to a small value", (std::uint64_t{1} << 63) / 86'400'000 * 2 + 1,
       now, std::nullopt},
      {"a clock at the epoch", 0, 0, 0},
      {"a clock before the epoch", 0, -5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(age_cutoff_ms(c.days, c.now), c.cutoff);
  }
}

TEST(RestrictDecisionsTest, MarkRestrictedFlagsACopyAndLiftingRemovesEveryListing) {
  test_support::TempDir dir;
  tenant::Core core(dir.path(), std::string(kCore));
  // "h1" occurs twice, with another hash in between, so that marking every record and marking only
  // the first give different results.
  for (const char* hash : {"h1", "h2", "h1"}) {
    tenant::WindowMessage message;
    message.entry_hash = hash;
    core.messages.window->push_back(message);
  }
  // Holding a second reference makes the window shared, which is what forces mark_restricted to
  // copy it before writing.
  const tenant::WindowSnapshot snapshot = core.messages.window;
  const auto flags = [](const tenant::Window& window) {
    std::vector<bool> out;
    for (const tenant::WindowMessage& m : window) out.push_back(m.restricted);
    return out;
  };

  EXPECT_EQ(mark_restricted(core, "h1", true), 2u);
  EXPECT_EQ(flags(*core.messages.window), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(flags(*snapshot), (std::vector<bool>{false, false, false})) << "a reader's snapshot";
  // Both records already carry the flag, so no change is counted, and the hash must not be listed
  // a second time.
  EXPECT_EQ(mark_restricted(core, "h1", true), 0u);
  EXPECT_EQ(core.state.restricted_entries, std::vector<std::string>{"h1"}) << "listed once";

  TenantState duplicated = core.state.clone();
  duplicated.restricted_entries.push_back("h1");  // a duplicate read from an old file
  tenant::install_state(core, std::move(duplicated));
  // The 2 counts the two window records, not the two listings; that both listings went is checked
  // separately below.
  EXPECT_EQ(mark_restricted(core, "h1", false), 2u);
  EXPECT_TRUE(core.state.restricted_entries.empty());
  EXPECT_EQ(flags(*core.messages.window), (std::vector<bool>{false, false, false}));

  EXPECT_EQ(mark_restricted(core, "h1", true, /*first_only=*/true), 1u);
  EXPECT_EQ(flags(*core.messages.window), (std::vector<bool>{true, false, false}));
  // The raw address is kept for comparison only: a copied window would sit at a different one.
  const tenant::Window* before = core.messages.window.get();
  // The returned 0 speaks only of window records; the hash is added to the list all the same, as
  // the last check shows.
  EXPECT_EQ(mark_restricted(core, "nowhere", true), 0u);
  EXPECT_EQ(core.messages.window.get(), before) << "nothing to flag, nothing copied";
  EXPECT_EQ(core.state.restricted_entries, (std::vector<std::string>{"h1", "nowhere"}));
}

using access::testing::owner;
using access::testing::scoped_to;

// The entry hash is computed from session, type, content and timestamp. With a fixed type and
// timestamp, two lines differ in hash through session or content, while `pos` has no part in it.
message::TwigLine line(std::string session_id, std::string content, std::uint64_t pos) {
  message::TwigLine line;
  line.session_id = std::move(session_id);
  line.type = "user";
  line.timestamp = "2025-01-01T00:00:00+00:00";
  line.content = std::move(content);
  line.entry_hash = message::entry_hash(line.session_id, line.type, line.content, line.timestamp);
  line.twig_pos = pos;
  return line;
}

// One change as the core sees it afterwards.
struct Changed {
  Result<RestrictOutcome> outcome = RestrictOutcome{};
  std::vector<std::string> restricted_entries = {};
  std::vector<std::string> flagged = {};  // window records with the restricted flag
};

// Runs one change and then reads its effect under a lock of its own, which it can take only
// because the change has released the core by the time it returns. The outcome is kept as a
// Result, so a test can tell a failed call from a refused one.
asio::awaitable<Changed> change(app::AppStateHandle state, std::string hash, bool restricting,
                                access::Principal who) {
  Changed changed;
  if (restricting) {
    Result<RestrictOutcome> outcome = co_await restrict_entry(state, std::string(kCore), hash, who);
    changed.outcome = std::move(outcome);
  } else {
    Result<RestrictOutcome> outcome =
        co_await unrestrict_entry(state, std::string(kCore), hash, who);
    changed.outcome = std::move(outcome);
  }
  Result<tenant::WritableCore> writable =
      co_await tenant::lock_live_core(state->tenants, std::string(kCore));
  // Without the lock the two lists stay empty and only the outcome is reported.
  if (!writable) co_return changed;
  changed.restricted_entries = writable->core->state.restricted_entries;
  for (const tenant::WindowMessage& message : *writable->core->messages.window) {
    if (message.restricted) changed.flagged.push_back(message.entry_hash);
  }
  co_return changed;
}

// A core with one message of session "mine" and one of "other" in its twig file.
class RestrictEntryTest : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, so the paths and both lines are ready
  // for use. The state exists by then as well, but the file is written before any test asks for
  // the core.
  RestrictEntryTest() {
    tenant::testing::write_file(paths.twigs / "twig_000000.jsonl",
                                mine.to_json() + "\n" + other.to_json() + "\n");
  }

  // First on purpose: the paths and the state are built from this directory, and members are
  // destroyed in reverse order, so it outlives them.
  test_support::TempDir dir;
  const tenant::CorePaths paths = tenant::core_paths(dir.path(), kCore);
  const message::TwigLine mine = line("mine", "alpha", 0);
  const message::TwigLine other = line("other", "beta", 1);
  const app::AppStateHandle state = app::AppState::create(dir.path());
};

TEST_F(RestrictEntryTest, AnEntryIsChangedWhereverItIsFoundAndOnlyInsideTheCallersSessions) {
  // Resident before the lines below are added, so that only a scan of the twig files finds them.
  (void)rt::testing::run(change(state, "warm-up", false, owner()));
  // Written by hand instead of through line(), which lets the hashes be short readable names and
  // lets the second line lack a session altogether.
  const std::string late = R"({"content":"late","entryHash":"late-one","sessionId":"other"})";
  const std::string anon = R"({"content":"anon","entryHash":"anon-one"})";
  tenant::testing::write_file(
      paths.twigs / "twig_000000.jsonl",
      tenant::testing::read_file(paths.twigs / "twig_000000.jsonl") + late + "\n" + anon + "\n");

  // The order matters, as `restricted_after` is the list after all cases so far; moving or
  // removing one changes what the later ones must expect. The last case reports no archive
  // although the hash is only in the twig file: an owner is not session-scoped, so
  // unrestrict_entry commits without scanning. The scoped attempt to lift "late-one" does scan,
  // because the window does not know the hash, and is refused when the line names "other".
  const struct {
    const char* name;
    std::string hash;
    bool restricting;
    access::Principal who;
    Kind kind;
    bool archive;
    std::vector<std::string> restricted_after;
  } cases[] = {
      {"in the window", mine.entry_hash, true, owner(), Kind::kChanged, false, {mine.entry_hash}},
      {"found by the scan",
       "late-one",
       true,
       owner(),
       Kind::kChanged,
       true,
       {mine.entry_hash, "late-one"}},
      {"found by the scan, another session",
       "late-one",
       true,
       scoped_to("mine"),
       Kind::kSessionNotAllowed,
       false,
       {mine.entry_hash, "late-one"}},
      {"a line without a session",
       "anon-one",
       true,
       owner(),
       Kind::kSessionUnresolvable,
       false,
       {mine.entry_hash, "late-one"}},
      {"nowhere", "nowhere", true, owner(), Kind::kNotFound, false, {mine.entry_hash, "late-one"}},
      {"lifting another session's, scoped",
       "late-one",
       false,
       scoped_to("mine"),
       Kind::kSessionNotAllowed,
       false,
       {mine.entry_hash, "late-one"}},
      {"lifting its own, scoped",
       mine.entry_hash,
       false,
       scoped_to("mine"),
       Kind::kChanged,
       false,
       {"late-one"}},
      {"lifting one found by the scan", "late-one", false, owner(), Kind::kChanged, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Changed changed = rt::testing::run(change(state, c.hash, c.restricting, c.who));
    ASSERT_TRUE(changed.outcome) << changed.outcome.error().text;
    EXPECT_EQ(changed.outcome->kind, c.kind);
    EXPECT_EQ(changed.outcome->archive, c.archive);
    EXPECT_EQ(changed.restricted_entries, c.restricted_after);
    // Only the first message can show up among the flagged ones: "late-one" has no window record,
    // so it is listed without a flag.
    const bool mine_restricted = std::ranges::count(c.restricted_after, mine.entry_hash) > 0;
    EXPECT_EQ(changed.flagged, mine_restricted ? std::vector<std::string>{mine.entry_hash}
                                               : std::vector<std::string>{})
        << "the window flags follow the list";
  }
  // Read from disk after the last case has emptied the list; the file must have followed that
  // final change.
  Result<TenantState> stored =
      TenantState::deserialize(tenant::testing::read_file(paths.root / "state.json"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->restricted_entries.empty()) << "each change reached the state file";
}

TEST_F(RestrictEntryTest, AFailedLogAppendChangesNothingAndSaysWhy) {
  // One change has to succeed first, so that there is a state file to compare with and a listed
  // entry that the failing lift could wrongly remove.
  ASSERT_EQ(rt::testing::run(change(state, mine.entry_hash, true, owner())).outcome->kind,
            Kind::kChanged);
  const std::string state_before = tenant::testing::read_file(paths.root / "state.json");
  // A file where the WAL directory should be: every append fails, root or not.
  stdfs::remove_all(paths.wal);
  tenant::testing::write_file(paths.wal, "not a directory");
  // Both directions are tried on purpose: a premature lift would empty the list, and a premature
  // restriction would add the second message to it. After each failure the list and the flags must
  // still hold just the first message.
  const struct {
    const char* name;
    std::string hash;
    bool restricting;
  } cases[] = {
      {"lifting", mine.entry_hash, false},
      {"restricting", other.entry_hash, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Changed changed = rt::testing::run(change(state, c.hash, c.restricting, owner()));
    ASSERT_TRUE(changed.outcome) << changed.outcome.error().text;
    EXPECT_EQ(changed.outcome->kind, Kind::kPersistFailed);
    EXPECT_FALSE(changed.outcome->error.empty());
    EXPECT_EQ(changed.restricted_entries, std::vector<std::string>{mine.entry_hash});
    EXPECT_EQ(changed.flagged, std::vector<std::string>{mine.entry_hash});
  }
  // Compared as whole text: a failed append returns before persist_state is reached, so not even
  // an equivalent rewrite of the file is expected.
  EXPECT_EQ(tenant::testing::read_file(paths.root / "state.json"), state_before);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_write
