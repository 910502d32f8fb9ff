// End-to-end tests of POST /import on the real velk-core binary: export documents into fresh and
// occupied cores, items renumbered or refused, scoped keys, and a kill right after an import.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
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
#include "message/hash.hpp"
#include "support/core_client.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

const std::string kToken(64, 'b');

json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> lines_of(const stdfs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Every twig line of a core, twig files in name order.
std::vector<std::string> twig_lines(const stdfs::path& core_dir) {
  std::vector<stdfs::path> files;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(core_dir / "twigs", ec)) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const stdfs::path& file : files) {
    for (std::string& line : lines_of(file)) lines.push_back(std::move(line));
  }
  return lines;
}

template <class Pred>
bool eventually(Pred done, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string message_hash(const std::string& session, const std::string& content,
                         const std::string& ts) {
  return message::entry_hash(session, "user", content, ts);
}

// A document of `count` messages of the sessions s1 and s2, as an export writes it.
std::string large_document(std::size_t count, std::size_t content_bytes = 40) {
  std::string body = R"({"messages":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    const std::string session = i % 2 == 0 ? "s1" : "s2";
    std::string content = "imported message " + std::to_string(i) + " ";
    content.resize(std::max(content.size(), content_bytes), 'x');
    const std::string ts = "2026-01-01T00:00:00.000+00:00";
    json::Value item = json::Value::object();
    item["content"] = content;
    item["deleted"] = false;
    item["entryHash"] = message_hash(session, content, ts);
    item["sessionId"] = session;
    item["sourceId"] = nullptr;
    item["timestamp"] = ts;
    item["type"] = "user";
    body += json::dump(item);
  }
  body += R"(],"state":{"sessions":[["s1",{"id":"s1","createdAt":"t","messageCount":0}],)"
          R"(["s2",{"id":"s2","createdAt":"t","messageCount":0}]]}})";
  return body;
}

// Every file of the core at `dir` by relative path, state.json without its write time. The index
// files and "messages.jsonl" are left out: they are rebuilt from the twig files, and the
// background tasks write them whenever they like.
std::map<std::string, std::string> tree_of(const stdfs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    const std::string name = stdfs::relative(entry.path(), dir).string();
    if (name == "index.json" || name.starts_with("full-index") || name == "messages.jsonl") {
      continue;
    }
    if (entry.is_directory()) {
      files[name + "/"] = "";
    } else if (name == "state.json") {
      json::Value state = parse(read_bytes(entry.path()));
      state.erase("timestamp");
      files[name] = json::dump(state);
    } else {
      files[name] = read_bytes(entry.path());
    }
  }
  return files;
}

// Whether GET /verify answers "verified"; the answer's start otherwise.
::testing::AssertionResult verifies(const Client& client) {
  const HttpResponse answer = client.call("GET", "/verify");
  if (parse(answer.body)["status"] == "verified") return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << answer.body.substr(0, 600);
}

// Starts `session` and appends `count` messages to it one by one.
void append_messages(const Client& client, const std::string& session, const std::string& prefix,
                     int count) {
  ASSERT_EQ(client.post("/session/start", R"({"sessionId":")" + session + R"("})").status, 200);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(client
                  .post("/message", R"({"sessionId":")" + session + R"(","content":")" + prefix +
                                        std::to_string(i) + R"("})")
                  .status,
              200);
  }
}

const char* const kImportOk =
    R"({"errors":[],"imported":0,"messages":0,"sessions":0,"success":true})";

class ImportE2eTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const stdfs::path data_ = dir_.path() / "data";

  [[nodiscard]] stdfs::path core_dir(const std::string& id) const { return data_ / "tenants" / id; }
  // No background checkpoints: a pass adds "auto" checkpoints to any core written to in the last
  // interval, so a test that runs longer than the pass period would compare a restored state
  // against one that has grown meanwhile.
  [[nodiscard]] ServerOptions options() const {
    return ServerOptions{.env = {{"VELK_BASE_DIR", data_.string()},
                                 {"VELK_INTERNAL_TOKEN", kToken},
                                 {"VELK_CHECKPOINT_INTERVAL_SECS", "0"}}};
  }
  static HeaderList owner(const std::string& core) {
    return {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken}, {"x-tenant-id", core}};
  }

  // A core with two sessions and five messages; its export document, written the way an export
  // answers it: the state file's members and the twig lines as message views.
  json::Value seed_source(const ServerProcess& server, const std::string& core) const {
    const Client client(server, owner(core));
    EXPECT_EQ(client.post("/session/start", R"({"sessionId":"s1"})").status, 200);
    EXPECT_EQ(client.post("/session/start", R"({"sessionId":"s2"})").status, 200);
    for (const char* body :
         {R"({"sessionId":"s1","content":"apples grow on old trees"})",
          R"({"sessionId":"s2","content":"bananas are yellow fruit","sourceId":"src-7"})",
          R"({"sessionId":"s1","content":"cherries and apples in a bowl"})",
          R"({"sessionId":"s2","content":"dates from the desert"})",
          R"({"sessionId":"s1","content":"elderberries make apples jam"})"}) {
      EXPECT_EQ(client.post("/message", body).status, 200);
    }
    EXPECT_EQ(client.post("/init", "{}").status, 200);  // writes state.json
    json::Value messages = json::Value::array();
    for (const std::string& line : twig_lines(core_dir(core))) {
      json::Value message = parse(line);
      message["deleted"] = false;
      messages.push_back(std::move(message));
    }
    json::Value document = json::Value::object();
    document["exportedAt"] = "2026-01-01T00:00:00+00:00";
    document["messages"] = std::move(messages);
    document["state"] = parse(read_bytes(core_dir(core) / "state.json"));
    document["tenantId"] = core;
    document["version"] = "2.5.49-unified";
    return document;
  }
};

// What a caller reads back from a core, for comparing two cores.
struct Reads {
  std::string search;
  std::string full_search;
  std::string lookup;
  std::string stream;  // names the window messages' sourceIds
  std::string root;
};

Reads reads_of(const ServerProcess& server, const std::string& core, const std::string& hash) {
  const Client client(
      server,
      {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken}, {"x-tenant-id", core}});
  Reads reads;
  json::Value search = parse(client.call("GET", "/search?q=apples").body);
  search.erase("searchTime");
  reads.search = json::dump(search);
  json::Value full = parse(client.call("GET", "/full/search?q=apples").body);
  full.erase("time");
  reads.full_search = json::dump(full);
  json::Value lookup = parse(client.call("GET", "/lookup?entryHash=" + hash).body);
  lookup.erase("tenantId");
  reads.lookup = json::dump(lookup);
  reads.stream = client.call("GET", "/stream/chrono?sessionId=s2").body;
  EXPECT_TRUE(eventually([&] {
    const json::Value root = parse(client.call("GET", "/merkle/root").body);
    reads.root = json::dump(root);
    return root.value("dirty", true) == false;
  })) << reads.root;
  return reads;
}

TEST_F(ImportE2eTest, AnImportedCoreReadsLikeTheCoreItWasExportedFromWhatEverItHeldBefore) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const json::Value document = seed_source(server, "src_01");
  ASSERT_EQ(document["messages"].size(), 5u);
  const std::string body = json::dump(document);

  const Client busy(server, owner("busy_01"));
  ASSERT_EQ(busy.post("/session/start", R"({"sessionId":"s9"})").status, 200);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(busy.post("/message", R"({"sessionId":"s9","content":"zebra apples )" +
                                        std::to_string(i) + R"("})")
                  .status,
              200);
  }
  // The full index of the busy core is built before the import, so the import must drop it.
  ASSERT_EQ(busy.call("GET", "/full/search?q=zebra").status, 200);

  for (const std::string core : {"fresh_01", "busy_01"}) {
    SCOPED_TRACE(core);
    const HttpResponse answer = Client(server, owner(core)).post("/import", body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body,
              R"({"errors":[],"imported":5,"messages":5,"sessions":2,"success":true})");
    std::vector<std::string> hashes;
    for (const std::string& line : twig_lines(core_dir(core))) {
      hashes.push_back(parse(line)["entryHash"].get<std::string>());
    }
    std::vector<std::string> exported;
    for (const json::Value& message : document["messages"]) {
      exported.push_back(message["entryHash"].get<std::string>());
    }
    EXPECT_EQ(hashes, exported);
  }
  EXPECT_TRUE(server.wait_for_log(
      "[import] Rebuilt message_lookup: 5 entries from 5 twigs for tenant busy_01"));
  EXPECT_TRUE(server.wait_for_log("[import] indexStartIdx=0 (export=Some(0) computed=0 total=5)"));

  const std::string hash = document["messages"][1]["entryHash"].get<std::string>();
  const Reads source = reads_of(server, "src_01", hash);
  EXPECT_NE(source.search.find("apples"), std::string::npos);
  EXPECT_NE(source.stream.find(R"("sourceId":"src-7")"), std::string::npos) << source.stream;
  for (const std::string core : {"fresh_01", "busy_01"}) {
    SCOPED_TRACE(core);
    const Reads imported = reads_of(server, core, hash);
    EXPECT_EQ(imported.search, source.search);
    EXPECT_EQ(imported.full_search, source.full_search);
    EXPECT_EQ(imported.lookup, source.lookup);
    EXPECT_EQ(imported.stream, source.stream);
    EXPECT_EQ(imported.root, source.root);
  }
  const json::Value zebra = parse(busy.call("GET", "/full/search?q=zebra").body);
  EXPECT_EQ(zebra["results"].size(), 0u) << json::dump(zebra);
  const json::Value sessions = parse(busy.call("GET", "/sessions").body);
  EXPECT_NE(json::dump(sessions).find("\"s9\""), std::string::npos);
  EXPECT_NE(json::dump(sessions).find("\"s1\""), std::string::npos);
}

TEST_F(ImportE2eTest, ItemsAreRenumberedInDocumentOrderAndItemsWithoutASessionAreListed) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client client(server, owner("team_01"));
  const HttpResponse answer = client.post(
      "/import",
      R"({"messages":[{"sessionId":"s1","twigId":3,"twigPos":17,"content":"one","entryHash":"h1"},)"
      R"({"content":"x"},{"sessionId":"","content":"y"},)"
      R"({"sessionId":"s1","twigId":0,"twigPos":0,"content":"two","entryHash":"h2"}]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"errors":["missing sessionId","missing sessionId"],"imported":2,"messages":2,)"
            R"("sessions":0,"success":true})");
  EXPECT_EQ(
      lines_of(core_dir("team_01") / "twigs" / "twig_000000.jsonl"),
      (std::vector<std::string>{
          R"({"content":"one","entryHash":"h1","sessionId":"s1","sourceId":null,"timestamp":"","twigId":0,"twigPos":0,"type":"unknown"})",
          R"({"content":"two","entryHash":"h2","sessionId":"s1","sourceId":null,"timestamp":"","twigId":0,"twigPos":1,"type":"unknown"})"}));
  EXPECT_FALSE(stdfs::exists(core_dir("team_01") / "twigs" / "twig_000003.jsonl"));
  const json::Value state = parse(read_bytes(core_dir("team_01") / "state.json"));
  EXPECT_EQ(state["_totalMessagesOnDisk"], 2);
  EXPECT_EQ(state["initialized"], true);
  // The root describes the twig files as written, so nothing is left to recompute.
  EXPECT_EQ(state["_merkleDirty"], false);
  EXPECT_EQ(state["_merkleLeafCount"], 0);  // "h1" and "h2" are no entry hashes
}

// The items are read from the body's text on their own and the rest of the document apart from
// them: whatever the layout, the import reads the document as one parse of it would.
TEST_F(ImportE2eTest, TheDocumentIsReadAsAWholeParseReadsItWhateverItsLayout) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::string item = R"({"sessionId":"s1","content":"kept"})";
  const std::string other = R"({"sessionId":"s1","content":"dropped"})";
  const std::string session = R"([["s7",{"id":"s7","createdAt":"t","messageCount":0}]])";
  struct Case {
    std::string body;
    std::vector<std::string> contents;  // of the twig lines afterwards
    int sessions;
  };
  const std::vector<Case> cases = {
      {"{\"state\":{\"sessions\":" + session + "},\"messages\":[" + item + "]}", {"kept"}, 1},
      {"{\n  \"messages\" : [\n    " + item + " ,\n    " + item + "\n  ],\n  \"state\" : {}\n}",
       {"kept", "kept"},
       0},
      // Of a repeated key the last counts, for the items as for the state.
      {"{\"messages\":[" + other + "],\"messages\":[" + item + "]}", {"kept"}, 0},
      {"{\"messages\":[" + other + "],\"messages\":{}}", {}, 0},
      {"{\"messages\":[" + other + "],\"messages\":[]}", {}, 0},
      {"{\"state\":{\"sessions\":" + session + "},\"messages\":[" + item +
           "],\"state\":{\"sessions\":[]}}",
       {"kept"},
       0},
      {"{\"mess\\u0061ges\":[" + item + "],\"st\\u0061te\":{\"sessions\":" + session + "}}",
       {"kept"},
       1},
      {"[" + item + "]", {}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string core = "layout_" + std::to_string(n++);
    const HttpResponse answer = Client(server, owner(core)).post("/import", c.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string count = std::to_string(c.contents.size());
    EXPECT_EQ(answer.body, R"({"errors":[],"imported":)" + count + R"(,"messages":)" + count +
                               R"(,"sessions":)" + std::to_string(c.sessions) +
                               R"(,"success":true})");
    std::vector<std::string> contents;
    for (const std::string& line : twig_lines(core_dir(core))) {
      contents.push_back(parse(line)["content"].get<std::string>());
    }
    EXPECT_EQ(contents, c.contents);
  }
}

TEST_F(ImportE2eTest, AnEmptyBodyImportsNothingAndStillInitialisesTheCore) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const HttpResponse answer = Client(server, owner("team_01")).call("POST", "/import");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, kImportOk);
  const json::Value state = parse(read_bytes(core_dir("team_01") / "state.json"));
  EXPECT_EQ(state["initialized"], true);
  EXPECT_EQ(state["_totalMessagesOnDisk"], 0);
  EXPECT_TRUE(server.wait_for_log("[import] indexStartIdx=0 (export=None computed=0 total=0)"));
}

TEST_F(ImportE2eTest, KeysLimitedToSessionsOrWithoutWriteAreRefusedAndNothingChanges) {
  auto binding = [](const std::string& id, const std::string& secret, const std::string& extra) {
    return R"({"key_id": ")" + id + R"(", "agent_id": "bot", "key_hash": ")" +
           crypto::sha256_hex(secret) + R"(", "name": "bot", "permissions": )" + extra +
           R"(, "status": "active", "created_at": "2026-01-01T00:00:00+00:00"})";
  };
  write_bytes(core_dir("team_01") / "agents.json",
              R"({"enforcement_active": true, "bindings": [)" +
                  binding("ak-0000000000000001", "scoped-secret",
                          R"(["read", "write"], "allowed_sessions": ["s1"])") +
                  ", " + binding("ak-0000000000000002", "reader-secret", R"(["read"])") + ", " +
                  binding("ak-0000000000000003", "writer-secret", R"(["write"])") + "]}");
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::string document = R"({"messages":[{"sessionId":"s1","content":"in"}]})";
  for (const auto& [secret, reason] : std::vector<std::pair<std::string, std::string>>{
           {"scoped-secret", "session_scoped_key_corewide"}, {"reader-secret", ""}}) {
    SCOPED_TRACE(secret);
    const HttpResponse refused = Client(server, {{"x-velk-internal-token", kToken},
                                                 {"x-tenant-id", "team_01"},
                                                 {"authorization", "Bearer " + secret}})
                                     .post("/import", document);
    EXPECT_EQ(refused.status, 403) << refused.body;
    if (!reason.empty()) {
      EXPECT_EQ(parse(refused.body)["reason"], reason);
    }
    EXPECT_TRUE(twig_lines(core_dir("team_01")).empty());
    EXPECT_FALSE(stdfs::exists(core_dir("team_01") / "state.json"));
  }
  const HttpResponse allowed = Client(server, {{"x-velk-internal-token", kToken},
                                               {"x-tenant-id", "team_01"},
                                               {"authorization", "Bearer writer-secret"}})
                                   .post("/import", document);
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(twig_lines(core_dir("team_01")).size(), 1u);
}

TEST_F(ImportE2eTest, AKillAfterAnImportKeepsTheImportAndReplaysNothingOlderOverIt) {
  json::Value document;
  {
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    document = seed_source(server, "src_01");
    const Client busy(server, owner("busy_01"));
    ASSERT_EQ(busy.post("/session/start", R"({"sessionId":"s9"})").status, 200);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(busy.post("/message",
                          R"({"sessionId":"s9","content":"zebra )" + std::to_string(i) + R"("})")
                    .status,
                200);
    }
    const std::string victim = parse(twig_lines(core_dir("busy_01"))[0])["entryHash"];
    ASSERT_EQ(busy.call("DELETE", "/delete?entryHash=" + victim).status, 200);
    const HttpResponse imported = busy.post("/import", json::dump(document));
    ASSERT_EQ(imported.status, 200) << imported.body;
    crash(server);
  }
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client busy(server, owner("busy_01"));
  ASSERT_EQ(busy.call("GET", "/stats").status, 200);
  EXPECT_EQ(twig_lines(core_dir("busy_01")).size(), 5u);
  const json::Value state = parse(read_bytes(core_dir("busy_01") / "state.json"));
  EXPECT_EQ(state["_totalMessagesOnDisk"], 5);
  EXPECT_EQ(state["deleted_entries"], document["state"]["deleted_entries"]);
  EXPECT_EQ(state["checkpoints"], document["state"]["checkpoints"]);
  const json::Value zebra = parse(busy.call("GET", "/search?q=zebra").body);
  EXPECT_EQ(zebra["results"].size(), 0u) << json::dump(zebra);
  const json::Value apples = parse(busy.call("GET", "/search?q=apples").body);
  EXPECT_EQ(apples["results"].size(), 3u) << json::dump(apples);
  // The audit entry is all the log holds of the time before the kill.
  EXPECT_TRUE(server.wait_for_log("WAL replay observed import event for busy_01 (5 messages)"));
}

// What a restore must carry over from the document: every message view and the state the
// import takes from it. Times, the twig files' own paths and cache keys, the counters of the
// resident indexes and the Merkle fields (which the restoring core computes from its twig files,
// and GET /verify checks) are the restoring core's own.
json::Value restored_part(const std::string& exported) {
  json::Value document = parse(exported);
  json::Value part = json::Value::object();
  part["messages"] = document["messages"];
  for (const char* key : {"sessions", "checkpoints", "deleted_entries", "restricted_entries",
                          "_totalMessagesOnDisk"}) {
    part["state"][key] = document["state"][key];
  }
  return part;
}

// A backup taken with GET /export restores with POST /import into any core, which then verifies
// at once and exports the same document again.
TEST_F(ImportE2eTest, ABackupRestoresIntoAnyCoreWhichVerifiesAtOnceAndExportsItAgain) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client source(server, owner("src_01"));
  ASSERT_EQ(source.post("/session/start", R"({"sessionId":"s1"})").status, 200);
  ASSERT_EQ(source.post("/session/start", R"({"sessionId":"s2"})").status, 200);
  // Three twig files.
  for (int chunk = 0; chunk < 5; ++chunk) {
    std::string batch = R"({"messages":[)";
    for (int i = 0; i < 1000; ++i) {
      if (i > 0) batch += ',';
      batch += R"({"sessionId":")" + std::string(i % 2 == 0 ? "s1" : "s2") +
               R"(","content":"backup line )" + std::to_string(chunk * 1000 + i) + R"("})";
    }
    batch += "]}";
    const HttpResponse written = source.post("/message/batch", batch);
    ASSERT_EQ(written.status, 200) << written.body.substr(0, 300);
  }
  const std::vector<std::string> lines = twig_lines(core_dir("src_01"));
  ASSERT_EQ(lines.size(), 5000u);
  const std::string deleted = parse(lines[10])["entryHash"];
  const std::string restricted = parse(lines[4500])["entryHash"];
  ASSERT_EQ(source.call("DELETE", "/delete?entryHash=" + deleted).status, 200);
  ASSERT_EQ(
      source.call("PUT", "/message/restrict", R"({"entryHash":")" + restricted + R"("})").status,
      200);
  ASSERT_EQ(source.post("/checkpoint", R"({"sessionId":"s1","content":"half way","type":"manual"})")
                .status,
            200);
  // Exported before any root was computed: the document's "merkleRoot" is null.
  const HttpResponse exported = source.call("GET", "/export");
  ASSERT_EQ(exported.status, 200);
  const json::Value backup = restored_part(exported.body);
  ASSERT_EQ(backup["messages"].size(), 5000u);

  // Cores that held something before: an earlier import, a core verified on its own, the
  // backup itself.
  const Client imported_before(server, owner("again_01"));
  ASSERT_EQ(imported_before.post("/import", large_document(30)).status, 200);
  ASSERT_TRUE(verifies(imported_before));
  const Client verified(server, owner("verified_01"));
  append_messages(verified, "s1", "own ", 3);
  ASSERT_TRUE(verifies(verified));
  const Client twice(server, owner("twice_01"));
  const HttpResponse first = twice.post("/import", exported.body);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(verifies(twice));

  for (const std::string core : {"fresh_01", "again_01", "verified_01", "twice_01"}) {
    SCOPED_TRACE(core);
    const Client target(server, owner(core));
    const HttpResponse answer = target.post("/import", exported.body);
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    EXPECT_EQ(answer.body,
              R"({"errors":[],"imported":5000,"messages":5000,"sessions":2,"success":true})");
    EXPECT_TRUE(verifies(target));
    const HttpResponse again = target.call("GET", "/export");
    ASSERT_EQ(again.status, 200);
    const json::Value restored = restored_part(again.body);
    EXPECT_TRUE(restored["messages"] == backup["messages"]);
    EXPECT_EQ(json::dump(restored["state"]), json::dump(backup["state"]));
  }
}

// The disk fills up while the import is staged: the import fails whole, and the core is the one
// it was before, file for file.
TEST_F(ImportE2eTest, AFullDiskDuringAnImportAnswers500AndLeavesTheOldCoreByteForByte) {
  const stdfs::path small = dir_.path() / "small";
  stdfs::create_directories(small);
  if (::system(("mount -t tmpfs -o size=16m tmpfs " + small.string() + " 2>/dev/null").c_str()) !=
      0) {
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  struct Unmount {
    stdfs::path at;
    ~Unmount() { static_cast<void>(::system(("umount -l " + at.string()).c_str())); }
  } unmount{small};
  const stdfs::path data = small / "data";
  ServerProcess server(ServerOptions{.env = {{"VELK_BASE_DIR", data.string()},
                                             {"VELK_INTERNAL_TOKEN", kToken},
                                             {"VELK_MIN_DISK_MB", "10"}}});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client client(server, owner("team_01"));
  append_messages(client, "s1", "kept ", 50);
  ASSERT_TRUE(verifies(client));
  const stdfs::path core = data / "tenants" / "team_01";
  const std::map<std::string, std::string> before = tree_of(core);

  // About 24 MB of twig lines on a 16 MB disk.
  const HttpResponse answer = client.post("/import", large_document(24000, 900));
  EXPECT_EQ(answer.status, 500) << answer.body.substr(0, 300);
  EXPECT_NE(answer.body.find("No space left on device"), std::string::npos) << answer.body;
  EXPECT_EQ(tree_of(core), before);
  EXPECT_EQ(twig_lines(core).size(), 50u);
  EXPECT_TRUE(verifies(client));
  const json::Value stats = parse(client.call("GET", "/stats").body);
  EXPECT_NE(json::dump(stats).find("50"), std::string::npos);
}

// A kill -9 at any point of a large import leaves, after a restart, every old message or every
// imported one, and a core that verifies.
TEST_F(ImportE2eTest, AKillAtAnyPointOfALargeImportRestartsAsTheOldCoreOrTheNewOne) {
  constexpr std::size_t kImported = 60000;
  const std::string document = large_document(kImported);
  const stdfs::path core = core_dir("team_01");
  const stdfs::path staging = core / "import.staging";
  struct Point {
    const char* name;
    std::function<bool()> reached;
  };
  std::optional<ServerProcess> server;
  std::error_code ec;
  std::uintmax_t old_size = 0;
  const std::vector<Point> points = {
      {"staging begun", [&] { return stdfs::exists(staging); }},
      {"first twig file staged",
       [&] { return stdfs::exists(staging / "twigs" / "twig_000001.jsonl"); }},
      // Whenever the core's own twig files first change.
      {"old twig file replaced",
       [&] { return stdfs::file_size(core / "twigs" / "twig_000000.jsonl", ec) != old_size; }},
      {"about to commit",
       [&] { return server->stderr_text().find("[import] Staged") != std::string::npos; }},
      {"answered", [] { return false; }},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    stdfs::remove_all(data_);
    server.emplace(options());
    ASSERT_TRUE(server->wait_until_serving()) << server->stderr_text();
    append_messages(Client(*server, owner("team_01")), "old", "old ", 50);
    std::atomic<bool> done{false};
    std::thread importer([&, port = server->port()] {
      HeaderList headers = owner("team_01");
      headers.emplace_back("content-type", "application/json");
      // Cut off by the kill, or answered.
      static_cast<void>(http_request("127.0.0.1", port, "POST", "/import", headers, document));
      done = true;
    });
    old_size = stdfs::file_size(core / "twigs" / "twig_000000.jsonl");
    // Polled closely: a point may pass within milliseconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done && !point.reached() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    crash(*server);
    importer.join();

    for (int restart = 0; restart < 2; ++restart) {
      SCOPED_TRACE(restart == 0 ? "first restart" : "second restart");
      server.emplace(options());
      ASSERT_TRUE(server->wait_until_serving()) << server->stderr_text();
      const Client client(*server, owner("team_01"));
      EXPECT_TRUE(verifies(client));
      const std::vector<std::string> lines = twig_lines(core);
      ASSERT_TRUE(lines.size() == 50 || lines.size() == kImported) << lines.size();
      const std::string session = lines.size() == 50 ? "old" : "s1";
      EXPECT_EQ(parse(lines.front())["sessionId"], session);
      const json::Value state = parse(read_bytes(core / "state.json"));
      EXPECT_EQ(state["_totalMessagesOnDisk"], lines.size());
      EXPECT_FALSE(stdfs::exists(staging));
      EXPECT_FALSE(stdfs::exists(core / "import.commit"));
      crash(*server);
    }
  }
}

// The body of an import is streamed to disk: a backup far larger than the limit of every other
// body restores, and only VELK_MAX_IMPORT_SIZE bounds it.
TEST_F(ImportE2eTest, AnImportLargerThanTheBodyLimitIsStreamedAndOnlyTheImportLimitBoundsIt) {
  const std::string document = large_document(6000, 200);  // about 1.5 MB
  ServerOptions limited = options();
  limited.env["VELK_MAX_BODY_SIZE"] = "65536";
  limited.env["VELK_MAX_IMPORT_SIZE"] = std::to_string(document.size());
  ServerProcess server(limited);
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client client(server, owner("team_01"));
  append_messages(client, "old", "old ", 3);
  ASSERT_TRUE(verifies(client));
  const std::map<std::string, std::string> before = tree_of(core_dir("team_01"));

  struct Refusal {
    const char* name;
    std::string body;
    int status;
  };
  const std::vector<Refusal> refused = {
      {"over the import limit", document + " ", 413},
      {"cut short", "{", 400},
      {"text after the value", "{} x", 400},
      {"an item that is no JSON", R"({"messages":[{"sessionId":"s1"},{"sessionId":01}]})", 400},
  };
  for (const Refusal& r : refused) {
    SCOPED_TRACE(r.name);
    const HttpResponse answer = client.post("/import", r.body);
    EXPECT_EQ(answer.status, r.status) << answer.body;
    if (r.status == 400) {
      EXPECT_EQ(parse(answer.body)["error"], "INVALID_JSON") << answer.body;
    }
    EXPECT_EQ(tree_of(core_dir("team_01")), before);
  }

  const HttpResponse answer = client.post("/import", document);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"errors":[],"imported":6000,"messages":6000,"sessions":2,"success":true})");
  EXPECT_EQ(twig_lines(core_dir("team_01")).size(), 6000u);
  EXPECT_TRUE(verifies(client));
  EXPECT_FALSE(stdfs::exists(core_dir("team_01") / "import.bodies"));
  EXPECT_FALSE(stdfs::exists(core_dir("team_01") / "import.staging"));
  // Every other body keeps its limit.
  EXPECT_EQ(client.post("/message/batch", document).status, 413);
}

// An import of 200 000 sessions holds only its own core: a load of a cold core and appends to a
// third, sent while it runs, are answered, and the import merges every session.
TEST_F(ImportE2eTest, AnImportOfManySessionsHoldsUpNeitherALoadOfAnotherCoreNorAppendsToAThird) {
  constexpr std::size_t kSessions = 200000;
  {
    ServerProcess seeding(options());
    ASSERT_TRUE(seeding.wait_until_serving()) << seeding.stderr_text();
    append_messages(Client(seeding, owner("cold_01")), "c1", "cold ", 20);
    seeding.send_signal(SIGINT);
    ASSERT_TRUE(seeding.wait_exit().has_value());
  }
  std::string document = R"({"state":{"sessions":[)";
  for (std::size_t i = 0; i < kSessions; ++i) {
    if (i > 0) document += ',';
    const std::string id = "s" + std::to_string(i);
    document += R"([")" + id + R"(",{"id":")" + id + R"(","createdAt":"t","messageCount":0}])";
  }
  document += "]}}";

  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client third(server, owner("third_01"));
  append_messages(third, "t1", "warm ", 1);
  std::atomic<bool> imported = false;
  HttpResponse import_answer;
  std::thread importer([&] {
    import_answer = Client(server, owner("team_01")).post("/import", document);
    imported = true;
  });
  // Sent while the import is on its way; each is answered whether or not the import has ended.
  const HttpResponse loaded = Client(server, owner("cold_01")).call("GET", "/sessions");
  EXPECT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_NE(loaded.body.find(R"("c1")"), std::string::npos) << loaded.body;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(third
                  .post("/message",
                        R"({"sessionId":"t1","content":"during )" + std::to_string(i) + R"("})")
                  .status,
              200);
  }
  importer.join();
  ASSERT_TRUE(imported);
  ASSERT_EQ(import_answer.status, 200) << import_answer.body.substr(0, 300);
  EXPECT_EQ(parse(import_answer.body)["sessions"], kSessions) << import_answer.body;
  const json::Value sessions =
      parse(Client(server, owner("team_01")).call("GET", "/sessions").body);
  EXPECT_NE(json::dump(sessions).find(R"("s199999")"), std::string::npos);
}

}  // namespace
}  // namespace velk::testing
