#include "config/settings.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing.hpp"

namespace dorn_ctl::config {
namespace {

using velk::test_support::ScopedEnv;
using velk::test_support::TempDir;

TEST(ParsePortTest, AcceptsOnlyAnOptionalPlusAndDecimalDigitsUpTo65535) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"8080", 8080},   {"+8080", 8080}, {"0", 0},      {"65535", 65535},
      {"008080", 8080}, {"65536", {}},   {"70000", {}}, {"-1", {}},
      {"", {}},         {"+", {}},       {" 8080", {}}, {"8080 ", {}},
      {"0x10", {}},     {"1e3", {}},     {"++1", {}},   {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_port(c.text), c.port);
  }
}

TEST(SettingsLoadTest, FileLinesAndEnvironmentOverridesApplyInOrder) {
  const struct {
    const char* name;
    std::string file;  // "" and no_file: no settings file at all
    bool no_file = false;
    std::optional<std::string> env_port;
    std::optional<std::string> env_token;
    std::uint16_t port;
    std::string token;
  } cases[] = {
      {"no file, no variables", "", true, {}, {}, 18791, ""},
      {"the file init writes",
       "# dorn-ctl (R293) — Kernel-Transport\nDORN_CTL_PORT=9000\nDORN_CTL_TOKEN=abc\n",
       false,
       {},
       {},
       9000,
       "abc"},
      {"white space around key, value and line",
       " \t DORN_CTL_PORT=  8081 \t\r\n\xe2\x80\x83"
       "DORN_CTL_TOKEN= tok \xc2\xa0\n",
       false,
       {},
       {},
       8081,
       "tok"},
      {"a space before = is another key",
       "DORN_CTL_PORT =8082\nDORN_CTL_TOKEN =x\n",
       false,
       {},
       {},
       18791,
       ""},
      {"keys are case-sensitive", "dorn_ctl_port=8083\n", false, {}, {}, 18791, ""},
      {"+8080 sets 8080", "DORN_CTL_PORT=+8080\n", false, {}, {}, 8080, ""},
      {"bad values keep the previous port",
       "DORN_CTL_PORT=8084\nDORN_CTL_PORT=70000\nDORN_CTL_PORT=-1\nDORN_CTL_PORT=\n",
       false,
       {},
       {},
       8084,
       ""},
      {"the later token line wins",
       "DORN_CTL_TOKEN=first\nDORN_CTL_TOKEN=second\n",
       false,
       {},
       {},
       18791,
       "second"},
      {"an empty token line empties the token",
       "DORN_CTL_TOKEN=a\nDORN_CTL_TOKEN=\n",
       false,
       {},
       {},
       18791,
       ""},
      {"a file that is not UTF-8 is ignored",
       "DORN_CTL_PORT=8085\n\xff\n",
       false,
       {},
       {},
       18791,
       ""},
      {"the environment port overrides the file",
       "DORN_CTL_PORT=8086\n",
       false,
       "8087",
       {},
       8087,
       ""},
      {"an environment port with a space is ignored",
       "DORN_CTL_PORT=8086\n",
       false,
       " 8080",
       {},
       8086,
       ""},
      {"a bad environment port is ignored", "", true, "70000", {}, 18791, ""},
      {"an empty environment token empties the file's",
       "DORN_CTL_TOKEN=abc\n",
       false,
       {},
       "",
       18791,
       ""},
      {"the environment token is taken unchanged",
       "DORN_CTL_TOKEN=abc\n",
       false,
       {},
       " t ",
       18791,
       " t "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir.path() / "ctl.env").string();
    if (!c.no_file) std::ofstream(path, std::ios::binary) << c.file;
    ScopedEnv config("DORN_CTL_CONFIG", path);
    ScopedEnv port("DORN_CTL_PORT", c.env_port);
    ScopedEnv token("DORN_CTL_TOKEN", c.env_token);
    const Settings settings = Settings::load();
    EXPECT_EQ(settings.port, c.port);
    EXPECT_EQ(settings.token, c.token);
  }
}

TEST(ConfigPathTest, ComesFromTheExplicitVariableElseHomeElseUserProfileElseHere) {
  const struct {
    std::optional<std::string> config, home, profile;
    std::string path;
  } cases[] = {
      {"/x/y.env", "/home/u", "/p", "/x/y.env"},
      {"rel/~/$HOME", {}, {}, "rel/~/$HOME"},
      {{}, "/home/u", "/p", "/home/u/.config/dorn/ctl.env"},
      {{}, "/home/u/", {}, "/home/u/.config/dorn/ctl.env"},
      {{}, {}, "/p", "/p/.config/dorn/ctl.env"},
      {{}, "", "/p", ".config/dorn/ctl.env"},
      {{}, {}, {}, "./.config/dorn/ctl.env"},
      {{}, "/home/\xff", "/p", "/p/.config/dorn/ctl.env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv config("DORN_CTL_CONFIG", c.config);
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.profile);
    EXPECT_EQ(config_path().string(), c.path);
  }
}

TEST(TokenCandidateTest, TakesOnlyUtf8OfExactly64BytesWithoutControlCharacters) {
  const std::string hex64(64, 'a');
  const struct {
    std::string name;
    std::optional<std::string> value;
    bool taken;
  } cases[] = {
      {"unset", {}, false},
      {"64 hex", hex64, true},
      {"64 not hex", std::string(64, 'Z'), true},
      {"62 bytes of 61 characters", "ü" + std::string(60, 'x'), false},
      {"64 bytes of 63 characters", "ü" + std::string(62, 'x'), true},
      {"63", std::string(63, 'a'), false},
      {"65", std::string(65, 'a'), false},
      {"line feed", std::string(63, 'a') + "\n", false},
      {"carriage return", "\r" + std::string(63, 'a'), false},
      {"tab", std::string(32, 'a') + "\t" + std::string(31, 'a'), false},
      {"delete", std::string(63, 'a') + "\x7f", false},
      {"not UTF-8", std::string(63, 'a') + "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_candidate(c.value).has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(*token_candidate(c.value), *c.value);
    }
  }
}

TEST(InitConfigTest, AFileWhereADirectoryShouldBeIsAnOsErrorAndWritesNothing) {
  TempDir dir;
  std::ofstream(dir.path() / "blocker") << "x";
  ScopedEnv config("DORN_CTL_CONFIG", (dir.path() / "blocker" / "sub" / "ctl.env").string());
  auto outcome = init_config(1, std::string(64, 'a'));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Not a directory");
  EXPECT_FALSE(outcome.error().rng);
}

TEST(InitConfigTest, MakesMissingParentsWithMode0700WhateverTheUmask) {
  TempDir dir;
  velk::test_support::ScopedUmask umask(0);
  ScopedEnv config("DORN_CTL_CONFIG", (dir.path() / "a" / "b" / "ctl.env").string());
  auto outcome = init_config(5, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_FALSE(outcome->existed);
  EXPECT_EQ(outcome->token.size(), 64u);
  EXPECT_EQ(outcome->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const auto& p : {dir.path() / "a", dir.path() / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "a" / "b" / "ctl.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Two random tokens differ: the seed comes from the random source each time.
  ScopedEnv other("DORN_CTL_CONFIG", (dir.path() / "a" / "other.env").string());
  auto second = init_config(5, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, outcome->token);
}

}  // namespace
}  // namespace dorn_ctl::config
