#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

// The console's settings: the loopback port and the token of the server, kept in a small file of
// KEY=VALUE lines that `init` creates once and that DORN_CTL_PORT / DORN_CTL_TOKEN override per
// run.
namespace dorn_ctl::config {

inline constexpr std::uint16_t kDefaultPort = 18791;

struct Settings {
  std::uint16_t port = kDefaultPort;
  std::string token;

  // Defaults, then the settings file's recognised lines in order (later lines win), then the
  // environment overrides. A missing, unreadable or non-UTF-8 file counts as empty and a bad port
  // value keeps the previous port. Never fails.
  [[nodiscard]] static Settings load();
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
// bytes with no control character (a line break in a token would add a line to the file).
[[nodiscard]] std::optional<std::string> token_candidate(std::optional<std::string> value);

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
