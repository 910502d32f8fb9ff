// End-to-end tests of the full search index on the real velk-core binary: GET /full/search and
// GET /index/stats building, saving and loading "full-index.json", its append log across
// evictions and kills, and POST /index/evict.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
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
#include "state/tenant_state.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Runs the server as a child process on loopback and judges its full search index from three
// sides: the HTTP answers, the files in the core's directory and the server's log messages. A test
// lays down state files with write_sessions before it starts a ServerProcess, sends messages
// through write or write_six, then lets a search or a stats request bring the index into being.
// Restart tests put the first server in a block of its own, so that a second one starts on the
// same data directory once the first is gone. Which way an index came about, built or loaded,
// cannot be seen in the answer, so it is read from counted log lines.
constexpr const char* kLoopback = "127.0.0.1";

// Text that is not JSON becomes a default json::Value, so the caller can still compare the status
// and print the raw text.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

// A missing file reads as an empty string, with no error of its own.
std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream is a temporary, closed at the end of its statement, so a
// server started next finds all the bytes.
void write_bytes(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that does not exist yet counts as 0 lines, which lets a caller poll for a log before the
// server has created it. A last line without a line break is counted too.
std::size_t line_count(const stdfs::path& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// A core's state file with the given sessions, as POST /session/start leaves it.
void write_sessions(const stdfs::path& data_dir, const std::string& core_id,
                    const std::vector<std::string>& sessions) {
  // The same layout as FullIndexE2eTest::core_dir: the state must lie where the server looks for
  // the core.
  const stdfs::path dir = data_dir / "tenants" / core_id;
  stdfs::create_directories(dir);
  TenantState state = TenantState::create();
  for (const std::string& id : sessions) {
    SessionInfo info;
    info.id = id;
    info.created_at = "2024-01-01T00:00:00+00:00";
    // The key is the caller's id, not info.id, so moving info in the same call cannot empty it.
    state.upsert_session(id, std::move(info));
  }
  std::ofstream(dir / "state.json") << state.serialize_pretty();
}

// A key with read and write permission whose secret is "agent-secret", valid for session s1
// only, in a store that enforces agent keys.
std::string scoped_agent_file() {
  // The store holds the SHA-256 of the secret in hex, while requests send the secret itself as a
  // bearer token. Both must come from the same text, or the key would not be recognised and the
  // tests would see another refusal than the one for its sessions.
  return R"({"enforcement_active": true, "bindings": [{"key_id": "ak-0000000000000001", )"
         R"("agent_id": "bot", "key_hash": ")" +
         crypto::sha256_hex("agent-secret") +
         R"(", "name": "bot", "permissions": ["read", "write"], "allowed_sessions": ["s1"], )"
         R"("status": "active", "created_at": "2024-01-01T00:00:00+00:00"}]})";
}

// One answer in two forms: body for looking at single fields, text for exact comparison and
// failure messages. Status 0 means that no answer came.
struct Answer {
  int status = 0;
  json::Value body;
  std::string text;
};

Answer request(std::uint16_t port, std::string_view method, std::string_view target,
               const HeaderList& headers = {}, const std::string& body = "") {
  std::optional<HttpResponse> response =
      http_request(kLoopback, port, method, target, headers, body);
  // A refused or broken connection gives status 0, which fails a check for 200 and ends the writer
  // loop of the kill test.
  if (!response) return {};
  return Answer{response->status, parse(response->body), response->body};
}

// Requests without this field reach the core "default", whose directory the tests then inspect.
HeaderList core_header(const std::string& core) { return {{"x-tenant-id", core}}; }

// The type goes out exactly as given, so "User" reaches the server with its capital letter, which
// the scores in kHundResults depend on.
Answer write(std::uint16_t port, const std::string& core, const std::string& session,
             const std::string& type, const std::string& content, const std::string& timestamp) {
  json::Value body = json::Value::object();
  body["sessionId"] = session;
  body["type"] = type;
  body["content"] = content;
  body["timestamp"] = timestamp;
  return request(port, "POST", "/message", core_header(core), json::dump(body));
}

// The six messages, a day apart from 2024-01-01T10:00:00+00:00, as doc ids 0 to 5.
void write_six(std::uint16_t port, const std::string& core = "default") {
  // Sent one at a time, each after the answer to the one before, so that the order of this table
  // fixes the doc ids. They hold twelve different words without regard to case, of which seven
  // become index terms; "Hund" and "Hunde" count separately.
  struct Message {
    const char* session;
    const char* type;
    const char* content;
  };
  const Message messages[] = {
      {"s1", "user", "Der Hund bellt laut"},     {"s1", "assistant", "Der Hund schläft"},
      {"s1", "thinking", "Katze und Hund"},      {"s1", "User", "Mein Hund bellt laut"},
      {"s1", "user", "Die Hunde und die Katze"}, {"s2", "user", "Hund im Garten"},
  };
  int day = 1;
  for (const Message& m : messages) {
    // The zero keeps the day at two digits: day 1 gives 2024-01-01 and day 6 gives 2024-01-06.
    const std::string timestamp =
        "2024-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T10:00:00+00:00";
    const Answer answer = write(port, core, m.session, m.type, m.content, timestamp);
    // A failed ASSERT leaves this helper but not the calling test, which then goes on with fewer
    // messages and fails at its own counts.
    ASSERT_EQ(answer.status, 200) << answer.text;
    ++day;
  }
}

// "hund" in five of them ("Hunde" is another term); role weight plus ln(1 + characters), rounded
// to four decimals: user 3 + ln 20, user 3 + ln 15, assistant 2 + ln 17, thinking 1 + ln 15, and
// "User" (no role) ln 21.
constexpr std::string_view kHundResults =
    R"([{"docId":0,"score":5.9957},{"docId":5,"score":5.7081},{"docId":1,"score":4.8332},)"
    R"({"docId":2,"score":3.7081},{"docId":3,"score":3.0445}])";

// Compares whole messages, so "6 docs, 7 terms" must match to the last character.
std::size_t count_equal(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

// For messages whose remaining text is not fixed, such as a load line whose term count the test
// leaves open.
std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// Each test gets a fixture, and so a data directory, of its own. Servers are locals of the test
// body and are destroyed before dir_, so the directory outlasts every process that works in it.
class FullIndexE2eTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Initialised from dir_, which must therefore stay declared above it.
  const stdfs::path data_ = dir_.path() / "data";
  [[nodiscard]] stdfs::path core_dir(const std::string& id = "default") const {
    return data_ / "tenants" / id;
  }
  [[nodiscard]] ServerOptions options(Env more = {}) const {
    // Set last, so an entry of the same name passed by the caller cannot lead the server away from
    // the test's directory.
    more["VELK_BASE_DIR"] = data_.string();
    return ServerOptions{.env = std::move(more)};
  }
};

TEST_F(FullIndexE2eTest, SearchBuildsSavesAndAfterARestartLoadsTheIndex) {
  write_sessions(data_, "default", {"s1", "s2"});
  const std::string building = "[tenant] Building full search index from twigs for default";
  const std::string built = "[tenant] Built search index for default: 6 docs, 7 terms";
  const std::string loaded = "[tenant] Loaded search index from disk for default: 6 docs, 7 terms";
  {
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    write_six(server.port());
    // Writing messages alone saves no index; the search below is what creates the file.
    ASSERT_FALSE(stdfs::exists(core_dir() / "full-index.json"));

    const Answer found = request(server.port(), "GET", "/full/search?q=hund");
    ASSERT_EQ(found.status, 200) << found.text;
    // Compared as text, which checks the order of the hits as well as their scores. Doc 1 shows
    // that length is counted in characters, not bytes: "Der Hund schläft" has 16 characters, so 2
    // + ln 17 = 4.8332, while its 17 UTF-8 bytes would give 4.8904.
    EXPECT_EQ(json::dump(found.body["results"]), kHundResults);
    EXPECT_EQ(found.body["total"], 5);
    EXPECT_EQ(found.body["full"], true);
    EXPECT_TRUE(found.body["time"].is_string()) << found.text;

    const json::Value file = parse(read_bytes(core_dir() / "full-index.json"));
    EXPECT_EQ(file["stripSemantics"], "v3");
    EXPECT_EQ(file["tenantId"], "default");
    EXPECT_EQ(file["totalDocs"], 6);
    EXPECT_EQ(file["inverted"].size(), 7u);
    // A fresh save holds all documents, so nothing is left over for the log. The log must exist
    // all the same, since file_size throws for a missing file.
    EXPECT_EQ(stdfs::file_size(core_dir() / "full-index-log.jsonl"), 0u);
    // The answer can overtake the reading of the server's log lines.
    ASSERT_TRUE(server.wait_for_log(built, std::chrono::seconds(30))) << server.stderr_text();
    const std::vector<std::string> lines = server.log_messages();
    EXPECT_EQ(count_equal(lines, building), 1u) << server.stderr_text();
    EXPECT_EQ(count_equal(lines, built), 1u) << server.stderr_text();

    // A second search uses the resident index; "query" stands in for a missing "q".
    const Answer again = request(server.port(), "GET", "/full/search?query=hund&limit=2");
    ASSERT_EQ(again.status, 200) << again.text;
    EXPECT_EQ(json::dump(again.body["results"]),
              R"([{"docId":0,"score":5.9957},{"docId":5,"score":5.7081}])");
    EXPECT_EQ(again.body["total"], 5);
    // The count covers everything logged since the start, so a second build would make it 2.
    EXPECT_EQ(count_equal(server.log_messages(), building), 1u);
  }
  // The first server is gone by now, so this one has no index in memory and must take it from the
  // files.
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Answer found = request(server.port(), "GET", "/full/search?q=hund");
  ASSERT_EQ(found.status, 200) << found.text;
  EXPECT_EQ(json::dump(found.body["results"]), kHundResults);
  ASSERT_TRUE(server.wait_for_log(loaded, std::chrono::seconds(30))) << server.stderr_text();
  const std::vector<std::string> lines = server.log_messages();
  EXPECT_EQ(count_equal(lines, loaded), 1u) << server.stderr_text();
  // Loading and building would give the same answer; the absent build line is what proves that the
  // saved file was used.
  EXPECT_EQ(count_equal(lines, building), 0u) << server.stderr_text();
}

TEST_F(FullIndexE2eTest, AnEmptyQueryAnswersAtOnceWithoutCreatingTheCore) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // The third target has an empty q beside a filled query. The empty q counts as given, so query
  // does not step in as it does when q is missing.
  for (const char* target :
       {"/full/search", "/full/search?q=", "/full/search?q=&query=hund", "/full/search?limit=3"}) {
    SCOPED_TRACE(target);
    const Answer answer = request(server.port(), "GET", target, core_header("never_made"));
    EXPECT_EQ(answer.status, 200);
    // The whole text is compared, so the short answer must leave out the "full" and "time" fields
    // of a real search.
    EXPECT_EQ(answer.text, R"({"results":[],"total":0})");
  }
  EXPECT_FALSE(stdfs::exists(core_dir("never_made")));
}

TEST_F(FullIndexE2eTest, ALegacyFileIsDiscardedRebuiltAndRewrittenCurrent) {
  write_sessions(data_, "default", {"s1", "s2"});
  {
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    write_six(server.port());
    // The search makes the server save the index that is altered below.
    ASSERT_EQ(request(server.port(), "GET", "/full/search?q=hund").status, 200);
  }
  const stdfs::path file = core_dir() / "full-index.json";
  std::string text = read_bytes(file);
  // The match needs the compact form with no space after the colon, as the server writes it.
  const std::string current = R"("stripSemantics":"v3")";
  const std::size_t at = text.find(current);
  // Without this check a missing marker would pass npos to replace, which throws, and the failure
  // would not show the file.
  ASSERT_NE(at, std::string::npos) << text;
  // Nothing but the version marker changes. The documents and terms stay usable, so a rebuild can
  // be put down to the marker alone.
  text.replace(at, current.size(), R"("stripSemantics":"v2")");
  write_bytes(file, text);

  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Answer found = request(server.port(), "GET", "/full/search?q=hund");
  ASSERT_EQ(found.status, 200) << found.text;
  EXPECT_EQ(json::dump(found.body["results"]), kHundResults);
  ASSERT_TRUE(server.wait_for_log("[tenant] Built search index for default: 6 docs, 7 terms",
                                  std::chrono::seconds(30)))
      << server.stderr_text();
  const std::vector<std::string> lines = server.log_messages();
  EXPECT_EQ(count_equal(lines,
                        "[index] discarding legacy full index (stripSemantics=v2) — "
                        "rebuild with v3 semantics"),
            1u)
      << server.stderr_text();
  EXPECT_EQ(count_equal(lines, "[tenant] Built search index for default: 6 docs, 7 terms"), 1u);
  // The rebuilt index has replaced the altered file, so a further start would not have to discard
  // it again.
  EXPECT_EQ(parse(read_bytes(file))["stripSemantics"], "v3");
}

// A tiny heap limit makes every write evict the least recently used other core. The evicted
// core's queued documents reach the log, so its next search loads the saved index instead of
// building one.
TEST_F(FullIndexE2eTest, ACoreEvictedByTheMemoryGuardKeepsItsPendingDocumentsAndLoads) {
  // Two cores are needed, because a write spares the core it goes to and evicts the other.
  write_sessions(data_, "team_01", {"s1", "s2"});
  write_sessions(data_, "team_02", {"s1"});
  ServerProcess server(options({{"VELK_HEAP_LIMIT_MB", "1"}}));
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::uint16_t port = server.port();
  write_six(port, "team_01");
  // Builds and saves the index with six documents, the one build this test allows.
  ASSERT_EQ(request(port, "GET", "/full/search?q=hund", core_header("team_01")).status, 200);
  // Evicted with its index; written again without one, so these two are queued, then evicted.
  ASSERT_EQ(write(port, "team_02", "s1", "user", "Anderswo", "2024-02-01T10:00:00+00:00").status,
            200);
  ASSERT_EQ(
      write(port, "team_01", "s1", "user", "Noch ein Hund", "2024-02-02T10:00:00+00:00").status,
      200);
  ASSERT_EQ(
      write(port, "team_01", "s2", "user", "Hund zuletzt", "2024-02-03T10:00:00+00:00").status,
      200);
  ASSERT_EQ(write(port, "team_02", "s1", "user", "Wieder dort", "2024-02-04T10:00:00+00:00").status,
            200);
  // Read right after the last answer, without polling, so the eviction must have written both
  // queued documents before that write was answered.
  EXPECT_EQ(line_count(core_dir("team_01") / "full-index-log.jsonl"), 2u);
  // Each of the two writes to team_02 pushes team_01 out once. The line goes on after the name,
  // hence the search for a part of it.
  EXPECT_GE(count_containing(server.log_messages(), "[tenant] Emergency LRU eviction: team_01"), 2u)
      << server.stderr_text();

  const Answer found = request(port, "GET", "/full/search?q=hund", core_header("team_01"));
  ASSERT_EQ(found.status, 200) << found.text;
  // Five hits from the first six messages and one from each of the two queued ones. A total of 5
  // would mean that the log was not read on loading.
  EXPECT_EQ(found.body["total"], 7) << found.text;
  ASSERT_TRUE(
      server.wait_for_log("[tenant] Loaded search index from disk for team_01: 8 docs, 8 terms",
                          std::chrono::seconds(30)))
      << server.stderr_text();
  EXPECT_EQ(count_equal(server.log_messages(),
                        "[tenant] Loaded search index from disk for team_01: 8 docs, 8 terms"),
            1u)
      << server.stderr_text();
  EXPECT_EQ(count_equal(server.log_messages(),
                        "[tenant] Building full search index from twigs for team_01"),
            1u)
      << "only the first search builds";
}

TEST_F(FullIndexE2eTest, IndexStatsBuildsAndCountsTheWholeCore) {
  write_sessions(data_, "default", {"s1", "s2"});
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  write_six(server.port());
  // No search came before, so the request itself has to build the index; the log line and the
  // saved file below confirm it.
  const Answer stats = request(server.port(), "GET", "/index/stats");
  ASSERT_EQ(stats.status, 200) << stats.text;
  EXPECT_EQ(stats.body["docs"], 6);
  EXPECT_EQ(stats.body["terms"], 7);
  EXPECT_EQ(stats.body["trigrams"], 0);
  EXPECT_TRUE(stats.body["indexDirty"].is_boolean()) << stats.text;
  EXPECT_TRUE(stats.body.contains("avgDocLength")) << stats.text;
  // Fixes the set of fields at docs, terms, trigrams, indexDirty and avgDocLength. The last two
  // are checked for type or presence, not for a value.
  EXPECT_EQ(stats.body.size(), 5u) << stats.text;
  ASSERT_TRUE(server.wait_for_log("[tenant] Built search index for default: 6 docs, 7 terms",
                                  std::chrono::seconds(30)))
      << server.stderr_text();
  EXPECT_EQ(count_equal(server.log_messages(),
                        "[tenant] Built search index for default: 6 docs, 7 terms"),
            1u);
  EXPECT_TRUE(stdfs::exists(core_dir() / "full-index.json"));
}

TEST_F(FullIndexE2eTest, ScopedKeysAreRefusedAndEvictIsTheOwnersFixedAnswer) {
  const std::string token(64, 'c');
  write_sessions(data_, "default", {"s1", "s2"});
  // Placed before the start, so the key is in force from the first request.
  write_bytes(core_dir() / "agents.json", scoped_agent_file());
  ServerProcess server(options({{"VELK_INTERNAL_TOKEN", token}}));
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::uint16_t port = server.port();
  // Both callers send the internal token. The owner differs by the x-admin-token field, the agent
  // by its bearer secret.
  const HeaderList agent{{"x-velk-internal-token", token},
                         {"authorization", "Bearer agent-secret"}};
  const HeaderList owner{{"x-velk-internal-token", token}, {"x-admin-token", token}};

  // Both routes cover the whole core, so a key limited to s1 is refused even though it may read
  // that session.
  for (const char* target : {"/full/search?q=hund", "/index/stats"}) {
    SCOPED_TRACE(target);
    const Answer refused = request(port, "GET", target, agent);
    EXPECT_EQ(refused.status, 403) << refused.text;
    EXPECT_EQ(refused.body["error"], "PERMISSION_DENIED");
    EXPECT_EQ(refused.body["reason"], "session_scoped_key_corewide") << refused.text;
  }
  // The refusal comes before the index work: either route, had it run, would have saved this file.
  EXPECT_FALSE(stdfs::exists(core_dir() / "full-index.json"));

  const Answer by_agent = request(port, "POST", "/index/evict", agent);
  EXPECT_EQ(by_agent.status, 403);
  // A different reason from the one above: here it matters that the caller is not the owner, not
  // which sessions its key covers.
  EXPECT_EQ(by_agent.body["reason"], "owner_only") << by_agent.text;
  EXPECT_EQ(by_agent.body["hint"], "index evict is an owner operation");

  // Naming a core that does not exist shows that the answer is the same without one, and that the
  // request does not create it.
  HeaderList owner_elsewhere = owner;
  owner_elsewhere.emplace_back("x-tenant-id", "never_made");
  const Answer by_owner = request(port, "POST", "/index/evict", owner_elsewhere);
  EXPECT_EQ(by_owner.status, 200);
  EXPECT_EQ(by_owner.text, R"({"evicted":"in-memory index cleared","success":true})");
  EXPECT_FALSE(stdfs::exists(core_dir("never_made")));
}

// Messages that reach a resident index in place are written to its log as well, so the saved file
// and the log hold the whole index: killed once the log has them, the server loads the index
// from disk instead of building it again, and finds every message.
TEST_F(FullIndexE2eTest, MessagesAddedToAResidentIndexReachItsLogAndAKilledServerLoadsThem) {
  write_sessions(data_, "default", {"s1"});
  constexpr std::size_t kAdded = 20;
  std::vector<std::string> terms;
  {
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const std::uint16_t port = server.port();
    ASSERT_EQ(write(port, "default", "s1", "user", "Anfang", "2024-01-01T10:00:00+00:00").status,
              200);
    // Makes the index resident before the messages arrive, so that they are added to it in place.
    ASSERT_EQ(request(port, "GET", "/full/search?q=anfang").status, 200);
    ASSERT_TRUE(server.wait_for_log("[tenant] Built search index for default: 1 docs, 1 terms",
                                    std::chrono::seconds(30)))
        << server.stderr_text();
    for (std::size_t i = 0; i < kAdded; ++i) {
      // Starting at 100000 gives every number six digits, zeichen100000 to zeichen100019, so no
      // term is the beginning of another and each search can match one message.
      terms.push_back("zeichen" + std::to_string(100000 + i));
      ASSERT_EQ(write(port, "default", "s1", "user", "Nachricht " + terms.back(),
                      "2024-01-02T10:00:00+00:00")
                    .status,
                200);
    }
    const stdfs::path log = core_dir() / "full-index-log.jsonl";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A write is answered before its document has to be in the log, so the test polls until all 20
    // lines are there or 30 seconds have passed.
    while (line_count(log) < kAdded && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(line_count(log), kAdded) << "the flush writes what the resident index took";
    // SIGKILL cannot be caught, so no orderly shutdown gets the chance to save the index. What the
    // next server loads was on disk already.
    server.send_signal(SIGKILL);
  }

  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  for (const std::string& term : terms) {
    SCOPED_TRACE(term);
    const Answer found = request(server.port(), "GET", "/full/search?q=" + term);
    ASSERT_EQ(found.status, 200) << found.text;
    // Exactly one: 0 would be a lost document, 2 one taken from both the saved file and the log.
    EXPECT_EQ(found.body["total"], 1) << found.text;
  }
  // The first message plus the 20 added ones. The text stops before the term count, so it is
  // searched for as a part of the line.
  const std::string loaded = "[tenant] Loaded search index from disk for default: 21 docs";
  ASSERT_TRUE(server.wait_for_log(loaded, std::chrono::seconds(30))) << server.stderr_text();
  EXPECT_EQ(count_containing(server.log_messages(), loaded), 1u) << server.stderr_text();
  EXPECT_EQ(count_containing(server.log_messages(), "Building full search index from twigs"), 0u)
      << server.stderr_text();
}

// Messages are written one after the other until the server is killed; each acknowledged one
// carries a term of its own, and every such term is found after the restart.
TEST_F(FullIndexE2eTest, EveryAcknowledgedMessageIsFoundAfterAKillDuringAppends) {
  write_sessions(data_, "default", {"s1"});
  std::vector<std::string> acknowledged;
  {
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const std::uint16_t port = server.port();
    // An index resident before the appends, so they change it and its file as well.
    write(port, "default", "s1", "user", "Anfang", "2024-01-01T10:00:00+00:00");
    ASSERT_EQ(request(port, "GET", "/full/search?q=anfang").status, 200);
    // The main thread follows progress through count alone; terms belongs to the writer until
    // join, since a vector may not be read while another thread grows it.
    std::atomic<bool> stop = false;
    std::atomic<int> count = 0;
    std::vector<std::string> terms;
    std::thread writer([&] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string term = "zeichen" + std::to_string(100000 + i);
        const Answer answer =
            write(port, "default", "s1", "user", "Nachricht " + term, "2024-01-02T10:00:00+00:00");
        // The message under way when the server dies gets no answer. It may or may not have been
        // stored, so it is not recorded and nothing is claimed about it.
        if (answer.status != 200) break;
        terms.push_back(term);
        count.store(static_cast<int>(terms.size()));
      }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count.load() < 40 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The kill comes before stop is set, so the writer is still sending and the server can die in
    // the middle of an append.
    server.send_signal(SIGKILL);
    stop.store(true);
    writer.join();
    // Safe to copy after join, which makes all that the writer stored visible here.
    acknowledged = terms;
  }
  // Fails when the writer broke off early or was too slow, as too few messages would prove little.
  ASSERT_GE(acknowledged.size(), 40u);

  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  for (const std::string& term : acknowledged) {
    SCOPED_TRACE(term);
    const Answer found = request(server.port(), "GET", "/full/search?q=" + term);
    ASSERT_EQ(found.status, 200) << found.text;
    // Nothing waited for the index log before the kill, so it may lack the latest documents. The
    // test therefore asks for the hits and leaves open whether the index was loaded or built.
    EXPECT_EQ(found.body["total"], 1) << found.text;
  }
}

}  // namespace
}  // namespace velk::testing
