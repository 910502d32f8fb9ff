/*
 * Drives the HTTP router's gates and routes and checks which status, body or failure comes out.
 * The first group of tests calls the gate decisions as plain functions with hand-made settings and
 * headers; the second sends whole requests through a real application state in a temporary
 * directory. There a RequestShape becomes a Request, runs through the router on a fresh runtime
 * and comes back as a flat Answer. The test routes mostly answer through an echo handler, so a 200
 * body shows the principal, core id and item id the router settled on. Settings come from
 * environment variables that tests change between requests, so the order of statements inside a
 * test matters.
 */
#include "http/router/router.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "access/agent_store.hpp"
#include "app/app_state.hpp"
#include "base/testing.hpp"
#include "crypto/sha256.hpp"
#include "http/message/response.hpp"
#include "http/router/server.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "tenant/core.hpp"

namespace velk::http::router {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using message::Headers;
using message::Request;
using message::Response;

// One value plays several roles: the internal token, the admin header and the owner's bearer
// secret. What a caller may do therefore depends on the header that carries it, not on the value.
constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using test_support::TempDir;

using test_support::ScopedEnv;

// Runs `task` to its end on a fresh runtime.
template <class T>
T run_task(asio::awaitable<T> task) {
  return rt::testing::run(std::move(task), 2, 2);
}

// Holds one of two outcomes. A routed request fills status and body; a router failure fills only
// `failure` and leaves status at 0, so a test that expects an HTTP status fails visibly when the
// router returned an error instead.
struct Answer {
  int status = 0;
  std::string body = {};
  std::string failure = {};  // the router failure text, when there was one

  // Text that does not parse becomes a null value instead of an error, so the field comparison in
  // the test is what reports the problem.
  [[nodiscard]] json::Value json() const { return json::parse(body).value_or(json::Value()); }
};

// Flattens the two-sided Result, so that tests can compare plain fields without first asking which
// side is set.
Answer to_answer(Result<Response> routed) {
  if (!routed) return Answer{.failure = routed.error().text};
  return Answer{.status = routed->status, .body = routed->body};
}

// The owner is tested first, then an agent binding; what is neither counts as anonymous. The
// "agent:" prefix keeps an agent whose id is "owner" or "anonymous" distinct from those two
// principals.
std::string principal_name(const access::Principal& principal) {
  if (principal.is_owner()) return "owner";
  if (const access::AgentBinding* agent = principal.agent()) return "agent:" + agent->agent_id;
  return "anonymous";
}

// Answers with what the route received.
asio::awaitable<Result<Response>> echo(RouteInput input) {
  // The answer exposes what the gates derived from the request, which is how tests observe a
  // decision that a status of 200 alone would not show.
  json::Value body = json::Value::object();
  body["principal"] = principal_name(input.principal);
  body["core"] = input.core_id;
  body["item"] = input.item_id;
  body["body"] = input.body.get();
  co_return message::json_response(200, body);
}

// Fails through the error side of Result rather than with an HTTP status, to show that a handler's
// error text reaches the router's caller unchanged.
asio::awaitable<Result<Response>> failing(RouteInput) { co_return fail("load_core x: broken"); }

// The echo routes first, so that a real route of the same method and path never answers instead.
std::vector<Route> test_routes() {
  std::vector<Route> table;
  // Reads its session from the query string, so `/read?sessionId=any` names session "any", and a
  // request without that parameter is checked against an empty session id.
  table.push_back(Route{.method = "GET",
                        .path = "/read",
                        .check = Check::kPermission,
                        .permission = "read",
                        .session = SessionFrom::kQuery,
                        .handler = &echo});
  // Combines the steps that a write passes: a JSON body, a permission, a session taken from that
  // body, disk admission and a latency sample. Tests on the order of those steps use this route.
  table.push_back(Route{.method = "POST",
                        .path = "/write",
                        .body = BodyKind::kJson,
                        .check = Check::kPermission,
                        .permission = "write",
                        .session = SessionFrom::kBody,
                        .disk_admission = true,
                        .sample = LatencySample::kWrite,
                        .handler = &echo});
  // A core-wide check has no session to compare, so a key that is limited to certain sessions is
  // refused here even though it holds the read permission.
  table.push_back(Route{.method = "GET",
                        .path = "/stats",
                        .check = Check::kCorewide,
                        .permission = "read",
                        .handler = &echo});
  // The hint is copied into the refusal body, where a test compares it word for word.
  table.push_back(Route{.method = "POST",
                        .path = "/prune",
                        .check = Check::kOwnerOnly,
                        .owner_hint = "prune is an owner operation",
                        .handler = &echo});
  table.push_back(Route{.method = "GET", .path = "/fail", .handler = &failing});
  // routes() is called once for the begin and once for the end, so it has to return a reference or
  // a view of one lasting table; a vector returned by value would give iterators of two different
  // objects.
  table.insert(table.end(), routes().begin(), routes().end());
  return table;
}

// Stands in for the server's admin table, with one or more entries per pattern. For kCorePath the
// path is the suffix after the core id: "/keys" matches `/admin/tenant/default/keys`, while the
// empty suffix matches `/admin/tenant/default` itself. The key and agent patterns take a second id
// from the path, which arrives as the item id.
constexpr std::array kTestAdminRoutes{
    AdminRoute{.method = "GET",
               .pattern = AdminPattern::kExact,
               .path = "/admin/runtime",
               .handler = &echo},
    AdminRoute{.method = "POST",
               .pattern = AdminPattern::kExact,
               .path = "/admin/runtime",
               .body = BodyKind::kJson,
               .handler = &echo},
    AdminRoute{
        .method = "GET", .pattern = AdminPattern::kCorePath, .path = "/keys", .handler = &echo},
    AdminRoute{.method = "PATCH", .pattern = AdminPattern::kKeyPath, .handler = &echo},
    AdminRoute{.method = "POST", .pattern = AdminPattern::kAgentPath, .handler = &echo},
    AdminRoute{
        .method = "GET", .pattern = AdminPattern::kCorePath, .path = "/status", .handler = &echo},
    AdminRoute{
        .method = "DELETE", .pattern = AdminPattern::kCorePath, .path = "", .handler = &echo},
};

// The defaults describe a loopback GET of `/read`, so a test names only what differs. For the
// peer, nullopt stands for a request made inside the process, while an empty string is a peer
// whose address is unknown; the gates treat the two differently.
struct RequestShape {
  std::string method = "GET";
  std::string target = "/read";
  Headers headers = {};
  std::string body = {};
  std::optional<std::string> peer = std::string("127.0.0.1");
};

Request make_request(RequestShape shape) {
  Request request;
  request.method = std::move(shape.method);
  request.target = std::move(shape.target);
  request.headers = std::move(shape.headers);
  // An empty text leaves the request without a body object, instead of attaching one of zero
  // length. A POST built without a body thus takes the router's no-body path.
  if (!shape.body.empty()) request.body = std::make_shared<message::StringBody>(shape.body);
  request.peer_address = std::move(shape.peer);
  return request;
}

class RouterTest : public ::testing::Test {
 protected:
  // Routes through the test tables, where the echo routes come before the real ones and the admin
  // routes are replaced.
  Answer route(RequestShape shape) {
    return to_answer(run_task(
        route_request_with(make_request(std::move(shape)), state_, table_, kTestAdminRoutes)));
  }
  // Routes through the tables the server itself uses, for tests that check real answers rather
  // than echoed input.
  Answer route_real(RequestShape shape) {
    return to_answer(run_task(route_request(make_request(std::move(shape)), state_)));
  }

  // agents.json of `core_id` with enforcement on and three keys.
  void write_agent_store(const std::string& core_id) {
    // Writes the store as a file below the same data directory that state_ was created with, so
    // the router has to load it as it would in service. The three keys differ in reach: "reader"
    // may only read, "scoped" may write but only in session S1, and "admin" holds four permissions
    // with no session limit.
    access::CoreAgentStore store;
    store.enforcement_active = true;
    const auto binding = [](std::string agent, std::string secret,
                            std::vector<std::string> permissions,
                            std::optional<std::vector<std::string>> sessions) {
      access::AgentBinding b;
      b.key_id = "ak-" + agent;
      b.agent_id = agent;
      // Only the hash goes into the store, while requests present the secret itself. A match
      // therefore shows that the router hashes the presented key before it compares.
      b.key_hash = crypto::sha256_hex(secret);
      b.name = agent;
      b.permissions = std::move(permissions);
      // nullopt means no limit on sessions. A list is a limit, so a request that names no session
      // fails it as well.
      b.allowed_sessions = std::move(sessions);
      b.status = "active";
      b.created_at = "2026-01-01T00:00:00+00:00";
      return b;
    };
    store.bindings.push_back(binding("reader", "secret-read", {"read"}, std::nullopt));
    store.bindings.push_back(
        binding("scoped", "secret-scoped", {"read", "write"}, std::vector<std::string>{"S1"}));
    store.bindings.push_back(
        binding("admin", "secret-all", {"read", "write", "export", "delete"}, std::nullopt));
    const stdfs::path dir = dir_.path() / "data" / "tenants" / core_id;
    stdfs::create_directories(dir);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before a later request reads it.
    std::ofstream(dir / "agents.json") << access::serialize_agent_store(store);
  }

  // Members are built in this order and destroyed in reverse. The directory has to exist before
  // state_ takes its path and must outlast it, and the environment settings are in place before
  // the state is created.
  TempDir dir_;
  ScopedEnv token_{"VELK_INTERNAL_TOKEN", std::nullopt};
  ScopedEnv api_required_{"VELK_API_KEY_REQUIRED", std::nullopt};
  ScopedEnv api_keys_{"VELK_API_KEYS", std::nullopt};
  ScopedEnv body_size_{"VELK_MAX_BODY_SIZE", std::nullopt};
  // Created before the test body runs, yet tests set variables afterwards and expect the next
  // request to obey them. The router must therefore read its gate settings while it handles
  // requests, not keep those from the time of creation.
  app::AppStateHandle state_ = app::AppState::create(dir_.path() / "data");
  std::vector<Route> table_ = test_routes();
};

// Takes the headers by value and appends the token last, so the caller's list stays unchanged and
// can be reused.
Headers with_token(Headers more = {}) {
  more.push_back({"X-Velk-Internal-Token", std::string(kToken)});
  return more;
}

// ---- Pure gate decisions ----

TEST(GateTest, LoopbackAddressesAreThoseOfTheLoopbackNetworksOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},        {"127.255.3.4", true},      {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:127.9.9.9", true}, {"128.0.0.1", false},
      {"10.0.0.1", false},        {"0.0.0.0", false},         {"::", false},
      {"::ffff:10.0.0.1", false}, {"fe80::1", false},         {"", false},
      {"localhost", false},       {"127.0.0.1:80", false},    {"::2", false},
  };
  for (const auto& [address, loopback] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(is_loopback_address(address), loopback);
  }
}

// Checks two independent answers for each case: whether the request may enter, and whether it
// speaks for the owner. Without a token the owner flag is true even for a remote peer whose entry
// is refused, so the flag means something only after the gate has passed.
TEST(GateTest, TokenGateAndOwnerFlagFollowTheTokenAndThePeer) {
  const GateSettings off;
  GateSettings on;
  on.internal_token = std::string(kToken);
  const std::string token(kToken);
  struct Case {
    std::string name;
    const GateSettings* settings;
    Headers headers;
    std::optional<std::string> peer;
    bool passed;
    bool owner;
  };
  // The "wrong one" token drops the first digit and appends a 0, which keeps the length at 64, so
  // contents must be compared as well as lengths; the "shorter" one has 63. The bearer form is
  // strict: a capital B and exactly one blank. A wrong admin header does not cancel a right
  // bearer, since either one is enough.
  const std::vector<Case> cases = {
      {"no token, loopback", &off, {}, "127.0.0.1", true, true},
      {"no token, in process", &off, {}, std::nullopt, true, true},
      {"no token, remote peer", &off, {}, "192.168.1.20", false, true},
      {"no token, unknown peer", &off, {}, "", false, true},
      {"no token, mapped loopback", &off, {}, "::ffff:127.0.0.1", true, true},
      {"token, none presented", &on, {}, "127.0.0.1", false, false},
      {"token, remote peer with token", &on, with_token(), "192.168.1.20", true, false},
      {"token, wrong one",
       &on,
       {{"x-velk-internal-token", token.substr(1) + "0"}},
       "::1",
       false,
       false},
      {"token, shorter", &on, {{"x-velk-internal-token", token.substr(1)}}, "::1", false, false},
      {"admin header", &on, with_token({{"x-admin-token", token}}), "::1", true, true},
      {"bearer", &on, with_token({{"Authorization", "Bearer " + token}}), "::1", true, true},
      {"lower-case bearer", &on, with_token({{"authorization", "bearer " + token}}), "::1", true,
       false},
      {"bearer without blank", &on, with_token({{"authorization", "Bearer" + token}}), "::1", true,
       false},
      {"bearer with two blanks", &on, with_token({{"authorization", "Bearer  " + token}}), "::1",
       true, false},
      {"wrong admin header, right bearer", &on,
       with_token({{"x-admin-token", "x"}, {"authorization", "Bearer " + token}}), "::1", true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_gate_passed(*c.settings, c.headers, c.peer), c.passed);
    EXPECT_EQ(is_owner(*c.settings, c.headers), c.owner);
  }
}

TEST(GateTest, OnlyLoopbackNamesAndAddressesAreLocalHostsWithOrWithoutAPort) {
  struct Case {
    std::string host;  // a Host field's value
    bool local;
    // The configured listen name, empty when there is none. It is the only way a name outside
    // localhost becomes local: myhost.lan passes with it and fails without it.
    std::string listen = {};
  };
  // Ports must be present after the colon, decimal and at most 65535, so 65535 passes and 65536
  // does not. One trailing dot on a name is dropped, two are not, and an address takes none. An
  // IPv6 address needs its brackets, because otherwise its colons could not be told from the one
  // before a port.
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.0.0.1:18791", true},
      {"127.1.2.3", true},
      {"127.0.0.1:65535", true},
      {"[::1]", true},
      {"[::1]:18791", true},
      {"localhost", true},
      {"LOCALHOST:18791", true},
      {"foo.localhost", true},
      {"Foo.LocalHost:1", true},
      {"localhost.", true},  // the same name, written absolute
      {"localhost.:80", true},
      {"192.168.1.20:18791", true},  // an address, which no site's DNS can rebind
      {"[2001:db8::1]", true},
      {"myhost.lan", true, "myhost.lan"},
      {"MyHost.LAN:18791", true, "myhost.lan"},
      {"myhost.lan", false},
      {"other.lan", false, "myhost.lan"},
      {"evil.example", false},
      {"evil.example:18791", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"notlocalhost", false},
      {".localhost", false},
      {"localhost..", false},
      {"127.0.0.1.", false},
      {"127.0.0.1@evil", false},
      {"evil@127.0.0.1", false},
      {"", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:123456", false},
      {"127.0.0.1:80:80", false},
      {"127.0.0.1 ", false},
      {"127.0.0.1/x", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[]", false},
      {"[fe80::1%25eth0]", false},
      {"[evil.example]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.host + "' listen '" + c.listen + "'");
    const std::optional<std::string> host = authority_host(c.host);
    // Two steps have to agree: the field must parse as host with optional port, and the host must
    // then be local. A parse failure counts as not local, and the short circuit keeps the empty
    // optional from being read.
    EXPECT_EQ(host && is_local_host(*host, c.listen), c.local);
  }
  // The parser also normalises: it drops the port, lowers the case and keeps the brackets of an
  // IPv6 address, so later comparisons need no variants.
  EXPECT_EQ(authority_host("LocalHost:80"), "localhost");
  EXPECT_EQ(authority_host("[::1]:80"), "[::1]");
}

TEST(GateTest, AnOriginNamesItsHostOnlyWhenItIsASerialisedOrigin) {
  // The accepted form is scheme, `://`, host and optional port, with nothing after it, so even a
  // lone trailing slash gives nullopt. A foreign host is still returned, because this function
  // only extracts; whether the host is acceptable is decided elsewhere.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://localhost:5173", "localhost"},
      {"https://127.0.0.1", "127.0.0.1"},
      {"http://[::1]:8080", "[::1]"},
      {"HTTP://LOCALHOST", "localhost"},
      {"https://evil.example", "evil.example"},
      {"chrome-extension://abcdef", "abcdef"},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"http://localhost:5173/", std::nullopt},
      {"http://localhost/app", std::nullopt},
      {"http://localhost?x", std::nullopt},
      {"localhost:5173", std::nullopt},
      {"://localhost", std::nullopt},
      {"1http://localhost", std::nullopt},
      {"http://user@localhost", std::nullopt},
      {"http://localhost http://evil.example", std::nullopt},
  };
  for (const auto& [origin, host] : cases) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(origin_host(origin), host);
  }
}

// The guard works only while no internal token is set. It looks at Host, then Origin, then
// Sec-Fetch-Site, whatever their order in the request, and reports the first one that fails.
TEST(GateTest, BrowserGuardRefusesForeignHostsOriginsAndCrossSiteFetchesWhileNoTokenIsSet) {
  const GateSettings off;
  GateSettings lan;
  lan.listen_host = "myhost.lan";
  GateSettings on;
  on.internal_token = std::string(kToken);
  struct Case {
    std::string name;
    const GateSettings* settings;
    Headers headers;
    // nullopt means the request is not refused; otherwise the value below must be the offending
    // field as it was sent.
    std::optional<BrowserRefusalKind> kind;
    std::string value = {};
  };
  using enum BrowserRefusalKind;
  // A missing Host passes, as with non-browser clients, but an empty one is refused. Repeated
  // fields are each looked at: a local first Origin does not hide a foreign second one. Names and
  // values match without regard to case, yet the reported value keeps its spelling, as in
  // CROSS-SITE.
  const std::vector<Case> cases = {
      {"no fields", &off, {}, std::nullopt},
      {"curl", &off, {{"Host", "127.0.0.1:18791"}, {"User-Agent", "curl/8"}}, std::nullopt},
      {"local page",
       &off,
       {{"Host", "localhost"}, {"Origin", "http://localhost:5173"}},
       std::nullopt},
      {"direct navigation", &off, {{"Sec-Fetch-Site", "none"}}, std::nullopt},
      {"same origin", &off, {{"Sec-Fetch-Site", "same-origin"}}, std::nullopt},
      {"listen host",
       &lan,
       {{"Host", "myhost.lan:18791"}, {"Origin", "http://myhost.lan"}},
       std::nullopt},
      {"foreign origin",
       &off,
       {{"Origin", "https://evil.example"}},
       kForeignOrigin,
       "https://evil.example"},
      {"opaque origin", &off, {{"origin", "null"}}, kForeignOrigin, "null"},
      {"origin with a path",
       &off,
       {{"Origin", "http://localhost/app"}},
       kForeignOrigin,
       "http://localhost/app"},
      {"second origin foreign",
       &off,
       {{"Origin", "http://localhost"}, {"ORIGIN", "https://evil.example"}},
       kForeignOrigin,
       "https://evil.example"},
      {"rebound host",
       &off,
       {{"Host", "attacker.example:18791"}},
       kForeignHost,
       "attacker.example:18791"},
      {"empty host", &off, {{"Host", ""}}, kForeignHost, ""},
      {"host before origin and fetch",
       &off,
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}, {"Host", "evil.example"}},
       kForeignHost,
       "evil.example"},
      {"origin before fetch",
       &off,
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}},
       kForeignOrigin,
       "null"},
      {"sibling site", &off, {{"Sec-Fetch-Site", "same-site"}}, kCrossSiteFetch, "same-site"},
      {"other site", &off, {{"sec-fetch-site", "CROSS-SITE"}}, kCrossSiteFetch, "CROSS-SITE"},
      {"token set",
       &on,
       {{"Host", "evil.example"}, {"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<BrowserRefusal> refusal = browser_refusal(*c.settings, c.headers);
    // ASSERT rather than EXPECT, because the lines below read both optionals; after a mismatch one
    // of them would be empty.
    ASSERT_EQ(refusal.has_value(), c.kind.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->kind, *c.kind);
    EXPECT_EQ(refusal->value, c.value);
  }
}

// The throttle keeps a separate 60-second window for each refusal kind, counted from the last line
// it let through. Times are passed in as arguments, so the test covers two minutes without
// sleeping.
TEST(GateTest, RefusalLogLetsOneLinePerKindAndMinuteThrough) {
  using std::chrono::seconds;
  using enum BrowserRefusalKind;
  RefusalLogThrottle throttle;
  const std::chrono::steady_clock::time_point t0{seconds(1000)};
  EXPECT_TRUE(throttle.admit(kForeignOrigin, t0));
  EXPECT_FALSE(throttle.admit(kForeignOrigin, t0));
  // This refused attempt at 59 seconds does not restart the window: the same kind is admitted
  // again at 60.
  EXPECT_FALSE(throttle.admit(kForeignOrigin, t0 + seconds(59)));
  EXPECT_TRUE(throttle.admit(kForeignHost, t0 + seconds(1)));
  EXPECT_TRUE(throttle.admit(kCrossSiteFetch, t0 + seconds(1)));
  EXPECT_TRUE(throttle.admit(kForeignOrigin, t0 + seconds(60)));
  // The line admitted at 60 opened a new window, and 119 is only 59 seconds into it.
  EXPECT_FALSE(throttle.admit(kForeignOrigin, t0 + seconds(119)));
  // Foreign host was last admitted at second 1, so second 60 is still 59 seconds after it and
  // second 61 is the first to pass. The foreign-origin line admitted at 60 has no effect on this
  // kind.
  EXPECT_FALSE(throttle.admit(kForeignHost, t0 + seconds(60)));
  EXPECT_TRUE(throttle.admit(kForeignHost, t0 + seconds(61)));
}

// The gate needs both the switch and at least one listed key. With the switch on and an empty list
// it lets requests through, because there is nothing to compare with.
TEST(GateTest, ApiKeyGateComparesEveryListedKeyExactly) {
  GateSettings settings;
  settings.api_key_required = true;
  settings.api_keys = {"alpha", "beta"};
  GateSettings not_required = settings;
  not_required.api_key_required = false;
  GateSettings no_keys;
  no_keys.api_key_required = true;
  struct Case {
    std::string name;
    const GateSettings* settings;
    Headers headers;
    bool passed;
  };
  // Presented keys are compared whole and untrimmed: "alph" and "alphaa" both fail against
  // "alpha", and a leading blank spoils an otherwise right key.
  const std::vector<Case> cases = {
      {"first key", &settings, {{"x-api-key", "alpha"}}, true},
      {"second key", &settings, {{"X-Api-Key", "beta"}}, true},
      {"leading blank", &settings, {{"x-api-key", " beta"}}, false},
      {"prefix of a key", &settings, {{"x-api-key", "alph"}}, false},
      {"longer than a key", &settings, {{"x-api-key", "alphaa"}}, false},
      {"absent", &settings, {}, false},
      {"empty", &settings, {{"x-api-key", ""}}, false},
      {"gate off", &not_required, {}, true},
      {"no keys listed", &no_keys, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api_key_gate_passed(*c.settings, c.headers), c.passed);
  }
}

// ---- The router over a real state ----

TEST_F(RouterTest, HealthAnswersAfterTheTokenGateAloneAndOtherMethodsAreUnknown) {
  // The API key gate is switched on although the first request sends no key. Its 200 shows that
  // health is answered before that gate.
  ScopedEnv token("VELK_INTERNAL_TOKEN", std::string(kToken));
  ScopedEnv required("VELK_API_KEY_REQUIRED", "1");
  ScopedEnv keys("VELK_API_KEYS", "alpha");
  // Both sources of a core id hold invalid ids here. Elsewhere that gives a 400, so a 200 shows
  // that health never gets as far as choosing a core.
  const Answer ok = route_real(
      {.target = "/health?tenant=BAD", .headers = with_token({{"x-tenant-id", "NOT VALID"}})});
  EXPECT_EQ(ok.status, 200);
  // The whole text is compared, version included, so raising the server's version means changing
  // this expectation as well.
  EXPECT_EQ(ok.body, R"({"initialized":true,"service":"velk-memory-core","status":"ok",)"
                     R"("version":"2.5.49-unified"})");
  // With a token configured the refusal carries no hint; the hint about setting one appears only
  // while none is set.
  const Answer refused = route_real({.target = "/health"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"UNAUTHORIZED"})");

  const std::vector<std::pair<std::string, std::string>> unknown = {
      {"POST", "/health"}, {"HEAD", "/health"}, {"GET", "/health/"}, {"GET", "/Health"}};
  for (const auto& [method, path] : unknown) {
    SCOPED_TRACE(method + " " + path);
    // These requests send a valid API key, since an unknown route, unlike health, is reported only
    // after that gate. Without the key the answer would be a 401.
    const Answer a = route_real(
        {.method = method, .target = path, .headers = with_token({{"x-api-key", "alpha"}})});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body,
              R"({"error":"NOT_FOUND","message":"Unknown route: )" + method + " " + path + R"("})");
  }
}

TEST_F(RouterTest, UnknownRoutesNameTheMethodAndThePathAsSent) {
  // Matching is literal: a trailing slash, a capital letter or a percent-encoded letter makes
  // another path, and `/%73tats` is not decoded to `/stats`. A known path with the wrong method
  // gives 404 too. `/admin` without a slash gets this general answer, whereas `/admin/` belongs to
  // the admin family and gets its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/stats/"}, {"GET", "/Stats"},    {"GET", "/%73tats"},
      {"PUT", "/read"},   {"OPTIONS", "/read"}, {"GET", "/admin"}};
  for (const auto& [method, path] : cases) {
    SCOPED_TRACE(method + " " + path);
    // The query is added here but is absent from the expected message, so only the path part is
    // echoed.
    const Answer a = route({.method = method, .target = path + "?x=1"});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.json()["message"], "Unknown route: " + method + " " + path);
    EXPECT_EQ(a.json()["error"], "NOT_FOUND");
  }
}

TEST_F(RouterTest, WithoutATokenEveryLoopbackCallerIsTheOwnerAndRemoteCallersAreRefused) {
  // The unknown bearer secret has no effect: without a configured token, a loopback caller is the
  // owner before agent keys matter.
  const Answer local = route({.headers = {{"authorization", "Bearer unknown"}}});
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.json()["principal"], "owner");
  EXPECT_EQ(local.json()["core"], "default");
  EXPECT_EQ(route({.peer = std::nullopt}).status, 200);
  EXPECT_EQ(route({.peer = "::ffff:127.0.0.1"}).status, 200);

  // The refusal comes before route lookup, so health, a route with the wrong method and an admin
  // path give the same 401 to a remote peer.
  for (const std::string target : {"/read", "/health", "/shutdown", "/admin/runtime"}) {
    SCOPED_TRACE(target);
    const Answer remote = route({.target = target, .peer = "10.20.30.40"});
    EXPECT_EQ(remote.status, 401);
    EXPECT_EQ(remote.json()["error"], "UNAUTHORIZED");
    EXPECT_NE(remote.json().value("hint", "").find("VELK_INTERNAL_TOKEN"), std::string::npos);
  }
  EXPECT_EQ(state_->shutdown->waiting(), 0u);

  // From here on the token decides instead of the address. A remote caller that presents it gets
  // in, but as anonymous, since the internal token alone does not make an owner.
  ScopedEnv token("VELK_INTERNAL_TOKEN", std::string(kToken));
  const Answer remote = route({.headers = with_token(), .peer = "10.20.30.40"});
  EXPECT_EQ(remote.status, 200);
  EXPECT_EQ(remote.json()["principal"], "anonymous");
  EXPECT_EQ(route({.peer = "10.20.30.40"}).body, R"({"error":"UNAUTHORIZED"})");
}

TEST_F(RouterTest, WithoutATokenARequestAWebPageMakesIsRefusedBeforeAnyRoute) {
  const Headers evil_origin = {{"Origin", "https://evil.example"}};
  struct Case {
    std::string name;
    RequestShape shape;
    std::string reason;
  };
  // The table is used twice, so each shape must also be a request that succeeds once its caller is
  // the owner. The write case sends text/plain, which a browser can post across sites without a
  // preflight, and the router still reads it as JSON.
  const std::vector<Case> refused = {
      {"cross-site read", {.headers = evil_origin}, "foreign_origin"},
      {"cross-site write",
       {.method = "POST",
        .target = "/write",
        .headers = {{"origin", "null"}, {"content-type", "text/plain"}},
        .body = R"({"sessionId":"S1"})"},
       "foreign_origin"},
      {"cross-site health", {.target = "/health", .headers = evil_origin}, "foreign_origin"},
      {"cross-site shutdown",
       {.method = "POST", .target = "/shutdown", .headers = evil_origin},
       "foreign_origin"},
      {"cross-site admin", {.target = "/admin/runtime", .headers = evil_origin}, "foreign_origin"},
      {"rebound host", {.headers = {{"Host", "attacker.example:18791"}}}, "foreign_host"},
      {"rebound host on health",
       {.target = "/health", .headers = {{"host", "attacker.example"}}},
       "foreign_host"},
      {"second host foreign",
       {.headers = {{"Host", "127.0.0.1"}, {"Host", "attacker.example"}}},
       "foreign_host"},
      {"foreign host before a foreign origin",
       {.headers = {{"Host", "evil.example"}, {"Origin", "https://evil.example"}}},
       "foreign_host"},
      {"fetch from a sibling site",
       {.headers = {{"Sec-Fetch-Site", "same-site"}}},
       "cross_site_fetch"},
      {"fetch from another site",
       {.target = "/health", .headers = {{"sec-fetch-site", "cross-site"}}},
       "cross_site_fetch"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Answer a = route(c.shape);
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(a.json()["error"], "PERMISSION_DENIED");
    EXPECT_EQ(a.json()["reason"], c.reason);
    EXPECT_NE(a.json().value("hint", "").find("VELK_INTERNAL_TOKEN"), std::string::npos);
  }

  // The served cases reuse the same struct with an empty reason. The last one has a foreign origin
  // but no peer address: requests made inside the process skip the guard.
  const std::vector<Case> served = {
      {"no host, no origin", {}, ""},
      {"address with port", {.headers = {{"Host", "127.0.0.1:18791"}}}, ""},
      {"name with port", {.headers = {{"Host", "localhost:18791"}}}, ""},
      {"local dev page",
       {.headers = {{"Host", "127.0.0.1:18791"}, {"Origin", "http://localhost:5173"}}},
       ""},
      {"direct navigation", {.headers = {{"Sec-Fetch-Site", "none"}}}, ""},
      {"same origin", {.headers = {{"Sec-Fetch-Site", "same-origin"}}}, ""},
      {"made inside the process", {.headers = evil_origin, .peer = std::nullopt}, ""},
  };
  for (const Case& c : served) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route(c.shape).status, 200);
  }
  // A remote peer is refused by the protected mode first, whatever its origin.
  EXPECT_EQ(route({.headers = evil_origin, .peer = "10.20.30.40"}).status, 401);

  // With a token the guard is off: the token headers are what a page cannot send.
  ScopedEnv token("VELK_INTERNAL_TOKEN", std::string(kToken));
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name + " with a token");
    // The same requests now stop at the token gate with 401 instead of at the guard with 403.
    EXPECT_EQ(route(c.shape).status, 401);
    RequestShape with = c.shape;
    with.headers = with_token(with.headers);
    // The internal token only lets the request in; the admin and shutdown shapes also need the
    // owner. The shutdown case really triggers the shutdown signal, and the later cases are still
    // expected to be answered.
    with.headers.push_back({"x-admin-token", std::string(kToken)});
    EXPECT_EQ(route(with).status, 200);
  }
}

TEST_F(RouterTest, TokenDecidesTheOwnerForAdminShutdownAndCoreRoutes) {
  ScopedEnv token("VELK_INTERNAL_TOKEN", std::string(kToken));
  const std::string owner_bearer = "Bearer " + std::string(kToken);
  struct Case {
    std::string name;
    RequestShape shape;
    int status;
    std::string body;  // exact, or empty to check only `principal`
    std::string principal;
  };
  // A non-owner gets 401 from an admin path but 403 from shutdown, so the two refusals must not be
  // merged. GET on `/shutdown` gives 404 even to a non-owner, which shows that the method is
  // matched before the owner is checked.
  const std::vector<Case> cases = {
      {"no token header", {.target = "/read"}, 401, R"({"error":"UNAUTHORIZED"})", ""},
      {"no token header, admin",
       {.target = "/admin/runtime"},
       401,
       R"({"error":"UNAUTHORIZED"})",
       ""},
      {"token only", {.target = "/read", .headers = with_token()}, 200, "", "anonymous"},
      {"admin header",
       {.target = "/read", .headers = with_token({{"x-admin-token", std::string(kToken)}})},
       200,
       "",
       "owner"},
      {"owner bearer",
       {.target = "/read", .headers = with_token({{"authorization", owner_bearer}})},
       200,
       "",
       "owner"},
      {"admin, not owner",
       {.target = "/admin/runtime", .headers = with_token()},
       401,
       R"({"error":"PERMISSION_DENIED","hint":"owner administration requires X-Admin-Token"})",
       ""},
      {"admin, owner",
       {.target = "/admin/runtime", .headers = with_token({{"authorization", owner_bearer}})},
       200,
       "",
       "owner"},
      {"shutdown, not owner",
       {.method = "POST", .target = "/shutdown", .headers = with_token()},
       403,
       R"({"error":"PERMISSION_DENIED","hint":"shutdown is an owner operation",)"
       R"("reason":"owner_only"})",
       ""},
      {"shutdown, other method",
       {.method = "GET", .target = "/shutdown", .headers = with_token()},
       404,
       R"({"error":"NOT_FOUND","message":"Unknown route: GET /shutdown"})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = route(c.shape);
    EXPECT_EQ(a.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    if (!c.principal.empty()) {
      EXPECT_EQ(a.json()["principal"], c.principal);
    }
  }
}

TEST_F(RouterTest, ApiKeyGateAppliesToTheOwnerAndAdminRoutesButNotToHealth) {
  ScopedEnv required("VELK_API_KEY_REQUIRED", "1");
  // Blanks around entries of the configured list are removed, so "beta" matches. The header is not
  // trimmed, and " beta" is refused two requests further down.
  ScopedEnv keys("VELK_API_KEYS", "alpha, beta");
  const std::string refused = R"({"error":"UNAUTHORIZED","message":"Invalid or missing API key"})";
  EXPECT_EQ(route({.target = "/read"}).body, refused);
  EXPECT_EQ(route({.target = "/admin/runtime"}).body, refused);
  EXPECT_EQ(route({.target = "/read", .headers = {{"x-api-key", " beta"}}}).body, refused);
  EXPECT_EQ(route({.target = "/read", .headers = {{"x-api-key", "beta"}}}).status, 200);
  EXPECT_EQ(route({.target = "/health"}).status, 200);
  // A list of blanks and commas yields no keys, and with no keys the gate is open although it is
  // still marked as required.
  ScopedEnv no_keys("VELK_API_KEYS", " , ");
  EXPECT_EQ(route({.target = "/read"}).status, 200);
}

TEST_F(RouterTest, AdminPatternsTakeTheCoreIdFromThePathAndRefuseInvalidIds) {
  struct Case {
    std::string method;
    std::string path;
    bool matched;
    std::string core;
    std::string item;
  };
  // A core id has 5 to 33 characters: one lower-case letter or digit, then 4 to 32 that may also
  // be underscores. So "core1" just fits, "abc" and "ab" are too short, and "Core1" fails on its
  // capital. Percent signs and dots are outside the set, which keeps `..` from serving as an id.
  const std::vector<Case> cases = {
      {"GET", "/admin/runtime", true, "", ""},
      {"GET", "/admin/tenant/default/keys", true, "default", ""},
      {"GET", "/admin/tenant/team_01/status", true, "team_01", ""},
      {"PATCH", "/admin/tenant/default/keys/ak-0123456789abcdef", true, "default",
       "ak-0123456789abcdef"},
      {"POST", "/admin/tenant/core1/agents/bot-7", true, "core1", "bot-7"},
      {"DELETE", "/admin/tenant/default", true, "default", ""},
      {"GET", "/admin/tenant/default/keys/", false, "", ""},
      {"DELETE", "/admin/tenant/abc", false, "", ""},
      {"GET", "/admin/tenant/bad%2Fid/status", false, "", ""},
      {"GET", "/admin/tenant/../keys", false, "", ""},
      {"PATCH", "/admin/tenant/ab/keys/ak-1", false, "", ""},
      {"PATCH", "/admin/tenant/../keys/ak-1", false, "", ""},
      {"POST", "/admin/tenant/Core1/agents/bot", false, "", ""},
      {"PUT", "/admin/runtime", false, "", ""},
      {"GET", "/admin/", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Answer a = route({.method = c.method, .target = c.path});
    // An invalid id makes the pattern not match at all, so the answer is the 404 for unknown admin
    // routes and not the 400 that core routes give for a bad id.
    if (!c.matched) {
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.body, R"({"error":"Unknown admin route"})");
      continue;
    }
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json()["core"], c.core);
    EXPECT_EQ(a.json()["item"], c.item);
    EXPECT_EQ(a.json()["principal"], "owner");
  }
  // The server's own admin table answers through the same matchers.
  const Answer settings = route_real({.target = "/admin/runtime"});
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.json()["schema"], "kernel-runtime-v1");
  // The id is one character class away from nothing but its length: "abc" fails the rule, so the
  // real table does not match the request and no deletion is attempted.
  EXPECT_EQ(route_real({.method = "DELETE", .target = "/admin/tenant/abc"}).body,
            R"({"error":"Unknown admin route"})");
}

TEST_F(RouterTest, CoreIdComesFromTheHeaderThenTheQueryAndMustPassTheRule) {
  struct Case {
    std::string name;
    RequestShape shape;
    int status;
    std::string core_or_error;
  };
  // A header that is present decides, even when empty: it gives 400 instead of falling back to the
  // query. Only a header holding a control character is treated as absent, so there the query's
  // team_01 is used.
  const std::vector<Case> cases = {
      {"default", {.target = "/read"}, 200, "default"},
      {"query", {.target = "/read?tenant=team_01"}, 200, "team_01"},
      {"header wins",
       {.target = "/read?tenant=team_01", .headers = {{"X-Tenant-Id", "core2"}}},
       200,
       "core2"},
      {"header not text",
       {.target = "/read?tenant=team_01", .headers = {{"x-tenant-id", "c\x01"}}},
       200,
       "team_01"},
      {"empty header",
       {.target = "/read", .headers = {{"x-tenant-id", ""}}},
       400,
       "Tenant ID required"},
      {"empty query", {.target = "/read?tenant="}, 400, "Tenant ID required"},
      {"bad id",
       {.target = "/read?tenant=AB"},
       400,
       "Invalid tenant ID: AB. Must match /^[a-z0-9][0-9a-z_]{4,32}$/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = route(c.shape);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.json()["core"], c.core_or_error);
    } else {
      EXPECT_EQ(a.json()["error"], c.core_or_error);
      // The error body must hold the error field alone, without the hint or reason that permission
      // refusals carry.
      EXPECT_EQ(a.json().size(), 1u);
    }
  }
}

TEST_F(RouterTest, AgentKeysDecideThePrincipalOnlyWhereEnforcementIsOn) {
  ScopedEnv token("VELK_INTERNAL_TOKEN", std::string(kToken));
  // Only "guarded" gets a store with enforcement on. The id "open1" used below has no file, and so
  // stands for a core where agent keys are not demanded.
  write_agent_store("guarded");
  // Builds an agent's request: the internal token opens the gate, and the bearer secret then
  // identifies the agent on the chosen core. A secret unequal to the token can never make the
  // caller an owner.
  const auto agent = [](std::string secret, std::string target, std::string method = "GET",
                        std::string body = "", std::string core = "guarded") {
    return RequestShape{.method = std::move(method),
                        .target = std::move(target),
                        .headers = with_token({{"authorization", "Bearer " + secret},
                                               {"x-tenant-id", std::move(core)}}),
                        .body = std::move(body)};
  };
  struct Case {
    std::string name;
    RequestShape shape;
    int status;
    std::string body;  // exact when not empty
    std::string principal;
  };
  // An invalid core id gives 400 even with an unknown key, so the id is checked first. On open1 a
  // key from another core is ignored and the caller stays anonymous, and an anonymous caller there
  // also passes an owner-only route, which refuses agents. The first expected body uses an x
  // delimiter because it contains a parenthesis followed by a quote, which would end a plain raw
  // string.
  const std::vector<Case> cases = {
      {"no key",
       {.target = "/read", .headers = with_token({{"x-tenant-id", "guarded"}})},
       401,
       R"x({"error":"PERMISSION_DENIED","hint":"agent key required for this core (enforcement active)"})x",
       ""},
      {"unknown key", agent("nope", "/read"), 401,
       R"({"error":"PERMISSION_DENIED","hint":"invalid, paused or revoked agent key for this core"})",
       ""},
      {"unknown key, invalid core id", agent("nope", "/read", "GET", "", "X"), 400, "", ""},
      {"reader reads", agent("secret-read", "/read?sessionId=any"), 200, "", "agent:reader"},
      {"reader writes", agent("secret-read", "/write", "POST", R"({"sessionId":"S1"})"), 403,
       R"({"agentId":"reader","error":"PERMISSION_DENIED","reason":"missing_permission",)"
       R"("required":"write"})",
       ""},
      {"scoped writes its session",
       agent("secret-scoped", "/write", "POST", R"({"sessionId":"S1"})"), 200, "", "agent:scoped"},
      {"scoped writes another session",
       agent("secret-scoped", "/write", "POST", R"({"sessionId":"S2"})"), 403,
       R"({"agentId":"scoped","error":"PERMISSION_DENIED","reason":"session_not_allowed",)"
       R"("sessionId":"S2"})",
       ""},
      {"scoped reads without a session", agent("secret-scoped", "/read"), 403,
       R"({"agentId":"scoped","error":"PERMISSION_DENIED","reason":"session_not_allowed",)"
       R"("sessionId":""})",
       ""},
      {"scoped core-wide", agent("secret-scoped", "/stats"), 403, "", ""},
      {"owner-only refuses an agent", agent("secret-all", "/prune", "POST"), 403,
       R"({"error":"PERMISSION_DENIED","hint":"prune is an owner operation","reason":"owner_only"})",
       ""},
      {"owner-only passes anonymous",
       {.method = "POST", .target = "/prune", .headers = with_token({{"x-tenant-id", "open1"}})},
       200,
       "",
       "anonymous"},
      {"key on a core without enforcement", agent("secret-all", "/read", "GET", "", "open1"), 200,
       "", "anonymous"},
      {"owner passes everything",
       {.method = "POST",
        .target = "/prune",
        .headers =
            with_token({{"x-admin-token", std::string(kToken)}, {"x-tenant-id", "guarded"}})},
       200,
       "",
       "owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = route(c.shape);
    EXPECT_EQ(a.status, c.status) << a.body << a.failure;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    if (!c.principal.empty()) {
      EXPECT_EQ(a.json()["principal"], c.principal);
    }
  }
  // The table checks only the status of this case. The reason tells it apart from a session
  // mismatch, which is also a 403.
  EXPECT_EQ(route(agent("secret-scoped", "/stats")).json()["reason"],
            "session_scoped_key_corewide");
}

// The caller may not write, so a body error in place of a 403 proves that the body is read first.
// Both body errors arrive as router failures, with no HTTP status set.
TEST_F(RouterTest, BodyIsReadBeforeThePermissionAndItsFailuresAreRouterFailures) {
  ScopedEnv token("VELK_INTERNAL_TOKEN", std::string(kToken));
  ScopedEnv limit("VELK_MAX_BODY_SIZE", "10");
  write_agent_store("guarded");
  const auto reader = [](std::string body) {
    return RequestShape{.method = "POST",
                        .target = "/write",
                        .headers = with_token(
                            {{"authorization", "Bearer secret-read"}, {"x-tenant-id", "guarded"}}),
                        .body = std::move(body)};
  };
  // This text is 11 bytes long, one above the limit of 10.
  const Answer too_large = route(reader(R"({"a":12345})"));
  EXPECT_EQ(too_large.failure, "Body too large: 11 bytes > 10 bytes");
  const Answer not_json = route(reader("{\"a\":}"));
  EXPECT_TRUE(not_json.failure.starts_with("parse body: ")) << not_json.failure;
  // Exactly 10 bytes are accepted, so the limit is inclusive. The request then gets as far as the
  // permission check and fails there.
  EXPECT_EQ(route(reader(R"({"a":1234})")).status, 403);

  // A missing body is not a parse error: the handler receives null. No core is named, so the
  // request goes to the default one, where the caller is anonymous.
  const Answer empty = route({.method = "POST", .target = "/write", .headers = with_token()});
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.json()["body"].is_null());
  EXPECT_EQ(route({.target = "/fail", .headers = with_token()}).failure, "load_core x: broken");
}

// A batch carries one session per item, so the session check has to walk the items. It does so
// before the first item is processed, which prevents half a batch from being written and the rest
// refused.
TEST_F(RouterTest, ABatchFromASessionScopedKeyIsCheckedItemByItemBeforeAnythingRuns) {
  ScopedEnv token("VELK_INTERNAL_TOKEN", std::string(kToken));
  write_agent_store("guarded");
  const auto batch = [](std::string secret, std::string body) {
    return RequestShape{.method = "POST",
                        .target = "/message/batch",
                        .headers = with_token({{"authorization", "Bearer " + std::move(secret)},
                                               {"x-tenant-id", "guarded"}}),
                        .body = std::move(body)};
  };
  const std::string refused_s2 =
      R"({"agentId":"scoped","error":"PERMISSION_DENIED","reason":"session_not_allowed",)"
      R"("sessionId":"S2"})";
  struct Case {
    const char* name;
    RequestShape shape;
    int status;
    std::string body;  // exact when not empty
  };
  // In the first case S2 and S3 are both outside the key's list, and the refusal names S2, the
  // first in order. In the second, an item without a session and the bare number 7 are passed over
  // without ending the walk, so S2 is still found. The third shows that a missing permission is
  // reported even when the sessions are not in the key's way.
  const std::vector<Case> cases = {
      {"another session after its own",
       batch("secret-scoped", R"({"messages":[)"
                              R"({"sessionId":"S1","content":"a"},)"
                              R"({"sessionId":"S2","content":"b"},)"
                              R"({"sessionId":"S3","content":"c"}]})"),
       403, refused_s2},
      {"another session after items without one",
       batch("secret-scoped", R"({"messages":[)"
                              R"({"content":"a"},7,)"
                              R"({"sessionId":"S2","content":"b"}]})"),
       403, refused_s2},
      {"no write permission", batch("secret-read", R"({"messages":[{"sessionId":"S1"}]})"), 403,
       R"({"agentId":"reader","error":"PERMISSION_DENIED","reason":"missing_permission",)"
       R"("required":"write"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = route_real(c.shape);
    EXPECT_EQ(a.status, c.status) << a.body << a.failure;
    EXPECT_EQ(a.body, c.body);
  }
  // The first case begins with an allowed S1 item; had items run while being checked, that one
  // could have left this directory behind.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "data" / "tenants" / "guarded" / "twigs"))
      << "a refused batch writes nothing";

  // Items of its own sessions, and items the check cannot attribute, reach the batch worker.
  const Answer own = route_real(batch("secret-scoped", R"({"messages":[)"
                                                       R"({"sessionId":"S1","content":"a"},)"
                                                       R"({"content":"b"},)"
                                                       R"({"sessionId":5,"content":"c"}]})"));
  // ASSERT, because the checks below index into a results array that a refusal body would not
  // have.
  ASSERT_EQ(own.status, 200) << own.body << own.failure;
  // The status is 200 although no item succeeded: failures of single items are reported inside the
  // body. A missing session id and the numeric 5 give the same error, since only text counts as an
  // id.
  EXPECT_EQ(own.json()["processed"], 0);
  EXPECT_EQ(own.json()["failed"], 3);
  EXPECT_EQ(own.json()["results"][1]["error"], "sessionId required");
  EXPECT_EQ(own.json()["results"][2]["error"], "sessionId required");
  // A body without a messages list gives the check nothing to refuse, so even a session-scoped key
  // gets a 200.
  EXPECT_EQ(route_real(batch("secret-scoped", "{}")).status, 200);
}

// Puts a core straight into the registry, as if it had been loaded already. Handle and id are
// taken by value because a coroutine's parameters live in its frame, and so stay valid across the
// wait for the registry.
asio::awaitable<void> insert_resident_core(app::AppStateHandle state, std::string id,
                                           bool disk_low) {
  tenant::Core core(state->base_dir, id);
  // Set while the core is still a plain local object; once it is wrapped in a handle, changing it
  // would mean taking its lock.
  core.writes.disk_low = disk_low;
  tenant::CoreHandle handle = tenant::make_core_handle(std::move(core));
  auto registry = co_await state->tenants->write();
  registry->cores[id] = std::move(handle);
}

TEST_F(RouterTest, WriteAdmissionRefusesAResidentCoreWithLowDiskOnly) {
  // The state is passed as an argument instead of captured: arguments are stored in the
  // coroutine's frame, while captures stay in the lambda object and die with it.
  run_task([](app::AppStateHandle state) -> asio::awaitable<int> {
    std::string low = "lowdisk";
    std::string plenty = "plenty";
    co_await insert_resident_core(state, std::move(low), true);
    co_await insert_resident_core(state, std::move(plenty), false);
    co_return 0;
  }(state_));
  const Answer low = route({.method = "POST", .target = "/write?tenant=lowdisk"});
  EXPECT_EQ(low.status, 503);
  EXPECT_EQ(low.body,
            R"({"error":"DISK_SPACE_LOW","hint":"write admission paused: disk below disk_min_mb; )"
            R"(free space or raise VELK_MIN_DISK_MB"})");
  EXPECT_EQ(route({.method = "POST", .target = "/write?tenant=plenty"}).status, 200);
  // This core is not resident, so there is no flag to read and the write is admitted.
  EXPECT_EQ(route({.method = "POST", .target = "/write?tenant=absent1"}).status, 200);
  // The same core with the flag set still serves reads, because only routes marked for disk
  // admission look at it.
  EXPECT_EQ(route({.target = "/read?tenant=lowdisk"}).status, 200);
}

// Admission reads the flag alone, so a request to a core whose writer holds its lock is
// answered without queueing behind that writer.
TEST_F(RouterTest, WriteAdmissionDoesNotWaitForTheCoresWriter) {
  const Answer low = run_task([](app::AppStateHandle state, const std::vector<Route>* table,
                                 Request request) -> asio::awaitable<Answer> {
    std::string id = "lowdisk";
    co_await insert_resident_core(state, id, true);
    tenant::CoreHandle handle;
    {
      auto registry = co_await state->tenants->read();
      handle = registry->cores.at(id);
    }
    // This guard lives until the coroutine ends, so it is held during the whole request below. If
    // admission took the core's lock, it would wait for a guard that its own caller holds, and the
    // test would hang instead of failing.
    tenant::CoreLock::WriteGuard writing = co_await handle->write();
    Result<Response> routed =
        co_await route_request_with(std::move(request), state, *table, kTestAdminRoutes);
    co_return to_answer(std::move(routed));
  }(state_, &table_, make_request({.method = "POST", .target = "/write?tenant=lowdisk"})));
  EXPECT_EQ(low.status, 503) << low.body;
}

TEST_F(RouterTest, LatencySampleIsRecordedForSampledRoutesWhateverTheirAnswer) {
  perf::LatencyHistogram& write = perf::registry().write;
  // The histogram belongs to the process and other tests may already have added to it, so only the
  // difference is compared.
  const std::uint64_t before = write.count.load();
  EXPECT_EQ(route({.method = "POST", .target = "/write"}).status, 200);
  EXPECT_EQ(write.count.load(), before + 1);
  EXPECT_EQ(route({.target = "/read"}).status, 200);
  // The id "A" breaks the core id rule, and the request is refused before it reaches sampling. The
  // count stays at before + 1, so a request turned away this early leaves no sample.
  EXPECT_EQ(route({.method = "POST", .target = "/write?tenant=A"}).status, 400);
  EXPECT_EQ(write.count.load(), before + 1);
}

// Holds its own copy of the state, so the notifier exists for as long as this coroutine waits on
// it. The flag belongs to the caller, whose frame must outlive this coroutine's write to it.
asio::awaitable<void> wait_for_shutdown(app::AppStateHandle state, bool* woken) {
  co_await state->shutdown->wait();
  *woken = true;
}

// Runs a waiter and the request side by side on one runtime, which a single call of the fixture's
// route helper could not do.
asio::awaitable<Answer> shutdown_while_waiting(app::AppStateHandle state, Request request) {
  bool woken = false;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  rt::spawn(executor, wait_for_shutdown(state, &woken));
  rt::Notify* notify = state->shutdown.get();
  // Spawning only starts the waiter. The request is held back until the waiter is registered, so
  // that the shutdown has someone to wake.
  co_await rt::testing::wait_until([notify] { return notify->waiting() == 1; });
  Result<Response> routed = co_await route_request(std::move(request), state);
  bool* flag = &woken;
  // Waiting for the flag proves that the waiter woke, and also keeps this frame, where the flag
  // lives, in place until it has been written.
  co_await rt::testing::wait_until([flag] { return *flag; });
  co_return to_answer(std::move(routed));
}

TEST_F(RouterTest, OwnerShutdownWakesTheWaitersAndAnswers) {
  // No token is set and the peer is loopback, so the request counts as the owner's without any
  // header.
  const Answer a = run_task(
      shutdown_while_waiting(state_, make_request({.method = "POST", .target = "/shutdown"})));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"status":"shutting down"})");
}

}  // namespace
}  // namespace velk::http::router
