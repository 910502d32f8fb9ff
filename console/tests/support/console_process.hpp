#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Runs a dorn-ctl binary to its end for the console's end-to-end tests.
namespace dorn_ctl::testing {

namespace stdfs = std::filesystem;

using Env = std::map<std::string, std::optional<std::string>>;

struct RunResult {
  int exit_code = -1;  // 128 + the signal for a child ended by a signal
  std::string out;
  std::string err;
};

// The environment of a console under test: the test's own, without HOME, USERPROFILE,
// VELK_INTERNAL_TOKEN and every DORN_CTL_ variable, then `overrides` (nullopt leaves a variable
// unset), as "NAME=value" entries.
[[nodiscard]] std::vector<std::string> console_env(const Env& overrides);

// Runs `binary` with `args` and the environment of console_env(overrides), standard input from
// /dev/null, and waits for its end (killed after `deadline`).
[[nodiscard]] RunResult run_console(const std::string& binary, const std::vector<std::string>& args,
                                    const Env& overrides,
                                    std::chrono::seconds deadline = std::chrono::seconds(60));

// The test build of the console (reads the test manifest variables) and the release build.
[[nodiscard]] const char* console_binary();
[[nodiscard]] const char* release_console_binary();

[[nodiscard]] std::string read_file(const stdfs::path& path);

}  // namespace dorn_ctl::testing
