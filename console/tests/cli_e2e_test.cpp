// The dorn-ctl program as an operator runs it: its command line, the settings file `init` writes,
// and `doctor` against a stopped server, the real velk-core and a stub that records what it is
// sent.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/testing.hpp"
#include "support/console_process.hpp"
#include "support/local_server.hpp"
#include "support/server_process.hpp"

namespace dorn_ctl::testing {
namespace {

using velk::test_support::TempDir;

// 64 bytes is the one length at which init takes over a server token, so this value passes through
// it unchanged.
const std::string kToken(64, 'a');

// A console run with a fresh HOME of its own.
struct Console {
  TempDir home;
  Env env() const { return {{"HOME", home.path().string()}}; }
  stdfs::path settings() const { return home.path() / ".config/dorn/ctl.env"; }
  RunResult run(const std::vector<std::string>& args, Env extra = {}) const {
    // An entry of `extra` replaces the one with the same name, so a test could even move HOME.
    Env all = env();
    for (auto& [k, v] : extra) all[k] = v;
    return run_console(console_binary(), args, all);
  }
};

// The whole text of a settings file, comment line and last line feed included, because the tests
// compare files byte for byte and also feed this text to the program.
std::string settings_text(std::uint16_t port, const std::string& token) {
  return "# dorn-ctl (R293) — Kernel-Transport\nDORN_CTL_PORT=" + std::to_string(port) +
         "\nDORN_CTL_TOKEN=" + token + "\n";
}

// Text that does not parse comes back as a JSON string holding it, so a comparison fails and shows
// the output instead of the test stopping on an exception.
nlohmann::json parse(const std::string& text) {
  return velk::json::parse(text).value_or(nlohmann::json("not JSON: " + text));
}

TEST(ConsoleCommandLineTest, HelpAndVersionGoToStandardOutputWithExitZero) {
  Console console;
  // The expected texts are looked up as parts of the output, so the help may hold more than is
  // listed here.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {{"--version"}, {"dorn-ctl 0.3.0\n"}},
      {{"-V"}, {"dorn-ctl 0.3.0\n"}},
      {{"--help"},
       {"DORN Memory Kernel control — transport only, the kernel enforces",
        "Ausgabe als JSON (scriptbar, CI-freundlich)", "Kernel-Zugang einrichten (Token + Config)",
        "Health + Konfiguration prüfen (Monitoring-Exit-Codes)",
        "Update-Prüfung gegen das Manifest (read-only; --apply NICHT auto)"}},
      {{"-h"}, {"init", "doctor", "update"}},
      {{"help"}, {"DORN Memory Kernel control — transport only, the kernel enforces"}},
      {{"init", "--help"}, {"--port", "Kernel-Port (default 18791)"}},
      {{"help", "init"}, {"Kernel-Port (default 18791)"}},
      {{"doctor", "-h"}, {"Health + Konfiguration prüfen (Monitoring-Exit-Codes)"}},
      {{"update", "--help"},
       {"Aktion: check (default) oder apply",
        "SHA256 der lokalen Kernel-Binary gegen Manifest prüfen",
        "Manifest-Plattform ueberschreiben (z.B. linux-x86_64-musl-static)", "--binary",
        "--platform"}},
      {{"help", "update"}, {"Aktion: check (default) oder apply"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const RunResult r = console.run(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    for (const std::string& text : c.expected)
      EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  // The subcommands are listed in this order.
  const std::string help = console.run({"--help"}).out;
  // The two leading spaces aim at the indented entries of the subcommand list, since the bare
  // words may also occur in running text.
  EXPECT_LT(help.find("  init"), help.find("  doctor"));
  EXPECT_LT(help.find("  doctor"), help.find("  update"));
  // The table above accepts the version line anywhere in the output; here it must be the whole
  // output.
  EXPECT_EQ(console.run({"--version"}).out, "dorn-ctl 0.3.0\n");
  EXPECT_FALSE(stdfs::exists(console.settings()));
}

TEST(ConsoleCommandLineTest, UsageErrorsExitTwoOnStandardErrorAndWriteNoFile) {
  Console console;
  // A port is a decimal number of at most 65535, so 70000, a negative value in either spelling and
  // hexadecimal are refused. The rest covers missing values, unknown names, surplus arguments and
  // an option placed before its subcommand.
  const std::vector<std::vector<std::string>> cases = {
      {"init", "--port", "70000"},
      {"init", "--port", "abc"},
      {"init", "--port", "-1"},
      {"init", "--port=-1"},
      {"init", "--port", "0x10"},
      {"init", "--port"},
      {"bogus"},
      {"--bogus"},
      {"init", "--bogus"},
      {"doctor", "extra"},
      {"update", "check", "two"},
      {"update", "--binary"},
      {"help", "bogus"},
      {"-p", "1"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const RunResult r = console.run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
    // Looked at after each run, while the trace still names the arguments that would have created
    // the file.
    EXPECT_FALSE(stdfs::exists(console.settings()));
  }
  // The refused value is named in the message, not just the option.
  EXPECT_NE(console.run({"init", "--port", "70000"}).err.find("70000"), std::string::npos);
}

TEST(ConsoleCommandLineTest, JsonFlagIsAcceptedBeforeAndAfterTheSubcommand) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--json", "doctor"}, {"doctor", "--json"}}) {
    SCOPED_TRACE(args[0]);
    Console console;
    // Nothing can be reached on port 0, so doctor fails at once and the test needs no server to
    // get an error object.
    const RunResult r = console.run(args, {{"DORN_CTL_PORT", "0"}});
    EXPECT_EQ(r.exit_code, 1);
    const nlohmann::json out = parse(r.out);
    ASSERT_TRUE(out.is_object()) << r.out;
    EXPECT_EQ(out["exitCode"], 1);
    EXPECT_TRUE(out["error"].get<std::string>().starts_with("kernel unreachable: "));
    // The object is written with its keys in byte order, two-space indented.
    EXPECT_TRUE(r.out.starts_with("{\n  \"error\": ")) << r.out;
    // With --json the message appears twice: in the object on standard output and as plain text on
    // standard error.
    EXPECT_EQ(r.err, out["error"].get<std::string>() + "\n");
  }
}

TEST(ConsoleInitTest, WritesTheThreeLinesWithMode0600AndASecondRunChangesNothing) {
  Console console;
  // A leading plus is accepted and not kept: "+4321" is stored as 4321.
  const RunResult first =
      console.run({"init", "--port", "+4321"}, {{"VELK_INTERNAL_TOKEN", kToken}});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "✓ initialized\n");
  EXPECT_EQ(first.err, "");
  const std::string bytes = read_file(console.settings());
  EXPECT_EQ(bytes, settings_text(4321, kToken));
  struct stat st {};
  ASSERT_EQ(::stat(console.settings().c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
  // 0600. The file holds a token, which nobody but its owner may read, and its directory gets 0700
  // for the same reason.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(console.settings().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Another port is asked for on purpose: the existing file wins, port 1 is not stored, and the
  // plain form says nothing. Just the JSON form below reports "exists".
  const RunResult silent = console.run({"init", "--port", "1"});
  EXPECT_EQ(silent.exit_code, 0);
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "");
  const RunResult json = console.run({"init", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out, "{\n  \"config\": \"" + console.settings().string() +
                          "\",\n  \"status\": \"exists\"\n}\n");
  EXPECT_EQ(read_file(console.settings()), bytes);
}

TEST(ConsoleInitTest, TakesTheServerTokenOnlyWhenItIs64BytesWithoutControlCharacters) {
  // The length decides, not the alphabet: 64 times "Z" is taken although it is not hexadecimal,
  // while 63 or 65 bytes are passed over without an error and a new token is made.
  const struct {
    const char* name;
    std::optional<std::string> token;
    bool taken;
  } cases[] = {
      {"64 hex", kToken, true},
      {"64, not hex", std::string(64, 'Z'), true},
      {"63", std::string(63, 'a'), false},
      {"65", std::string(65, 'a'), false},
      {"unset", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console console;
    const RunResult r =
        console.run({"--json", "init", "--port", "0"}, {{"VELK_INTERNAL_TOKEN", c.token}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(parse(r.out),
              (nlohmann::json{{"config", console.settings().string()}, {"status", "initialized"}}));
    const std::string bytes = read_file(console.settings());
    // With an empty token the text ends in "DORN_CTL_TOKEN=" and a line feed, so its size less one
    // is where the token starts. Taking bytes.size() - prefix.size() characters from there leaves
    // out the final line feed: a file 64 bytes longer than the prefix yields a token of 64.
    const std::string prefix = settings_text(0, "");
    ASSERT_TRUE(bytes.starts_with(prefix.substr(0, prefix.size() - 1))) << bytes;
    const std::string token = bytes.substr(prefix.size() - 1, bytes.size() - prefix.size());
    if (c.taken) {
      EXPECT_EQ(token, *c.token);
    } else {
      // A token the program makes itself has 64 lowercase hexadecimal digits, which is also a
      // length that init would accept.
      EXPECT_EQ(token.size(), 64u);
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
      EXPECT_EQ(bytes, settings_text(0, token));
    }
  }
}

TEST(ConsoleInitTest, AServerTokenWithAControlCharacterIsRefusedAndNothingIsWritten) {
  // Positions count bytes from 1, and the first control character is the one reported: in
  // "abc\r\n" that is the CR at byte 4. U+0085 takes two bytes in UTF-8, so 62 letters fill that
  // token up to 64.
  const struct {
    const char* name;
    std::string token;
    std::string where;
  } cases[] = {
      {"a line feed at the end", std::string(63, 'a') + "\n", "U+000A at byte 64"},
      {"a header line of its own", "abc\r\nX-Injected: yes" + std::string(44, 'a'),
       "U+000D at byte 4"},
      {"a tab", std::string(10, 'a') + "\t" + std::string(53, 'a'), "U+0009 at byte 11"},
      {"delete", "\x7f" + std::string(63, 'a'), "U+007F at byte 1"},
      {"a C1 control", "\xc2\x85" + std::string(62, 'a'), "U+0085 at byte 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A token of another length would be replaced by a new one and init would succeed, so a
    // miscounted entry must stop here rather than fail further down for an unrelated reason.
    ASSERT_EQ(c.token.size(), 64u);
    Console console;
    const RunResult r = console.run({"--json", "init"}, {{"VELK_INTERNAL_TOKEN", c.token}});
    EXPECT_EQ(r.exit_code, 1);
    // A failing init leaves standard output empty even with --json, unlike doctor, which prints an
    // error object there.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "init: VELK_INTERNAL_TOKEN refused: control character " + c.where +
                         "; nothing was written\n");
    EXPECT_FALSE(stdfs::exists(console.settings()));
  }
}

TEST(ConsoleInitTest, CreatesTheExplicitPathWithItsParentsAndTreatsAnythingThereAsExisting) {
  Console console;
  TempDir dir;
  const stdfs::path fresh = dir.path() / "new" / "deeper" / "console.conf";
  // Loading a missing file is silent: the doctor run reports only the unreachable port 0.
  const RunResult doctor =
      console.run({"doctor"}, {{"DORN_CTL_CONFIG", fresh.string()}, {"DORN_CTL_PORT", "0"}});
  EXPECT_EQ(doctor.exit_code, 1);
  EXPECT_TRUE(doctor.err.starts_with("kernel unreachable: ")) << doctor.err;
  // The first line feed is also the last byte, so the output is a single line with no extra
  // warning about the missing file.
  EXPECT_EQ(doctor.err.find('\n'), doctor.err.size() - 1);

  const RunResult init =
      console.run({"init"}, {{"DORN_CTL_CONFIG", fresh.string()}, {"VELK_INTERNAL_TOKEN", kToken}});
  EXPECT_EQ(init.exit_code, 0);
  // Without --port the file gets the default 18791.
  EXPECT_EQ(read_file(fresh), settings_text(18791, kToken));
  // The explicit path replaces the one under HOME; it is not written in addition to it.
  EXPECT_FALSE(stdfs::exists(console.settings()));

  // A dangling symlink and a directory are "exists": nothing is created through or inside them.
  const stdfs::path link = dir.path() / "link.env";
  // This file is never created, which makes the link dangle. A test for existence that follows
  // links would find nothing at the link's path, and a plain open for writing would then create
  // this target.
  const stdfs::path target = dir.path() / "target.env";
  stdfs::create_symlink(target, link);
  const stdfs::path directory = dir.path() / "dir.env";
  stdfs::create_directory(directory);
  for (const stdfs::path& path : {link, directory}) {
    SCOPED_TRACE(path.string());
    const RunResult r = console.run({"init", "--json"}, {{"DORN_CTL_CONFIG", path.string()}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(parse(r.out), (nlohmann::json{{"config", path.string()}, {"status", "exists"}}));
  }
  EXPECT_FALSE(stdfs::exists(target));
  EXPECT_TRUE(stdfs::is_empty(directory));
}

TEST(ConsoleInitTest, AnUnwritablePathIsAnInitErrorWithExitOne) {
  Console console;
  TempDir dir;
  // A regular file stands where a directory is needed, so creating the path fails for any user,
  // root included, which removed write permissions would not ensure.
  std::ofstream(dir.path() / "file") << "x";
  const RunResult r = console.run(
      {"init", "--json"}, {{"DORN_CTL_CONFIG", (dir.path() / "file" / "ctl.env").string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "init: Not a directory\n");
}

// The header lines of a recorded request head, without the request line.
std::vector<std::string> header_lines(const std::string& head) {
  std::vector<std::string> lines;
  // Starts after the CRLF that ends the request line, so the head must contain at least one.
  std::size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    // An empty line ends the headers; a last line without its CRLF is incomplete and is left out.
    if (end == pos || end == std::string::npos) break;
    lines.push_back(head.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

TEST(ConsoleDoctorTest, IsHealthyAgainstTheRealServerWithItsTokenAndRefusedWithAnother) {
  // The server is started with the same token that the console sends below, since the health
  // answer depends on the two being equal.
  velk::testing::ServerProcess server({.env = {{"VELK_INTERNAL_TOKEN", kToken}}});
  ASSERT_TRUE(server.wait_until_serving());
  const std::string port = std::to_string(server.port());
  Console console;

  const RunResult healthy =
      console.run({"doctor"}, {{"DORN_CTL_PORT", port}, {"DORN_CTL_TOKEN", kToken}});
  EXPECT_EQ(healthy.exit_code, 0);
  EXPECT_EQ(healthy.out, "✓ kernel healthy\n");
  EXPECT_EQ(healthy.err, "");

  // The settings file alone carries port and token.
  std::ofstream(console.home.path() / "ctl.env") << settings_text(server.port(), kToken);
  // The temporary stream above is closed at the end of its statement, so the file is complete on
  // disk before the console starts.
  const RunResult json = console.run(
      {"doctor", "--json"}, {{"DORN_CTL_CONFIG", (console.home.path() / "ctl.env").string()}});
  EXPECT_EQ(json.exit_code, 0);
  const nlohmann::json answer = parse(json.out);
  ASSERT_TRUE(answer.contains("kernel")) << json.out;
  EXPECT_EQ(answer["kernel"]["status"], "ok");
  EXPECT_EQ(answer["kernel"]["initialized"], true);
  EXPECT_TRUE(answer["kernel"]["service"].is_string());
  EXPECT_EQ(json.err, "");

  // The same length as the right token, so the refusal must rest on the content.
  const std::string wrong(64, 'b');
  const RunResult refused =
      console.run({"doctor"}, {{"DORN_CTL_PORT", port}, {"DORN_CTL_TOKEN", wrong}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "health: HTTP 401\n");
  // An empty token is no reason to stop early: the request goes out and the server's 401 is what
  // gets reported.
  const RunResult refused_json =
      console.run({"--json", "doctor"}, {{"DORN_CTL_PORT", port}, {"DORN_CTL_TOKEN", ""}});
  EXPECT_EQ(refused_json.exit_code, 1);
  EXPECT_EQ(refused_json.out, "{\n  \"error\": \"health: HTTP 401\",\n  \"exitCode\": 1\n}\n");
  EXPECT_EQ(refused_json.err, "health: HTTP 401\n");
}

TEST(ConsoleDoctorTest, AClosedPortIsUnreachableWithExitOne) {
  velk::testing::ReservedPort closed;
  ASSERT_NE(closed.port(), 0);
  Console console;
  const RunResult r = console.run({"doctor"}, {{"DORN_CTL_PORT", std::to_string(closed.port())}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kernel unreachable: ")) << r.err;
}

TEST(ConsoleDoctorTest, SendsBothTokenHeadersAlsoWhenEmptyAndNothingElseOfItsOwn) {
  // An empty variable and an unset one look the same to the server: both headers are present, with
  // nothing after the colon.
  const struct {
    const char* name;
    std::optional<std::string> token;
    std::vector<std::string> headers;
  } cases[] = {
      {"a token", kToken, {"x-velk-internal-token: " + kToken, "x-admin-token: " + kToken}},
      {"an empty token", "", {"x-velk-internal-token:", "x-admin-token:"}},
      {"no token at all", std::nullopt, {"x-velk-internal-token:", "x-admin-token:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer stub([](const std::string&) {
      return http_answer(200, R"({"status":"ok"})", "Content-Type: application/json\r\n");
    });
    ASSERT_TRUE(stub.ok());
    Console console;
    Env env = {{"DORN_CTL_PORT", std::to_string(stub.port())}};
    // The variable is left out altogether for the third case instead of being set to an empty
    // text.
    if (c.token) env["DORN_CTL_TOKEN"] = *c.token;
    const RunResult r = console.run({"doctor"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto requests = stub.requests();
    // Must hold before requests[0] is read below, as an empty list has no such element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("GET /health HTTP/1.1\r\n")) << requests[0];
    std::vector<std::string> tokens;
    for (const std::string& line : header_lines(requests[0])) {
      // Gathering whatever starts with "x-" and comparing the list as a whole also catches an
      // additional header of this kind and a changed order.
      if (line.starts_with("x-")) tokens.push_back(line);
      EXPECT_FALSE(line.starts_with("Content-Type")) << line;
    }
    EXPECT_EQ(tokens, c.headers);
  }
}

TEST(ConsoleDoctorTest, AnyStatusButTwoHundredIsUnhealthyAndAnyTwoHundredIsHealthy) {
  // The redirect points at port 1, so a console that followed it would report something other than
  // "HTTP 302". A 200 counts as healthy whatever its body: one that is not JSON is shown as null,
  // and even "degraded" exits with 0. Object keys come out sorted, so "z" moves from first to
  // last. For the answer that is not HTTP, `err` is just the beginning to look for and `out` stays
  // unused.
  const struct {
    const char* name;
    std::string answer;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {"a redirect is an answer, never followed",
       http_answer(302, "", "Location: http://127.0.0.1:1/health\r\n"), 1,
       "{\n  \"error\": \"health: HTTP 302\",\n  \"exitCode\": 1\n}\n", "health: HTTP 302\n"},
      {"a server error with a JSON body", http_answer(500, R"({"error":"X"})"), 1,
       "{\n  \"error\": \"health: HTTP 500\",\n  \"exitCode\": 1\n}\n", "health: HTTP 500\n"},
      {"a 200 that is not JSON", http_answer(200, "<html>ok</html>"), 0,
       "{\n  \"kernel\": null\n}\n", ""},
      {"an empty 200", http_answer(200, ""), 0, "{\n  \"kernel\": null\n}\n", ""},
      {"a 200 with a JSON body, copied whole",
       http_answer(200, R"({"z":1,"a":{"ü":"✓"},"status":"degraded"})"), 0,
       "{\n  \"kernel\": {\n    \"a\": {\n      \"ü\": \"✓\"\n    },\n    \"status\": "
       "\"degraded\",\n    \"z\": 1\n  }\n}\n",
       ""},
      {"an answer that is not HTTP", "garbage\r\n\r\n", 1, "", "kernel unreachable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer stub([&](const std::string&) { return c.answer; });
    ASSERT_TRUE(stub.ok());
    Console console;
    const RunResult r =
        console.run({"--json", "doctor"}, {{"DORN_CTL_PORT", std::to_string(stub.port())}});
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.err.starts_with("kernel unreachable")) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_TRUE(r.out.starts_with("{\n  \"error\": \"kernel unreachable: ")) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
    // A single request shows that the redirect was not followed and that a failed answer was not
    // asked for again.
    EXPECT_EQ(stub.requests().size(), 1u);
  }
}

TEST(ConsoleTokenTest, ATokenWithAControlCharacterIsRefusedBeforeAnyConnection) {
  // An environment variable cannot hold a NUL, and a line feed would end the line in the file, so
  // these two are each tried from one source only. The NUL case passes the length 5, without which
  // the string would stop after "ab".
  const struct {
    const char* name;
    std::optional<std::string> env_token;  // DORN_CTL_TOKEN
    std::string file_token;                // the settings file's token line, when no variable
    std::string where;
  } cases[] = {
      {"CR LF in the variable", "abc\r\nX-Injected: yes", "", "U+000D at byte 4"},
      {"a lone LF in the variable", "abc\nX-Injected: yes", "", "U+000A at byte 4"},
      {"a tab in the variable", "ab\tc", "", "U+0009 at byte 3"},
      {"delete in the variable", "abc\x7f", "", "U+007F at byte 4"},
      {"escape in the variable", "\x1b[2J", "", "U+001B at byte 1"},
      {"a lone CR in the file", std::nullopt, "abc\rX-Injected: yes", "U+000D at byte 4"},
      {"NUL in the file", std::nullopt, std::string("ab\0cd", 5), "U+0000 at byte 3"},
      {"a tab in the file", std::nullopt, "ab\tcd", "U+0009 at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer stub([](const std::string&) { return http_answer(200, R"({"status":"ok"})"); });
    ASSERT_TRUE(stub.ok());
    Console console;
    const stdfs::path file = console.home.path() / "ctl.env";
    // The file is written for the variable cases too, because it carries the port. Its token line
    // is then empty, and the variable takes precedence.
    std::ofstream(file, std::ios::binary) << settings_text(stub.port(), c.file_token);
    Env env = {{"DORN_CTL_CONFIG", file.string()}};
    if (c.env_token) env["DORN_CTL_TOKEN"] = *c.env_token;
    // The message names the source the token was taken from, so the operator knows which of the
    // two to correct.
    const std::string origin = c.env_token ? "DORN_CTL_TOKEN" : "settings file " + file.string();
    const std::string message =
        "token from " + origin + " refused: control character " + c.where + "; nothing was sent";

    const RunResult doctor = console.run({"doctor"}, env);
    EXPECT_EQ(doctor.exit_code, 1);
    EXPECT_EQ(doctor.out, "");
    EXPECT_EQ(doctor.err, message + "\n");
    const RunResult json = console.run({"doctor", "--json"}, env);
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(parse(json.out), (nlohmann::json{{"error", message}, {"exitCode", 1}}));
    EXPECT_EQ(json.err, message + "\n");
    // The status view refuses it before it takes the terminal.
    const RunResult view = console.run({}, env);
    EXPECT_EQ(view.exit_code, 1);
    EXPECT_EQ(view.out, "");
    EXPECT_EQ(view.err, message + "\n");
    // The message never carries the token's text.
    EXPECT_EQ(doctor.err.find("Injected"), std::string::npos);
    // Counts connections rather than requests, so opening one and sending nothing on it would fail
    // as well.
    EXPECT_EQ(stub.connections(), 0);
  }
}

TEST(ConsoleTokenTest, EveryOtherCharacterIsSentUnchanged) {
  // The last literal is split because "c" is a hexadecimal digit and would otherwise be read as
  // part of the \x85 escape. That token starts with the C1 control U+0085, which init refuses but
  // which is sent here. The spaces at both ends of the first token must arrive as well.
  const std::string tokens[] = {" inner space ", "~tilde~", "t\xc3\xb6k\xc3\xa9n",
                                "\xc2\x85"
                                "c1-control"};
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    LocalServer stub([](const std::string&) { return http_answer(200, R"({"status":"ok"})"); });
    ASSERT_TRUE(stub.ok());
    Console console;
    const RunResult r = console.run(
        {"doctor"}, {{"DORN_CTL_PORT", std::to_string(stub.port())}, {"DORN_CTL_TOKEN", token}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto lines = header_lines(requests[0]);
    // The whole header line is compared, so a trimmed or re-encoded token would not be found.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "x-admin-token: " + token), lines.end());
  }
}

TEST(ConsoleBoundsTest, AHealthAnswerOverOneMebibyteIsAnErrorAndOneOfExactlyThatIsHealthy) {
  // Spaces may follow a JSON value, so "{}" padded with them stays valid JSON at whatever size a
  // case needs.
  const std::string mib(1 << 20, ' ');
  // The cap is 1048576 bytes and applies however the length is conveyed. The first body has two
  // bytes more, and the chunk size 100001 is hexadecimal for 1048577, one byte more. In the last
  // case "{}" and the mebibyte less two spaces make exactly the cap, which still passes.
  const struct {
    const char* name;
    std::string answer;
    int exit_code;
    std::string err;
  } cases[] = {
      {"a declared length over the cap", http_answer(200, "{}" + mib), 1,
       "kernel unreachable: answer larger than 1 MiB\n"},
      {"an answer without a length that goes on and on",
       "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + std::string(16 << 20, '['), 1,
       "kernel unreachable: answer larger than 1 MiB\n"},
      {"a chunked answer over the cap",
       "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "100001\r\n" +
           std::string((1 << 20) + 1, ' ') + "\r\n0\r\n\r\n",
       1, "kernel unreachable: answer larger than 1 MiB\n"},
      {"exactly 1 MiB", http_answer(200, "{}" + mib.substr(2)), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer stub([&](const std::string&) { return c.answer; });
    ASSERT_TRUE(stub.ok());
    Console console;
    const RunResult r = console.run({"doctor"}, {{"DORN_CTL_PORT", std::to_string(stub.port())}});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ConsoleBoundsTest, ASettingsFileOverOneMebibyteIsAnErrorBeforeAnyConnection) {
  LocalServer stub([](const std::string&) { return http_answer(200, R"({"status":"ok"})"); });
  ASSERT_TRUE(stub.ok());
  Console console;
  const stdfs::path big = console.home.path() / "big.env";
  // Valid lines first, so that a reader without a bound would take them and connect.
  std::ofstream(big, std::ios::binary)
      << settings_text(stub.port(), kToken) << std::string(1 << 20, '#') << "\n";
  // The regular file exceeds the cap by the length of its settings lines and the last line feed.
  // /dev/zero never ends and reports no useful size, so the limit has to count the bytes that were
  // read.
  for (const std::string& path : {big.string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    const RunResult r = console.run({"doctor", "--json"}, {{"DORN_CTL_CONFIG", path}});
    const std::string message = "settings file " + path + ": larger than 1 MiB";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(parse(r.out), (nlohmann::json{{"error", message}, {"exitCode", 1}}));
    EXPECT_EQ(r.err, message + "\n");
    // Without arguments the program starts the status view, which loads the same settings and must
    // stop with the same message.
    const RunResult view = console.run({}, {{"DORN_CTL_CONFIG", path}});
    EXPECT_EQ(view.exit_code, 1);
    EXPECT_EQ(view.err, message + "\n");
  }
  // The first file names this stub's port and a token, so a connection would show that its leading
  // lines had been used despite the error.
  EXPECT_EQ(stub.connections(), 0);
}

}  // namespace
}  // namespace dorn_ctl::testing
