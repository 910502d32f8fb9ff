/*
 * Tests the window views at two levels. The pure selections run on windows built in memory:
 * filtering by scope, session and text bounds, and cutting a slice around an anchor. The reads run
 * as coroutines against an application state whose core gets the sample window, so their results
 * can be worked out from the same entry hashes. The last two tests check that a returned list
 * outlives a later write, and that a failed load fails each read.
 */
#include "core_read/window_lists.hpp"

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/testing.hpp"
#include "base/testing.hpp"
#include "rt/testing.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"
#include "tenant/window.hpp"

namespace velk::core_read {
namespace VELK_TEST_UNIT {

using rt::testing::run;
using test_support::TempDir;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Must be the id of the core the fixture loads: SetUp fills the window through core(), while the
// reads look it up by this id.
constexpr std::string_view kCore = "team_01";

tenant::WindowMessage window_message(std::string session, std::string timestamp, std::string hash,
                                     bool deleted = false, bool restricted = false) {
  return tenant::WindowMessage{.session_id = std::move(session),
                               .type = "user",
                               .timestamp = std::move(timestamp),
                               .content_hash = {},
                               .entry_hash = std::move(hash),
                               .content = "text",
                               .twig_id = 0,
                               .twig_pos = 0,
                               .deleted = deleted,
                               .restricted = restricted};
}

// Follows the list's pointers, so their window must still be alive. Order and repeats are kept, so
// comparisons check order too.
std::vector<std::string> hashes_of(const WindowRefs& list) {
  std::vector<std::string> out;
  for (const tenant::WindowMessage* message : list) out.push_back(message->entry_hash);
  return out;
}

// Window order is not time order here, and one message each is deleted and restricted.
tenant::Window sample_window() {
  // h3's bare date is a prefix of h1's timestamp, so as text it sorts before h1 although it stands
  // later in the window. h4 and h5 each carry one flag, which tests the flags separately.
  return {window_message("a", "2026-01-31T10:00:00Z", "h1"),
          window_message("b", "2026-01-30T09:00:00Z", "h2"),
          window_message("a", "2026-01-31", "h3"),
          window_message("a", "2026-02-01T00:00:00Z", "h4", /*deleted=*/true),
          window_message("b", "2026-02-01T00:00:00Z", "h5", false, /*restricted=*/true),
          window_message("c", "2026-02-02T00:00:00Z", "h6")};
}

TEST(WindowListsTest, WindowSelectionsHideGoneMessagesAndCompareTimestampsAsText) {
  const tenant::Window window = sample_window();
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    access::SessionScope allowed;
    std::optional<std::string_view> session;
    std::vector<std::string> hashes;
  };
  // With "2026-01-31" as to, h3 is equal and stays, while h1 is longer with the same prefix, hence
  // greater, and drops out. As from, the same text keeps both and drops h2. A default scope admits
  // every session, only({}) none.
  const std::vector<Case> cases = {
      {"no bounds: every visible message, window order", "", "", {}, {}, {"h1", "h2", "h3", "h6"}},
      {"a bare date as to leaves out its day", "", "2026-01-31", {}, {}, {"h2", "h3"}},
      {"a bare date as from takes in its day", "2026-01-31", "", {}, {}, {"h1", "h3", "h6"}},
      {"both bounds inclusive",
       "2026-01-30T09:00:00Z",
       "2026-01-31T10:00:00Z",
       {},
       {},
       {"h1", "h2", "h3"}},
      {"from after to", "2026-02-01", "2026-01-01", {}, {}, {}},
      {"session filter", "", "", {}, "a", {"h1", "h3"}},
      {"allowed list", "", "", access::SessionScope::only({"b", "c"}), {}, {"h2", "h6"}},
      {"allowed list and another session", "", "", access::SessionScope::only({"b"}), "a", {}},
      {"an empty allowed list admits none", "", "", access::SessionScope::only({}), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hashes_of(window_messages_in_range(window, c.from, c.to, c.allowed, c.session)),
              c.hashes);
  }
  EXPECT_EQ(hashes_of(visible_window_messages(window, {}, "b")), std::vector<std::string>{"h2"});
}

TEST(WindowListsTest, AroundSliceCutsAroundTheFirstMessageAtOrAfterTheAnchor) {
  tenant::Window window;
  // Single digits keep text order equal to index order; "t10" would sort between "t1" and "t2".
  for (int i = 0; i < 10; ++i) {
    window.push_back(window_message("a", "t" + std::to_string(i), "h" + std::to_string(i)));
  }
  const WindowRefs list = visible_window_messages(window, {}, std::nullopt);
  struct Case {
    const char* name;
    std::string timestamp;
    std::uint64_t before;
    std::uint64_t after;
    Slice slice;
  };
  // For "t4" with 2 and 3 the anchor is index 4, giving [4 - 2, 4 + 3) = [2, 7). "t45" lies
  // between "t4" and "t5", so its anchor is index 5 and 1 and 1 give [4, 6). "u" is past "t9", so
  // the anchor is the end, 10, and the five messages before it remain.
  const std::vector<Case> cases = {
      {"no timestamp: the first after", "", 5, 5, {0, 5}},
      {"later than every message: the last before", "u", 5, 5, {5, 10}},
      {"before and after around t4", "t4", 2, 3, {2, 7}},
      {"an anchor between timestamps", "t45", 1, 1, {4, 6}},
      {"zero and zero", "t4", 0, 0, {4, 4}},
      {"huge before and after", "t4", kMax, kMax, {0, 10}},
      {"huge after from the start", "", 0, kMax, {0, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Slice slice = around_slice(list, c.timestamp, c.before, c.after);
    EXPECT_EQ(slice.begin, c.slice.begin);
    EXPECT_EQ(slice.end, c.slice.end);
  }
  EXPECT_EQ(around_slice({}, "t", 5, 5), (Slice{0, 0}));
}

// A resident core of an application state whose window is sample_window().
class WindowReadsTest : public app::testing::LoadedCoreTest {
 protected:
  void SetUp() override {
    LoadedCoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function; without this check the
    // next line could use a core that was not loaded.
    if (HasFatalFailure()) return;
    tenant::unshare_window(core().messages) = sample_window();
  }
};

TEST_F(WindowReadsTest, EachWindowReadListsOnlyVisibleMessagesOfTheCallersSessions) {
  struct Case {
    const char* name;
    WindowFilter filter;
    std::vector<std::string> window;
    std::vector<std::string> around;
    std::vector<std::string> chrono;
  };
  // The around lists come from an empty timestamp, 0 before and 2 after: the first two visible
  // messages in window order. The chrono lists go from the greatest text down, so h1 comes ahead
  // of h3, its own prefix.
  const std::vector<Case> cases = {
      {"every caller", {}, {"h1", "h2", "h3", "h6"}, {"h1", "h2"}, {"h6", "h1", "h3", "h2"}},
      {"one session", {.session = "a"}, {"h1", "h3"}, {"h1", "h3"}, {"h1", "h3"}},
      {"a scope of b and c",
       {.scope = access::SessionScope::only({"b", "c"})},
       {"h2", "h6"},
       {"h2", "h6"},
       {"h6", "h2"}},
      {"a scope of b asking for a",
       {.scope = access::SessionScope::only({"b"}), .session = "a"},
       {},
       {},
       {}},
      {"an empty scope", {.scope = access::SessionScope::only({})}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<WindowList> window = run(time_window(app_, std::string(kCore), c.filter, "", ""));
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(hashes_of(window->messages), c.window);
    Result<WindowList> around = run(time_around(app_, std::string(kCore), c.filter, "", 0, 2));
    ASSERT_TRUE(around.has_value());
    EXPECT_EQ(hashes_of(around->messages), c.around);
    Result<WindowList> chrono = run(stream_chrono(app_, std::string(kCore), c.filter, kMax));
    ASSERT_TRUE(chrono.has_value());
    EXPECT_EQ(hashes_of(chrono->messages), c.chrono);
    // Entry i belongs to message i, so the sizes must agree even where a message has no source id.
    EXPECT_EQ(chrono->source_ids.size(), chrono->messages.size());
  }
}

TEST_F(WindowReadsTest, AListStaysAsItWasReadWhenTheWindowChangesAfterwards) {
  Result<WindowList> before = run(time_window(app_, std::string(kCore), {}, "", ""));
  ASSERT_TRUE(before.has_value());
  {
    // The list in `before` holds no lock, so the guard is free to take. The block releases it
    // before the next read needs the core's lock.
    std::optional<tenant::CoreLock::WriteGuard> core = handle_->try_write();
    ASSERT_TRUE(core.has_value());
    // `before` still shares the old window; clearing that one in place would leave its message
    // pointers dangling.
    tenant::Window& window = tenant::unshare_window((*core)->messages);
    window.clear();
    window.push_back(window_message("a", "t", "new"));
  }
  EXPECT_EQ(hashes_of(before->messages), (std::vector<std::string>{"h1", "h2", "h3", "h6"}));
  Result<WindowList> after = run(time_window(app_, std::string(kCore), {}, "", ""));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(hashes_of(after->messages), std::vector<std::string>{"new"});
}

TEST(WindowReadsFailureTest, ACoreThatCannotBeLoadedFailsEveryWindowRead) {
  TempDir dir;
  // A file where the core's directory should be: the load fails, whoever runs the test.
  std::filesystem::create_directories(dir.path() / "tenants");
  std::ofstream(dir.path() / "tenants" / std::string(kCore)) << "not a directory";
  app::AppStateHandle app = app::AppState::create(dir.path());
  EXPECT_FALSE(run(time_window(app, std::string(kCore), {}, "", "")).has_value());
  EXPECT_FALSE(run(time_around(app, std::string(kCore), {}, "", 1, 1)).has_value());
  EXPECT_FALSE(run(stream_chrono(app, std::string(kCore), {}, 1)).has_value());
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_read
