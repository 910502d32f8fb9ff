/*
 * Pins down the exact text the JSON writer produces and the values, errors and positions the
 * readers report, with tables of cases run through one loop per test. Values are turned to text
 * and usually parsed back, so the writer and the reader check each other. Where an outside measure
 * is needed, the tests use fixed texts or a plain byte-by-byte escaper. Inputs that must be
 * refused go through four readers, which have to agree on the message down to the column. The
 * tests share no state: each builds its own strings, values and sinks, so they can run in any
 * order.
 */
#include "base/json.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"

namespace velk::json {
namespace {

// Slow model of string escaping, used to judge the word-at-a-time writer. It copies bytes from
// 0x80 up unchanged and never checks UTF-8, so it matches the writer only for well-formed input;
// ill-formed strings need expected texts spelled out by hand.
std::string escape_reference(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: with a signed char, a byte such as 0xC3 would be negative, pass the
  // test for c < 0x20 and be escaped as a control character.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// write_string() appends to the string it is given, so starting from an empty one yields just the
// quoted text.
std::string string_text(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

std::string double_text(double d) {
  std::string out;
  write_double(out, d);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Numbers

TEST(JsonNumberTest, DoublesUseShortestDigitsInTheFixedLayout) {
  // The text serves both ways: it is what the writer must produce for the value, and the input
  // that must read back to that value.
  struct Case {
    double value;
    const char* text;
  };
  // Some literals are not what they seem: 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so it rounds to the even neighbour ending in 992 before the writer sees it. The text
  // keeps a ".0" or an exponent, without which a whole number would be read back as an integer.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {10.0, "10.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {123456789.0, "123456789.0"},
      // Plain notation up to 16 integer digits, then the exponent form.
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {-1e300, "-1e300"},
      {1.5e300, "1.5e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      // Plain notation down to 0.00001, then the exponent form.
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {-1e-5, "-0.00001"},
      {1e-6, "1e-6"},
      {1.25e-6, "1.25e-6"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {-5e-324, "-5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(double_text(c.value), c.text);
    // The text reads back to the same double and writes the same text again.
    auto parsed = parse(c.text);
    // ASSERT leaves the test on failure, which keeps the lines below from dereferencing a result
    // that holds an error. The same pattern guards the parsed results in the later tests.
    ASSERT_TRUE(parsed) << parsed.error().text;
    ASSERT_TRUE(parsed->is_number_float());
    // The bits are compared because == treats 0.0 and -0.0 as equal and would let a lost sign
    // through.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(parsed->get<double>()),
              std::bit_cast<std::uint64_t>(c.value));
    EXPECT_EQ(dump(*parsed), c.text);
  }
}

// JSON has no notation for NaN or the infinities. The last check goes through dump(), to show that
// the rule also holds for a double inside an array and leaves its neighbour alone.
TEST(JsonNumberTest, NonFiniteDoublesWriteNull) {
  EXPECT_EQ(double_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(double_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(dump(Value::array({-std::numeric_limits<double>::infinity(), 1})), "[null,1]");
}

// The reader picks the type from the notation and the range. A non-negative integer up to 2^64 - 1
// is unsigned, a negative one down to -2^63 is signed, and anything with a fraction or exponent,
// or outside those ranges, becomes a double. "-0" is a double too, since no integer type can keep
// its sign.
TEST(JsonNumberTest, ReaderKeepsIntegersExactAndTurnsTheRestIntoDoubles) {
  struct Case {
    const char* input;
    Value::value_t type;
    const char* written;
  };
  using T = Value::value_t;
  // The pairs sit on both sides of a limit: 18446744073709551615 stays exact while one more turns
  // into a double. Underflow is no error and gives a zero that keeps its sign. The smallest
  // positive double is about 4.94e-324, so 2e-324 lies below half of it and rounds to zero, while
  // 3e-324 lies above half and rounds up to it.
  const Case cases[] = {
      {"0", T::number_unsigned, "0"},
      {"42", T::number_unsigned, "42"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", T::number_float, "1.8446744073709552e19"},
      {"99999999999999999999", T::number_float, "1e20"},
      {"-1", T::number_integer, "-1"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", T::number_float, "-9.223372036854776e18"},
      {"-0", T::number_float, "-0.0"},
      {"-0.0", T::number_float, "-0.0"},
      {"1.50", T::number_float, "1.5"},
      {"1E2", T::number_float, "100.0"},
      {"1e+2", T::number_float, "100.0"},
      {"2.0", T::number_float, "2.0"},
      {"1e-400", T::number_float, "0.0"},
      {"-1e-400", T::number_float, "-0.0"},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       T::number_float, "0.0"},
      {"2e-324", T::number_float, "0.0"},
      {"3e-324", T::number_float, "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse(c.input);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(dump(*v), c.written);
  }
  // Matching text alone does not show what number is stored, so the extreme values are also read
  // out through the integer types.
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  // signbit() is needed here, as a comparison with -0.0 would accept 0.0 as well.
  EXPECT_TRUE(std::signbit(parse("-0")->get<double>()));
}

TEST(JsonNumberTest, IntegersOfEitherSignednessWriteInPlainDecimal) {
  EXPECT_EQ(dump(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(dump(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // A positive number held in the signed type is written just as an unsigned one would be, so the
  // text does not reveal which type it came from.
  EXPECT_EQ(dump(Value(std::int64_t{7})), "7");
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(JsonStringTest, EscapesOnlyQuoteBackslashAndControlCharacters) {
  // The input is a std::string and not a const char* because one case holds a NUL byte, at which a
  // plain C string would end.
  struct Case {
    std::string input;
    const char* text;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"a long ascii run without anything to escape",
       "\"a long ascii run without anything to escape\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(string_text(c.input), c.text);
  }
}

TEST(JsonStringTest, EscapesAtEveryOffsetOfALongString) {
  // The writer and the reader skip eight bytes at a time; a special byte must be found wherever
  // it falls within a word.
  const std::string specials[] = {"\"", "\\", "\n", std::string("\0", 1), "\x1f", "\xc3\xa9"};
  for (const std::string& special : specials) {
    // Offsets 0 to 24 cover three words of eight bytes and the position right after the last one,
    // where insert() acts as an append.
    for (std::size_t at = 0; at <= 24; ++at) {
      std::string s(24, 'x');
      s.insert(at, special);
      SCOPED_TRACE(::testing::Message() << "offset " << at << " byte " << int(special[0]));
      const std::string text = string_text(s);
      // Comparing with the simple escaper first tells a writer fault from a reader fault: if this
      // passes and the parse below fails, the reader is to blame.
      EXPECT_EQ(text, escape_reference(s));
      auto back = parse(text);
      ASSERT_TRUE(back) << back.error().text;
      EXPECT_EQ(back->get<std::string>(), s);
    }
  }
}

TEST(JsonStringTest, InvalidUtf8IsWrittenAsReplacementCharacters) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string input;
    std::string text;
  };
  // A sequence that starts well but breaks off gives one replacement for its whole valid
  // beginning: 0xE2 0x82 gives one. Where the second byte can never follow the first, each byte
  // stands alone: 0xED may not be followed by 0xA0, so the encoded surrogate gives three. Bytes
  // after the fault must survive, including a quotation mark that still needs its escape.
  const Case cases[] = {
      {"\xc3", "\"" + r + "\""},
      {"a\xe2\x82", "\"a" + r + "\""},  // truncated sequence: one replacement
      {"\xe2\x82z", "\"" + r + "z\""},
      {"\xf0\x9f\x98", "\"" + r + "\""},
      {"\xff", "\"" + r + "\""},
      {"\x80\x80", "\"" + r + r + "\""},                  // stray continuation bytes: one each
      {"\xc0\xaf", "\"" + r + r + "\""},                  // overlong
      {"\xed\xa0\x80", "\"" + r + r + r + "\""},          // encoded surrogate
      {"\xf4\x90\x80\x80", "\"" + r + r + r + r + "\""},  // above U+10FFFF
      {"\xc3\xa9\xff\xc3\xa9\"", "\"\xc3\xa9" + r + "\xc3\xa9\\\"\""},
      {"0123456789\xff"
       "0123456789",
       "\"0123456789" + r + "0123456789\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(string_text(c.input), c.text);
  }
  // Keys take the same path as values. The Value itself accepts the ill-formed bytes, and the
  // replacement happens only when it is written.
  Value object = Value::object();
  object["k\xff"] = "v\xc3";
  EXPECT_EQ(dump(object), "{\"k" + r + "\":\"v" + r + "\"}");
}

TEST(JsonStringTest, PiecesJoinToTheWholeStringWhereverTheCutsFall) {
  // Every kind of character and ill-formed sequence the writer treats as one unit, so that some
  // cut of every piece size falls inside each of them.
  const std::string units = std::string("caf\xc3\xa9 \xe2\x80\xa8\xf0\x9f\x98\x80\xc3") +
                            "a\xe2\x82\xe2\x82z\xf0\x9f\x98\xff\x80\x80\x80\x80\x80\xc0\xaf" +
                            "\xed\xa0\x80\xf4\x90\x80\x80\"\\\n" + std::string("\0\x01", 2);
  // The lead of 0 to 7 bytes shifts the units through all eight places of a word, and repeating
  // them three times lets cuts fall on them at different points of the string.
  for (std::size_t lead = 0; lead < 8; ++lead) {
    const std::string s = std::string(lead, 'x') + units + units + units;
    for (std::size_t piece = 8; piece <= 16; ++piece) {
      SCOPED_TRACE(::testing::Message() << "lead " << lead << " piece " << piece);
      std::string joined;
      std::size_t pieces = 0;
      // The pieces are simply concatenated, so the opening and closing quotation marks must each
      // appear once in the whole run and not around every piece.
      write_string_pieces(s, piece, [&](std::string_view text) {
        joined.append(text);
        ++pieces;
      });
      EXPECT_EQ(joined, string_text(s));
      // Keeps the writer from passing the first check by handing over the whole string at once.
      // With no lead, s has 129 bytes, so a piece size of 8 requires at least 16 calls.
      EXPECT_GE(pieces, s.size() / piece);
    }
  }
  std::size_t pieces = 0;
  // An empty string still has two quotation marks to write, so the callback must run exactly once
  // and not be skipped.
  write_string_pieces("", 8, [&](std::string_view text) {
    EXPECT_EQ(text, "\"\"");
    ++pieces;
  });
  EXPECT_EQ(pieces, 1u);
}

// The size counts the quotation marks and the escapes, not the input bytes: three control
// characters such as 0x00, 0x01 and 0x1f take six bytes each, which with the two marks makes 20.
// The empty string gives 2.
TEST(JsonStringTest, WrittenSizeIsTheLengthOfTheWrittenString) {
  for (const std::string& s :
       {std::string(), std::string("plain"), std::string("\"\\\b\t\n\f\r"),
        std::string("\0\x01\x1f", 3), std::string("caf\xc3\xa9 \xf0\x9f\x98\x80"),
        std::string(20, 'x') + "\"\x01" + std::string(17, 'y') + "\\"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(written_string_size(s), string_text(s).size());
  }
}

// ---------------------------------------------------------------------------------------------
// Writer forms

TEST(JsonWriteTest, CompactAndPrettyForms) {
  // The members are given out of order on purpose: a Value sorts its keys, so both output forms
  // must show them from a to f. Empty arrays and objects stay on one line even in the pretty form.
  auto v = parse(R"({"e":"x","c":[1,{"d":null}],"b":{},"a":[],"f":true})");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(dump(*v), R"({"a":[],"b":{},"c":[1,{"d":null}],"e":"x","f":true})");
  EXPECT_EQ(dump_pretty(*v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": \"x\",\n"
            "  \"f\": true\n"
            "}");
  std::string nested;
  // The last argument is the depth at which the value sits, with two spaces per level. At depth 1
  // the element is indented by four spaces and the closing bracket by two. The opening bracket
  // gets no indent, since it follows whatever the caller has already written on that line.
  write_pretty(nested, Value::array({1}), 1);
  EXPECT_EQ(nested, "[\n    1\n  ]");
  EXPECT_EQ(dump_pretty(Value(5)), "5");
  EXPECT_EQ(dump_pretty(Value::object()), "{}");
}

// The order is by unsigned byte, not alphabetical: B is 0x42, the underscore 0x5f, a is 0x61, b is
// 0x62, and the accented letter begins with 0xC3 and so comes last.
TEST(JsonWriteTest, ObjectsOfGenericValuesWriteKeysInByteOrder) {
  Value v = Value::object();
  v["b"] = 1;
  v["_a"] = 2;
  v["B"] = 3;
  v["\xc3\xa9"] = 4;
  v["a"] = 5;
  EXPECT_EQ(dump(v), "{\"B\":3,\"_a\":2,\"a\":5,\"b\":1,\"\xc3\xa9\":4}");
}

TEST(JsonWriteTest, ObjectAndArrayWritersKeepCallOrder) {
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty ? "pretty" : "compact");
    std::string out;
    const Style style = pretty ? Style::pretty_at(0) : Style::compact();
    // The writer appends straight to the string, so members come out in the order of the calls.
    // The names run from z down to r to make any sorting show.
    ObjectWriter w(out, style);
    w.member("z", "text");
    // An optional without a value writes null and keeps its key; the member is not left out.
    w.member("y", std::optional<std::string>());
    w.member("x", std::uint64_t{18446744073709551615ULL});
    w.member("w", std::int64_t{-3});
    w.member("v", false);
    w.member("u", 0.5);
    // Only the writer's own members keep call order. A Value passed in is sorted as usual, so b
    // and a come out as a and b.
    w.member("t", Value::object({{"b", 1}, {"a", 2}}));
    // key() writes the name and returns the style for the value that must follow, already set to
    // the right depth. The nested writer shares the same output string, so it has to be closed
    // before the outer one writes its next member.
    const Style inner = w.key("s");
    ArrayWriter a(out, inner);
    a.element("id");
    a.element(std::uint64_t{7});
    {
      // next() does for an array what key() does for an object: it makes room for one more element
      // and returns the style to write it with. Closing at once gives an empty object.
      ObjectWriter e(out, a.next());
      e.close();
    }
    a.close();
    w.member_null("r");
    w.close();
    if (pretty) {
      EXPECT_EQ(out,
                "{\n"
                "  \"z\": \"text\",\n"
                "  \"y\": null,\n"
                "  \"x\": 18446744073709551615,\n"
                "  \"w\": -3,\n"
                "  \"v\": false,\n"
                "  \"u\": 0.5,\n"
                "  \"t\": {\n"
                "    \"a\": 2,\n"
                "    \"b\": 1\n"
                "  },\n"
                "  \"s\": [\n"
                "    \"id\",\n"
                "    7,\n"
                "    {}\n"
                "  ],\n"
                "  \"r\": null\n"
                "}");
      EXPECT_TRUE(parse(out));
    } else {
      EXPECT_EQ(out, R"({"z":"text","y":null,"x":18446744073709551615,"w":-3,"v":false,"u":0.5,)"
                     R"("t":{"a":2,"b":1},"s":["id",7,{}],"r":null})");
    }
  }
  std::string empty;
  // With no elements the depth must have no effect: the brackets close on each other, without a
  // line break or indent.
  ArrayWriter a(empty, Style::pretty_at(2));
  a.close();
  EXPECT_EQ(empty, "[]");
}

// ---------------------------------------------------------------------------------------------
// Reader

// Writes down what read_members() hands over, one "key=value" per member.
class RecordingSink final : public MemberSink {
 public:
  // Turns the value into text at once, as the key and string views need not outlast the call.
  // Nested arrays and objects are recorded only as placeholders, so the tests see that they
  // arrived but not their contents.
  void member(std::string_view key, const MemberValue& v) override {
    std::string value;
    switch (v.kind) {
      case Node::Kind::kNull:
        value = "null";
        break;
      case Node::Kind::kBool:
        value = v.boolean ? "true" : "false";
        break;
      case Node::Kind::kInteger:
        value = std::to_string(v.integer);
        break;
      case Node::Kind::kUnsigned:
        // The suffix keeps the two integer kinds apart in the record: 1 is noted as 1u and -2 as
        // plain -2.
        value = std::to_string(v.unsigned_integer) + "u";
        break;
      case Node::Kind::kDouble:
        write_double(value, v.number);
        break;
      case Node::Kind::kString:
        write_string(value, v.text);
        break;
      case Node::Kind::kArray:
        value = "[...]";
        break;
      case Node::Kind::kObject:
        value = "{...}";
        break;
    }
    seen.push_back(std::string(key) + "=" + value);
  }

  // One entry per call, in call order and with repeated keys kept, so a test can compare the whole
  // sequence at once.
  std::vector<std::string> seen;
};

TEST(JsonReadTest, RefusesWhatIsNotStrictJsonWithPositions) {
  struct Case {
    std::string input;
    const char* error;
  };
  // Columns count bytes from 1, and input that ends too soon is reported one past its last byte:
  // "[1" fails at column 3. A bad escape is reported at its backslash, a bad literal at the first
  // wrong character. Nesting may go 128 deep, objects included: after the five bytes that open the
  // object member, its 128th bracket is level 129 and sits at column 133.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"\v1", "expected value at line 1 column 1"},
      {"\xc2\xa0"
       "1",
       "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]\n]", "trailing characters at line 2 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[-1e400]", "number out of range at line 1 column 2"},
      {"1.7976931348623159e308", "number out of range at line 1 column 1"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 2"},
      {R"("a\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 3"},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 2"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 2"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"abcdefghijk\xc3\"", "invalid UTF-8 in string at line 1 column 13"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {R"("\x")", "invalid escape at line 1 column 2"},
      {R"("\u12g4")", "invalid escape at line 1 column 2"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 7"},
      {R"({"a")", "EOF while parsing an object at line 1 column 5"},
      {"[", "EOF while parsing a list at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"trux", "invalid literal at line 1 column 4"},
      {"nil", "invalid literal at line 1 column 2"},
      {"{\n  \"a\": nulL\n}", "invalid literal at line 2 column 11"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 3"},
      {"1e+", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {std::string(129, '[') + std::string(129, ']'),
       "recursion limit exceeded at line 1 column 129"},
      {"{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}",
       "recursion limit exceeded at line 1 column 133"},
  };
  // All four readers must give the same message, so a change to the grammar or to an error text in
  // one of them has to be made in the others too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto generic = parse(c.input);
    ASSERT_FALSE(generic);
    EXPECT_EQ(generic.error().text, c.error);
    auto ordered = parse_ordered(c.input);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.error().text, c.error);
    const Status checked = validate(c.input);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, c.error);
    RecordingSink sink;
    const Result<bool> members = read_members(c.input, sink);
    // This tests whether the Result holds an error. The bool inside, which tells whether the text
    // was an object, is a different matter and exists only on success.
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error().text, c.error);
  }
}

TEST(JsonReadTest, AcceptsStrictJson) {
  struct Case {
    std::string input;
    std::string written;
  };
  const Case cases[] = {
      {" \t\r\n[1 , 2]\n", "[1,2]"},
      {std::string(128, '[') + std::string(128, ']'),
       std::string(128, '[') + std::string(128, ']')},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\u00e9\/\u0041\u001f\"")", "\"\xc3\xa9/A\\u001f\\\"\""},
      {R"("\uFFFF")", "\"\xef\xbf\xbf\""},
      {"\"caf\xc3\xa9 \xe2\x82\xac\"", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {R"({"a":{"b":[true,false,null]},"":""})", R"({"":"","a":{"b":[true,false,null]}})"},
      {"{ }", "{}"},
      {"[ ]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse(c.input);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(dump(*v), c.written);
    auto node = parse_ordered(c.input);
    ASSERT_TRUE(node) << node.error().text;
    // The ordered reader builds a different structure, so it is compared after conversion and must
    // amount to the same Value.
    EXPECT_EQ(to_value(*node), *v);
    EXPECT_TRUE(validate(c.input));
    RecordingSink sink;
    const Result<bool> members = read_members(c.input, sink);
    ASSERT_TRUE(members) << members.error().text;
    EXPECT_EQ(*members, v->is_object());
  }
}

// The views read_members() hands over point into the text or into buffers it reuses, so a fault
// in which buffer holds what shows as a wrong key or value here.
// The string scan takes eight bytes at a time; what ends or interrupts a string is met at every
// place of such a word, after plain ASCII bytes or after bytes above 0x7F, and both the value
// reader and the member reader read it alike.
TEST(JsonReadTest, AStringsEndEscapeOrFaultIsMetWhereverItFallsInTheScan) {
  struct Case {
    const char* name;
    std::string tail;     // after the lead, up to and with the closing quotation mark
    std::string decoded;  // the string's value after the lead, when it parses
    const char* fault;    // the error text, at the first byte after the lead, when it does not
  };
  const std::vector<Case> cases = {
      {"its end", "\"", "", nullptr},
      {"an escape", "\\n\"", "\n", nullptr},
      {"an escaped quotation mark", "\\\"x\"", "\"x", nullptr},
      {"a two-byte character", "\xc3\xa9\"", "\xc3\xa9", nullptr},
      {"a control character", "\x01\"", "",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"a cut character", "\xc3\"", "", "invalid UTF-8 in string"},
      {"a cut character before an escape", "\xc3\\n\"", "", "invalid UTF-8 in string"},
  };
  // The two units give leads of 0 to 17 bytes of plain ASCII and 0 to 34 bytes of two-byte
  // characters, so the tail lands on different places of a word and beyond the second one.
  for (const std::string_view lead_unit : {"a", "\xc3\xa9"}) {
    for (std::size_t units = 0; units <= 17; ++units) {
      std::string lead;
      for (std::size_t i = 0; i < units; ++i) lead += lead_unit;
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " after " << lead.size() << " bytes");
        const std::string text = "\"" + lead + c.tail;
        // The same string is wrapped as a member value, so that the member reader meets it at
        // another offset than the value reader does.
        const std::string member = "{\"k\":" + text + "}";
        Result<Value> value = parse(text);
        RecordingSink sink;
        const Result<bool> members = read_members(member, sink);
        if (c.fault == nullptr) {
          ASSERT_TRUE(value) << value.error().text;
          EXPECT_EQ(value->get<std::string>(), lead + c.decoded);
          ASSERT_TRUE(members) << members.error().text;
          std::string written;
          write_string(written, lead + c.decoded);
          EXPECT_EQ(sink.seen, std::vector<std::string>{"k=" + written});
          continue;
        }
        ASSERT_FALSE(value);
        const auto at_column = [&c](std::size_t column) {
          return std::string(c.fault) + " at line 1 column " + std::to_string(column);
        };
        // The opening quotation mark is column 1, so the lead starts at column 2. In the member
        // text six bytes come before the lead, which puts its start at column 7. With three
        // two-byte characters as the lead, the fault is at column 8 in one text and 13 in the
        // other.
        EXPECT_EQ(value.error().text, at_column(lead.size() + 2));
        ASSERT_FALSE(members);
        EXPECT_EQ(members.error().text, at_column(lead.size() + 7));
      }
    }
  }
}

TEST(JsonReadTest, MembersOfATopLevelObjectAreHandedOverInSourceOrder) {
  struct Case {
    const char* name;
    std::string text;
    // Whether the top level is an object, which read_members() returns. It tells an empty object
    // from an array or a string, since the sink sees nothing in any of them.
    bool object;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"every kind, repeats kept in their turn",
       R"({"b":1,"a":-2,"d":2.5,"n":null,"t":true,"b":"x","o":{"k":[1,{"z":2}]},"l":[{"q":1}],)"
       R"("e":-0,"f":false})",
       true,
       {"b=1u", "a=-2", "d=2.5", "n=null", "t=true", "b=\"x\"", "o={...}", "l=[...]", "e=-0.0",
        "f=false"}},
      {"escaped keys and values beside a nested escaped key",
       R"({"k\u0065y":"v\n\u00e9","x":{"d\"eep":"s\t"},"\"":"plain","y":"a\\b"})",
       true,
       {"key=\"v\\n\xc3\xa9\"", "x={...}", "\"=\"plain\"", "y=\"a\\\\b\""}},
      {"an empty object", "{ }", true, {}},
      {"an array of objects hands over nothing", R"([{"a":1},{"b":2}])", false, {}},
      {"a string", R"("a")", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    const Result<bool> object = read_members(c.text, sink);
    ASSERT_TRUE(object) << object.error().text;
    EXPECT_EQ(*object, c.object);
    EXPECT_EQ(sink.seen, c.seen);
  }
}

TEST(JsonReadTest, ArrayMemberElementsAreTheSpansOfWhatParseReads) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> elements;  // the texts of the spans
  };
  // A span leaves out the blanks around an element but keeps those inside it, so "[ ]" comes back
  // with its space. Keys are matched after decoding and only at the top level, and the last of
  // repeated keys decides, even when it is not an array and the result is therefore empty.
  const std::vector<Case> cases = {
      {"elements of every kind",
       " {\"messages\" : [ 1 , -2.5e3,\"a\",true ,null,{\"k\":[1,{}]} ,[ ], \"]\\\"[\" ] } ",
       {"1", "-2.5e3", "\"a\"", "true", "null", "{\"k\":[1,{}]}", "[ ]", "\"]\\\"[\""}},
      {"other members before and after, with brackets in strings",
       R"({"a":"[{","b":{"messages":[9]},"messages":[{"s":"}]"}],"z":[1]})",
       {R"({"s":"}]"})"}},
      {"the key as parse reads it", R"({"m\u0065ssages":[1,2]})", {"1", "2"}},
      {"the last of repeated keys", R"({"messages":[1],"messages":[2,3]})", {"2", "3"}},
      {"a last one that is no array", R"({"messages":[1],"messages":{"a":[2]}})", {}},
      {"an empty array", "{\"messages\":[\n]}", {}},
      {"no such member", R"({"message":[1]})", {}},
      {"not an object", R"([{"messages":[1]}])", {}},
      {"a top-level string", R"("messages")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(validate(c.text)) << validate(c.text).error().text;
    std::vector<std::string> got;
    for (const TextSpan& span : member_array_elements(c.text, "messages")) {
      got.emplace_back(c.text.substr(span.offset, span.length));
    }
    EXPECT_EQ(got, c.elements);
    const Value whole = *parse(c.text);
    // at() throws on a missing key, and some of the empty cases have no such member or no object
    // at all, so the comparison with parse() runs only where elements are expected.
    if (!c.elements.empty()) {
      const Value& array = whole.at("messages");
      ASSERT_EQ(array.size(), got.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(*parse(got[i]), array[i]);
    }
  }
}

// A repeated key replaces the earlier value as a whole; objects are not merged. The first value of
// a had x, and nothing of it is left next to y.
TEST(JsonReadTest, GenericValuesKeepTheLastOfRepeatedKeys) {
  auto v = parse(R"({"b":1,"a":{"x":1},"b":2,"a":{"y":[3]},"c":{"k":1,"k":"last"}})");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(dump(*v), R"({"a":{"y":[3]},"b":2,"c":{"k":"last"}})");
}

TEST(JsonReadTest, TwigLineRoundTripsByteForByte) {
  // The round trip can be exact only because the line is already in the writer's own form: no
  // blanks, keys in byte order at both levels, and escapes just where they are required. The
  // accented letter comes from an ordinary literal, since a raw one would not turn \xc3 into a
  // byte.
  const std::string line =
      R"({"content":"hello \"world\"\nsecond line \u0001 caf)"
      "\xc3\xa9"
      R"(","entryHash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("piAnchor":{"bbp16":"0","hash":"0123456789abcdef0123456789abcdef","piOffset":"0",)"
      R"("piValue":0},"sessionId":"s1","sourceId":null,"timestamp":"2026-12-15T20:14:06.123+00:00",)"
      R"("twigId":0,"twigPos":5,"type":"user"})";
  auto v = parse(line);
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(dump(*v), line);
}

TEST(JsonReadTest, OrderedFormKeepsSourceOrderRepeatsAndPositions) {
  // The columns checked below follow from this layout. In the third line the array opens at column
  // 8, -2 starts at column 15 and the closing bracket is at column 17.
  const std::string text = "{\n  \"b\": 1,\n  \"a\": [true, -2],\n  \"b\": \"x\"\n}";
  auto node = parse_ordered(text);
  ASSERT_TRUE(node) << node.error().text;
  ASSERT_EQ(node->kind, Node::Kind::kObject);
  EXPECT_EQ(node->pos, (Position{1, 1}));
  // end is the place of the closing bracket itself, not the one after it.
  EXPECT_EQ(node->end, (Position{5, 1}));
  ASSERT_EQ(node->members.size(), 3u);
  EXPECT_EQ(node->members[0].key, "b");
  // A member's position is that of its key's opening quotation mark; the value has a position of
  // its own.
  EXPECT_EQ(node->members[0].pos, (Position{2, 3}));
  EXPECT_EQ(node->members[0].value.kind, Node::Kind::kUnsigned);
  EXPECT_EQ(node->members[0].value.pos, (Position{2, 8}));
  EXPECT_EQ(node->members[1].key, "a");
  const Node& array = node->members[1].value;
  ASSERT_EQ(array.elements.size(), 2u);
  EXPECT_EQ(array.elements[1].kind, Node::Kind::kInteger);
  EXPECT_EQ(array.elements[1].integer, -2);
  EXPECT_EQ(array.elements[1].pos, (Position{3, 15}));
  EXPECT_EQ(array.end, (Position{3, 17}));
  EXPECT_EQ(node->members[2].value.text, "x");
  // Converting to a Value drops what the ordered form kept: the keys are sorted and the second b
  // wins.
  EXPECT_EQ(dump(to_value(*node)), R"({"a":[true,-2],"b":"x"})");
  // The text begins with a space, so it can be appended directly to a message.
  EXPECT_EQ(position_text(node->members[2].pos), " at line 4 column 3");
}

TEST(JsonReadTest, NodesMadeFromValuesCarryNoPositions) {
  auto v = parse(R"({"z":[1,-1,1.5,"s",null,false],"a":{}})");
  ASSERT_TRUE(v) << v.error().text;
  const Node node = to_node(*v);
  ASSERT_EQ(node.members.size(), 2u);
  EXPECT_EQ(node.members[0].key, "a");  // a Value's order
  EXPECT_EQ(node.members[1].value.elements[2].kind, Node::Kind::kDouble);
  // A node without a position gives an empty text, so appending it to a message adds nothing
  // instead of a false line number.
  EXPECT_EQ(position_text(node.members[1].pos), "");
  EXPECT_EQ(to_value(node), *v);
}

TEST(JsonBoxTest, CopiesAreDeepAndAnEmptyBoxIsNull) {
  Box empty;
  EXPECT_TRUE(empty.get().is_null());
  Box a(Value::object({{"k", 1}}));
  Box b = a;
  // Changes the copy after it was made; if the two boxes shared one value, a would show 2 as well.
  b.get_mut()["k"] = 2;
  EXPECT_EQ(dump(a.get()), R"({"k":1})");
  EXPECT_EQ(dump(b.get()), R"({"k":2})");
  EXPECT_FALSE(a == b);
  Box moved = std::move(b);
  EXPECT_EQ(dump(moved.get()), R"({"k":2})");
  // Equality goes by the held values, so a box given a null Value equals one that was given
  // nothing.
  EXPECT_TRUE(Box(Value()) == empty);
}

}  // namespace
}  // namespace velk::json
