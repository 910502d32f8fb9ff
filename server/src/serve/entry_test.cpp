/*
 * Checks the pure parts of the entry stage: how arguments select a command, the exact version and
 * help texts, and how a port string becomes a number. The argument and port tests walk a table and
 * open a trace scope per row, so a failure names the input that caused it. Inputs are passed in as
 * plain values, so nothing here depends on the process environment.
 */
#include "serve/entry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velk::serve {
namespace {

TEST(EntryTest, VersionWinsOverHelpAndOtherArgumentsAreIgnored) {
  struct Case {
    std::vector<std::string> args;
    Command command;
  };
  // The position of an argument does not matter: "--help x --version" still gives kVersion
  // although help comes first. The last row has no program path, so "-V" stands in its place and
  // still counts.
  const std::vector<Case> cases = {
      {{"velk-core"}, Command::kServe},
      {{"velk-core", "--version"}, Command::kVersion},
      {{"velk-core", "-V"}, Command::kVersion},
      {{"velk-core", "-h", "-V"}, Command::kVersion},
      {{"velk-core", "--help", "x", "--version"}, Command::kVersion},
      {{"velk-core", "--help", "anything"}, Command::kHelp},
      {{"velk-core", "x", "-h"}, Command::kHelp},
      {{"velk-core", "-v", "--Version", "-H", "--help=1", "version"}, Command::kServe},
      {{"-V"}, Command::kVersion},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(parse_command_line(c.args), c.command);
  }
}

TEST(EntryTest, VersionAndHelpTextsAreExact) {
  EXPECT_EQ(version_text(), "velk-core 2.5.49\n");
  // The text is spelled out here rather than built from the constants, so a changed default or
  // version must be changed here too.
  EXPECT_EQ(help_text(),
            "velk-core 2.5.49 — Velk Memory Server\n"
            "\n"
            "USAGE:\n"
            "  velk-core [OPTIONS]\n"
            "\n"
            "OPTIONS:\n"
            "  -V, --version    Print version and exit\n"
            "  -h, --help       Print help and exit\n"
            "\n"
            "ENVIRONMENT:\n"
            "  VELK_PORT         Port (default: 18791)\n"
            "  VELK_HOST         Host (default: 127.0.0.1)\n"
            "  VELK_BASE_DIR     Data directory (default: ./data)\n"
            "  VELK_INTERNAL_TOKEN  Internal auth token\n"
            "  SPDLOG_LEVEL      Log level (default: info)\n");
}

TEST(EntryTest, PortTakesAnOptionalPlusAndDigitsUpTo65535) {
  // Too large a number falls back to the default and is neither clamped nor wrapped: 65536 gives
  // 18791, not 65535 or 0. Twenty nines exceed 64 bits and must fall back as well, while a long
  // run of zeros before 80 still gives 80, so the value decides and not the length.
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
      {std::nullopt, 18791},
      {"8080", 8080},
      {"+8080", 8080},
      {"08080", 8080},
      {"0", 0},
      {"65535", 65535},
      {"65536", 18791},
      {"-1", 18791},
      {"", 18791},
      {" 8080", 18791},
      {"8080 ", 18791},
      {"0x50", 18791},
      {"+", 18791},
      {"++80", 18791},
      {"80a", 18791},
      {"99999999999999999999", 18791},
      {"000000000000000000000000080", 80},
  };
  for (const auto& [raw, port] : cases) {
    SCOPED_TRACE(raw.value_or("(unset)"));
    // An unset value stays nullopt, distinct from the empty string; the view borrows from `raw`,
    // which outlives the call.
    std::optional<std::string_view> view;
    if (raw) view = *raw;
    EXPECT_EQ(parse_port(view), port);
  }
}

}  // namespace
}  // namespace velk::serve
