// End-to-end tests of the write path: POST /message and POST /message/batch on the real velk-core
// binary, with the twig and WAL files read back from its data directory.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "crypto/sha256.hpp"
#include "message/hash.hpp"
#include "state/tenant_state.hpp"
#include "support/http_client.hpp"
#include "support/non_json.hpp"
#include "support/server_process.hpp"
#include "support/wait.hpp"

namespace velk::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kLoopback = "127.0.0.1";

// Text that does not parse gives a default value, so callers see a failed expectation on its
// content and compare the raw text where the exact form matters.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

// A core's state file with the given sessions, as POST /session/start leaves it.
void write_sessions(const stdfs::path& data_dir, const std::string& core_id,
                    const std::vector<std::string>& sessions) {
  const stdfs::path dir = data_dir / "tenants" / core_id;
  stdfs::create_directories(dir);
  // The file is produced by the server's own TenantState code, so the tests do not keep a copy of
  // its format.
  TenantState state = TenantState::create();
  for (const std::string& id : sessions) {
    SessionInfo info;
    info.id = id;
    info.created_at = "2026-01-01T00:00:00+00:00";
    state.upsert_session(id, std::move(info));
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // server is started or asked for this core.
  std::ofstream(dir / "state.json") << state.serialize_pretty();
}

// A missing file gives no lines. The tests use this to count twig files that may not exist yet.
std::vector<std::string> file_lines(const stdfs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> wal_lines(const stdfs::path& wal_dir) {
  std::vector<stdfs::path> files;
  std::error_code ec;
  // With the error code, a missing directory yields no entries instead of an exception.
  for (const auto& entry : stdfs::directory_iterator(wal_dir, ec)) files.push_back(entry.path());
  // Directory iteration has no defined order; sorting by path puts the entries in the order of the
  // file names.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const stdfs::path& file : files) {
    for (std::string& line : file_lines(file)) lines.push_back(std::move(line));
  }
  return lines;
}

// The number is padded to six digits, so twig 1 is "twig_000001.jsonl". The min() keeps the
// subtraction from wrapping when the number has more than six digits.
stdfs::path twig_file(const stdfs::path& core_dir, std::uint64_t twig_id) {
  const std::string digits = std::to_string(twig_id);
  return core_dir / "twigs" /
         ("twig_" + std::string(6 - std::min<std::size_t>(6, digits.size()), '0') + digits +
          ".jsonl");
}

// An answer of the server, both parsed and as raw text. Status 0 stands for a request that got no
// answer, so a check for 200 catches that case too.
struct Answer {
  int status = 0;
  json::Value body;
  std::string text;
};

Answer post(std::uint16_t port, std::string_view path, const std::string& body,
            const HeaderList& headers = {}) {
  std::optional<HttpResponse> response = http_request(kLoopback, port, "POST", path, headers, body);
  if (!response) return {};
  return Answer{response->status, parse(response->body), response->body};
}

// `extra` holds further JSON members without braces. It is pasted in as it stands, so it must be
// valid JSON and must not repeat sessionId or content.
std::string message(const std::string& session, const std::string& content,
                    const std::string& extra = "") {
  json::Value body = json::Value::object();
  body["sessionId"] = session;
  body["content"] = content;
  std::string text = json::dump(body);
  // The closing brace is cut off and put back after the extra members: with "type":"user" the text
  // ends in ,"type":"user"}.
  if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
  return text;
}

// The contents are numbered from `first`, so batch_of("s1", 0, 3) holds "batch item 0" to "batch
// item 2". Different numbers keep the items from being taken for repeats of each other.
std::string batch_of(const std::string& session, std::size_t first, std::size_t count) {
  json::Value items = json::Value::array();
  for (std::size_t i = first; i < first + count; ++i) {
    json::Value item = json::Value::object();
    item["sessionId"] = session;
    item["content"] = "batch item " + std::to_string(i);
    items.push_back(std::move(item));
  }
  json::Value body = json::Value::object();
  body["messages"] = std::move(items);
  return json::dump(body);
}

// The data directory belongs to the fixture and not to a ServerProcess, so it outlives each server
// of a test and a second server can be started on what the first one left.
class WriteE2eTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // This is initialised from dir_, which therefore has to be declared before it.
  const stdfs::path data_ = dir_.path() / "data";
  [[nodiscard]] stdfs::path core_dir(const std::string& id = "default") const {
    return data_ / "tenants" / id;
  }
  [[nodiscard]] ServerOptions options(Env more = {}) const {
    // This takes the place of the directory that ServerProcess would otherwise choose inside its
    // own TempDir, and of one given in `more`.
    more["VELK_BASE_DIR"] = data_.string();
    return ServerOptions{.env = std::move(more)};
  }
};

TEST_F(WriteE2eTest, AppendAnswersItsFieldsAndPlacesMessagesAcrossTheTwigBoundary) {
  write_sessions(data_, "default", {"s1", "s2"});
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();

  const Answer first =
      post(server.port(), "/message", message("s1", "hello", R"("type":"user","timestamp":"T0")"));
  ASSERT_EQ(first.status, 200) << first.text;
  // The whole text is compared, so an added, missing or reordered field fails as well. The hash is
  // computed here from the same session, type, content and timestamp that were sent.
  EXPECT_EQ(first.text, R"({"entryHash":")" + message::entry_hash("s1", "user", "hello", "T0") +
                            R"(","messageCount":1,"success":true,"totalMessagesOnDisk":1,)"
                            R"("twigId":0,"twigPos":0})");

  // Positions 1 to 2046 in one batch, then the last position of twig 0 and the first of twig 1.
  const Answer batch = post(server.port(), "/message/batch", batch_of("s2", 1, 2046));
  ASSERT_EQ(batch.status, 200) << batch.text.substr(0, 300);
  EXPECT_EQ(batch.body["processed"], 2046);
  // Results count from 0, so index 2045 is the last of 2046 items. The batch began at position 1
  // and so ends at 2046.
  EXPECT_EQ(batch.body["results"][2045]["result"]["twigPos"], 2046);
  const Answer last = post(server.port(), "/message", message("s1", "last of twig 0"));
  const Answer next = post(server.port(), "/message", message("s1", "first of twig 1"));
  ASSERT_EQ(last.status, 200) << last.text;
  ASSERT_EQ(next.status, 200) << next.text;
  EXPECT_EQ(last.body["twigId"], 0);
  EXPECT_EQ(last.body["twigPos"], 2047);
  // A twig holds 2048 lines, positions 0 to 2047; the message after that opens the next twig at
  // position 0.
  EXPECT_EQ(next.body["twigId"], 1);
  EXPECT_EQ(next.body["twigPos"], 0);
  // One first append, 2046 batch items and two more appends make 2049 messages. The batch went to
  // s2, so the count of s1 below is only 3.
  EXPECT_EQ(next.body["totalMessagesOnDisk"], 2049);
  EXPECT_EQ(next.body["messageCount"], 3) << "the session's count";

  const std::vector<std::string> twig0 = file_lines(twig_file(core_dir(), 0));
  const std::vector<std::string> twig1 = file_lines(twig_file(core_dir(), 1));
  ASSERT_EQ(twig0.size(), 2048u);
  ASSERT_EQ(twig1.size(), 1u);
  for (std::size_t pos = 0; pos < twig0.size(); ++pos) {
    const json::Value line = parse(twig0[pos]);
    // The line number in the file has to equal the stored position; a gap or a swapped pair of
    // lines would show here.
    ASSERT_EQ(line["twigPos"], pos) << twig0[pos];
    ASSERT_EQ(line["twigId"], 0);
  }
  // The hash given to the client has to be the one stored at that position, on both sides of the
  // twig boundary.
  EXPECT_EQ(parse(twig0[2047])["entryHash"], last.body["entryHash"]);
  EXPECT_EQ(parse(twig1[0])["entryHash"], next.body["entryHash"]);
  EXPECT_TRUE(parse(twig1[0]).contains("piAnchor"));
  EXPECT_FALSE(parse(twig0[5]).contains("piAnchor")) << "batch lines carry none";
  // The window file holds the single appends only, each with piAnchor null.
  const std::vector<std::string> window = file_lines(core_dir() / "messages.jsonl");
  ASSERT_EQ(window.size(), 3u);
  EXPECT_TRUE(parse(window[2])["piAnchor"].is_null());
  // The request named no type, and the hash is expected to be made with "unknown" in its place.
  EXPECT_EQ(parse(window[2])["contentHash"],
            message::canonical_content_hash("s1", "unknown", "first of twig 1", ""));
}

TEST_F(WriteE2eTest, ALongContentIsStoredWholeInEveryFileAndFoundByItsTerms) {
  // Past the size from which its tokens are made beside its hashes: quotes, a backslash, line
  // breaks and non-ASCII text to escape, and one rare word in the middle.
  std::string content;
  // 3u << 19 is 1,572,864 bytes; the loop ends at the first size that reaches it.
  while (content.size() < (3u << 19)) {
    content += "Ärger mit \"Zitaten\" und \\ Schrägstrichen\r\n";
    if (content.size() > (3u << 18) && content.find("zebrafink") == std::string::npos) {
      content += "ein Zebrafink singt\n";
    }
  }
  write_sessions(data_, "default", {"s1"});
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();

  const Answer answer =
      post(server.port(), "/message", message("s1", content, R"("type":"user","timestamp":"T0")"));
  ASSERT_EQ(answer.status, 200) << answer.text;
  // The hash is computed here over the complete content, so a server that cut or changed the text
  // would give another one.
  const std::string entry_hash = message::entry_hash("s1", "user", content, "T0");
  EXPECT_EQ(answer.body["entryHash"], entry_hash);

  const std::vector<std::string> twig = file_lines(twig_file(core_dir(), 0));
  // file_lines() splits at line feeds, and the content is full of them. A single line shows that
  // they were escaped.
  ASSERT_EQ(twig.size(), 1u);
  EXPECT_EQ(parse(twig[0])["content"], content);
  const std::vector<std::string> wal = wal_lines(core_dir() / "wal");
  ASSERT_EQ(wal.size(), 1u);
  // The entry's "data" is a string holding the twig line's exact text, so the comparison is
  // between strings and not between parsed objects.
  EXPECT_EQ(parse(wal[0])["data"], twig[0]) << "the WAL entry holds the twig line";
  const std::vector<std::string> window = file_lines(core_dir() / "messages.jsonl");
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(parse(window[0])["content"], content);
  EXPECT_EQ(parse(window[0])["entryHash"], entry_hash);

  // The terms are in lower case while the content has both words capitalised, so the search has to
  // ignore case, and for the second term it has to handle a non-ASCII letter.
  for (const char* term : {"zebrafink", "schrägstrichen"}) {
    SCOPED_TRACE(term);
    const std::optional<HttpResponse> found =
        http_request(kLoopback, server.port(), "GET", std::string("/search?q=") + term, {}, "");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->status, 200) << found->body;
    const json::Value hits = parse(found->body)["results"];
    // Only one message is stored, so a single hit is expected however often the term occurs in it.
    ASSERT_EQ(hits.size(), 1u) << found->body.substr(0, 300);
    EXPECT_EQ(hits[0]["entryHash"], entry_hash);
  }
}

TEST_F(WriteE2eTest, KeysTurnIdsAndContentAreAnsweredAsRepeatsAndConflictsAre409) {
  write_sessions(data_, "default", {"s1", "s2"});
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::uint16_t port = server.port();

  // Three messages are stored first, one for each way a repeat can be recognised: by idempotency
  // key, by source id and by content alone.
  const Answer keyed = post(port, "/message", message("s1", "one", R"("idempotencyKey":"k")"));
  ASSERT_EQ(keyed.status, 200) << keyed.text;
  const Answer turn = post(port, "/message", message("s1", "two", R"("sourceId":"turn-2")"));
  ASSERT_EQ(turn.status, 200) << turn.text;
  const Answer plain = post(port, "/message", message("s1", "three"));
  ASSERT_EQ(plain.status, 200) << plain.text;

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string expected;  // the whole answer
  };
  // A replay by key is the first answer again with one field added. Its messageCount is therefore
  // still the 1 of that time, not the present 3.
  json::Value replay = keyed.body;
  replay["dedupByKey"] = true;
  const std::string turn_hash = turn.body["entryHash"].get<std::string>();
  // None of these requests adds a line, which is why the repeats by source id and by content both
  // report 3 messages whatever their place in the list. The first case changes session and content
  // together, so only the key can link it to the stored message.
  const std::vector<Case> cases = {
      {"same key, other content", message("s2", "other", R"("idempotencyKey":"k")"), 200,
       json::dump(replay)},
      {"same turn id, same content", message("s1", "two", R"("sourceId":"turn-2")"), 200,
       R"({"duplicate":true,"duplicateBySourceId":true,"entryHash":")" + turn_hash +
           R"(","messageCount":3,"success":true,"totalMessagesOnDisk":3})"},
      {"same turn id, other content", message("s1", "two!", R"("sourceId":"turn-2")"), 409,
       R"({"conflict":true,"contentMismatch":true,"entryHash":")" + turn_hash +
           R"(","error":"TURN_ID_CONFLICT","hint":"same turn id with different content — resend )"
           R"(identical content to dedup, or use a new turn id for a separate event",)"
           R"("originalContentHash":")" +
           message::canonical_content_hash("s1", "unknown", "two", "") +
           R"(","sourceId":"turn-2"})"},
      {"same content, no turn id", message("s1", "three"), 200,
       R"({"duplicate":true,"duplicateByContentHash":true,"entryHash":")" +
           plain.body["entryHash"].get<std::string>() +
           R"(","messageCount":3,"success":true,"totalMessagesOnDisk":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = post(port, "/message", c.body);
    EXPECT_EQ(answer.status, c.status);
    // Comparing the complete text also catches a field that belongs to another kind of repeat.
    EXPECT_EQ(answer.text, c.expected);
  }
  EXPECT_EQ(file_lines(twig_file(core_dir(), 0)).size(), 3u) << "no repeat was written";
  // Another core knows neither the key nor the content.
  write_sessions(data_, "team_01", {"s1"});
  // The request repeats the session, content and key of the first message; only the tenant header
  // differs.
  const Answer elsewhere = post(port, "/message", message("s1", "one", R"("idempotencyKey":"k")"),
                                {{"x-tenant-id", "team_01"}});
  EXPECT_EQ(elsewhere.status, 200);
  // The other core has twigs of its own, so its first message starts at position 0.
  EXPECT_EQ(elsewhere.body["twigPos"], 0);
  EXPECT_FALSE(elsewhere.body.contains("dedupByKey"));
}

// agents.json of a core that enforces agent keys: one write key for every session and one for
// session s1 only.
void write_agent_keys(const stdfs::path& data_dir, const std::string& core_id) {
  // The file lies beside state.json in the core's directory. It holds SHA-256 hashes of the keys,
  // while the requests carry the keys themselves as bearer credentials.
  const stdfs::path dir = data_dir / "tenants" / core_id;
  stdfs::create_directories(dir);
  std::ofstream(dir / "agents.json")
      << R"({"enforcement_active": true, "bindings": [)"
      << R"({"key_id": "ak-0000000000000001", "agent_id": "wide", "key_hash": ")"
      << crypto::sha256_hex("wide-secret")
      << R"(", "name": "wide", "permissions": ["read", "write"], "status": "active", )"
      << R"("created_at": "2026-01-01T00:00:00+00:00"}, )"
      << R"({"key_id": "ak-0000000000000002", "agent_id": "scoped", "key_hash": ")"
      << crypto::sha256_hex("scoped-secret")
      << R"(", "name": "scoped", "permissions": ["read", "write"], "allowed_sessions": ["s1"], )"
      << R"("status": "active", "created_at": "2026-01-01T00:00:00+00:00"}]})";
}

TEST_F(WriteE2eTest, AgentKeysKeepTheirOwnIdempotencyKeysAndAScopedKeyCannotWriteCoreWide) {
  write_sessions(data_, "default", {"s1", "s2"});
  write_agent_keys(data_, "default");
  // With a token, callers without the owner credential are told apart by their agent keys.
  const std::string token(64, 'a');
  ServerProcess server(options({{"VELK_INTERNAL_TOKEN", token}}));
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::uint16_t port = server.port();
  // Both header lists carry the same token, so the authorization field is the only thing that
  // tells the two callers apart.
  const HeaderList wide = {{"x-velk-internal-token", token},
                           {"authorization", "Bearer wide-secret"}};
  const HeaderList scoped = {{"x-velk-internal-token", token},
                             {"authorization", "Bearer scoped-secret"}};

  const Answer by_wide =
      post(port, "/message", message("s1", "a", R"("idempotencyKey":"k")"), wide);
  ASSERT_EQ(by_wide.status, 200) << by_wide.text;
  const Answer by_scoped =
      post(port, "/message", message("s1", "b", R"("idempotencyKey":"k")"), scoped);
  ASSERT_EQ(by_scoped.status, 200) << by_scoped.text;
  EXPECT_FALSE(by_scoped.body.contains("dedupByKey")) << "another caller's key is not a replay";
  // Position 1 shows that a second line was written although the idempotency key was already in
  // use by the other caller.
  EXPECT_EQ(by_scoped.body["twigPos"], 1);
  const Answer again =
      post(port, "/message", message("s1", "c", R"("idempotencyKey":"k")"), scoped);
  EXPECT_EQ(again.body["dedupByKey"], true);
  // The content "c" is new, so the key alone makes this a replay. It has to return the scoped
  // caller's own entry at position 1, not the other caller's at 0.
  EXPECT_EQ(again.body["twigPos"], 1);

  struct Case {
    const char* name;
    const char* path;
    std::string body;
  };
  const std::vector<Case> refused = {
      {"append naming no session", "/message", R"({"content":"x"})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Answer answer = post(port, c.path, c.body, scoped);
    EXPECT_EQ(answer.status, 403) << answer.text;
    // The reason is checked beside the status, because a request for a forbidden session, tested
    // below, is refused with 403 too.
    EXPECT_EQ(answer.body["reason"], "session_scoped_key_corewide") << answer.text;
  }
  const Answer other_session = post(port, "/message", message("s2", "x"), scoped);
  EXPECT_EQ(other_session.status, 403);
  EXPECT_EQ(other_session.body["reason"], "session_not_allowed");
  // The two lines are the messages "a" and "b"; the replay added none either.
  EXPECT_EQ(file_lines(twig_file(core_dir(), 0)).size(), 2u) << "nothing refused was written";

  const Answer wide_batch = post(port, "/message/batch", batch_of("s2", 0, 2), wide);
  EXPECT_EQ(wide_batch.status, 200) << wide_batch.text;
  // The key without a session list may write to s2 and in a batch: two earlier lines and two items
  // make 4.
  EXPECT_EQ(file_lines(twig_file(core_dir(), 0)).size(), 4u);
}

TEST_F(WriteE2eTest, AutomaticCheckpointsAreWrittenEveryIntervalMessages) {
  write_sessions(data_, "default", {"s1", "s2"});
  ServerProcess server(options({{"VELK_CHECKPOINT_INTERVAL", "3"}}));
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  for (int i = 0; i < 7; ++i) {
    // Messages 0 to 3 go to s1 and 4 to 6 to s2, so the change of session does not fall on a
    // multiple of the interval.
    const Answer answer =
        post(server.port(), "/message", message(i < 4 ? "s1" : "s2", "m" + std::to_string(i)));
    ASSERT_EQ(answer.status, 200) << answer.text << server.stderr_text();
  }
  std::vector<std::string> keys;
  // The WAL is polled because the test does not rely on a checkpoint being there as soon as its
  // message is answered.
  const bool both = eventually([&] {
    // Each poll reads the WAL from its beginning, so keys found by the last poll have to go first
    // or they would be counted twice.
    keys.clear();
    for (const std::string& line : wal_lines(core_dir() / "wal")) {
      const json::Value entry = parse(line);
      if (entry.value("operation", "") == "checkpoint") keys.push_back(entry.value("key", ""));
    }
    return keys.size() >= 2;
  });
  ASSERT_TRUE(both) << "checkpoint entries found: " << keys.size() << server.stderr_text();
  // The interval counts the core's messages, not a session's. The third message is in s1 and the
  // sixth in s2, which gives these two keys; at that point s2 itself has only two messages.
  EXPECT_EQ(keys, (std::vector<std::string>{"checkpoint:s1:3", "checkpoint:s2:6"}));
}

TEST_F(WriteE2eTest, BatchEdgeCasesAndAClientThatDisconnectsMidBatch) {
  write_sessions(data_, "default", {"s1"});
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::uint16_t port = server.port();

  // A missing list, one of the wrong type and an empty one are all answered as a batch of nothing,
  // with 200.
  for (const char* body : {"{}", R"({"messages":"x"})", R"({"messages":[]})"}) {
    SCOPED_TRACE(body);
    const Answer empty = post(port, "/message/batch", body);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.text, R"({"batch":true,"failed":0,"processed":0,"results":[],"success":true})");
  }
  // The four items are a new message, one without a session, a repeat of the first, and one whose
  // content sits inside a "message" object.
  const Answer mixed =
      post(port, "/message/batch",
           R"({"messages":[{"sessionId":"s1","content":"a"},{"content":"no session"},)"
           R"({"sessionId":"s1","content":"a"},{"sessionId":"s1","message":{"content":"b"}}]})");
  ASSERT_EQ(mixed.status, 200) << mixed.text;
  // The repeat counts as processed; only the item without a session counts as failed, and it does
  // not stop the items after it.
  EXPECT_EQ(mixed.body["processed"], 3);
  EXPECT_EQ(mixed.body["failed"], 1);
  EXPECT_EQ(json::dump(mixed.body["results"][1]),
            R"({"error":"sessionId required","index":1,"ok":false})");
  EXPECT_EQ(mixed.body["results"][2]["result"]["duplicateByContentHash"], true);
  // Neither the failed item nor the repeat takes a position, so the fourth item directly follows
  // the first.
  EXPECT_EQ(mixed.body["results"][3]["result"]["twigPos"], 1);

  // The whole request is sent and the connection closed before any answer is read.
  const std::size_t items = 3000;
  {
    // The block ends the life of the connection: its destructor closes the socket with the answer
    // unread.
    HttpConnection gone(kLoopback, port);
    ASSERT_TRUE(gone.connected());
    ASSERT_TRUE(gone.send(format_request("POST", "/message/batch", {}, batch_of("s1", 0, items))));
  }
  // Together with the two lines from before, the batch makes 3002 lines, which fill twig 0 with
  // 2048 and put 954 into twig 1. Until twig 1 exists it counts as 0.
  const auto lines_on_disk = [&] {
    return file_lines(twig_file(core_dir(), 0)).size() +
           file_lines(twig_file(core_dir(), 1)).size();
  };
  const bool written = eventually([&] { return lines_on_disk() == items + 2; });
  EXPECT_TRUE(written) << lines_on_disk() << " lines";
  const Answer after = post(port, "/message", message("s1", "after the batch"));
  // The two earlier lines, the 3000 items and this message make 3003, so the server's own count
  // has to agree with the files.
  EXPECT_EQ(after.body["totalMessagesOnDisk"], items + 3) << after.text;
}

TEST_F(WriteE2eTest, ABatchBodyThatIsNotJsonIsAnswered400AndWritesNothing) {
  write_sessions(data_, "default", {"s1"});
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::uint16_t port = server.port();
  // One stored message gives the twig file a known content, so the comparison after the refusals
  // is not between two empty lists.
  ASSERT_EQ(post(port, "/message", message("s1", "before")).status, 200);
  const std::vector<std::string> twig_before = file_lines(twig_file(core_dir(), 0));

  for (const std::string& body : non_json_bodies()) {
    // The trace is cut to 40 bytes because one of the bodies is a run of 258 brackets.
    SCOPED_TRACE(body.size() > 40 ? body.substr(0, 40) : body);
    const Answer refused = post(port, "/message/batch", body);
    EXPECT_EQ(refused.status, 400) << refused.text;
    // Only the two ends of the answer are fixed; the parser's message between them differs from
    // body to body.
    EXPECT_TRUE(refused.text.starts_with(R"({"detail":"parse body: )")) << refused.text;
    EXPECT_TRUE(refused.text.ends_with(R"(","error":"INVALID_JSON"})")) << refused.text;
  }
  EXPECT_EQ(file_lines(twig_file(core_dir(), 0)), twig_before);
  const Answer after = post(port, "/message", message("s1", "after"));
  // "before" and "after" make 2, so no refused body was counted in memory either.
  EXPECT_EQ(after.body["totalMessagesOnDisk"], 2) << after.text;
}

TEST_F(WriteE2eTest, AnUnwritableWalGivesDegradedAnswersAndNoLineAtAWrongPosition) {
  write_sessions(data_, "default", {"s1"});
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::uint16_t port = server.port();
  for (const char* content : {"one", "two"}) {
    ASSERT_EQ(post(port, "/message", message("s1", content)).status, 200);
  }

  const stdfs::path wal = core_dir() / "wal";
  // A plain file under the directory's name makes each access below it fail, even for a test run
  // as root, which removed write permissions would not stop.
  stdfs::remove_all(wal);
  std::ofstream(wal) << "a file where the WAL directory belongs";
  const Answer failed = post(port, "/message", message("s1", "three"));
  EXPECT_EQ(failed.status, 500) << failed.text;
  EXPECT_EQ(failed.body["fatal"], true);
  EXPECT_EQ(failed.body["persistDegraded"], true);
  EXPECT_FALSE(failed.body.value("error", "").empty());
  // The failed commit retired the core, which cannot be loaded again while the WAL directory is
  // blocked: the next writes answer that load failure.
  struct Case {
    const char* path;
    std::string body;
    int status;
  };
  // Both routes meet the same load failure and give the same error text, but the single append
  // answers it with 400 and the batch with 500.
  for (const Case& c : {Case{"/message", message("s1", "four"), 400},
                        Case{"/message/batch", batch_of("s1", 0, 3), 500}}) {
    SCOPED_TRACE(c.body);
    const Answer answer = post(port, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.text;
    EXPECT_EQ(answer.body.value("error", ""), "list " + wal.string() + ": Not a directory");
  }
  // Only "one" and "two" are on disk: the write that failed on the WAL must not have left a line
  // in the twig.
  EXPECT_EQ(file_lines(twig_file(core_dir(), 0)).size(), 2u);

  // The blocking file has to go first, since a directory cannot be created under a name that is
  // taken.
  stdfs::remove(wal);
  stdfs::create_directories(wal);
  // This is the same content as in the failed request, so it shows whether that attempt left a
  // trace that would make this one a repeat.
  const Answer repaired = post(port, "/message", message("s1", "three"));
  ASSERT_EQ(repaired.status, 200) << repaired.text;
  EXPECT_EQ(repaired.body["twigPos"], 2);
  EXPECT_FALSE(repaired.body.contains("duplicate")) << "a failed write is no duplicate";
  const Answer batch = post(port, "/message/batch", batch_of("s1", 0, 3));
  ASSERT_EQ(batch.status, 200) << batch.text;
  // The repaired write took position 2, so the three batch items take 3, 4 and 5.
  EXPECT_EQ(batch.body["results"][2]["result"]["twigPos"], 5);
  const std::vector<std::string> lines = file_lines(twig_file(core_dir(), 0));
  ASSERT_EQ(lines.size(), 6u);
  // The positions run from 0 without a gap, so the failed writes used none up.
  for (std::size_t pos = 0; pos < lines.size(); ++pos) EXPECT_EQ(parse(lines[pos])["twigPos"], pos);
}

// What the server promised in one 200 answer: the entry's hash and the twig line that holds it.
struct Ack {
  std::string entry_hash;
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
};

TEST_F(WriteE2eTest, EveryAcknowledgedEntryIsInItsTwigLineAfterKillNine) {
  write_sessions(data_, "default", {"s1"});
  // The mutex guards acks while the writers run. Both are declared outside the block because the
  // acknowledgements are checked after the first server is gone.
  std::mutex mutex;
  std::vector<Ack> acks;
  {
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const std::uint16_t port = server.port();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([&, w] {
        // Each writer keeps one connection for all its requests, so eight requests can be under
        // way at once.
        HttpConnection connection(kLoopback, port);
        // Bounded: a writer stops at its count or when the server is gone.
        for (int i = 0; i < 5000 && !stop.load(); ++i) {
          // Writer and message number make each content different, so no answer is that of a
          // repeat.
          const std::string body =
              message("s1", "writer " + std::to_string(w) + " message " + std::to_string(i));
          std::optional<HttpResponse> response = connection.request("POST", "/message", {}, body);
          // No answer means that the server is gone. Such a message may or may not be on disk, so
          // it is not recorded and nothing is claimed about it.
          if (!response) return;
          if (response->status != 200) continue;
          const json::Value answer = parse(response->body);
          const std::lock_guard lock(mutex);
          acks.push_back(Ack{answer["entryHash"].get<std::string>(),
                             answer["twigId"].get<std::uint64_t>(),
                             answer["twigPos"].get<std::uint64_t>()});
        }
      });
    }
    // The kill has to come while the writers are busy: they can send up to 40,000 messages in all,
    // and the test goes on at 500 acknowledgements.
    ASSERT_TRUE(eventually([&] {
      const std::lock_guard lock(mutex);
      return acks.size() >= 500;
    }));
    server.send_signal(SIGKILL);
    // SIGKILL is signal 9, so this is 137: the process ended by the signal and not by an exit of
    // its own. Waiting also ensures that it no longer writes when the files are read.
    EXPECT_EQ(server.wait_exit(), 128 + SIGKILL);
    stop.store(true);
    // The writers refer to `stop` and `port`, which end with this block, so they are joined first.
    // After that acks is read without the lock.
    for (std::thread& writer : writers) writer.join();
  }
  ASSERT_GE(acks.size(), 500u);

  // Restarted twice: what the first restart recovered must itself recover.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    // Each twig file is read once per round and kept, as many acknowledgements share a twig.
    std::map<std::uint64_t, std::vector<std::string>> twigs;
    for (const Ack& ack : acks) {
      if (!twigs.contains(ack.twig_id))
        twigs[ack.twig_id] = file_lines(twig_file(core_dir(), ack.twig_id));
      const std::vector<std::string>& lines = twigs[ack.twig_id];
      // This has to be an ASSERT: the next line uses the position as an index, and a missing line
      // would lead past the end.
      ASSERT_LT(ack.twig_pos, lines.size()) << ack.entry_hash;
      EXPECT_EQ(parse(lines[ack.twig_pos])["entryHash"], ack.entry_hash);
    }
    // The next message takes the line after the last one on disk.
    std::uint64_t on_disk = 0;
    // Twig files are numbered from 0 without gaps, so the first missing one ends the count. The
    // sum can exceed the number of acknowledgements, because lines may have been written whose
    // answers did not arrive.
    for (std::uint64_t id = 0; stdfs::exists(twig_file(core_dir(), id)); ++id) {
      on_disk += file_lines(twig_file(core_dir(), id)).size();
    }
    const Answer next =
        post(server.port(), "/message", message("s1", "after restart " + std::to_string(round)));
    ASSERT_EQ(next.status, 200) << next.text;
    // Twig and position are turned back into a running number: twig 1, position 5 is 1 * 2048 + 5
    // = 2053, which is right when 2053 lines were on disk before it.
    EXPECT_EQ(
        next.body["twigId"].get<std::uint64_t>() * 2048 + next.body["twigPos"].get<std::uint64_t>(),
        on_disk);
    // The server is killed again instead of stopped, so the second round also has to recover from
    // a crash.
    server.send_signal(SIGKILL);
    (void)server.wait_exit();
  }
}

}  // namespace
}  // namespace velk::testing
