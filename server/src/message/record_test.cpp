/*
 * Pins the JSON text written for message records, twig lines and anchors, and the way a twig line
 * is read back. The writing tests compare with literal strings, so a moved key, a dropped null or
 * a changed escape fails here. The reading tests send one line through both readers, the one that
 * takes a parsed value and the one that takes raw text, and hold them to the same message or the
 * same error text.
 */
#include "message/record.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace velk::message {
namespace {

// Starts with "a", so its anchor value is 10 and can't be mistaken for the default 0. At 64
// characters it is also long enough to show the cut to 32.
constexpr const char* kHashA = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Leaves every optional empty. The two twig numbers differ, 0 and 5, so swapping them would show
// in the text.
MessageRecord bare_record() {
  MessageRecord r;
  r.entry_hash = "e";
  r.session_id = "s1";
  r.type = "user";
  r.timestamp = "t";
  r.content = "hi";
  r.twig_id = 0;
  r.twig_pos = 5;
  return r;
}

// The expected text also fixes the spelling of from_id, which keeps its underscore among
// camel-case keys.
TEST(MessageRecordTest, AbsentOptionalsAreWrittenAsNullInTheirPlaces) {
  EXPECT_EQ(bare_record().to_json(),
            R"({"entryHash":"e","sessionId":"s1","type":"user","timestamp":"t","content":"hi",)"
            R"("from":null,"from_id":null,"twigId":0,"twigPos":5,"sourceId":null,)"
            R"("contentHash":null,"model":null,"piAnchor":null})");
}

TEST(MessageRecordTest, FullRecordKeepsDeclaredOrderAndEscapesOnlyWhatTheRuleSays) {
  MessageRecord r = bare_record();
  // The quote, backslash, newline and control byte 0x1f must come out escaped, while the slash and
  // the two-byte UTF-8 character must pass through as they are. The expected text leaves its raw
  // literals for that character, since a raw literal would keep \xc3 as four plain characters.
  r.content = "a\"b\\c\n\x1f/\xc3\xa9";
  r.from = "agent";
  r.from_id = "a-1";
  // The largest 64-bit value has to appear digit for digit; a detour through a double or a signed
  // integer would change it.
  r.twig_id = std::numeric_limits<std::uint64_t>::max();
  r.twig_pos = 2047;
  r.source_id = "turn-9";
  r.content_hash = "c";
  r.model = "m";
  r.pi_anchor = PiAnchor::from_entry_hash(kHashA);
  EXPECT_EQ(r.to_json(),
            R"({"entryHash":"e","sessionId":"s1","type":"user","timestamp":"t",)"
            R"("content":"a\"b\\c\n\u001f/)"
            "\xc3\xa9"
            R"(","from":"agent","from_id":"a-1","twigId":18446744073709551615,"twigPos":2047,)"
            R"("sourceId":"turn-9","contentHash":"c","model":"m",)"
            R"("piAnchor":{"bbp16":"a","hash":"a1b2c3d4e5f60718293a4b5c6d7e8f90",)"
            R"("piOffset":"0","piValue":10}})");
}

TEST(TwigLineTest, SingleAppendLineHasNineSortedKeysAndBatchLineHasNoPiAnchor) {
  TwigLine single;
  single.content = "hi";
  single.entry_hash = kHashA;
  single.pi_anchor = PiAnchor::from_entry_hash(kHashA);
  single.session_id = "s1";
  single.source_id = "turn-1";
  single.timestamp = "t";
  single.twig_id = 0;
  single.twig_pos = 3;
  single.type = "user";
  EXPECT_EQ(single.to_json(),
            std::string(R"({"content":"hi","entryHash":")") + kHashA +
                R"(","piAnchor":{"bbp16":"a","hash":"a1b2c3d4e5f60718293a4b5c6d7e8f90",)"
                R"("piOffset":"0","piValue":10},"sessionId":"s1","sourceId":"turn-1",)"
                R"("timestamp":"t","twigId":0,"twigPos":3,"type":"user"})");

  // Shows the two ways of being absent side by side: without an anchor the piAnchor key
  // disappears, while without a source the sourceId key stays and holds null.
  TwigLine batch = single;
  batch.pi_anchor.reset();
  batch.source_id.reset();
  batch.entry_hash = "e";
  batch.twig_id = 1;
  batch.twig_pos = 0;
  EXPECT_EQ(batch.to_json(), R"({"content":"hi","entryHash":"e","sessionId":"s1","sourceId":null,)"
                             R"("timestamp":"t","twigId":1,"twigPos":0,"type":"user"})");
  // Ties the direct text to the generic value, so the two ways of writing a line can't drift
  // apart.
  EXPECT_EQ(json::dump(batch.to_json_value()), batch.to_json());

  // A content handed in stands for the field, which is not read.
  TwigLine elsewhere = single;
  // Differs from the "hi" passed below, so any use of the field would change the result.
  elsewhere.content = "not this";
  EXPECT_EQ(elsewhere.to_json("hi"), single.to_json());
  // Each quote is escaped to two bytes, which takes the text past 140000 bytes. The raw character
  // and the newline at the end check that escaping still works after such a long run.
  single.content = std::string(70000, '"') + "\xc3\xa9\n";
  EXPECT_EQ(single.to_json(), json::dump(single.to_json_value()));
}

TEST(PiAnchorTest, DerivedFromTheFirstCharactersOfTheEntryHash) {
  struct Case {
    std::string hash;
    std::string bbp16, prefix;
    std::uint64_t value;
  };
  // A value of 0 has several origins here: a real digit 0, the non-hex "z" and the empty hash.
  // Hashes under 32 characters, such as "9abc", come back whole.
  const std::vector<Case> cases = {
      {kHashA, "a", "a1b2c3d4e5f60718293a4b5c6d7e8f90", 10},
      {"0" + std::string(63, 'f'), "0", "0" + std::string(31, 'f'), 0},
      {"f" + std::string(63, '0'), "f", "f" + std::string(31, '0'), 15},
      {"9abc", "9", "9abc", 9},
      {"zz", "z", "zz", 0},
      {"", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    const PiAnchor a = PiAnchor::from_entry_hash(c.hash);
    EXPECT_EQ(a.bbp16, c.bbp16);
    EXPECT_EQ(a.hash, c.prefix);
    EXPECT_EQ(a.pi_offset, "0");
    EXPECT_EQ(a.pi_value, c.value);
  }
  EXPECT_EQ(
      json::dump(PiAnchor::from_entry_hash(kHashA).to_json_value()),
      R"({"bbp16":"a","hash":"a1b2c3d4e5f60718293a4b5c6d7e8f90","piOffset":"0","piValue":10})");
}

TEST(LoadedMessageTest, ReadsTwigLineMembersByTypeWithDefaults) {
  struct Case {
    const char* line;
    bool read_deleted;
    const char* view;  // the API view of the result
  };
  // Numbers count by how they are written: -1, 3.0, 3e0 and "3" all leave the twig fields null,
  // though 3e0 equals 3. The second row holds a true "deleted" that must stay unseen because
  // reading it was not asked for. The array row gives every default even though its element is a
  // usable object.
  const std::vector<Case> cases = {
      {R"({"entryHash":"e","twigId":3})", true,
       R"({"content":"","deleted":false,"entryHash":"e","sessionId":"","sourceId":null,)"
       R"("timestamp":"","twigId":3,"twigPos":null,"type":"unknown"})"},
      {R"({"content":"hi","entryHash":"e","piAnchor":{"x":1},"sessionId":"s1","sourceId":"t1",)"
       R"("timestamp":"ts","twigId":0,"twigPos":2047,"type":"user","deleted":true})",
       false,
       R"({"content":"hi","deleted":false,"entryHash":"e","sessionId":"s1","sourceId":"t1",)"
       R"("timestamp":"ts","twigId":0,"twigPos":2047,"type":"user"})"},
      {R"({"entryHash":"e","deleted":true})", true,
       R"({"content":"","deleted":true,"entryHash":"e","sessionId":"","sourceId":null,)"
       R"("timestamp":"","twigId":null,"twigPos":null,"type":"unknown"})"},
      {R"({"deleted":"true","twigId":-1,"twigPos":3.0})", true,
       R"({"content":"","deleted":false,"entryHash":"","sessionId":"","sourceId":null,)"
       R"("timestamp":"","twigId":null,"twigPos":null,"type":"unknown"})"},
      {R"({"twigId":3e0,"twigPos":"3","sourceId":null,"type":7,"content":{"a":1}})", true,
       R"({"content":"","deleted":false,"entryHash":"","sessionId":"","sourceId":null,)"
       R"("timestamp":"","twigId":null,"twigPos":null,"type":"unknown"})"},
      {R"({"twigId":18446744073709551615,"twigPos":0})", false,
       R"({"content":"","deleted":false,"entryHash":"","sessionId":"","sourceId":null,)"
       R"("timestamp":"","twigId":18446744073709551615,"twigPos":0,"type":"unknown"})"},
      {R"([{"entryHash":"e"}])", true,
       R"({"content":"","deleted":false,"entryHash":"","sessionId":"","sourceId":null,)"
       R"("timestamp":"","twigId":null,"twigPos":null,"type":"unknown"})"},
      // Of a repeated key the last occurrence counts, also when its type gives the default.
      {R"({"type":"user","type":5,"content":"a","content":"b","sourceId":"t","sourceId":null,)"
       R"("twigId":4,"twigId":"4","twigPos":"4","twigPos":4,"deleted":true,"deleted":false,)"
       R"("entryHash":{"entryHash":"inner"},"sessionId":"s\u0031"})",
       true,
       R"({"content":"b","deleted":false,"entryHash":"","sessionId":"s1","sourceId":null,)"
       R"("timestamp":"","twigId":null,"twigPos":4,"type":"unknown"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto value = json::parse(c.line);
    ASSERT_TRUE(value) << value.error().text;
    // Comparing the dumped view checks all nine fields at once, including which of them are null.
    EXPECT_EQ(json::dump(LoadedMessage::from_twig_value(*value, c.read_deleted).to_json_value()),
              c.view);
    Result<LoadedMessage> from_text = LoadedMessage::from_twig_text(c.line, c.read_deleted);
    ASSERT_TRUE(from_text) << from_text.error().text;
    EXPECT_EQ(json::dump(from_text->to_json_value()), c.view);
  }
}

TEST(LoadedMessageTest, TwigTextIsRefusedExactlyWhereTheReaderRefusesIt) {
  // Several flaws sit in members that a loaded message doesn't keep, such as the trailing comma
  // inside piAnchor or the deep nesting under "extra", so the text reader must check what it skips
  // as well. The nested row has 128 arrays inside the object, 129 levels in all. Rows with a raw
  // broken byte or a built-up string need ordinary literals.
  const std::vector<std::string> lines = {
      R"({"content":"a","entryHash":"e")",
      R"({"content":"a","entryHash":"e"} x)",
      R"({"content":"a\ud800","type":"user"})",
      "{\"content\":\"caf\xc3\",\"type\":\"user\"}",
      R"({"piAnchor":{"hash":"h",},"type":"user"})",
      R"({"twigId":1e400,"type":"user"})",
      R"({"type":"user","deleted":tru})",
      "{\"type\":\"user\",\"extra\":" + std::string(128, '[') + std::string(128, ']') + "}",
      "",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    auto parsed = json::parse(line);
    // Establishes first that the reference parser refuses the line; only then does its error text
    // exist to compare with.
    ASSERT_FALSE(parsed);
    Result<LoadedMessage> from_text = LoadedMessage::from_twig_text(line, true);
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().text, parsed.error().text);
  }
}

}  // namespace
}  // namespace velk::message
