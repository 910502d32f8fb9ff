/*
 * Exercises parsing, loading, path choice, token screening and file creation against real files
 * and environment variables. The functions that read or check are driven by tables: each row sets
 * its variables, calls one function and compares the result, with a trace that tells which row
 * failed. The init_config tests instead build a directory layout in a TempDir, point
 * DORN_CTL_CONFIG into it and inspect the outcome and what is on disk. Setting that variable also
 * keeps the load and init tests away from the user's own settings file.
 */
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
  // An empty {} stands for a refusal. "008080" shows that leading zeros do not count against the
  // range, and the row of twenty nines would overflow 32 bits if the range were checked only at
  // the end.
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
    // Comparing the optionals covers both a wrong number and a wrong refusal.
    EXPECT_EQ(parse_port(c.text), c.port);
  }
}

TEST(SettingsLoadTest, FileLinesAndEnvironmentOverridesApplyInOrder) {
  // In the white space row, U+2003 precedes the second key and U+00A0 follows its value, so
  // trimming ASCII alone would fail it. The row that is not UTF-8 has a good port line before the
  // bad byte, which shows that the whole file is dropped and not just one line.
  const struct {
    const char* name;
    std::string file;  // "" and no_file: no settings file at all
    bool no_file = false;
    // Nothing means the variable is unset, while "" means set and empty; for the token the two
    // give different results.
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
    // A new directory for each row, so a row without a file cannot find the one of the row before.
    TempDir dir;
    const std::string path = (dir.path() / "ctl.env").string();
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before load opens it. Binary mode keeps the line ends as given.
    if (!c.no_file) std::ofstream(path, std::ios::binary) << c.file;
    ScopedEnv config("DORN_CTL_CONFIG", path);
    ScopedEnv port("DORN_CTL_PORT", c.env_port);
    ScopedEnv token("DORN_CTL_TOKEN", c.env_token);
    const auto settings = Settings::load();
    // Has to be an ASSERT: the lines below dereference the result.
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->port, c.port);
    EXPECT_EQ(settings->token, c.token);
    // The origin names where a token came from, for a message about it.
    const std::string origin = c.env_token       ? "DORN_CTL_TOKEN"
                               : c.token.empty() ? ""
                                                 : "settings file " + path;
    // An environment token gives the variable's name even when it is empty, whereas an empty token
    // from the file gives no origin.
    EXPECT_EQ(settings->token_origin, origin);
  }
}

TEST(SettingsLoadTest, AFileOverOneMebibyteIsAnErrorAndOneOfExactlyThatLoads) {
  TempDir dir;
  const std::string lines = "DORN_CTL_PORT=9001\nDORN_CTL_TOKEN=t\n";
  // The two lines take 36 bytes, so 1048540 filler characters follow. They come after the last
  // line feed and form one line without a known key, which leaves the settings above them intact.
  const std::string at_cap = lines + std::string(kSettingsFileCap - lines.size(), '#');
  const struct {
    const char* name;
    std::string path;
    std::optional<std::string> bytes;  // nothing: a file the test does not write
    bool loads;
  } cases[] = {
      {"exactly the cap", (dir.path() / "at").string(), at_cap, true},
      {"one byte more", (dir.path() / "over").string(), at_cap + "#", false},
      {"an endless file", "/dev/zero", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard keeps the test from writing to /dev/zero.
    if (c.bytes) std::ofstream(c.path, std::ios::binary) << *c.bytes;
    ScopedEnv config("DORN_CTL_CONFIG", c.path);
    // An environment token and port do not make an oversized file acceptable.
    ScopedEnv port("DORN_CTL_PORT", "1");
    ScopedEnv token("DORN_CTL_TOKEN", "env");
    const auto settings = Settings::load();
    if (c.loads) {
      ASSERT_TRUE(settings) << settings.error().message;
      // The file says 9001 and "t"; the environment values are expected because they are applied
      // after it.
      EXPECT_EQ(settings->port, 1);
      EXPECT_EQ(settings->token, "env");
    } else {
      ASSERT_FALSE(settings);
      // Spells the size out, which pins the text made from kSettingsFileCap: a changed cap must be
      // changed here too.
      EXPECT_EQ(settings.error().message, "settings file " + c.path + ": larger than 1 MiB");
      EXPECT_EQ(settings.error().exit_code, 1);
    }
  }
}

TEST(ConfigPathTest, ComesFromTheExplicitVariableElseHomeElseUserProfileElseHere) {
  // "rel/~/$HOME" shows that nothing in the explicit path is expanded. An empty HOME is used and
  // gives the bare relative path, while a HOME that is not UTF-8 is passed over for USERPROFILE.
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
    // Compared as text, because path equality ignores doubled slashes and would miss one after
    // "/home/u/".
    EXPECT_EQ(config_path().string(), c.path);
  }
}

TEST(TokenCandidateTest, TakesUtf8OfExactly64BytesAndRefusesOneWithAControlCharacter) {
  const std::string hex64(64, 'a');
  // The ü takes two bytes, so 2 + 62 is a candidate with only 63 characters, and 2 + 60 is not. In
  // the last row the control starts at offset 2 and is reported as byte 3, counting from 1. The
  // NUL is added as a counted string because a literal would end at it.
  const struct {
    std::string name;
    std::optional<std::string> value;
    std::string outcome;  // "taken", "none" (a random token instead) or the refusal's text
  } cases[] = {
      {"unset", {}, "none"},
      {"64 hex", hex64, "taken"},
      {"64 not hex", std::string(64, 'Z'), "taken"},
      {"62 bytes of 61 characters", "ü" + std::string(60, 'x'), "none"},
      {"64 bytes of 63 characters", "ü" + std::string(62, 'x'), "taken"},
      {"63", std::string(63, 'a'), "none"},
      {"65", std::string(65, 'a'), "none"},
      {"not UTF-8", std::string(63, 'a') + "\xff", "none"},
      {"a line feed of 65 bytes is not a candidate", std::string(64, 'a') + "\n", "none"},
      {"line feed", std::string(63, 'a') + "\n", "control character U+000A at byte 64"},
      {"carriage return", "\r" + std::string(63, 'a'), "control character U+000D at byte 1"},
      {"tab", std::string(32, 'a') + "\t" + std::string(31, 'a'),
       "control character U+0009 at byte 33"},
      {"NUL", std::string(63, 'a') + std::string(1, '\0'), "control character U+0000 at byte 64"},
      {"delete", std::string(63, 'a') + "\x7f", "control character U+007F at byte 64"},
      {"a C1 control after a letter of two bytes", "ü\xc2\x9b" + std::string(60, 'x'),
       "control character U+009B at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto candidate = token_candidate(c.value);
    if (c.outcome == "taken" || c.outcome == "none") {
      ASSERT_TRUE(candidate) << candidate.error();
      // The arrow goes through the expected, so this asks the optional inside it.
      EXPECT_EQ(candidate->has_value(), c.outcome == "taken");
      if (c.outcome == "taken") {
        EXPECT_EQ(**candidate, *c.value);
      }
    } else {
      ASSERT_FALSE(candidate);
      // The whole message is compared, so a piece of the token in it would fail the test.
      EXPECT_EQ(candidate.error(),
                "VELK_INTERNAL_TOKEN refused: " + c.outcome + "; nothing was written");
    }
  }
}

TEST(InitConfigTest, AFileWhereADirectoryShouldBeIsAnOsErrorAndWritesNothing) {
  TempDir dir;
  std::ofstream(dir.path() / "blocker") << "x";
  // The first lookup fails because "blocker" is a file, and init_config goes on; make_parents then
  // meets the same ENOTDIR on "blocker/sub" and returns it before any mkdir.
  ScopedEnv config("DORN_CTL_CONFIG", (dir.path() / "blocker" / "sub" / "ctl.env").string());
  // With a token given, the random source is not asked and cannot be the cause of the error.
  auto outcome = init_config(1, std::string(64, 'a'));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Not a directory");
  EXPECT_FALSE(outcome.error().rng);
}

TEST(InitConfigTest, MakesMissingParentsWithMode0700WhateverTheUmask) {
  TempDir dir;
  // A umask of 0 masks nothing, so a mode requested too wide would show in the checks below.
  velk::test_support::ScopedUmask umask(0);
  ScopedEnv config("DORN_CTL_CONFIG", (dir.path() / "a" / "b" / "ctl.env").string());
  // No token is passed, which takes the path through the random seed and its hash.
  auto outcome = init_config(5, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_FALSE(outcome->existed);
  EXPECT_EQ(outcome->token.size(), 64u);
  EXPECT_EQ(outcome->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const auto& p : {dir.path() / "a", dir.path() / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, which must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "a" / "b" / "ctl.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Two random tokens differ: the seed comes from the random source each time.
  ScopedEnv other("DORN_CTL_CONFIG", (dir.path() / "a" / "other.env").string());
  // Needs a new file name, since init_config leaves an existing file alone and would return no
  // token. Its directory "a" is there from the first call.
  auto second = init_config(5, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, outcome->token);
}

}  // namespace
}  // namespace dorn_ctl::config
