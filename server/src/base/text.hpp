#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::text {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), no
// values above U+10FFFF, no truncated sequences.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Decodes the code point that starts at `bytes[pos]` and advances `pos` past it. Returns nullopt
// (and leaves `pos` unchanged) when the bytes there are not a well-formed sequence or pos is at
// the end.
[[nodiscard]] std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& pos);

// Appends the UTF-8 form of `cp` (which must be a scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool is_unicode_white_space(char32_t cp);

// Trimming by the White_Space set above. Invalid UTF-8 bytes are never trimmed.
[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] std::string_view trim_start(std::string_view s);
[[nodiscard]] std::string_view trim_end(std::string_view s);

}  // namespace velk::text
