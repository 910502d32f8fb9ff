#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "search/full/decode.hpp"
#include "search/full/file_internal.hpp"
#include "search/window/index_disk.hpp"
#include "twig/twig.hpp"

namespace velk::search::full {
namespace {

using detail::LogTermCounts;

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

std::size_t term_hash(std::string_view term) { return std::hash<std::string_view>{}(term); }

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

}  // namespace

Result<FullIndexFile> decode_full_index_file(std::string_view text) {
  if (std::optional<FullIndexFile> read = detail::decode_one_pass(text, 0)) {
    return std::move(*read);
  }
  return detail::decode_strict(text);
}

namespace detail {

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

std::optional<FullIndexFile> decode_one_pass(std::string_view text, std::size_t piece) {
  if (piece == 0) {
    Source source(text);
    return OnePassDecoder(source, text.size(), nullptr).document();
  }
  Source source(text, std::max(piece, kMostHeldAtOnce));
  return OnePassDecoder(source, text.size(), nullptr).document();
}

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

}  // namespace detail
}  // namespace velk::search::full
