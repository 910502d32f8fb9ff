/*
 * Checks the stream answer from a filled core to the finished JSON, and the session gate over a
 * table of scopes and queries. The stream test puts messages straight into the core's window and
 * lets core_read choose and order them, so it covers the selection and the rendering together. The
 * gate test needs no core, because the gate decides from the scope and the query alone.
 */
#include "http/routes/list_views.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing.hpp"

namespace velk::http::routes {
namespace {

// Builds a message that differs from the others only in what a test looks at; without the last two
// arguments it is visible.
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

// Reduces a message list to its hashes, so that one comparison checks both membership and order.
std::vector<std::string> hashes_of(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& message : list) out.push_back(message.at("entryHash").get<std::string>());
  return out;
}

// A body that does not parse becomes JSON null instead of stopping here, and the expectations on
// its content then decide.
json::Value body_of(const message::Response& response) {
  return json::parse(response.body).value_or(json::Value());
}

// h2 has the latest timestamp and comes first. h1 and h3 share a timestamp but not a session, and
// stay in the order they have in the window.
TEST(ListViewsTest, StreamListsNewestFirstStablyWithSourceIdsAndALimit) {
  test_support::TempDir dir;
  tenant::Core core(dir.path(), "default");
  const std::string h1(64, '1');
  const std::string h2(64, '2');
  const std::string h3(64, '3');
  *core.messages.window = {window_message("a", "2026-01-01", h1),
                           window_message("a", "2026-01-02", h2),
                           window_message("b", "2026-01-01", h3)};
  core.messages.entry_positions.insert(h2, tenant::TwigPosition{0, 1});
  // Only h2 gets a source id, so the same list shows both a text and a null.
  tenant::store_source_id(core.messages, "turn-2", h2);

  const json::Value all = body_of(stream_chrono_answer(core_read::stream_chrono_of(core, {}, 100)));
  EXPECT_EQ(all["count"], 3);
  EXPECT_EQ(hashes_of(all["messages"]), (std::vector<std::string>{h2, h1, h3}))
      << "equal timestamps keep window order";
  EXPECT_EQ(all["messages"][0]["sourceId"], "turn-2");
  EXPECT_TRUE(all["messages"][1]["sourceId"].is_null());
  // Seven message fields plus "sourceId": the key is present even when its value is null.
  EXPECT_EQ(all["messages"][1].size(), 8u);

  // The limit applies after the ordering: h2 is second in the window, yet it is the one kept.
  const json::Value one = body_of(stream_chrono_answer(core_read::stream_chrono_of(core, {}, 1)));
  EXPECT_EQ(hashes_of(one["messages"]), std::vector<std::string>{h2});
  // A limit of zero means no messages, not an unlimited list.
  EXPECT_EQ(stream_chrono_answer(core_read::stream_chrono_of(core, {}, 0)).body,
            R"({"count":0,"messages":[]})");
  // An empty list has to render as [] and not as null, which a default JSON value would give.
  EXPECT_EQ(message_list_json(core_read::WindowList{}), json::Value::array());
}

// Every refusal has the same body, so a caller cannot tell a missing session id from a forbidden
// one.
TEST(ListViewsTest, WindowSessionGateAdmitsOnlyAnAllowedSessionIdFromAScopedKey) {
  const std::string refusal =
      R"({"error":"PERMISSION_DENIED","hint":"session-scoped keys must pass an allowed )"
      R"(sessionId parameter","reason":"session_not_allowed"})";
  struct Case {
    const char* name;
    access::SessionScope scope;
    message::QueryMap query;
    bool refused;
  };
  // The last case separates a scope limited to no session from the default scope in the first: the
  // former refuses even a named session, the latter lets everything through.
  const std::vector<Case> cases = {
      {"not scoped, no sessionId", {}, {}, false},
      {"scoped, no sessionId", access::SessionScope::only({"s2"}), {}, true},
      {"scoped, another session", access::SessionScope::only({"s2"}), {{"sessionId", "s1"}}, true},
      {"scoped, an empty sessionId", access::SessionScope::only({"s2"}), {{"sessionId", ""}}, true},
      {"scoped, its session", access::SessionScope::only({"s2"}), {{"sessionId", "s2"}}, false},
      {"scoped to nothing", access::SessionScope::only({}), {{"sessionId", "s2"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<message::Response> answer = window_session_gate(c.scope, c.query);
    // Stops at a mismatch; the body is compared only for the cases that are refused.
    ASSERT_EQ(answer.has_value(), c.refused);
    if (answer) {
      EXPECT_EQ(answer->status, 403);
      EXPECT_EQ(answer->body, refusal);
    }
  }
}

}  // namespace
}  // namespace velk::http::routes
