// End-to-end tests: the real velk-core binary, started on a free loopback port with a temporary
// data directory, talked to over HTTP.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json.hpp"
#include "crypto/sha256.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Sixty-four hexadecimal digits, the form the start-up check demands. Tests derive their bad
// tokens from it: one more digit gives the length 65, and replacing the final f with 0 gives a
// well-formed token that does not match.
constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Compared with the whole of stdout, so the line break is part of the expected text. The version
// also stands in the help text, the health body and the start-up lines expected below, and all of
// them have to change together.
constexpr std::string_view kVersionLine = "velk-core 2.5.49\n";
constexpr std::string_view kHelpText =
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
    "  SPDLOG_LEVEL      Log level (default: info)\n";
// Compared as text, not as parsed JSON: the order of the keys and the absence of spaces matter.
constexpr std::string_view kHealthBody =
    R"({"initialized":true,"service":"velk-memory-core","status":"ok","version":"2.5.49-unified"})";

// The index of the first log message that begins with `prefix`, or -1.
int message_index(const std::vector<std::string>& messages, std::string_view prefix) {
  // The result is a position rather than a yes or no, so that callers can also check the order of
  // two messages. Only the beginning of a message has to match, which leaves room for variable
  // text after the prefix.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].starts_with(prefix)) return static_cast<int>(i);
  }
  // Lower than every real index. In a chain such as 0 <= a, a < b, b < c, a missing message
  // therefore fails the comparison instead of slipping through.
  return -1;
}

// Every write-ahead-log segment file below `dir`.
std::vector<std::string> wal_files(const stdfs::path& dir) {
  std::vector<std::string> found;
  // With an error code the walk does not throw: a directory that cannot be opened gives an empty
  // list, and an error on the way ends the walk with what was found until then.
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("wal_") && name.ends_with(".jsonl")) found.push_back(it->path().string());
  }
  return found;
}

// Stops a serving server with POST /shutdown (the owner's credential when a token is set) and
// returns its exit code.
std::optional<int> shutdown_server(ServerProcess& server, bool with_token = false,
                                   HeaderList headers = {}) {
  // The two headers pass two different gates: the first is the internal token asked of every
  // request, the second proves the owner. Whatever else a server demands, such as an API key,
  // comes in through `headers`.
  if (with_token) {
    headers.emplace_back("x-velk-internal-token", std::string(kToken));
    headers.emplace_back("x-admin-token", std::string(kToken));
  }
  const std::optional<HttpResponse> answer =
      http_request("127.0.0.1", server.port(), "POST", "/shutdown", headers);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function has one to return. The exit is awaited even when the request failed.
  EXPECT_TRUE(answer && answer->status == 200);
  return server.wait_exit();
}

// ---- Command line and start-up ----

TEST(CommandLineTest, VersionAndHelpAreAnsweredBeforeTheTokenCheckAndTouchNothing) {
  // An absent token leaves VELK_INTERNAL_TOKEN unset. The cases with a malformed token would end
  // with exit code 1 if the token were checked before the flags.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> token;
    std::string_view out;
  };
  // The version wins over the help in either order, and a flag counts at any position, even after
  // an argument that means nothing.
  const std::vector<Case> cases = {
      {{"--version"}, std::nullopt, kVersionLine},
      {{"-V"}, std::nullopt, kVersionLine},
      {{"-h", "-V"}, std::nullopt, kVersionLine},
      {{"--help", "--version"}, std::nullopt, kVersionLine},
      {{"--help"}, std::nullopt, kHelpText},
      {{"--help", "more", "args"}, std::nullopt, kHelpText},
      {{"x", "-h"}, std::nullopt, kHelpText},
      {{"--version"}, "not-a-token", kVersionLine},
      {{"-h"}, "not-a-token", kHelpText},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name + (c.token ? "(bad token)" : ""));
    ServerProcess server({.args = c.args, .env = {{"VELK_INTERNAL_TOKEN", c.token}}});
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(server.stdout_text(), c.out);
    // The start-up banner begins with this text; without it, and without a data directory, the
    // process ended before the start-up proper.
    EXPECT_EQ(server.stderr_text().find("Velk Core v"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(server.data_dir()));
  }
}

// The first two arguments differ from real flags only in case, and the third looks like a port
// option. None of them may print the version, stop the start or be reported on stdout, which stays
// empty because the log goes to stderr.
TEST(CommandLineTest, OtherArgumentsAreIgnoredAndTheServerStarts) {
  ServerProcess server({.args = {"-v", "--Version", "--port=1", "serve"}});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::optional<HttpResponse> health =
      http_request("127.0.0.1", server.port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, kHealthBody);
  EXPECT_EQ(health->header("content-type"), "application/json");
  EXPECT_EQ(shutdown_server(server), 0);
  EXPECT_EQ(server.stdout_text(), "");
}

TEST(StartupTest, InvalidTokenAbortsWithExitCodeOneBeforeTouchingTheDisk) {
  // Each token breaks one rule: three hex digits are too few, 65 are one too many, and 64 times g
  // has the right length, so only the alphabet rule can refuse it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "Startup aborted: VELK_INTERNAL_TOKEN must be 64 hex chars (32 bytes), got 3"},
      {std::string(kToken) + "0",
       "Startup aborted: VELK_INTERNAL_TOKEN must be 64 hex chars (32 bytes), got 65"},
      {std::string(64, 'g'), "Startup aborted: VELK_INTERNAL_TOKEN must be hex-encoded (0-9, a-f)"},
  };
  for (const auto& [token, line] : cases) {
    SCOPED_TRACE(line);
    ServerProcess server({.env = {{"VELK_INTERNAL_TOKEN", token}}});
    EXPECT_EQ(server.wait_exit(), 1);
    const std::vector<std::string> messages = server.log_messages();
    EXPECT_GE(message_index(messages, line), 0) << server.stderr_text();
    EXPECT_EQ(server.stderr_text().find("Velk Core v"), std::string::npos);
    // The refusal may tell the length of the token but not its text. For "abc" this means that
    // those three letters may not occur in a row anywhere on stderr.
    EXPECT_EQ(server.stderr_text().find(token), std::string::npos) << "token echoed";
    EXPECT_FALSE(stdfs::exists(server.data_dir()));
  }
}

TEST(StartupTest, StartUpLinesNameTheAddressTheDataDirectoryAndTheTokenState) {
  {
    ServerProcess server;
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    // Stopping the server before the log is read means that the process has written its last line
    // by then.
    EXPECT_EQ(shutdown_server(server), 0);
    const std::vector<std::string> messages = server.log_messages();
    // The configured address: VELK_PORT=0 leaves the port to the system.
    const int start = message_index(messages, "Velk Core v2.5.49 on 127.0.0.1:0");
    // These two checks are ASSERTs because the next lines index the vector at start + 1 and start
    // + 2; going on with -1 or too short a log would read outside it.
    ASSERT_GE(start, 0) << server.stderr_text();
    ASSERT_LT(start + 2, static_cast<int>(messages.size()));
    EXPECT_EQ(messages[start + 1], "Data: " + server.data_dir().string());
    EXPECT_EQ(messages[start + 2],
              "Internal token auth: disabled (set VELK_INTERNAL_TOKEN to enable)");
    EXPECT_EQ(message_index(messages, "Listening on "), -1) << "loopback needs no warning";
  }
  {
    ServerProcess server({.env = {{"VELK_INTERNAL_TOKEN", std::string(kToken)}}});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    // With a token configured, the shutdown needs the credentials too, hence the second argument.
    EXPECT_EQ(shutdown_server(server, true), 0);
    EXPECT_GE(message_index(server.log_messages(), "Internal token auth: enabled"), 0);
    EXPECT_EQ(server.stderr_text().find(kToken), std::string::npos) << "token logged";
  }
  {
    // An empty data directory is the working directory, logged as nothing.
    TempDir cwd;
    // The working directory is a temporary one, since the server's data lands there when the
    // configured directory is empty.
    ServerProcess server({.env = {{"VELK_BASE_DIR", ""}}, .cwd = cwd.path()});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    EXPECT_EQ(shutdown_server(server), 0);
    const std::vector<std::string> messages = server.log_messages();
    // Looks for the whole message. A prefix search would also accept "Data: " followed by some
    // path.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Data: "), messages.end());
  }
}

TEST(StartupTest, PortRulesTakeThePortOrFallBackToTheDefault) {
  // A plus sign and leading zeros are part of an accepted number: for port 40123 the values are
  // "+40123", "040123" and "0040123", each read as decimal 40123.
  for (const std::string prefix : {"+", "0", "00"}) {
    SCOPED_TRACE(prefix);
    const ReservedPort reserved;
    ASSERT_NE(reserved.port(), 0);
    const std::uint16_t port = reserved.port();
    ServerProcess server({.env = {{"VELK_PORT", prefix + std::to_string(port)}}});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    // The request goes to the reserved number itself, not to the port the server reports, so an
    // answer proves that the setting was read as exactly this port.
    const std::optional<HttpResponse> health = http_request("127.0.0.1", port, "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_GE(message_index(server.log_messages(),
                            "Velk Core v2.5.49 on 127.0.0.1:" + std::to_string(port)),
              0);
    const std::optional<HttpResponse> stop = http_request("127.0.0.1", port, "POST", "/shutdown");
    EXPECT_TRUE(stop && stop->status == 200);
    EXPECT_EQ(server.wait_exit(), 0);
  }
  // The default port is only read off the start-up line: an address of a documentation network
  // is not local, so the server never holds 18791 on this machine.
  const std::vector<std::optional<std::string>> fallbacks = {
      std::nullopt, "", "65536", "-1", " 8080", "8080 ", "0x50", "+", "99999999999999999999"};
  // The values fail in different ways: unset, empty, one above the highest port 65535, negative,
  // blanks that are not trimmed, a hexadecimal form, a sign without digits, and a number too large
  // for 64 bits. Each has to end at the default port instead of stopping the server.
  for (const std::optional<std::string>& value : fallbacks) {
    SCOPED_TRACE(value ? "'" + *value + "'" : "(unset)");
    ServerProcess server({.env = {{"VELK_PORT", value}, {"VELK_HOST", "192.0.2.1"}}});
    EXPECT_TRUE(server.wait_for_log("Velk Core v2.5.49 on 192.0.2.1:18791"))
        << server.stderr_text();
  }
}

TEST(StartupTest, ListenAddressMustBeAnAddressLiteral) {
  for (const std::string host : {"localhost", "::1", "", "127.0.0.01", "[::1"}) {
    SCOPED_TRACE("'" + host + "'");
    ServerProcess server({.env = {{"VELK_HOST", host}}});
    EXPECT_EQ(server.wait_exit(), 1);
    // The message repeats the host as it was given, followed by the configured port 0: "::1"
    // appears as "::1:0", and the empty host as just ":0".
    EXPECT_GE(message_index(server.log_messages(),
                            "Startup aborted: invalid listen address " + host + ":0"),
              0)
        << server.stderr_text();
  }
}

TEST(StartupTest, Ipv6LoopbackInBracketsIsServed) {
  // Binding a throwaway socket to the IPv6 loopback finds out whether the machine has one. The
  // port stays zero, so the system picks a free one and a busy port cannot be mistaken for missing
  // IPv6.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ipv6 =
      probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Closed before the skip below, so that both outcomes release the socket.
  if (probe >= 0) ::close(probe);
  if (!ipv6) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  ServerProcess server({.env = {{"VELK_HOST", "[::1]"}}});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  EXPECT_GE(message_index(server.log_messages(), "Velk Core v2.5.49 on [::1]:0"), 0);
  const std::optional<HttpResponse> health = http_request("::1", server.port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const std::optional<HttpResponse> stop = http_request("::1", server.port(), "POST", "/shutdown");
  EXPECT_TRUE(stop && stop->status == 200);
  EXPECT_EQ(server.wait_exit(), 0);
}

TEST(StartupTest, OccupiedPortEndsWithExitCodeOneNamingTheAddress) {
  // The test occupies a port first. Binding with port zero lets the system choose a free one, and
  // getsockname then reads back which it was, so it has to come after the bind.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  ServerProcess server({.env = {{"VELK_PORT", port}}});
  // The holder stays open until the server has exited. Closed earlier, it would free the port and
  // the server might start after all.
  EXPECT_EQ(server.wait_exit(), 1);
  ::close(holder);
  const std::vector<std::string> messages = server.log_messages();
  EXPECT_GE(message_index(messages, "Server failed: error binding to 127.0.0.1:" + port +
                                        ": Address already in use"),
            0)
      << server.stderr_text();
  // A server that never got its port must not report an orderly end.
  EXPECT_EQ(message_index(messages, "[server] Shutdown complete"), -1);
}

// ---- Gates ----

// agents.json of a core that enforces agent keys, with one active read key.
void write_enforcing_store(const stdfs::path& data_dir, const std::string& core_id,
                           const std::string& secret) {
  // The file has to be in place before the server starts. It holds only the SHA-256 of the key, in
  // hexadecimal, while a request presents the key itself as a bearer credential.
  const stdfs::path dir = data_dir / "tenants" / core_id;
  stdfs::create_directories(dir);
  std::ofstream(dir / "agents.json")
      << R"({"enforcement_active": true, "bindings": [{"key_id": "ak-0000000000000001", )"
      << R"("agent_id": "reader", "key_hash": ")" << crypto::sha256_hex(secret)
      << R"(", "name": "reader", "permissions": ["read"], "status": "active", )"
      << R"("created_at": "2026-01-01T00:00:00+00:00"}]})";
}

// Each case passes the gates before the one it names and is stopped there, so the status and the
// exact body tell which gate decided. The order shown is internal token, API key, then owner check
// for owner routes, or core id and agent key for the others; routing comes last.
TEST(GateTest, TokenOwnerApiKeyCoreIdAndAgentKeysDecideInTheirOrder) {
  TempDir dir;
  const stdfs::path data = dir.path() / "data";
  write_enforcing_store(data, "guarded", "agent-secret");
  ServerProcess server({.env = {{"VELK_INTERNAL_TOKEN", std::string(kToken)},
                                {"VELK_API_KEY_REQUIRED", "1"},
                                {"VELK_API_KEYS", "alpha, beta"},
                                {"VELK_BASE_DIR", data.string()}}});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();

  const std::string token(kToken);
  // The second key of the list "alpha, beta" is used, which also shows that the blank after the
  // comma is not part of the key.
  const HeaderList pass = {{"x-velk-internal-token", token}, {"x-api-key", "beta"}};
  // Returns a new list on every call: `pass` is captured by reference but copied before the extra
  // headers are added, so the cases do not influence each other.
  const auto with = [&pass](HeaderList more) {
    HeaderList all = pass;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The target is a route that does not exist. A 404 with this body is therefore the sign that a
  // request got through every gate, without depending on what a real route would answer.
  const std::string unknown_stats =
      R"({"error":"NOT_FOUND","message":"Unknown route: GET /stats/unknown"})";
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    HeaderList headers;
    int status;
    std::string body;
  };
  // Some rows are near misses: "bet" is only the beginning of a listed key, and "bearer" differs
  // from the accepted scheme in case. One row has both a bad core id and a bad agent key, and its
  // 400 shows that the id is judged first. In the query, "..%2Fetc" is decoded before the check,
  // as the "../etc" in its answer shows.
  const std::vector<Case> cases = {
      {"health without token", "GET", "/health", {}, 401, R"({"error":"UNAUTHORIZED"})"},
      {"health with token, no API key",
       "GET",
       "/health",
       {{"x-velk-internal-token", token}},
       200,
       std::string(kHealthBody)},
      {"wrong token",
       "GET",
       "/stats/unknown",
       {{"x-velk-internal-token", token.substr(0, 63) + "0"}},
       401,
       R"({"error":"UNAUTHORIZED"})"},
      {"no API key",
       "GET",
       "/stats/unknown",
       {{"x-velk-internal-token", token}},
       401,
       R"({"error":"UNAUTHORIZED","message":"Invalid or missing API key"})"},
      {"API key not listed",
       "GET",
       "/stats/unknown",
       {{"x-velk-internal-token", token}, {"x-api-key", "bet"}},
       401,
       R"({"error":"UNAUTHORIZED","message":"Invalid or missing API key"})"},
      {"owner needs the API key too",
       "GET",
       "/admin/runtime",
       {{"x-velk-internal-token", token}, {"x-admin-token", token}},
       401,
       R"({"error":"UNAUTHORIZED","message":"Invalid or missing API key"})"},
      {"all gates passed", "GET", "/stats/unknown", pass, 404, unknown_stats},
      {"admin, not owner", "GET", "/admin/runtime", pass, 401,
       R"({"error":"PERMISSION_DENIED","hint":"owner administration requires X-Admin-Token"})"},
      {"admin, owner by header", "GET", "/admin/no-such-route", with({{"x-admin-token", token}}),
       404, R"({"error":"Unknown admin route"})"},
      {"admin, owner by bearer", "GET", "/admin/tenants",
       with({{"authorization", "Bearer " + token}}), 200, R"({"count":1,"tenants":["guarded"]})"},
      {"admin, lower-case bearer", "GET", "/admin/runtime",
       with({{"authorization", "bearer " + token}}), 401,
       R"({"error":"PERMISSION_DENIED","hint":"owner administration requires X-Admin-Token"})"},
      {"shutdown, not owner", "POST", "/shutdown", pass, 403,
       R"({"error":"PERMISSION_DENIED","hint":"shutdown is an owner operation","reason":"owner_only"})"},
      {"empty core id", "GET", "/stats/unknown", with({{"x-tenant-id", ""}}), 400,
       R"({"error":"Tenant ID required"})"},
      {"invalid core id before the key", "GET", "/stats/unknown",
       with({{"x-tenant-id", "Bad"}, {"authorization", "Bearer nope"}}), 400,
       R"({"error":"Invalid tenant ID: Bad. Must match /^[a-z0-9][0-9a-z_]{4,32}$/"})"},
      {"invalid core id in the query", "GET", "/stats/unknown?tenant=..%2Fetc", pass, 400,
       R"({"error":"Invalid tenant ID: ../etc. Must match /^[a-z0-9][0-9a-z_]{4,32}$/"})"},
      {"enforcing core, no key", "GET", "/stats/unknown", with({{"x-tenant-id", "guarded"}}), 401,
       R"x({"error":"PERMISSION_DENIED","hint":"agent key required for this core (enforcement active)"})x"},
      {"enforcing core, unknown key", "GET", "/stats/unknown?tenant=guarded",
       with({{"authorization", "Bearer nope"}}), 401,
       R"({"error":"PERMISSION_DENIED","hint":"invalid, paused or revoked agent key for this core"})"},
      {"enforcing core, valid key", "GET", "/stats/unknown",
       with({{"x-tenant-id", "guarded"}, {"authorization", "Bearer agent-secret"}}), 404,
       unknown_stats},
      {"core without enforcement, any key", "GET", "/stats/unknown",
       with({{"x-tenant-id", "open_core"}, {"authorization", "Bearer nope"}}), 404, unknown_stats},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<HttpResponse> answer =
        http_request("127.0.0.1", server.port(), c.method, c.target, c.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
  // The owner's shutdown needs an API key as well, and this one uses the first key of the list,
  // which no case above has tried.
  EXPECT_EQ(shutdown_server(server, true, {{"x-api-key", "alpha"}}), 0);
  const std::string log = server.stderr_text();
  // "Bearer" is no secret itself, but finding it in the log would mean that an Authorization
  // header was written there whole.
  for (const std::string& secret :
       {token, std::string("agent-secret"), std::string("beta"), std::string("Bearer")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "log carries " << secret;
  }
}

// No token is configured, so the bearer value sent here is arbitrary and still opens an owner
// route. The empty list follows from the fresh data directory: no core exists yet.
TEST(GateTest, WithoutATokenEveryLoopbackCallerIsTheOwner) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::optional<HttpResponse> admin = http_request(
      "127.0.0.1", server.port(), "GET", "/admin/tenants", {{"authorization", "Bearer anything"}});
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, 200);
  EXPECT_EQ(admin->body, R"({"count":0,"tenants":[]})");
  EXPECT_EQ(shutdown_server(server), 0);
}

// The first of the write routes that reads a JSON body (a malformed body is answered 400
// INVALID_JSON there), or the empty text while none exists.
std::string find_json_route(std::uint16_t port) {
  // The order decides which route the callers get: /message is preferred. The probe's body is 6
  // bytes long, which keeps it below the 16-byte limit that one of the callers sets. Both the
  // status and the error name are checked, since a route may answer 400 for other reasons.
  for (const std::string candidate : {"/message", "/session/start", "/checkpoint", "/init"}) {
    const std::optional<HttpResponse> probe =
        http_request("127.0.0.1", port, "POST", candidate, {}, "{\"a\":}");
    if (probe && probe->status == 400 && probe->body.find("INVALID_JSON") != std::string::npos) {
      return candidate;
    }
  }
  return {};
}

// A request that the server is in the middle of: its head announced a body and asked for
// "100 Continue", and the server has answered that, so the router is reading the body.
class RequestInProgress {
 public:
  // Sends only the head. Its Content-Length announces a body that the server then waits for, until
  // finish() delivers it; in between, the test can act on a server that has a request open. Check
  // started() before relying on that.
  RequestInProgress(std::uint16_t port, const std::string& route, std::string body)
      : connection_("127.0.0.1", port), body_(std::move(body)) {
    // The length comes from the member, not from the parameter, which has already been moved from.
    const std::string head = "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\nExpect: 100-continue\r\n\r\n";
    if (!connection_.send(head)) return;
    const std::optional<HttpResponse> interim = connection_.read_response(true);
    // Stays false when sending fails, when no answer comes, and when the server replies with a
    // final status at once instead of 100.
    started_ = interim && interim->status == 100;
  }
  [[nodiscard]] bool started() const { return started_; }
  // Sends the body and reads the final answer.
  std::optional<HttpResponse> finish() {
    // To be called once: the announced length covers a single body, and further bytes would no
    // longer belong to this request.
    if (!connection_.send(body_)) return std::nullopt;
    return connection_.read_response();
  }

 private:
  HttpConnection connection_;
  std::string body_;
  bool started_ = false;
};

// ---- Routing answers and the connection ----

TEST(RoutingTest, UnknownRoutesNameMethodAndPathAndTheConnectionStaysUsable) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  HttpConnection connection("127.0.0.1", server.port());
  ASSERT_TRUE(connection.connected());
  // Paths are compared literally: a trailing slash, another case or an escaped letter makes a
  // different route, although %73 stands for s. A known path with the wrong method is an unknown
  // route too, not a 405.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/stats/"},  {"GET", "/Stats"}, {"GET", "/%73tats"},     {"POST", "/health"},
      {"GET", "/health/"}, {"GET", "/admin"}, {"DELETE", "/shutdown"}, {"PATCH", "/stats"}};
  for (const auto& [method, path] : cases) {
    SCOPED_TRACE(method + " " + path);
    // The query is sent along but must not show up in the answer, which names the path alone, and
    // names it undecoded.
    const std::optional<HttpResponse> answer = connection.request(method, path + "?q=1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body,
              R"({"error":"NOT_FOUND","message":"Unknown route: )" + method + " " + path + R"("})");
    EXPECT_NE(answer->header("connection"), "close");
  }
  // HEAD is not served as a GET without a body: /health knows only GET. The request after it uses
  // the same connection, so leftover bytes from this answer would spoil it.
  const std::optional<HttpResponse> head = connection.request("HEAD", "/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  const std::optional<HttpResponse> health = connection.request("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(shutdown_server(server), 0);
}

// The router's failures are answered by their first bytes. Runs against the first route that
// reads a JSON body; skipped while there is none.
TEST(RoutingTest, BodyFailuresAreAnsweredWithTheirExactTexts) {
  // The tiny limit lets a short body exceed it, while the malformed body, 6 bytes long, still
  // reaches the JSON parser.
  ServerProcess server({.env = {{"VELK_MAX_BODY_SIZE", "16"}}});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::string route = find_json_route(server.port());
  if (route.empty()) {
    EXPECT_EQ(shutdown_server(server), 0);
    GTEST_SKIP() << "no route reads a JSON body yet";
  }
  SCOPED_TRACE("POST " + route);
  HttpConnection connection("127.0.0.1", server.port());
  const std::optional<HttpResponse> malformed = connection.request("POST", route, {}, "{\"a\":}");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
  const json::Value body = json::parse(malformed->body).value_or(json::Value());
  EXPECT_EQ(body.value("error", ""), "INVALID_JSON");
  // Only the beginning of the detail is fixed here; the rest describes the parse error. The size
  // check afterwards makes sure that the object has no third key.
  EXPECT_TRUE(body.value("detail", "").starts_with("parse body: ")) << malformed->body;
  EXPECT_EQ(body.size(), 2u);
  const std::optional<HttpResponse> still_open = connection.request("GET", "/health");
  ASSERT_TRUE(still_open) << "the connection closed after a 400";
  EXPECT_EQ(still_open->status, 200);

  // This body is valid JSON of 18 bytes, so nothing but its size can be refused: 18 is more than
  // 16, and both numbers appear in the answer.
  const std::optional<HttpResponse> too_large =
      http_request("127.0.0.1", server.port(), "POST", route, {}, R"({"sessionId":"x1"})");
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  EXPECT_EQ(too_large->body, R"({"error":"Body too large: 18 bytes > 16 bytes"})");
  EXPECT_EQ(shutdown_server(server), 0);
}

// ---- Shutdown ----

TEST(ShutdownTest, RequestInProgressCompletesIdleConnectionsCloseAndTheProcessExitsZero) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::uint16_t port = server.port();
  const std::string route = find_json_route(port);
  if (route.empty()) {
    EXPECT_EQ(shutdown_server(server), 0);
    GTEST_SKIP() << "no route reads a request body yet, so no request can be held in progress";
  }

  // With the session routes present the held request is a real write, so that the flush has a
  // write-ahead log to clear.
  (void)http_request("127.0.0.1", port, "POST", "/session/start", {}, R"({"sessionId":"e2e-s1"})");
  // Opened before the shutdown and kept waiting for its body, this request is what the server has
  // to drain. Nothing below may finish it until the checks on the draining server are done.
  RequestInProgress busy(port, route, R"({"sessionId":"e2e-s1","type":"user","content":"hi"})");
  ASSERT_TRUE(busy.started());
  HttpConnection idle("127.0.0.1", port);
  // A completed exchange proves that the server has accepted this connection. A connection that
  // had only been opened might still be queued, and its closing would say nothing about idle ones.
  const std::optional<HttpResponse> first = idle.request("GET", "/health");
  ASSERT_TRUE(first && first->status == 200);

  const std::optional<HttpResponse> stop = http_request("127.0.0.1", port, "POST", "/shutdown");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(stop->body, R"({"status":"shutting down"})");
  ASSERT_TRUE(server.wait_for_log("[server] Graceful shutdown initiated"));
  EXPECT_TRUE(idle.closed_by_peer());
  // Either outcome is fine: the connection is refused, or it opens and gets no answer. Only an
  // answered request fails the test.
  HttpConnection late("127.0.0.1", port);
  EXPECT_FALSE(late.connected() && late.request("GET", "/health").has_value())
      << "a new connection was served after the shutdown";
  // A wait of zero seconds only asks whether the process has ended; no exit code means that it is
  // still running.
  EXPECT_EQ(server.wait_exit(std::chrono::seconds(0)), std::nullopt)
      << "the server ended before the request in progress";

  const std::optional<HttpResponse> finished = busy.finish();
  ASSERT_TRUE(finished) << "the request in progress got no answer";
  // The exact status depends on the route that was found, so the test asks only that the request
  // did not fail on the server's side.
  EXPECT_LT(finished->status, 500) << finished->body;
  EXPECT_EQ(finished->header("connection"), "close");
  EXPECT_EQ(server.wait_exit(), 0) << server.stderr_text();

  const std::vector<std::string> messages = server.log_messages();
  const int graceful = message_index(messages, "[server] Graceful shutdown initiated");
  const int flushed = message_index(messages, "[bg] Shutdown flush complete");
  const int complete = message_index(messages, "[server] Shutdown complete");
  EXPECT_GE(graceful, 0);
  // The order matters: the flush runs after the draining has begun and before the server reports
  // its end. A missing line has index -1 and breaks one of these comparisons.
  EXPECT_LT(graceful, flushed);
  EXPECT_LT(flushed, complete);
  EXPECT_EQ(wal_files(server.data_dir()), std::vector<std::string>{});
}

TEST(ShutdownTest, InterruptAndTerminationStopCleanly) {
  // Both signals have to produce the same lines, so the text with Ctrl+C is expected after SIGTERM
  // as well. Each signal gets a server of its own, because the first one ends it.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    ServerProcess server;
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    server.send_signal(signal);
    EXPECT_EQ(server.wait_exit(), 0) << server.stderr_text();
    const std::vector<std::string> messages = server.log_messages();
    const int interrupted =
        message_index(messages, "[signal] Ctrl+C — graceful shutdown initiated");
    const int graceful = message_index(messages, "[server] Graceful shutdown initiated");
    const int complete = message_index(messages, "[server] Shutdown complete");
    EXPECT_GE(interrupted, 0);
    EXPECT_LT(interrupted, graceful);
    EXPECT_LT(graceful, complete);
    EXPECT_EQ(server.stdout_text(), "");
  }
}

TEST(ShutdownTest, InterruptAfterShutdownRequestChangesNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::string route = find_json_route(server.port());
  if (route.empty()) {
    EXPECT_EQ(shutdown_server(server), 0);
    GTEST_SKIP() << "no route reads a request body yet, so no request can be held in progress";
  }
  // The request in progress keeps the server draining while the signal comes.
  RequestInProgress busy(server.port(), route, "{}");
  ASSERT_TRUE(busy.started());
  const std::optional<HttpResponse> stop =
      http_request("127.0.0.1", server.port(), "POST", "/shutdown");
  ASSERT_TRUE(stop && stop->status == 200);
  // Without this wait the signal could arrive before the shutdown request has taken effect, and
  // the test would check a different order of events.
  ASSERT_TRUE(server.wait_for_log("[server] Graceful shutdown initiated"));
  server.send_signal(SIGINT);
  ASSERT_TRUE(server.wait_for_log("[signal] Ctrl+C — graceful shutdown initiated"))
      << server.stderr_text();
  // The signal during the draining must not cut it short: the process is still there, waiting for
  // the open request.
  EXPECT_EQ(server.wait_exit(std::chrono::seconds(0)), std::nullopt);
  const std::optional<HttpResponse> finished = busy.finish();
  ASSERT_TRUE(finished);
  EXPECT_LT(finished->status, 500) << finished->body;
  EXPECT_EQ(server.wait_exit(), 0) << server.stderr_text();
}

// ---- Protected mode, seen from another host ----

// A network namespace joined to this one by a veth pair: 10.231.N.1 here, 10.231.N.2 there.
class PeerNamespace {
 public:
  PeerNamespace() {
    const int n = static_cast<int>(::getpid() % 250) + 1;
    name_ = "velk-e2e-" + std::to_string(::getpid());
    // Linux limits interface names to 15 characters, so the prefix is kept short: two letters, the
    // process id and one letter for the end of the pair.
    host_if_ = "vk" + std::to_string(::getpid()) + "h";
    peer_if_ = "vk" + std::to_string(::getpid()) + "p";
    host_ip_ = "10.231." + std::to_string(n) + ".1";
    peer_ip_ = "10.231." + std::to_string(n) + ".2";
    // The order is binding. The namespace must exist before an interface can move into it, and the
    // peer gets its address only after the move, because changing the namespace clears an
    // interface's addresses. The /30 networks have just two usable addresses, one for each end.
    const std::vector<std::string> steps = {
        "ip netns add " + name_,
        "ip link add " + host_if_ + " type veth peer name " + peer_if_,
        "ip link set " + peer_if_ + " netns " + name_,
        "ip addr add " + host_ip_ + "/30 dev " + host_if_,
        "ip link set " + host_if_ + " up",
        "ip netns exec " + name_ + " ip addr add " + peer_ip_ + "/30 dev " + peer_if_,
        "ip netns exec " + name_ + " ip link set " + peer_if_ + " up",
        "ip netns exec " + name_ + " ip link set lo up",
    };
    for (const std::string& step : steps) {
      // The first failing command ends the construction, and failure() names it for the skip
      // message. Returning normally instead of throwing means that the destructor still runs and
      // removes whatever had been set up.
      if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) {
        failure_ = step;
        return;
      }
    }
    ready_ = true;
  }
  // Deleting the namespace also takes away the interface inside it, and with it the other end of
  // the pair. The second command matters when the construction stopped before the move. Failures
  // are ignored, as either part may not exist.
  ~PeerNamespace() {
    (void)std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
    (void)std::system(("ip link del " + host_if_ + " >/dev/null 2>&1").c_str());
  }
  // A copy would delete the namespace and the interface while the other object still uses them.
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] const std::string& host_ip() const { return host_ip_; }

  // One request made from inside the namespace (a thread joins it, so only that thread's
  // sockets live there).
  std::optional<HttpResponse> request(std::uint16_t port, std::string_view target,
                                      const HeaderList& headers) const {
    std::optional<HttpResponse> answer;
    // setns changes the network namespace of the calling thread alone. A thread of its own can
    // simply end afterwards, while the test's thread stays where it can reach the server over
    // loopback.
    std::thread client([&] {
      // The ip tool keeps a file for every named namespace in this directory, and an open
      // descriptor of it is what setns takes.
      const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      // Once joined, the thread stays in the namespace without the descriptor, which can be closed
      // at once. If joining fails, no request is sent: it would come from this host and test the
      // wrong thing.
      const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (joined) answer = http_request(host_ip_, port, "GET", target, headers);
    });
    // The thread writes to `answer` by reference, so it has to be finished before the value is
    // returned. An empty result means that joining or the request failed.
    client.join();
    return answer;
  }

 private:
  std::string name_;
  std::string host_if_;
  std::string peer_if_;
  std::string host_ip_;
  std::string peer_ip_;
  std::string failure_;
  bool ready_ = false;
};

TEST(ProtectedModeTest, OtherHostsAreRefusedWithoutATokenAndServedWithOne) {
  PeerNamespace peer;
  // Building the namespace needs privileges that many machines do not grant, so a failure there
  // skips the test instead of failing it.
  if (!peer.ready()) {
    GTEST_SKIP() << "cannot build a network namespace with a veth pair here (needs root with "
                    "CAP_NET_ADMIN and the ip tool); failed at: "
                 << peer.failure();
  }
  {
    // Listening on all addresses makes the server reachable both through the veth pair and over
    // loopback, so one server can show both sides of the rule.
    ServerProcess server({.env = {{"VELK_HOST", "0.0.0.0"}}});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    EXPECT_GE(
        message_index(server.log_messages(), "Listening on 0.0.0.0:0 without VELK_INTERNAL_TOKEN"),
        0)
        << server.stderr_text();
    // Even /health, which needs no owner and no API key, is refused to another host.
    for (const std::string target : {"/health", "/admin/runtime", "/stats"}) {
      SCOPED_TRACE(target);
      const std::optional<HttpResponse> remote = peer.request(server.port(), target, {});
      ASSERT_TRUE(remote) << "no answer from " << peer.host_ip();
      EXPECT_EQ(remote->status, 401);
      const json::Value body = json::parse(remote->body).value_or(json::Value());
      EXPECT_EQ(body.value("error", ""), "UNAUTHORIZED");
      // Unlike the plain 401 for a missing token, this answer carries a hint that names the
      // variable to set.
      EXPECT_NE(body.value("hint", "").find("VELK_INTERNAL_TOKEN"), std::string::npos);
    }
    // The same server still serves loopback callers without credentials, and the shutdown below
    // relies on that as well.
    const std::optional<HttpResponse> local =
        http_request("127.0.0.1", server.port(), "GET", "/health");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, 200);
    EXPECT_EQ(shutdown_server(server), 0);
  }
  {
    ServerProcess server(
        {.env = {{"VELK_HOST", "0.0.0.0"}, {"VELK_INTERNAL_TOKEN", std::string(kToken)}}});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    // With a token set, listening on every address is no longer worth a warning.
    EXPECT_EQ(message_index(server.log_messages(), "Listening on "), -1);
    const std::optional<HttpResponse> with_token =
        peer.request(server.port(), "/health", {{"x-velk-internal-token", std::string(kToken)}});
    ASSERT_TRUE(with_token);
    EXPECT_EQ(with_token->status, 200);
    EXPECT_EQ(with_token->body, kHealthBody);
    // Now the token alone decides, not the caller's address: the other host gets the same short
    // body as a loopback caller without a token, with no hint.
    const std::optional<HttpResponse> without = peer.request(server.port(), "/health", {});
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 401);
    EXPECT_EQ(without->body, R"({"error":"UNAUTHORIZED"})");
    EXPECT_EQ(shutdown_server(server, true), 0);
  }
}

}  // namespace
}  // namespace velk::testing
