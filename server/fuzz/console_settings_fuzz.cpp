// The console's settings file: a port only from a line whose rest is a port, a token trimmed and
// on one line, later lines winning, and the settings written back as a file applying to the same
// settings. The port rule itself agrees with plain decimal reading.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "check.hpp"
#include "config/settings.hpp"

namespace {

using velk::fuzz::check;
namespace config = dorn_ctl::config;

void check_port_rule(std::string_view text) {
  const auto port = config::parse_port(text);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t expected = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  const bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                     digits.find_first_not_of("0123456789") == std::string_view::npos &&
                     expected <= 65535;
  check(port.has_value() == whole, "a port exactly when the text is one up to 65535");
  if (port) check(*port == expected, "the port as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::as_text(data, size);
  check_port_rule(text.substr(0, text.find('\n')));
  // The file is read only when it is valid UTF-8.
  if (!velk::text::is_valid_utf8(text)) return 0;

  config::Settings settings;
  config::apply_file(settings, text);
  check(settings.token.find('\n') == std::string::npos, "a token is one line");
  check(velk::text::trim(settings.token) == settings.token, "a token is trimmed");
  if (settings.port != config::kDefaultPort) {
    check(text.find("DORN_CTL_PORT=") != std::string_view::npos, "a port only from a port line");
  }

  const std::string written = "DORN_CTL_PORT=" + std::to_string(settings.port) +
                              "\nDORN_CTL_TOKEN=" + settings.token + "\n";
  config::Settings again;
  config::apply_file(again, written);
  check(again.port == settings.port && again.token == settings.token,
        "settings written as a file apply to the same settings", written);

  config::Settings later = settings;
  config::apply_file(later, std::string(text) + "\nDORN_CTL_PORT=7\nDORN_CTL_TOKEN=t\n");
  check(later.port == 7 && later.token == "t", "later lines win");
  return 0;
}
