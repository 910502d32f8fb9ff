// End-to-end tests of POST /import on the real velk-core binary: export documents into fresh and
// occupied cores, items renumbered or refused, scoped keys, and a kill right after an import.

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

const char* const kImportOk = R"({"errors":[],"imported":0,"messages":0,"sessions":0,"success":true})";

class ImportE2eTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const stdfs::path data_ = dir_.path() / "data";

  [[nodiscard]] stdfs::path core_dir(const std::string& id) const { return data_ / "tenants" / id; }
  [[nodiscard]] ServerOptions options() const {
    return ServerOptions{.env = {{"VELK_BASE_DIR", data_.string()}, {"VELK_INTERNAL_TOKEN", kToken}}};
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
    for (const char* body : {R"({"sessionId":"s1","content":"apples grow on old trees"})",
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
  const Client client(server, {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken},
                               {"x-tenant-id", core}});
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
  EXPECT_EQ(lines_of(core_dir("team_01") / "twigs" / "twig_000000.jsonl"),
            (std::vector<std::string>{
                R"({"content":"one","entryHash":"h1","sessionId":"s1","sourceId":null,"timestamp":"","twigId":0,"twigPos":0,"type":"unknown"})",
                R"({"content":"two","entryHash":"h2","sessionId":"s1","sourceId":null,"timestamp":"","twigId":0,"twigPos":1,"type":"unknown"})"}));
  EXPECT_FALSE(stdfs::exists(core_dir("team_01") / "twigs" / "twig_000003.jsonl"));
  const json::Value state = parse(read_bytes(core_dir("team_01") / "state.json"));
  EXPECT_EQ(state["_totalMessagesOnDisk"], 2);
  EXPECT_EQ(state["initialized"], true);
  EXPECT_EQ(state["_merkleDirty"], true);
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
       {"kept", "kept"}, 0},
      // Of a repeated key the last counts, for the items as for the state.
      {"{\"messages\":[" + other + "],\"messages\":[" + item + "]}", {"kept"}, 0},
      {"{\"messages\":[" + other + "],\"messages\":{}}", {}, 0},
      {"{\"messages\":[" + other + "],\"messages\":[]}", {}, 0},
      {"{\"state\":{\"sessions\":" + session + "},\"messages\":[" + item +
           "],\"state\":{\"sessions\":[]}}",
       {"kept"}, 0},
      {"{\"mess\\u0061ges\":[" + item + "],\"st\\u0061te\":{\"sessions\":" + session + "}}",
       {"kept"}, 1},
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

// The lines go into each twig file in one append, made once the file's items have been read.
TEST_F(ImportE2eTest, FromTheFirstTwigFileThatCannotBeWrittenEveryItemIsListedAndNoneWritten) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client client(server, owner("team_01"));
  ASSERT_EQ(client.post("/init", "{}").status, 200);
  // A directory that is not empty survives the removal of the old twig files; made once the
  // core is resident, since a load would refuse it.
  const stdfs::path blocked = core_dir("team_01") / "twigs" / "twig_000001.jsonl";
  write_bytes(blocked / "held", "x");
  std::string body = R"({"messages":[)";
  for (int i = 0; i < 2048 + 2; ++i) {
    body += R"({"sessionId":"s1","content":"m)" + std::to_string(i) + R"("},)";
    if (i == 2048) body += R"({"content":"no session"},)";
  }
  body += R"({"content":"no session"}]})";
  const HttpResponse answer = client.post("/import", body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string failed =
      "twig write failed: append_file_fsync open " + blocked.string() + ": Is a directory";
  json::Value expected = json::Value::object();
  expected["errors"] = {failed, "missing sessionId", failed, "missing sessionId"};
  expected["imported"] = 2048;
  expected["messages"] = 2048;
  expected["sessions"] = 0;
  expected["success"] = true;
  EXPECT_EQ(answer.body, json::dump(expected));
  const std::vector<std::string> lines = twig_lines(core_dir("team_01"));
  ASSERT_EQ(lines.size(), 2048u);
  EXPECT_EQ(parse(lines.back())["content"], "m2047");
  EXPECT_EQ(parse(read_bytes(core_dir("team_01") / "state.json"))["_totalMessagesOnDisk"], 2048);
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
    const HttpResponse refused =
        Client(server, {{"x-velk-internal-token", kToken}, {"x-tenant-id", "team_01"},
                        {"authorization", "Bearer " + secret}})
            .post("/import", document);
    EXPECT_EQ(refused.status, 403) << refused.body;
    if (!reason.empty()) { EXPECT_EQ(parse(refused.body)["reason"], reason); }
    EXPECT_TRUE(twig_lines(core_dir("team_01")).empty());
    EXPECT_FALSE(stdfs::exists(core_dir("team_01") / "state.json"));
  }
  const HttpResponse allowed =
      Client(server, {{"x-velk-internal-token", kToken}, {"x-tenant-id", "team_01"},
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
      ASSERT_EQ(busy.post("/message", R"({"sessionId":"s9","content":"zebra )" +
                                          std::to_string(i) + R"("})")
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

}  // namespace
}  // namespace velk::testing
