// End-to-end tests of the list views on the real velk-core binary: GET /message/by-index,
// /session/tail, /session/status, /session/boundary/last, /time/window, /time/around,
// /stream/chrono and /timeline, over a core written to disk with known entry hashes, one
// restricted and one deleted message, for the owner and a session-scoped agent key.

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "crypto/sha256.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "state/tenant_state.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kLoopback = "127.0.0.1";
// One token does for both checks: start() passes it as VELK_INTERNAL_TOKEN, and owner() sends it
// back as internal and as admin token.
const std::string kToken(64, 'c');

// Text that is not valid JSON becomes a null value, so a test that also holds the raw text can
// still show it in its failure message.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

// A store that enforces agent keys, with one read key ("agent-secret") limited to session s2.
std::string scoped_agent_file() {
  // The store holds only the SHA-256 of the secret, so the hash is spliced in between the two raw
  // literals. agent() sends the plain "agent-secret" as its bearer token, and the two must stay in
  // step.
  return R"({"enforcement_active": true, "bindings": [{"key_id": "ak-0000000000000001", )"
         R"("agent_id": "bot", "key_hash": ")" +
         crypto::sha256_hex("agent-secret") +
         R"(", "name": "bot", "permissions": ["read"], "allowed_sessions": ["s2"], )"
         R"("status": "active", "created_at": "2026-01-01T00:00:00+00:00"}]})";
}

// The body is kept twice: parsed for single members, and as raw text where a test pins the exact
// bytes, key order and spacing included. A request that got no response leaves status 0, which
// matches no expected code.
struct Answer {
  int status = 0;
  json::Value body;
  std::string text;
};

// One stored message of the fixture, in twig order.
struct Stored {
  std::string session;
  std::string type;
  std::string content;
  std::string timestamp;
  // Only message 1 has one, so the views can be checked for both a real sourceId and an explicit
  // null.
  std::optional<std::string> source_id = std::nullopt;
};

// Twig order is neither time order nor session order: m2 is the oldest, m3 (deleted) and m4
// (restricted) the newest.
const std::vector<Stored> kStored = {
    {"s1", "user", "alpha", "2026-01-31T08:00:00Z"},
    {"s2", "assistant", "bravo", "2026-01-30T12:00:00Z", "turn-b"},
    {"s1", "user", "charlie", "2026-01-29T07:00:00Z"},
    {"s1", "user", "delta", "2026-02-02T00:00:00Z"},
    {"s2", "user", "echo", "2026-02-01T00:00:00Z"},
};
// Both constants are indexes into kStored. write_core() writes the messages in that order, so they
// are also the twig positions and the values to pass as index.
constexpr std::size_t kDeleted = 3;
constexpr std::size_t kRestricted = 4;

// The hash covers session, type, content and timestamp but not the source id. write_core() stores
// this same value on disk, so expectations and fixture cannot drift apart when a message is
// edited.
std::string hash_of(std::size_t i) {
  const Stored& m = kStored[i];
  return message::entry_hash(m.session, m.type, m.content, m.timestamp);
}

// The state view of message i as the history views show it.
std::string state_view(std::size_t i, bool deleted = false) {
  // Keys are added in alphabetical order because the dumped text is compared byte for byte with
  // the server's answer.
  const Stored& m = kStored[i];
  json::Value v = json::Value::object();
  // Deleting blanks the content only. The entryHash below is still the one computed from the
  // original content, as for message 3, whose view has "" beside the hash of "delta".
  v["content"] = deleted ? "" : m.content;
  v["deleted"] = deleted;
  v["entryHash"] = hash_of(i);
  v["sessionId"] = m.session;
  v["sourceId"] = m.source_id ? json::Value(*m.source_id) : json::Value(nullptr);
  v["timestamp"] = m.timestamp;
  // The fixture writes a single twig file, twig_000000.jsonl, so the twig id is 0 for each message
  // and the position equals the index.
  v["twigId"] = 0;
  v["twigPos"] = i;
  v["type"] = m.type;
  return json::dump(v);
}

// Reduces an answer to its entry hashes in the order received, so one vector comparison checks
// both selection and order. An answer without "messages" gives an empty list, and a message
// without a hash gives an empty string, which equals no real hash.
std::vector<std::string> hashes_in(const json::Value& answer) {
  std::vector<std::string> out;
  if (!answer.contains("messages")) return out;
  for (const json::Value& m : answer["messages"]) out.push_back(m.value("entryHash", ""));
  return out;
}

// The order of the indexes is the order expected in the answer: hashes({2, 0}) means message 2
// first, then message 0.
std::vector<std::string> hashes(std::initializer_list<std::size_t> indexes) {
  std::vector<std::string> out;
  for (std::size_t i : indexes) out.push_back(hash_of(i));
  return out;
}

class ListViewsE2eTest : public ::testing::Test {
 protected:
  // Only the files are prepared here. Each test calls start() itself, which lets a test add
  // further cores to the directory before the server runs.
  void SetUp() override { write_core(); }

  // Declaration order matters: data_ is built from dir_, and members are destroyed in reverse, so
  // the server process object goes before the directory it works in.
  TempDir dir_;
  const stdfs::path data_ = dir_.path() / "data";
  std::optional<ServerProcess> server_;

  // The directory name is the core id that owner() sends as x-tenant-id, so a test picks a core by
  // using the same name in both places.
  [[nodiscard]] stdfs::path core_dir(std::string_view id = "default") const {
    return data_ / "tenants" / std::string(id);
  }

  // Builds a finished core by hand, without going through the write routes, so positions, hashes
  // and timestamps are fixed. The twig stream is flushed when it is destroyed at the end of this
  // function, which is before start() runs.
  void write_core() const {
    const stdfs::path root = core_dir();
    stdfs::create_directories(root / "twigs");
    stdfs::create_directories(root / "wal");
    std::ofstream twig(root / "twigs" / "twig_000000.jsonl", std::ios::binary);
    for (std::size_t i = 0; i < kStored.size(); ++i) {
      message::TwigLine line;
      line.session_id = kStored[i].session;
      line.type = kStored[i].type;
      line.content = kStored[i].content;
      line.timestamp = kStored[i].timestamp;
      line.source_id = kStored[i].source_id;
      line.entry_hash = hash_of(i);
      // The position has to equal the line's place in the file, since the expected views report i
      // as twigPos.
      line.twig_pos = i;
      twig << line.to_json() << '\n';
    }
    TenantState state = TenantState::create();
    // The counts include the deleted message: s1 owns messages 0, 2 and 3, and s2 owns 1 and 4.
    // They must be kept in step with kStored by hand.
    for (const auto& [id, count] : {std::pair<std::string, std::uint64_t>{"s1", 3}, {"s2", 2}}) {
      SessionInfo session;
      session.id = id;
      session.created_at = "2026-01-29T00:00:00Z";
      session.message_count = count;
      session.last_activity = "2026-02-02T00:00:00Z";
      // Only s1 is ended, so its status shows a real endedAt, while the session started later in a
      // test shows null.
      if (id == "s1") session.ended_at = "2026-02-03T00:00:00Z";
      state.upsert_session(id, std::move(session));
    }
    state.total_messages_on_disk = kStored.size();
    // Deletion and restriction live in the state as entry hashes, while the twig line stays as it
    // was written. That is why the views can blank message 3 and the export can still return
    // "delta".
    state.deleted_entries = {hash_of(kDeleted)};
    state.restricted_entries = {hash_of(kRestricted)};
    std::ofstream(root / "state.json", std::ios::binary) << state.serialize_pretty();
    std::ofstream(root / "agents.json", std::ios::binary) << scoped_agent_file();
  }

  void start() {
    // The process gets its data directory and token through the environment. The wait keeps
    // requests from being sent before the server answers, and the captured stderr explains a
    // failed start.
    server_.emplace(ServerOptions{
        .env = Env{{"VELK_BASE_DIR", data_.string()}, {"VELK_INTERNAL_TOKEN", kToken}}});
    ASSERT_TRUE(server_->wait_until_serving()) << server_->stderr_text();
  }

  // Full access to one core. Another core name changes only the x-tenant-id header, which is how
  // the missing and the broken core are addressed.
  static HeaderList owner(std::string core = "default") {
    return {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken}, {"x-tenant-id", core}};
  }
  // Carries the internal token but no admin token, so the bearer key decides what is visible. No
  // core is named either; the answers expected for it come from the default core, where
  // agents.json lies.
  static HeaderList agent() {
    return {{"x-velk-internal-token", kToken}, {"authorization", "Bearer agent-secret"}};
  }

  // The headers default to the owner's, so a call has to name them only when it tests the agent
  // key or another core.
  Answer get(const std::string& target, const HeaderList& headers = owner()) {
    std::optional<HttpResponse> response =
        http_request(kLoopback, server_->port(), "GET", target, headers, {});
    if (!response) return {};
    return Answer{response->status, parse(response->body), response->body};
  }
  Answer post(const std::string& target, const std::string& body) {
    std::optional<HttpResponse> response =
        http_request(kLoopback, server_->port(), "POST", target, owner(), body);
    if (!response) return {};
    return Answer{response->status, parse(response->body), response->body};
  }
};

TEST_F(ListViewsE2eTest, MessageByIndexCountsEveryLineAndMarksTheDeletedOne) {
  start();
  // The headers come last with a default, so a row lists them only when the request is not made by
  // the owner of the default core.
  struct Case {
    std::string query;
    int status;
    std::string body;
    HeaderList headers = owner();
  };
  const std::string out_of_range = R"({"error":"Index out of range"})";
  const std::string not_allowed = R"({"error":"PERMISSION_DENIED","reason":"session_not_allowed"})";
  // A missing, non-numeric or negative index falls back to message 0, while "+2" counts as 2. With
  // five lines, 5 is the first index out of range, and 2^64-1 must give the same 404. The deleted
  // and the restricted message keep their positions. The agent is refused index 0 because that
  // message belongs to s1. The core "empty_core" was never written and answers like one without
  // messages.
  const std::vector<Case> cases = {
      {"", 200, state_view(0)},
      {"?index=abc", 200, state_view(0)},
      {"?index=-1", 200, state_view(0)},
      {"?index=+2", 200, state_view(2)},
      {"?index=1", 200, state_view(1)},
      {"?index=3", 200, state_view(3, /*deleted=*/true)},
      {"?index=4", 200, state_view(4)},
      {"?index=5", 404, out_of_range},
      {"?index=18446744073709551615", 404, out_of_range},
      {"?index=0", 403, not_allowed, agent()},
      {"?index=1", 200, state_view(1), agent()},
      {"?index=0", 404, out_of_range, owner("empty_core")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer answer = get("/message/by-index" + c.query, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.text, c.body);
  }
}

TEST_F(ListViewsE2eTest, SessionViewsFollowTwigOrderAndLeaveOutTheDeletedMessage) {
  start();
  struct Case {
    std::string target;
    std::vector<std::string> hashes;
    HeaderList headers = owner();
  };
  // Last written comes first, whatever the timestamps say: s1 holds 0, 2 and 3, 3 is deleted, and
  // so 2 precedes 0 although 0 is the later one in time. The restricted message 4 does appear for
  // s2. A limit of 0 and, for the owner, a missing session give an empty list with status 200.
  const std::vector<Case> tails = {
      {"/session/tail?sessionId=s1", hashes({2, 0})},
      {"/session/tail?sessionId=s1&limit=1", hashes({2})},
      {"/session/tail?sessionId=s1&limit=0", {}},
      {"/session/tail?sessionId=s2", hashes({4, 1})},
      {"/session/tail?sessionId=s2", hashes({4, 1}), agent()},
      {"/session/tail", {}},
  };
  for (const Case& c : tails) {
    SCOPED_TRACE(c.target);
    const Answer answer = get(c.target, c.headers);
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(hashes_in(answer.body), c.hashes);
    EXPECT_EQ(answer.body["count"], c.hashes.size());
  }
  const Answer tail = get("/session/tail?sessionId=s2&limit=1");
  // A tail message is the state view without its "deleted" member, so the expectation is derived
  // by erasing that one key.
  json::Value newest = parse(state_view(4));
  newest.erase("deleted");
  EXPECT_EQ(tail.text, R"({"count":1,"messages":[)" + json::dump(newest) + "]}");

  // The last line of s1 is message 3, but it is deleted, so the boundary falls back to message 2.
  // A session without messages has a null boundary, not an error.
  EXPECT_EQ(get("/session/boundary/last?sessionId=s1").text,
            R"({"boundary":)" + state_view(2) + "}");
  EXPECT_EQ(get("/session/boundary/last?sessionId=s9").text, R"({"boundary":null})");

  EXPECT_EQ(get("/session/status?sessionId=s1").text,
            R"({"createdAt":"2026-01-29T00:00:00Z","endedAt":"2026-02-03T00:00:00Z",)"
            R"("lastActivity":"2026-02-02T00:00:00Z","messageCount":3,"sessionId":"s1"})");
  // The 404 has to be checked before the session is started, because the following request creates
  // s3. It then reports no messages and no end time.
  const Answer unknown = get("/session/status?sessionId=s3");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.text, R"({"error":"Session not found"})");
  ASSERT_EQ(post("/session/start", R"({"sessionId":"s3"})").status, 200);
  const Answer started = get("/session/status?sessionId=s3");
  EXPECT_EQ(started.status, 200) << started.text;
  EXPECT_EQ(started.body["messageCount"], 0);
  EXPECT_TRUE(started.body["endedAt"].is_null());

  // A key scoped to s2 may not name another session, nor none.
  for (const std::string target : {"/session/tail?sessionId=s1", "/session/tail",
                                   "/session/status?sessionId=s1", "/session/boundary/last"}) {
    SCOPED_TRACE(target);
    const Answer refused = get(target, agent());
    EXPECT_EQ(refused.status, 403) << refused.text;
    EXPECT_EQ(refused.body["reason"], "session_not_allowed");
  }
  // The same key gets through for its own session, so the refusals above come from the session and
  // not from the key.
  EXPECT_EQ(get("/session/status?sessionId=s2", agent()).body["messageCount"], 2);
}

TEST_F(ListViewsE2eTest, TimeAndStreamViewsShowVisibleWindowMessagesAndTheTimelineShowsAll) {
  start();
  struct Case {
    std::string target;
    std::vector<std::string> hashes;
    HeaderList headers = owner();
  };
  // Without the deleted 3 and the restricted 4, the visible messages are 0, 1 and 2, newest first.
  // Both window bounds are inclusive when given in full. A bare date sorts before the times of
  // that day, so to=2026-01-31 drops message 0 (08:00 that day) and from=2026-01-31 keeps it. An
  // empty sessionId means no filter for the owner. The timeline runs oldest first over all five,
  // and an unreadable limit counts as none given. The agent's timeline needs no sessionId and is
  // narrowed to s2.
  const std::vector<Case> cases = {
      {"/time/window", hashes({0, 1, 2})},
      {"/time/window?to=2026-01-31", hashes({1, 2})},
      {"/time/window?from=2026-01-31", hashes({0})},
      {"/time/window?from=2026-01-30T12:00:00Z&to=2026-01-31T08:00:00Z", hashes({0, 1})},
      {"/time/window?from=2026-02-01&to=2026-01-01", {}},
      {"/time/window?sessionId=s2", hashes({1})},
      {"/time/window?sessionId=", hashes({0, 1, 2})},
      {"/time/window?sessionId=s2", hashes({1}), agent()},
      {"/time/around", hashes({0, 1, 2})},
      {"/time/around?timestamp=2026-02&before=1", hashes({2})},
      {"/time/around?timestamp=2026-02", hashes({0, 1, 2})},
      {"/time/around?before=0&after=0", {}},
      {"/time/around?after=1", hashes({0})},
      {"/time/around?timestamp=2026-01-30&before=0&after=18446744073709551615", hashes({0, 1, 2})},
      {"/time/around?sessionId=s2&timestamp=2026-01", hashes({1}), agent()},
      {"/stream/chrono", hashes({0, 1, 2})},
      {"/stream/chrono?limit=1", hashes({0})},
      {"/stream/chrono?limit=0", {}},
      {"/stream/chrono?sessionId=s2", hashes({1}), agent()},
      {"/timeline", hashes({2, 1, 0, 4, 3})},
      {"/timeline?limit=2", hashes({2, 1})},
      {"/timeline?limit=x", hashes({2, 1, 0, 4, 3})},
      {"/timeline", hashes({1, 4}), agent()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer answer = get(c.target, c.headers);
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(hashes_in(answer.body), c.hashes);
    EXPECT_EQ(answer.body["count"], c.hashes.size());
  }

  // The window views carry no sourceId, the stream its own, the timeline the state view.
  const Answer window = get("/time/window?sessionId=s2");
  // Message 1 is used because it has a source id, so the missing member shows that the view drops
  // the field and not that the value was empty.
  EXPECT_EQ(window.text, R"({"count":1,"messages":[{"content":"bravo","entryHash":")" + hash_of(1) +
                             R"(","sessionId":"s2","timestamp":"2026-01-30T12:00:00Z",)"
                             R"("twigId":0,"twigPos":1,"type":"assistant"}]})");
  const Answer stream = get("/stream/chrono");
  // The stream is newest first, so position 1 is message 1 with "turn-b" and position 0 is message
  // 0, which has no source id.
  EXPECT_EQ(stream.body["messages"][1]["sourceId"], "turn-b");
  EXPECT_TRUE(stream.body["messages"][0]["sourceId"].is_null());
  const Answer timeline = get("/timeline");
  EXPECT_EQ(timeline.text, R"({"count":5,"messages":[)" + state_view(2) + "," + state_view(1) +
                               "," + state_view(0) + "," + state_view(4) + "," +
                               state_view(3, /*deleted=*/true) + "]}");
}

TEST_F(ListViewsE2eTest, ScopedKeysMustNameAnAllowedSessionOnTheWindowRoutes) {
  start();
  const std::string refusal =
      R"({"error":"PERMISSION_DENIED","hint":"session-scoped keys must pass an allowed )"
      R"(sessionId parameter","reason":"session_not_allowed"})";
  for (const std::string route : {"/time/window", "/time/around", "/stream/chrono"}) {
    // An empty sessionId is refused here although the owner may send it to mean all sessions. "S2"
    // shows that the name is matched with case.
    for (const std::string query : {"", "?sessionId=s1", "?sessionId=", "?from=x&sessionId=S2"}) {
      SCOPED_TRACE(route + query);
      const Answer answer = get(route + query, agent());
      EXPECT_EQ(answer.status, 403);
      EXPECT_EQ(answer.text, refusal);
    }
    const Answer own = get(route + "?sessionId=s2", agent());
    EXPECT_EQ(own.status, 200) << own.text;
  }
}

// A whole-history answer is sent while it is read: chunked to HTTP/1.1 (the connection stays
// usable after it), without a length and closed after it to HTTP/1.0, the same bytes either way.
TEST_F(ListViewsE2eTest, AHugeLimitTimelineIsSentChunkedAndReadsAsTheWholeDocument) {
  start();
  const std::string expected = R"({"count":5,"messages":[)" + state_view(2) + "," + state_view(1) +
                               "," + state_view(0) + "," + state_view(4) + "," +
                               state_view(3, /*deleted=*/true) + "]}";
  // The limit is 2^64-1, the largest unsigned 64-bit value, and must behave as no limit at all.
  const std::string huge = "/timeline?limit=18446744073709551615";
  HttpConnection connection(kLoopback, server_->port());
  ASSERT_TRUE(connection.connected());
  // All requests share one connection. Repeating the long one shows that the chunked body was
  // ended properly, since leftover bytes would spoil the next answer.
  for (const std::string& target : {huge, huge, std::string("/session/tail?sessionId=s1")}) {
    SCOPED_TRACE(target);
    const std::optional<HttpResponse> answer = connection.request("GET", target, owner());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("transfer-encoding"), "chunked");
    EXPECT_EQ(answer->header("content-length"), "(absent)");
    EXPECT_EQ(answer->header("content-type"), "application/json");
    // Only the timeline has this expected text; the session tail is here for its headers.
    if (target == huge) {
      EXPECT_EQ(answer->body, expected);
    }
  }
  const std::optional<HttpResponse> exported = connection.request("GET", "/export", owner());
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->header("transfer-encoding"), "chunked");
  const json::Value document = parse(exported->body);
  // Stops the test before the indexing below if the export holds fewer messages than were stored.
  ASSERT_EQ(document["messages"].size(), kStored.size()) << exported->body.substr(0, 300);
  // The backup keeps a deleted message's content.
  json::Value deleted_view = parse(state_view(kDeleted));
  // state_view() was called without its deleted flag to keep "delta" as the content, so the flag
  // is set by hand afterwards.
  deleted_view["deleted"] = true;
  EXPECT_EQ(document["messages"][kDeleted], deleted_view);
  EXPECT_EQ(document["tenantId"], "default");

  HttpConnection old(kLoopback, server_->port());
  std::string request = format_request("GET", huge, owner());
  // Both version strings have eight characters, so only the request line's version changes and the
  // rest of the request stays intact.
  request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
  ASSERT_TRUE(old.send(request));
  const std::optional<HttpResponse> answer = old.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header("transfer-encoding"), "(absent)");
  EXPECT_EQ(answer->header("content-length"), "(absent)");
  EXPECT_EQ(answer->body, expected);
  // With neither a length nor chunks, closing the connection is the only thing that marks the end
  // of the body.
  EXPECT_TRUE(old.closed_by_peer());
}

TEST_F(ListViewsE2eTest, ACoreThatCannotBeLoadedAnswersItsLoadFailure) {
  const stdfs::path root = core_dir("broken_core");
  // A directory in place of the state file can be opened but not read as a file, which forces a
  // load error without depending on file permissions.
  stdfs::create_directories(root / "state.json");
  start();
  // None of the routes gets a parameter, so the load failure has to be reported ahead of any
  // complaint about a missing session or index.
  for (const std::string route :
       {"/message/by-index", "/timeline", "/session/tail", "/session/status",
        "/session/boundary/last", "/time/window", "/time/around", "/stream/chrono"}) {
    SCOPED_TRACE(route);
    const Answer answer = get(route, owner("broken_core"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.text, R"({"error":"load_state read: Is a directory"})");
  }
  // The other core is unaffected.
  EXPECT_EQ(get("/timeline?limit=1").status, 200);
}

}  // namespace
}  // namespace velk::testing
