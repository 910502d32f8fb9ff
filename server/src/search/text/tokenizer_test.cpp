#include "search/text/tokenizer.hpp"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace velk::search::text {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct TokenCase {
  const char* name;
  std::string text;
  std::vector<std::string> tokens;
};

TEST(TokenizerTest, TokenizeFollowsTheTokenRules) {
  const std::vector<TokenCase> cases = {
      {"empty", "", {}},
      {"white space only", " \t\n\r\u00a0\u3000 ", {}},
      {"german stop words after lowercasing", "Die Hunde und die Katze", {"hunde", "katze"}},
      {"only folded umlaut forms are stop words", "Über uber für fur", {"über", "für"}},
      {"punctuation separates", "e-mail, x+y und snake_case!", {"mail", "snake", "case"}},
      {"digits count like letters", "Fehler 413 am 2024-01-05", {"fehler", "413", "2024"}},
      {"short parts dropped, repeats kept", "ab abc ABC abc", {"abc", "abc", "abc"}},
      {"english stop words", "The dog and the cat were here", {"dog", "cat", "here"}},
      {"greek final sigma", "ΟΔΟΣ", {"οδο\u03c2"}},
      // A sigma before "." and a letter is not final: the text is lowered as a whole.
      {"greek sigma inside a word", "ΟΔΟΣΟΣ ΑΣΑΣ.Β", {"οδοσο\u03c2", "ασα\u03c3"}},
      {"greek sentence", "Η Γλώσσα ΤΟΥ ΚΌΣΜΟΥ", {"γλώσσα", "του", "κόσμου"}},
      {"german sharp s stays", "STRAẞE Straße", {"straße", "straße"}},
      // İ lowercases to i + U+0307; the combining dot is no letter, so it splits the word.
      {"dotted capital I", "İstanbul", {"stanbul"}},
      // U+0301 is a mark without the Alphabetic property.
      {"decomposed e acute", "Cafe\u0301 Crème", {"cafe", "crème"}},
      {"superscript two is a number", "x²y m² ab²", {"x²y", "ab²"}},
      {"ypogegrammeni is alphabetic", "\u1f00\u0345\u03b1\u03b2", {"\u1f00\u0345\u03b1\u03b2"}},
      {"roman numeral Nl", "ⅫⅫⅫ", {"ⅻⅻⅻ"}},
      {"script without spaces is one token", "日本語の文章", {"日本語の文章"}},
      {"no-break space separates", "hund\u00a0katze", {"hund", "katze"}},
      {"ideographic space separates", "hund\u3000katze", {"hund", "katze"}},
      {"tab and line breaks separate",
       "hund\tkatze\nmaus\r\nvogel",
       {"hund", "katze", "maus", "vogel"}},
      {"emoji separates", "hund🐕katze", {"hund", "katze"}},
      {"zero width space separates", "hund\u200bkatze", {"hund", "katze"}},
      {"three characters of two bytes each", "äöü", {"äöü"}},
      {"stop word test is exact", "Kannst kannste", {"kannste"}},
      // Runs up to the longest stop word are looked up after lowering, longer ones only lowered.
      {"stop words in any case, at every length",
       "THE Their THEIRS tHaT thatS KANNST Kannste SHOULD shoulders",
       {"theirs", "thats", "kannste", "shoulders"}},
      {"a run too long for a short string",
       "SupercalifragilisticExpialidocious ab",
       {"supercalifragilisticexpialidocious"}},
      {"stop words beside words with wide characters",
       "Die Über THE straße AND uber",
       {"über", "straße"}},
      {"invalid utf-8 separates",
       std::string("hund\xff"
                   "katze\xc3"),
       {"hund", "katze"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(tokenize(c.text), ElementsAreArray(c.tokens));
    EXPECT_EQ(has_token(c.text), !c.tokens.empty());
  }
  // The first token may stand after a region of non-ASCII words, or after stop words only.
  EXPECT_TRUE(has_token("die und der über ΟΔΟΣ"));
  EXPECT_FALSE(has_token("die und der ab ü"));
}

TEST(TokenizerTest, AsciiAndUnicodePathsAgree) {
  // One non-ASCII character moves the whole text onto the Unicode path.
  const std::string ascii = "Hello WORLD, the 42 quick-brown Foxes_jump over 2024 dogs!";
  std::vector<std::string> expected = tokenize(ascii);
  expected.push_back("über");
  EXPECT_THAT(tokenize(ascii + " Über"), ElementsAreArray(expected));
}

// The rules read literally: lower the whole text, then split it at every character that is not
// alphanumeric.
std::vector<std::string> tokenize_reference(const std::string& text) {
  const std::string lowered = to_lower(text);
  std::vector<std::string> out;
  std::string part;
  auto flush = [&] {
    if (is_indexable_token(stop_set(), part)) out.push_back(part);
    part.clear();
  };
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    const std::size_t start = pos;
    const auto cp = velk::text::decode_utf8(lowered, pos);
    if (!cp) {
      ++pos;
      flush();
    } else if (is_alphanumeric(*cp)) {
      part.append(lowered, start, pos - start);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

TEST(TokenizerTest, LoweringByPiecesMatchesLoweringTheWholeText) {
  // The final-sigma rule looks past ' . : ^ ` and marks to the neighbouring letters, and Latin
  // letters count as cased neighbours.
  const std::vector<std::string> texts = {
      "abc.ΑΛΑΣ.Β xyz",        "ΑΛΑΣ.Bx ΑΛΑΣ'Bx ΑΛΑΣ:Bx ΑΛΑΣ^Bx ΑΛΑΣ`Bx ΑΛΑΣ-Bx",
      "ΑΛΑΣ'Β abc ΑΛΑΣ",       "ΑΛΑΣ, ΑΛΑΣ-Β ΑΛΑΣ:Β ΑΛΑΣ^Β ΑΛΑΣ`Β ΑΛΑΣ.",
      "abΣ Σab abΣ1 1Σ1 ab.Σ", "HALLO ΟΔΟΣ. Welt",
      "ÄÖÜ straße STRASSE",    "ΑΛΑΣ\u0301 ΑΛΑΣ\u0301Β ΑΛΑΣ\u00adΒ",
      "İstanbul İ.İ",          "x ΑΛΑΣ\u00a0Β y",
      "abc.def ghi:ÄΣ",        "mixed Ωmega ASCII only here ΣΣΣ.ΣΣ",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_THAT(tokenize(text), ElementsAreArray(tokenize_reference(text)));
  }
}

TEST(TokenizerTest, StopWordTableHoldsTheDistinctEntries) {
  EXPECT_EQ(stop_set().size(), 157u);
  EXPECT_EQ(kStopWords.front(), "der");
  EXPECT_EQ(kStopWords[78], "tun");
  EXPECT_EQ(kStopWords[79], "the");
  EXPECT_EQ(kStopWords.back(), "also");
  for (std::string_view word : kStopWords) {
    SCOPED_TRACE(std::string(word));
    EXPECT_FALSE(is_indexable_token(stop_set(), word));
    EXPECT_THAT(tokenize(std::string(word)), IsEmpty());
  }
  EXPECT_TRUE(is_indexable_token(stop_set(), "hund"));
  EXPECT_FALSE(is_indexable_token(stop_set(), "äö"));
  EXPECT_TRUE(is_indexable_token(stop_set(), "äöü"));
  EXPECT_FALSE(is_indexable_token(StopSet{"hund"}, "hund"));
}

struct TrigramCase {
  std::string term;
  std::vector<std::string> trigrams;
};

TEST(TokenizerTest, CharTrigramsKeepOnlyTheTrigramLetters) {
  const std::vector<TrigramCase> cases = {
      {"Straße", {"str", "tra", "raß", "aße"}},
      {"ab", {}},
      {"", {}},
      {"a-b-c", {"abc"}},
      {"aaaa", {"aaa", "aaa"}},
      {"e-mail", {"ema", "mai", "ail"}},
      {"café", {"caf"}},
      {"ÄÖÜx", {"äöü", "öüx"}},
      {"日本語", {}},
      {"İİİ", {"iii"}},
      {"\u212a12", {"k12"}},  // the Kelvin sign lowercases to ASCII k
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    EXPECT_THAT(char_trigrams(c.term), ElementsAreArray(c.trigrams));
  }
}

struct SimilarityCase {
  std::string a;
  std::string b;
  std::size_t cap;
  double expected;
};

TEST(TokenizerTest, EditSimilarityIsBoundedByTheShorterTerm) {
  const std::vector<SimilarityCase> cases = {
      {"hund", "hunde", 10, 0.5},
      {"hunde", "hund", 10, 0.5},
      {"abcd", "abef", 10, 0.0},
      {"abcd", "wxyz", 10, 0.0},
      {"haus", "haus", 10, 1.0},
      {"a", "a", 10, 0.0},
      {"ab", "ab", 10, 1.0},
      {"", "", 10, 0.0},
      {"", "hund", 10, 0.0},
      // Prefixes of 10 are equal; max = floor(0.6 * 13) = 7.
      {"abcdefghijklm", "abcdefghijklx", 10, 1.0},
      // Characters, not bytes: one substitution of a two-byte letter.
      {"straße", "strasse", 10, 1.0 - 2.0 / 3.0},
      {"größe", "grösse", 10, 1.0 - 2.0 / 3.0},
      // No case folding.
      {"Hund", "hund", 10, 0.5},
      // cap 0: both prefixes empty, so d = 0.
      {"hund", "katz", 0, 1.0},
      // Distance equal to max gives 0.0.
      {"abcde", "abxyz", 10, 0.0},
      {"abcdefghij", "abcdefghzz", 10, 1.0 - 2.0 / 6.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b + " cap " + std::to_string(c.cap));
    EXPECT_DOUBLE_EQ(edit_similarity(c.a, c.b, c.cap), c.expected);
  }
  EXPECT_EQ(edit_similarity("hund", "hunde", 10), 0.5);
}

TEST(TokenizerTest, LowercaseAndCharacterCount) {
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδο\u03c2");
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_lower("Straße ẞ"), "straße ß");
  EXPECT_EQ(to_lower("ABC xyz"), "abc xyz");
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count("straße"), 6u);
  EXPECT_EQ(char_count("日本語🐕"), 4u);
  EXPECT_EQ(char_count(std::string("a\xff"
                                   "b")),
            3u);
  EXPECT_TRUE(is_alphanumeric(U'²'));
  EXPECT_TRUE(is_alphanumeric(0x0345));
  EXPECT_TRUE(is_alphanumeric(U'Ⅻ'));
  EXPECT_FALSE(is_alphanumeric(0x0301));
  EXPECT_FALSE(is_alphanumeric(U'_'));
}

}  // namespace
}  // namespace velk::search::text
