#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// What every dorn-ctl command shares in reporting: one failure value that carries its exit code,
// JSON on standard output only under --json, and lowercase hexadecimal for digests.
namespace dorn_ctl {

// A failure of a command: the text shown to the operator and the process exit code it ends with
// (1 for transport, HTTP, file and manifest failures).
struct CtlError {
  std::string message;
  int exit_code = 1;
};

// When `json` is set, writes `value` to standard output in the project's pretty form (two-space
// indentation, keys in ascending byte order, non-ASCII text as raw UTF-8) and one line feed, and
// flushes; when it is not, writes nothing.
void print_json(bool json, const nlohmann::json& value);

// The 32 bytes as 64 characters of "0123456789abcdef", high half of each byte first.
[[nodiscard]] std::string hex_lower(const std::array<std::uint8_t, 32>& bytes);

// `text` with every control character (U+0000..U+001F, U+007F, U+0080..U+009F) replaced by "?",
// so that text from a server or a manifest cannot move the cursor or change the terminal's
// state. Bytes that are not valid UTF-8 are replaced by "?" as well.
[[nodiscard]] std::string printable(std::string_view text);

// A bound for a message: "N GiB", "N MiB" or "N KiB" when `bytes` is a whole number of that unit
// (the largest that fits), else "N bytes".
[[nodiscard]] std::string size_text(std::uint64_t bytes);

// "control character U+000D at byte 4": the code point and the 1-based position of its first
// byte, which names what is wrong with a secret without showing any of it.
[[nodiscard]] std::string control_text(char32_t code_point, std::size_t byte_index);

}  // namespace dorn_ctl
