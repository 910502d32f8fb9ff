/*
 * Pins the exact bytes that the two message hashes cover. Table rows give an input and the full
 * text expected to be hashed, and the digest from the streaming code is compared with the SHA-256
 * of that literal text. Some digests are pinned as hex too, so a mistake common to both ways of
 * hashing cannot cancel out. Further tests vary one argument at a time to show which of them take
 * part in each hash. Stored hashes rest on these bytes, so a change that needs a new expected text
 * also stops old hashes from matching.
 */
#include "message/hash.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"

namespace velk::message {
namespace {

// The hashed texts below are spelled out literally, so a change in escaping, key order or
// number form anywhere under the hashes shows up here as a changed digest.

// A content longer than the pieces the hashes are streamed in, each unit a two-byte character
// and a quotation mark, so that piece boundaries fall inside characters and escapes; with its
// escaped form as the hashed text holds it.
std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  // The final size is known up front, so the long texts are built with one allocation.
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}
// Three bytes a unit make 300,000 bytes, more than four pieces of 64 * 1024 = 65,536 bytes, so the
// streaming loop has to carry on across several boundaries.
const std::string kLongContent = repeated("\xc3\xa9\"", 100000);
// The quotation mark gains a backslash while the two-byte character stays as raw UTF-8, giving
// four bytes a unit and 400,000 in all.
const std::string kLongContentEscaped = repeated("\xc3\xa9\\\"", 100000);

// Compares whole digests, so one byte of difference in key order, escaping or punctuation fails
// the row. The row with {"id":1} shows that entry_hash keeps members that the content hash would
// drop.
TEST(EntryHashTest, GoldenVectorsHashTheLiteralRecordText) {
  struct Case {
    const char* name;
    std::string session_id, type, content, timestamp;
    std::string hashed_text;
    const char* golden_hex;  // computed outside the code base; empty when not pinned
  };
  // Inside the raw literals \r or \b is two characters, the escape as it is hashed. DEL stands in
  // an ordinary literal between them because the hashed text holds it as the single byte 0x7f, not
  // as an escape.
  const std::vector<Case> cases = {
      {"plain", "s1", "user", "hi", "t",
       R"({"sessionId":"s1","type":"user","content":"hi","timestamp":"t"})",
       "0196a577ee136c4b1704722602946d91dfb0b9228b080b7caab0ccd442799c98"},
      {"quote, line feed, U+001F and e-acute", "s1", "user", "say \"hi\"\n\x1f \xc3\xa9", "t",
       "{\"sessionId\":\"s1\",\"type\":\"user\",\"content\":\"say \\\"hi\\\"\\n\\u001f "
       "\xc3\xa9\",\"timestamp\":\"t\"}",
       "23cc3e88b42cd82f02114ad73e8067436dfe61079e532266ab7d2e74509e81f7"},
      {"backslash, tab, CR, BS, FF, slash and DEL stay as the rule says", "s\\1", "a\tb",
       "\r\b\f/\x7f", "",
       R"({"sessionId":"s\\1","type":"a\tb","content":"\r\b\f/)"
       "\x7f"
       R"(","timestamp":""})",
       ""},
      {"JSON content is hashed as text, not canonicalised", "s1", "user", R"({"id":1})",
       "2024-01-01T00:00:00+00:00",
       R"({"sessionId":"s1","type":"user","content":"{\"id\":1}","timestamp":"2024-01-01T00:00:00+00:00"})",
       ""},
      {"a content longer than the pieces it is hashed in", "s1", "user", kLongContent, "t",
       R"({"sessionId":"s1","type":"user","content":")" + kLongContentEscaped +
           R"(","timestamp":"t"})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = entry_hash(c.session_id, c.type, c.content, c.timestamp);
    EXPECT_EQ(got, crypto::sha256_hex(c.hashed_text));
    // The check above compares two results of the project's own SHA-256 code. This one compares
    // with a digest from elsewhere, so it also fails if that code is wrong in both places.
    if (*c.golden_hex) {
      EXPECT_EQ(got, c.golden_hex);
    }
    // SHA-256 yields 32 bytes, written as two hex digits each.
    EXPECT_EQ(got.size(), 64u);
  }
}

// Each call differs from the base in one argument. If a member were left out of the hashed record,
// its call would return the base digest and fail here.
TEST(EntryHashTest, ChangesWithEachOfTheFourTexts) {
  const std::string base = entry_hash("s1", "user", "hi", "t");
  EXPECT_NE(entry_hash("s2", "user", "hi", "t"), base);
  EXPECT_NE(entry_hash("s1", "assistant", "hi", "t"), base);
  EXPECT_NE(entry_hash("s1", "user", "ho", "t"), base);
  EXPECT_NE(entry_hash("s1", "user", "hi", "u"), base);
}

// Checks the rewrite and the hash separately, so a failure tells whether the canonical text or its
// wrapping changed. The canonical text is itself written as a JSON string, hence the second round
// of escaping: {"b":1,"a":2} becomes {"a":2,"b":1} and is hashed as "{\"a\":2,\"b\":1}".
TEST(CanonicalContentHashTest, CanonicalContentAndHashedTextTable) {
  struct Case {
    const char* name;
    std::string content;
    std::string canonical;
    std::string hashed_text;  // for session s1, type user
  };
  std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  std::string too_deep = std::string(129, '[') + std::string(129, ']');
  // In the array row {"timestamp":3} is emptied to {} but keeps its place, and the object inside
  // the inner array keeps its id because only direct elements are filtered. [1e400] fails to parse
  // as a whole, so its text survives untouched, whereas 1E2 parses and comes back as 100.0. In the
  // last row each unit already holds a backslash and a quotation mark; escaping both again gives
  // three backslashes before the mark.
  const std::vector<Case> cases = {
      {"empty", "", "", R"({"sessionId":"s1","type":"user","content":""})"},
      {"blanks only", " \t ", " \t ",
       "{\"sessionId\":\"s1\",\"type\":\"user\",\"content\":\" \\t \"}"},
      {"number", "42", "42", R"({"sessionId":"s1","type":"user","content":"42"})"},
      {"keys sorted", R"({"b":1,"a":2})", R"({"a":2,"b":1})",
       R"({"sessionId":"s1","type":"user","content":"{\"a\":2,\"b\":1}"})"},
      {"white space removed", R"({ "a" : 2, "b" : 1 })", R"({"a":2,"b":1})",
       R"({"sessionId":"s1","type":"user","content":"{\"a\":2,\"b\":1}"})"},
      {"leading blank, id dropped", R"( {"text":"hi","id":7})", R"({"text":"hi"})",
       R"({"sessionId":"s1","type":"user","content":"{\"text\":\"hi\"}"})"},
      {"only top-level id and timestamp dropped", R"({"id":1,"timestamp":"x","a":{"id":2}})",
       R"({"a":{"id":2}})", R"({"sessionId":"s1","type":"user","content":"{\"a\":{\"id\":2}}"})"},
      {"array elements filtered one level", R"([{"id":1,"x":2},{"timestamp":3},[{"id":4}],5])",
       R"([{"x":2},{},[{"id":4}],5])",
       R"({"sessionId":"s1","type":"user","content":"[{\"x\":2},{},[{\"id\":4}],5]"})"},
      {"id matched case-sensitively", R"({"ID":1})", R"({"ID":1})",
       R"({"sessionId":"s1","type":"user","content":"{\"ID\":1}"})"},
      {"not JSON", "{not json", "{not json",
       R"({"sessionId":"s1","type":"user","content":"{not json"})"},
      {"trailing text", "[1] trailing", "[1] trailing",
       R"({"sessionId":"s1","type":"user","content":"[1] trailing"})"},
      {"one brace too many", R"({"a":1}})", R"({"a":1}})",
       R"({"sessionId":"s1","type":"user","content":"{\"a\":1}}"})"},
      {"number normal form", "[1.50, 1E2]", "[1.5,100.0]",
       R"({"sessionId":"s1","type":"user","content":"[1.5,100.0]"})"},
      {"minus zero is a double", "[-0, 7, -3]", "[-0.0,7,-3]",
       R"({"sessionId":"s1","type":"user","content":"[-0.0,7,-3]"})"},
      {"number beyond double range", "[1e400]", "[1e400]",
       R"({"sessionId":"s1","type":"user","content":"[1e400]"})"},
      {"escapes resolved", R"({"s":"\u00e9\/"})", "{\"s\":\"\xc3\xa9/\"}",
       "{\"sessionId\":\"s1\",\"type\":\"user\",\"content\":\"{\\\"s\\\":\\\"\xc3\xa9/\\\"}\"}"},
      {"escaped quote inside JSON content is escaped twice", R"({"q":"a\"b"})", R"({"q":"a\"b"})",
       R"({"sessionId":"s1","type":"user","content":"{\"q\":\"a\\\"b\"}"})"},
      {"control characters re-escaped", R"(["\u0001\u001F\n"])", R"(["\u0001\u001f\n"])",
       R"({"sessionId":"s1","type":"user","content":"[\"\\u0001\\u001f\\n\"]"})"},
      {"unpaired surrogate", R"(["\ud800"])", R"(["\ud800"])",
       R"({"sessionId":"s1","type":"user","content":"[\"\\ud800\"]"})"},
      {"JSON white space around the value", "\r\n\t {\"b\":1,\"a\":2} \n", R"({"a":2,"b":1})",
       R"({"sessionId":"s1","type":"user","content":"{\"a\":2,\"b\":1}"})"},
      // U+00A0 is Unicode white space, so the parse is tried, but it is not JSON white space.
      {"no-break space before JSON", "\xc2\xa0{\"a\":1}", "\xc2\xa0{\"a\":1}",
       "{\"sessionId\":\"s1\",\"type\":\"user\",\"content\":\"\xc2\xa0{\\\"a\\\":1}\"}"},
      {"ideographic space before non-JSON", "\xe3\x80\x80hello", "\xe3\x80\x80hello",
       "{\"sessionId\":\"s1\",\"type\":\"user\",\"content\":\"\xe3\x80\x80hello\"}"},
      {"nesting of 128 parses", deep_ok, deep_ok,
       R"({"sessionId":"s1","type":"user","content":")" + deep_ok + "\"}"},
      {"nesting of 129 is plain text", too_deep, too_deep,
       R"({"sessionId":"s1","type":"user","content":")" + too_deep + "\"}"},
      {"top-level string is plain text", R"("x")", R"("x")",
       R"({"sessionId":"s1","type":"user","content":"\"x\""})"},
      {"nested objects sorted at every depth", R"({"z":{"b":1,"a":[{"d":1,"c":2}]},"id":"x"})",
       R"({"z":{"a":[{"c":2,"d":1}],"b":1}})",
       R"({"sessionId":"s1","type":"user","content":"{\"z\":{\"a\":[{\"c\":2,\"d\":1}],\"b\":1}}"})"},
      {"duplicate key keeps the last", R"({"a":1,"a":2})", R"({"a":2})",
       R"({"sessionId":"s1","type":"user","content":"{\"a\":2}"})"},
      {"a text longer than the pieces it is hashed in", kLongContent, kLongContent,
       R"({"sessionId":"s1","type":"user","content":")" + kLongContentEscaped + "\"}"},
      {"a JSON text longer than the pieces it is hashed in", "[\"" + kLongContentEscaped + "\"]",
       "[\"" + kLongContentEscaped + "\"]",
       R"({"sessionId":"s1","type":"user","content":"[\")" + repeated("\xc3\xa9\\\\\\\"", 100000) +
           R"(\"]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_content(c.content), c.canonical);
    // A timestamp is passed although no hashed_text contains one, so a match also proves that it
    // was left out.
    EXPECT_EQ(canonical_content_hash("s1", "user", c.content, "t"),
              crypto::sha256_hex(c.hashed_text));
  }
}

// The leading blank is skipped and id dropped, leaving {"text":"hi"}, as in the table above. The
// fixed hex holds the result even if the expected texts and the code were changed together.
TEST(CanonicalContentHashTest, GoldenVectorOfTheDocumentedExample) {
  EXPECT_EQ(canonical_content_hash("s1", "user", R"( {"text":"hi","id":7})", "t"),
            "b9504b949adbdcc673097d079df0144be2b94867bcdc128449b3993238f4227e");
}

TEST(CanonicalContentHashTest, IgnoresTimestampButNotSessionOrType) {
  // "hi" starts with neither brace nor bracket, so it is hashed as plain text and only the other
  // arguments vary.
  const std::string base = canonical_content_hash("s1", "user", "hi", "t1");
  EXPECT_EQ(canonical_content_hash("s1", "user", "hi", "t2"), base);
  EXPECT_NE(canonical_content_hash("s2", "user", "hi", "t1"), base);
  EXPECT_NE(canonical_content_hash("s1", "assistant", "hi", "t1"), base);
  // Both contents reduce to {"a":1}: the left loses id and timestamp, the right loses its id and
  // its blanks. Messages that differ only in those members therefore share one content hash.
  EXPECT_EQ(canonical_content_hash("s1", "user", R"({"a":1,"id":1,"timestamp":"x"})", "t"),
            canonical_content_hash("s1", "user", R"({ "id":2, "a":1 })", "u"));
}

}  // namespace
}  // namespace velk::message
