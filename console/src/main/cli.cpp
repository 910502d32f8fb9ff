/*
 * Turns the arguments into a command, runs it and returns the process exit code. run() parses
 * first and stops if help, the version or a usage error was already written; otherwise it loads
 * the settings once and passes the result on, failure included. The status view and doctor get
 * their client through settings_client, so both meet a bad file or token there, while init and
 * update run without the loaded settings. Each path does its own printing, and only a number comes
 * back.
 */
#include "main/cli.hpp"

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "config/variables.hpp"
#include "main/kernel.hpp"
#include "main/output.hpp"
#include "main/update.hpp"
#include "tui/view.hpp"

namespace dorn_ctl {
namespace {

constexpr int kUsageExit = 2;

void write_line(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  // Flushed line by line, so that output and error lines keep their order when both go to one
  // terminal.
  std::fflush(stream);
}

int run_init(bool json, const InitCommand& init) {
  // Screened before init_config is called, so a refused token leaves no directory or file behind.
  auto candidate = config::token_candidate(config::env_text(config::var::kInternalToken.name));
  if (!candidate) {
    write_line(stderr, "init: " + candidate.error());
    return 1;
  }
  // An empty candidate is not an error: it makes init_config generate the token.
  auto outcome = config::init_config(init.port, std::move(*candidate));
  if (!outcome) {
    // The random source's message stands alone; the operating system's text gets the command name
    // in front, as it does not say what failed.
    write_line(stderr,
               outcome.error().rng ? outcome.error().text : "init: " + outcome.error().text);
    return 1;
  }
  const std::string path = config::config_path().string();
  // A second init is a success with exit code 0, and the file keeps its old port and token
  // whatever --port says.
  if (outcome->existed) {
    print_json(json, {{"config", path}, {"status", "exists"}});
    return 0;
  }
  print_json(json, {{"config", path}, {"status", "initialized"}});
  if (!json) write_line(stdout, "✓ initialized");
  return 0;
}

using LoadedSettings = tl::expected<config::Settings, CtlError>;

// The client the settings make, or why there is none: a settings file over its bound, or a token
// that cannot travel in a header. Either is reported before anything is sent.
tl::expected<KernelClient, CtlError> settings_client(const LoadedSettings& settings) {
  if (!settings) return tl::unexpected(settings.error());
  if (auto sendable = check_token(settings->token, settings->token_origin); !sendable) {
    return tl::unexpected(sendable.error());
  }
  return KernelClient::make(settings->port, settings->token);
}

int run_doctor(bool json, const LoadedSettings& settings) {
  auto client = settings_client(settings);
  // and_then skips the request when there is no client, so health holds either the settings error
  // or the kernel's, and the code below reports both alike.
  auto health = client.and_then([](const KernelClient& c) { return kernel_health(c); });
  if (health) {
    print_json(json, {{"kernel", *health}});
    if (!json) write_line(stdout, "✓ kernel healthy");
    return 0;
  }
  print_json(json, {{"error", health.error().message}, {"exitCode", health.error().exit_code}});
  write_line(stderr, health.error().message);
  // The exit code travels with the error, so different failures can end the process with different
  // codes.
  return health.error().exit_code;
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  CLI::App app("DORN Memory Kernel control — transport only, the kernel enforces", "dorn-ctl");
  app.set_version_flag("-V,--version", "dorn-ctl 0.3.0", "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // No subcommand is valid too: the command then stays empty and run() opens the status view.
  app.require_subcommand(0, 1);

  Cli cli;
  app.add_flag("--json", cli.json, "Ausgabe als JSON (scriptbar, CI-freundlich)");

  // Kept as text so that parse_port alone decides what a port is, as it does for the file and the
  // environment.
  std::string port_text = "18791";
  CLI::App* init = app.add_subcommand("init", "Kernel-Zugang einrichten (Token + Config)");
  // Lets options of the main program follow the subcommand, as in "init --json".
  init->fallthrough();
  init->add_option("--port", port_text, "Kernel-Port (default 18791)")
      ->type_name("<PORT>")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // CLI11 takes an empty string as acceptance and any other as the error text.
            return config::parse_port(value) ? "" : "Value " + value + " is not a port (0-65535)";
          },
          ""));

  CLI::App* doctor =
      app.add_subcommand("doctor", "Health + Konfiguration prüfen (Monitoring-Exit-Codes)");
  doctor->fallthrough();

  UpdateCommand update_command;
  std::string action = "check";
  CLI::App* update = app.add_subcommand(
      "update", "Update-Prüfung gegen das Manifest (read-only; --apply NICHT auto)");
  update->fallthrough();
  update->add_option("action", action, "Aktion: check (default) oder apply")->type_name("[ACTION]");
  // The option needs a string to write to, so emplace makes one even if --binary is not given.
  // CLI11 keeps a reference to it, so update_command must stay in place until parsing is done.
  CLI::Option* binary = update
                            ->add_option("--binary", update_command.binary.emplace(),
                                         "SHA256 der lokalen Kernel-Binary gegen Manifest prüfen")
                            ->type_name("<BINARY>");
  CLI::Option* platform =
      update
          ->add_option("--platform", update_command.platform.emplace(),
                       "Manifest-Plattform ueberschreiben (z.B. linux-x86_64-musl-static)")
          ->type_name("<PLATFORM>");

  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of a subcommand");
  help->add_option("subcommand", help_topic, "The subcommand whose help to print");

  std::vector<const char*> argv;
  argv.reserve(args.size());
  // The pointers borrow from args, which outlives the parse.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  // The help and version signals derive from ParseError, so the general handler has to come last
  // or it would catch them.
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    std::cout << app.help() << std::flush;
    return ParseExit{0};
  } catch (const CLI::CallForAllHelp& e) {
    std::cout << app.help("", CLI::AppFormatMode::All) << std::flush;
    return ParseExit{0};
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << std::endl;
    return ParseExit{0};
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e, std::cout, std::cerr);
    std::cerr << std::flush;
    // CLI11 has its own code for each kind of error; those other than 0 become one usage code.
    return ParseExit{e.get_exit_code() == 0 ? 0 : kUsageExit};
  }

  if (help->parsed()) {
    if (help_topic.empty()) {
      // Not app.help(), which would describe the selected subcommand, "help" itself.
      std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)
                << std::flush;
      return ParseExit{0};
    }
    for (CLI::App* sub : {init, doctor, update, help}) {
      if (sub->get_name() == help_topic) {
        std::cout << sub->help() << std::flush;
        return ParseExit{0};
      }
    }
    std::cerr << "help: unrecognized subcommand '" << help_topic << "'\n" << std::flush;
    return ParseExit{kUsageExit};
  }
  if (init->parsed()) {
    // Holds a value: the text is either the default or has passed the validator.
    cli.command = InitCommand{*config::parse_port(port_text)};
  } else if (doctor->parsed()) {
    cli.command = DoctorCommand{};
  } else if (update->parsed()) {
    update_command.action = action;
    // Turns the unused string made for the binding back into "not given".
    if (binary->count() == 0) update_command.binary.reset();
    if (platform->count() == 0) update_command.platform.reset();
    cli.command = std::move(update_command);
  }
  return cli;
}

int run(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(args);
  if (auto* done = std::get_if<ParseExit>(&parsed)) return done->code;
  const Cli& cli = std::get<Cli>(parsed);
  // Loaded for every command, as the run order has it, even those that never use it; only those
  // that send the token fail on what is wrong with it.
  const LoadedSettings settings = config::Settings::load();
  if (!cli.command) {
    auto client = settings_client(settings);
    if (!client) {
      // The view is not started without a client; the error's own code ends the run.
      write_line(stderr, client.error().message);
      return client.error().exit_code;
    }
    auto viewed = tui::run(*client);
    if (!viewed) {
      write_line(stderr, "tui: " + viewed.error());
      return 1;
    }
    return 0;
  }
  if (auto* init = std::get_if<InitCommand>(&*cli.command)) return run_init(cli.json, *init);
  if (std::holds_alternative<DoctorCommand>(*cli.command)) return run_doctor(cli.json, settings);
  // The one alternative left. A new type in Command needs its branch above, or std::get throws
  // here.
  const auto& update = std::get<UpdateCommand>(*cli.command);
  return run_update(cli.json, update.action, update.binary, update.platform);
}

}  // namespace dorn_ctl
