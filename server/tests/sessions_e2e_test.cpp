// End-to-end tests of sessions, checkpoints, deletion and core initialisation: the real velk-core
// binary on a free loopback port with a temporary data directory, killed and restarted to show
// what is durable.

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "crypto/sha256.hpp"
#include "message/hash.hpp"
#include "support/core_client.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// The deletion test hands this value to the server as VELK_INTERNAL_TOKEN and sends the same value
// back in the x-velk-internal-token and x-admin-token headers. The other tests set no token and
// send no credentials.
constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The clear secrets travel only in the clients' Bearer headers. agents.json holds just their
// SHA-256, so both sides must derive from these constants.
constexpr std::string_view kScopedSecret = "scoped-agent-secret";
constexpr std::string_view kReaderSecret = "reader-agent-secret";

// A file that can't be opened reads as an empty string, because the iterators of a failed stream
// are already at the end. Callers therefore can't tell a missing file from an empty one.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Text that doesn't parse becomes a null value instead of an error, so tests check is_object() or
// is_null() before they rely on members.
json::Value parse(const std::string& text) { return json::parse(text).value_or(json::Value()); }

// Only builds the path and creates nothing. The core id is the value a client sends as
// x-tenant-id, or "default" when it sends none.
stdfs::path core_root(const stdfs::path& data_dir, std::string_view core_id) {
  return data_dir / "tenants" / std::string(core_id);
}

// state.json of a core as a value (null when missing or not JSON).
json::Value state_file(const stdfs::path& data_dir, std::string_view core_id) {
  return parse(read_file(core_root(data_dir, core_id) / "state.json"));
}

// Every "operation" of the core's WAL lines, in file order.
std::vector<std::string> wal_operations(const stdfs::path& data_dir, std::string_view core_id) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep a missing wal directory from throwing: the iterator then equals
  // the end, and the result is an empty list.
  for (stdfs::directory_iterator it(core_root(data_dir, core_id) / "wal", ec), end;
       !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().string());
  }
  // Directory iteration has no defined order, so the files are sorted by name. The order of the
  // returned operations across files rests on those names.
  std::sort(names.begin(), names.end());
  std::vector<std::string> operations;
  for (const std::string& name : names) {
    const std::string text = read_file(name);
    std::size_t start = 0;
    while (start < text.size()) {
      // For "a\nb" the first pass takes "a" and moves start to 2. The second finds no newline, so
      // substr takes the rest, "b", and the loop breaks. A trailing newline leaves start equal to
      // the size, so no empty line is read after it.
      const std::size_t end = text.find('\n', start);
      const json::Value line = parse(text.substr(start, end - start));
      // Lines that don't parse to an object, such as a half-written last one, are skipped. An
      // object without "operation" still counts, as an empty string, so it would show up in a
      // comparison.
      if (line.is_object()) operations.push_back(line.value("operation", ""));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return operations;
}

int count_logged(const ServerProcess& server, std::string_view prefix) {
  int n = 0;
  for (const std::string& message : server.log_messages()) {
    if (message.starts_with(prefix)) ++n;
  }
  return n;
}

// A seeded twig line whose entry hash is the real one.
struct Line {
  std::string session_id;
  std::string content;
  std::string timestamp;
  // The defaults let line_of brace-initialise the first three fields alone and fill in the hash
  // and text afterwards, since both are derived from them.
  std::string hash = {};
  std::string text = {};
};

// The position serves as both the seconds digit and twigPos. It must stay within 0 to 9: 1 gives
// 2025-01-01T00:00:01+00:00, but 10 would give three digits of seconds. It should also match the
// line's place in the file.
Line line_of(std::string session_id, std::string content, int pos) {
  Line line{std::move(session_id), std::move(content),
            "2025-01-01T00:00:0" + std::to_string(pos) + "+00:00"};
  // The parameters were moved from above, so everything from here on reads the fields of line. The
  // role "user" and the timestamp hashed here must be the ones written to the JSON below, or the
  // stored entryHash would not belong to its entry.
  line.hash = message::entry_hash(line.session_id, "user", line.content, line.timestamp);
  json::Value value = {{"content", line.content},
                       {"entryHash", line.hash},
                       {"piAnchor", nullptr},
                       {"sessionId", line.session_id},
                       {"sourceId", nullptr},
                       {"timestamp", line.timestamp},
                       {"twigId", 0},
                       {"twigPos", pos},
                       {"type", "user"}};
  line.text = json::dump(value);
  return line;
}

// agents.json enforcing keys: a delete-and-write key scoped to session "mine", and a read key.
void write_agent_store(const stdfs::path& data_dir, std::string_view core_id) {
  // The directory is created here because the store is written before any server has run on this
  // data directory.
  const stdfs::path dir = core_root(data_dir, core_id);
  stdfs::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // is complete when the function returns. Each raw string before a hash ends with the opening
  // quote of key_hash, and the one after it begins with the closing quote. The reader entry has no
  // allowed_sessions, so its refusal to delete comes from its permissions.
  std::ofstream(dir / "agents.json")
      << R"({"enforcement_active": true, "bindings": [)"
      << R"({"key_id": "ak-0000000000000001", "agent_id": "scoped", "key_hash": ")"
      << crypto::sha256_hex(kScopedSecret)
      << R"(", "name": "scoped", "permissions": ["read", "write", "delete"], )"
      << R"("allowed_sessions": ["mine"], "status": "active", )"
      << R"("created_at": "2026-01-01T00:00:00+00:00"}, )"
      << R"({"key_id": "ak-0000000000000002", "agent_id": "reader", "key_hash": ")"
      << crypto::sha256_hex(kReaderSecret)
      << R"(", "name": "reader", "permissions": ["read"], "status": "active", )"
      << R"("created_at": "2026-01-01T00:00:00+00:00"}]})";
}

TEST(SessionsE2eTest, SessionsStartEndAndComeBackAfterACrash) {
  TempDir dir;
  const stdfs::path data = dir.path() / "data";
  // Declared outside the first server's block so that the ids outlive that process and can be
  // looked up after the restarts.
  std::set<std::string> generated;
  {
    ServerProcess server({.env = {{"VELK_BASE_DIR", data.string()}}});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const Client client(server, {});

    const HttpResponse started =
        client.post("/session/start",
                    R"({"sessionId":"s1","agentId":"a1","startTime":"2025-01-01T00:00:00Z"})");
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body, R"({"existed":false,"sessionId":"s1","success":true})");
    EXPECT_EQ(started.header("content-type"), "application/json");
    // The agent differs from the first call, yet the session already exists: it is identified by
    // sessionId alone.
    EXPECT_EQ(client.post("/session/start", R"({"sessionId":"s1","agentId":"a2"})").body,
              R"({"existed":true,"sessionId":"s1","success":true})");

    // Without a session id, and with an empty body: generated ids, never the same one.
    for (int i = 0; i < 6; ++i) {
      // Even rounds send an empty object and odd rounds send no body, three of each.
      const HttpResponse answer =
          i % 2 == 0 ? client.post("/session/start", "{}") : client.call("POST", "/session/start");
      // An assertion that stops the test, because the code below takes sessionId as a string and
      // would throw on an error answer.
      ASSERT_EQ(answer.status, 200) << answer.body;
      const json::Value body = parse(answer.body);
      EXPECT_EQ(body["existed"], false);
      generated.insert(body["sessionId"].get<std::string>());
    }
    // The set drops duplicates, so six entries after six requests mean that no id was repeated.
    EXPECT_EQ(generated.size(), 6u);

    // The custom delimiter j is needed because the expected body itself contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    EXPECT_EQ(client.post("/session/end", R"({"sessionId":"s1"})").body,
              R"j({"error":"content required (string)"})j");
    EXPECT_EQ(client.post("/session/end", R"({"content":"bye"})").body,
              R"({"error":"sessionId required"})");
    const HttpResponse ended = client.post("/session/end", R"({"sessionId":"s1","content":"bye"})");
    EXPECT_EQ(ended.status, 200);
    EXPECT_EQ(ended.body, R"({"sessionId":"s1","success":true})");
    // Seven lines are the first start of s1 plus the six generated sessions. The repeated start of
    // s1, the two rejected ends and the accepted end add none. The log is read while the server
    // still runs, so the lines must be in the file by the time the requests are answered.
    EXPECT_EQ(wal_operations(data, "default"), std::vector<std::string>(7, "session_start"));
    crash(server);
  }
  // state.json was never written: the sessions come back from the log alone.
  EXPECT_TRUE(state_file(data, "default").is_null());
  // The first run recovers what the original process left. The second shows that a recovery
  // followed by another crash loses nothing either.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ServerProcess server({.env = {{"VELK_BASE_DIR", data.string()}}});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const Client client(server, {});
    EXPECT_EQ(client.post("/session/start", R"({"sessionId":"s1"})").body,
              R"({"existed":true,"sessionId":"s1","success":true})");
    for (const std::string& id : generated) {
      const json::Value body =
          parse(client.post("/session/start", R"({"sessionId":")" + id + "\"}").body);
      EXPECT_EQ(body["existed"], true) << id;
    }
    crash(server);
  }
}

TEST(SessionsE2eTest, CheckpointsAreOnDiskWhenAnswered) {
  TempDir dir;
  const stdfs::path data = dir.path() / "data";
  {
    ServerProcess server({.env = {{"VELK_BASE_DIR", data.string()}}});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const Client client(server, {{"x-tenant-id", "team_01"}});
    EXPECT_EQ(client.post("/checkpoint", R"({"sessionId":"s1"})").body,
              R"j({"error":"content required (string)"})j");
    const HttpResponse answer = client.post(
        "/checkpoint", R"({"sessionId":"s1","content":"x","type":"manual","snapshot":{"k":1}})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"messageCount":0,"sessionId":"s1","success":true})");
    // The crash follows the answer directly, so only what was written before answering can be
    // found below.
    crash(server);
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const json::Value state = state_file(data, "team_01");
    ASSERT_TRUE(state.is_object());
    // The file is read before this run's server starts, so it shows what the previous crash left.
    // Run 0 expects 1 checkpoint, and run 1 expects 2 because run 0 added "again". The request
    // rejected for lacking content is not counted.
    ASSERT_EQ(state["checkpoints"].size(), static_cast<std::size_t>(run + 1));
    EXPECT_EQ(state["checkpoints"][0]["type"], "manual");
    // Comparing parsed values makes key order and whitespace irrelevant. Index 0 stays the manual
    // checkpoint in both runs, so later ones must be appended after it.
    EXPECT_EQ(state["checkpoints"][0]["snapshot"], parse(R"({"k":1})"));
    ServerProcess server({.env = {{"VELK_BASE_DIR", data.string()}}});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const Client client(server, {{"x-tenant-id", "team_01"}});
    // Adds the checkpoint that the next run counts. The one added by the last run is only checked
    // for its status.
    EXPECT_EQ(client.post("/checkpoint", R"({"sessionId":"s1","content":"again"})").status, 200);
    crash(server);
  }
}

TEST(SessionsE2eTest, DeletionIsATombstoneAndScopedKeysStayInTheirSessions) {
  TempDir dir;
  const stdfs::path data = dir.path() / "data";
  const Line mine = line_of("mine", "alpha apples", 0);
  const Line other = line_of("other", "beta bananas", 1);
  const stdfs::path twig = core_root(data, "team_01") / "twigs" / "twig_000000.jsonl";
  stdfs::create_directories(twig.parent_path());
  std::ofstream(twig) << mine.text << "\n" << other.text << "\n";
  // Taken before any server has touched the file, as the reference for the byte comparison after
  // each crash.
  const std::string twig_bytes = read_file(twig);
  write_agent_store(data, "team_01");

  const Env env = {{"VELK_BASE_DIR", data.string()}, {"VELK_INTERNAL_TOKEN", std::string(kToken)}};
  const HeaderList base = {{"x-velk-internal-token", std::string(kToken)},
                           {"x-tenant-id", "team_01"}};
  // Copies the shared headers and appends one credential, so each client differs from the others
  // only in that header.
  const auto with = [&base](std::string_view name, std::string value) {
    HeaderList all = base;
    all.emplace_back(std::string(name), std::move(value));
    return all;
  };
  const std::string not_allowed = R"({"error":"PERMISSION_DENIED","reason":"session_not_allowed"})";
  const std::string deleted =
      R"({"deletedFromIndex":true,"durable":true,"entryHash":"HASH","success":true,"worm":true})";
  // Works on a copy, so the template keeps its placeholder for the next call. The search is
  // case-sensitive and therefore passes over "entryHash" and hits the four characters of HASH.
  const auto deleted_answer = [&deleted](const std::string& hash) {
    std::string text = deleted;
    return text.replace(text.find("HASH"), 4, hash);
  };
  {
    ServerProcess server({.env = env});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const Client scoped(server, with("authorization", "Bearer " + std::string(kScopedSecret)));
    const Client reader(server, with("authorization", "Bearer " + std::string(kReaderSecret)));
    const Client owner(server, with("x-admin-token", std::string(kToken)));

    struct Case {
      std::string name;
      // Points at one of the clients declared above, which must outlive the table.
      const Client* client;
      std::string method;
      std::string target;
      std::string body;
      int status;
      std::string answer;  // exact body; "" when only the status is checked
    };
    // The order matters, since all the cases share one running server. The refused deletions come
    // before the allowed ones, so they meet messages that still exist. "mine" is deleted before
    // "other", which fixes the order expected in deleted_entries. The start of "mine" still
    // answers existed false, although a seeded message carries that session id.
    const std::vector<Case> cases = {
        {"scoped key, other session's message", &scoped, "DELETE",
         "/delete?entryHash=" + other.hash, "", 403, not_allowed},
        {"key without delete", &reader, "DELETE", "/delete?entryHash=" + mine.hash, "", 403,
         R"({"agentId":"reader","error":"PERMISSION_DENIED","reason":"missing_permission","required":"delete"})"},
        {"scoped key, no hash", &scoped, "DELETE", "/delete", "", 400,
         R"({"error":"entryHash required"})"},
        {"scoped key, own message", &scoped, "DELETE", "/delete?entryHash=" + mine.hash, "", 200,
         deleted_answer(mine.hash)},
        {"owner, any message", &owner, "DELETE", "/delete?entryHash=" + other.hash, "", 200,
         deleted_answer(other.hash)},
        {"scoped key starts another session", &scoped, "POST", "/session/start",
         R"({"sessionId":"theirs"})", 403,
         R"({"agentId":"scoped","error":"PERMISSION_DENIED","reason":"session_not_allowed","sessionId":"theirs"})"},
        {"scoped key starts an unnamed session", &scoped, "POST", "/session/start", "{}", 403, ""},
        {"scoped key starts its own session", &scoped, "POST", "/session/start",
         R"({"sessionId":"mine"})", 200, R"({"existed":false,"sessionId":"mine","success":true})"},
        {"scoped key ends another session", &scoped, "POST", "/session/end",
         R"({"sessionId":"theirs","content":"x"})", 403, ""},
        {"scoped key checkpoints another session", &scoped, "POST", "/checkpoint",
         R"({"sessionId":"theirs","content":"x"})", 403, ""},
        {"scoped key checkpoints its own session", &scoped, "POST", "/checkpoint",
         R"({"sessionId":"mine","content":"x"})", 200,
         R"({"messageCount":0,"sessionId":"mine","success":true})"},
        {"scoped key initialises the core", &scoped, "POST", "/init", "", 403, ""},
        {"reader initialises the core", &reader, "POST", "/init", "", 403, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const HttpResponse answer = c.client->call(c.method, c.target, c.body);
      EXPECT_EQ(answer.status, c.status) << answer.body;
      if (!c.answer.empty()) {
        EXPECT_EQ(answer.body, c.answer);
      }
    }
    // Two refusals from the table are repeated to check their reason alone, without pinning the
    // whole body. A request that names no session counts as core-wide for a scoped key, as does
    // initialising the core.
    const json::Value corewide = parse(scoped.post("/session/start", "{}").body);
    EXPECT_EQ(corewide.value("reason", ""), "session_scoped_key_corewide");
    EXPECT_EQ(parse(scoped.call("POST", "/init").body).value("reason", ""),
              "session_scoped_key_corewide");
    crash(server);
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const json::Value state = state_file(data, "team_01");
    ASSERT_TRUE(state.is_object());
    // Two strings in the braces make a JSON array, and arrays compare in order: the hash deleted
    // first must come first. The refused deletions must have left no entry.
    EXPECT_EQ(state["deleted_entries"], json::Value({mine.hash, other.hash}));
    EXPECT_EQ(read_file(twig), twig_bytes) << "twig lines are never rewritten";
    ServerProcess server({.env = env});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const Client owner(server, with("x-admin-token", std::string(kToken)));
    // Deleting again is harmless and lists the hash once.
    EXPECT_EQ(owner.call("DELETE", "/delete?entryHash=" + mine.hash).body,
              deleted_answer(mine.hash));
    crash(server);
    // The repeated deletion got the same success answer as the first one, so the stored list is
    // what shows that no duplicate was added.
    EXPECT_EQ(state_file(data, "team_01")["deleted_entries"], json::Value({mine.hash, other.hash}));
  }
}

TEST(SessionsE2eTest, InitCreatesTheCoreAndRollsBackAFailedFirstWrite) {
  TempDir dir;
  const stdfs::path data = dir.path() / "data";
  // A core whose state file can be neither read nor written: a directory stands where it belongs.
  stdfs::create_directories(core_root(data, "blocked1") / "state.json" / "x");
  // A file the server knows nothing about, used to show that a failed load leaves the existing
  // content of the directory alone.
  std::ofstream(core_root(data, "blocked1") / "notes.txt") << "kept";
  {
    ServerProcess server({.env = {{"VELK_BASE_DIR", data.string()}}});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const Client fresh(server, {{"x-tenant-id", "team_01"}});
    const HttpResponse made = fresh.call("POST", "/init");
    EXPECT_EQ(made.status, 200);
    EXPECT_EQ(made.body, R"({"status":"initialized","version":"2.5.49-unified"})");
    // Initialising again gives the same answer as the first time. No body and an empty object are
    // both accepted, while text that isn't JSON is refused below.
    EXPECT_EQ(fresh.post("/init", "{}").body, made.body);
    EXPECT_EQ(fresh.post("/init", "not json").status, 400);
    for (const char* sub : {"wal", "twigs", "archive"}) {
      EXPECT_TRUE(stdfs::is_directory(core_root(data, "team_01") / sub)) << sub;
    }
    // Read while the server is still running, so the state file must have been written by the time
    // init answered.
    EXPECT_EQ(state_file(data, "team_01")["initialized"], true);

    // Its load fails, so nothing is written or rolled back, and no core is kept.
    const Client blocked(server, {{"x-tenant-id", "blocked1"}});
    const HttpResponse failed = blocked.call("POST", "/init");
    EXPECT_EQ(failed.status, 400);
    // The message ends with the system's text for reading a directory as a file, so the
    // expectation depends on the platform's wording.
    EXPECT_EQ(parse(failed.body).value("error", ""), "load_state read: Is a directory")
        << failed.body;
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(core_root(data, "blocked1"))) {
      left.push_back(entry.path().filename().string());
    }
    // Sorted because directory order is unspecified. The three subdirectories are there despite
    // the failure, so they are created even when the load doesn't succeed.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"archive", "notes.txt", "state.json", "twigs", "wal"}));
    // The next request tries the load again, and fails the same way.
    const HttpResponse again = blocked.post("/session/start", R"({"sessionId":"s1"})");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(parse(again.body).value("error", ""), "load_state read: Is a directory");
    // Neither of the two failed requests may have logged the core as loaded.
    EXPECT_EQ(count_logged(server, "[tenant] Loaded blocked1"), 0);
    crash(server);
  }
  // Done after the crash, with no server running. The obstacle is a directory with content, so a
  // plain remove would fail; notes.txt stays in place.
  stdfs::remove_all(core_root(data, "blocked1") / "state.json");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ServerProcess server({.env = {{"VELK_BASE_DIR", data.string()}}});
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    // In run 0 this is the first init of blocked1 that can succeed. In run 1 it meets a core that
    // already has a state file and must succeed as well.
    EXPECT_EQ(Client(server, {{"x-tenant-id", "blocked1"}}).call("POST", "/init").status, 200);
    crash(server);
    // No request in these runs names team_01, so this checks that its state survives restarts and
    // crashes that concern another core.
    EXPECT_EQ(state_file(data, "team_01")["initialized"], true);
    EXPECT_EQ(state_file(data, "blocked1")["initialized"], true);
    EXPECT_EQ(read_file(core_root(data, "blocked1") / "notes.txt"), "kept");
  }
}

}  // namespace
}  // namespace velk::testing
