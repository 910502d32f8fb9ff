/*
 * Compares the JSON array of message views written as text, byte for byte, with the dump of the
 * same views built as JSON values, and checks that appending it leaves earlier buffer text alone.
 * The first test is the anchor, since its expected array comes from each message's own value form
 * plus a deleted flag. The second builds on it by using the text form as its reference, and the
 * last pins the empty case.
 */
#include "http/integrity/export.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace velk::http::integrity {
namespace VELK_TEST_UNIT {

using message::LoadedMessage;

// The document is written as text for speed; it must read back as the value form of each view.
TEST(ExportTest, MessageViewsTextEqualsTheValueFormOfEveryView) {
  // Together these cover set and absent optionals, empty strings, characters that JSON must
  // escape, multi-byte UTF-8 and a listed hash.
  const std::vector<LoadedMessage> messages = {
      {.entry_hash = "h1", .session_id = "s1", .type = "user", .timestamp = "2026-01-01T00:00:00Z",
       .content = "plain", .twig_id = 0, .twig_pos = 0, .source_id = "src-1"},
      {.entry_hash = "h2", .session_id = "", .type = "unknown", .timestamp = "",
       .content = "quote \" back \\ tab \t nul \x01 é ✓", .twig_id = std::nullopt,
       .twig_pos = std::nullopt, .source_id = std::nullopt},
      {.entry_hash = "gone", .session_id = "s2", .type = "assistant", .timestamp = "t",
       .content = "kept although deleted", .twig_id = 3, .twig_pos = 2047,
       .source_id = std::nullopt},
  };
  // The second hash matches no message, so it must leave the output unchanged.
  const std::vector<std::string> deleted = {"gone", "not-present"};

  const std::string text = message_views_text(messages, deleted);

  json::Value expected = json::Value::array();
  for (const LoadedMessage& m : messages) {
    json::Value view = m.to_json_value();
    // A listed message keeps its content in this form; the flag alone tells it apart.
    view["deleted"] = m.entry_hash == "gone";
    expected.push_back(std::move(view));
  }
  EXPECT_EQ(text, json::dump(expected));
}

// The document is written around the array in one buffer: what stood before it must stay.
TEST(ExportTest, WrittenMessageViewsFollowTheTextBeforeThemUnchanged) {
  const std::vector<LoadedMessage> messages = {
      {.entry_hash = "h1", .session_id = "s1", .type = "user", .timestamp = "t1",
       .content = std::string(5000, 'x') + "\"\n", .twig_id = 0, .twig_pos = 0,
       .source_id = "src-1"},
      {.entry_hash = "h2", .session_id = "s2", .type = "assistant", .timestamp = "t2",
       .content = "", .twig_id = 0, .twig_pos = 1, .source_id = std::nullopt},
  };
  const std::vector<std::string> deleted = {"h2"};
  for (const std::string& prefix :
       std::vector<std::string>{"", "{\"messages\":", std::string(300, 'p')}) {
    // Cut to 20 characters so that the 300-byte prefix does not flood a failure report.
    SCOPED_TRACE(prefix.substr(0, 20));
    std::string out = prefix;
    write_message_views(out, messages, deleted);
    EXPECT_EQ(out, prefix + message_views_text(messages, deleted));
  }
}

TEST(ExportTest, MessageViewsTextOfNoMessagesIsAnEmptyArray) {
  EXPECT_EQ(message_views_text({}, {"h"}), "[]");
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::integrity
