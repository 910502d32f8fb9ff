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

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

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

std::vector<std::string> hashes_of(const WindowRefs& list) {
  std::vector<std::string> out;
  for (const tenant::WindowMessage* message : list) out.push_back(message->entry_hash);
  return out;
}

std::vector<std::string> hashes_of(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& message : list) out.push_back(message.at("entryHash").get<std::string>());
  return out;
}

json::Value body_of(const message::Response& response) {
  return json::parse(response.body).value_or(json::Value());
}

velk::message::LoadedMessage loaded(std::string session, std::string timestamp, std::string hash) {
  velk::message::LoadedMessage m;
  m.session_id = std::move(session);
  m.timestamp = std::move(timestamp);
  m.entry_hash = std::move(hash);
  m.content = "c-" + m.entry_hash;
  return m;
}

// Window order is not time order here, and one message each is deleted and restricted.
tenant::Window sample_window() {
  return {window_message("a", "2026-01-31T10:00:00Z", "h1"),
          window_message("b", "2026-01-30T09:00:00Z", "h2"),
          window_message("a", "2026-01-31", "h3"),
          window_message("a", "2026-02-01T00:00:00Z", "h4", /*deleted=*/true),
          window_message("b", "2026-02-01T00:00:00Z", "h5", false, /*restricted=*/true),
          window_message("c", "2026-02-02T00:00:00Z", "h6")};
}

TEST(ListViewsTest, WindowSelectionsHideGoneMessagesAndCompareTimestampsAsText) {
  const tenant::Window window = sample_window();
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    Allowed allowed;
    std::optional<std::string_view> session;
    std::vector<std::string> hashes;
  };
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
      {"allowed list", "", "", std::vector<std::string>{"b", "c"}, {}, {"h2", "h6"}},
      {"allowed list and another session", "", "", std::vector<std::string>{"b"}, "a", {}},
      {"an empty allowed list admits none", "", "", std::vector<std::string>{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hashes_of(window_messages_in_range(window, c.from, c.to, c.allowed, c.session)),
              c.hashes);
  }
  EXPECT_EQ(hashes_of(visible_window_messages(window, std::nullopt, "b")),
            std::vector<std::string>{"h2"});
}

TEST(ListViewsTest, AroundSliceCutsAroundTheFirstMessageAtOrAfterTheAnchor) {
  tenant::Window window;
  for (int i = 0; i < 10; ++i) {
    window.push_back(window_message("a", "t" + std::to_string(i), "h" + std::to_string(i)));
  }
  const WindowRefs list = visible_window_messages(window, std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    std::string timestamp;
    std::uint64_t before;
    std::uint64_t after;
    Slice slice;
  };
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
  tenant::store_source_id(core.messages, "turn-2", h2);

  const json::Value all = body_of(stream_chrono_answer(core, std::nullopt, {}));
  EXPECT_EQ(all["count"], 3);
  EXPECT_EQ(hashes_of(all["messages"]), (std::vector<std::string>{h2, h1, h3}))
      << "equal timestamps keep window order";
  EXPECT_EQ(all["messages"][0]["sourceId"], "turn-2");
  EXPECT_TRUE(all["messages"][1]["sourceId"].is_null());
  EXPECT_EQ(all["messages"][1].size(), 8u);

  const json::Value one = body_of(stream_chrono_answer(core, std::nullopt, {{"limit", "1"}}));
  EXPECT_EQ(hashes_of(one["messages"]), std::vector<std::string>{h2});
  EXPECT_EQ(stream_chrono_answer(core, std::nullopt, {{"limit", "0"}}).body,
            R"({"count":0,"messages":[]})");
  EXPECT_EQ(message_list_json({}, core), json::Value::array());
}

TEST(ListViewsTest, RetainAllowedSessionsKeepsOrderAndAnEmptyListKeepsNothing) {
  std::vector<velk::message::LoadedMessage> messages = {
      loaded("a", "1", "x1"), loaded("c", "2", "x2"), loaded("b", "3", "x3"),
      loaded("a", "4", "x4")};
  std::vector<velk::message::LoadedMessage> copy = messages;
  retain_allowed_sessions(copy, {"a", "b"});
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[0].entry_hash, "x1");
  EXPECT_EQ(copy[1].entry_hash, "x3");
  EXPECT_EQ(copy[2].entry_hash, "x4");
  retain_allowed_sessions(messages, {});
  EXPECT_TRUE(messages.empty());
}

TEST(ListViewsTest, WindowSessionGateAdmitsOnlyAnAllowedSessionIdFromAScopedKey) {
  const std::string refusal =
      R"({"error":"PERMISSION_DENIED","hint":"session-scoped keys must pass an allowed )"
      R"(sessionId parameter","reason":"session_not_allowed"})";
  struct Case {
    const char* name;
    Allowed allowed;
    message::QueryMap query;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"not scoped, no sessionId", {}, {}, false},
      {"scoped, no sessionId", std::vector<std::string>{"s2"}, {}, true},
      {"scoped, another session", std::vector<std::string>{"s2"}, {{"sessionId", "s1"}}, true},
      {"scoped, an empty sessionId", std::vector<std::string>{"s2"}, {{"sessionId", ""}}, true},
      {"scoped, its session", std::vector<std::string>{"s2"}, {{"sessionId", "s2"}}, false},
      {"scoped to nothing", std::vector<std::string>{}, {{"sessionId", "s2"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<message::Response> answer = window_session_gate(c.allowed, c.query);
    ASSERT_EQ(answer.has_value(), c.refused);
    if (answer) {
      EXPECT_EQ(answer->status, 403);
      EXPECT_EQ(answer->body, refusal);
    }
  }
}

}  // namespace
}  // namespace velk::http::routes
