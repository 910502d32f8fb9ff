#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

// What every target shares: a broken promise stops the run with its reason, so that libFuzzer
// keeps the input as a finding (an abort is a crash to it).
namespace velk::fuzz {

[[noreturn]] inline void broken(std::string_view promise, std::string_view detail = {}) {
  std::fprintf(stderr, "broken promise: %.*s\n", static_cast<int>(promise.size()), promise.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void check(bool held, std::string_view promise, std::string_view detail = {}) {
  if (!held) broken(promise, detail);
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// True when `text` begins with one of `prefixes`.
inline bool starts_with_one_of(std::string_view text,
                               std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// True when `text` contains one of `parts`.
inline bool contains_one_of(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (text.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// The error texts of the JSON reader, without their position suffix.
inline constexpr std::initializer_list<std::string_view> kJsonReaderTexts = {
    "EOF while parsing a value",
    "EOF while parsing a string",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "expected value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "invalid literal",
    "invalid number",
    "number out of range",
    "invalid escape",
    "lone leading surrogate in hex escape",
    "lone trailing surrogate in hex escape",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "invalid UTF-8 in string",
    "recursion limit exceeded",
};

// The texts of the persisted-record rule that record readers add to the reader's own.
inline constexpr std::initializer_list<std::string_view> kRecordRuleTexts = {
    "duplicate field `", "missing field `", "invalid type: ", "invalid value: ", "invalid length ",
};

}  // namespace velk::fuzz
