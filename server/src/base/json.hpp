#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

// The project's one JSON reader and writer. Stored bytes (hash inputs, twig lines, state files)
// depend on the exact text these produce, so nothing else may turn values into text or back.
namespace velk::json {

// The generic value model: objects keep their keys in ascending byte order.
using Value = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Reading

// Reads exactly one JSON value (RFC 8259, strict): no BOM, only space/tab/CR/LF around tokens,
// nesting deeper than 128 fails, an integer without fraction or exponent that fits u64 (or i64
// when negative) is an integer, every other number a double (-0 is -0.0), a number beyond the
// double range fails, an unpaired surrogate escape fails, invalid UTF-8 fails. A key that occurs
// twice keeps its last value. Error texts end in " at line {} column {}".
//
// Error texts: "EOF while parsing a value", "EOF while parsing a string", "EOF while parsing a
// list", "EOF while parsing an object", "expected value", "expected `:`", "expected `,` or `]`",
// "expected `,` or `}`", "key must be a string", "trailing comma", "trailing characters",
// "invalid literal", "invalid number", "number out of range", "invalid escape", "lone leading
// surrogate in hex escape", "lone trailing surrogate in hex escape", "control character
// (\u0000-\u001F) found while parsing a string", "invalid UTF-8 in string", "recursion limit
// exceeded". Lines and columns count from 1; the column counts bytes and names the byte where
// the fault was found (one past the last byte at the end of the text).
[[nodiscard]] Result<Value> parse(std::string_view text);

// The checks of parse() without building a value: the same failures with the same texts. For a
// text that is then read a part at a time (member_array_elements).
[[nodiscard]] Status validate(std::string_view text);

// A part of a text: `length` bytes from byte `offset`.
struct TextSpan {
  std::size_t offset = 0;
  std::size_t length = 0;

  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// For a text that validate() accepted: when it is an object whose member `key` (its last
// occurrence, as parse() keeps it) is an array, the spans of the array's elements in order, each
// a text that parse() reads as that element; otherwise none. So the elements of a large array can
// be read one at a time instead of all at once.
[[nodiscard]] std::vector<TextSpan> member_array_elements(std::string_view text,
                                                          std::string_view key);

// Where a value starts in the text it was read from. Line 0 means "not from text" (a node made
// from a Value), and such a position adds nothing to error texts.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

// " at line {} column {}", or "" for a position that is not from text.
[[nodiscard]] std::string position_text(Position pos);

struct Member;

// The ordered form of a value, for record readers: object members stay in source order and
// repeated keys are all kept, each with its position, so a reader can refuse duplicates and
// name where a fault is.
struct Node {
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kInteger,
    kUnsigned,
    kDouble,
    kString,
    kArray,
    kObject
  };

  Kind kind = Kind::kNull;
  Position pos;  // the first byte of the value
  Position end;  // arrays and objects: the closing bracket
  bool boolean = false;
  // kInteger: from the reader always negative; from a Value any int64.
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0.0;
  std::string text;
  std::vector<Node> elements;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Position pos;  // the key's opening quotation mark
  Node value;
};

// The reader of parse() producing the ordered form, with the same rules and error texts.
[[nodiscard]] Result<Node> parse_ordered(std::string_view text);

// The generic value of a node; of repeated keys the last wins.
[[nodiscard]] Value to_value(const Node& node);
// The ordered form of a value, without positions. Objects come out in key order.
[[nodiscard]] Node to_node(const Value& value);

// ---------------------------------------------------------------------------------------------
// Writing
//
// Pretty form: each array element and object member on its own line, indented by two spaces per
// nesting level, ": " between key and value, the closing bracket on its own line at the opening
// line's indentation. An empty array is "[]" and an empty object "{}". No final line break.
// NaN and infinities are written as null. Text that is not valid UTF-8 never fails a write: each
// maximal ill-formed subsequence is written as U+FFFD. Binary and discarded values write null.

// Compact text: no white space at all.
[[nodiscard]] std::string dump(const Value& value);
// Pretty text: two-space indentation, ": " after keys, no final line break.
[[nodiscard]] std::string dump_pretty(const Value& value);

// Appending forms of the two above. `indent` is the nesting level the value starts at.
void write(std::string& out, const Value& value);
void write_pretty(std::string& out, const Value& value, int indent = 0);

// Compact, or pretty starting at nesting level `indent`: how an embedded value is written.
struct Style {
  bool pretty = false;
  int indent = 0;

  [[nodiscard]] static Style compact() { return {}; }
  [[nodiscard]] static Style pretty_at(int indent) { return {true, indent}; }
  // The style of a value one nesting level deeper.
  [[nodiscard]] Style nested() const { return {pretty, pretty ? indent + 1 : 0}; }
};

void write(std::string& out, const Value& value, Style style);

// Writes `s` as a quoted JSON string: escapes only `"`, `\` and U+0000..U+001F (\b \t \n \f \r,
// else \u00xx lowercase); every other character as raw UTF-8. Never throws.
void write_string(std::string& out, std::string_view s);

// The text write_string(out, s) appends, handed to `sink` in consecutive pieces instead: each of
// about `piece_bytes` bytes or fewer, cut only between characters, the first beginning with the
// opening quotation mark and the last ending with the closing one. For a text too long to be
// gathered in one more buffer, such as a hash input.
void write_string_pieces(std::string_view s, std::size_t piece_bytes,
                         const std::function<void(std::string_view)>& sink);

// The number of bytes write_string appends for `s` when `s` is valid UTF-8 (for other text the
// replacement characters may make it differ): for reserving the buffer of a long record once.
[[nodiscard]] std::size_t written_string_size(std::string_view s);

// Shortest round-trip form: 1.5, 100.0, -0.0, 1e16, 1e-7, 1000000000000000.0, 0.00001.
// Digits from std::to_chars; plain notation while the decimal exponent of the leading digit is
// from -5 to 15, else d.ddde±x with no "+" and no padding. NaN and infinities write null.
void write_double(std::string& out, double d);

// Plain decimal.
void write_integer(std::string& out, std::uint64_t n);
void write_integer(std::string& out, std::int64_t n);

// Writes one object member by member, in the order of the calls, so that a record's writer
// names its keys and values and never spells JSON syntax. Construct, add members, close():
//
//   json::ObjectWriter w(out, style);
//   w.member("sessionId", session_id);
//   w.member("timestamp", timestamp);  // std::optional<std::string>: null when absent
//   w.close();
//
// For a value with its own writer: `Style s = w.key("snapshot"); write(out, v, s);`.
// The writer appends to `out`, which must outlive it.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, Style style);
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the separator and `key`; the caller then writes exactly one value in the returned
  // style.
  Style key(std::string_view key);

  void member(std::string_view key, std::string_view text);
  void member(std::string_view key, const char* text);
  void member(std::string_view key, const std::string& text);
  void member(std::string_view key, const std::optional<std::string>& text);
  void member(std::string_view key, std::uint64_t n);
  void member(std::string_view key, std::int64_t n);
  void member(std::string_view key, bool b);
  void member(std::string_view key, double d);
  void member(std::string_view key, const Value& value);
  void member_null(std::string_view key);

  // Writes the closing brace. Call exactly once, after the last member.
  void close();

 private:
  std::string& out_;
  Style style_;
  bool empty_ = true;
};

// The array counterpart of ObjectWriter: `Style s = w.next(); ...write one value in s...`.
class ArrayWriter {
 public:
  ArrayWriter(std::string& out, Style style);
  ArrayWriter(const ArrayWriter&) = delete;
  ArrayWriter& operator=(const ArrayWriter&) = delete;

  // Writes the separator before the next element; the caller writes it in the returned style.
  Style next();

  void element(std::string_view text);
  void element(const char* text);
  void element(const std::string& text);
  void element(const std::optional<std::string>& text);
  void element(std::uint64_t n);
  void element(std::int64_t n);
  void element(bool b);
  void element(const Value& value);

  // Writes the closing bracket. Call exactly once, after the last element.
  void close();

 private:
  std::string& out_;
  Style style_;
  bool empty_ = true;
};

// ---------------------------------------------------------------------------------------------
// A Value held by pointer, so that records declared in headers that see only json_fwd.hpp can
// carry one. Copies are deep; an empty box reads as null.
class Box {
 public:
  Box() noexcept;
  Box(const Value& value);  // NOLINT(google-explicit-constructor): a box is its value
  Box(Value&& value);       // NOLINT(google-explicit-constructor)
  Box(const Box& other);
  Box(Box&& other) noexcept;
  Box& operator=(const Box& other);
  Box& operator=(Box&& other) noexcept;
  ~Box();

  // The held value; null when nothing is held.
  [[nodiscard]] const Value& get() const;
  // The held value for changing it in place (holds null first when empty).
  [[nodiscard]] Value& get_mut();
  void set(Value value);

  friend bool operator==(const Box& a, const Box& b);

 private:
  std::unique_ptr<Value> value_;
};

}  // namespace velk::json
