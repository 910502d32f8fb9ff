#include "base/text.hpp"

#include <cstdint>
#include <cstring>

namespace velk::text {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Length of the sequence that starts with lead byte `b` and the allowed range of its second byte
// (well-formed sequences per Unicode table 3-7). Returns 0 for bytes that never start a sequence
// (continuation bytes, C0, C1, F5..FF).
struct Lead {
  int length;
  unsigned char second_lo;
  unsigned char second_hi;
};

constexpr Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // below A0 would be overlong
  if (b == 0xED) return {3, 0x80, 0x9F};  // above 9F would be a surrogate
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // below 90 would be overlong
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // above 8F would exceed U+10FFFF
  return {0, 0, 0};
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at `p` (of `avail` bytes), 0 when there is none.
int sequence_length(const unsigned char* p, std::size_t avail) {
  const Lead lead = lead_of(p[0]);
  if (lead.length == 0 || static_cast<std::size_t>(lead.length) > avail) return 0;
  if (lead.length == 1) return 1;
  if (p[1] < lead.second_lo || p[1] > lead.second_hi) return 0;
  for (int i = 2; i < lead.length; ++i) {
    if (!is_continuation(p[i])) return 0;
  }
  return lead.length;
}

char32_t decode_known(const unsigned char* p, int length) {
  switch (length) {
    case 1:
      return p[0];
    case 2:
      return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3:
      return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    default:
      return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
             (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
  }
}

bool is_ascii_white_space(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const int length = sequence_length(p + i, n - i);
    if (length == 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
  const int length = sequence_length(p, bytes.size() - pos);
  if (length == 0) return std::nullopt;
  pos += static_cast<std::size_t>(length);
  return decode_known(p, length);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t cp) {
  if (cp < 0x80) return is_ascii_white_space(static_cast<unsigned char>(cp));
  switch (cp) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    const auto cp = decode_utf8(s, next);
    if (!cp || !is_unicode_white_space(*cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      --end;
      continue;
    }
    // Step back over at most three continuation bytes to the candidate lead byte; the sequence
    // counts only when it decodes to exactly the bytes up to `end`.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    std::size_t next = start;
    const auto cp = decode_utf8(s.substr(0, end), next);
    if (!cp || next != end || !is_unicode_white_space(*cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace velk::text
