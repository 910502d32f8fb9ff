/*
 * Checks how one imported JSON item and its sequence number turn into a stored line: which fields
 * get defaults, which given values are kept or dropped, how the position follows from the
 * sequence, and which items are refused. Both tests parse a literal item, pass it to import_item
 * and compare what comes back with fixed expectations.
 */
#include "http/admin/import.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk::http::admin {
namespace VELK_TEST_UNIT {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(ImportTest, AnItemIsStoredWithItsDefaultsAtTheSequencePositionWhateverItNames) {
  struct Case {
    std::string item;
    std::uint64_t sequence;
    std::string line;
  };
  const std::vector<Case> cases = {
      {R"({"sessionId":"s1"})", 0,
       R"({"content":"","entryHash":"","sessionId":"s1","sourceId":null,"timestamp":"",)"
       R"("twigId":0,"twigPos":0,"type":"unknown"})"},
      // Explicit positions are renumbered; unknown keys and values of another type are dropped.
      {R"({"sessionId":"s1","twigId":3,"twigPos":17,"content":5,"type":"user","sourceId":"src",)"
       R"("entryHash":"ab","timestamp":"2026-01-01T00:00:00Z","extra":true})",
       2047,
       R"({"content":"","entryHash":"ab","sessionId":"s1","sourceId":"src",)"
       R"("timestamp":"2026-01-01T00:00:00Z","twigId":0,"twigPos":2047,"type":"user"})"},
      {R"({"sessionId":"s2","content":"hi","sourceId":7})", 2048,
       R"({"content":"hi","entryHash":"","sessionId":"s2","sourceId":null,"timestamp":"",)"
       R"("twigId":1,"twigPos":0,"type":"unknown"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    std::optional<ImportItem> item = import_item(parse(c.item), c.sequence);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->line, c.line);
    // A twig holds 2048 positions, so sequence 2047 is the last of twig 0 and sequence 2048 is
    // position 0 of twig 1.
    EXPECT_EQ(item->twig_id, c.sequence / 2048);
    EXPECT_EQ(item->twig_pos, c.sequence % 2048);
  }
}

TEST(ImportTest, AnItemWithoutANonEmptyTextSessionIsRefused) {
  // The last three items are valid JSON but not objects, so looking up the session must also cope
  // with an array, a string and null.
  for (const char* item : {R"({"content":"x"})", R"({"sessionId":""})", R"({"sessionId":5})",
                           R"({"sessionId":null})", R"(["s1"])", R"("s1")", "null"}) {
    SCOPED_TRACE(item);
    EXPECT_FALSE(import_item(parse(item), 0));
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::admin
