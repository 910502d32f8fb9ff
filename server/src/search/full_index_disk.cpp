/*
 * Keeps a full-text search index on disk as one JSON base file plus a log with one document per
 * line, and brings the two back together in memory. Decoder turns validated base text into a
 * FullIndexFile without building a value tree, and the log lines are then replayed on top of it. A
 * persist writes a whole new base and trims the log to what that base lacks, while a compaction
 * rebuilds the base from both files and then empties the log. The coroutines lock the directory's
 * guard before they read or write either file. The base goes to disk before the log is cut, since
 * replay passes over documents already held.
 */
#include "search/full_index_disk.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "envcfg/envcfg.hpp"
#include "fs/fs.hpp"
#include "perf/histogram.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "search/index_disk.hpp"
#include "search/text.hpp"
#include "state/tenant_state.hpp"
#include "twig/twig.hpp"

namespace velk::search::index {
namespace {

namespace stdfs = std::filesystem;

// The caller tracks the position: first_key must be true for the opening member of an object and
// false for the later ones, or the commas come out wrong and the file no longer parses.
void write_key(std::string& out, std::string_view key, bool first_key) {
  if (!first_key) out += ',';
  json::write_string(out, key);
  out += ':';
}

// Document 7 at twig 2, position 5 is written as "docLocations":[[7,{"twigId":2,"twigPos":5}]],
// the pair form that doc_locations() reads back.
void write_doc_locations(std::string& out, const DocLocations& locations, bool first_key) {
  write_key(out, "docLocations", first_key);
  out += '[';
  bool first = true;
  for (const auto& [doc, location] : locations) {
    if (!first) out += ',';
    first = false;
    out += '[';
    json::write_integer(out, doc);
    out += ",{\"twigId\":";
    json::write_integer(out, location.twig_id);
    out += ",\"twigPos\":";
    json::write_integer(out, location.twig_pos);
    out += "}]";
  }
  out += ']';
}

// ---- The streaming decoder. It runs over a text json::validate() accepted, so syntax is
// settled and only shapes and types are judged here. ----

class Decoder {
 public:
  // Holds a view, not a copy, so the text must outlive the decoder. It must also have passed
  // json::validate(), because most readers index t_ without a bounds check and count on the
  // closing quote or bracket being there.
  explicit Decoder(std::string_view text) : t_(text) {}

  Result<FullIndexFile> document();

 private:
  // Numbers are split three ways so that integers keep all 64 bits instead of passing through a
  // double. Whole numbers that fit neither integer type count as kFloat.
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

  // Only the member that matches shape is filled in; the other two stay zero, so readers must look
  // at shape first.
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
        // A number's first character does not tell its shape, so the number is read in full and
        // the cursor put back. The typed readers can then look at the shape first and still
        // consume the value afterwards.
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
    // Validated text can hold only a comma or the container's own close here, so testing for the
    // comma is enough. Either character is consumed, which leaves the cursor on the next element
    // or just past the container.
    const char c = t_[p_++];
    (void)close;
    return c == ',';
  }

  // Whether the container opened just before the cursor is empty; consumes its close if so.
  bool empty_container(char close) {
    blanks();
    if (t_[p_] == close) {
      ++p_;
      return true;
    }
    return false;
  }

  // Takes the run of number characters, then tries the narrowest fitting type. "42" is kUnsigned
  // and "-5" is kNegative, while "1.0" and "1e3" are kFloat because of the dot or exponent.
  // 18446744073709551616 is one past the unsigned range, so from_chars refuses it and it falls
  // through to the double at the end.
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

  // Returns the decoded text of the string at the cursor and leaves the cursor past the closing
  // quote. The caller must already know that a string comes next, either from shape() or because
  // object keys are strings.
  std::string string() {
    blanks();
    ++p_;  // opening quote
    const std::size_t start = p_;
    while (t_[p_] != '"' && t_[p_] != '\\') ++p_;
    // Without an escape the raw bytes are the value and one copy does. The post-increment yields
    // the closing quote's position for the length and steps past it in the same expression.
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

  // Reads four hex digits at the cursor and moves past them. Setting bit 0x20 folds upper case to
  // lower, so 'E' and 'e' both give 14, and "00e9" becomes 14 * 16 + 9 = 233.
  char32_t hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[p_++];
      v = v * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  // Steps over one value of whatever shape without decoding it. Containers are crossed by counting
  // brackets rather than by recursion, so deep nesting does not use up the stack.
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
        // Strings inside a container are skipped as a unit, since a bracket within one, as in
        // ["]"], must not change the depth. The continue goes to the loop test, where depth is at
        // least 1 because the opening bracket was counted first.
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

  tl::unexpected<Error> wrong(std::string_view what, std::string_view expected, Shape found) {
    // The readers call this with the cursor still at the start of the offending value, having only
    // looked at its shape or rewound.
    return fail("{}: expected {}, found {}", what, expected, describe(found));
  }

  Result<std::string> read_string(std::string_view what) {
    const Shape s = shape();
    if (s != Shape::kString) return wrong(what, "a string", s);
    return string();
  }

  Result<std::uint64_t> read_u64(std::string_view what) {
    const Shape s = shape();
    if (s != Shape::kUnsigned) return wrong(what, "an unsigned integer", s);
    return number().unsigned_value;
  }

  // A value may be written without a sign and still be too large: 9223372036854775807 is accepted,
  // 9223372036854775808 is refused although it is a valid unsigned integer. The cursor is put back
  // before the refusal.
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

  // Integers are accepted too, so a weight or average written as 3 rather than 3.0 still decodes.
  // Integers above 2^53 may be rounded in the conversion.
  Result<double> read_f64(std::string_view what) {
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
    // The callback must consume the first value, the comma and the second value, and stop before
    // the pair's "]", which is taken here. Its argument is a place such as docLengths[3], used to
    // build error texts. The first failing element ends the whole read.
    const Shape s = shape();
    if (s != Shape::kArray) return wrong(key, "an array", s);
    expect('[');
    if (empty_container(']')) return {};
    std::size_t i = 0;
    do {
      const std::string where = fmt::format("{}[{}]", key, i);
      const std::size_t at = p_;
      if (const Shape e = shape(); e != Shape::kArray) {
        return fail("{}: expected a pair, found {}", where, describe(e));
      }
      // Counting first is what lets the callbacks call expect(',') blindly. With [5], that call
      // would swallow the "]" instead and the cursor would be out of step from there on.
      const std::size_t count = array_length();
      if (count != 2) {
        p_ = at;
        return fail("{}: expected a pair, found an array of {}", where, count);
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
    // Counts by skipping each element and then rewinds, so the pair is walked once here and once
    // more when it is decoded.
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

  // Reads [term, [ids]] pairs into the term map. A term that occurs twice keeps its last list; the
  // lists are not merged.
  Result<Inverted> inverted() {
    Inverted out;
    Status ok = read_pairs("inverted", [&](const std::string& where) -> Status {
      auto term = read_string(where + " term");
      if (!term) return fail(term.error());
      expect(',');
      const Shape s = shape();
      if (s != Shape::kArray) return wrong(where + " ids", "an array", s);
      expect('[');
      Postings ids;
      if (!empty_container(']')) {
        do {
          auto id = read_u64(where + " ids");
          if (!id) return fail(id.error());
          ids.push_back(*id);
        } while (more(']'));
      }
      // Postings leave here ascending and free of duplicates, whatever the file held: [5,2,5]
      // becomes [2,5]. The check first spares the sort for lists that are already in order, and
      // unique needs that order because it removes only neighbouring repeats.
      if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      ids.shrink_to_fit();
      out.insert_or_assign(std::move(*term), std::move(ids));
      return {};
    });
    if (!ok) return fail(ok.error());
    return out;
  }

  Result<DocLengths> doc_lengths() {
    DocLengths out;
    Status ok = read_pairs("docLengths", [&](const std::string& where) -> Status {
      auto id = read_u64(where + " id");
      if (!id) return fail(id.error());
      expect(',');
      auto length = read_u64(where + " length");
      if (!length) return fail(length.error());
      // The end hint makes insertion cheap when the ids come in ascending order. An id out of
      // order still lands in its proper place, and a repeated id takes the later length.
      out.insert_or_assign(out.end(), *id, *length);
      return {};
    });
    if (!ok) return fail(ok.error());
    return out;
  }

  Result<DocLocations> doc_locations() {
    DocLocations out;
    Status ok = read_pairs("docLocations", [&](const std::string& where) -> Status {
      auto id = read_u64(where + " id");
      if (!id) return fail(id.error());
      expect(',');
      auto location = location_object(where);
      if (!location) return fail(location.error());
      out.insert_or_assign(out.end(), *id, *location);
      return {};
    });
    if (!ok) return fail(ok.error());
    return out;
  }

  // Both fields are required, a repeated one is refused and unknown ones are ignored. Optionals
  // rather than plain zeros tell a missing field from one that holds 0.
  Result<DiskDocLocation> location_object(const std::string& where) {
    const Shape s = shape();
    if (s != Shape::kObject) {
      return fail("{}: expected struct DiskDocLocation, found {}", where, describe(s));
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
        // The continue still evaluates the loop's more('}'), which takes the comma or the closing
        // brace after the skipped value.
        if (slot == nullptr) {
          skip_value();
          continue;
        }
        if (slot->has_value()) {
          return fail("{}: duplicate field `{}` of struct DiskDocLocation", where, key);
        }
        auto v = read_u64(where + " " + key);
        if (!v) return fail(v.error());
        *slot = *v;
      } while (more('}'));
    }
    if (!twig_id) return fail("{}: missing field `twigId` of struct DiskDocLocation", where);
    if (!twig_pos) return fail("{}: missing field `twigPos` of struct DiskDocLocation", where);
    return DiskDocLocation{*twig_id, *twig_pos};
  }

  // The stored weights are taken as they are; they are not checked against the postings, and a
  // repeated term keeps its last weight.
  Result<IdfMap> idf() {
    IdfMap out;
    Status ok = read_pairs("idf", [&](const std::string& where) -> Status {
      auto term = read_string(where + " term");
      if (!term) return fail(term.error());
      expect(',');
      auto weight = read_f64(where + " weight");
      if (!weight) return fail(weight.error());
      out.insert_or_assign(std::move(*term), *weight);
      return {};
    });
    if (!ok) return fail(ok.error());
    return out;
  }

  // Every reader works on this text and the cursor below. A reader that succeeds leaves the cursor
  // just past its value, while shape() and array_length() put it back, apart from blanks that
  // shape() has passed.
  std::string_view t_;
  std::size_t p_ = 0;
};

// Reads the top-level object with its keys in any order, which matters because the two renderers
// write them in different orders. The first bad member ends the decoding with its error, and no
// partly filled index is returned.
Result<FullIndexFile> Decoder::document() {
  if (const Shape s = shape(); s != Shape::kObject) {
    return fail("expected struct FullIndexDiskV2, found {}", describe(s));
  }
  // The position in this array is the case number in the switch below, so the two must change
  // together. For example, lastDocId is at position 6 and is handled by case 6.
  static constexpr std::array<std::string_view, 11> kKeys = {
      "version",   "stripSemantics", "tenantId",   "persistedAt",  "totalDocs", "avgDocLength",
      "lastDocId", "inverted",       "docLengths", "docLocations", "idf"};
  std::array<bool, kKeys.size()> seen{};
  FullIndexFile out;
  FullSearchIndex& index = out.index;
  expect('{');
  if (!empty_container('}')) {
    do {
      const std::string key = string();
      expect(':');
      const auto found = std::find(kKeys.begin(), kKeys.end(), key);
      // Unknown keys are stepped over, so a file with extra members still loads.
      if (found == kKeys.end()) {
        skip_value();
        continue;
      }
      const auto slot = static_cast<std::size_t>(found - kKeys.begin());
      if (seen[slot]) return fail("duplicate field `{}` of struct FullIndexDiskV2", key);
      seen[slot] = true;
      Status ok;
      switch (slot) {
        // version, tenantId and persistedAt have to be strings, but their values are not kept.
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
  // stripSemantics is the one key that may be absent. Such a file still decodes, and the callers
  // decide its fate by comparing the field with tokenizer::kStripSemantics.
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (!seen[i] && kKeys[i] != "stripSemantics") {
      return fail("missing field `{}` of struct FullIndexDiskV2", kKeys[i]);
    }
  }
  return out;
}

constexpr auto index_logger = &velk::log::logger<"velk_core::search::index">;

// The doc ids the written index holds, ascending: all a persist needs of it once the bytes exist.
std::vector<DocId> held_ids(const FullSearchIndex& index) {
  std::vector<DocId> ids;
  ids.reserve(index.doc_lengths.size());
  for (const auto& [doc, length] : index.doc_lengths) ids.push_back(doc);
  return ids;
}

// The lines of `log_text` whose document `held` lacks, each ending in a line feed; unusable lines
// are dropped, since no load or compaction would apply them either.
std::string missing_lines(std::string_view log_text, const std::vector<DocId>& held) {
  std::string kept;
  for (const std::string_view line : twig::split_lines(log_text)) {
    const std::optional<FsiLogLine> parsed = read_fsi_log_line(line);
    // The binary search relies on held being ascending, which held_ids() provides by walking
    // doc_lengths in key order.
    if (!parsed || std::binary_search(held.begin(), held.end(), parsed->doc_id)) continue;
    kept += line;
    kept += '\n';
  }
  return kept;
}

// Brings the log in line with a "full-index.json" just written: emptied, or left holding only
// what that file lacks. Failures are ignored: lines the file holds are skipped as known later.
boost::asio::awaitable<void> settle_log(stdfs::path log_path, std::vector<DocId> held) {
  auto read = [log_path] { return fs::read_file_if_exists(log_path); };
  Result<std::optional<std::string>> text = co_await rt::run_blocking(std::move(read));
  // An unreadable log is left as it is rather than lose lines.
  if (!text) co_return;
  // A missing log counts as having nothing to keep, so it takes the same path as a log whose lines
  // are all in the written index.
  std::string kept = *text ? missing_lines(**text, held) : std::string();
  if (kept.empty()) {
    Status emptied = co_await fs::write_file_fsync(log_path, std::string(), false);
    (void)emptied;
    co_return;
  }
  Status replaced = co_await fs::atomic_write_json(log_path, std::move(kept));
  (void)replaced;
}

}  // namespace

std::string render_full_index_file(const FullSearchIndex& index,
                                   const FullIndexFileFields& fields) {
  std::string out;
  // A rough size guess that saves regrowth on large indexes; the string still grows if the guess
  // is too small.
  out.reserve(256 + index.inverted.size() * 24 + index.doc_lengths.size() * 48);
  out += '{';
  write_key(out, "version", true);
  std::string version(fields.program_version);
  version += kFullIndexVersionSuffix;
  json::write_string(out, version);
  write_key(out, "stripSemantics", false);
  json::write_string(out, tokenizer::kStripSemantics);
  write_key(out, "tenantId", false);
  json::write_string(out, fields.tenant_id);
  write_key(out, "persistedAt", false);
  json::write_string(out, fields.persisted_at);
  write_key(out, "totalDocs", false);
  json::write_integer(out, index.total_docs);
  write_avg_doc_length(out, index.avg_doc_length, false);
  write_key(out, "lastDocId", false);
  // The count is unsigned, so 0 - 1 would wrap to 18446744073709551615, a value read_i64() refuses
  // on the next load. An empty index therefore writes 0, and one of five documents writes 4.
  json::write_integer(out, index.total_docs == 0 ? std::uint64_t{0} : index.total_docs - 1);
  write_inverted(out, index.inverted, false);
  write_doc_lengths(out, index.doc_lengths, false);
  write_doc_locations(out, index.doc_locations, false);
  write_idf(out, index.idf, false);
  out += '}';
  return out;
}

// Validation has to come first: it settles the syntax that Decoder then takes for granted.
Result<FullIndexFile> decode_full_index_file(std::string_view text) {
  if (Status valid = json::validate(text); !valid) return fail(valid.error());
  Decoder decoder(text);
  return decoder.document();
}

// Applies the log to the index in line order and returns how many lines replay_fsi_log_line()
// accepted. Lines that cannot be parsed are passed over without an error.
std::uint64_t replay_fsi_log_text(FullSearchIndex& index, std::string_view log_text) {
  std::uint64_t counted = 0;
  for (const std::string_view line : twig::split_lines(log_text)) {
    const std::optional<FsiLogLine> parsed = read_fsi_log_line(line);
    if (parsed && replay_fsi_log_line(index, *parsed)) ++counted;
  }
  return counted;
}

// Has three outcomes: an error when the index file is missing, unreadable or malformed, an empty
// optional when it was read but is not usable as an index, and otherwise the index with the log
// applied.
Result<std::optional<FullSearchIndex>> load_full_search_index(const stdfs::path& index_path,
                                                              const stdfs::path& log_path) {
  Result<std::optional<std::string>> text = fs::read_file_if_exists(index_path);
  if (!text) return fail("load_full_search_index read: {}", text.error().text);
  if (!*text) {
    return fail("load_full_search_index read: {}",
                std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  Result<FullIndexFile> decoded = decode_full_index_file(**text);
  if (!decoded) return fail("load_full_search_index parse: {}", decoded.error().text);
  // The text is not needed for the replay; hundreds of MB are better freed before it.
  std::string().swap(**text);
  if (decoded->strip_semantics != tokenizer::kStripSemantics) {
    index_logger()->info(
        "[index] discarding legacy full index (stripSemantics={}) — rebuild with v3 semantics",
        decoded->strip_semantics);
    return std::optional<FullSearchIndex>();
  }
  // A base without terms is reported as no index, and the log is not read in that case.
  if (decoded->index.inverted.empty()) return std::optional<FullSearchIndex>();
  FullSearchIndex index = std::move(decoded->index);
  Result<std::optional<std::string>> log_text = fs::read_file_if_exists(log_path);
  // A log that is missing or cannot be read does not fail the load; the base is then returned on
  // its own.
  if (log_text && *log_text) (void)replay_fsi_log_text(index, **log_text);
  return std::optional<FullSearchIndex>(std::move(index));
}

boost::asio::awaitable<Status> persist_full_search_index(stdfs::path core_dir, std::string core_id,
                                                         FullIndexSnapshot index,
                                                         std::vector<FsiDoc> pending,
                                                         dir_guard::DirGuard guard) {
  guard = dir_guard::guard_or_lookup(std::move(guard), core_dir);
  FullSearchIndex empty;
  // A null snapshot is written out as an empty index, plus whatever is pending.
  const FullSearchIndex* source = index ? index.get() : &empty;
  std::optional<FullSearchIndex> completed;
  // Looks for a pending document that has tokens and is not in the snapshot yet. Documents without
  // tokens do not count, so they alone never cause the copy below.
  const bool lacks_pending = std::any_of(pending.begin(), pending.end(), [&](const FsiDoc& doc) {
    return !doc.tokens.empty() && !source->doc_lengths.contains(doc.doc_id);
  });
  if (lacks_pending) {
    // The snapshot is only read through a const pointer, so the missing documents go into a
    // private copy. The copy is made only when needed, as it duplicates the whole index.
    completed.emplace(*source);
    add_full_documents(*completed, pending);
    source = &*completed;
  }
  const std::string persisted_at = timeutil::now_rfc3339();
  std::string bytes = render_full_index_file(*source, FullIndexFileFields{
                                                          .program_version = kPackageVersion,
                                                          .tenant_id = core_id,
                                                          .persisted_at = persisted_at,
                                                      });
  // Must be taken before the resets below: source points into completed or the snapshot and may
  // dangle afterwards. From here on only bytes and held are used.
  std::vector<DocId> held = held_ids(*source);
  // Not needed while the files are written; a held snapshot makes the append path queue.
  completed.reset();
  index.reset();
  pending.clear();

  // Rendering is finished by now, so the lock covers only the file work. It stays held until the
  // log is settled, which keeps append_fsi_log() from adding a line between the log's read and its
  // rewrite.
  dir_guard::DirLock::Guard dir = co_await guard->lock();
  // A retired directory must not get files again, so the persist ends as a success with nothing
  // written.
  if (dir->retired) co_return Status{};
  Status written = co_await fs::write_file_fsync(core_dir / kFullIndexFileName, std::move(bytes),
                                                 envcfg::strict_fsync());
  // If the base could not be written the log is left alone, since its lines may be the only record
  // on disk of their documents.
  if (!written) co_return written;
  co_await settle_log(core_dir / kFullIndexLogFileName, std::move(held));
  co_return Status{};
}

boost::asio::awaitable<Result<std::optional<FullSearchIndex>>> load_full_index_async(
    stdfs::path core_dir, dir_guard::DirGuard guard) {
  using Loaded = Result<std::optional<FullSearchIndex>>;
  stdfs::path index_path = core_dir / kFullIndexFileName;
  std::error_code ec;
  (void)stdfs::symlink_status(index_path, ec);
  // When the status lookup reports an error there is nothing to load, and the answer is an empty
  // optional without taking the lock. load_full_search_index() by itself would return an error for
  // a missing file.
  if (ec) co_return std::optional<FullSearchIndex>();
  guard = dir_guard::guard_or_lookup(std::move(guard), core_dir);
  dir_guard::DirLock::Guard dir = co_await guard->lock();
  auto job = [index_path = std::move(index_path), log_path = core_dir / kFullIndexLogFileName] {
    // The clock starts inside the job, so the time recorded covers reading, decoding and replay
    // but not the wait for the lock or for the job to start.
    const auto start = std::chrono::steady_clock::now();
    Loaded loaded = load_full_search_index(index_path, log_path);
    http::perf::registry().materialize_blocking.record(http::perf::elapsed_micros(start));
    return loaded;
  };
  std::string failure;
  // An exception from the blocking job is turned into an error result, so callers have one failure
  // path to handle.
  try {
    Loaded loaded = co_await rt::run_blocking(std::move(job));
    co_return loaded;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return fail("load_full_search_index join: {}", failure);
}

}  // namespace velk::search::index

namespace velk::search::index_disk {
namespace {

namespace stdfs = std::filesystem;
using index::DiskDocLocation;
using index::DocId;

using index::whole_member;
using index::whole_number;

// The base read element by element: what is not in the expected form is passed over.
void read_lenient_base(const json::Value& doc, Compacted& out) {
  // Fills everything compact_texts() does not work out itself; idf and avgDocLength are left
  // unread because they are recomputed there.
  FullSearchIndex& index = out.index;
  if (const auto it = doc.find("inverted"); it != doc.end() && it->is_array()) {
    for (const json::Value& entry : *it) {
      if (!entry.is_array() || entry.empty() || !entry[0].is_string()) continue;
      // A term whose second element is missing or not an array is kept with an empty list, while
      // single ids that are not whole numbers are dropped from theirs.
      index::Postings ids;
      if (entry.size() > 1 && entry[1].is_array()) {
        for (const json::Value& id : entry[1]) {
          if (const auto n = whole_number(id)) ids.push_back(*n);
        }
      }
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      index.inverted.insert_or_assign(entry[0].get<std::string>(), std::move(ids));
    }
  }
  if (const auto it = doc.find("docLengths"); it != doc.end() && it->is_array()) {
    for (const json::Value& entry : *it) {
      if (!entry.is_array() || entry.size() < 2) continue;
      const auto id = whole_number(entry[0]);
      const auto length = whole_number(entry[1]);
      // Both halves must be usable; a document is not entered with a made-up length.
      if (id && length) index.doc_lengths.insert_or_assign(*id, *length);
    }
  }
  if (const auto it = doc.find("docLocations"); it != doc.end() && it->is_array()) {
    for (const json::Value& entry : *it) {
      if (!entry.is_array() || entry.size() < 2 || !entry[1].is_object()) continue;
      const auto id = whole_number(entry[0]);
      const auto twig_id = whole_member(entry[1], "twigId");
      const auto twig_pos = whole_member(entry[1], "twigPos");
      if (id && twig_id && twig_pos) {
        index.doc_locations.insert_or_assign(*id, DiskDocLocation{*twig_id, *twig_pos});
      }
    }
  }
  index.total_docs = whole_member(doc, "totalDocs").value_or(0);
  out.last_doc_id = whole_member(doc, "lastDocId").value_or(0);
}

// A missing or non-string stripSemantics counts as not current. The type test has to precede
// get_ref, which throws when the value is not a string.
bool is_current_generation(const json::Value& doc) {
  const auto it = doc.find("stripSemantics");
  return it != doc.end() && it->is_string() &&
         it->get_ref<const std::string&>() == tokenizer::kStripSemantics;
}

void write_key(std::string& out, std::string_view key, bool first_key) {
  if (!first_key) out += ',';
  json::write_string(out, key);
  out += ':';
}

constexpr auto disk_logger = &velk::log::logger<"velk_core::search::index_disk">;

}  // namespace

// Merges base and log into one index without touching any file. An absent base, one of another
// generation or one that cannot be parsed at all is treated as empty, and the result then holds
// only what the log supplies.
Compacted compact_texts(std::optional<std::string_view> base, std::optional<std::string_view> log) {
  Compacted out;
  if (base) {
    // A well-formed base decodes in one pass without a value tree; only one that the strict
    // decoder refuses is read the slow, forgiving way.
    Result<index::FullIndexFile> strict = index::decode_full_index_file(*base);
    if (strict) {
      if (strict->strip_semantics == tokenizer::kStripSemantics) {
        out.index = std::move(strict->index);
        // The file's value is signed and the result unsigned, so a negative one becomes 0 instead
        // of wrapping to a huge id.
        out.last_doc_id =
            strict->last_doc_id < 0 ? 0 : static_cast<std::uint64_t>(strict->last_doc_id);
      }
    } else {
      Result<json::Value> doc = json::parse(*base);
      if (doc && doc->is_object() && is_current_generation(*doc)) read_lenient_base(*doc, out);
    }
  }
  if (log) {
    for (const std::string_view line : twig::split_lines(*log)) {
      const std::optional<index::FsiLogLine> parsed = index::read_fsi_log_line(line);
      // Lines that do not parse show up in neither count; skipped means a readable line that
      // replay did not apply.
      if (!parsed) continue;
      if (index::replay_fsi_log_line(out.index, *parsed)) {
        ++out.counts.applied;
        // Log lines need not be in id order, so the maximum is taken: after ids 9 and 4 the last
        // id stays 9.
        out.last_doc_id = std::max(out.last_doc_id, parsed->doc_id);
      } else {
        ++out.counts.skipped;
      }
    }
  }
  FullSearchIndex& index = out.index;
  // Each weight depends on the total number of documents, so one replayed line can make all stored
  // weights stale. The map is emptied first because emplace would leave an existing entry
  // unchanged.
  index.idf.clear();
  for (const auto& [term, ids] : index.inverted) {
    index.idf.emplace(term, index::idf_weight(index.total_docs, ids.size()));
  }
  double sum = 0.0;
  for (const auto& [doc, length] : index.doc_lengths) sum += static_cast<double>(length);
  // Lengths 3 and 5 give 4.0. The empty case is set apart because 0.0 / 0.0 is NaN, which JSON
  // cannot express.
  index.avg_doc_length =
      index.doc_lengths.empty() ? 0.0 : sum / static_cast<double>(index.doc_lengths.size());
  out.counts.total_docs = index.total_docs;
  return out;
}

// Writes the same eleven members as render_full_index_file(), but in alphabetical order. The
// decoder finds members by name, so either order loads.
std::string render_compacted(const Compacted& compacted, std::string_view program_version,
                             std::string_view persisted_at) {
  const FullSearchIndex& index = compacted.index;
  std::string out;
  out.reserve(256 + index.inverted.size() * 24 + index.doc_lengths.size() * 48);
  out += '{';
  index::write_avg_doc_length(out, index.avg_doc_length, true);
  index::write_doc_lengths(out, index.doc_lengths, false);
  write_key(out, "docLocations", false);
  out += '[';
  bool first = true;
  for (const auto& [doc, location] : index.doc_locations) {
    if (!first) out += ',';
    first = false;
    out += '[';
    json::write_integer(out, doc);
    out += ",{\"twigId\":";
    json::write_integer(out, location.twig_id);
    out += ",\"twigPos\":";
    json::write_integer(out, location.twig_pos);
    out += "}]";
  }
  out += ']';
  index::write_idf(out, index.idf, false);
  index::write_inverted(out, index.inverted, false);
  write_key(out, "lastDocId", false);
  json::write_integer(out, compacted.last_doc_id);
  write_key(out, "persistedAt", false);
  json::write_string(out, persisted_at);
  write_key(out, "stripSemantics", false);
  json::write_string(out, tokenizer::kStripSemantics);
  // The key has to be present, because the strict decoder reports a missing tenantId as an error
  // even though it does not keep the value.
  write_key(out, "tenantId", false);
  json::write_string(out, "");
  write_key(out, "totalDocs", false);
  json::write_integer(out, index.total_docs);
  write_key(out, "version", false);
  std::string version(program_version);
  version += index::kFullIndexVersionSuffix;
  json::write_string(out, version);
  out += '}';
  return out;
}

// Empties docs once they are in the log or the directory turns out to be retired, and leaves them
// in place when the append fails, so the caller can try again. As docs is a reference held across
// suspensions, it must stay alive and unchanged until the coroutine finishes.
boost::asio::awaitable<Result<std::uint64_t>> append_fsi_log(stdfs::path core_dir,
                                                             std::vector<FsiDoc>& docs,
                                                             dir_guard::DirGuard guard) {
  if (docs.empty()) co_return std::uint64_t{0};
  guard = dir_guard::guard_or_lookup(std::move(guard), core_dir);
  std::string lines;
  for (const FsiDoc& doc : docs) {
    // The lines are built before the lock is taken, which keeps the locked part down to a single
    // append.
    index::write_fsi_log_entry(lines, doc, index::fsi_log_timestamp_ms());
    lines += '\n';
  }
  dir_guard::DirLock::Guard dir = co_await guard->lock();
  if (dir->retired) {
    // There is no log left to write to, so the documents are dropped and reported as 0 written,
    // not as an error.
    docs.clear();
    co_return std::uint64_t{0};
  }
  Status appended = co_await fs::append_file_fsync(core_dir / index::kFullIndexLogFileName,
                                                   std::move(lines), envcfg::strict_fsync());
  if (!appended) co_return fail(std::move(appended.error()));
  const std::uint64_t written = docs.size();
  docs.clear();
  co_return written;
}

// Holds the lock from the first read to the emptying of the log. A line appended in between would
// be missing from the new base and then lost with the old log.
boost::asio::awaitable<Result<CompactionCounts>> compact_fsi_log(stdfs::path core_dir,
                                                                 dir_guard::DirGuard guard) {
  guard = dir_guard::guard_or_lookup(std::move(guard), core_dir);
  dir_guard::DirLock::Guard dir = co_await guard->lock();
  if (dir->retired) co_return CompactionCounts{};

  const stdfs::path base_path = core_dir / index::kFullIndexFileName;
  const stdfs::path log_path = core_dir / index::kFullIndexLogFileName;
  struct Made {
    CompactionCounts counts;
    std::string bytes;
  };
  auto work = [base_path, log_path]() -> Result<Made> {
    Result<std::optional<std::string>> base = fs::read_file_if_exists(base_path);
    if (!base) return fail("compact read base: {}", base.error().text);
    Result<std::optional<std::string>> log = fs::read_file_if_exists(log_path);
    if (!log) return fail("compact read log: {}", log.error().text);
    // Bad encoding refuses the compaction as a whole, unlike an unparsable line, which is merely
    // passed over. Both files stay as they were.
    if (*log && !velk::text::is_valid_utf8(**log)) {
      return fail("compact read log: file is not valid UTF-8");
    }
    // The views point into base and log, which live until the job returns, so they stay valid
    // throughout compact_texts().
    std::optional<std::string_view> base_text;
    if (*base) base_text = **base;
    std::optional<std::string_view> log_text;
    if (*log) log_text = **log;
    Compacted compacted = compact_texts(base_text, log_text);
    return Made{compacted.counts,
                render_compacted(compacted, kPackageVersion, timeutil::now_rfc3339())};
  };
  Result<Made> made = co_await rt::run_blocking(std::move(work));
  if (!made) co_return fail(std::move(made.error()));
  const CompactionCounts counts = made->counts;
  // The new base must be in place before the log is emptied. If this write fails the log keeps its
  // lines; if only the emptying fails, the leftover lines are already in the base and are skipped
  // when replayed.
  Status written = co_await fs::atomic_write_json(base_path, std::move(made->bytes));
  if (!written) co_return fail(std::move(written.error()));
  Status emptied = co_await fs::write_file_fsync(log_path, std::string(), false);
  (void)emptied;
  disk_logger()->info("[FSI-DISK] Compacted log: {} applied, {} skipped, {} total docs",
                      counts.applied, counts.skipped, counts.total_docs);
  co_return counts;
}

}  // namespace velk::search::index_disk
