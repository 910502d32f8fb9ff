// End-to-end tests of the whole-core routes on the real velk-core binary: GET /export, GET
// /verify, the WAL and pruning routes, the fixed status answers and the telemetry routes, with
// their gates for the owner, agent keys and anonymous callers.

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
#include "message/hash.hpp"
#include "support/core_client.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/wait.hpp"

namespace velk::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kLoopback = "127.0.0.1";
// Parentheses pick the fill constructor: 64 copies of 'c'. With braces, std::string would take 64
// and 'c' as a list of two characters.
const std::string kToken(64, 'c');
constexpr std::string_view kEmptyRoot =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A body that is not JSON becomes a null value. The caller can then still check the status and
// print the raw text kept beside it.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

void write_bytes(const stdfs::path& path, const std::string& bytes) {
  // An ofstream does not create missing directories, so the parent path has to exist before the
  // open. Tests call this for core directories before a server has run on them.
  stdfs::create_directories(path.parent_path());
  // The temporary stream truncates an existing file and closes at the end of the statement, so the
  // bytes are flushed before the caller sends its next request or starts a server.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, which parse() then turns into a null value. Binary mode
// keeps the bytes as they are on disk.
std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file that does not exist yet counts as zero lines, so eventually() can poll it from before the
// first write. A last line without a newline is counted too.
std::vector<std::string> file_lines(const stdfs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Replaces the whole file and ends the last line with a newline as well, so the result again has
// one JSON record per line.
void write_lines(const stdfs::path& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  write_bytes(path, text);
}

// The arguments permissions and allowed_sessions are pasted in as raw JSON, so callers pass an
// array or null, already quoted where needed. Key id and secret are plain text; the secret enters
// the store only as its SHA-256 hex digest.
std::string binding(std::string_view key_id, std::string_view secret,
                    std::string_view permissions, std::string_view allowed_sessions) {
  return std::string(R"({"key_id": ")") + std::string(key_id) + R"(", "agent_id": "bot", )" +
         R"("key_hash": ")" + crypto::sha256_hex(secret) + R"(", "name": "bot", "permissions": )" +
         std::string(permissions) + R"(, "allowed_sessions": )" + std::string(allowed_sessions) +
         R"(, "status": "active", "created_at": "2026-01-01T00:00:00+00:00"})";
}

// A store that enforces agent keys: one scoped to session s1 with every permission, one holding
// every permission for the whole core, one that may only read, and one without any permission.
std::string agent_file() {
  // The first two keys share this list and differ only in allowed_sessions, so a different answer
  // to them comes from the session scope and not from a permission.
  const std::string all = R"(["read", "write", "export", "delete"])";
  return R"({"enforcement_active": true, "bindings": [)" +
         binding("ak-0000000000000001", "scoped-secret", all, R"(["s1"])") + ", " +
         binding("ak-0000000000000002", "full-secret", all, "null") + ", " +
         binding("ak-0000000000000003", "reader-secret", R"(["read"])", "null") + ", " +
         binding("ak-0000000000000004", "none-secret", "[]", "null") + "]}";
}

// Holds one answer in two forms: body for checks of single fields, text for exact comparisons,
// where key order and spacing count, and for failure messages. Status 0 means that no response
// came.
struct Answer {
  int status = 0;
  json::Value body;
  std::string text;
};

Answer request(std::uint16_t port, std::string_view method, const std::string& target,
               const HeaderList& headers, const std::string& body = {}) {
  std::optional<HttpResponse> response =
      http_request(kLoopback, port, method, target, headers, body);
  // Without a response the default Answer goes back, so the caller's status check fails with 0
  // instead of this helper reading an empty optional.
  if (!response) return {};
  return Answer{response->status, parse(response->body), response->body};
}

// Both headers carry kToken, the value options() hands to the server as VELK_INTERNAL_TOKEN. The
// other two header helpers send the internal token too, so they differ from the owner in what
// stands beside it.
HeaderList owner() { return {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken}}; }
// Sends the secret in clear as a bearer token; the store written by agent_file() knows just its
// hash, so the two must come from the same string.
HeaderList agent(std::string_view secret) {
  return {{"x-velk-internal-token", kToken}, {"authorization", "Bearer " + std::string(secret)}};
}
// No API key, on a core without an agent store: the anonymous principal.
HeaderList anonymous() { return {{"x-velk-internal-token", kToken}, {"x-tenant-id", "open_core"}}; }

class IntegrityE2eTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it. Servers are locals of the test
  // bodies and are destroyed before these members.
  const stdfs::path data_ = dir_.path() / "data";

  [[nodiscard]] stdfs::path core_dir(std::string_view id = "default") const {
    return data_ / "tenants" / std::string(id);
  }
  // The file of twig 0 in the default core. The tests append so few messages that they expect them
  // all in this one file.
  [[nodiscard]] stdfs::path twig_file() const { return core_dir() / "twigs" / "twig_000000.jsonl"; }
  // The two settings below are written last and win over equal keys in more, so a test can add
  // variables but not move the data directory. Calls within one test name the same directory,
  // which makes a second ServerProcess a restart on the first one's data.
  [[nodiscard]] ServerOptions options(Env more = {}) const {
    more["VELK_BASE_DIR"] = data_.string();
    more["VELK_INTERNAL_TOKEN"] = kToken;
    return ServerOptions{.env = std::move(more)};
  }

  static void start_session(std::uint16_t port, std::string_view id) {
    const Answer started = request(port, "POST", "/session/start", owner(),
                                   R"({"sessionId":")" + std::string(id) + R"("})");
    // A failed ASSERT returns from this helper only, not from the test that called it. The macro
    // also requires the function to return void.
    ASSERT_EQ(started.status, 200) << started.text;
  }

  // Appends each message body as the owner; the entry hashes in order.
  static std::vector<std::string> append(std::uint16_t port,
                                         const std::vector<json::Value>& bodies) {
    // Messages go out one after another, each after the previous answer, so the append order is
    // that of bodies and hashes[i] belongs to bodies[i]. The status is checked with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    std::vector<std::string> hashes;
    for (const json::Value& body : bodies) {
      const Answer answer = request(port, "POST", "/message", owner(), json::dump(body));
      EXPECT_EQ(answer.status, 200) << answer.text;
      // An answer object without an entryHash adds an empty string, which keeps the later indexes
      // aligned.
      hashes.push_back(answer.body.value("entryHash", std::string()));
    }
    return hashes;
  }

  static json::Value message(std::string_view session, std::string_view content) {
    json::Value body = json::Value::object();
    body["sessionId"] = std::string(session);
    body["content"] = std::string(content);
    return body;
  }
};

TEST_F(IntegrityE2eTest, ExportListsEveryMessageInTwigOrderAndMarksTheDeletedOne) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();

  // A core without messages must still answer 200 with an empty array, not with null or an error.
  const Answer empty = request(server.port(), "GET", "/export", owner());
  ASSERT_EQ(empty.status, 200) << empty.text;
  EXPECT_EQ(empty.body["messages"], json::Value::array());
  EXPECT_EQ(empty.body["tenantId"], "default");

  start_session(server.port(), "s1");
  start_session(server.port(), "s2");
  json::Value with_source = message("s2", "zweite");
  with_source["sourceId"] = "src-7";
  // The sessions alternate s1, s2, s1, so an export grouped by session would give a different
  // order and fail below. Only the middle message has a sourceId.
  const std::vector<std::string> h =
      append(server.port(), {message("s1", "erste"), with_source, message("s1", "dritte")});
  ASSERT_EQ(h.size(), 3u);
  // Deletes the first entry, so the export has to show that a deletion leaves the positions of the
  // later ones alone.
  const Answer deleted = request(server.port(), "DELETE", "/delete?entryHash=" + h[0], owner());
  ASSERT_EQ(deleted.status, 200) << deleted.text;

  const Answer exported = request(server.port(), "GET", "/export", owner());
  ASSERT_EQ(exported.status, 200) << exported.text;
  // The raw text is compared at both ends because the parsed body would not show the key order.
  // The timestamp after the opening varies, so only its UTC offset is checked. The version string
  // has to match the one built into the binary.
  EXPECT_TRUE(exported.text.starts_with(R"({"exportedAt":")")) << exported.text;
  EXPECT_TRUE(exported.text.ends_with(R"(,"tenantId":"default","version":"2.5.49-unified"})"))
      << exported.text;
  EXPECT_TRUE(exported.body["exportedAt"].get<std::string>().ends_with("+00:00"));

  const json::Value& messages = exported.body["messages"];
  ASSERT_EQ(messages.size(), 3u) << exported.text;
  struct Expected {
    std::string content;
    std::string session;
    bool deleted = false;
    // Null stands for a message sent without a sourceId: the export must list the key with null
    // for it.
    json::Value source_id;
  };
  const std::vector<Expected> expected = {{"erste", "s1", true, nullptr},
                                          {"zweite", "s2", false, "src-7"},
                                          {"dritte", "s1", false, nullptr}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i]["entryHash"], h[i]);
    EXPECT_EQ(messages[i]["content"], expected[i].content);
    EXPECT_EQ(messages[i]["sessionId"], expected[i].session);
    EXPECT_EQ(messages[i]["deleted"], expected[i].deleted);
    EXPECT_EQ(messages[i]["sourceId"], expected[i].source_id);
    EXPECT_EQ(messages[i]["twigId"], 0);
    // With a single twig the position equals the export index: 0, 1, 2. The deleted entry keeps
    // position 0.
    EXPECT_EQ(messages[i]["twigPos"], i);
  }
  const json::Value& state = exported.body["state"];
  // The deletion is recorded in the state by hash while the line stays, so the count on disk below
  // is still 3 and not 2.
  EXPECT_EQ(state["deleted_entries"], json::Value::array({h[0]}));
  EXPECT_EQ(state["sessions"].size(), 2u);
  EXPECT_EQ(state["_totalMessagesOnDisk"], 3);
}


// Twig 0 as a writer leaves it: `count` lines of session s1 with their entry hashes.
std::vector<std::string> twig_lines(int count, std::vector<std::string>* hashes) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    const std::string content = "zeile " + std::to_string(i);
    // The hash covers session, type, content and timestamp. The same four values must go into the
    // line below, or a verification would report the line as tampered. The twig fields are not
    // part of it.
    const std::string hash = message::entry_hash("s1", "user", content, "2026-02-01T00:00:00Z");
    // The hashes are optional: a caller that does not need them passes a null pointer.
    if (hashes) hashes->push_back(hash);
    json::Value line = json::Value::object();
    line["entryHash"] = hash;
    line["sessionId"] = "s1";
    line["type"] = "user";
    line["content"] = content;
    line["timestamp"] = "2026-02-01T00:00:00Z";
    line["twigId"] = 0;
    line["twigPos"] = i;
    lines.push_back(json::dump(line));
  }
  return lines;
}

TEST_F(IntegrityE2eTest, VerifyReportsTamperedLinesAndPassesLaterAppendsByTheStoredPrefix) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  start_session(server.port(), "s1");
  const std::vector<std::string> h = append(
      server.port(), {message("s1", "eins"), message("s1", "zwei"), message("s1", "drei")});
  // The test counts and later rewrites this file itself, so it waits until the three lines have
  // reached the disk.
  ASSERT_TRUE(eventually([&] { return file_lines(twig_file()).size() == 3; }));

  // Intact: the root is computed, recorded and written.
  const Answer intact = request(server.port(), "GET", "/verify", owner());
  ASSERT_EQ(intact.status, 200) << intact.text;
  EXPECT_EQ(intact.body["verified"], true) << intact.text;
  EXPECT_EQ(intact.body["status"], "verified");
  EXPECT_EQ(intact.body["leafCount"], 3);
  EXPECT_EQ(intact.body["totalMessages"], 3);
  EXPECT_EQ(intact.body["twigCount"], 1);
  EXPECT_EQ(intact.body["verifyScope"], "full");
  // The first verification finds no earlier root to contradict and stores the one it computes, so
  // both fields agree.
  EXPECT_EQ(intact.body["storedRoot"], intact.body["computedRoot"]);
  const std::string root3 = intact.body["computedRoot"];
  // Reads the file to show that the root was persisted and not just put into the answer.
  EXPECT_EQ(parse(read_bytes(core_dir() / "state.json"))["merkleRoot"], root3);

  // Appends after the recorded root pass because the first three entries still give it.
  (void)append(server.port(), {message("s1", "vier"), message("s1", "fuenf")});
  ASSERT_TRUE(eventually([&] { return file_lines(twig_file()).size() == 5; }));
  Answer appended;
  // Each poll is a full verification, and the last answer is kept for the checks below. The
  // default of 1 makes an answer without liveInFlight count as not settled yet, so the loop goes
  // on.
  ASSERT_TRUE(eventually([&] {
    appended = request(server.port(), "GET", "/verify", owner());
    return appended.body.value("liveInFlight", 1) == 0;
  }));
  EXPECT_EQ(appended.body["verified"], true) << appended.text;
  EXPECT_EQ(appended.body["leafCount"], 5);
  EXPECT_NE(appended.body["computedRoot"], root3);

  // An early line edited with a matching hash: no hash detail, but the old root differs.
  std::vector<std::string> lines = file_lines(twig_file());
  json::Value edited = parse(lines[1]);
  edited["content"] = "geaendert";
  edited["entryHash"] = message::entry_hash("s1", edited["type"].get<std::string>(), "geaendert",
                                            edited["timestamp"].get<std::string>());
  lines[1] = json::dump(edited);
  // The file changes under the running server, so the next verification must read the lines from
  // disk to notice the edit.
  write_lines(twig_file(), lines);
  // Recorded over five entries, the stored root now names all of them, so a change of any line
  // is caught by the prefix check.
  const Answer rewritten = request(server.port(), "GET", "/verify", owner());
  // The edited line carries a hash that fits its new content, so the per-line check has nothing to
  // report and the single detail comes from the root comparison.
  EXPECT_EQ(rewritten.body["verified"], false) << rewritten.text;
  ASSERT_EQ(rewritten.body["mismatchDetails"].size(), 1u) << rewritten.text;
  EXPECT_TRUE(rewritten.body["mismatchDetails"][0].get<std::string>().starts_with(
      "old root mismatch: existing entries modified or reordered (old_root "))
      << rewritten.text;

  // A tampered line and a line without a hash: one detail each, the run completes.
  json::Value tampered = parse(lines[0]);
  tampered["content"] = "manipuliert";
  lines[0] = json::dump(tampered);
  json::Value unhashed = parse(lines[2]);
  unhashed.erase("entryHash");
  lines[2] = json::dump(unhashed);
  write_lines(twig_file(), lines);
  const Answer damaged = request(server.port(), "GET", "/verify", owner());
  ASSERT_EQ(damaged.status, 200) << damaged.text;
  EXPECT_EQ(damaged.body["verified"], false);
  EXPECT_EQ(damaged.body["status"], "mismatch");
  // The expected hashes are computed from the fields now in the lines, as the server has to do.
  // Type and timestamp come from the file because the server filled them in.
  const std::string expected0 =
      message::entry_hash("s1", tampered["type"].get<std::string>(), "manipuliert",
                          tampered["timestamp"].get<std::string>());
  const std::string expected2 =
      message::entry_hash("s1", unhashed["type"].get<std::string>(),
                          unhashed["content"].get<std::string>(),
                          unhashed["timestamp"].get<std::string>());
  // At least two, since a detail about the old root may follow those of the lines. The ASSERT also
  // protects the indexing below.
  ASSERT_GE(damaged.body["mismatchDetails"].size(), 2u) << damaged.text;
  // Documents are counted from 0 and hashes cut to 16 hex digits. A line without a hash shows "?"
  // in that place.
  EXPECT_EQ(damaged.body["mismatchDetails"][0],
            "doc 0: entryHash " + h[0].substr(0, 16) + " != expected " + expected0.substr(0, 16));
  EXPECT_EQ(damaged.body["mismatchDetails"][1],
            "doc 2: entryHash ? != expected " + expected2.substr(0, 16));
  EXPECT_EQ(damaged.body["hashMismatches"], damaged.body["mismatchDetails"].size());
  // A failed verification must not replace the stored root: it is still the one computed over the
  // five intact entries.
  EXPECT_EQ(damaged.body["storedRoot"], appended.body["computedRoot"]) << "nothing recorded";
}

TEST_F(IntegrityE2eTest, VerifyCapsPositionDetailsAtTwenty) {
  std::vector<std::string> lines = twig_lines(25, nullptr);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    json::Value line = parse(lines[i]);
    // Line i claims position 1000 + i, so all 25 lines are misplaced. The hash does not cover
    // twigPos, which is why hashMismatches stays 0 below.
    line["twigPos"] = 1000 + i;
    lines[i] = json::dump(line);
  }
  // Written before the server starts, so the core finds a twig file that this process has not
  // appended to.
  write_lines(twig_file(), lines);
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();

  const Answer answer = request(server.port(), "GET", "/verify", owner());
  ASSERT_EQ(answer.status, 200) << answer.text;
  // The count stops at the cap along with the list: 20, not 25. The last detail, index 19, names
  // 1000 + 19 = 1019. The message total is not capped.
  EXPECT_EQ(answer.body["positionMismatchCount"], 20);
  ASSERT_EQ(answer.body["positionMismatches"].size(), 20u);
  EXPECT_TRUE(answer.body["positionMismatches"][19].get<std::string>().ends_with(
      " has twigPos=1019 but physical line index is 19"))
      << answer.text;
  EXPECT_EQ(answer.body["hashMismatches"], 0);
  EXPECT_EQ(answer.body["totalMessages"], 25);
}

TEST_F(IntegrityE2eTest, WalStatusCountsEntriesAndFilesAndReplayEmptiesTheLog) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  start_session(server.port(), "s1");
  (void)append(server.port(), {message("s1", "eins"), message("s1", "zwei")});
  // A file in the log directory that is no segment: it must raise the file count but not the entry
  // count, and the replay must leave it alone.
  write_bytes(core_dir() / "wal" / "wal_notes.txt", "not a segment\n");

  const Answer status = request(server.port(), "GET", "/wal/status", owner());
  ASSERT_EQ(status.status, 200) << status.text;
  // Three entries are the session start and two messages. Two files are one segment and the notes
  // file.
  EXPECT_EQ(status.text, R"({"dir":")" + (core_dir() / "wal").string() +
                             R"(","entries":3,"files":2})");

  const Answer replayed = request(server.port(), "POST", "/wal/replay", owner());
  EXPECT_EQ(replayed.status, 200) << replayed.text;
  EXPECT_EQ(replayed.text, R"({"replayed":3,"success":true})");
  // A second replay finds nothing, which shows that the first one removed the entries it had
  // applied.
  const Answer again = request(server.port(), "POST", "/wal/replay", owner());
  EXPECT_EQ(again.text, R"({"replayed":0,"success":true})");
  const Answer after = request(server.port(), "GET", "/wal/status", owner());
  EXPECT_EQ(after.body["entries"], 0);
  EXPECT_EQ(after.body["files"], 1) << "only the file that is no segment is left";
  // The replay kept the counts the writes made.
  const json::Value state = parse(read_bytes(core_dir() / "state.json"));
  // The replayed records were already applied when they were written, so counting them again would
  // give 4. A session is stored as a pair of id and record, hence the index [0][1] below.
  EXPECT_EQ(state["_totalMessagesOnDisk"], 2);
  EXPECT_EQ(state["sessions"][0][1]["messageCount"], 2);
}

TEST_F(IntegrityE2eTest, AReplayWhoseStateWriteFailsKeepsTheSegmentsAndAnswers500) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  start_session(server.port(), "s1");
  (void)append(server.port(), {message("s1", "eins")});
  // A directory where the state file is renamed to: no write can replace it, not even root's.
  stdfs::remove(core_dir() / "state.json");
  stdfs::create_directories(core_dir() / "state.json" / "block");

  const Answer replayed = request(server.port(), "POST", "/wal/replay", owner());
  EXPECT_EQ(replayed.status, 500) << replayed.text;
  EXPECT_EQ(replayed.body["error"], "WAL_REPLAY_PERSIST_FAILED");
  EXPECT_EQ(replayed.body["persistDegraded"], true);
  // The session start and one message were replayed in memory. The number is reported even though
  // the state could not be saved, and the status below must still count the same two entries.
  EXPECT_EQ(replayed.body["replayed"], 2);
  EXPECT_TRUE(replayed.body["detail"].is_string());
  const Answer status = request(server.port(), "GET", "/wal/status", owner());
  EXPECT_EQ(status.body["entries"], 2) << status.text;
  // The line comes from another process and may arrive after the HTTP answer, so the test waits
  // for it.
  EXPECT_TRUE(server.wait_for_log("[Velk] persist_state failed: "));
  const Answer perf = request(server.port(), "GET", "/stats/perf", owner());
  EXPECT_NE(perf.text.find(R"("persist_failures_total":)"), std::string::npos) << perf.text;
}

TEST_F(IntegrityE2eTest, AnEndedSessionKeepsItsEndAcrossAReplayAndARestart) {
  // endedAt and lastActivity of each session, in stored order.
  auto session_marks = [](std::uint16_t port) {
    const Answer sessions = request(port, "GET", "/sessions", owner());
    std::vector<std::pair<json::Value, json::Value>> marks;
    for (const json::Value& s : sessions.body["sessions"]) {
      marks.emplace_back(s["endedAt"], s["lastActivity"]);
    }
    return marks;
  };
  auto start_and_end = [](std::uint16_t port, std::string_view id) {
    // The lambda captures nothing and can still call this helper because it is static.
    start_session(port, id);
    const Answer end = request(port, "POST", "/session/end", owner(),
                               R"({"sessionId":")" + std::string(id) + R"(","content":"bye"})");
    ASSERT_EQ(end.status, 200) << end.text;
  };
  std::vector<std::pair<json::Value, json::Value>> before;
  {
    // The inner scope ends the first server before the second one opens the same data directory.
    // The marks are kept outside it for the comparison after the restart.
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    start_and_end(server.port(), "s1");
    before = session_marks(server.port());
    ASSERT_EQ(before.size(), 1u);
    // Without this check, two missing end times would compare equal after the restart and prove
    // nothing.
    ASSERT_TRUE(before[0].first.is_string());
    // A verification writes the live state, while the log still holds the session's start.
    const Answer verified = request(server.port(), "GET", "/verify", owner());
    ASSERT_EQ(verified.body["verified"], true) << verified.text;
    const json::Value state = parse(read_bytes(core_dir() / "state.json"));
    ASSERT_EQ(state["sessions"][0][1]["endedAt"], before[0].first) << state;
    crash(server);
  }
  ServerProcess restarted(options());
  ASSERT_TRUE(restarted.wait_until_serving()) << restarted.stderr_text();
  // The saved state has the end and the log still has the start. Loading applies the start again
  // on top, and that must not clear endedAt or move lastActivity.
  EXPECT_EQ(session_marks(restarted.port()), before) << "the load replayed the start";

  start_and_end(restarted.port(), "s2");
  before = session_marks(restarted.port());
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(before[1].first.is_string());
  const Answer replayed = request(restarted.port(), "POST", "/wal/replay", owner());
  // The one entry is the start of s2. Neither its end nor the start of s1, already handled by the
  // load, is counted.
  EXPECT_EQ(replayed.text, R"({"replayed":1,"success":true})");
  EXPECT_EQ(session_marks(restarted.port()), before);
}

TEST_F(IntegrityE2eTest, PruneIsOffByDefaultAndReportsTheTwigCountAgainstTheLimit) {
  {
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const Answer off = request(server.port(), "POST", "/prune", owner());
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.text,
              R"({"message":"MAX_MESSAGES=0, pruning disabled","pruned":0,"success":true})");
    // Leaves three messages on disk for the cases below, which run on the same data after this
    // server has gone.
    start_session(server.port(), "s1");
    (void)append(server.port(), {message("s1", "eins"), message("s1", "zwei"),
                                 message("s1", "drei")});
  }
  struct Case {
    std::string max;
    std::string answer;
  };
  // Three messages against limit 2 give 3 - 2 = 1 pruned and 2 remaining. A limit equal to the
  // count prunes nothing. The later cases see 3 again because the first one did not shorten the
  // twig file.
  const std::vector<Case> cases = {{"2", R"({"pruned":1,"remaining":2,"success":true})"},
                                   {"3", R"({"pruned":0,"remaining":3,"success":true})"},
                                   {"10", R"({"pruned":0,"remaining":3,"success":true})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    // The limit is passed through the environment, so each case needs a server of its own.
    ServerProcess server(options({{"VELK_MAX_MESSAGES", c.max}}));
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const Answer on = request(server.port(), "POST", "/prune", owner());
    EXPECT_EQ(on.status, 200);
    EXPECT_EQ(on.text, c.answer);
    EXPECT_EQ(file_lines(twig_file()).size(), 3u) << "twig files are never shortened";
  }
}

TEST_F(IntegrityE2eTest, FixedAndTelemetryAnswersAndTheReset) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  struct Case {
    std::string method;
    std::string path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET", "/audit/log",
       R"({"count":0,"entries":[],"message":"Audit log available in server logs"})"},
      {"GET", "/audit/download",
       R"({"available":false,"message":"Audit logs in server log output"})"},
      {"GET", "/health/workers",
       R"({"workerTotal":1,"workerUp":1,"workers":[{"letter":"a","port":0,"up":true}]})"},
      {"POST", "/stats/perf/reset", R"({"reset":true,"success":true})"},
  };
  // Compares the whole text, so a changed key order or an added field fails too. The reset is
  // among the cases and must also work before there has been traffic.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer answer = request(server.port(), c.method, c.path, owner());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.text, c.answer);
  }

  start_session(server.port(), "s1");
  (void)append(server.port(), {message("s1", "eins")});
  // Taken before the reset so that its counts can show below that something was there to clear.
  // Otherwise the zeros afterwards would say nothing.
  const Answer before = request(server.port(), "GET", "/stats/perf", owner());
  ASSERT_EQ(before.status, 200) << before.text;
  EXPECT_EQ(before.body["telemetry_version"], 2) << before.text;
  const Answer reset = request(server.port(), "POST", "/stats/perf/reset", owner());
  EXPECT_EQ(reset.status, 200);
  const Answer after = request(server.port(), "GET", "/stats/perf", owner());
  ASSERT_EQ(after.status, 200);
  EXPECT_GE(before.body["handlers"]["write"]["count"], 1) << before.text;
  EXPECT_GE(before.body["handlers"]["session_start"]["count"], 1) << before.text;
  // Goes over the histograms by whatever names the answer has, so new ones are covered without a
  // change here. The reset and this stats request must not show up in the counts either.
  for (const char* section : {"handlers", "io"}) {
    for (const auto& [name, histogram] : after.body[section].items()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(histogram["count"], 0) << after.text;
    }
  }
  // The load of the core happened before the reset and is kept.
  EXPECT_EQ(after.body["persistence"]["load_phases"]["total"],
            before.body["persistence"]["load_phases"]["total"]);
}

TEST_F(IntegrityE2eTest, GatesOfTheWholeCoreRoutesForKeysOwnerAndAnonymousCallers) {
  // The store goes into the default core, where the key and owner requests are sent. Anonymous
  // requests name the core open_core, which has no store, so they are not subject to these keys.
  write_bytes(core_dir() / "agents.json", agent_file());
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const HeaderList scoped = agent("scoped-secret");
  const HeaderList full = agent("full-secret");
  const HeaderList reader = agent("reader-secret");
  const HeaderList none = agent("none-secret");
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    HeaderList headers;
    int status;
    // Rows that expect 200 leave out reason and hint, and rows without a hint leave out just that
    // one.
    std::string reason = {};  // of a 403
    std::string hint = {};
  };
  const std::string wal_hint = "wal replay is an owner operation";
  const std::string prune_hint = "prune is an owner operation";
  const std::string reset_hint = "stats reset is an owner operation";
  // The scoped key has every permission and is still refused for its scope. The reader lacks
  // export but may verify. The full key is refused the owner operations despite its permissions.
  // Keys without permissions still reach the status, audit and worker routes.
  const std::vector<Case> cases = {
      {"export, scoped key", "GET", "/export", scoped, 403, "session_scoped_key_corewide"},
      {"export, reader", "GET", "/export", reader, 403, "missing_permission"},
      {"export, full key", "GET", "/export", full, 200},
      {"export, owner", "GET", "/export", owner(), 200},
      {"export, anonymous", "GET", "/export", anonymous(), 200},
      {"verify, scoped key", "GET", "/verify", scoped, 403, "session_scoped_key_corewide"},
      {"verify, no permission", "GET", "/verify", none, 403, "missing_permission"},
      {"verify, reader", "GET", "/verify", reader, 200},
      {"verify, anonymous", "GET", "/verify", anonymous(), 200},
      {"wal replay, full key", "POST", "/wal/replay", full, 403, "owner_only", wal_hint},
      {"prune, full key", "POST", "/prune", full, 403, "owner_only", prune_hint},
      {"reset, full key", "POST", "/stats/perf/reset", full, 403, "owner_only", reset_hint},
      {"wal replay, anonymous", "POST", "/wal/replay", anonymous(), 200},
      {"prune, anonymous", "POST", "/prune", anonymous(), 200},
      {"reset, anonymous", "POST", "/stats/perf/reset", anonymous(), 200},
      {"stats perf, reader", "GET", "/stats/perf", reader, 200},
      {"stats perf, no permission", "GET", "/stats/perf", none, 403, "missing_permission"},
      {"wal status, no permission", "GET", "/wal/status", none, 200},
      {"audit log, no permission", "GET", "/audit/log", none, 200},
      {"audit download, no permission", "GET", "/audit/download", none, 200},
      {"health workers, no permission", "GET", "/health/workers", none, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = request(server.port(), c.method, c.path, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.text;
    if (c.status == 403) {
      EXPECT_EQ(answer.body["error"], "PERMISSION_DENIED") << answer.text;
      EXPECT_EQ(answer.body["reason"], c.reason) << answer.text;
      // An empty hint means that the row makes no claim about it, not that the answer must lack
      // one.
      if (!c.hint.empty()) {
        EXPECT_EQ(answer.body["hint"], c.hint) << answer.text;
      }
    }
  }
}

// A core whose state file is a directory cannot be loaded: the routes that need it answer the
// load's failure through the router, the fixed ones never look.
TEST_F(IntegrityE2eTest, ACoreThatCannotBeLoadedAnswers500WithTheLoadFailure) {
  // Only this core is damaged. The default core is untouched, so the server can start and the
  // failure appears when a request names the broken one.
  stdfs::create_directories(core_dir("broken_core") / "state.json" / "block");
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // Owner headers rule out a refusal by permission, so the 500 comes from loading the core.
  HeaderList headers = owner();
  headers.emplace_back("x-tenant-id", "broken_core");
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/export"},
                                                        {"GET", "/verify"},
                                                        {"GET", "/wal/status"},
                                                        {"POST", "/wal/replay"},
                                                        {"POST", "/prune"}}) {
    SCOPED_TRACE(path);
    const Answer answer = request(server.port(), method, path, headers);
    EXPECT_EQ(answer.status, 500) << answer.text;
    // Stops here if the body is no object, since the key lookup below needs one. The size check
    // then shows that error is the sole field.
    ASSERT_TRUE(answer.body.is_object()) << answer.text;
    EXPECT_TRUE(answer.body["error"].is_string()) << answer.text;
    EXPECT_EQ(answer.body.size(), 1u) << answer.text;
  }
  // The same headers name the broken core here too, so the 200 shows that this route answers
  // without loading it.
  const Answer fixed = request(server.port(), "GET", "/audit/log", headers);
  EXPECT_EQ(fixed.status, 200) << fixed.text;
}

}  // namespace
}  // namespace velk::testing
