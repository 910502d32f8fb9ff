#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The command line of dorn-ctl.
namespace dorn_ctl {

struct InitCommand {
  std::uint16_t port = 18791;
};
struct DoctorCommand {};
struct UpdateCommand {
  std::string action = "check";
  std::optional<std::string> binary;
  std::optional<std::string> platform;
};
using Command = std::variant<InitCommand, DoctorCommand, UpdateCommand>;

struct Cli {
  bool json = false;
  std::optional<Command> command;  // none: the status view
};

// The parse of `args` (args[0] the program name), or the exit code the run must end with at
// once: 0 after help or the version was written to standard output, 2 after a usage error was
// written to standard error.
struct ParseExit {
  int code = 0;
};
[[nodiscard]] std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

// The whole run: parse, load the settings, dispatch. Returns the process exit code.
[[nodiscard]] int run(const std::vector<std::string>& args);

}  // namespace dorn_ctl
