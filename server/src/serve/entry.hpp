#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "envcfg/variables.hpp"

// The entry stage of velk-core: logger, command line, token check and the start-up values, then
// the server-run stage (serve/run_server.hpp). Log target velk_core; standard output
// carries only the version line and the help text.
namespace velk::serve {

inline constexpr std::string_view kProgramName = "velk-core";
inline constexpr std::uint16_t kDefaultPort =
    static_cast<std::uint16_t>(envcfg::number_default(envcfg::var::kPort));
inline constexpr std::string_view kDefaultHost = envcfg::var::kHost.default_text;
inline constexpr std::string_view kDefaultDataDir = envcfg::var::kBaseDir.default_text;
// The logger's own filter variable (velk::log::init reads it).
inline constexpr std::string_view kLogFilterVariable = "SPDLOG_LEVEL";

// What the command line asks for. "--version"/"-V" anywhere wins over "--help"/"-h" anywhere;
// both are whole arguments compared exactly; every other argument is ignored. `args` holds the
// program path first, which takes part like any argument. Pure.
enum class Command : std::uint8_t { kServe, kVersion, kHelp };
[[nodiscard]] Command parse_command_line(std::span<const std::string> args);

// "velk-core 2.5.49\n".
[[nodiscard]] std::string version_text();
// The fifteen lines of the usage text, each ending in a line feed.
[[nodiscard]] std::string help_text();

// VELK_PORT's rule: an optional "+", then one or more ASCII digits (leading zeros allowed), at
// most 65535; 0 is accepted. Unset, empty and anything else give 18791. Pure.
[[nodiscard]] std::uint16_t parse_port(std::optional<std::string_view> raw);

// The process-wide settings of the program (never of a host that embeds the server): files and
// directories are created for the owner only (umask 077), and the soft open-file limit is raised
// to the hard one, since every connection and every open core file takes a descriptor. Yields
// the open-file limit in force afterwards (unlimited as the largest value).
std::uint64_t apply_process_limits();

// The entry stage with the process arguments (program path first). Returns the exit code: 0
// after the version or help text and after a completed shutdown; 1 after "Startup aborted: {}"
// (an invalid token or an unusable listen address) or "Server failed: {}", in which case the
// caller ends the process at once, without tearing down what still runs.
boost::asio::awaitable<int> server_main(std::vector<std::string> args);

}  // namespace velk::serve
