#include "search/text/text.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "search/text/tokenizer.hpp"

namespace velk::search::text {
namespace {

using json::Value;

const std::string* string_at(const Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool string_equals(const Value& object, const char* key, std::string_view expected) {
  const std::string* s = string_at(object, key);
  return s != nullptr && *s == expected;
}

// A string as itself, any other value as its compact JSON text.
void append_as_text(std::string& out, const Value& value) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else {
    json::write(out, value);
  }
}

void append_block_part(std::string& out, const Value& element) {
  if (!element.is_object()) return;
  for (const char* key : {"text", "thinking", "content"}) {
    if (const std::string* s = string_at(element, key)) {
      out += *s;
      return;
    }
  }
  if (string_equals(element, "type", "toolCall")) {
    if (const std::string* name = string_at(element, "name")) {
      out += *name;
      out += '(';
      if (const auto args = element.find("arguments"); args != element.end()) {
        append_as_text(out, *args);
      }
      out += ')';
      return;
    }
  }
  if (string_equals(element, "type", "toolResult")) {
    if (const auto input = element.find("input"); input != element.end()) {
      append_as_text(out, *input);
      return;
    }
  }
  for (const char* key : {"name", "input", "result"}) {
    if (const std::string* s = string_at(element, key)) {
      out += *s;
      return;
    }
  }
}

// The text parts of a structured turn, or the content unchanged.
std::string turn_text(std::string_view content) {
  if (content.empty() || (content.front() != '{' && content.front() != '[')) {
    return std::string(content);
  }
  const Result<Value> parsed = json::parse(content);
  if (!parsed) return std::string(content);
  const Value& value = *parsed;
  if (value.is_array()) {
    std::string out;
    bool first = true;
    for (const Value& element : value) {
      if (!first) out += '\n';
      first = false;
      append_block_part(out, element);
    }
    return out;
  }
  if (value.is_object()) {
    if (const std::string* s = string_at(value, "text")) return *s;
    if (const std::string* s = string_at(value, "content")) return *s;
  }
  return std::string(content);
}

// Removes, repeatedly, the block from the first `open` through the first `close` at or after
// it, or through the end of the text when no `close` follows. The text is compacted in place:
// s[0, w) is final and s[r, size) is still to be searched. Removing a block can bring a new
// `open` into being across the cut, so the last open.size() - 1 final bytes are handed back to
// the unsearched part after each removal; no earlier `open` can exist, since the one removed
// was the first.
void remove_blocks(std::string& s, std::string_view open, std::string_view close) {
  std::size_t w = 0;
  std::size_t r = 0;
  while (true) {
    const std::size_t begin = s.find(open, r);
    if (begin == std::string::npos) break;
    std::memmove(s.data() + w, s.data() + r, begin - r);
    w += begin - r;
    const std::size_t end = s.find(close, begin);
    if (end == std::string::npos) {
      r = s.size();
      break;
    }
    r = end + close.size();
    const std::size_t back = std::min(open.size() - 1, w);
    r -= back;
    w -= back;
    std::memmove(s.data() + r, s.data() + w, back);
  }
  std::memmove(s.data() + w, s.data() + r, s.size() - r);
  s.resize(w + (s.size() - r));
}

// Splits at line feeds (CR before LF dropped, no empty line after a final LF), drops the lines
// holding a marker and joins the rest with LF, in place: what is kept never outgrows what was
// read (a joining LF stands where a line's own LF stood), so a long text needs no second buffer.
void drop_marker_lines(std::string& s) {
  std::size_t w = 0;
  bool first = true;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t lf = s.find('\n', pos);
    const std::size_t start = pos;
    std::size_t length = 0;
    if (lf == std::string::npos) {
      length = s.size() - pos;
      pos = s.size();
    } else {
      length = lf - pos;
      if (length > 0 && s[lf - 1] == '\r') --length;
      pos = lf + 1;
    }
    const std::string_view line(s.data() + start, length);
    if (line.find(kInternalLineMarker) != std::string_view::npos ||
        line.find(kSubagentMarker) != std::string_view::npos ||
        line.find(kRuntimeGeneratedMarker) != std::string_view::npos) {
      continue;
    }
    if (!first) s[w++] = '\n';
    first = false;
    std::memmove(s.data() + w, s.data() + start, length);
    w += length;
  }
  s.resize(w);
}

// The steps shared by the indexable and the display text.
std::string strip_context(std::string s) {
  remove_blocks(s, kInternalBlockBegin, kInternalBlockEnd);
  remove_blocks(s, kSubagentMarker, kSubagentBlockEnd);
  drop_marker_lines(s);
  // Most texts hold neither label; the look-up spares them a copy.
  if (s.find(kConversationInfoLabel) != std::string::npos) {
    s = strip_fenced_block(s, kConversationInfoLabel);
  }
  if (s.find(kSenderLabel) != std::string::npos) s = strip_fenced_block(s, kSenderLabel);
  return s;
}

// Drops leading and trailing white space and turns every inner run into one space, in place: a
// run of one or more characters becomes one byte, so the text only shrinks.
void collapse_white_space(std::string& s) {
  std::size_t w = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    bool space = false;
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      space = velk::text::is_unicode_white_space(c);
      ++pos;
    } else if (auto cp = velk::text::decode_utf8(s, pos)) {
      space = velk::text::is_unicode_white_space(*cp);
    } else {
      ++pos;
    }
    if (space) {
      pending_space = w > 0;
      continue;
    }
    if (pending_space) s[w++] = ' ';
    pending_space = false;
    for (std::size_t i = start; i < pos; ++i) s[w++] = s[i];
  }
  s.resize(w);
}

bool contains(std::string_view text, std::string_view needle) {
  // glibc's memmem does not slow down on a needle whose first byte is common in prose, as
  // string_view::find does.
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

bool indexable_as_is(std::string_view content) {
  if (!content.empty() && (content.front() == '{' || content.front() == '[')) return false;
  // The line marker is part of the block's opening one, and a block's end or a fence only
  // matters after one of these.
  static_assert(kInternalBlockBegin.find(kInternalLineMarker) != std::string_view::npos);
  // Each marker holds a byte that prose seldom holds, and a content without that byte cannot
  // hold the marker: a scan for one byte is several times cheaper than one for a text, and the
  // load tests the content of every stored line.
  struct Marker {
    std::string_view text;
    char seldom;
  };
  static constexpr std::array<Marker, 5> kMarkers = {{{kInternalLineMarker, '_'},
                                                      {kSubagentMarker, '['},
                                                      {kRuntimeGeneratedMarker, '-'},
                                                      {kConversationInfoLabel, '('},
                                                      {kSenderLabel, '('}}};
  static_assert(std::all_of(kMarkers.begin(), kMarkers.end(), [](const Marker& m) {
    return m.text.find(m.seldom) != std::string_view::npos;
  }));
  for (const Marker& marker : kMarkers) {
    if (content.find(marker.seldom) == std::string_view::npos) continue;
    if (contains(content, marker.text)) return false;
  }
  return true;
}

std::string extract_indexable_text(std::string_view content) {
  std::string text = strip_context(turn_text(content));
  collapse_white_space(text);
  return text;
}

std::string strip_internal_context(std::string_view text) {
  if (text.empty()) return {};
  const std::string stripped = strip_context(std::string(text));
  return std::string(velk::text::trim_start(stripped));
}

std::string strip_fenced_block(std::string_view text, std::string_view label) {
  const std::size_t at = text.find(label);
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  const std::size_t open = text.find(kFence, at);
  if (open == std::string_view::npos) return out;
  const std::size_t close = text.find(kFence, open + kFence.size());
  out += text.substr((close == std::string_view::npos ? open : close) + kFence.size());
  return out;
}

// White space only separates tokens, and it ends the context that lowering a final sigma looks
// at, so a content whose indexable text differs from it in white space alone has the tokens of
// the content itself: a long plain text is tokenized where it lies instead of being copied first.
std::vector<std::string> document_tokens(std::string_view content) {
  if (content.empty()) return {};
  if (text::indexable_as_is(content)) return text::tokenize(content);
  return text::tokenize(text::extract_indexable_text(content));
}

bool yields_tokens(std::string_view content) {
  if (content.empty()) return false;
  if (text::indexable_as_is(content)) return text::has_token(content);
  return text::has_token(text::extract_indexable_text(content));
}

std::vector<std::string_view> distinct_terms(std::span<const std::string> tokens) {
  std::vector<std::string_view> terms;
  // Sorting every token of a long document would cost n log n string comparisons and a view per
  // token; the distinct ones are few, so they are collected first.
  constexpr std::size_t kSortDirectly = 64;
  if (tokens.size() <= kSortDirectly) {
    terms.assign(tokens.begin(), tokens.end());
  } else {
    const std::unordered_set<std::string_view> seen(tokens.begin(), tokens.end());
    terms.assign(seen.begin(), seen.end());
  }
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

void count_tokenizable(std::uint64_t& tokenizable_count, std::string_view content) {
  if (yields_tokens(content)) ++tokenizable_count;
}

void count_tokenizable(std::uint64_t& tokenizable_count, std::span<const std::string> tokens) {
  if (!tokens.empty()) ++tokenizable_count;
}

}  // namespace velk::search::text
