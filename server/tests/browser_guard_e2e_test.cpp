// End-to-end tests of the browser guard on the real velk-core binary: without an internal token,
// requests a web page can make without a preflight (simple cross-site writes, a rebound host
// name) are refused before any route, while callers without a browser are served; with a token
// every request answers as it did before.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
// Parentheses matter here: with braces the initializer_list constructor would win and give the two
// characters '@' (code 64) and 'e' instead of 64 times 'e'.
const std::string kToken(64, 'e');
constexpr const char* kEvil = "https://evil.example";

// Text that does not parse becomes a default value and reports no failure here, so callers must
// check the fields they expect.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

// One request as a page (or a program) would send it: method, target, headers, body.
struct Call {
  std::string name;
  std::string method;
  std::string target;
  HeaderList headers;
  // The default lets requests without a body leave it out of the braces.
  std::string body = {};
};

// Sends one call and returns its answer. A request that gets no answer is recorded as a failure
// under the call's name. EXPECT is used because ASSERT needs a void function, so an empty response
// is returned and the test goes on.
HttpResponse send(const ServerProcess& server, const Call& call, const HeaderList& extra = {}) {
  // A copy keeps the call unchanged, so the same call can be sent first without and then with the
  // owner's headers. The extra headers are appended and replace none of the call's own.
  HeaderList headers = call.headers;
  headers.insert(headers.end(), extra.begin(), extra.end());
  std::optional<HttpResponse> answer =
      http_request(kLoopback, server.port(), call.method, call.target, headers, call.body);
  EXPECT_TRUE(answer) << call.name;
  return answer.value_or(HttpResponse{});
}

// The port belongs to the running server, so Host values are built per server, for example
// "localhost:" followed by that port.
std::string host_with_port(std::string_view host, const ServerProcess& server) {
  return std::string(host) + ":" + std::to_string(server.port());
}

// This is JSON although the page requests label it as text or a form; the test with a token
// expects it to be accepted all the same.
const std::string kTurn = R"({"sessionId":"s1","type":"user","content":"a turn from a web page"})";
// An export document whose import replaces a core's whole history with one planted turn.
const std::string kPlantedHistory =
    R"({"messages":[{"sessionId":"p1","type":"user","content":"planted by a page",)"
    R"("timestamp":"2026-01-01T00:00:00+00:00"}],"state":{},"tenantId":"default",)"
    R"("version":"2.5.49-unified"})";

// The requests a page on another site can make without a preflight, each with the reason the
// guard names.
std::vector<std::pair<Call, std::string>> page_requests(const ServerProcess& server) {
  // The port is the server's real one, so only the name in Host is foreign.
  const std::string rebound = host_with_port("attacker.example", server);
  return {
      {{"cross-site text/plain write",
        "POST",
        "/message",
        {{"Origin", kEvil}, {"Content-Type", "text/plain"}},
        kTurn},
       "foreign_origin"},
      {{"cross-site form write",
        "POST",
        "/message",
        {{"Origin", kEvil}, {"Content-Type", "application/x-www-form-urlencoded"}},
        kTurn},
       "foreign_origin"},
      {{"cross-site multipart write",
        "POST",
        "/message",
        {{"Origin", kEvil}, {"Content-Type", "multipart/form-data; boundary=x"}},
        kTurn},
       "foreign_origin"},
      {{"opaque origin write",
        "POST",
        "/message",
        {{"Origin", "null"}, {"Content-Type", "text/plain"}},
        kTurn},
       "foreign_origin"},
      {{"cross-site fetch metadata",
        "POST",
        "/message",
        {{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "text/plain"}},
        kTurn},
       "cross_site_fetch"},
      {{"cross-site import",
        "POST",
        "/import?tenant=default",
        {{"Origin", kEvil}, {"Content-Type", "text/plain"}},
        kPlantedHistory},
       "foreign_origin"},
      {{"rebound export", "GET", "/export", {{"Host", rebound}}}, "foreign_host"},
      {{"rebound health", "GET", "/health", {{"Host", rebound}}}, "foreign_host"},
  };
}

// Requests of programs without a browser, and of a page served from this machine.
std::vector<Call> local_requests(const ServerProcess& server) {
  // In the dev server case Origin and Host differ in both name and port, yet 200 is expected: an
  // origin on this machine need not equal the Host.
  return {
      {"curl by address", "GET", "/export", {{"Host", host_with_port("127.0.0.1", server)}}},
      {"curl by name", "GET", "/export", {{"Host", host_with_port("localhost", server)}}},
      {"page on a local dev server",
       "GET",
       "/export",
       {{"Host", host_with_port("127.0.0.1", server)}, {"Origin", "http://localhost:5173"}}},
      {"same-origin fetch",
       "GET",
       "/health",
       {{"Host", host_with_port("localhost", server)}, {"Sec-Fetch-Site", "same-origin"}}},
  };
}

json::Value exported_messages(const ServerProcess& server, const HeaderList& headers = {}) {
  const HttpResponse answer = send(server, {"export", "GET", "/export", headers});
  EXPECT_EQ(answer.status, 200) << answer.body;
  return parse(answer.body)["messages"];
}

// Counts lines, not occurrences: a line that holds the part twice counts once. The cast turns the
// signed result of count_if into the unsigned type the checks compare with.
std::size_t lines_containing(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(part) != std::string::npos;
  }));
}

TEST(BrowserGuardE2eTest, WithoutATokenRequestsOfForeignPagesAreRefusedAndChangeNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  ASSERT_EQ(send(server, {"start", "POST", "/session/start", {}, R"({"sessionId":"s1"})"}).status,
            200);
  ASSERT_EQ(send(server, {"own turn",
                          "POST",
                          "/message",
                          {},
                          R"({"sessionId":"s1","type":"user","content":"the owner's turn"})"})
                .status,
            200);
  const json::Value before = exported_messages(server);
  // Exactly one turn proves the snapshot is real; two empty exports would also compare equal
  // below.
  ASSERT_EQ(before.size(), 1u);

  for (const auto& [call, reason] : page_requests(server)) {
    SCOPED_TRACE(call.name);
    const HttpResponse answer = send(server, call);
    EXPECT_EQ(answer.status, 403) << answer.body;
    const json::Value body = parse(answer.body);
    EXPECT_EQ(body.value("error", ""), "PERMISSION_DENIED") << answer.body;
    EXPECT_EQ(body.value("reason", ""), reason) << answer.body;
    EXPECT_NE(body.value("hint", "").find("VELK_INTERNAL_TOKEN"), std::string::npos);
  }
  // The whole value is compared, not its size: a served import would swap one turn for another and
  // leave the count at 1.
  EXPECT_EQ(exported_messages(server), before);

  // Kept out of page_requests because the test with a token serves that list, and a served
  // shutdown would stop the server midway.
  const Call shutdown{"cross-site shutdown", "POST", "/shutdown", {{"Origin", kEvil}}};
  EXPECT_EQ(send(server, shutdown).status, 403);
  // An answer here shows that the refused shutdown did not stop the server.
  EXPECT_EQ(send(server, {"health", "GET", "/health", {}}).status, 200);

  for (const Call& call : local_requests(server)) {
    SCOPED_TRACE(call.name);
    const HttpResponse answer = send(server, call);
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
}

TEST(BrowserGuardE2eTest, EachKindOfRefusalIsLoggedOnceAMinuteWithoutTheRequestsSecrets) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Call origin{"origin",
                    "GET",
                    "/health",
                    {{"Origin", kEvil}, {"x-velk-internal-token", "secret-of-the-page"}}};
  // The name is long enough to exceed the cap on what the log repeats.
  const Call host{"host", "GET", "/health", {{"Host", std::string(300, 'h') + ".example"}}};
  // The value same-site is refused as well, under the same reason as cross-site.
  const Call fetch{"fetch", "GET", "/health", {{"Sec-Fetch-Site", "same-site"}}};
  // Five refusals of three kinds must give three lines, provided they all fall within the same
  // minute. The fetch call comes last because its line is the one waited for below.
  for (const Call& call : {origin, origin, host, host, fetch}) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(send(server, call).status, 403);
  }
  // Lines are written in order, so once the last kind's line is there the others are too.
  ASSERT_TRUE(server.wait_for_log("cross_site_fetch")) << server.stderr_text();
  const std::vector<std::string> lines = server.log_messages();
  EXPECT_EQ(lines_containing(lines, "foreign_origin"), 1u) << server.stderr_text();
  EXPECT_EQ(lines_containing(lines, "foreign_host"), 1u) << server.stderr_text();
  EXPECT_EQ(lines_containing(lines, "cross_site_fetch"), 1u) << server.stderr_text();
  // The log names the refused origin, and the repeated call adds no second line with it.
  EXPECT_EQ(lines_containing(lines, "evil.example"), 1u) << server.stderr_text();
  EXPECT_EQ(lines_containing(lines, "secret-of-the-page"), 0u);
  // This shows only that the full run of 300 characters is cut, not at what length.
  EXPECT_EQ(lines_containing(lines, std::string(300, 'h')), 0u) << "the named host is capped";
}

TEST(BrowserGuardE2eTest, WithATokenEveryRequestAnswersAsBeforeWhateverItsOriginOrHost) {
  ServerProcess server({.env = {{"VELK_INTERNAL_TOKEN", kToken}}});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // One list carries the token under both header names, so it serves for all the owner's requests
  // in this test.
  const HeaderList owner = {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken}};
  ASSERT_EQ(
      send(server, {"start", "POST", "/session/start", {}, R"({"sessionId":"s1"})"}, owner).status,
      200);

  std::vector<Call> calls;
  for (const auto& [call, reason] : page_requests(server)) calls.push_back(call);
  for (const Call& call : local_requests(server)) calls.push_back(call);
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    // The call goes first without the token. The exact 401 body, with no reason or hint, shows
    // that the token check answered and not the browser guard, which would give 403.
    const HttpResponse refused = send(server, call);
    EXPECT_EQ(refused.status, 401) << refused.body;
    EXPECT_EQ(refused.body, R"({"error":"UNAUTHORIZED"})");
    const HttpResponse served = send(server, call, owner);
    EXPECT_EQ(served.status, 200) << served.body;
  }
  // The cross-site writes were served, and the cross-site import then replaced them.
  const json::Value history = exported_messages(server, owner);
  // Five turns were written before the import, so a single one left shows that it replaced the
  // history and did not add to it.
  ASSERT_EQ(history.size(), 1u) << history;
  EXPECT_EQ(history[0].value("content", ""), "planted by a page");

  const Call shutdown{"cross-site shutdown", "POST", "/shutdown", {{"Origin", kEvil}}};
  // The refused attempt must come first, since the served one ends the process; the exit code 0
  // then confirms an orderly stop.
  EXPECT_EQ(send(server, shutdown).status, 401);
  EXPECT_EQ(send(server, shutdown, owner).status, 200);
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
}  // namespace velk::testing
