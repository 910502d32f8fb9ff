#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "main/output.hpp"

// The console's settings: the loopback port and the token of the server, kept in a small file of
// KEY=VALUE lines that `init` creates once and that DORN_CTL_PORT / DORN_CTL_TOKEN override per
// run.
namespace dorn_ctl::config {

inline constexpr std::uint16_t kDefaultPort = 18791;
// The largest settings file load reads: the file holds two short lines.
inline constexpr std::size_t kSettingsFileCap = std::size_t{1} << 20;

struct Settings {
  std::uint16_t port = kDefaultPort;
  std::string token;
  // Where the token came from, for messages: "DORN_CTL_TOKEN", "settings file {path}", or ""
  // while it is the default.
  std::string token_origin;

  // Defaults, then the settings file's recognised lines in order (later lines win), then the
  // environment overrides. A missing, unreadable or non-UTF-8 file counts as empty and a bad port
  // value keeps the previous port. Fails only when the file holds more than kSettingsFileCap
  // bytes (an endless one such as /dev/zero included; reading stops there): CtlError
  // "settings file {path}: larger than 1 MiB", exit code 1.
  [[nodiscard]] static tl::expected<Settings, CtlError> load();
};

// A decimal port: an optional "+", then one or more ASCII digits, at most 65535. No white space.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);

// The settings file's lines applied to `settings`: each line trimmed of Unicode white space;
// "DORN_CTL_PORT=" sets the port when the trimmed rest parses, "DORN_CTL_TOKEN=" sets the token to
// the trimmed rest; every other line is skipped.
void apply_file(Settings& settings, std::string_view text);

// DORN_CTL_CONFIG verbatim when set; otherwise HOME, else USERPROFILE, else "." joined with
// ".config/dorn/ctl.env" (an empty base gives the relative path itself). A variable that is not
// valid UTF-8 counts as unset.
[[nodiscard]] std::filesystem::path config_path();

// The value of an environment variable when it is set and valid UTF-8.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// The token `init` takes from VELK_INTERNAL_TOKEN: the value when it is valid UTF-8 of exactly 64
// bytes, nothing when it is not (init then writes a random token). Such a value with a control
// character (U+0000..U+001F, U+007F..U+009F) is refused, because a line break in it would add a
// line to the file and none of them can travel in a header: the error is "VELK_INTERNAL_TOKEN
// refused: control character U+000A at byte 64; nothing was written", never the token's text.
[[nodiscard]] tl::expected<std::optional<std::string>, std::string> token_candidate(
    std::optional<std::string> value);

// What init_config did: the file was there already (left untouched), or it was written with
// `token`.
struct InitOutcome {
  bool existed = false;
  std::string token;
};

// The error of init_config: `rng` when the random source yielded nothing (nothing was written),
// else the operating system's error text.
struct InitError {
  std::string text;
  bool rng = false;
};

// Creates the settings file at config_path() with its three lines ("# dorn-ctl (R293) —
// Kernel-Transport", "DORN_CTL_PORT=<port>", "DORN_CTL_TOKEN=<token>", each ending in LF).
// Anything at the path (a directory, a dangling symlink) means it exists: nothing is created,
// truncated or followed. The token is `token` when given, else the hex SHA-256 of 32 bytes of
// getrandom. Missing parent directories are made with mode 0700, the file exclusively
// (O_CREAT|O_EXCL|O_NOFOLLOW) with mode 0600 whatever the umask, then written and synced.
// Failure: the OS error text; a file created but not fully written is left as it is.
[[nodiscard]] tl::expected<InitOutcome, InitError> init_config(std::uint16_t port,
                                                               std::optional<std::string> token);

}  // namespace dorn_ctl::config
