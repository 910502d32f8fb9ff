/*
 * Turns the process arguments and environment into either a short text on standard output or a
 * running server, and yields the exit status. server_main() sets up logging, reads the command
 * line, makes the checks that can refuse a start (token, then listen address), applies the process
 * limits and finally awaits run_server(). Status 1 means a refused start or a failed run, 0 the
 * rest. The other functions keep no state, but apply_process_limits() changes the process itself
 * and so has to run before the server does.
 */
#include "serve/entry.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "crypto/sha256.hpp"
#include "envcfg/envcfg.hpp"
#include "http/router/router.hpp"
#include "serve/run_server.hpp"
#include "state/tenant_state.hpp"

namespace velk::serve {
namespace {

constexpr auto logger = &velk::log::logger<"velk_core">;

bool has_argument(std::span<const std::string> args, std::string_view a, std::string_view b) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& arg) { return arg == a || arg == b; });
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Command parse_command_line(std::span<const std::string> args) {
  // Version is tested first and wins whatever the order: {"-h", "-V"} prints the version.
  // Arguments must match whole, and unknown ones are ignored, so they start the server.
  if (has_argument(args, "--version", "-V")) return Command::kVersion;
  if (has_argument(args, "--help", "-h")) return Command::kHelp;
  return Command::kServe;
}

std::string version_text() { return fmt::format("{} {}\n", kProgramName, kPackageVersion); }

std::string help_text() {
  std::string text;
  const auto line = [&text](std::string_view s) {
    text.append(s);
    text.push_back('\n');
  };
  line(fmt::format("{} {} — Velk Memory Server", kProgramName, kPackageVersion));
  line("");
  line("USAGE:");
  line(fmt::format("  {} [OPTIONS]", kProgramName));
  line("");
  line("OPTIONS:");
  line("  -V, --version    Print version and exit");
  line("  -h, --help       Print help and exit");
  line("");
  line("ENVIRONMENT:");
  line(fmt::format("  VELK_PORT         Port (default: {})", kDefaultPort));
  line(fmt::format("  VELK_HOST         Host (default: {})", kDefaultHost));
  line("  VELK_BASE_DIR     Data directory (default: ./data)");
  line("  VELK_INTERNAL_TOKEN  Internal auth token");
  // Pads the name to 18 columns, where the VELK_PORT line (9 characters and 9 spaces) begins its
  // text too.
  line(fmt::format("  {:<18}Log level (default: info)", kLogFilterVariable));
  return text;
}

// Returns the soft open file limit in force afterwards, 0 when it cannot be read. The umask is set
// first and holds in either case: a file created with mode 0666 ends up 0600.
std::uint64_t apply_process_limits() {
  ::umask(077);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // A process may raise its soft limit as far as the hard one without privileges. `limit` takes
  // the new value only on success, so with 1024 soft and 4096 hard the result is 4096, or 1024
  // when the call is refused.
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint16_t parse_port(std::optional<std::string_view> raw) {
  if (!raw) return kDefaultPort;
  const std::optional<std::uint64_t> value = envcfg::parse_u64(*raw);
  // Checked before the cast, which would wrap 65536 to 0. Bad input falls back to the default
  // without an error, while a parsed 0 is passed on.
  if (!value || *value > 65535) return kDefaultPort;
  return static_cast<std::uint16_t>(*value);
}

// Takes `args` by value so that the coroutine frame owns them across suspension.
boost::asio::awaitable<int> server_main(std::vector<std::string> args) {
  velk::log::init();
  switch (parse_command_line(args)) {
    case Command::kVersion:
      print(version_text());
      co_return 0;
    case Command::kHelp:
      print(help_text());
      co_return 0;
    case Command::kServe:
      break;
  }
  // The frame lives as long as the server runs, so the strings are destroyed here instead of at
  // its end.
  args.clear();

  if (Status token = envcfg::validate_internal_token(); !token) {
    logger()->error("Startup aborted: {}", token.error().text);
    co_return 1;
  }
  const std::uint16_t port = parse_port(envcfg::lookup(envcfg::var::kPort.name));
  const std::string data_dir(envcfg::lookup(envcfg::var::kBaseDir.name).value_or(kDefaultDataDir));
  const std::string host(envcfg::lookup(envcfg::var::kHost.name).value_or(kDefaultHost));
  const std::optional<serve::ListenAddress> address = serve::parse_listen_address(host, port);
  if (!address) {
    logger()->error(
        "Startup aborted: invalid listen address {}:{} (VELK_HOST must be an IPv4 address or an "
        "IPv6 address in brackets; host names are not resolved)",
        host, port);
    co_return 1;
  }

  logger()->info("Velk Core v{} on {}", kPackageVersion, address->text());
  logger()->info("Data: {}", data_dir);
  const bool token_set = envcfg::internal_token().has_value();
  if (token_set) {
    logger()->info("Internal token auth: enabled");
  } else {
    logger()->warn("Internal token auth: disabled (set VELK_INTERNAL_TOKEN to enable)");
    // Only a warning: the start goes on without a token on any address.
    if (!http::router::is_loopback_address(address->ip)) {
      logger()->warn(
          "Listening on {} without VELK_INTERNAL_TOKEN: only loopback clients will be served "
          "(set VELK_INTERNAL_TOKEN to serve others)",
          address->text());
    }
  }

  logger()->info("Open file limit: {}", apply_process_limits());
  // The crypto library's set-up costs milliseconds, which the first request to load a core would
  // otherwise pay for.
  crypto::warm_up();

  std::filesystem::path data_path(data_dir);
  serve::ListenAddress listen = *address;
  Status run = co_await serve::run_server(std::move(data_path), std::move(listen));
  if (!run) {
    logger()->error("Server failed: {}", run.error().text);
    co_return 1;
  }
  co_return 0;
}

}  // namespace velk::serve
