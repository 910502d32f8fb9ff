// End-to-end tests of access control on the real velk-core binary: agents.json files that break
// the reading rules, log lines built from outside text, and batches of session-scoped keys.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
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

namespace velk::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kLoopback = "127.0.0.1";
// One value stands in the server's environment and in both token headers, so the owner differs
// from a plain caller only by sending the additional x-admin-token header.
const std::string kToken(64, 'c');

// Text that does not parse becomes a default-constructed value, so a caller handles no optional.
// Tests that need the exact answer compare the raw text instead.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

// Binary mode keeps the bytes unchanged for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The temporary stream closes at the end of its statement, so the
// bytes are written before a server started afterwards reads them.
void write_bytes(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Counts a last line even when no line break ends it: "a\nb" and "a\nb\n" both give 2. A missing
// file gives 0.
std::size_t line_count(const stdfs::path& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// One key with `permissions` (read and write unless given) whose secret is "agent-secret",
// valid for `sessions` only when given, in a store that enforces agent keys.
std::string agent_file(const std::optional<std::string>& sessions = std::nullopt,
                       const std::string& permissions = R"("read", "write")") {
  // The file holds the SHA-256 of the secret, while agent() sends the secret itself; the two
  // strings must stay equal or the key matches nothing.
  std::string binding = R"({"key_id": "ak-0000000000000001", "agent_id": "bot", "key_hash": ")" +
                        crypto::sha256_hex("agent-secret") +
                        R"(", "name": "bot", "permissions": [)" + permissions + "], ";
  // `sessions` is pasted in as JSON text, so its quotes belong to the argument: R"("s1")" becomes
  // "allowed_sessions": ["s1"]. Without it the field is absent, which is not the same as an empty
  // list.
  if (sessions) binding += R"("allowed_sessions": [)" + *sessions + "], ";
  binding += R"("status": "active", "created_at": "2026-01-01T00:00:00+00:00"})";
  return R"({"enforcement_active": true, "bindings": [)" + binding + "]}";
}

// Keeps the raw text beside the parsed body, because refusals are compared character by character.
// A status of 0 means that no response arrived, so a check for an HTTP status then fails.
struct Answer {
  int status = 0;
  json::Value body;
  std::string text;
};

Answer post(std::uint16_t port, std::string_view path, const std::string& body,
            const HeaderList& headers) {
  std::optional<HttpResponse> response = http_request(kLoopback, port, "POST", path, headers, body);
  if (!response) return {};
  return Answer{response->status, parse(response->body), response->body};
}

// Counts a line once however often `part` occurs in it, so an expected 1 means one log line.
std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// GoogleTest builds a new fixture for each test, so each has its own data directory. The directory
// outlives a server declared in the test body, which lets a test stop one server and start another
// on the same files.
class AccessE2eTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Initialised from dir_, so it has to be declared after it.
  const stdfs::path data_ = dir_.path() / "data";

  [[nodiscard]] stdfs::path core_dir(const std::string& id = "default") const {
    return data_ / "tenants" / id;
  }
  // The base directory is set last and wins over an entry in `more`. A token is set only when the
  // test passes one, and that decides whether the token gate is in force.
  [[nodiscard]] ServerOptions options(Env more = {}) const {
    more["VELK_BASE_DIR"] = data_.string();
    return ServerOptions{.env = std::move(more)};
  }
  // The headers of a caller that passed the token gate, for core `core`.
  static HeaderList caller(const std::string& core, HeaderList more = {}) {
    more.emplace_back("x-velk-internal-token", kToken);
    more.emplace_back("x-tenant-id", core);
    return more;
  }
  static HeaderList owner(const std::string& core = "default") {
    return caller(core, {{"x-admin-token", kToken}});
  }
  // Sends the secret whose hash agent_file() stores, without the admin token.
  static HeaderList agent(const std::string& core = "default") {
    return caller(core, {{"authorization", "Bearer agent-secret"}});
  }
};

TEST_F(AccessE2eTest, AnAgentFileThatBreaksTheReadingRulesClosesTheCoreToAllButTheOwner) {
  struct Case {
    std::string core;
    std::string bytes;
  };
  const std::string valid = agent_file();
  // Each content breaks the file in its own way: no bytes, no JSON, text after a valid document, a
  // repeated field, a flag given as text, and no flag at all. The repeated flag says false both
  // times, as does the text, yet those cores must close too: a broken file is not searched for a
  // lenient reading.
  const std::vector<Case> cases = {
      {"bad_empty", ""},
      {"bad_garbage", "{garbage"},
      {"bad_trailing", valid + "\n}"},
      {"bad_twice",
       R"({"enforcement_active": false, "enforcement_active": false, "bindings": []})"},
      {"bad_flagtext", R"({"enforcement_active": "false", "bindings": []})"},
      {"bad_bindings", R"({"bindings": []})"},
  };
  // The files are in place before the server starts, so the first request to a core already meets
  // the broken one.
  for (const Case& c : cases) write_bytes(core_dir(c.core) / "agents.json", c.bytes);

  {
    ServerProcess server(options({{"VELK_INTERNAL_TOKEN", kToken}}));
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const std::uint16_t port = server.port();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.core);
      const std::string body = R"({"sessionId":"s1"})";
      // The second round shows that the refusal holds once the file has been found unreadable. It
      // also gives the log check below its meaning: five requests per core, yet one line.
      for (int round = 0; round < 2; ++round) {
        const Answer keyless = post(port, "/session/start", body, caller(c.core));
        EXPECT_EQ(keyless.status, 401);
        // The delimiter x is needed because the text itself contains a parenthesis followed by a
        // quote, which would end a plain raw string.
        EXPECT_EQ(keyless.text,
                  R"x({"error":"PERMISSION_DENIED","hint":"agent key required for this core )x"
                  R"x((enforcement active)"})x");
        // The secret is the right one for bad_trailing, whose first part is a valid key file. The
        // 401 shows that nothing is taken from that part.
        const Answer keyed = post(port, "/session/start", body, agent(c.core));
        EXPECT_EQ(keyed.status, 401);
        EXPECT_EQ(keyed.text,
                  R"({"error":"PERMISSION_DENIED","hint":"invalid, paused or revoked agent key )"
                  R"(for this core"})");
      }
      const Answer by_owner = post(port, "/session/start", body, owner(c.core));
      EXPECT_EQ(by_owner.status, 200) << by_owner.text;
      // The owner's successful write to the core must not replace or repair the broken file.
      EXPECT_EQ(read_bytes(core_dir(c.core) / "agents.json"), c.bytes);
    }
    // This core is called last, so once its line has arrived the lines of the cores before it can
    // be counted.
    ASSERT_TRUE(server.wait_for_log("agents.json of core bad_bindings is unreadable"));
    const std::vector<std::string> messages = server.log_messages();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.core);
      EXPECT_EQ(lines_containing(messages, "agents.json of core " + c.core + " is unreadable"), 1u)
          << server.stderr_text();
    }
    // The first server has to exit before the second one opens the same data directory.
    EXPECT_EQ(post(port, "/shutdown", "", owner()).status, 200);
    EXPECT_EQ(server.wait_exit(), 0);
  }

  // Without a token every caller is the owner, so the files are never even read.
  ServerProcess open(options());
  ASSERT_TRUE(open.wait_until_serving()) << open.stderr_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.core);
    // The headers are written out because caller() would add the internal token, which this server
    // was not given.
    const Answer keyed = post(open.port(), "/session/start", R"({"sessionId":"s2"})",
                              {{"x-tenant-id", c.core}, {"authorization", "Bearer agent-secret"}});
    EXPECT_EQ(keyed.status, 200) << keyed.text;
    EXPECT_EQ(read_bytes(core_dir(c.core) / "agents.json"), c.bytes);
  }
  // A read of one of these files would have logged it as unreadable, so the absence of such lines
  // is the evidence that none was read.
  EXPECT_EQ(lines_containing(open.log_messages(), "agents.json"), 0u) << open.stderr_text();
}

TEST_F(AccessE2eTest, ASessionIdWithLineBreaksIsLoggedOnOneLine) {
  const std::string forged = "[2026-01-01 00:00:00.000] [velk_core] [error] forged line";
  // The forged text imitates the server's own line format. A line feed stands before it and a
  // carriage return with a line feed after it, so both characters have to be escaped.
  const std::string session = "s\n" + forged + "\r\nend";
  json::Value start = json::Value::object();
  start["sessionId"] = session;
  json::Value item = json::Value::object();
  item["sessionId"] = session;
  item["content"] = "hello";
  {
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    ASSERT_EQ(post(server.port(), "/session/start", json::dump(start), {}).status, 200);
    // Two messages give the stored count of 2 that the edit of state.json below searches for.
    for (int i = 0; i < 2; ++i) {
      item["content"] = "hello " + std::to_string(i);
      ASSERT_EQ(post(server.port(), "/message", json::dump(item), {}).status, 200);
    }
    EXPECT_EQ(post(server.port(), "/shutdown", "", {}).status, 200);
    // state.json is read and edited only after the process has ended, so the server cannot write
    // it at the same time.
    EXPECT_EQ(server.wait_exit(), 0);
  }
  // A session count below the messages on disk is healed at the next load, and the heal line
  // names the session.
  const stdfs::path state_file = core_dir() / "state.json";
  std::string state = read_bytes(state_file);
  // The match depends on the space after the colon in the stored file. If the format or the count
  // differs, the assertion below stops the test before it edits anything.
  const std::string counted = R"("messageCount": 2)";
  const std::size_t at = state.find(counted);
  ASSERT_NE(at, std::string::npos) << state;
  state.replace(at, counted.size(), R"("messageCount": 0)");
  write_bytes(state_file, state);

  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  item["content"] = "after";
  // The first request that touches the core loads it and so triggers the healing. The line says 2
  // and not 3, because the count is healed from the disk before this message is added.
  ASSERT_EQ(post(server.port(), "/message", json::dump(item), {}).status, 200);
  // In a raw string \n and \r are a backslash and a letter, which is the escaped form the log must
  // show.
  const std::string heal =
      R"([tenant] R357-B02: session s\n[2026-01-01 00:00:00.000] [velk_core] [error] forged )"
      R"(line\r\nend messageCount healed 0 → 2 (physical window))";
  ASSERT_TRUE(server.wait_for_log(heal)) << server.stderr_text();
  const std::vector<std::string> messages = server.log_messages();
  EXPECT_EQ(lines_containing(messages, heal), 1u);
  // The forged text may appear once in the whole log, inside the heal line; a second hit would
  // mean that another line carries it.
  EXPECT_EQ(lines_containing(messages, "forged"), 1u) << server.stderr_text();
  const std::string err = server.stderr_text();
  // Searches the raw error output for a line that begins with the forged text, which the split
  // messages alone might not reveal.
  EXPECT_EQ(err.find("\n" + forged), std::string::npos) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
}

TEST_F(AccessE2eTest, ASessionScopedKeyWritesBatchesForItsOwnSessionsOnly) {
  write_bytes(core_dir() / "agents.json", agent_file(R"("s1")"));
  ServerProcess server(options({{"VELK_INTERNAL_TOKEN", kToken}}));
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::uint16_t port = server.port();
  // The owner starts both sessions, so s2 exists and the refusal below concerns the key's scope.
  for (const char* id : {"s1", "s2"}) {
    ASSERT_EQ(
        post(port, "/session/start", std::string(R"({"sessionId":")") + id + "\"}", owner()).status,
        200);
  }
  // Both sessions store into this one file, so its line count shows the writes of either: 2 after
  // the key's own batch, still 2 after the refused and the unnamed one, and 4 after the owner's.
  const stdfs::path twig = core_dir() / "twigs" / "twig_000000.jsonl";

  const Answer own = post(port, "/message/batch",
                          R"({"messages":[{"sessionId":"s1","content":"a"},)"
                          R"({"sessionId":"s1","content":"b"}]})",
                          agent());
  ASSERT_EQ(own.status, 200) << own.text;
  EXPECT_EQ(own.body["processed"], 2);
  EXPECT_EQ(own.body["failed"], 0);
  EXPECT_EQ(line_count(twig), 2u);

  // The permitted item comes first on purpose: a server that checked and wrote item by item would
  // leave a third line before it refused s2.
  const Answer mixed = post(port, "/message/batch",
                            R"({"messages":[{"sessionId":"s1","content":"c"},)"
                            R"({"sessionId":"s2","content":"d"}]})",
                            agent());
  EXPECT_EQ(mixed.status, 403);
  EXPECT_EQ(mixed.text,
            R"({"agentId":"bot","error":"PERMISSION_DENIED","reason":"session_not_allowed",)"
            R"("sessionId":"s2"})");
  EXPECT_EQ(line_count(twig), 2u) << "nothing of a refused batch is written";

  // Items that name no session are not a scope violation: the request answers 200 and each item
  // fails by itself, whether its content lies at the top level or inside "message".
  const Answer unnamed =
      post(port, "/message/batch", R"({"messages":[{"content":"e"},{"message":{"content":"f"}}]})",
           agent());
  ASSERT_EQ(unnamed.status, 200) << unnamed.text;
  EXPECT_EQ(unnamed.body["processed"], 0);
  EXPECT_EQ(unnamed.body["failed"], 2);
  for (const json::Value& result : unnamed.body["results"]) {
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], "sessionId required");
  }
  EXPECT_EQ(line_count(twig), 2u);

  // The same mixed batch from the owner writes both items.
  const Answer by_owner = post(port, "/message/batch",
                               R"({"messages":[{"sessionId":"s1","content":"c"},)"
                               R"({"sessionId":"s2","content":"d"}]})",
                               owner());
  // The same body succeeds for the owner, so the 403 came from the key's scope and not from the
  // items.
  ASSERT_EQ(by_owner.status, 200) << by_owner.text;
  EXPECT_EQ(by_owner.body["processed"], 2);
  EXPECT_EQ(line_count(twig), 4u);
}

// A line stored without a session gives a window record whose session is empty: a key limited to
// its sessions cannot show that the entry is its own, and every route that takes an entry by its
// hash refuses it as an entry of another session.
TEST_F(AccessE2eTest, AnEntryWithoutASessionIsRefusedToASessionScopedKeyAsNotItsOwn) {
  // The key also gets the delete permission, so the DELETE below is refused for its session and
  // not for a missing permission.
  write_bytes(core_dir() / "agents.json", agent_file(R"("s1")", R"("read", "write", "delete")"));
  const std::string orphan(64, 'e');
  // The line is put on disk before the start, which is how the window comes to hold an entry
  // without a sessionId.
  write_bytes(core_dir() / "twigs" / "twig_000000.jsonl",
              R"({"content":"no session here","entryHash":")" + orphan +
                  R"(","timestamp":"2025-01-01T00:00:00+00:00","twigId":0,"twigPos":0,)"
                  R"("type":"user"})"
                  "\n");
  ServerProcess server(options({{"VELK_INTERNAL_TOKEN", kToken}}));
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::uint16_t port = server.port();
  // Unlike the refusal of a batch, this one names neither an agent nor a session.
  const std::string refused = R"({"error":"PERMISSION_DENIED","reason":"session_not_allowed"})";

  struct Call {
    const char* method;
    std::string path;
    std::string body;
  };
  for (const Call& call : std::vector<Call>{
           {"GET", "/lookup?entryHash=" + orphan, ""},
           {"PUT", "/message/restrict", R"({"entryHash":")" + orphan + "\"}"},
           {"DELETE", "/delete?entryHash=" + orphan, ""},
       }) {
    SCOPED_TRACE(std::string(call.method) + " " + call.path);
    std::optional<HttpResponse> answer =
        http_request(kLoopback, port, call.method, call.path, agent(), call.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, refused);
  }
  std::optional<HttpResponse> by_owner =
      http_request(kLoopback, port, "GET", "/lookup?entryHash=" + orphan, owner(), "");
  ASSERT_TRUE(by_owner.has_value());
  EXPECT_EQ(by_owner->status, 200) << "the entry is there for a caller not limited to sessions";
  EXPECT_EQ(parse(by_owner->body)["found"], true) << by_owner->body;
  // A missing directory and an empty one both pass. The existence check comes first because
  // is_empty throws on a path that does not exist.
  EXPECT_FALSE(stdfs::exists(core_dir() / "wal") && !stdfs::is_empty(core_dir() / "wal"))
      << "a refusal writes nothing";
}

}  // namespace
}  // namespace velk::testing
