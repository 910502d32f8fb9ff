#include "search/full/disk.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "envcfg/envcfg.hpp"
#include "fs/fs.hpp"
#include "perf/histogram.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "search/text/text.hpp"
#include "search/window/index_disk.hpp"
#include "state/tenant_state.hpp"
#include "twig/twig.hpp"

namespace velk::search::full {
namespace {

// "lastDocId" is a signed 64-bit integer to the readers. A count or doc id beyond that range,
// which only a file from outside brings, is written as the largest value the key holds, so that
// whatever is written reads back.
std::int64_t last_doc_id_value(std::uint64_t id) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(id, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace
}  // namespace velk::search::full

namespace velk::search::full {
namespace {

namespace stdfs = std::filesystem;

void write_key(std::string& out, std::string_view key, bool first_key) {
  if (!first_key) out += ',';
  json::write_string(out, key);
  out += ':';
}

// ---- The streaming decoder. It runs over a text json::validate() accepted, so syntax is
// settled and only shapes and types are judged here. ----

// A place in the document for error texts ("inverted[3] ids"), spelled out only when an error
// names it: a load reads millions of numbers and fails on none of them.
struct Place {
  std::string_view key;
  std::size_t index = 0;
  std::string_view part;

  [[nodiscard]] Place with(std::string_view p) const { return Place{key, index, p}; }
  [[nodiscard]] std::string text() const {
    if (part.empty()) return fmt::format("{}[{}]", key, index);
    return fmt::format("{}[{}] {}", key, index, part);
  }
};

std::string place_text(std::string_view what) { return std::string(what); }
std::string place_text(const Place& what) { return what.text(); }

class Decoder {
 public:
  explicit Decoder(std::string_view text) : t_(text) {}

  Result<FullIndexFile> document();

 private:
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

  std::string string() {
    blanks();
    ++p_;  // opening quote
    const std::size_t start = p_;
    while (t_[p_] != '"' && t_[p_] != '\\') ++p_;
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
      v = v * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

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

  Result<window::DiskDocLocation> location_object(const Place& where) {
    const Shape s = shape();
    if (s != Shape::kObject) {
      return fail("{}: expected struct window::DiskDocLocation, found {}", where.text(),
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
        if (slot->has_value()) {
          return fail("{}: duplicate field `{}` of struct window::DiskDocLocation", where.text(),
                      key);
        }
        auto v = read_u64(where.with(key));
        if (!v) return fail(v.error());
        *slot = *v;
      } while (more('}'));
    }
    if (!twig_id) {
      return fail("{}: missing field `twigId` of struct window::DiskDocLocation", where.text());
    }
    if (!twig_pos) {
      return fail("{}: missing field `twigPos` of struct window::DiskDocLocation", where.text());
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
      if (found == kKeys.end()) {
        skip_value();
        continue;
      }
      const auto slot = static_cast<std::size_t>(found - kKeys.begin());
      if (seen[slot]) return fail("duplicate field `{}` of struct FullIndexDiskV2", key);
      seen[slot] = true;
      Status ok;
      switch (slot) {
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
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (!seen[i] && kKeys[i] != "stripSemantics") {
      return fail("missing field `{}` of struct FullIndexDiskV2", kKeys[i]);
    }
  }
  return out;
}

// ---- The one-pass reader. It judges syntax itself instead of a json::validate() pass first,
// and it reads the file in pieces, so neither a second pass nor the whole text is paid for.
// It takes only the document this program writes, in any spacing: anything else (an unknown or
// repeated key, a value of another type, a syntax error, a read error) makes it give up, and the
// caller decodes the whole text with Decoder, which judges it and words the failure. So whatever
// it accepts json::validate() and Decoder accept as well, with the same index. ----

// The most the one-pass reader asks to hold at once: a number of its longest and what ends it.
constexpr std::size_t kNumberRoom = 64;
constexpr std::size_t kMostHeldAtOnce = kNumberRoom + 1;

// The text, whole or read from a descriptor a piece at a time. [pos, end) is what is held.
class Source {
 public:
  explicit Source(std::string_view text) : pos(text.data()), end(text.data() + text.size()) {}
  explicit Source(int fd) : Source(fd, {}, kPiece) {}
  // `text` handed out `piece` bytes at a time, as a file is read (detail::decode_one_pass).
  Source(std::string_view text, std::size_t piece) : Source(-1, text, piece) {}

  // At least `n` bytes at the cursor, unless the text ends first.
  bool need(std::size_t n) {
    if (static_cast<std::size_t>(end - pos) >= n) return true;
    if (at_end_) return false;
    refill();
    return static_cast<std::size_t>(end - pos) >= n;
  }

  // Whether nothing follows what is held.
  [[nodiscard]] bool exhausted() const { return at_end_; }
  // Whether the text ended cleanly at the cursor (a read error is no end).
  [[nodiscard]] bool ended() const { return at_end_ && !read_failed_ && pos == end; }

  const char* pos = nullptr;
  const char* end = nullptr;

 private:
  static constexpr std::size_t kPiece = std::size_t{256} << 10;

  Source(int fd, std::string_view rest, std::size_t piece)
      : fd_(fd), rest_(rest), piece_(piece), buffer_(new char[piece]), at_end_(false) {
    pos = buffer_.get();
    end = pos;
  }

  ssize_t read_some(char* into, std::size_t room) {
    if (fd_ >= 0) return ::read(fd_, into, room);
    const std::size_t n = std::min(room, rest_.size());
    std::memcpy(into, rest_.data(), n);
    rest_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }

  void refill() {
    char* const base = buffer_.get();
    const auto kept = static_cast<std::size_t>(end - pos);
    std::memmove(base, pos, kept);
    std::size_t filled = kept;
    while (filled < piece_) {
      const ssize_t got = read_some(base + filled, piece_ - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        at_end_ = true;
        read_failed_ = got < 0;
        break;
      }
      filled += static_cast<std::size_t>(got);
    }
    pos = base;
    end = base + filled;
  }

  int fd_ = -1;
  std::string_view rest_;
  std::size_t piece_ = 0;
  std::unique_ptr<char[]> buffer_;
  bool at_end_ = true;
  bool read_failed_ = false;
};

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The room set aside for what the log will add, so that its replay grows no list one push at a
// time: the usable lines, for the document tables, and how many of them name each term, by the
// hash of the term, ascending. Two terms of one hash share a count, which only sets aside more.
struct LogTermCounts {
  std::size_t lines = 0;
  std::vector<std::pair<std::size_t, std::uint32_t>> terms;
};

std::size_t term_hash(std::string_view term) { return std::hash<std::string_view>{}(term); }

LogTermCounts log_term_counts(std::string_view log_text) {
  LogTermCounts room;
  auto& counts = room.terms;
  std::vector<std::size_t> hashes;
  for (const std::string_view line : twig::split_lines(log_text)) {
    const std::optional<FsiLogLine> parsed = read_fsi_log_line(line);
    if (!parsed) continue;
    ++room.lines;
    hashes.clear();
    for (const std::string& token : parsed->tokens) hashes.push_back(term_hash(token));
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    for (const std::size_t h : hashes) counts.emplace_back(h, 1);
  }
  std::sort(counts.begin(), counts.end());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (kept > 0 && counts[kept - 1].first == counts[i].first) {
      counts[kept - 1].second += 1;
    } else {
      counts[kept++] = counts[i];
    }
  }
  counts.resize(kept);
  counts.shrink_to_fit();
  return room;
}

std::uint32_t log_count_of(const LogTermCounts& room, std::string_view term) {
  const auto& counts = room.terms;
  const std::size_t h = term_hash(term);
  const auto it =
      std::lower_bound(counts.begin(), counts.end(), std::pair<std::size_t, std::uint32_t>(h, 0));
  return it != counts.end() && it->first == h ? it->second : 0;
}

class OnePassDecoder {
 public:
  OnePassDecoder(Source& in, std::uint64_t size_hint, const LogTermCounts* log_terms)
      : in_(in), size_hint_(size_hint), log_terms_(log_terms) {}

  // The decoded document, or nothing when it gives up.
  std::optional<FullIndexFile> document() {
    FullIndexFile out;
    if (!punct('{')) return std::nullopt;
    std::array<bool, 11> seen{};
    std::string key;
    do {
      if (!string(key)) return std::nullopt;
      if (!punct(':')) return std::nullopt;
      const int slot = key_slot(key);
      if (slot < 0 || seen[static_cast<std::size_t>(slot)]) return std::nullopt;
      seen[static_cast<std::size_t>(slot)] = true;
      if (!member(slot, out)) return std::nullopt;
    } while (more('}'));
    if (!closed_) return std::nullopt;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (!seen[i] && i != 1) return std::nullopt;  // only stripSemantics may be absent
    }
    blanks();
    if (!in_.ended()) return std::nullopt;
    return out;
  }

 private:
  static int key_slot(std::string_view key) {
    static constexpr std::array<std::string_view, 11> kKeys = {
        "version",   "stripSemantics", "tenantId",   "persistedAt",  "totalDocs", "avgDocLength",
        "lastDocId", "inverted",       "docLengths", "docLocations", "idf"};
    const auto found = std::find(kKeys.begin(), kKeys.end(), key);
    return found == kKeys.end() ? -1 : static_cast<int>(found - kKeys.begin());
  }

  bool member(int slot, FullIndexFile& out) {
    FullSearchIndex& index = out.index;
    switch (slot) {
      case 0:
      case 2:
      case 3:
        return string(scratch_text_);
      case 1:
        return string(out.strip_semantics);
      case 4:
        return u64(index.total_docs);
      case 5:
        return f64(index.avg_doc_length);
      case 6:
        return i64(out.last_doc_id);
      case 7: {
        const bool read = inverted(index.inverted);
        // Sized for the longest list; the document tables that follow need the room.
        std::vector<window::DocId>().swap(ids_);
        return read;
      }
      case 8:
        return doc_lengths(index.doc_lengths, index.total_docs);
      case 9:
        return doc_locations(index.doc_locations, index.total_docs);
      default:
        return idf(index.idf);
    }
  }

  void blanks() {
    while (in_.need(1) && is_blank(*in_.pos)) ++in_.pos;
  }

  bool punct(char c) {
    blanks();
    if (!in_.need(1) || *in_.pos != c) return false;
    ++in_.pos;
    return true;
  }

  // After an element: true at a comma, false at anything else; closed_ tells whether that was
  // `close`.
  bool more(char close) {
    blanks();
    closed_ = false;
    if (!in_.need(1)) return false;
    const char c = *in_.pos++;
    if (c == ',') return true;
    closed_ = c == close;
    return false;
  }

  // A list whose elements `element` reads; false unless it is well formed.
  template <class Element>
  bool list(Element element) {
    if (!punct('[')) return false;
    blanks();
    if (in_.need(1) && *in_.pos == ']') {
      ++in_.pos;
      return true;
    }
    do {
      if (!element()) return false;
    } while (more(']'));
    return closed_;
  }

  bool string(std::string& out) {
    out.clear();
    if (!punct('"')) return false;
    bool high = false;
    for (;;) {
      const char* run = in_.pos;
      const char* const end = in_.end;
      const char* q = run;
      while (q < end) {
        const auto c = static_cast<unsigned char>(*q);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high = high || c >= 0x80;
        ++q;
      }
      out.append(run, q);
      in_.pos = q;
      if (q == end) {
        if (!in_.need(1)) return false;
        continue;
      }
      const char c = *q;
      if (c == '"') {
        ++in_.pos;
        return !high || velk::text::is_valid_utf8(out);
      }
      if (c != '\\') return false;  // a control character
      if (!escape(out)) return false;
    }
  }

  // At a backslash.
  bool escape(std::string& out) {
    if (!in_.need(2)) return false;
    const char e = in_.pos[1];
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        std::uint32_t unit = 0;
        if (!hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (!in_.need(2) || in_.pos[0] != '\\' || in_.pos[1] != 'u') return false;
          std::uint32_t low = 0;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        velk::text::append_utf8(out, static_cast<char32_t>(unit));
        return true;
      }
      default:
        return false;
    }
    out += plain;
    in_.pos += 2;
    return true;
  }

  // At "\u": its four hex digits.
  bool hex4(std::uint32_t& unit) {
    if (!in_.need(6)) return false;
    unit = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = hex_digit(in_.pos[i]);
      if (h < 0) return false;
      unit = unit << 4 | static_cast<std::uint32_t>(h);
    }
    in_.pos += 6;
    return true;
  }

  // The number at the cursor as JSON spells it, no longer than kNumberRoom; its text in
  // [first, last) and whether it is an integer.
  bool number_text(const char*& first, const char*& last, bool& integral) {
    blanks();
    (void)in_.need(kMostHeldAtOnce);
    const char* p = in_.pos;
    const char* const end = in_.end;
    first = p;
    if (p < end && *p == '-') ++p;
    if (p == end || !is_digit(*p)) return false;
    if (*p == '0') {
      ++p;
    } else {
      while (p < end && is_digit(*p)) ++p;
    }
    integral = true;
    if (p < end && *p == '.') {
      ++p;
      if (p == end || !is_digit(*p)) return false;
      while (p < end && is_digit(*p)) ++p;
      integral = false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !is_digit(*p)) return false;
      while (p < end && is_digit(*p)) ++p;
      integral = false;
    }
    // A number running to the end of what is held may go on beyond it.
    if (p == end && !in_.exhausted()) return false;
    if (static_cast<std::size_t>(p - first) > kNumberRoom) return false;
    last = p;
    in_.pos = p;
    return true;
  }

  bool u64(std::uint64_t& value) {
    blanks();
    (void)in_.need(24);
    const char* p = in_.pos;
    const char* const end = in_.end;
    if (p == end || !is_digit(*p)) return false;
    std::uint64_t v = 0;
    if (*p == '0') {
      ++p;
    } else {
      int digits = 0;
      while (p < end && is_digit(*p)) {
        if (++digits > 20 || __builtin_mul_overflow(v, 10, &v) ||
            __builtin_add_overflow(v, static_cast<std::uint64_t>(*p - '0'), &v)) {
          return false;
        }
        ++p;
      }
    }
    // A fraction or exponent makes it no unsigned integer; what ends it is judged by the caller.
    if (p == end ? !in_.exhausted() : (*p == '.' || *p == 'e' || *p == 'E' || is_digit(*p))) {
      return false;
    }
    in_.pos = p;
    value = v;
    return true;
  }

  bool i64(std::int64_t& value) {
    const char* first = nullptr;
    const char* last = nullptr;
    bool integral = false;
    if (!number_text(first, last, integral) || !integral) return false;
    // "-0" is a floating-point number to the JSON reader.
    if (last - first == 2 && first[0] == '-') return false;
    const auto [end, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && end == last;
  }

  // As Decoder reads a number for a double: an integer exactly as it converts, else the double.
  bool f64(double& value) {
    const char* first = nullptr;
    const char* last = nullptr;
    bool integral = false;
    if (!number_text(first, last, integral)) return false;
    if (integral && *first != '-') {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(first, last, n);
      if (ec != std::errc() || end != last) return false;
      value = static_cast<double>(n);
      return true;
    }
    if (integral && !(last - first == 2 && first[1] == '0')) {
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(first, last, n);
      if (ec != std::errc() || end != last) return false;
      value = static_cast<double>(n);
      return true;
    }
    const auto [end, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && end == last;
  }

  // Entries a list of `total_docs` documents can hold at most in this text, and the log's: sizes
  // its table once, without trusting a count the text gives beyond what the text can carry.
  [[nodiscard]] std::size_t entries_hint(std::uint64_t total_docs) const {
    const std::size_t logged = log_terms_ != nullptr ? log_terms_->lines : 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(total_docs, size_hint_ / 6)) + logged;
  }

  bool inverted(window::Inverted& out) {
    std::string term;
    return list([&] {
      if (!punct('[') || !string(term) || !punct(',')) return false;
      ids_.clear();
      if (!list([&] {
            std::uint64_t id = 0;
            if (!u64(id)) return false;
            ids_.push_back(id);
            return true;
          })) {
        return false;
      }
      if (!punct(']')) return false;
      if (!std::is_sorted(ids_.begin(), ids_.end())) std::sort(ids_.begin(), ids_.end());
      ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
      std::size_t room = ids_.size();
      if (log_terms_ != nullptr) room += log_count_of(*log_terms_, term);
      window::Postings postings;
      postings.reserve(room);
      postings.assign(ids_.begin(), ids_.end());
      out.insert_or_assign(out.end(), std::move(term), std::move(postings));
      return true;
    });
  }

  bool doc_lengths(window::FullDocLengths& out, std::uint64_t total_docs) {
    std::vector<window::FullDocLengths::value_type> entries;
    entries.reserve(entries_hint(total_docs));
    if (!list([&] {
          std::uint64_t id = 0;
          std::uint64_t length = 0;
          if (!punct('[') || !u64(id) || !punct(',') || !u64(length) || !punct(']')) return false;
          entries.push_back({id, length});
          return true;
        })) {
      return false;
    }
    out.adopt(std::move(entries));
    return true;
  }

  bool doc_locations(window::DocLocations& out, std::uint64_t total_docs) {
    std::vector<window::DocLocations::value_type> entries;
    entries.reserve(entries_hint(total_docs));
    std::string key;
    if (!list([&] {
          std::uint64_t id = 0;
          if (!punct('[') || !u64(id) || !punct(',') || !punct('{')) return false;
          std::optional<std::uint64_t> twig_id;
          std::optional<std::uint64_t> twig_pos;
          do {
            if (!string(key) || !punct(':')) return false;
            std::optional<std::uint64_t>* slot = key == "twigId"    ? &twig_id
                                                 : key == "twigPos" ? &twig_pos
                                                                    : nullptr;
            if (slot == nullptr || slot->has_value()) return false;
            std::uint64_t v = 0;
            if (!u64(v)) return false;
            *slot = v;
          } while (more('}'));
          if (!closed_ || !twig_id || !twig_pos || !punct(']')) return false;
          entries.push_back({id, window::DiskDocLocation{*twig_id, *twig_pos}});
          return true;
        })) {
      return false;
    }
    out.adopt(std::move(entries));
    return true;
  }

  bool idf(window::IdfMap& out) {
    std::string term;
    return list([&] {
      double weight = 0.0;
      if (!punct('[') || !string(term) || !punct(',') || !f64(weight) || !punct(']')) {
        return false;
      }
      out.insert_or_assign(out.end(), std::move(term), weight);
      return true;
    });
  }

  Source& in_;
  const std::uint64_t size_hint_;
  const LogTermCounts* const log_terms_;
  std::vector<window::DocId> ids_;
  std::string scratch_text_;
  bool closed_ = false;
};

constexpr auto index_logger = &velk::log::logger<"velk_core::search::index">;

// The doc ids the written index holds, ascending: all a persist needs of it once the bytes exist.
// Those with a length, and those with only a location: a log line without docLength leaves no
// length behind, and its line is to leave the log once the file holds the document all the same.
// (A line with neither leaves only its count, which the file cannot show; it stays in the log.)
std::vector<window::DocId> held_ids(const FullSearchIndex& index) {
  std::vector<window::DocId> ids;
  ids.reserve(index.doc_lengths.size());
  for (const auto& [doc, length] : index.doc_lengths) ids.push_back(doc);
  if (index.total_docs <= index.doc_lengths.size()) return ids;
  std::vector<window::DocId> all;
  all.reserve(ids.size() + index.doc_locations.size());
  auto located = index.doc_locations.begin();
  for (const window::DocId doc : ids) {
    while (located != index.doc_locations.end() && located->first < doc) {
      all.push_back((located++)->first);
    }
    if (located != index.doc_locations.end() && located->first == doc) ++located;
    all.push_back(doc);
  }
  for (; located != index.doc_locations.end(); ++located) all.push_back(located->first);
  return all;
}

// What this process knows of a core directory's index files beyond what they hold, by the
// directory's guard; read and changed only by holders of that guard, apart from the appends'
// registration before they wait for it.
struct DirRecord {
  std::weak_ptr<window::dir_guard::DirLock> owner;
  // The lists handed to append_fsi_log that have not reached the log yet, in call order. Their
  // owners wait for the guard and change nothing before they have it.
  std::vector<const std::vector<FsiDoc>*> appending;
  // Ids that compactions moved from the log into "full-index.json" since a persist last wrote
  // it: a resident index may lack them, and a persist of that index must not drop them.
  std::vector<window::DocId> folded;
};

class DirRecords {
 public:
  // Runs `f` on the record of `guard` under the table's mutex (never held across a suspension).
  template <class F>
  void with(const window::dir_guard::DirGuard& guard, F f) {
    const std::lock_guard lock(mutex_);
    auto [it, added] = records_.try_emplace(guard.get());
    // A record left by a guard since freed, whose address the new one reuses, is dropped.
    if (added || it->second.owner.lock() != guard) it->second = DirRecord{guard, {}, {}};
    f(it->second);
    if (it->second.appending.empty() && it->second.folded.empty()) records_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const window::dir_guard::DirLock*, DirRecord> records_;
};

DirRecords& dir_records() {
  static DirRecords* const records = new DirRecords;
  return *records;
}

// The documents of the appends waiting for `guard`, as the log lines they are about to become.
std::vector<FsiLogLine> appending_lines(const window::dir_guard::DirGuard& guard) {
  std::vector<FsiLogLine> lines;
  dir_records().with(guard, [&](DirRecord& record) {
    for (const std::vector<FsiDoc>* docs : record.appending) {
      for (const FsiDoc& doc : *docs) {
        lines.push_back(FsiLogLine{.doc_id = doc.doc_id,
                                   .doc_length = doc.doc_length,
                                   .location = window::DiskDocLocation{doc.twig_id, doc.twig_pos},
                                   .tokens = doc.tokens});
      }
    }
  });
  return lines;
}

std::vector<window::DocId> folded_ids(const window::dir_guard::DirGuard& guard) {
  std::vector<window::DocId> ids;
  dir_records().with(guard, [&](DirRecord& record) { ids = record.folded; });
  return ids;
}

// Adds to `index` the documents of `ids` (ascending) that `from` holds: each counts once, its
// length and location are copied, it joins the postings `from` lists it in, and a term new to
// `index` takes its weight from `from`. avg_doc_length becomes the mean of the lengths.
void add_documents_of(FullSearchIndex& index, const FullSearchIndex& from,
                      const std::vector<window::DocId>& ids) {
  std::vector<window::DocId> found;
  for (const auto& [term, postings] : from.inverted) {
    std::vector<window::DocId> hits;
    std::set_intersection(postings.begin(), postings.end(), ids.begin(), ids.end(),
                          std::back_inserter(hits));
    if (hits.empty()) continue;
    window::Postings& into = index.inverted[term];
    std::vector<window::DocId> merged;
    merged.reserve(into.size() + hits.size());
    std::set_union(into.begin(), into.end(), hits.begin(), hits.end(), std::back_inserter(merged));
    into = std::move(merged);
    if (const auto weight = from.idf.find(term); weight != from.idf.end()) {
      index.idf.try_emplace(term, weight->second);
    }
    found.insert(found.end(), hits.begin(), hits.end());
  }
  for (const window::DocId id : ids) {
    bool known = std::find(found.begin(), found.end(), id) != found.end();
    if (const auto length = from.doc_lengths.find(id); length != from.doc_lengths.end()) {
      index.doc_lengths.insert_or_assign(id, length->second);
      known = true;
    }
    if (const auto place = from.doc_locations.find(id); place != from.doc_locations.end()) {
      index.doc_locations.insert_or_assign(id, place->second);
      known = true;
    }
    if (known) index.total_docs += 1;
  }
  double sum = 0.0;
  for (const auto& [doc, length] : index.doc_lengths) sum += static_cast<double>(length);
  if (!index.doc_lengths.empty()) {
    index.avg_doc_length = sum / static_cast<double>(index.doc_lengths.size());
  }
}

// The index a persist writes when compactions folded documents into the file that the written
// index lacks (`lacking`, ascending): `bytes` read back, with those documents taken from the file
// now on disk, rendered again; `held` follows. A file that cannot be read or decoded leaves
// `bytes` as they are: there is nothing left in it to keep.
void keep_folded_documents(const stdfs::path& file, const std::vector<window::DocId>& lacking,
                           const FullIndexFileFields& fields, std::string& bytes,
                           std::vector<window::DocId>& held) {
  Result<std::optional<std::string>> text = fs::read_file_if_exists(file);
  if (!text || !*text) return;
  Result<FullIndexFile> on_disk = decode_full_index_file(**text);
  std::string().swap(**text);
  if (!on_disk || on_disk->strip_semantics != text::kStripSemantics) return;
  Result<FullIndexFile> written = decode_full_index_file(bytes);
  if (!written) return;
  add_documents_of(written->index, on_disk->index, lacking);
  bytes = render_full_index_file(written->index, fields);
  held = held_ids(written->index);
}

// The lines of `log_text` whose document `held` lacks, each ending in a line feed; unusable lines
// are dropped, since no load or compaction would apply them either.
std::string missing_lines(std::string_view log_text, const std::vector<window::DocId>& held) {
  std::string kept;
  for (const std::string_view line : twig::split_lines(log_text)) {
    const std::optional<FsiLogLine> parsed = read_fsi_log_line(line);
    if (!parsed || std::binary_search(held.begin(), held.end(), parsed->doc_id)) continue;
    kept += line;
    kept += '\n';
  }
  return kept;
}

// Brings the log in line with a "full-index.json" just written: emptied, or left holding only
// what that file lacks. Failures are ignored: lines the file holds are skipped as known later.
boost::asio::awaitable<void> settle_log(stdfs::path log_path, std::vector<window::DocId> held) {
  auto read = [log_path] { return fs::read_file_if_exists(log_path); };
  Result<std::optional<std::string>> text = co_await rt::run_blocking(std::move(read));
  // An unreadable log is left as it is rather than lose lines.
  if (!text) co_return;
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
  out.reserve(256 + index.inverted.size() * 24 + index.doc_lengths.size() * 48);
  out += '{';
  write_key(out, "version", true);
  std::string version(fields.program_version);
  version += kFullIndexVersionSuffix;
  json::write_string(out, version);
  write_key(out, "stripSemantics", false);
  json::write_string(out, text::kStripSemantics);
  write_key(out, "tenantId", false);
  json::write_string(out, fields.tenant_id);
  write_key(out, "persistedAt", false);
  json::write_string(out, fields.persisted_at);
  write_key(out, "totalDocs", false);
  json::write_integer(out, index.total_docs);
  window::write_avg_doc_length(out, index.avg_doc_length, false);
  write_key(out, "lastDocId", false);
  json::write_integer(out, last_doc_id_value(index.total_docs == 0 ? 0 : index.total_docs - 1));
  window::write_inverted(out, index.inverted, false);
  window::write_doc_lengths(out, index.doc_lengths, false);
  window::write_doc_locations(out, index.doc_locations, false);
  window::write_idf(out, index.idf, false);
  out += '}';
  return out;
}

Result<FullIndexFile> decode_full_index_file(std::string_view text) {
  Source source(text);
  if (std::optional<FullIndexFile> read = OnePassDecoder(source, text.size(), nullptr).document()) {
    return std::move(*read);
  }
  return detail::decode_strict(text);
}

namespace detail {

std::optional<FullIndexFile> decode_one_pass(std::string_view text, std::size_t piece) {
  if (piece == 0) {
    Source source(text);
    return OnePassDecoder(source, text.size(), nullptr).document();
  }
  Source source(text, std::max(piece, kMostHeldAtOnce));
  return OnePassDecoder(source, text.size(), nullptr).document();
}

Result<FullIndexFile> decode_strict(std::string_view text) {
  if (Status valid = json::validate(text); !valid) return fail(valid.error());
  Decoder decoder(text);
  return decoder.document();
}

}  // namespace detail

std::uint64_t replay_fsi_log_text(FullSearchIndex& index, std::string_view log_text) {
  std::uint64_t counted = 0;
  for (const std::string_view line : twig::split_lines(log_text)) {
    const std::optional<FsiLogLine> parsed = read_fsi_log_line(line);
    if (parsed && replay_fsi_log_line(index, *parsed)) ++counted;
  }
  return counted;
}

namespace {

// "full-index.json" read from its descriptor in pieces by the one-pass reader; nothing when it
// cannot be opened or read that way, or the reader gives up.
std::optional<FullIndexFile> read_in_one_pass(const stdfs::path& index_path,
                                              const LogTermCounts& log_terms) {
  const int fd = ::open(index_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<FullIndexFile> read;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    Source source(fd);
    read = OnePassDecoder(source, static_cast<std::uint64_t>(st.st_size), &log_terms).document();
  }
  ::close(fd);
  return read;
}

// The whole file decoded by Decoder: the way of a file the one-pass reader gave up on, which
// words what is wrong with it.
Result<FullIndexFile> read_whole(const stdfs::path& index_path) {
  Result<std::optional<std::string>> text = fs::read_file_if_exists(index_path);
  if (!text) return fail("load_full_search_index read: {}", text.error().text);
  if (!*text) {
    return fail("load_full_search_index read: {}",
                std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  Result<FullIndexFile> decoded = decode_full_index_file(**text);
  if (!decoded) return fail("load_full_search_index parse: {}", decoded.error().text);
  return decoded;
}

}  // namespace

Result<std::optional<FullSearchIndex>> load_full_search_index(const stdfs::path& index_path,
                                                              const stdfs::path& log_path) {
  // The log is read twice, before the file to set aside room in the postings its lines extend
  // and after it for the replay, rather than held while the file is read.
  LogTermCounts log_terms;
  if (Result<std::optional<std::string>> log_text = fs::read_file_if_exists(log_path);
      log_text && *log_text) {
    log_terms = log_term_counts(**log_text);
  }
  std::optional<FullIndexFile> read = read_in_one_pass(index_path, log_terms);
  log_terms = LogTermCounts{};
  if (!read) {
    Result<FullIndexFile> whole = read_whole(index_path);
    if (!whole) return fail(std::move(whole.error()));
    read = std::move(*whole);
  }
  if (read->strip_semantics != text::kStripSemantics) {
    index_logger()->info(
        "[index] discarding legacy full index (stripSemantics={}) — rebuild with v3 semantics",
        read->strip_semantics);
    return std::optional<FullSearchIndex>();
  }
  if (read->index.inverted.empty()) return std::optional<FullSearchIndex>();
  FullSearchIndex index = std::move(read->index);
  Result<std::optional<std::string>> log_text = fs::read_file_if_exists(log_path);
  if (log_text && *log_text) (void)replay_fsi_log_text(index, **log_text);
  return std::optional<FullSearchIndex>(std::move(index));
}

boost::asio::awaitable<Status> persist_full_search_index(
    stdfs::path core_dir, std::string core_id, FullIndexSnapshot index, std::vector<FsiDoc> pending,
    window::dir_guard::DirGuard guard, const window::dir_guard::DirLock::Guard* locked) {
  guard = window::dir_guard::guard_or_lookup(std::move(guard), core_dir);
  FullSearchIndex empty;
  const FullSearchIndex* source = index ? index.get() : &empty;
  std::optional<FullSearchIndex> completed;
  const bool lacks_pending = std::any_of(pending.begin(), pending.end(), [&](const FsiDoc& doc) {
    return !doc.tokens.empty() && !source->doc_lengths.contains(doc.doc_id);
  });
  if (lacks_pending) {
    completed.emplace(*source);
    add_full_documents(*completed, pending);
    source = &*completed;
  }
  const std::string persisted_at = timeutil::now_rfc3339();
  const FullIndexFileFields fields{
      .program_version = kPackageVersion,
      .tenant_id = core_id,
      .persisted_at = persisted_at,
  };
  std::string bytes = render_full_index_file(*source, fields);
  std::vector<window::DocId> held = held_ids(*source);
  // Not needed while the files are written; a held snapshot makes the append path queue.
  completed.reset();
  index.reset();
  pending.clear();

  std::optional<window::dir_guard::DirLock::Guard> taken;
  if (locked == nullptr) {
    window::dir_guard::DirLock::Guard dir = co_await guard->lock();
    taken.emplace(std::move(dir));
  }
  const window::dir_guard::DirLock::Guard& dir = locked != nullptr ? *locked : *taken;
  if (dir->retired) co_return Status{};
  const stdfs::path file = core_dir / kFullIndexFileName;
  std::vector<window::DocId> lacking;
  const std::vector<window::DocId> folded = folded_ids(guard);
  std::set_difference(folded.begin(), folded.end(), held.begin(), held.end(),
                      std::back_inserter(lacking));
  if (!lacking.empty()) {
    // Rare: the index was behind the file a compaction wrote. The file's documents are kept
    // rather than left to a rebuild at the next load.
    auto keep = [&file, &lacking, &fields, &bytes, &held] {
      keep_folded_documents(file, lacking, fields, bytes, held);
    };
    co_await rt::run_blocking(std::move(keep));
  }
  Status written = co_await fs::write_file_fsync(file, std::move(bytes), envcfg::strict_fsync());
  if (!written) co_return written;
  dir_records().with(guard, [](DirRecord& record) { record.folded.clear(); });
  co_await settle_log(core_dir / kFullIndexLogFileName, std::move(held));
  co_return Status{};
}

boost::asio::awaitable<Result<std::optional<FullSearchIndex>>> load_full_index_async(
    stdfs::path core_dir, window::dir_guard::DirGuard guard) {
  using Loaded = Result<std::optional<FullSearchIndex>>;
  stdfs::path index_path = core_dir / kFullIndexFileName;
  std::error_code ec;
  (void)stdfs::symlink_status(index_path, ec);
  if (ec) co_return std::optional<FullSearchIndex>();
  guard = window::dir_guard::guard_or_lookup(std::move(guard), core_dir);
  window::dir_guard::DirLock::Guard dir = co_await guard->lock();
  auto job = [index_path = std::move(index_path), log_path = core_dir / kFullIndexLogFileName,
              guard] {
    const auto start = std::chrono::steady_clock::now();
    Loaded loaded = load_full_search_index(index_path, log_path);
    // Documents a flush has taken from its core but not appended yet (it waits for the guard
    // held here) count as the lines they are about to become; without them the index would
    // fall short of its core and be built again.
    if (loaded && loaded->has_value()) {
      for (const FsiLogLine& line : appending_lines(guard)) {
        (void)replay_fsi_log_line(**loaded, line);
      }
    }
    perf::registry().materialize_blocking.record(perf::elapsed_micros(start));
    return loaded;
  };
  std::string failure;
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

}  // namespace velk::search::full

namespace velk::search::full {
namespace {

namespace stdfs = std::filesystem;
using window::DiskDocLocation;
using window::DocId;

// The base read element by element: what is not in the expected form is passed over.
void read_lenient_base(const json::Value& doc, Compacted& out) {
  FullSearchIndex& index = out.index;
  if (const auto it = doc.find("inverted"); it != doc.end() && it->is_array()) {
    for (const json::Value& entry : *it) {
      if (!entry.is_array() || entry.empty() || !entry[0].is_string()) continue;
      window::Postings ids;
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
        index.doc_locations.insert_or_assign(*id, window::DiskDocLocation{*twig_id, *twig_pos});
      }
    }
  }
  index.total_docs = whole_member(doc, "totalDocs").value_or(0);
  out.last_doc_id = whole_member(doc, "lastDocId").value_or(0);
}

bool is_current_generation(const json::Value& doc) {
  const auto it = doc.find("stripSemantics");
  return it != doc.end() && it->is_string() &&
         it->get_ref<const std::string&>() == text::kStripSemantics;
}

constexpr auto disk_logger = &velk::log::logger<"velk_core::search::index_disk">;

// The registration of one append's documents with its directory's record.
class Appending {
 public:
  Appending(window::dir_guard::DirGuard guard, const std::vector<FsiDoc>& docs)
      : guard_(std::move(guard)), docs_(&docs) {
    dir_records().with(guard_, [this](DirRecord& r) { r.appending.push_back(docs_); });
  }
  Appending(const Appending&) = delete;
  Appending& operator=(const Appending&) = delete;
  ~Appending() { withdraw(); }

  // Before the documents change and before the guard is released.
  void withdraw() {
    if (docs_ == nullptr) return;
    dir_records().with(guard_, [this](DirRecord& r) { std::erase(r.appending, docs_); });
    docs_ = nullptr;
  }

 private:
  window::dir_guard::DirGuard guard_;
  const std::vector<FsiDoc>* docs_;
};

}  // namespace

Compacted compact_texts(std::optional<std::string_view> base, std::optional<std::string_view> log) {
  Compacted out;
  if (base) {
    // A well-formed base decodes in one pass without a value tree; only one that the strict
    // decoder refuses is read the slow, forgiving way.
    Result<full::FullIndexFile> strict = full::decode_full_index_file(*base);
    if (strict) {
      if (strict->strip_semantics == text::kStripSemantics) {
        out.index = std::move(strict->index);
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
      const std::optional<full::FsiLogLine> parsed = full::read_fsi_log_line(line);
      if (!parsed) continue;
      if (full::replay_fsi_log_line(out.index, *parsed)) {
        ++out.counts.applied;
        out.folded.push_back(parsed->doc_id);
        out.last_doc_id = std::max(out.last_doc_id, parsed->doc_id);
      } else {
        ++out.counts.skipped;
      }
    }
  }
  std::sort(out.folded.begin(), out.folded.end());
  out.folded.erase(std::unique(out.folded.begin(), out.folded.end()), out.folded.end());
  FullSearchIndex& index = out.index;
  index.idf.clear();
  for (const auto& [term, ids] : index.inverted) {
    index.idf.emplace(term, window::idf_weight(index.total_docs, ids.size()));
  }
  double sum = 0.0;
  for (const auto& [doc, length] : index.doc_lengths) sum += static_cast<double>(length);
  index.avg_doc_length =
      index.doc_lengths.empty() ? 0.0 : sum / static_cast<double>(index.doc_lengths.size());
  out.counts.total_docs = index.total_docs;
  return out;
}

std::string render_compacted(const Compacted& compacted, std::string_view program_version,
                             std::string_view persisted_at) {
  const FullSearchIndex& index = compacted.index;
  std::string out;
  out.reserve(256 + index.inverted.size() * 24 + index.doc_lengths.size() * 48);
  out += '{';
  window::write_avg_doc_length(out, index.avg_doc_length, true);
  window::write_doc_lengths(out, index.doc_lengths, false);
  window::write_doc_locations(out, index.doc_locations, false);
  window::write_idf(out, index.idf, false);
  window::write_inverted(out, index.inverted, false);
  write_key(out, "lastDocId", false);
  json::write_integer(out, last_doc_id_value(compacted.last_doc_id));
  write_key(out, "persistedAt", false);
  json::write_string(out, persisted_at);
  write_key(out, "stripSemantics", false);
  json::write_string(out, text::kStripSemantics);
  write_key(out, "tenantId", false);
  json::write_string(out, "");
  write_key(out, "totalDocs", false);
  json::write_integer(out, index.total_docs);
  write_key(out, "version", false);
  std::string version(program_version);
  version += full::kFullIndexVersionSuffix;
  json::write_string(out, version);
  out += '}';
  return out;
}

boost::asio::awaitable<Result<std::uint64_t>> append_fsi_log(stdfs::path core_dir,
                                                             std::vector<FsiDoc>& docs,
                                                             window::dir_guard::DirGuard guard) {
  if (docs.empty()) co_return std::uint64_t{0};
  guard = window::dir_guard::guard_or_lookup(std::move(guard), core_dir);
  // Known to a load that takes the guard first, from before the wait for it until the append
  // is over (under the guard).
  Appending appending(guard, docs);
  std::string lines;
  for (const FsiDoc& doc : docs) {
    full::write_fsi_log_entry(lines, doc, full::fsi_log_timestamp_ms());
    lines += '\n';
  }
  window::dir_guard::DirLock::Guard dir = co_await guard->lock();
  if (dir->retired) {
    appending.withdraw();
    docs.clear();
    co_return std::uint64_t{0};
  }
  Status appended = co_await fs::append_file_fsync(core_dir / full::kFullIndexLogFileName,
                                                   std::move(lines), envcfg::strict_fsync());
  appending.withdraw();
  if (!appended) co_return fail(std::move(appended.error()));
  const std::uint64_t written = docs.size();
  docs.clear();
  co_return written;
}

boost::asio::awaitable<Result<CompactionCounts>> compact_fsi_log(
    stdfs::path core_dir, window::dir_guard::DirGuard guard) {
  guard = window::dir_guard::guard_or_lookup(std::move(guard), core_dir);
  window::dir_guard::DirLock::Guard dir = co_await guard->lock();
  if (dir->retired) co_return CompactionCounts{};

  const stdfs::path base_path = core_dir / full::kFullIndexFileName;
  const stdfs::path log_path = core_dir / full::kFullIndexLogFileName;
  struct Made {
    CompactionCounts counts;
    std::string bytes;
    std::vector<window::DocId> folded;
  };
  auto work = [base_path, log_path]() -> Result<Made> {
    Result<std::optional<std::string>> base = fs::read_file_if_exists(base_path);
    if (!base) return fail("compact read base: {}", base.error().text);
    Result<std::optional<std::string>> log = fs::read_file_if_exists(log_path);
    if (!log) return fail("compact read log: {}", log.error().text);
    if (*log && !velk::text::is_valid_utf8(**log)) {
      return fail("compact read log: file is not valid UTF-8");
    }
    std::optional<std::string_view> base_text;
    if (*base) base_text = **base;
    std::optional<std::string_view> log_text;
    if (*log) log_text = **log;
    Compacted compacted = compact_texts(base_text, log_text);
    std::string bytes = render_compacted(compacted, kPackageVersion, timeutil::now_rfc3339());
    return Made{compacted.counts, std::move(bytes), std::move(compacted.folded)};
  };
  Result<Made> made = co_await rt::run_blocking(std::move(work));
  if (!made) co_return fail(std::move(made.error()));
  const CompactionCounts counts = made->counts;
  Status written = co_await fs::atomic_write_json(base_path, std::move(made->bytes));
  if (!written) co_return fail(std::move(written.error()));
  dir_records().with(guard, [&made](DirRecord& r) {
    std::vector<window::DocId> both;
    both.reserve(r.folded.size() + made->folded.size());
    std::set_union(r.folded.begin(), r.folded.end(), made->folded.begin(), made->folded.end(),
                   std::back_inserter(both));
    r.folded = std::move(both);
  });
  Status emptied = co_await fs::write_file_fsync(log_path, std::string(), false);
  (void)emptied;
  disk_logger()->info("[FSI-DISK] Compacted log: {} applied, {} skipped, {} total docs",
                      counts.applied, counts.skipped, counts.total_docs);
  co_return counts;
}

}  // namespace velk::search::full
