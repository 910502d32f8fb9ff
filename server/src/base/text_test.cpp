/*
 * Table-driven checks of UTF-8 validation, decoding, encoding and white space trimming. Byte
 * sequences are spelled as hex escapes, so malformed input can be written as easily as valid text.
 * Validation and decoding are tested on fixed bytes first, and the encoder is then checked by
 * feeding its output back through both. The trimming rows build on the same white space set that
 * has its own test, and mix it with broken sequences.
 */
#include "base/text.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velk::text {
namespace {

using namespace std::string_view_literals;

// One row of the validation table; `name` only labels a failure.
struct Utf8Case {
  std::string_view name;
  std::string_view bytes;
  bool valid;
};

TEST(TextTest, Utf8ValidationAcceptsOnlyWellFormedSequences) {
  // The sv suffix takes the length from the literal, so "a\0b" stays three bytes instead of ending
  // at the NUL. Rows with sixteen ASCII bytes in front make the validator skip two whole 8-byte
  // words before it meets the sequence. In "abcdefg\x80hijklmnop" the bad byte is the last of the
  // first word, so the word test must fail and the byte loop must find it.
  const std::vector<Utf8Case> cases = {
      {"empty", ""sv, true},
      {"ascii", "plain ascii text, longer than eight bytes"sv, true},
      {"nul byte", "a\0b"sv, true},
      {"two-byte", "\xC3\xA9"sv, true},
      {"three-byte", "\xE2\x82\xAC"sv, true},
      {"four-byte", "\xF0\x9F\x98\x80"sv, true},
      {"largest scalar", "\xF4\x8F\xBF\xBF"sv, true},
      {"last before surrogates", "\xED\x9F\xBF"sv, true},
      {"first after surrogates", "\xEE\x80\x80"sv, true},
      {"smallest three-byte", "\xE0\xA0\x80"sv, true},
      {"smallest four-byte", "\xF0\x90\x80\x80"sv, true},
      {"multi-byte after long ascii run", "0123456789abcdef\xE2\x82\xAC tail"sv, true},
      {"overlong two-byte NUL", "\xC0\x80"sv, false},
      {"overlong two-byte C1", "\xC1\xBF"sv, false},
      {"overlong three-byte", "\xE0\x80\x80"sv, false},
      {"overlong three-byte top", "\xE0\x9F\xBF"sv, false},
      {"overlong four-byte", "\xF0\x80\x80\x80"sv, false},
      {"overlong four-byte top", "\xF0\x8F\xBF\xBF"sv, false},
      {"high surrogate", "\xED\xA0\x80"sv, false},
      {"low surrogate", "\xED\xBF\xBF"sv, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80"sv, false},
      {"lead F5", "\xF5\x80\x80\x80"sv, false},
      {"byte FF", "\xFF"sv, false},
      {"lone continuation", "\x80"sv, false},
      {"truncated three-byte", "\xE2\x82"sv, false},
      {"truncated four-byte", "\xF0\x9F\x98"sv, false},
      {"truncated after long ascii run", "0123456789abcdef\xF0\x9F"sv, false},
      {"lead followed by ascii", "\xC3("sv, false},
      {"bad third byte", "\xE2\x82("sv, false},
      {"invalid byte inside an ascii word", "abcdefg\x80hijklmnop"sv, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(TextTest, DecodeReturnsCodePointAndAdvancesOnlyOnSuccess) {
  const std::string_view s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv;
  // The position moves 1, 3, 6, 10 as sequences of one to four bytes are read; the call at 10
  // returns nullopt and ends the loop.
  std::size_t pos = 0;
  std::vector<char32_t> got;
  while (auto cp = decode_utf8(s, pos)) got.push_back(*cp);
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}));
  EXPECT_EQ(pos, s.size());

  // A surrogate, an overlong form, a value past U+10FFFF and a truncated sequence must each leave
  // the position at 0.
  for (std::string_view bad :
       {"\xED\xA0\x80"sv, "\xC0\x80"sv, "\xF4\x90\x80\x80"sv, "\xE2\x82"sv}) {
    SCOPED_TRACE(std::string(bad));
    std::size_t p = 0;
    EXPECT_FALSE(decode_utf8(bad, p).has_value());
    EXPECT_EQ(p, 0u);
  }
  // A position equal to the size gives the same nullopt as malformed bytes, so a caller tells the
  // two apart by comparing the position with the size.
  std::size_t at_end = 1;
  EXPECT_FALSE(decode_utf8("x", at_end).has_value());
  EXPECT_EQ(at_end, 1u);
}

TEST(TextTest, AppendUtf8RoundTripsEncodingBoundaries) {
  // The values sit on both sides of each change in encoded length (0x7F/0x80, 0x7FF/0x800,
  // 0xFFFF/0x10000) and of the surrogate gap. Surrogates themselves are left out because
  // append_utf8 writes U+FFFD for them, which would not round-trip.
  for (char32_t cp :
       {U'\0', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xD7FF},
        char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string out;
    append_utf8(out, cp);
    ASSERT_TRUE(is_valid_utf8(out));
    std::size_t pos = 0;
    // Comparing the optional with a plain value also fails when nothing was decoded.
    EXPECT_EQ(decode_utf8(out, pos), cp);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(TextTest, WhiteSpaceSetIsExactlyTheUnicodeList) {
  // Nine single values, then five and eleven from the two ranges, make 25 code points.
  std::vector<char32_t> listed = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp = 0x09; cp <= 0x0D; ++cp) listed.push_back(cp);
  for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) listed.push_back(cp);
  for (char32_t cp : listed) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_TRUE(is_unicode_white_space(cp));
  }
  // Neighbours of the listed values and look-alikes that are not White_Space.
  for (char32_t cp : {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                      0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x200C, 0x2027, 0x202A,
                      0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_FALSE(is_unicode_white_space(cp));
  }
}

struct TrimCase {
  std::string_view name;
  std::string_view in;
  // Expected from trim_start alone, so white space at the end is still present.
  std::string_view start;
  std::string_view end;
  std::string_view both;
};

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceButNeverInvalidBytes) {
  // In "x\x80\xE3\x80\x80" trim_end steps back to E3, removes U+3000, then meets the stray 80.
  // Stepping back from there reaches 'x', which decodes to one byte and not two, so trimming
  // stops. In "x \xC2" the cut-off lead byte also protects the space before it.
  const std::vector<TrimCase> cases = {
      {"empty", ""sv, ""sv, ""sv, ""sv},
      {"nothing to trim", "a b"sv, "a b"sv, "a b"sv, "a b"sv},
      {"ascii controls", " \t\n\v\f\ra b\r\n "sv, "a b\r\n "sv, " \t\n\v\f\ra b"sv, "a b"sv},
      {"only white space", " \xC2\xA0\xE3\x80\x80\n"sv, ""sv, ""sv, ""sv},
      {"nbsp and ideographic space", "\xC2\xA0x\xE3\x80\x80"sv, "x\xE3\x80\x80"sv, "\xC2\xA0x"sv,
       "x"sv},
      {"thin space and next line", "\xE2\x80\x89\xC2\x85x\xC2\x85\xE2\x80\x89"sv,
       "x\xC2\x85\xE2\x80\x89"sv, "\xE2\x80\x89\xC2\x85x"sv, "x"sv},
      {"zero width space is kept", "\xE2\x80\x8Bx\xE2\x80\x8B"sv, "\xE2\x80\x8Bx\xE2\x80\x8B"sv,
       "\xE2\x80\x8Bx\xE2\x80\x8B"sv, "\xE2\x80\x8Bx\xE2\x80\x8B"sv},
      {"byte A0 alone is not nbsp", "\xA0x\xA0"sv, "\xA0x\xA0"sv, "\xA0x\xA0"sv, "\xA0x\xA0"sv},
      {"overlong space is kept", "\xC0\xA0x\xC0\xA0"sv, "\xC0\xA0x\xC0\xA0"sv,
       "\xC0\xA0x\xC0\xA0"sv, "\xC0\xA0x\xC0\xA0"sv},
      {"truncated nbsp at the end", "x \xC2"sv, "x \xC2"sv, "x \xC2"sv, "x \xC2"sv},
      {"stray continuation before a white space", "x\x80\xE3\x80\x80"sv, "x\x80\xE3\x80\x80"sv,
       "x\x80"sv, "x\x80"sv},
      {"continuation bytes without a lead", "x\x80\x80\x80\x80"sv, "x\x80\x80\x80\x80"sv,
       "x\x80\x80\x80\x80"sv, "x\x80\x80\x80\x80"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(trim_start(c.in), c.start);
    EXPECT_EQ(trim_end(c.in), c.end);
    EXPECT_EQ(trim(c.in), c.both);
  }
}

}  // namespace
}  // namespace velk::text
