/*
 * Turns JSON values, strings and numbers into text, either compact or indented by two spaces per
 * level. A finished Value goes through the recursive write_value, while ObjectWriter and
 * ArrayWriter emit one container step by step; both paths end in the same string, integer and
 * double routines, so their output agrees. Strings are copied in runs between escaped bytes, with
 * ill-formed UTF-8 replaced on the way. With the writers, each key() or next() must be followed by
 * exactly one value, and close() comes last. Box keeps a Value on the heap and reads as JSON null
 * while it has none.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace velk::json {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Non-zero when some byte of `v` is below 0x20, a quotation mark or a backslash. Bytes above a
// true hit may be flagged falsely (borrows); callers only use it to leave the fast path.
inline std::uint64_t needs_escape(std::uint64_t v) {
  // Subtracting 0x20 sets the top bit of a byte below it: 0x1F becomes 0xFF. The & ~v drops bytes
  // that had the top bit already, so UTF-8 bytes such as 0xC3 do not count as control characters.
  const std::uint64_t control = (v - kOnes * 0x20) & ~v;
  // XOR turns a matching byte into zero, and (x - 1) & ~x sets the top bit for zero. The same test
  // serves the backslash below.
  const std::uint64_t q = v ^ (kOnes * '"');
  const std::uint64_t b = v ^ (kOnes * '\\');
  return (control | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighBits;
}

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the maximal ill-formed subsequence at p[0..avail) (Unicode's "maximal subpart"
// practice, also the WHATWG decoder's): the longest prefix that could still start a well-formed
// sequence, at least one byte.
std::size_t ill_formed_length(const unsigned char* p, std::size_t avail) {
  const unsigned char b = p[0];
  std::size_t length = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    // Only the second byte has narrowed ranges: E0 and F0 raise the minimum to exclude overlong
    // forms, ED lowers the maximum to exclude surrogates, and F4 lowers it to stay within
    // U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  if (i < avail && p[i] >= lo && p[i] <= hi) {
    ++i;
    while (i < length && i < avail && (p[i] & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Appends raw text that needs no escaping, replacing ill-formed UTF-8.
void append_raw(std::string& out, const char* begin, const char* end, bool has_high) {
  const std::string_view run(begin, static_cast<std::size_t>(end - begin));
  // Without a high byte the run is pure ASCII and needs no validation. A valid run is appended
  // whole; only an invalid one takes the character-by-character loop below.
  if (!has_high || text::is_valid_utf8(run)) {
    out.append(run);
    return;
  }
  std::size_t pos = 0;
  while (pos < run.size()) {
    const std::size_t start = pos;
    if (text::decode_utf8(run, pos)) {
      out.append(run.substr(start, pos - start));
    } else {
      out.append(kReplacement);
      // This relies on decode_utf8 leaving pos at the bad sequence when it fails. The skipped
      // length is at least one, so the loop always advances.
      pos += ill_formed_length(reinterpret_cast<const unsigned char*>(run.data()) + pos,
                               run.size() - pos);
    }
  }
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

void append_indent(std::string& out, int level) {
  // The level must not be negative, as the cast to size_t would turn it into a huge count.
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

template <bool Pretty>
void write_value(std::string& out, const Value& v, int level) {
  using value_t = nlohmann::json::value_t;
  switch (v.type()) {
    case value_t::object: {
      const auto& object = *v.get_ptr<const Value::object_t*>();
      if (object.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : object) {
        if (!first) out.push_back(',');
        first = false;
        if constexpr (Pretty) append_indent(out, level + 1);
        write_string(out, key);
        if constexpr (Pretty) {
          out.append(": ");
        } else {
          out.push_back(':');
        }
        write_value<Pretty>(out, member, level + 1);
      }
      if constexpr (Pretty) append_indent(out, level);
      out.push_back('}');
      return;
    }
    case value_t::array: {
      const auto& array = *v.get_ptr<const Value::array_t*>();
      if (array.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : array) {
        if (!first) out.push_back(',');
        first = false;
        if constexpr (Pretty) append_indent(out, level + 1);
        write_value<Pretty>(out, element, level + 1);
      }
      if constexpr (Pretty) append_indent(out, level);
      out.push_back(']');
      return;
    }
    case value_t::string:
      write_string(out, *v.get_ptr<const Value::string_t*>());
      return;
    case value_t::boolean:
      out.append(*v.get_ptr<const Value::boolean_t*>() ? "true" : "false");
      return;
    case value_t::number_integer:
      // The braces select the 64-bit overload by exact type and refuse a narrowing conversion at
      // compile time.
      write_integer(out, std::int64_t{*v.get_ptr<const Value::number_integer_t*>()});
      return;
    case value_t::number_unsigned:
      write_integer(out, std::uint64_t{*v.get_ptr<const Value::number_unsigned_t*>()});
      return;
    case value_t::number_float:
      write_double(out, *v.get_ptr<const Value::number_float_t*>());
      return;
    case value_t::null:
    // Binary and discarded values have no JSON notation, so they become null and the surrounding
    // text stays valid JSON.
    case value_t::binary:
    case value_t::discarded:
      out.append("null");
      return;
  }
  out.append("null");
}

// The escaped text of `s` without the quotation marks.
void append_string_body(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  bool has_high = false;
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t word;
      // memcpy permits the unaligned read, and the loop condition keeps it inside the text. Byte
      // order does not matter, since only zero or non-zero is used.
      std::memcpy(&word, p, sizeof word);
      if (needs_escape(word) != 0) break;
      has_high = has_high || (word & kHighBits) != 0;
      p += 8;
    }
    // The word loop may have consumed the text exactly, for example at 16 bytes, and then there is
    // no byte left to read.
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    // A flagged word is stepped through bytewise until the offending byte is reached, with the
    // word test retried after each step. This exact check also makes a false flag harmless.
    if (c >= 0x20 && c != '"' && c != '\\') {
      has_high = has_high || c >= 0x80;
      ++p;
      continue;
    }
    append_raw(out, run, p, has_high);
    append_escape(out, c);
    ++p;
    run = p;
    has_high = false;
  }
  append_raw(out, run, end, has_high);
}

// Opens a member or element slot: separator, then the line break and indentation of pretty form.
void open_slot(std::string& out, Style style, bool& empty) {
  if (!empty) out.push_back(',');
  empty = false;
  if (style.pretty) append_indent(out, style.indent + 1);
}

void close_container(std::string& out, Style style, bool empty, char bracket) {
  // An empty container gets no line break, so it closes as {} or [] just as in write_value.
  if (!empty && style.pretty) append_indent(out, style.indent);
  out.push_back(bracket);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  append_string_body(out, s);
  out.push_back('"');
}

// The concatenated pieces equal the output of write_string. The sink is called at least once, even
// for empty text, and must use or copy its view before returning, because the buffer is reused.
// piece_bytes limits the input per piece, so escapes can make the output longer.
void write_string_pieces(std::string_view s, std::size_t piece_bytes,
                         const std::function<void(std::string_view)>& sink) {
  // A cut must not split a character, nor an ill-formed sequence that the writer replaces as a
  // whole: those run from a lead byte through at most three continuation bytes, so a cut before
  // a byte that is no continuation byte, or after three of them, is safe.
  const auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  // With at least 8 bytes, stepping back up to three still leaves a cut beyond pos, so every round
  // makes progress.
  piece_bytes = std::max<std::size_t>(piece_bytes, 8);
  std::string piece;
  // Room for a piece and some escapes, but no more than a short text needs: a message's hash
  // writes its content this way, and a large block taken and given back for each of them costs
  // more than the hashing.
  const std::size_t room = std::min(piece_bytes, s.size());
  piece.reserve(room + room / 2 + 2);
  piece.push_back('"');
  std::size_t pos = 0;
  while (s.size() - pos > piece_bytes) {
    std::size_t cut = pos + piece_bytes;
    std::size_t back = 0;
    while (back <= 3 && continuation(cut - back)) ++back;
    // Seven ASCII letters followed by C3 A9 and more text, cut at 8, would separate C3 from A9;
    // back becomes 1 and the cut moves to 7. If back reaches 4, the three bytes before the cut are
    // all continuations, so no sequence can cross it and the cut stays.
    if (back <= 3) cut -= back;
    append_string_body(piece, s.substr(pos, cut - pos));
    sink(piece);
    piece.clear();
    pos = cut;
  }
  append_string_body(piece, s.substr(pos));
  piece.push_back('"');
  sink(piece);
}

// Computes the length write_string produces for well-formed UTF-8, quotation marks included,
// without building the text. The three bytes a, quotation mark and 0x01 start at 3 + 2 = 5, then
// gain 1 and 5, giving 11.
std::size_t written_string_size(std::string_view s) {
  std::size_t size = s.size() + 2;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (needs_escape(word) == 0) {
        p += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p++);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      size += 1;
    } else if (c < 0x20) {
      size += 5;
    }
  }
  return size;
}

// JSON has no infinity or NaN, so those become null. Other values use plain notation for moderate
// exponents and scientific notation outside that range.
void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Scientific form gives the shortest round-trip digits and their exponent in one go:
  // "-1.2345e+07" -> sign, digits "12345", exponent 7.
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* const stop = result.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // Shortest round-trip form needs at most 17 significant digits for a double, so the array has
  // room to spare.
  char digits[20];
  int n = 0;
  for (; p < stop && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;
  int exponent = 0;
  for (; p < stop; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  // kk: the number of digits before the decimal point in plain notation (value < 10^kk).
  const int kk = exponent + 1;
  const int k = kk - n;  // value = digits * 10^k
  // An integral value: 100 arrives as 1e+02, so n = 1, kk = 3 and k = 2, giving 100.0. The ".0"
  // keeps it recognisable as a floating-point number to readers that tell the kinds apart.
  // Negative zero comes out as -0.0.
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(n - kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    // Remaining magnitudes stay scientific, without a plus sign or exponent padding: 1e+16 has kk
    // = 17 and becomes 1e16, while 1e-06 becomes 1e-6.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    write_integer(out, std::int64_t{kk - 1});
  }
}

void write_integer(std::string& out, std::uint64_t n) {
  // The longest 64-bit results, signed or unsigned, take 20 characters. to_chars adds no
  // terminator, so the append is bounded by result.ptr.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

void write_integer(std::string& out, std::int64_t n) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

void write(std::string& out, const Value& value) { write_value<false>(out, value, 0); }

// indent is a nesting level, not a number of spaces; it lets the value sit inside text that is
// already indented.
void write_pretty(std::string& out, const Value& value, int indent) {
  write_value<true>(out, value, indent);
}

void write(std::string& out, const Value& value, Style style) {
  if (style.pretty) {
    write_value<true>(out, value, style.indent);
  } else {
    write_value<false>(out, value, 0);
  }
}

std::string dump(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

std::string dump_pretty(const Value& value) {
  std::string out;
  write_pretty(out, value);
  return out;
}

// ---------------------------------------------------------------------------------------------

ObjectWriter::ObjectWriter(std::string& out, Style style) : out_(out), style_(style) {
  out_.push_back('{');
}

// Writes the separator and the key, leaving the output ready for its value. The returned Style is
// the one to use for a container written as that value. Repeated keys are not detected.
Style ObjectWriter::key(std::string_view key) {
  open_slot(out_, style_, empty_);
  write_string(out_, key);
  if (style_.pretty) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
  return style_.nested();
}

void ObjectWriter::member(std::string_view k, std::string_view text) {
  key(k);
  write_string(out_, text);
}

// Without this overload a string literal would choose the bool one, since pointer to bool is a
// built-in conversion and ranks above the one to string_view. The text must be non-null and
// zero-terminated.
void ObjectWriter::member(std::string_view k, const char* text) {
  member(k, std::string_view(text));
}

// An exact match for std::string, which would otherwise convert equally well to string_view and to
// optional, making the call ambiguous.
void ObjectWriter::member(std::string_view k, const std::string& text) {
  member(k, std::string_view(text));
}

void ObjectWriter::member(std::string_view k, const std::optional<std::string>& text) {
  key(k);
  if (text) {
    write_string(out_, *text);
  } else {
    out_.append("null");
  }
}

void ObjectWriter::member(std::string_view k, std::uint64_t n) {
  key(k);
  write_integer(out_, n);
}

void ObjectWriter::member(std::string_view k, std::int64_t n) {
  key(k);
  write_integer(out_, n);
}

void ObjectWriter::member(std::string_view k, bool b) {
  key(k);
  out_.append(b ? "true" : "false");
}

void ObjectWriter::member(std::string_view k, double d) {
  key(k);
  write_double(out_, d);
}

void ObjectWriter::member(std::string_view k, const Value& value) {
  // The nested style makes the inner lines of a pretty value line up below this key.
  const Style s = key(k);
  write(out_, value, s);
}

void ObjectWriter::member_null(std::string_view k) {
  key(k);
  out_.append("null");
}

void ObjectWriter::close() { close_container(out_, style_, empty_, '}'); }

ArrayWriter::ArrayWriter(std::string& out, Style style) : out_(out), style_(style) {
  out_.push_back('[');
}

Style ArrayWriter::next() {
  open_slot(out_, style_, empty_);
  return style_.nested();
}

void ArrayWriter::element(std::string_view text) {
  next();
  write_string(out_, text);
}

void ArrayWriter::element(const char* text) { element(std::string_view(text)); }

void ArrayWriter::element(const std::string& text) { element(std::string_view(text)); }

void ArrayWriter::element(const std::optional<std::string>& text) {
  next();
  if (text) {
    write_string(out_, *text);
  } else {
    out_.append("null");
  }
}

void ArrayWriter::element(std::uint64_t n) {
  next();
  write_integer(out_, n);
}

void ArrayWriter::element(std::int64_t n) {
  next();
  write_integer(out_, n);
}

void ArrayWriter::element(bool b) {
  next();
  out_.append(b ? "true" : "false");
}

void ArrayWriter::element(const Value& value) {
  const Style s = next();
  write(out_, value, s);
}

void ArrayWriter::close() { close_container(out_, style_, empty_, ']'); }

// ---------------------------------------------------------------------------------------------

namespace {
// A single shared null, created on first use, lets Box::get return a reference even when the box
// holds nothing.
const Value& null_value() {
  static const Value kNull;
  return kNull;
}
}  // namespace

Box::Box() noexcept = default;
Box::Box(const Value& value) : value_(std::make_unique<Value>(value)) {}
Box::Box(Value&& value) : value_(std::make_unique<Value>(std::move(value))) {}
// Copies are deep, so changing one box never affects the other; an empty box copies as empty
// without allocating.
Box::Box(const Box& other)
    : value_(other.value_ ? std::make_unique<Value>(*other.value_) : nullptr) {}
Box::Box(Box&& other) noexcept = default;
Box& Box::operator=(const Box& other) {
  if (this != &other) {
    // The new copy is complete before the old value is released, so an exception while copying
    // leaves this box unchanged.
    value_ = other.value_ ? std::make_unique<Value>(*other.value_) : nullptr;
  }
  return *this;
}
Box& Box::operator=(Box&& other) noexcept = default;
Box::~Box() = default;

// A reference taken from an empty box points to the shared null and does not follow a value stored
// later.
const Value& Box::get() const { return value_ ? *value_ : null_value(); }

// Allocates a null Value on first use, so the caller can fill it in place. The reference lasts
// until the box is assigned, set, moved from or destroyed.
Value& Box::get_mut() {
  if (!value_) value_ = std::make_unique<Value>();
  return *value_;
}

// Replaces the whole object rather than assigning into it, so references from earlier get() or
// get_mut() calls to the old value become invalid.
void Box::set(Value value) { value_ = std::make_unique<Value>(std::move(value)); }

// Compares contents as read through get(), so an empty box equals one holding an explicit null.
bool operator==(const Box& a, const Box& b) { return a.get() == b.get(); }

}  // namespace velk::json
