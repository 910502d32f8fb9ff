// End-to-end tests of the read views on the real velk-core binary: GET /lookup, /stats,
// /merkle/root and /sessions, for the owner and for a session-scoped agent key, across a restart.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "crypto/sha256.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/wait.hpp"

namespace velk::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kLoopback = "127.0.0.1";
// One value in two roles: options() hands it to the server as VELK_INTERNAL_TOKEN, and owner()
// sends it both as the internal token and as the admin token.
const std::string kToken(64, 'c');
// The root a core reports while it has no leaves. The Merkle test also uses it as the value that
// must be gone after the appends.
constexpr std::string_view kEmptyRoot =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

// Parent directories are created first because the tests write agents.json before any server has
// run on the data directory. The stream is a temporary, so the file is flushed and closed when the
// statement ends, before a server is started.
void write_bytes(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, which parse() then turns into a null value.
std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A store that enforces agent keys, with one read and write key ("agent-secret") limited to
// session s2.
std::string scoped_agent_file() {
  // The adjacent literals join into one JSON document. It stores the SHA-256 of the key, while
  // agent() sends the key itself, so "agent-secret" must be spelled the same in both places.
  return R"({"enforcement_active": true, "bindings": [{"key_id": "ak-0000000000000001", )"
         R"("agent_id": "bot", "key_hash": ")" +
         crypto::sha256_hex("agent-secret") +
         R"(", "name": "bot", "permissions": ["read", "write"], "allowed_sessions": ["s2"], )"
         R"("status": "active", "created_at": "2026-01-01T00:00:00+00:00"}]})";
}

// Status 0 means that no response came. The raw text is kept beside the parsed body for exact
// comparisons and for failure messages; the body is null when the text is not JSON.
struct Answer {
  int status = 0;
  json::Value body;
  std::string text;
};

Answer request(std::uint16_t port, std::string_view method, const std::string& target,
               const HeaderList& headers, const std::string& body = {}) {
  std::optional<HttpResponse> response =
      http_request(kLoopback, port, method, target, headers, body);
  if (!response) return {};
  return Answer{response->status, parse(response->body), response->body};
}

// A fixture object is made for each test, so every test has its own data directory. Servers
// started within one test share it, which is what lets a restarted server find the entries of the
// one before.
class ReadViewsE2eTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Initialized from dir_, so dir_ must stay declared above it.
  const stdfs::path data_ = dir_.path() / "data";

  [[nodiscard]] stdfs::path core_dir() const { return data_ / "tenants" / "default"; }
  // The two assignments replace entries of the same name in `more`, so a test cannot override the
  // base directory or the token through it.
  [[nodiscard]] ServerOptions options(Env more = {}) const {
    more["VELK_BASE_DIR"] = data_.string();
    more["VELK_INTERNAL_TOKEN"] = kToken;
    return ServerOptions{.env = std::move(more)};
  }
  static HeaderList owner() {
    return {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken}};
  }
  // Carries the internal token to pass the token gate but no admin token, so that the bearer key
  // decides what the request may do.
  static HeaderList agent() {
    return {{"x-velk-internal-token", kToken}, {"authorization", "Bearer agent-secret"}};
  }

  // Appends each (session, content) as the owner; the entry hashes in order.
  static std::vector<std::string> append(
      std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& messages) {
    // A function that returns a value cannot use ASSERT, so a refused append is recorded and the
    // loop goes on. An answer without entryHash adds an empty string, which keeps the hashes
    // aligned with the messages.
    std::vector<std::string> hashes;
    for (const auto& [session, content] : messages) {
      json::Value body = json::Value::object();
      body["sessionId"] = session;
      body["content"] = content;
      const Answer answer = request(port, "POST", "/message", owner(), json::dump(body));
      EXPECT_EQ(answer.status, 200) << answer.text;
      hashes.push_back(answer.body.value("entryHash", std::string()));
    }
    return hashes;
  }

  // ASSERT leaves only this helper, not the test that called it. The ids go into the JSON text
  // unescaped, so they must need no escaping.
  static void start_sessions(std::uint16_t port) {
    for (const char* id : {"s1", "s2"}) {
      const Answer started = request(port, "POST", "/session/start", owner(),
                                     std::string(R"({"sessionId":")") + id + R"("})");
      ASSERT_EQ(started.status, 200) << started.text;
    }
  }
};

TEST_F(ReadViewsE2eTest, LookupFindsEntriesByHashInTheWindowAndByTheScanAfterARestart) {
  write_bytes(core_dir() / "agents.json", scoped_agent_file());
  std::vector<std::string> h;
  {
    // Lives until the end of this block, so it is gone before the second server opens the same
    // data directory. With a window limit of two and four messages appended, lookups have to reach
    // entries beyond the window.
    ServerProcess server(options({{"VELK_MAX_WINDOW_MESSAGES", "2"}}));
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    start_sessions(server.port());
    h = append(server.port(), {{"s1", "erste nachricht"},
                               {"s1", "zweite nachricht"},
                               {"s2", "dritte nachricht"},
                               {"s2", "vierte nachricht"}});
    ASSERT_EQ(h.size(), 4u);
    // The first message has left the two-message window before it is deleted.
    const Answer deleted = request(server.port(), "DELETE", "/delete?entryHash=" + h[0], owner());
    ASSERT_EQ(deleted.status, 200) << deleted.text;

    // Raises the hex letters a to f and leaves the digits. The cast to unsigned char is needed
    // because toupper is undefined for negative values.
    std::string upper = h[1];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The whole answer as text. h[1] is the second message appended, so its position is 1.
    const std::string found1 =
        R"({"entryHash":")" + h[1] + R"(","found":true,"twigId":0,"twigPos":1})";
    // Stops at the opening quote of the timestamp, whose value differs from run to run; the cases
    // that use it can therefore compare only the start of the answer.
    const std::string message4 = R"({"content":"vierte nachricht","deleted":false,"entryHash":")" +
                                 h[3] + R"(","restricted":false,"sessionId":"s2","timestamp":")";
    // An empty body or body_prefix switches that comparison off, while the status and has_message
    // are checked for every case.
    struct Case {
      std::string name = {};
      std::string query = {};
      int status = 0;
      std::string body = {};         // the exact body, when given
      std::string body_prefix = {};  // else its start
      bool has_message = false;      // whether the answer carries "message"
    };
    // Of the includeMessage values tried, 1 and true bring the message, while yes and TRUE are
    // answered as if it were absent. An unknown hash is a normal answer with status 200; a missing
    // or empty one is an error with 400.
    const std::vector<Case> cases = {
        {"found without the message", "entryHash=" + h[1], 200, found1},
        {"an includeMessage value of yes", "entryHash=" + h[1] + "&includeMessage=yes", 200,
         found1},
        {"an includeMessage value of TRUE", "entryHash=" + h[1] + "&includeMessage=TRUE", 200,
         found1},
        {"not found", "entryHash=" + std::string(64, 'f'), 200, R"({"found":false})"},
        {"an upper-case hash is another hash", "entryHash=" + upper, 200, R"({"found":false})"},
        {"no entryHash", "includeMessage=1", 400, R"({"error":"entryHash required"})"},
        {"an empty entryHash", "entryHash=", 400, R"({"error":"entryHash required"})"},
        {"includeMessage 1", "entryHash=" + h[3] + "&includeMessage=1", 200, "",
         R"({"entryHash":")" + h[3] + R"(","found":true,"message":)" + message4, true},
        {"includeMessage true", "entryHash=" + h[3] + "&includeMessage=true", 200, "",
         R"({"entryHash":")" + h[3] + R"(","found":true,"message":)" + message4, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Answer answer = request(server.port(), "GET", "/lookup?" + c.query, owner());
      EXPECT_EQ(answer.status, c.status) << answer.text;
      if (!c.body.empty()) {
        EXPECT_EQ(answer.text, c.body);
      }
      if (!c.body_prefix.empty()) {
        EXPECT_TRUE(answer.text.starts_with(c.body_prefix)) << answer.text;
      }
      // contains() is false for a value that is not an object, so the check also holds when the
      // body did not parse.
      EXPECT_EQ(answer.body.contains("message"), c.has_message);
    }

    // Deleted after it left the window: the twig line answers, its content withheld.
    const Answer gone =
        request(server.port(), "GET", "/lookup?includeMessage=1&entryHash=" + h[0], owner());
    ASSERT_EQ(gone.status, 200) << gone.text;
    EXPECT_EQ(gone.body["message"]["deleted"], true);
    EXPECT_EQ(gone.body["message"]["content"], "");
    EXPECT_EQ(gone.body["message"]["sessionId"], "s1");

    // A key scoped to s2: refused another session's entry, before the hash is even required.
    const Answer refused = request(server.port(), "GET", "/lookup?entryHash=" + h[1], agent());
    EXPECT_EQ(refused.status, 403) << refused.text;
    EXPECT_EQ(refused.body["error"], "PERMISSION_DENIED");
    EXPECT_EQ(refused.body["reason"], "session_not_allowed");
    // h[2] belongs to s2, so the key that was just refused h[1] from s1 is answered here.
    const Answer own = request(server.port(), "GET", "/lookup?entryHash=" + h[2], agent());
    EXPECT_EQ(own.status, 200) << own.text;
    EXPECT_EQ(own.body["found"], true);
    const Answer missing = request(server.port(), "GET", "/lookup", agent());
    EXPECT_EQ(missing.status, 400) << missing.text;
  }

  // Nothing is appended after the restart, so what is found comes from the stored data. The
  // deletion must have survived as well: h[0] keeps position 0 and stays marked as deleted, with
  // empty content.
  ServerProcess restarted(options({{"VELK_MAX_WINDOW_MESSAGES", "2"}}));
  ASSERT_TRUE(restarted.wait_until_serving()) << restarted.stderr_text();
  const Answer scanned =
      request(restarted.port(), "GET", "/lookup?includeMessage=1&entryHash=" + h[0], owner());
  ASSERT_EQ(scanned.status, 200) << scanned.text;
  EXPECT_EQ(scanned.body["found"], true);
  EXPECT_EQ(scanned.body["twigPos"], 0);
  EXPECT_EQ(scanned.body["message"]["deleted"], true);
  EXPECT_EQ(scanned.body["message"]["content"], "");
  const Answer second = request(restarted.port(), "GET", "/lookup?entryHash=" + h[1], owner());
  EXPECT_EQ(second.text, R"({"entryHash":")" + h[1] + R"(","found":true,"twigId":0,"twigPos":1})");
}

TEST_F(ReadViewsE2eTest, StatsOfAFreshCoreAreExactAndRefusedToAScopedKey) {
  write_bytes(core_dir() / "agents.json", scoped_agent_file());
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();

  const Answer stats = request(server.port(), "GET", "/stats", owner());
  EXPECT_EQ(stats.status, 200);
  // Compared as a whole, so a field that is added, renamed or moved fails here, and so does a
  // changed version string. merkleRoot is null in these statistics, while /merkle/root answers a
  // fresh core with kEmptyRoot.
  EXPECT_EQ(stats.text,
            R"({"checkpoints":0,"initialized":false,"integrityDegraded":false,"merkleRoot":null,)"
            R"("sessions":0,"tenantId":"default","tornWalTail":0,"totalMessages":0,"twigs":0,)"
            R"("unconfirmedMaterialized":0,"version":"2.5.49-unified","windowIndex":{"docs":0,)"
            R"("estimatedBytes":0,"indexStartIdx":0,"lookupEntries":0,"terms":0}})");

  const Answer refused = request(server.port(), "GET", "/stats", agent());
  EXPECT_EQ(refused.status, 403) << refused.text;
  // Not the session_not_allowed of a lookup: the statistics span the whole core, so there is no
  // single session to hold against the key.
  EXPECT_EQ(refused.body["reason"], "session_scoped_key_corewide");
}

TEST_F(ReadViewsE2eTest, TheMerkleRootCoversEveryAppendAndIsWrittenToTheStateFile) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();

  const Answer fresh = request(server.port(), "GET", "/merkle/root", owner());
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.text,
            R"({"dirty":false,"leafCount":0,"merkleRoot":")" + std::string(kEmptyRoot) + R"("})");

  start_sessions(server.port());
  (void)append(server.port(), {{"s1", "eins"}, {"s1", "zwei"}, {"s2", "drei"}});
  Answer root;
  // The root may lag behind the appends, hence the polling. A clean flag alone would not do, since
  // a fresh core also reports dirty false, with leafCount 0; the three leaves are the three
  // messages. The defaults true and 0 make an answer without these fields count as not ready. The
  // last answer stays in `root` for the failure text and the checks below.
  ASSERT_TRUE(eventually([&] {
    root = request(server.port(), "GET", "/merkle/root", owner());
    return root.body.value("dirty", true) == false && root.body.value("leafCount", 0) == 3;
  })) << root.text;
  const std::string stored = root.body["merkleRoot"];
  EXPECT_NE(stored, kEmptyRoot);
  // Read once, without waiting: when the endpoint reports a clean root, the state file must
  // already hold that same root and leaf count.
  const json::Value state = parse(read_bytes(core_dir() / "state.json"));
  EXPECT_EQ(state["merkleRoot"], stored);
  EXPECT_EQ(state["_merkleLeafCount"], 3);
  EXPECT_EQ(state["_merkleDirty"], false);

  // No permission of its own: any caller past the token gate is answered.
  const Answer plain =
      request(server.port(), "GET", "/merkle/root", {{"x-velk-internal-token", kToken}});
  EXPECT_EQ(plain.status, 200) << plain.text;
}

TEST_F(ReadViewsE2eTest, SessionsListsEverySessionForTheOwnerAndOnlyItsOwnForAScopedKey) {
  write_bytes(core_dir() / "agents.json", scoped_agent_file());
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // The sessions are started but get no messages, so this also checks that empty sessions are
  // listed, with a messageCount of 0.
  start_sessions(server.port());

  const Answer all = request(server.port(), "GET", "/sessions", owner());
  EXPECT_EQ(all.status, 200) << all.text;
  EXPECT_EQ(all.body["count"], 2);
  // s1 comes first both by start and by name, so the test does not tell which of the two sets the
  // order.
  EXPECT_EQ(all.body["sessions"][0]["sessionId"], "s1");
  EXPECT_EQ(all.body["sessions"][1]["sessionId"], "s2");
  EXPECT_EQ(all.body["sessions"][0]["messageCount"], 0);

  const Answer own = request(server.port(), "GET", "/sessions", agent());
  EXPECT_EQ(own.status, 200) << own.text;
  // The count covers what the key may see, 1 and not 2, and s2 moves up to index 0.
  EXPECT_EQ(own.body["count"], 1);
  EXPECT_EQ(own.body["sessions"][0]["sessionId"], "s2");
}

}  // namespace
}  // namespace velk::testing
