/*
 * Checks the stats, sessions and lookup views on one core in a temporary directory. The tests
 * plant window messages, sessions and state lists directly in the core record, then either call a
 * route through call_route or run a small coroutine that takes the core's lock itself. Bodies and
 * objects are often compared as full text, which fixes the key order and the null fields as well
 * as the values. Planting happens between run() calls, since core() hands out the record without
 * keeping it locked.
 */
#include "http/routes/read_views.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing.hpp"
#include "base/testing.hpp"
#include "http/message/testing.hpp"
#include "http/routes/message_names.hpp"
#include "message/record.hpp"
#include "rt/testing.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"
#include "tenant/window.hpp"
#include "twig/twig.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using message::testing::call_route;
using rt::testing::run;
using test_support::TempDir;

constexpr std::string_view kCore = "team_01";

// Only the fields that the tests vary are parameters. The source id is not set, which matters to
// the lookup test: a sourceId in its output has to come from the twig line.
tenant::WindowMessage window_message(std::string hash, std::string content,
                                     std::string timestamp = {}) {
  tenant::WindowMessage m;
  m.session_id = "s";
  m.type = "user";
  m.timestamp = std::move(timestamp);
  m.entry_hash = std::move(hash);
  m.content = std::move(content);
  return m;
}

// A body that does not parse gives a default Value in place of an error, so the checks on its
// fields have to notice it.
json::Value body_of(const Response& response) {
  return json::parse(response.body).value_or(json::Value());
}

class ReadViewsTest : public ::testing::Test {
 protected:
  // The core, loaded (and so resident) on first use.
  tenant::CoreHandle core_handle() {
    // Loading waits for the first use so that a test can call a route on a core that nothing has
    // loaded yet.
    if (!handle_) {
      Result<tenant::CoreHandle> loaded =
          run(tenant::get_or_load_core(app_->tenants, std::string(kCore)));
      EXPECT_TRUE(loaded.has_value());
      handle_ = *loaded;
    }
    return handle_;
  }
  // The core's record for a test that runs no task at the moment.
  tenant::Core& core() {
    // The guard ends with this call, so the reference returned is not protected by it. Trying the
    // lock, without waiting, only shows that nobody holds it at this moment.
    std::optional<tenant::CoreLock::WriteGuard> guard = core_handle()->try_write();
    EXPECT_TRUE(guard.has_value());
    return **guard;
  }
  void put_twig(std::string_view text) const { app::testing::write_twig(dir_.path(), kCore, text); }

  // The order of these members matters: app_ is created from the path of dir_, and destruction
  // runs in reverse, so the handle and the app go before the directory does.
  TempDir dir_;
  app::AppStateHandle app_ = app::AppState::create(dir_.path());
  tenant::CoreHandle handle_;
};

TEST_F(ReadViewsTest, StatsOfAFreshCoreAreExactAndLoadingItLeavesItResident) {
  const Response answer = run(call_route(&handle_stats, app_, std::string(kCore)));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"checkpoints":0,"initialized":false,"integrityDegraded":false,"merkleRoot":null,)"
            R"("sessions":0,"tenantId":"team_01","tornWalTail":0,"totalMessages":0,"twigs":0,)"
            R"("unconfirmedMaterialized":0,"version":"2.5.49-unified","windowIndex":{"docs":0,)"
            R"("estimatedBytes":0,"indexStartIdx":0,"lookupEntries":0,"terms":0}})");
  // This test has not used core_handle(), so the core found in the registry was loaded by the
  // route itself.
  std::optional<tenant::Registry::WriteGuard> registry = app_->tenants->try_write();
  ASSERT_TRUE(registry.has_value());
  EXPECT_NE(tenant::find_resident_core(**registry, std::string(kCore)), nullptr);
}

// A coroutine because the write lock has to be awaited; the index is stored in the core record, so
// building it needs the write guard.
asio::awaitable<void> build_window_index(tenant::CoreHandle handle) {
  tenant::CoreLock::WriteGuard core = co_await handle->write();
  tenant::ensure_window_index(*core);
}

TEST_F(ReadViewsTest, StatsAfterTheWindowIndexWasBuiltCountItsTablesWithoutBuildingAnything) {
  // Three messages but two distinct terms, "apfel" and "birne": the expected count below shows
  // that "ok" adds none.
  tenant::Window& window = tenant::unshare_window(core().messages);
  window.push_back(window_message("a", "apfel birne"));
  window.push_back(window_message("b", "apfel"));
  window.push_back(window_message("c", "ok"));
  // An arbitrary nonzero start, so that indexStartIdx below is seen to come from the stored state
  // and not from a default.
  core().state.index_start_idx = 7;

  const json::Value before = body_of(run(call_route(&handle_stats, app_, std::string(kCore))));
  EXPECT_EQ(before["windowIndex"]["docs"], 0) << "statistics never build the index";
  // The lookup entries are already 3 while docs is still 0, so they do not depend on the window
  // index being built.
  EXPECT_EQ(before["windowIndex"]["lookupEntries"], 3);
  EXPECT_EQ(core().indexes.window_index, nullptr);

  run(build_window_index(core_handle()));
  const search::window::WindowIndex& index = *core().indexes.window_index;
  // The trigram table is optional and counts as zero when absent. The check below that it is above
  // zero makes sure its share of the size estimate is really exercised.
  const std::uint64_t trigrams = index.trigrams ? index.trigrams->trigram_index.size() : 0;
  const json::Value after = body_of(run(call_route(&handle_stats, app_, std::string(kCore))));
  EXPECT_EQ(after["windowIndex"]["docs"], index.doc_lengths.size());
  EXPECT_EQ(after["windowIndex"]["terms"], 2);
  EXPECT_GT(trigrams, 0u);
  // The estimate is 64 bytes for each term and each trigram plus 24 for each document. With 10
  // trigrams and 3 documents, for example, it would be 64 * 12 + 24 * 3 = 840.
  EXPECT_EQ(after["windowIndex"]["estimatedBytes"],
            64 * (2 + trigrams) + 24 * index.doc_lengths.size());
  EXPECT_EQ(after["windowIndex"]["indexStartIdx"], 7);
}

TEST_F(ReadViewsTest, SessionsAreListedInStoredOrderAndAScopedListKeepsOnlyItsOwn) {
  for (const char* id : {"s1", "s2", "s3", "s4", "s5"}) {
    SessionInfo info;
    info.id = id;
    info.message_count = 2;
    info.start_time_snake = "2025-01-01T00:00:00Z";  // never shown
    core().state.sessions.emplace_back(id, info);
  }
  // Only "s2", at index 1, gets a camel-case start time and an agent, which leaves "s1" as the
  // sample for null fields further down.
  core().state.sessions[1].second.start_time_camel = "T";
  core().state.sessions[1].second.agent_id = "agent";
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> allowed;
    std::vector<std::string> expected;
  };
  // No list and an empty list are opposites: the first shows all five sessions, the second none.
  // The middle case names "s4" before "s2" and expects "s2" first, since the scope filters the
  // stored order and does not impose its own.
  const std::vector<Case> cases = {
      {"no restriction", std::nullopt, {"s1", "s2", "s3", "s4", "s5"}},
      {"two of five, in stored order", std::vector<std::string>{"s4", "s2"}, {"s2", "s4"}},
      {"an empty list", std::vector<std::string>{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value body = body_of(
        run(call_route(&handle_sessions, {.state = app_,
                                          .core_id = std::string(kCore),
                                          .principal = testing::principal_allowed(c.allowed)})));
    EXPECT_EQ(body["count"], c.expected.size());
    std::vector<std::string> ids;
    for (const json::Value& s : body["sessions"]) ids.push_back(s["sessionId"]);
    EXPECT_EQ(ids, c.expected);
  }
  // "s1" has a snake-case start time, yet startTime is null: there is no fallback from one field
  // to the other.
  EXPECT_EQ(json::dump(session_to_json("s1", core().state.sessions[0].second)),
            R"({"agentId":null,"endedAt":null,"lastActivity":null,"messageCount":2,"model":null,)"
            R"("sessionId":"s1","startTime":null})");
  EXPECT_EQ(session_to_json("s2", core().state.sessions[1].second)["startTime"], "T");
}

// The read guard lives in this coroutine's frame, so the core stays locked across the awaited
// lookup until the message has been turned into JSON.
asio::awaitable<json::Value> lookup(tenant::CoreHandle handle, std::string hash,
                                    std::uint64_t pos) {
  tenant::CoreLock::ReadGuard core = co_await handle->read();
  std::optional<core_read::LookupMessage> message =
      co_await core_read::lookup_message(&*core, std::move(hash), 0, pos);
  co_return lookup_message_json(message);
}

TEST_F(ReadViewsTest, TheLookupMessageHidesTheContentOfAnyDeletedOrRestrictedMessage) {
  // Three lines at positions 0, 1 and 2. The last is valid JSON but an array, for the case where a
  // line exists and has no fields to read.
  put_twig(R"({"content":"im fenster","entryHash":"w1","sessionId":"s","sourceId":"src-1",)"
           R"("timestamp":"T0","twigId":0,"twigPos":0,"type":"user"})"
           "\n"
           R"({"content":"nur im twig","entryHash":"t1","sessionId":"s","sourceId":null,)"
           R"("timestamp":"T1","twigId":0,"twigPos":1,"type":"assistant"})"
           "\n"
           "[1,2]\n");
  // "w1" is now both in the window and in the twig file, while "t1" is in the twig file only, so
  // the cases reach both sources.
  tenant::unshare_window(core().messages).push_back(window_message("w1", "im fenster", "T0"));
  struct Case {
    std::string name = {};
    std::string hash = {};
    std::uint64_t pos = 0;
    bool window_deleted = false;
    std::vector<std::string> deleted = {};
    std::vector<std::string> restricted = {};
    std::string expected = {};
  };
  // The first case asks for position 9, past the three lines, and still gets "w1" with twigPos 0:
  // a hash found in the window wins over the position asked for. For a hash outside the window the
  // position decides. "x" at 2 meets the array line and gives defaults around the requested hash
  // and position, while "x" at 3 meets no line and gives null.
  const std::vector<Case> cases = {
      {.name = "a window message with its twig line's sourceId",
       .hash = "w1",
       .pos = 9,
       .expected = R"({"content":"im fenster","deleted":false,"entryHash":"w1","restricted":false,)"
                   R"("sessionId":"s","sourceId":"src-1","timestamp":"T0","twigId":0,"twigPos":0,)"
                   R"("type":"user"})"},
      {.name = "a window message deleted by its own flag",
       .hash = "w1",
       .pos = 0,
       .window_deleted = true,
       .expected = R"({"content":"","deleted":true,"entryHash":"w1","restricted":false,)"
                   R"("sessionId":"s","sourceId":"src-1","timestamp":"T0","twigId":0,"twigPos":0,)"
                   R"("type":"user"})"},
      {.name = "a window message in the restricted list",
       .hash = "w1",
       .pos = 0,
       .restricted = {"w1"},
       .expected = R"({"content":"","deleted":false,"entryHash":"w1","restricted":true,)"
                   R"("sessionId":"s","sourceId":"src-1","timestamp":"T0","twigId":0,"twigPos":0,)"
                   R"("type":"user"})"},
      {.name = "a twig message with a null sourceId",
       .hash = "t1",
       .pos = 1,
       .expected = R"({"content":"nur im twig","deleted":false,"entryHash":"t1",)"
                   R"("restricted":false,"sessionId":"s","timestamp":"T1","twigId":0,"twigPos":1,)"
                   R"("type":"assistant"})"},
      {.name = "a deleted message that left the window shows no content either",
       .hash = "t1",
       .pos = 1,
       .deleted = {"t1"},
       .expected =
           R"({"content":"","deleted":true,"entryHash":"t1","restricted":false,)"
           R"("sessionId":"s","timestamp":"T1","twigId":0,"twigPos":1,"type":"assistant"})"},
      {.name = "a twig line that is not an object gives the defaults",
       .hash = "x",
       .pos = 2,
       .expected = R"({"content":"","deleted":false,"entryHash":"x","restricted":false,)"
                   R"("sessionId":"","timestamp":"","twigId":0,"twigPos":2,"type":"unknown"})"},
      {.name = "a position past the end", .hash = "x", .pos = 3, .expected = "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one core, so the flag and both lists are set anew each time, including back
    // to false and empty; otherwise a deletion would carry over into the next case.
    tenant::unshare_window(core().messages).front().deleted = c.window_deleted;
    TenantState listed = core().state.clone();
    listed.deleted_entries = c.deleted;
    listed.restricted_entries = c.restricted;
    // The edited clone replaces the whole state through install_state, instead of the lists being
    // changed in place.
    tenant::install_state(core(), std::move(listed));
    EXPECT_EQ(json::dump(run(lookup(core_handle(), c.hash, c.pos))), c.expected);
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
