#include "search/text/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/text.hpp"

namespace velk::search::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

constexpr bool all_entries_filled() {
  for (std::string_view w : kStopWords) {
    if (w.empty()) return false;
  }
  return true;
}
static_assert(all_entries_filled(), "every stop-word slot holds a word");

bool is_ascii(std::string_view s) {
  unsigned char acc = 0;
  for (char c : s) acc |= static_cast<unsigned char>(c);
  return acc < 0x80;
}

constexpr std::array<bool, 256> kAsciiAlnum = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return t;
}();

constexpr bool is_ascii_alnum(unsigned char c) { return kAsciiAlnum[c]; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

constexpr std::size_t longest_stop_word() {
  std::size_t n = 0;
  for (std::string_view w : kStopWords) n = std::max(n, w.size());
  return n;
}
constexpr std::size_t kLongestStopWord = longest_stop_word();

// An ASCII character that is neither cased nor case-ignorable (so not ' . : ^ `) and not
// alphanumeric. Such a character ends the context that the final-sigma rule looks at, so the
// lowercase mapping of the text on either side of it does not depend on the other side, and it
// always separates tokens.
constexpr std::array<bool, 256> kContextBreak = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x80; ++c) {
    t[c] = !kAsciiAlnum[c] && c != '\'' && c != '.' && c != ':' && c != '^' && c != '`';
  }
  return t;
}();

constexpr bool is_context_break(unsigned char c) { return kContextBreak[c]; }

// Alphanumeric for the code points below U+0800 (Latin, Greek, Cyrillic, Hebrew, Arabic, ...),
// looked up once.
struct SmallAlnumTable {
  std::array<bool, 0x800> bits{};
  SmallAlnumTable() {
    for (std::size_t cp = 0; cp < bits.size(); ++cp)
      bits[cp] = is_alphanumeric(static_cast<char32_t>(cp));
  }
};

bool alnum_fast(char32_t cp) {
  static const SmallAlnumTable* const table = new SmallAlnumTable();
  return cp < 0x800 ? table->bits[cp] : is_alphanumeric(cp);
}

// Calls `fn(cp)` for each character of `s`; an ill-formed byte sequence yields one U+FFFD and
// skips one byte.
template <class Fn>
void for_each_char(std::string_view s, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      fn(static_cast<char32_t>(c));
      ++pos;
      continue;
    }
    if (auto cp = velk::text::decode_utf8(s, pos)) {
      fn(*cp);
    } else {
      fn(kReplacement);
      ++pos;
    }
  }
}

// The root-locale full lowercase mapping, UTF-8 to UTF-8. Ill-formed bytes pass through.
std::string lowered_utf8(std::string_view text) {
  std::string out;
  const icu::StringPiece src(text.data(), static_cast<int32_t>(text.size()));
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, src, sink, nullptr, status);
  if (U_SUCCESS(status)) return out;
  // The same mapping over UTF-16, where ill-formed bytes become U+FFFD.
  out.clear();
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(src);
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

bool is_trigram_char(char32_t cp) {
  return (cp < 0x80 && is_ascii_alnum(static_cast<unsigned char>(cp))) || cp == 0xDF ||
         cp == 0xE4 || cp == 0xF6 || cp == 0xFC;
}

// A part of at most kLongestStopWord bytes packed into one integer: its bytes, then its length
// in the top byte, so that equal keys mean equal parts.
constexpr std::uint64_t pack(std::string_view part) {
  std::uint64_t key = static_cast<std::uint64_t>(part.size()) << 56;
  for (std::size_t i = 0; i < part.size(); ++i) {
    key |= static_cast<std::uint64_t>(static_cast<unsigned char>(part[i])) << (8 * i);
  }
  return key;
}
static_assert(kLongestStopWord <= 7, "stop words fit a packed key");

// The packed stop words in an open-addressing table (0 marks a free slot; no key is 0, since
// the length byte of a key is never 0).
constexpr std::size_t kStopSlots = 512;
constexpr std::size_t slot_of(std::uint64_t key) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 55);
}
static_assert(kStopSlots == std::size_t{1} << 9, "slot_of() yields 9 bits");

constexpr std::array<std::uint64_t, kStopSlots> stop_word_table() {
  std::array<std::uint64_t, kStopSlots> table{};
  for (std::string_view word : kStopWords) {
    const std::uint64_t key = pack(word);
    std::size_t slot = slot_of(key);
    while (table[slot] != 0 && table[slot] != key) slot = (slot + 1) % kStopSlots;
    table[slot] = key;
  }
  return table;
}
constexpr auto kStopWordTable = stop_word_table();

bool is_packed_stop_word(std::string_view part) {
  const std::uint64_t key = pack(part);
  for (std::size_t slot = slot_of(key);; slot = (slot + 1) % kStopSlots) {
    if (kStopWordTable[slot] == key) return true;
    if (kStopWordTable[slot] == 0) return false;
  }
}

// is_indexable_token(stop_set(), part) for a part of `chars` characters, without hashing.
bool indexable(std::string_view part, std::size_t chars) {
  return chars >= 3 && (part.size() > kLongestStopWord || !is_packed_stop_word(part));
}

// Tokens of an ASCII text, until `out` holds `limit`.
void ascii_tokens(std::string_view s, std::vector<std::string>& out, std::size_t limit) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    while (p < end && !is_ascii_alnum(static_cast<unsigned char>(*p))) ++p;
    const char* const start = p;
    while (p < end && is_ascii_alnum(static_cast<unsigned char>(*p))) ++p;
    const auto len = static_cast<std::size_t>(p - start);
    if (len < 3) continue;
    if (len <= kLongestStopWord) {
      // A run short enough to be a stop word is lowered on the stack and looked up there, so
      // that the many stop words of prose never become strings.
      char lowered[kLongestStopWord];
      for (std::size_t i = 0; i < len; ++i) lowered[i] = ascii_lower(start[i]);
      const std::string_view part(lowered, len);
      if (is_packed_stop_word(part)) continue;
      out.emplace_back(part);
    } else {
      std::string& token = out.emplace_back(start, len);
      for (char& c : token) c = ascii_lower(c);
    }
    if (out.size() >= limit) return;
  }
}

// Tokens of a text lowered as a whole, until `out` holds `limit`; each token is a byte range of
// the lowered text.
void unicode_tokens(std::string_view s, std::vector<std::string>& out, std::size_t limit) {
  const std::string lowered = lowered_utf8(s);
  const std::string_view l = lowered;
  std::size_t start = 0;
  std::size_t chars = 0;
  std::size_t pos = 0;
  auto flush = [&](std::size_t end) {
    if (chars > 0 && indexable(l.substr(start, end - start), chars)) {
      out.emplace_back(l.substr(start, end - start));
    }
    chars = 0;
  };
  while (pos < l.size()) {
    const std::size_t at = pos;
    char32_t cp = static_cast<unsigned char>(l[pos]);
    if (cp < 0x80) {
      ++pos;
    } else if (cp >= 0xC2 && cp <= 0xDF && pos + 1 < l.size() &&
               (static_cast<unsigned char>(l[pos + 1]) & 0xC0) == 0x80) {
      cp = ((cp & 0x1F) << 6) | (static_cast<unsigned char>(l[pos + 1]) & 0x3F);
      pos += 2;
    } else if (auto decoded = velk::text::decode_utf8(l, pos)) {
      cp = *decoded;
    } else {
      cp = kReplacement;
      ++pos;
    }
    if (alnum_fast(cp)) {
      if (chars == 0) start = at;
      ++chars;
    } else {
      flush(at);
      if (out.size() >= limit) return;
    }
  }
  flush(l.size());
}

// Decodes at most `cap` characters of `s` into `out` and returns the count of all characters.
std::size_t decode_prefix(std::string_view s, std::size_t cap, std::vector<char32_t>& out) {
  out.clear();
  std::size_t count = 0;
  for_each_char(s, [&](char32_t cp) {
    if (count < cap) out.push_back(cp);
    ++count;
  });
  return count;
}

std::size_t levenshtein(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  // Two rows of the classic table give the same distance as the whole table. Fuzzy matching
  // calls this once per vocabulary term, so the rows are kept between calls.
  thread_local std::vector<std::size_t> prev;
  thread_local std::vector<std::size_t> cur;
  prev.resize(b.size() + 1);
  cur.resize(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      if (a[i - 1] == b[j - 1]) {
        cur[j] = prev[j - 1];
      } else {
        cur[j] = std::min({prev[j - 1], prev[j], cur[j - 1]}) + 1;
      }
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// About as many tokens as `text` holds: its runs of at least three bytes that are ASCII
// alphanumeric or not ASCII. A guess from above for ASCII text (stop words are counted too), so
// that the token list of a long text is allocated once instead of being copied as it grows.
std::size_t token_estimate(std::string_view text) {
  std::size_t runs = 0;
  std::size_t length = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || is_ascii_alnum(c)) {
      ++length;
    } else {
      runs += length >= 3 ? 1 : 0;
      length = 0;
    }
  }
  return runs + (length >= 3 ? 1 : 0);
}

}  // namespace

const StopSet& stop_set() {
  static const StopSet* const set = new StopSet(kStopWords.begin(), kStopWords.end());
  return *set;
}

bool is_indexable_token(const StopSet& stop, std::string_view candidate) {
  return char_count(candidate) >= 3 && !stop.contains(candidate);
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return is_ascii_alnum(static_cast<unsigned char>(cp));
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

// The tokens of tokenize(), appended to `tokens` until it holds `limit`.
void tokens_into(std::string_view text, std::vector<std::string>& tokens, std::size_t limit) {
  const std::size_t n = text.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

  // Lowering only matters for non-ASCII text, and ICU is slow next to a byte loop. The text is
  // cut at context breaks into words; ASCII words take the byte loop, and each run of words
  // holding non-ASCII bytes is lowered by ICU as a whole. Since every cut lies at a context
  // break, which also separates tokens, the tokens are those of lowering the whole text at once.
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t first_wide = pos;
    while (first_wide < n && at(first_wide) < 0x80) ++first_wide;
    if (first_wide == n) {
      ascii_tokens(text.substr(pos), tokens, limit);
      break;
    }
    std::size_t region = first_wide;
    while (region > pos && !is_context_break(at(region - 1))) --region;
    ascii_tokens(text.substr(pos, region - pos), tokens, limit);
    if (tokens.size() >= limit) return;

    // The region runs through the last of its consecutive words that hold non-ASCII bytes.
    std::size_t region_end = region;
    std::size_t word = region;
    while (word < n) {
      std::size_t end = word;
      bool wide = false;
      while (end < n && !is_context_break(at(end))) {
        wide |= at(end) >= 0x80;
        ++end;
      }
      if (!wide) break;
      region_end = end;
      word = end;
      while (word < n && is_context_break(at(word))) ++word;
    }
    unicode_tokens(text.substr(region, region_end - region), tokens, limit);
    if (tokens.size() >= limit) return;
    pos = region_end;
  }
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  if (text.empty()) return tokens;
  tokens.reserve(token_estimate(text));
  tokens_into(text, tokens, std::numeric_limits<std::size_t>::max());
  return tokens;
}

bool has_token(std::string_view text) {
  // A load asks this of every stored message: the list's room is kept from call to call, and a
  // first token short enough for the string's own room allocates nothing.
  thread_local std::vector<std::string> first;
  first.clear();
  tokens_into(text, first, 1);
  return !first.empty();
}

std::vector<std::string> char_trigrams(std::string_view term) {
  std::vector<std::string> out;
  if (term.empty()) return out;

  // Each kept character is at most two UTF-8 bytes; remember where each one starts.
  std::string kept;
  std::vector<std::uint32_t> starts;
  auto keep = [&](char32_t cp) {
    if (!is_trigram_char(cp)) return;
    starts.push_back(static_cast<std::uint32_t>(kept.size()));
    velk::text::append_utf8(kept, cp);
  };
  if (is_ascii(term)) {
    for (char c : term) keep(static_cast<char32_t>(static_cast<unsigned char>(ascii_lower(c))));
  } else {
    for_each_char(lowered_utf8(term), keep);
  }

  if (starts.size() < 3) return out;
  starts.push_back(static_cast<std::uint32_t>(kept.size()));
  out.reserve(starts.size() - 3);
  for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
    out.emplace_back(kept, starts[i], starts[i + 3] - starts[i]);
  }
  return out;
}

double edit_similarity(std::string_view a, std::string_view b, std::size_t cap) {
  thread_local std::vector<char32_t> pa;
  thread_local std::vector<char32_t> pb;
  const std::size_t na = decode_prefix(a, cap, pa);
  const std::size_t nb = decode_prefix(b, cap, pb);

  const auto max =
      static_cast<std::size_t>(std::floor(0.6 * static_cast<double>(std::min(na, nb))));
  if (max == 0) return 0.0;
  // The distance is at least the difference of the prefix lengths.
  const std::size_t gap = pa.size() > pb.size() ? pa.size() - pb.size() : pb.size() - pa.size();
  if (gap > max) return 0.0;

  const std::size_t d = levenshtein(pa, pb);
  if (d > max) return 0.0;
  return 1.0 - static_cast<double>(d) / static_cast<double>(max);
}

std::vector<char32_t> chars_of(std::string_view text) {
  std::vector<char32_t> out;
  decode_prefix(text, text.size(), out);
  return out;
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  return lowered_utf8(text);
}

std::size_t char_count(std::string_view text) {
  if (is_ascii(text)) return text.size();
  std::size_t n = 0;
  if (velk::text::is_valid_utf8(text)) {
    for (char c : text) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
  }
  for_each_char(text, [&](char32_t) { ++n; });
  return n;
}

}  // namespace velk::search::text
