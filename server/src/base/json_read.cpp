#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_members.hpp"
#include "base/text.hpp"

namespace velk::json {
namespace {

constexpr int kMaxDepth = 128;

enum class Fault : std::uint8_t {
  kEofValue,
  kEofString,
  kEofList,
  kEofObject,
  kExpectedValue,
  kExpectedColon,
  kExpectedCommaOrBracket,
  kExpectedCommaOrBrace,
  kKeyMustBeString,
  kTrailingComma,
  kTrailingCharacters,
  kInvalidLiteral,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidEscape,
  kLoneLeadingSurrogate,
  kLoneTrailingSurrogate,
  kControlCharacter,
  kInvalidUtf8,
  kRecursionLimit,
};

std::string_view fault_text(Fault fault) {
  switch (fault) {
    case Fault::kEofValue:
      return "EOF while parsing a value";
    case Fault::kEofString:
      return "EOF while parsing a string";
    case Fault::kEofList:
      return "EOF while parsing a list";
    case Fault::kEofObject:
      return "EOF while parsing an object";
    case Fault::kExpectedValue:
      return "expected value";
    case Fault::kExpectedColon:
      return "expected `:`";
    case Fault::kExpectedCommaOrBracket:
      return "expected `,` or `]`";
    case Fault::kExpectedCommaOrBrace:
      return "expected `,` or `}`";
    case Fault::kKeyMustBeString:
      return "key must be a string";
    case Fault::kTrailingComma:
      return "trailing comma";
    case Fault::kTrailingCharacters:
      return "trailing characters";
    case Fault::kInvalidLiteral:
      return "invalid literal";
    case Fault::kInvalidNumber:
      return "invalid number";
    case Fault::kNumberOutOfRange:
      return "number out of range";
    case Fault::kInvalidEscape:
      return "invalid escape";
    case Fault::kLoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case Fault::kLoneTrailingSurrogate:
      return "lone trailing surrogate in hex escape";
    case Fault::kControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::kInvalidUtf8:
      return "invalid UTF-8 in string";
    case Fault::kRecursionLimit:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Non-zero when some byte of `v` is below 0x20, a quotation mark or a backslash. It may flag
// bytes above a true hit as well (a borrow runs upwards only), so the lowest flagged byte, in
// memory order on a little-endian machine, is always a true hit.
inline std::uint64_t string_stop(std::uint64_t v) {
  const std::uint64_t control = (v - kOnes * 0x20) & ~v;
  const std::uint64_t q = v ^ (kOnes * '"');
  const std::uint64_t b = v ^ (kOnes * '\\');
  return (control | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighBits;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a number that std::from_chars found out of range lies above the double range rather
// than below it: its leading digit stands at a positive power of ten. `p` spans the validated
// number text.
bool overflows(const char* p, const char* end) {
  if (*p == '-') ++p;
  long long leading = 0;  // power of ten just above the first non-zero digit
  const char* q = p;
  while (q < end && is_digit(*q)) ++q;
  const char* first = p;
  while (first < q && *first == '0') ++first;
  if (first < q) {
    leading = q - first;
  } else if (q < end && *q == '.') {
    const char* f = q + 1;
    while (f < end && *f == '0') ++f;
    leading = -(f - (q + 1));
  }
  while (q < end && *q != 'e' && *q != 'E') ++q;
  long long exponent = 0;
  if (q < end) {
    ++q;
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    for (; q < end; ++q) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*q - '0');
    }
    if (negative) exponent = -exponent;
  }
  return leading + exponent > 0;
}

// Builds generic values in place: the parser hands each value its slot.
struct ValueBuilder {
  using Target = Value;
  static constexpr bool kPositions = false;
  static constexpr bool kViews = false;

  static void set_null(Value& t, Position) { t = nullptr; }
  static void set_bool(Value& t, bool b, Position) { t = b; }
  static void set_unsigned(Value& t, std::uint64_t n, Position) { t = n; }
  static void set_integer(Value& t, std::int64_t n, Position) { t = n; }
  static void set_double(Value& t, double d, Position) { t = d; }
  static std::string& set_string(Value& t, Position) {
    t = Value(nlohmann::json::value_t::string);
    return *t.get_ptr<Value::string_t*>();
  }
  static void begin_object(Value& t, Position) { t = Value(nlohmann::json::value_t::object); }
  // A repeated key lands on the slot of its first occurrence, which the new value overwrites:
  // the last one wins. Keys usually arrive in ascending order, so the end is the right hint.
  static Value& add_member(Value& t, std::string&& key, Position) {
    auto& object = *t.get_ptr<Value::object_t*>();
    return object.try_emplace(object.end(), std::move(key))->second;
  }
  static void end_object(Value&, Position) {}
  static void begin_array(Value& t, Position) { t = Value(nlohmann::json::value_t::array); }
  static Value& add_element(Value& t, Position) {
    return t.get_ptr<Value::array_t*>()->emplace_back();
  }
  static void end_array(Value&, Position) {}
};

struct NodeBuilder {
  using Target = Node;
  static constexpr bool kPositions = true;
  static constexpr bool kViews = false;

  static void set_null(Node& t, Position pos) {
    t.kind = Node::Kind::kNull;
    t.pos = pos;
  }
  static void set_bool(Node& t, bool b, Position pos) {
    t.kind = Node::Kind::kBool;
    t.boolean = b;
    t.pos = pos;
  }
  static void set_unsigned(Node& t, std::uint64_t n, Position pos) {
    t.kind = Node::Kind::kUnsigned;
    t.unsigned_integer = n;
    t.pos = pos;
  }
  static void set_integer(Node& t, std::int64_t n, Position pos) {
    t.kind = Node::Kind::kInteger;
    t.integer = n;
    t.pos = pos;
  }
  static void set_double(Node& t, double d, Position pos) {
    t.kind = Node::Kind::kDouble;
    t.number = d;
    t.pos = pos;
  }
  static std::string& set_string(Node& t, Position pos) {
    t.kind = Node::Kind::kString;
    t.pos = pos;
    return t.text;
  }
  static void begin_object(Node& t, Position pos) {
    t.kind = Node::Kind::kObject;
    t.pos = pos;
  }
  static Node& add_member(Node& t, std::string&& key, Position pos) {
    Member& m = t.members.emplace_back();
    m.key = std::move(key);
    m.pos = pos;
    return m.value;
  }
  static void end_object(Node& t, Position pos) { t.end = pos; }
  static void begin_array(Node& t, Position pos) {
    t.kind = Node::Kind::kArray;
    t.pos = pos;
  }
  static Node& add_element(Node& t, Position) { return t.elements.emplace_back(); }
  static void end_array(Node& t, Position pos) { t.end = pos; }
};

// Builds nothing: for validate(). One target stands for every value.
struct Nothing {};

// The builders with kViews take strings and keys as views that last only for the call: a view
// of the text when the string holds no escape, else of the parser's scratch buffer.
struct SkipBuilder {
  using Target = Nothing;
  static constexpr bool kPositions = false;
  static constexpr bool kViews = true;

  static void set_null(Nothing&, Position) {}
  static void set_bool(Nothing&, bool, Position) {}
  static void set_unsigned(Nothing&, std::uint64_t, Position) {}
  static void set_integer(Nothing&, std::int64_t, Position) {}
  static void set_double(Nothing&, double, Position) {}
  static void set_string(Nothing&, std::string_view, Position) {}
  static void begin_object(Nothing&, Position) {}
  static Nothing& add_member(Nothing& t, std::string_view, Position) { return t; }
  static void end_object(Nothing&, Position) {}
  static void begin_array(Nothing&, Position) {}
  static Nothing& add_element(Nothing& t, Position) { return t; }
  static void end_array(Nothing&, Position) {}
};

// For read_members(): the top-level value, a member of it, or anything deeper. Only the members
// of a top-level object are handed to the sink; deeper values are checked and dropped.
struct MemberSlots;

struct MemberSlot {
  enum class Role : std::uint8_t { kRoot, kMember, kInner };
  Role role;
  MemberSlots* slots;
};

struct MemberSlots {
  explicit MemberSlots(MemberSink& s) : sink(&s) {}
  MemberSlots(const MemberSlots&) = delete;
  MemberSlots& operator=(const MemberSlots&) = delete;

  MemberSink* sink;
  MemberSlot root{MemberSlot::Role::kRoot, this};
  MemberSlot member{MemberSlot::Role::kMember, this};
  MemberSlot inner{MemberSlot::Role::kInner, this};
  // The key of the member being read; a view that lasts until its value has been handed over,
  // which happens before any deeper key is read.
  std::string_view key;
  bool object = false;
};

struct MemberBuilder {
  using Target = MemberSlot;
  static constexpr bool kPositions = false;
  static constexpr bool kViews = true;

  // Hands a member's value over: of kind `kind`, with what `set` puts in.
  template <class Set>
  static void hand_over(MemberSlot& t, Node::Kind kind, Set set) {
    if (t.role != MemberSlot::Role::kMember) return;
    MemberValue v;
    v.kind = kind;
    set(v);
    t.slots->sink->member(t.slots->key, v);
  }
  static void set_null(MemberSlot& t, Position) {
    hand_over(t, Node::Kind::kNull, [](MemberValue&) {});
  }
  static void set_bool(MemberSlot& t, bool b, Position) {
    hand_over(t, Node::Kind::kBool, [b](MemberValue& v) { v.boolean = b; });
  }
  static void set_unsigned(MemberSlot& t, std::uint64_t n, Position) {
    hand_over(t, Node::Kind::kUnsigned, [n](MemberValue& v) { v.unsigned_integer = n; });
  }
  static void set_integer(MemberSlot& t, std::int64_t n, Position) {
    hand_over(t, Node::Kind::kInteger, [n](MemberValue& v) { v.integer = n; });
  }
  static void set_double(MemberSlot& t, double d, Position) {
    hand_over(t, Node::Kind::kDouble, [d](MemberValue& v) { v.number = d; });
  }
  static void set_string(MemberSlot& t, std::string_view text, Position) {
    hand_over(t, Node::Kind::kString, [text](MemberValue& v) { v.text = text; });
  }
  static void begin_object(MemberSlot& t, Position) {
    if (t.role == MemberSlot::Role::kRoot) {
      t.slots->object = true;
      return;
    }
    hand_over(t, Node::Kind::kObject, [](MemberValue&) {});
  }
  static MemberSlot& add_member(MemberSlot& t, std::string_view key, Position) {
    if (t.role != MemberSlot::Role::kRoot) return t.slots->inner;
    t.slots->key = key;
    return t.slots->member;
  }
  static void end_object(MemberSlot&, Position) {}
  static void begin_array(MemberSlot& t, Position) {
    hand_over(t, Node::Kind::kArray, [](MemberValue&) {});
  }
  static MemberSlot& add_element(MemberSlot& t, Position) { return t.slots->inner; }
  static void end_array(MemberSlot&, Position) {}
};

// Scanning of a text known to be valid JSON, for member_array_elements(): each function takes
// the position of a token's first byte and returns the position just past it.
std::size_t skip_blanks(std::string_view text, std::size_t p) {
  while (p < text.size() &&
         (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) {
    ++p;
  }
  return p;
}

std::size_t skip_string(std::string_view text, std::size_t p) {
  for (++p; p < text.size(); ++p) {
    if (text[p] == '\\') {
      ++p;
    } else if (text[p] == '"') {
      return p + 1;
    }
  }
  return p;
}

std::size_t skip_value(std::string_view text, std::size_t p) {
  if (p >= text.size()) return p;
  if (text[p] == '"') return skip_string(text, p);
  if (text[p] == '{' || text[p] == '[') {
    std::size_t depth = 0;
    while (p < text.size()) {
      const char c = text[p];
      if (c == '"') {
        p = skip_string(text, p);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return p;
  }
  while (p < text.size() && text[p] != ',' && text[p] != '}' && text[p] != ']' && text[p] != ' ' &&
         text[p] != '\t' && text[p] != '\n' && text[p] != '\r') {
    ++p;
  }
  return p;
}

std::vector<TextSpan> array_elements(std::string_view text, std::size_t p) {
  std::vector<TextSpan> elements;
  p = skip_blanks(text, p + 1);
  if (p < text.size() && text[p] == ']') return elements;
  while (p < text.size()) {
    const std::size_t end = skip_value(text, p);
    elements.push_back(TextSpan{p, end - p});
    p = skip_blanks(text, end);
    if (p >= text.size() || text[p] != ',') break;
    p = skip_blanks(text, p + 1);
  }
  return elements;
}

// The one parser core. Each parse_* function leaves p_ just past what it read and returns false
// after recording the fault and where it was found.
template <class Builder>
class Parser {
 public:
  using Target = typename Builder::Target;

  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), line_start_(p_) {}

  Status run(Target& root) {
    skip_white_space();
    if (parse_value(root, 0)) {
      skip_white_space();
      if (p_ == end_) return {};
      fault(Fault::kTrailingCharacters, p_);
    }
    return error();
  }

 private:
  bool fault(Fault f, const char* at) {
    fault_ = f;
    fault_at_ = at;
    return false;
  }

  Status error() const {
    std::uint64_t line = 1;
    const char* line_begin = begin_;
    for (const char* q = begin_; q < fault_at_; ++q) {
      if (*q == '\n') {
        ++line;
        line_begin = q + 1;
      }
    }
    const auto column = static_cast<std::uint64_t>(fault_at_ - line_begin) + 1;
    return fail("{} at line {} column {}", fault_text(fault_), line, column);
  }

  Position here() const {
    if constexpr (Builder::kPositions) {
      return Position{static_cast<std::uint32_t>(line_),
                      static_cast<std::uint32_t>(p_ - line_start_ + 1)};
    } else {
      return Position{};
    }
  }

  // Line breaks occur outside strings only, so counting them here keeps positions exact.
  void skip_white_space() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        return;
      }
    }
  }

  bool parse_value(Target& t, int depth) {
    if (p_ == end_) return fault(Fault::kEofValue, p_);
    switch (*p_) {
      case '{':
        return parse_object(t, depth);
      case '[':
        return parse_array(t, depth);
      case '"':
        return parse_string_value(t);
      case 't':
        return parse_literal(t, "true");
      case 'f':
        return parse_literal(t, "false");
      case 'n':
        return parse_literal(t, "null");
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return parse_number(t);
      default:
        return fault(Fault::kExpectedValue, p_);
    }
  }

  bool parse_literal(Target& t, std::string_view word) {
    const Position pos = here();
    const auto avail = static_cast<std::size_t>(end_ - p_);
    const std::size_t n = std::min(avail, word.size());
    if (std::memcmp(p_, word.data(), n) != 0) {
      const char* q = p_;
      while (static_cast<std::size_t>(q - p_) < n && *q == word[q - p_]) ++q;
      return fault(Fault::kInvalidLiteral, q);
    }
    if (n < word.size()) return fault(Fault::kEofValue, end_);
    p_ += word.size();
    if (word[0] == 'n') {
      Builder::set_null(t, pos);
    } else {
      Builder::set_bool(t, word[0] == 't', pos);
    }
    return true;
  }

  bool parse_object(Target& t, int depth) {
    if (depth >= kMaxDepth) return fault(Fault::kRecursionLimit, p_);
    Builder::begin_object(t, here());
    ++p_;
    skip_white_space();
    if (p_ < end_ && *p_ == '}') {
      Builder::end_object(t, here());
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_) return fault(Fault::kEofObject, p_);
      if (*p_ != '"') {
        return fault(*p_ == '}' ? Fault::kTrailingComma : Fault::kKeyMustBeString, p_);
      }
      const Position key_pos = here();
      std::string key;
      std::string_view key_text;
      if constexpr (Builder::kViews) key_scratch_.clear();
      if (!parse_string<!Builder::kViews>(Builder::kViews ? key_scratch_ : key, key_text)) {
        return false;
      }
      skip_white_space();
      if (p_ == end_) return fault(Fault::kEofObject, p_);
      if (*p_ != ':') return fault(Fault::kExpectedColon, p_);
      ++p_;
      skip_white_space();
      Target& slot = add_member(t, key, key_text, key_pos);
      if (!parse_value(slot, depth + 1)) return false;
      skip_white_space();
      if (p_ == end_) return fault(Fault::kEofObject, p_);
      if (*p_ == ',') {
        ++p_;
        skip_white_space();
        continue;
      }
      if (*p_ == '}') {
        Builder::end_object(t, here());
        ++p_;
        return true;
      }
      return fault(Fault::kExpectedCommaOrBrace, p_);
    }
  }

  bool parse_array(Target& t, int depth) {
    if (depth >= kMaxDepth) return fault(Fault::kRecursionLimit, p_);
    Builder::begin_array(t, here());
    ++p_;
    skip_white_space();
    if (p_ < end_ && *p_ == ']') {
      Builder::end_array(t, here());
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_) return fault(Fault::kEofList, p_);
      if (*p_ == ']') return fault(Fault::kTrailingComma, p_);
      Target& slot = Builder::add_element(t, here());
      if (!parse_value(slot, depth + 1)) return false;
      skip_white_space();
      if (p_ == end_) return fault(Fault::kEofList, p_);
      if (*p_ == ',') {
        ++p_;
        skip_white_space();
        continue;
      }
      if (*p_ == ']') {
        Builder::end_array(t, here());
        ++p_;
        return true;
      }
      return fault(Fault::kExpectedCommaOrBracket, p_);
    }
  }

  // A run of string bytes without escapes, [run, p_), holding bytes above 0x7F must be UTF-8.
  bool check_run(const char* run, bool has_high) {
    if (!has_high) return true;
    const std::string_view bytes(run, static_cast<std::size_t>(p_ - run));
    if (text::is_valid_utf8(bytes)) return true;
    std::size_t pos = 0;
    while (text::decode_utf8(bytes, pos)) {
    }
    return fault(Fault::kInvalidUtf8, run + pos);
  }

  // An upper bound of what the rest of the string, from the escape at p_ on, decodes to: its raw
  // length up to the closing quotation mark (escapes only shrink); 0 when it is not closed.
  std::size_t raw_rest_length() const {
    const char* q = p_;
    for (;;) {
      const auto* quote =
          static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end_ - q)));
      if (quote == nullptr) return 0;
      // Before p_ the run holds no backslash, so the count stops at p_ - 1 at the latest.
      std::size_t backslashes = 0;
      while (quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return static_cast<std::size_t>(quote - p_);
      q = quote + 1;
    }
  }

  // p_ is at the opening quotation mark; `buf` is empty. On success `text` is the decoded string:
  // with kOwned always `buf`, which holds it; otherwise a view of the source when the string holds
  // no escape, else of `buf`, where it was built.
  template <bool kOwned>
  bool parse_string(std::string& buf, std::string_view& text) {
    ++p_;
    const char* run = p_;
    bool has_high = false;
    // A string with escapes is built piece by piece in `buf`; its room is reserved at the first
    // escape, so that a long one is not reallocated as it grows.
    bool escaped = false;
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p_, sizeof word);
        if (const std::uint64_t stop = string_stop(word); stop != 0) {
          // The lowest flagged byte is a true stop, and the bytes before it are plain: the byte
          // loop below starts at the stop rather than stepping up to it.
          const int plain =
              std::endian::native == std::endian::little ? std::countr_zero(stop) / 8 : 0;
          if (plain > 0) {
            const std::uint64_t before = ~std::uint64_t{0} >> (64 - 8 * plain);
            has_high = has_high || (word & before & kHighBits) != 0;
            p_ += plain;
          }
          break;
        }
        has_high = has_high || (word & kHighBits) != 0;
        p_ += 8;
      }
      if (p_ == end_) return fault(Fault::kEofString, p_);
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (!check_run(run, has_high)) return false;
        const std::string_view last(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        if (!escaped && !kOwned) {
          text = last;
          return true;
        }
        buf.append(last);
        text = buf;
        return true;
      }
      if (c == '\\') {
        if (!check_run(run, has_high)) return false;
        if (!escaped) {
          buf.reserve(static_cast<std::size_t>(p_ - run) + raw_rest_length());
          escaped = true;
        }
        buf.append(run, static_cast<std::size_t>(p_ - run));
        if (!parse_escape(buf)) return false;
        run = p_;
        has_high = false;
        continue;
      }
      if (c < 0x20) return fault(Fault::kControlCharacter, p_);
      has_high = has_high || c >= 0x80;
      ++p_;
    }
  }

  bool parse_string_value(Target& t) {
    const Position pos = here();
    std::string_view text;
    if constexpr (Builder::kViews) {
      value_scratch_.clear();
      if (!parse_string<false>(value_scratch_, text)) return false;
      Builder::set_string(t, text, pos);
      return true;
    } else {
      return parse_string<true>(Builder::set_string(t, pos), text);
    }
  }

  // `key` holds the key for builders that own their strings, `key_text` views it for the others.
  Target& add_member(Target& t, std::string& key, std::string_view key_text, Position pos) {
    if constexpr (Builder::kViews) {
      return Builder::add_member(t, key_text, pos);
    } else {
      return Builder::add_member(t, std::move(key), pos);
    }
  }

  // Reads the four hex digits after "\u" at p_ (which is at the backslash).
  bool read_hex4(const char* escape, std::uint32_t& unit) {
    if (end_ - p_ < 6) {
      for (const char* q = p_ + 2; q < end_; ++q) {
        if (hex_value(*q) < 0) return fault(Fault::kInvalidEscape, escape);
      }
      return fault(Fault::kEofString, end_);
    }
    unit = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return fault(Fault::kInvalidEscape, escape);
      unit = unit << 4 | static_cast<std::uint32_t>(h);
    }
    p_ += 6;
    return true;
  }

  // p_ is at the backslash.
  bool parse_escape(std::string& out) {
    const char* escape = p_;
    if (end_ - p_ < 2) return fault(Fault::kEofString, end_);
    switch (p_[1]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t unit = 0;
        if (!read_hex4(escape, unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fault(Fault::kLoneTrailingSurrogate, escape);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            return fault(Fault::kLoneLeadingSurrogate, escape);
          }
          std::uint32_t low = 0;
          const char* second = p_;
          if (!read_hex4(second, low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fault(Fault::kLoneLeadingSurrogate, escape);
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, static_cast<char32_t>(unit));
        return true;
      }
      default:
        return fault(Fault::kInvalidEscape, escape);
    }
    p_ += 2;
    return true;
  }

  bool parse_number(Target& t) {
    const Position pos = here();
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fault(Fault::kInvalidNumber, p_);
    std::uint64_t magnitude = 0;
    bool overflow = false;  // the integer needs the double path
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return fault(Fault::kInvalidNumber, p_);
    } else if (is_digit(*p_)) {
      int digits = 0;
      while (p_ < end_ && is_digit(*p_)) {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (digits < 19) {  // 19 digits always fit
          magnitude = magnitude * 10 + d;
        } else if (!overflow) {
          overflow = __builtin_mul_overflow(magnitude, 10, &magnitude) ||
                     __builtin_add_overflow(magnitude, d, &magnitude);
        }
        ++digits;
        ++p_;
      }
    } else {
      return fault(Fault::kInvalidNumber, p_);
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fault(Fault::kInvalidNumber, p_);
      while (p_ < end_ && is_digit(*p_)) ++p_;
      integral = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fault(Fault::kInvalidNumber, p_);
      while (p_ < end_ && is_digit(*p_)) ++p_;
      integral = false;
    }
    if (integral) {
      const bool fits = !overflow;
      if (fits && !negative) {
        Builder::set_unsigned(t, magnitude, pos);
        return true;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (fits && negative && magnitude != 0 && magnitude <= kMinMagnitude) {
        Builder::set_integer(t,
                             magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(magnitude),
                             pos);
        return true;
      }
    }
    double d = 0.0;
    const auto result = std::from_chars(start, p_, d);
    if (result.ec == std::errc::result_out_of_range) {
      // Below the smallest subnormal reads as zero; only the upper bound fails.
      if (overflows(start, p_)) return fault(Fault::kNumberOutOfRange, start);
      d = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != p_) {
      return fault(Fault::kInvalidNumber, start);
    }
    Builder::set_double(t, d, pos);
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::size_t line_ = 1;
  const char* line_start_;
  Fault fault_ = Fault::kExpectedValue;
  const char* fault_at_ = nullptr;
  // Where builders with kViews get strings with escapes built: one for keys, one for values, as
  // a member's key is still in use while its value is read.
  std::string key_scratch_;
  std::string value_scratch_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  Value root;
  Parser<ValueBuilder> parser(text);
  if (auto status = parser.run(root); !status) return fail(std::move(status.error()));
  return root;
}

Status validate(std::string_view text) {
  Nothing nothing;
  Parser<SkipBuilder> parser(text);
  return parser.run(nothing);
}

std::vector<TextSpan> member_array_elements(std::string_view text, std::string_view key) {
  std::vector<TextSpan> elements;
  std::size_t p = skip_blanks(text, 0);
  if (p >= text.size() || text[p] != '{') return elements;
  p = skip_blanks(text, p + 1);
  while (p < text.size() && text[p] == '"') {
    const std::size_t key_end = skip_string(text, p);
    // Keys are compared as parse() reads them, escapes resolved.
    const Result<Value> name = parse(text.substr(p, key_end - p));
    p = skip_blanks(text, skip_blanks(text, key_end) + 1);  // past the colon
    const std::size_t value_end = skip_value(text, p);
    if (name && name->is_string() && name->get_ref<const std::string&>() == key) {
      elements = text[p] == '[' ? array_elements(text, p) : std::vector<TextSpan>();
    }
    p = skip_blanks(text, value_end);
    if (p >= text.size() || text[p] != ',') break;
    p = skip_blanks(text, p + 1);
  }
  return elements;
}

Result<bool> read_members(std::string_view text, MemberSink& sink) {
  MemberSlots slots(sink);
  Parser<MemberBuilder> parser(text);
  if (auto status = parser.run(slots.root); !status) return fail(std::move(status.error()));
  return slots.object;
}

Result<Node> parse_ordered(std::string_view text) {
  Node root;
  Parser<NodeBuilder> parser(text);
  if (auto status = parser.run(root); !status) return fail(std::move(status.error()));
  return root;
}

std::string position_text(Position pos) {
  if (pos.line == 0) return {};
  return fmt::format(" at line {} column {}", pos.line, pos.column);
}

Value to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return nullptr;
    case Node::Kind::kBool:
      return node.boolean;
    case Node::Kind::kInteger:
      return node.integer;
    case Node::Kind::kUnsigned:
      return node.unsigned_integer;
    case Node::Kind::kDouble:
      return node.number;
    case Node::Kind::kString:
      return node.text;
    case Node::Kind::kArray: {
      Value array(nlohmann::json::value_t::array);
      auto& elements = *array.get_ptr<Value::array_t*>();
      elements.reserve(node.elements.size());
      for (const Node& e : node.elements) elements.push_back(to_value(e));
      return array;
    }
    case Node::Kind::kObject: {
      Value object(nlohmann::json::value_t::object);
      auto& members = *object.get_ptr<Value::object_t*>();
      for (const Member& m : node.members) members.insert_or_assign(m.key, to_value(m.value));
      return object;
    }
  }
  return nullptr;
}

Node to_node(const Value& value) {
  using value_t = nlohmann::json::value_t;
  Node node;
  switch (value.type()) {
    case value_t::boolean:
      node.kind = Node::Kind::kBool;
      node.boolean = *value.get_ptr<const Value::boolean_t*>();
      break;
    case value_t::number_integer:
      node.kind = Node::Kind::kInteger;
      node.integer = *value.get_ptr<const Value::number_integer_t*>();
      break;
    case value_t::number_unsigned:
      node.kind = Node::Kind::kUnsigned;
      node.unsigned_integer = *value.get_ptr<const Value::number_unsigned_t*>();
      break;
    case value_t::number_float:
      node.kind = Node::Kind::kDouble;
      node.number = *value.get_ptr<const Value::number_float_t*>();
      break;
    case value_t::string:
      node.kind = Node::Kind::kString;
      node.text = *value.get_ptr<const Value::string_t*>();
      break;
    case value_t::array:
      node.kind = Node::Kind::kArray;
      node.elements.reserve(value.size());
      for (const Value& e : *value.get_ptr<const Value::array_t*>()) {
        node.elements.push_back(to_node(e));
      }
      break;
    case value_t::object:
      node.kind = Node::Kind::kObject;
      node.members.reserve(value.size());
      for (const auto& [key, member] : *value.get_ptr<const Value::object_t*>()) {
        node.members.push_back(Member{key, Position{}, to_node(member)});
      }
      break;
    case value_t::null:
    case value_t::binary:
    case value_t::discarded:
      break;
  }
  return node;
}

}  // namespace velk::json
