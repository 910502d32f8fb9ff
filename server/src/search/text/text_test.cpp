/*
 * Checks the path from a stored message to its search tokens: content is turned into indexable
 * text, injected context is cut out, and the tokens come from what is left. The extraction and
 * stripping functions are held to tables of exact outputs. Block removal is also compared with a
 * slow reference written here, over a generated set of texts. The shortcuts that answer from the
 * raw content must give the same tokens as tokenizing the extracted text, first on chosen contents
 * and then on random ones. The tests share only the constants and the case type below, so they can
 * run in any order.
 */
#include "search/text/text.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "search/text/tokenizer.hpp"

namespace velk::search::text {
namespace {

// These are std::string copies so that the tables can join markers to literals with + and cut them
// into halves with substr().
const std::string kBegin(kInternalBlockBegin);
const std::string kEnd(kInternalBlockEnd);
const std::string kConv(kConversationInfoLabel);
const std::string kSender(kSenderLabel);

// One table row. The name is used only to label a failure, and expected is compared byte for byte,
// so white space in it counts.
struct TextCase {
  const char* name;
  std::string content;
  std::string expected;
};

// The rows fix which field of an element supplies its text: a string text first, then a toolCall
// with a string name, and the remaining fields after that. Parts are joined by one space, and
// empty parts leave no gap. Object arguments are printed with sorted keys, so
// {"server":"nginx","limit":5} is expected back as {"limit":5,"server":"nginx"}. Content that
// starts with a space or does not parse is treated as plain text.
TEST(IndexableTextTest, ExtractsTheTextOfStructuredTurns) {
  const std::vector<TextCase> cases = {
      {"text block and tool call with object arguments",
       R"([{"type":"text","text":"hund"},{"type":"toolCall","name":"upload","arguments":{"server":"nginx","limit":5}}])",
       R"(hund upload({"limit":5,"server":"nginx"}))"},
      {"tool call without arguments", R"([{"type":"toolCall","name":"upload"}])", "upload()"},
      {"tool call with string arguments",
       R"([{"type":"toolCall","name":"ls","arguments":"-la /tmp"}])", "ls(-la /tmp)"},
      {"tool call with null arguments", R"([{"type":"toolCall","name":"ls","arguments":null}])",
       "ls(null)"},
      {"tool result with object input", R"([{"type":"toolResult","input":{"server":"nginx"}}])",
       R"({"server":"nginx"})"},
      {"tool result without input falls to result", R"([{"type":"toolResult","result":"fehler"}])",
       "fehler"},
      {"string elements give empty parts", R"(["hund","geld"])", ""},
      {"empty array", "[]", ""},
      {"thinking before content", R"([{"thinking":"idee","content":"x"},{"content":"inhalt"}])",
       "idee inhalt"},
      {"text wins over everything", R"([{"type":"toolCall","name":"n","text":"t"}])", "t"},
      {"non-string text falls through", R"([{"text":5,"name":"werkzeug"}])", "werkzeug"},
      {"input then result", R"([{"input":"eingabe","result":"r"},{"result":"ergebnis"}])",
       "eingabe ergebnis"},
      {"toolCall without a string name falls to input",
       R"([{"type":"toolCall","name":1,"input":"i"}])", "i"},
      {"numbers in arguments keep their form",
       R"([{"type":"toolCall","name":"f","arguments":[1.5,1e16,-0.0]}])", "f([1.5,1e16,-0.0])"},
      {"object with content", R"({"type":"user","content":"dashboard"})", "dashboard"},
      {"object text before content", R"({"content":"b","text":"a"})", "a"},
      {"object without text keeps the raw json", R"({"type":"user"})", R"({"type":"user"})"},
      {"leading space means plain text", R"( {"text":"hund"})", R"({"text":"hund"})"},
      {"invalid json is plain text", R"({"text":"hund")", R"({"text":"hund")"},
      {"array of numbers gives empty parts", "[1, 2]", ""},
      {"white space collapses", "  eins \t zwei\n\ndrei\u00a0vier\u3000 ", "eins zwei drei vier"},
      {"ill-formed bytes are kept between collapsed runs", "\u3000 a\xff  b \u00a0", "a\xff b"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run can report several rows; the
    // trace tells them apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_indexable_text(c.content), c.expected);
  }
  EXPECT_EQ(extract_indexable_text(""), "");
}

// An opening marker without its end removes the rest of the text. A metadata label behaves
// differently: with an opening fence but no closing one, only the part from the label through that
// fence goes and the text after it stays. With no fence at all, everything from the label on is
// dropped.
TEST(IndexableTextTest, RemovesInjectedContext) {
  // The last row shows that JSON is parsed before markers are cut. Cutting the raw content first
  // would leave a broken array starting with [{"type", which would then be kept as plain text
  // instead of giving "hallo".
  const std::vector<TextCase> cases = {
      {"internal block", "vorher " + kBegin + " intern " + kEnd + " nachher", "vorher nachher"},
      {"internal block without end", "vorher " + kBegin + " intern", "vorher"},
      {"two internal blocks", "a " + kBegin + "x" + kEnd + " b " + kBegin + "y" + kEnd + " c",
       "a b c"},
      {"end marker before begin stays", "a " + kEnd + " b " + kBegin + "x" + kEnd + " c",
       "a " + kEnd + " b c"},
      // Removing the inner block joins the halves of another begin marker.
      {"marker formed across a cut",
       "a " + kBegin.substr(0, 10) + kBegin + "x" + kEnd + kBegin.substr(10) + " y " + kEnd + " b",
       "a b"},
      {"subagent block", "a [Subagent Context] x y\n\nb", "a b"},
      {"subagent block without blank line", "a [Subagent Context] x y\nb", "a"},
      {"marker line", "oben\nnote (runtime-generated) for later\nunten", "oben unten"},
      {"internal line marker", "oben\nxBEGIN_FERROWIN_INTERNAL_CONTEXTx\nunten", "oben unten"},
      {"conversation metadata block", kConv + "\n```json\n{\"id\":1}\n```\nFrage?", "Frage?"},
      {"metadata block without closing fence", kConv + "\n```json\n{\"id\":1}\nFrage?",
       "json {\"id\":1} Frage?"},
      {"metadata label without fence", "vorher " + kConv + " rest", "vorher"},
      {"both metadata blocks", kConv + "\n```\nx\n```\n" + kSender + "\n```\ny\n```\nHallo",
       "Hallo"},
      {"only the first block of a label goes",
       kSender + "\n```\nx\n```\nmitte " + kSender + "\n```\ny\n```\nende",
       "mitte " + kSender + " ``` y ``` ende"},
      {"markers inside a json text part",
       R"([{"type":"text","text":"hallo )" + kBegin + R"( geheim"}])", "hallo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_indexable_text(c.content), c.expected);
  }
}

// The block removal as the rules state it: search the whole text again after every cut.
std::string remove_blocks_naively(std::string s, std::string_view open, std::string_view close) {
  // Starting again from position 0 is what finds an opening marker whose halves were joined by the
  // previous cut. Every pass shortens the string as long as close is not empty, so the loop ends.
  while (true) {
    const auto begin = s.find(open);
    if (begin == std::string::npos) return s;
    // The search starts at the opening marker, so a closing marker that stands earlier is left in
    // the text.
    const auto end = s.find(close, begin);
    if (end == std::string::npos) return s.substr(0, begin);
    // The count covers both markers. With "a[x]b" and the markers "[" and "]", begin is 1 and end
    // is 3, so 3 + 1 - 1 = 3 bytes go and "ab" remains.
    s.erase(begin, end + close.size() - begin);
  }
}

// The reference is slow but plainly follows the rule, so any faster scan in
// strip_internal_context() has to match it, above all where a cut creates a new marker.
TEST(IndexableTextTest, BlockRemovalMatchesRepeatedSearchFromTheStart) {
  const std::string subagent(kSubagentMarker);
  std::vector<std::string> texts;
  // A removal that joins the two halves of a marker, for every split point.
  for (std::size_t k = 1; k < kBegin.size(); ++k) {
    // Cutting the inner block brings the two pieces of kBegin together. That new marker pairs with
    // the second kEnd, so the block steps leave "az". Since k runs from 1 to size - 1, neither
    // piece is empty.
    texts.push_back("a" + kBegin.substr(0, k) + kBegin + "x" + kEnd + kBegin.substr(k) + "y" +
                    kEnd + "z");
  }
  // The same construction for the other block kind, where a blank line closes the block: the first
  // cut ends at the blank line after x, and the joined marker then takes everything through the
  // blank line after y.
  for (std::size_t k = 1; k < subagent.size(); ++k) {
    texts.push_back("a" + subagent.substr(0, k) + subagent + " x\n\n" + subagent.substr(k) +
                    " y\n\nz");
  }
  // Every text of up to four pieces drawn from markers, their halves and plain text.
  const std::vector<std::string> pieces = {
      kBegin, kEnd, kBegin.substr(0, 20), kBegin.substr(20), "x", "[Subagent ", "Context]",
      "\n\n", "\n"};
  // Starting from one empty string, each round appends each of the 9 pieces to each text of the
  // round before. That gives 9 + 81 + 729 + 6561 = 7380 texts. Another round would add 59049 more,
  // so the round count governs the running time.
  std::vector<std::string> layer = {""};
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> longer;
    for (const auto& t : layer) {
      for (const auto& p : pieces) longer.push_back(t + p);
    }
    // The copy into texts has to come before the move below, which gives up the contents of
    // longer.
    texts.insert(texts.end(), longer.begin(), longer.end());
    layer = std::move(longer);
  }
  for (const auto& text : texts) {
    // Internal blocks must go before subagent blocks, because the first pass can create work for
    // the second. The pieces "[Subagent ", kBegin, kEnd, "Context]" become "[Subagent Context]"
    // after the first pass, and the second pass then removes that. In the opposite order the
    // marker would survive.
    std::string naive = remove_blocks_naively(text, kInternalBlockBegin, kInternalBlockEnd);
    naive = remove_blocks_naively(naive, kSubagentMarker, kSubagentBlockEnd);
    // Without blocks left the block steps change nothing, so both must agree.
    ASSERT_EQ(strip_internal_context(text), strip_internal_context(naive)) << text;
  }
}

// Unlike the extraction, stripping keeps inner spaces and line breaks. Leading white space goes,
// including U+00A0 and U+3000, but trailing spaces stay. CRLF becomes a line feed, and just one
// final line feed is dropped, so "a\n\nb\n\n" keeps its second-last one.
TEST(IndexableTextTest, StripInternalContextKeepsTheLayout) {
  const std::vector<TextCase> cases = {
      {"crlf, final line feed and trailing spaces", "hallo\r\nwelt  \n", "hallo\nwelt  "},
      {"leading white space", "  \n  text", "text"},
      {"empty", "", ""},
      {"empty lines stay", "a\n\nb\n\n", "a\n\nb\n"},
      {"lone carriage return at the end stays", "a\r", "a\r"},
      {"marker lines first, last and in a row",
       "runtime-generated a\nkeep\nxBEGIN_FERROWIN_INTERNAL_CONTEXT\nrun runtime-generated\r\nend\n"
       "runtime-generated",
       "keep\nend"},
      {"blocks and marker lines", "x " + kBegin + "geheim" + kEnd + "y\nrun runtime-generated\n z",
       "x y\n z"},
      {"metadata block", kConv + "\n```\n{}\n```\n  Frage?  ", "Frage?  "},
      {"json is not parsed", R"([{"text":"hund"}])", R"([{"text":"hund"}])"},
      {"leading no-break space", "\u00a0\u3000text", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_internal_context(c.content), c.expected);
  }
}

// The cut runs from the label through the closing fence, including text between the label and the
// opening fence. In "a L: x ``` b ``` c" the spaces on both sides of the cut remain, which is why
// "a  c" has two.
TEST(IndexableTextTest, StripFencedBlockRemovesOnlyTheFirstBlock) {
  const std::string label = "L:";
  const std::vector<TextCase> cases = {
      {"no label", "a ``` b ``` c", "a ``` b ``` c"},
      {"closed block", "a L: x ``` b ``` c", "a  c"},
      {"fence before the label is not used", "``` a L: b ``` c", "``` a  c"},
      {"no closing fence", "a L: ``` b", "a  b"},
      {"no fence", "a L: b", "a "},
      {"second block stays", "L:```1```-L:```2```", "-L:```2```"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_fenced_block(c.content, label), c.expected);
  }
}

// The flag says whether the raw content can be tokenized directly. The token checks apply to rows
// of both kinds, so the shortcuts must also be right for contents that need extraction first.
TEST(IndexableTextTest, ContentIndexableAsIsHasTheTokensOfItsIndexableText) {
  struct Case {
    const char* name;
    std::string content;
    // False is also expected for "{ hallo welt", which does not parse and is plain text in the
    // end: a leading brace or bracket is enough to rule the direct path out.
    bool as_is;
  };
  // The rows include near misses, such as a marker lacking its last letter, and markers at the
  // very start, at the very end or filling the whole content, where a scan is most easily off by
  // one.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"plain prose", "The quick brown fox, the lazy dog; und die Katze.", true},
      {"line breaks and white space runs", "\r\n  eins\r\nzwei \t\f\v drei\n\n", true},
      {"final line feed", "hallo welt\n", true},
      // Lowering a sigma looks at its neighbours; white space ends that context either way.
      {"sigma before a no-break space", "ΟΔΟΣ\u00a0ΑΣ", true},
      {"sigma before a run of white space", "ΑΣ \t\r\n Β ΑΣ\u2028β ΑΣ\u3000\u00a0β", true},
      {"sigma before trailing white space", "ΟΔΟΣ  \r\n", true},
      {"sigma after leading white space", " \u2003ΣΑΣ", true},
      {"sigma, case-ignorable, then white space", "ΑΣ.\u00a0Β ΑΣ'\nΒ ΑΣ:\u0085Β", true},
      {"ill-formed bytes beside white space", std::string("ab\xff cd\xc3\n\xe2\x80 efg"), true},
      {"mixed case and combining marks", "İstanbul \r\n STRAẞE Cafe\u0301 ⅫⅫⅫ", true},
      {"long runs", std::string(5000, 'A') + std::string(3000, ' ') + std::string(4000, 'z'), true},
      {"parts of markers only", "runtime-generate [Subagent Context Conversation info Sender",
       true},
      {"the bytes markers hold, without a marker", "snake_case [x] well-known (note) -_[(", true},
      {"a marker that is the whole content", "runtime-generated", false},
      {"a marker at the very end", "gardens [Subagent Context]", false},
      {"a label at the very start", kSender + " gardens", false},
      {"json object turn", R"({"text":"Hallo Welt"})", false},
      {"json array turn", R"([{"type":"text","text":"Hallo Welt"}])", false},
      {"brace that does not parse", "{ hallo welt", false},
      {"internal block", "a " + kBegin + " geheim " + kEnd + " b", false},
      {"internal line marker", "oben\nxBEGIN_FERROWIN_INTERNAL_CONTEXTx\nunten", false},
      {"subagent block", "a [Subagent Context] x y\n\nb", false},
      {"runtime marker", "oben\nnote (runtime-generated)\nunten", false},
      {"conversation metadata", kConv + "\n```json\n{\"id\":1}\n```\nFrage?", false},
      {"sender metadata", "vorher " + kSender + " rest", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(indexable_as_is(c.content), c.as_is);
    const std::string indexable = extract_indexable_text(c.content);
    // Comparing whole vectors checks order and repetitions as well as the set of tokens.
    EXPECT_EQ(text::document_tokens(c.content), tokenize(indexable));
    EXPECT_EQ(text::yields_tokens(c.content), has_token(indexable));
  }
}

// Contents stitched from markers, pieces of them, the bytes they hold, words that are and are
// not tokens, white space and non-ASCII text: the quick tests of a stored content agree with
// the text they stand for on every one.
TEST(IndexableTextTest, QuickContentTestsAgreeWithTheIndexableTextOnRandomContents) {
  // Pieces are joined without separators, so neighbours can form new words: "an" and "the" are
  // stop words, but "anthe" is a token. "ab", "x1", "12" and "数据" have two characters each and are
  // too short alone.
  const std::vector<std::string> pieces = {kBegin,
                                           kEnd,
                                           std::string(kInternalLineMarker),
                                           std::string(kSubagentMarker),
                                           std::string(kRuntimeGeneratedMarker),
                                           kConv,
                                           kSender,
                                           std::string(kFence),
                                           "BEGIN_FERROWIN",
                                           "[Subagent",
                                           "runtime-",
                                           "(untrusted metadata):",
                                           "Conversation info",
                                           "_",
                                           "[",
                                           "-",
                                           "(",
                                           "{",
                                           "\n\n",
                                           " ",
                                           "\t",
                                           "\r\n",
                                           "an",
                                           "the",
                                           "und",
                                           "ab",
                                           "x1",
                                           "gardens",
                                           "Übermaß",
                                           "ΟΔΟΣ",
                                           "数据",
                                           "12",
                                           "{\"text\":\"hallo\"}",
                                           "\xff"};
  // The fixed seed makes a failure repeatable with the same standard library. The distributions
  // may map the generator's output differently in another library, so the contents can differ
  // there.
  std::mt19937 random(20240501);
  // Both bounds of this distribution are inclusive, hence size() - 1.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 9);
  for (int round = 0; round < 20000; ++round) {
    std::string content;
    // The length is drawn once, in the loop's initializer. A draw of 0 leaves the content empty,
    // so that case is covered too.
    for (int n = length(random); n > 0; --n) content += pieces[pick(random)];
    SCOPED_TRACE(content);
    const std::string indexable = extract_indexable_text(content);
    // The emptiness test must come first, since front() on an empty string is undefined. Only the
    // first byte matters: a space before a brace makes the content plain text.
    const bool starts_as_turn =
        !content.empty() && (content.front() == '{' || content.front() == '[');
    bool holds_marker = false;
    // The search runs over the joined content, so a marker formed by neighbouring pieces counts as
    // well. The block begin and end markers are not listed, so the check below holds only if a
    // content refused for its block also contains one of these five.
    for (std::string_view marker : {kInternalLineMarker, kSubagentMarker, kRuntimeGeneratedMarker,
                                    kConversationInfoLabel, kSenderLabel}) {
      holds_marker = holds_marker || content.find(marker) != std::string::npos;
    }
    // This is an equality, so refusing a content without cause fails here even though its tokens
    // would still agree. ASSERT ends the test at the first mismatch instead of reporting up to
    // 20000 rounds.
    ASSERT_EQ(indexable_as_is(content), !starts_as_turn && !holds_marker);
    ASSERT_EQ(text::yields_tokens(content), has_token(indexable));
    ASSERT_EQ(text::document_tokens(content), tokenize(indexable));
  }
}

// One counter is passed by reference through all the calls, so each expected value includes the
// messages counted before it.
TEST(IndexableTextTest, CountTokenizableCountsMessagesWithTokens) {
  std::uint64_t count = 0;
  // None of these yields a token: "ok" and both halves of "ab cd" are under three characters,
  // "und" is a stop word, and the other two give empty text.
  for (const char* content : {"ok", R"({"text":"und"})", "", "ab cd", "[]"}) {
    SCOPED_TRACE(content);
    text::count_tokenizable(count, content);
    EXPECT_EQ(count, 0u);
  }
  text::count_tokenizable(count, "Hallo Welt");
  // Two tokens, "hallo" and "welt", raise the count by one, because messages are counted and not
  // tokens.
  EXPECT_EQ(count, 1u);
  // An object without usable text keeps its raw JSON as indexable text, so "type" and "user"
  // become tokens and the message counts.
  text::count_tokenizable(count, R"({"type":"user"})");
  EXPECT_EQ(count, 2u);
  // There is no blank line to close the block, so everything from the marker on is removed. Only
  // "a" is left, which is too short, and the count stays at 2 although the raw content holds
  // longer words.
  text::count_tokenizable(count, "a [Subagent Context] hallo welt");
  EXPECT_EQ(count, 2u);
}

}  // namespace
}  // namespace velk::search::text
