/*
 * Turns the JSON text of a full index into a FullIndexFile, or returns an error for the first
 * mismatch it meets. decode_strict() has the syntax checked before a Decoder touches the text,
 * because the decoder indexes into it mostly without bounds checks. Decoder::document() then walks
 * the top-level object and hands each known key to a reader for its type. The readers share one
 * cursor: they look at the shape of the next value, refuse a wrong one, and otherwise consume it.
 * Lists go through read_pairs(), which handles the brackets and tells its callback which element
 * it is at.
 */
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "search/full/decode.hpp"
#include "search/window/index_disk.hpp"

// The validating decoder of "full-index.json": the way of a text the one-pass reader
// (decode_one_pass.cpp) gave up on, which words what is wrong with it.
namespace velk::search::full {
namespace {

// ---- The streaming decoder. It runs over a text json::validate() accepted, so syntax is
// settled and only shapes and types are judged here. ----

// A place in the document for error texts ("inverted[3] ids"), spelled out only when an error
// names it: a load reads millions of numbers and fails on none of them.
struct Place {
  // Both views are borrowed, so a Place must not outlive the strings behind key and part; here
  // they last for the call that may report the error.
  std::string_view key;
  std::size_t index = 0;
  // Empty when the error concerns the element as a whole, which drops the trailing word: "idf[3]"
  // against "idf[3] weight".
  std::string_view part;

  [[nodiscard]] Place with(std::string_view p) const { return Place{key, index, p}; }
  [[nodiscard]] std::string text() const {
    if (part.empty()) return fmt::format("{}[{}]", key, index);
    return fmt::format("{}[{}] {}", key, index, part);
  }
};

// The two overloads let the typed readers take either a plain field name or a Place, and turn it
// into a string only once wrong() builds an error.
std::string place_text(std::string_view what) { return std::string(what); }
std::string place_text(const Place& what) { return what.text(); }

// Works on a view of the text, which has to stay alive while decoding. The cursor starts at 0 and
// is not reset after an error, so one Decoder serves one call of document().
class Decoder {
 public:
  explicit Decoder(std::string_view text) : t_(text) {}

  Result<FullIndexFile> document();

 private:
  // Numbers get three shapes because the fields differ in what they accept: a count refuses -1 and
  // 1.5, while a weight takes both.
  enum class Shape : std::uint8_t {
    kNull,
    kBool,
    kString,
    kArray,
    kObject,
    kUnsigned,
    kNegative,
    kFloat
  };

  // The result of number(). Shape tells which of the three value members was filled, so check it
  // before reading one; the others keep their zero.
  struct Number {
    Shape shape = Shape::kFloat;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double value = 0.0;
  };

  static std::string_view describe(Shape shape) {
    switch (shape) {
      case Shape::kNull:
        return "null";
      case Shape::kBool:
        return "a boolean";
      case Shape::kString:
        return "a string";
      case Shape::kArray:
        return "an array";
      case Shape::kObject:
        return "an object";
      case Shape::kUnsigned:
        return "an unsigned integer";
      case Shape::kNegative:
        return "a negative integer";
      case Shape::kFloat:
        return "a floating-point number";
    }
    return "a value";
  }

  void blanks() {
    while (p_ < t_.size() &&
           (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) {
      ++p_;
    }
  }

  // The shape of the value at the cursor (after blanks), numbers classified by reading them.
  Shape shape() {
    blanks();
    switch (t_[p_]) {
      case 'n':
        return Shape::kNull;
      case 't':
      case 'f':
        return Shape::kBool;
      case '"':
        return Shape::kString;
      case '[':
        return Shape::kArray;
      case '{':
        return Shape::kObject;
      default: {
        // Telling the number shapes apart means parsing the number, so the cursor is put back for
        // the reader that follows. Numbers are thus parsed twice.
        const std::size_t at = p_;
        const Shape s = number().shape;
        p_ = at;
        return s;
      }
    }
  }

  // Consumes one character the validated text is known to hold next (after blanks).
  void expect(char) {
    blanks();
    ++p_;
  }

  // Consumes "," and answers true, or consumes `close` and answers false.
  bool more(char close) {
    blanks();
    // The character taken is either the comma or the close, so comparing with the comma settles it
    // and `close` only documents the call.
    const char c = t_[p_++];
    (void)close;
    return c == ',';
  }

  // Whether the container opened just before the cursor is empty; consumes its close if so.
  bool empty_container(char close) {
    // Has to be asked right after the opening bracket: the element loops are do-while loops and
    // would otherwise read the close as a first element.
    blanks();
    if (t_[p_] == close) {
      ++p_;
      return true;
    }
    return false;
  }

  // Classifies by spelling first, then by range. 12 is unsigned and -7 negative, but 1.0 and 1e3
  // are floats although their values are whole. An integer too large for its 64-bit type, such as
  // 18446744073709551616, fails the integer conversion and falls through to the double.
  Number number() {
    blanks();
    const std::size_t start = p_;
    bool integral = true;
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (c == '.' || c == 'e' || c == 'E') {
        integral = false;
      } else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) {
        break;
      }
      ++p_;
    }
    const char* first = t_.data() + start;
    const char* last = t_.data() + p_;
    Number n;
    if (integral && *first != '-') {
      const auto [end, ec] = std::from_chars(first, last, n.unsigned_value);
      if (ec == std::errc() && end == last) {
        n.shape = Shape::kUnsigned;
        return n;
      }
    } else if (integral && !(last - first == 2 && first[1] == '0')) {
      // "-0" is the double -0.0, as the JSON reader reads it.
      const auto [end, ec] = std::from_chars(first, last, n.signed_value);
      if (ec == std::errc() && end == last) {
        n.shape = Shape::kNegative;
        return n;
      }
    }
    n.shape = Shape::kFloat;
    (void)std::from_chars(first, last, n.value);
    return n;
  }

  // Reads the string at the cursor and leaves the cursor behind its closing quote. Text without a
  // backslash is copied in one piece; the first backslash switches to the unescaping loop, which
  // starts from the part already scanned.
  std::string string() {
    blanks();
    ++p_;  // opening quote
    const std::size_t start = p_;
    while (t_[p_] != '"' && t_[p_] != '\\') ++p_;
    // The postfix increment gives the length without the closing quote and still moves the cursor
    // past it.
    if (t_[p_] == '"') return std::string(t_.substr(start, p_++ - start));
    std::string out(t_.substr(start, p_ - start));
    while (t_[p_] != '"') {
      if (t_[p_] != '\\') {
        out += t_[p_++];
        continue;
      }
      const char e = t_[p_ + 1];
      p_ += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            p_ += 2;  // the "\u" of the trailing surrogate, present in a validated text
            const char32_t low = hex4();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          velk::text::append_utf8(out, cp);
          break;
        }
        default:
          out += e;  // '"', '\\' and '/'
      }
    }
    ++p_;
    return out;
  }

  char32_t hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[p_++];
      // Digits sort before letters in ASCII, and | 0x20 lowers A-F to a-f, so both cases work:
      // "00e9" gives 14 * 16 + 9 = 233.
      v = v * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  // Moves past one value without building it. Nesting is counted in `depth` rather than recursed
  // into, so deep input does not use up the stack; the call to itself handles just a string.
  void skip_value() {
    blanks();
    const char c = t_[p_];
    if (c == '"') {
      ++p_;
      while (t_[p_] != '"') p_ += t_[p_] == '\\' ? 2 : 1;
      ++p_;
    } else if (c == '[' || c == '{') {
      int depth = 0;
      do {
        const char d = t_[p_];
        // Strings are stepped over whole so that brackets inside them do not count: in [{"a]":2}]
        // the depth goes 1, 2, 1, 0 and the "]" of the key is ignored.
        if (d == '"') {
          skip_value();
          continue;
        }
        if (d == '[' || d == '{') ++depth;
        if (d == ']' || d == '}') --depth;
        ++p_;
      } while (depth > 0);
    } else if (c == 'n' || c == 't') {
      p_ += 4;
    } else if (c == 'f') {
      p_ += 5;
    } else {
      (void)number();
    }
  }

  // ---- typed readers; `what` names the place in error texts ----

  template <class What>
  tl::unexpected<Error> wrong(const What& what, std::string_view expected, Shape found) {
    return fail("{}: expected {}, found {}", place_text(what), expected, describe(found));
  }

  template <class What>
  Result<std::string> read_string(const What& what) {
    // The shape is checked first because string() steps over the opening quote without looking at
    // it.
    const Shape s = shape();
    if (s != Shape::kString) return wrong(what, "a string", s);
    return string();
  }

  template <class What>
  Result<std::uint64_t> read_u64(const What& what) {
    const Shape s = shape();
    if (s != Shape::kUnsigned) return wrong(what, "an unsigned integer", s);
    return number().unsigned_value;
  }

  // Takes both integer shapes, since a non-negative number is classified as unsigned.
  // 9223372036854775807 is the largest accepted; one more is still unsigned but refused here, and
  // a value below the signed minimum arrives as a float and is refused too.
  Result<std::int64_t> read_i64(std::string_view what) {
    const Shape s = shape();
    if (s == Shape::kNegative) return number().signed_value;
    if (s == Shape::kUnsigned) {
      const std::size_t at = p_;
      const std::uint64_t v = number().unsigned_value;
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v);
      }
      p_ = at;
    }
    return wrong(what, "a signed 64-bit integer", s);
  }

  // Whole numbers are accepted and converted, so 12 reads as 12.0; integers beyond 2^53 may be
  // rounded.
  template <class What>
  Result<double> read_f64(const What& what) {
    const Shape s = shape();
    if (s != Shape::kUnsigned && s != Shape::kNegative && s != Shape::kFloat) {
      return wrong(what, "a number", s);
    }
    const Number n = number();
    if (n.shape == Shape::kUnsigned) return static_cast<double>(n.unsigned_value);
    if (n.shape == Shape::kNegative) return static_cast<double>(n.signed_value);
    return n.value;
  }

  // Opens a list of pairs: its elements are read by `element(index)` (each positioned after the
  // pair's "[").
  template <class Element>
  Status read_pairs(std::string_view key, Element element) {
    // The contract with `element`: it starts after the pair's "[", consumes both values and the
    // comma between them, and stops before the "]". Its first failure ends the list.
    const Shape s = shape();
    if (s != Shape::kArray) return wrong(key, "an array", s);
    expect('[');
    if (empty_container(']')) return {};
    std::size_t i = 0;
    do {
      const Place where{key, i, {}};
      const std::size_t at = p_;
      if (const Shape e = shape(); e != Shape::kArray) {
        return fail("{}: expected a pair, found {}", where.text(), describe(e));
      }
      // Counting before reading lets the callback rely on its comma and second value being there.
      // A pair like ["a"] is reported as "idf[0]: expected a pair, found an array of 1".
      const std::size_t count = array_length();
      if (count != 2) {
        p_ = at;
        return fail("{}: expected a pair, found an array of {}", where.text(), count);
      }
      expect('[');
      if (Status ok = element(where); !ok) return ok;
      expect(']');
      ++i;
    } while (more(']'));
    return {};
  }

  // The number of elements of the array at the cursor; the cursor does not move.
  std::size_t array_length() {
    // Finds the count by skipping over each element, so the cost grows with the length of the
    // array's text, not just with its number of elements.
    const std::size_t at = p_;
    expect('[');
    std::size_t n = 0;
    if (!empty_container(']')) {
      do {
        skip_value();
        ++n;
      } while (more(']'));
    }
    p_ = at;
    return n;
  }

  // Reads [term, [ids]] pairs and leaves each id list ascending and free of repeats, whatever
  // order the file had.
  Result<window::Inverted> inverted() {
    window::Inverted out;
    Status ok = read_pairs("inverted", [&](const Place& where) -> Status {
      auto term = read_string(where.with("term"));
      if (!term) return fail(term.error());
      expect(',');
      const Shape s = shape();
      if (s != Shape::kArray) return wrong(where.with("ids"), "an array", s);
      // Sized once: growing millions of ids by doubling spends the load in the allocator.
      window::Postings ids;
      ids.reserve(array_length());
      expect('[');
      if (!empty_container(']')) {
        do {
          auto id = read_u64(where.with("ids"));
          if (!id) return fail(id.error());
          ids.push_back(*id);
        } while (more(']'));
      }
      // The check spares a sort when the ids already ascend. Order has to come before unique(),
      // which drops only neighbouring repeats: 5, 3, 5 becomes 3, 5, 5 and then 3, 5.
      if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      ids.shrink_to_fit();
      // The file lists terms ascending, so the end is the right hint.
      out.insert_or_assign(out.end(), std::move(*term), std::move(ids));
      return {};
    });
    if (!ok) return fail(ok.error());
    return out;
  }

  Result<window::FullDocLengths> doc_lengths() {
    // Pairs are gathered in file order, repeats included, and handed to adopt() in one go once the
    // whole list has been read without error.
    std::vector<window::FullDocLengths::value_type> entries;
    Status ok = read_pairs("docLengths", [&](const Place& where) -> Status {
      auto id = read_u64(where.with("id"));
      if (!id) return fail(id.error());
      expect(',');
      auto length = read_u64(where.with("length"));
      if (!length) return fail(length.error());
      entries.push_back({*id, *length});
      return {};
    });
    if (!ok) return fail(ok.error());
    window::FullDocLengths out;
    out.adopt(std::move(entries));
    return out;
  }

  Result<window::DocLocations> doc_locations() {
    std::vector<window::DocLocations::value_type> entries;
    Status ok = read_pairs("docLocations", [&](const Place& where) -> Status {
      auto id = read_u64(where.with("id"));
      if (!id) return fail(id.error());
      expect(',');
      auto location = location_object(where);
      if (!location) return fail(location.error());
      entries.push_back({*id, *location});
      return {};
    });
    if (!ok) return fail(ok.error());
    window::DocLocations out;
    out.adopt(std::move(entries));
    return out;
  }

  // Reads the two fields in either order and skips unknown ones. They are held as optionals so
  // that a missing field can be told from a 0.
  Result<window::DiskDocLocation> location_object(const Place& where) {
    const Shape s = shape();
    if (s != Shape::kObject) {
      return fail("{}: expected struct DiskDocLocation, found {}", where.text(),
                  describe(s));
    }
    expect('{');
    std::optional<std::uint64_t> twig_id;
    std::optional<std::uint64_t> twig_pos;
    if (!empty_container('}')) {
      do {
        const std::string key = string();
        expect(':');
        std::optional<std::uint64_t>* slot = key == "twigId"    ? &twig_id
                                             : key == "twigPos" ? &twig_pos
                                                                : nullptr;
        if (slot == nullptr) {
          skip_value();
          continue;
        }
        // Tested before the value is read, so a repeated field is reported as a duplicate even if
        // its second value has the wrong type.
        if (slot->has_value()) {
          return fail("{}: duplicate field `{}` of struct DiskDocLocation", where.text(),
                      key);
        }
        auto v = read_u64(where.with(key));
        if (!v) return fail(v.error());
        *slot = *v;
      } while (more('}'));
    }
    if (!twig_id) {
      return fail("{}: missing field `twigId` of struct DiskDocLocation", where.text());
    }
    if (!twig_pos) {
      return fail("{}: missing field `twigPos` of struct DiskDocLocation", where.text());
    }
    return window::DiskDocLocation{*twig_id, *twig_pos};
  }

  Result<window::IdfMap> idf() {
    window::IdfMap out;
    Status ok = read_pairs("idf", [&](const Place& where) -> Status {
      auto term = read_string(where.with("term"));
      if (!term) return fail(term.error());
      expect(',');
      auto weight = read_f64(where.with("weight"));
      if (!weight) return fail(weight.error());
      out.insert_or_assign(out.end(), std::move(*term), *weight);
      return {};
    });
    if (!ok) return fail(ok.error());
    return out;
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

Result<FullIndexFile> Decoder::document() {
  if (const Shape s = shape(); s != Shape::kObject) {
    return fail("expected struct FullIndexDiskV2, found {}", describe(s));
  }
  // The position in this table is the case number in the switch below, so reordering or inserting
  // a key means renumbering the cases. The last entry, idf, is handled by `default`, where a key
  // appended without its own case would also end up.
  static constexpr std::array<std::string_view, 11> kKeys = {
      "version",   "stripSemantics", "tenantId",   "persistedAt",  "totalDocs", "avgDocLength",
      "lastDocId", "inverted",       "docLengths", "docLocations", "idf"};
  // Serves twice: to refuse a repeated key during the walk, and to find the absent ones after it.
  std::array<bool, kKeys.size()> seen{};
  FullIndexFile out;
  FullSearchIndex& index = out.index;
  expect('{');
  if (!empty_container('}')) {
    do {
      const std::string key = string();
      expect(':');
      const auto found = std::find(kKeys.begin(), kKeys.end(), key);
      if (found == kKeys.end()) {
        skip_value();
        continue;
      }
      const auto slot = static_cast<std::size_t>(found - kKeys.begin());
      if (seen[slot]) return fail("duplicate field `{}` of struct FullIndexDiskV2", key);
      seen[slot] = true;
      Status ok;
      switch (slot) {
        // version, tenantId and persistedAt must be present and be strings, but their values are
        // dropped.
        case 0:
        case 2:
        case 3: {
          auto text = read_string(key);
          if (!text) ok = fail(text.error());
          break;
        }
        case 1: {
          auto text = read_string(key);
          if (text) {
            out.strip_semantics = std::move(*text);
          } else {
            ok = fail(text.error());
          }
          break;
        }
        case 4: {
          auto n = read_u64(key);
          if (n) {
            index.total_docs = *n;
          } else {
            ok = fail(n.error());
          }
          break;
        }
        case 5: {
          auto d = read_f64(key);
          if (d) {
            index.avg_doc_length = *d;
          } else {
            ok = fail(d.error());
          }
          break;
        }
        case 6: {
          auto n = read_i64(key);
          if (n) {
            out.last_doc_id = *n;
          } else {
            ok = fail(n.error());
          }
          break;
        }
        case 7: {
          auto v = inverted();
          if (v) {
            index.inverted = std::move(*v);
          } else {
            ok = fail(v.error());
          }
          break;
        }
        case 8: {
          auto v = doc_lengths();
          if (v) {
            index.doc_lengths = std::move(*v);
          } else {
            ok = fail(v.error());
          }
          break;
        }
        case 9: {
          auto v = doc_locations();
          if (v) {
            index.doc_locations = std::move(*v);
          } else {
            ok = fail(v.error());
          }
          break;
        }
        default: {
          auto v = idf();
          if (v) {
            index.idf = std::move(*v);
          } else {
            ok = fail(v.error());
          }
          break;
        }
      }
      if (!ok) return fail(ok.error());
    } while (more('}'));
  }
  // Runs after the whole object, as keys may come in any order. Of several missing fields the
  // first in table order is named. stripSemantics may be absent, in which case strip_semantics
  // keeps its initial value.
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (!seen[i] && kKeys[i] != "stripSemantics") {
      return fail("missing field `{}` of struct FullIndexDiskV2", kKeys[i]);
    }
  }
  return out;
}

}  // namespace

namespace detail {

Result<FullIndexFile> decode_strict(std::string_view text) {
  // Must stay ahead of the decoder: its loops look for closing quotes and brackets without testing
  // for the end of the text.
  if (Status valid = json::validate(text); !valid) return fail(valid.error());
  Decoder decoder(text);
  return decoder.document();
}

}  // namespace detail
}  // namespace velk::search::full
