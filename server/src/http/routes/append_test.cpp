/*
 * Exercises the append route against real files in a temporary directory, checking its answers,
 * the lines it leaves on disk and the state it leaves in memory. Typically a coroutine sets up
 * cores with `core_with_sessions`, sends requests, and copies what the checks need into a plain
 * run struct while it holds the core's lock. `run_task` drives that coroutine to its end and hands
 * the struct to the test body, where the expectations are. Sessions have to exist before a message
 * is sent to them, since an unknown session is answered with 404. Counters in `perf::registry()`
 * outlive a single test, so counts of events are compared with a value read beforehand.
 * `ScopedEnv` objects set the limits a test depends on, such as batch size, window size or answer
 * lifetime, for the scope they live in.
 */
#include "http/routes/append.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_write/repeats.hpp"
#include "crypto/sha256.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/write_testing.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "tenant/evict.hpp"
#include "wal/buffer.hpp"
#include "wal/wal.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using core_write::forget_idempotent_answers;
using core_write::lookup_idempotent_answer;
using core_write::NewMessage;
using core_write::store_idempotent_answer;
using write_testing::ScopedEnv;
using write_testing::TempDir;

// Text that does not parse becomes a default value instead of an exception, so a broken line on
// disk shows up as a failed comparison in the test that read it.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

// Each group commit is written as soon as it holds one entry, so no periodic task is needed.
class WriteTest : public ::testing::Test {
 protected:
  // Declared before `state_` because members are initialised in declaration order: the setting is
  // in place when the state is created, and outlives it on destruction.
  ScopedEnv flush_each_{"VELK_WAL_BATCH_MAX_ENTRIES", "1"};
  TempDir dir_;
  // Needs `dir_` to exist already, and is destroyed before it, so the directory is still there
  // while the state goes away.
  app::AppStateHandle state_ = app::AppState::create(dir_.path());
  [[nodiscard]] stdfs::path core_dir(const std::string& id = "default") const {
    return dir_.path() / "tenants" / id;
  }
};

// ---- The request ----

TEST(ParseAppendRequestTest, FieldsComeFromTheTopLevelOrElseFromTheNestedMessage) {
  // Rows are filled by position and may stop early. `error` is compared in rows with a nonzero
  // status and the fields after it in rows with status 0, so a failing row can leave `type` null.
  struct Case {
    const char* name;
    const char* body;
    int status;  // 0: parsed
    const char* error;
    const char* type = nullptr;
    const char* timestamp = nullptr;  // nullptr: the current time
    // An absent id and an empty one are different results: a request with `"sourceId":""` must
    // yield an engaged optional holding "", not nullopt.
    std::optional<std::string> source_id = std::nullopt;
    std::optional<std::string> key = std::nullopt;
  };
  // The nested message can supply type, timestamp and source id, but not content: the third row
  // has content there alone and is refused. A top-level member that is present with the wrong type
  // still hides the nested one, so `"type":5` gives "unknown" although the nested type is "user".
  // Wrong types are refused for the session id but ignored for the key.
  const std::vector<Case> cases = {
      {"not an object", R"([1])", 400, "sessionId required"},
      {"number session", R"({"sessionId":5,"content":"x"})", 400, "sessionId required"},
      {"nested content only", R"({"sessionId":"s","message":{"content":"x"}})", 400,
       "content required (string)"},
      {"empty session passes", R"({"sessionId":"","content":"x","timestamp":"t"})", 0, "",
       "unknown", "t"},
      {"non-string top type wins over nested",
       R"({"sessionId":"s","content":"x","type":5,"message":{"type":"user"},"timestamp":"t"})", 0,
       "", "unknown", "t"},
      {"nested fallbacks",
       R"({"sessionId":"s","content":"x","message":{"type":"user","timestamp":"n",)"
       R"("sourceId":"t9"}})",
       0, "", "user", "n", "t9"},
      {"empty source id and a key",
       R"({"sessionId":"s","content":"x","timestamp":"t","sourceId":"","idempotencyKey":"k"})", 0,
       "", "unknown", "t", "", "k"},
      {"non-string key ignored",
       R"({"sessionId":"s","content":"x","timestamp":"t","idempotencyKey":7})", 0, "", "unknown",
       "t"},
      {"missing timestamp", R"({"sessionId":"s","content":"x"})", 0, "", "unknown", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tl::expected<AppendRequest, Response> parsed = parse_append_request(parse(c.body));
    if (c.status != 0) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().status, c.status);
      EXPECT_EQ(write_testing::body_of(parsed.error())["error"], c.error);
      // The expected holds an error here, so the value checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->message.type, c.type);
    if (c.timestamp != nullptr) {
      // A timestamp that was sent is kept as it is, without a check of its format: rows send "t"
      // and expect "t" back.
      EXPECT_EQ(parsed->message.timestamp, c.timestamp);
    } else {
      // The default is the time of the call, which a table cannot predict, so the check is that it
      // has the RFC 3339 form.
      EXPECT_TRUE(timeutil::parse_rfc3339(parsed->message.timestamp).has_value());
    }
    EXPECT_EQ(parsed->message.source_id, c.source_id);
    EXPECT_EQ(parsed->idempotency_key, c.key);
  }
}

// ---- A new entry ----

struct Appended {
  std::vector<Response> answers;
  std::uint64_t s1_count = 0;
  std::uint64_t window = 0;
  std::uint64_t inflight = 0;
  std::uint64_t twig_meta_count = 0;
  bool state_dirty = false;
};

// The type is fixed to "user", and expected hashes have to be computed with that same type. Bodies
// parsed from literals without a type are hashed as "unknown" instead.
json::Value message_body(std::string session, std::string content, std::string timestamp) {
  json::Value body = json::Value::object();
  body["sessionId"] = std::move(session);
  body["content"] = std::move(content);
  body["timestamp"] = std::move(timestamp);
  body["type"] = "user";
  return body;
}

// Each append is awaited before the next is sent, which makes the positions predictable: "hello"
// takes 0 and "world" takes 1. The two go to different sessions of one core so that per-session
// and per-core counts come out different.
asio::awaitable<Appended> append_two(app::AppStateHandle state) {
  tenant::CoreHandle handle =
      co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1,s2"));
  Appended out;
  Response hello = co_await write_testing::append_message(
      state, "default", message_body("s1", "hello", "2026-01-01T00:00:00Z"), "owner");
  out.answers.push_back(std::move(hello));
  Response world = co_await write_testing::append_message(
      state, "default", message_body("s2", "world", "2026-01-01T00:00:00Z"), "owner");
  out.answers.push_back(std::move(world));
  // Taken after both answers have arrived, so the values copied below are those after the commits.
  // The guard stays alive until the coroutine returns.
  auto core = co_await handle->read();
  // The pointer is used without a check because `s1` was created at the start of this coroutine.
  out.s1_count = core->state.find_session("s1")->message_count;
  out.window = core->messages.window->size();
  out.inflight = core->writes.inflight_writes;
  // With no twig there is no element 0 to read; the 0 recorded instead fails the test's check for
  // 2.
  out.twig_meta_count = core->state.twigs.empty() ? 0 : core->state.twigs[0].count;
  out.state_dirty = core->state_dirty;
  co_return out;
}

// Expected hashes are computed from the same four fields the requests carried. The answers and
// file lines are compared as whole strings, so a reordered, missing or extra member fails the test
// as much as a wrong value does.
TEST_F(WriteTest, ANewEntryIsAnsweredOnceItsLinesAreOnDiskAndThenApplied) {
  const Appended out = write_testing::run_task(append_two(state_));
  ASSERT_EQ(out.answers.size(), 2u);
  const std::string hello =
      velk::message::entry_hash("s1", "user", "hello", "2026-01-01T00:00:00Z");
  const std::string world =
      velk::message::entry_hash("s2", "user", "world", "2026-01-01T00:00:00Z");
  EXPECT_EQ(out.answers[0].status, 200);
  EXPECT_EQ(
      out.answers[0].body,
      R"({"entryHash":")" + hello +
          R"(","messageCount":1,"success":true,"totalMessagesOnDisk":1,"twigId":0,"twigPos":0})");
  EXPECT_EQ(
      out.answers[1].body,
      R"({"entryHash":")" + world +
          R"(","messageCount":1,"success":true,"totalMessagesOnDisk":2,"twigId":0,"twigPos":1})")
      << "messageCount counts the session's messages, not the core's";

  const std::vector<std::string> twig =
      write_testing::file_lines(core_dir() / "twigs" / "twig_000000.jsonl");
  ASSERT_EQ(twig.size(), 2u);
  // The anchor is derived from the entry hash: `bbp16` is its first hex digit, `piValue` the same
  // digit as a decimal number and `hash` its first 32 characters. An entry hash starting with "c"
  // gives `"bbp16":"c"` and `"piValue":12`.
  EXPECT_EQ(twig[0], R"({"content":"hello","entryHash":")" + hello + R"(","piAnchor":{"bbp16":")" +
                         hello.substr(0, 1) + R"(","hash":")" + hello.substr(0, 32) +
                         R"(","piOffset":"0","piValue":)" +
                         std::to_string(std::stoi(hello.substr(0, 1), nullptr, 16)) +
                         R"(},"sessionId":"s1","sourceId":null,"timestamp":)"
                         R"("2026-01-01T00:00:00Z","twigId":0,"twigPos":0,"type":"user"})");

  const std::vector<std::string> wal = write_testing::wal_lines(core_dir() / "wal");
  ASSERT_EQ(wal.size(), 2u);
  // The second WAL line is decoded, so the key and data are checked for an entry that is not at
  // position 0.
  Result<wal::WalEntry> entry = wal::WalEntry::deserialize(wal[1]);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->operation, "message");
  EXPECT_EQ(entry->key, world);
  EXPECT_EQ(entry->data, twig[1]) << "the WAL entry's data is the twig line";

  const std::vector<std::string> window = write_testing::file_lines(core_dir() / "messages.jsonl");
  ASSERT_EQ(window.size(), 2u);
  // The window file has its own member order and writes absent values as null. Its `piAnchor` is
  // null although the twig line of the same message carries an anchor. The content hash takes no
  // timestamp, unlike the entry hash.
  EXPECT_EQ(window[0], R"({"entryHash":")" + hello +
                           R"(","sessionId":"s1","type":"user","timestamp":"2026-01-01T00:00:00Z",)"
                           R"("content":"hello","from":null,"from_id":null,"twigId":0,"twigPos":0,)"
                           R"("sourceId":null,"contentHash":")" +
                           velk::message::canonical_content_hash("s1", "user", "hello", "") +
                           R"(","model":null,"piAnchor":null})");

  EXPECT_EQ(out.s1_count, 1u);
  EXPECT_EQ(out.window, 2u);
  // Both appends were counted as in flight while their commits ran; a count that stayed above 0
  // would mean a finished write was not taken off.
  EXPECT_EQ(out.inflight, 0u);
  EXPECT_EQ(out.twig_meta_count, 2u);
  EXPECT_TRUE(out.state_dirty);
}

// A content longer than every piece the write path handles it in (the hash pieces, the reader's
// chunks), holding every kind of byte the writer escapes and characters of two to four bytes.
std::string large_content() {
  // One round of the units is 76 bytes. That is not a power of two, so pieces with a power-of-two
  // length are cut at changing points of the round, also inside escapes and multi-byte characters.
  const std::string_view units[] = {"plain words 12345 ", "\"quoted\" ",   "back\\slash ",
                                    "line\nbreak\r\n",    "tab\there ",    {"\x01\x1f", 2},
                                    "caf\xc3\xa9 ",       "\xe2\x82\xac ", "\xf0\x9f\x98\x80 "};
  std::string out;
  // The size is tested before a whole unit is added, so the text ends on a complete character.
  // 4042 rounds give 307192 bytes, just under the limit of 307200, and one more unit of 18 bytes
  // ends the loop at 307210.
  for (std::size_t i = 0; out.size() < 300 * 1024; ++i) out += units[i % std::size(units)];
  return out;
}

// The session is created first because the route refuses messages for sessions it does not know.
asio::awaitable<Response> append_large(app::AppStateHandle state, std::string content) {
  (void)co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1"));
  Response answer = co_await write_testing::append_message(
      state, "default", message_body("s1", std::move(content), "2026-01-01T00:00:00Z"), "owner");
  co_return answer;
}

TEST_F(WriteTest, ALargeMessageIsStoredByteForByteAsWholeValuesWriteIt) {
  const std::string content = large_content();
  const Response answer = write_testing::run_task(append_large(state_, content));
  ASSERT_EQ(answer.status, 200) << answer.body;

  // Every expected text is built with the generic writer from whole values: the bytes a message
  // had before its hashes were streamed and its lines written member by member.
  const std::string escaped = json::dump(json::Value(content));
  // The entry hash is the SHA-256 of a JSON object with exactly these four members in this order,
  // the content in its escaped form.
  const std::string entry = crypto::sha256_hex(R"({"sessionId":"s1","type":"user","content":)" +
                                               escaped + R"(,"timestamp":"2026-01-01T00:00:00Z"})");
  // The same text without the timestamp. A message sent again at a later time therefore has a new
  // entry hash but the same content hash, which is what recognises repeated content.
  const std::string content_hash =
      crypto::sha256_hex(R"({"sessionId":"s1","type":"user","content":)" + escaped + "}");
  EXPECT_EQ(write_testing::body_of(answer)["entryHash"], entry);

  // The members are set in the order the twig line holds them, which is also alphabetical, so the
  // dump does not depend on whether the object keeps insertion order or sorts.
  json::Value line = json::Value::object();
  line["content"] = content;
  line["entryHash"] = entry;
  line["piAnchor"] = velk::message::PiAnchor::from_entry_hash(entry).to_json_value();
  line["sessionId"] = "s1";
  line["sourceId"] = nullptr;
  line["timestamp"] = "2026-01-01T00:00:00Z";
  line["twigId"] = 0;
  line["twigPos"] = 0;
  line["type"] = "user";
  const std::string expected_line = json::dump(line);
  const std::vector<std::string> twig =
      write_testing::file_lines(core_dir() / "twigs" / "twig_000000.jsonl");
  ASSERT_EQ(twig.size(), 1u);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both lines, each over 300 KB, when
  // they differ.
  EXPECT_TRUE(twig[0] == expected_line) << "the twig line differs";

  const std::vector<std::string> wal = write_testing::wal_lines(core_dir() / "wal");
  ASSERT_EQ(wal.size(), 1u);
  Result<wal::WalEntry> stored = wal::WalEntry::deserialize(wal[0]);
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_TRUE(stored->data == expected_line) << "the WAL entry's data differs";

  const std::vector<std::string> window = write_testing::file_lines(core_dir() / "messages.jsonl");
  ASSERT_EQ(window.size(), 1u);
  // Again compared as one boolean for the sake of a readable failure. The content appears in the
  // same escaped form as in the twig line.
  EXPECT_TRUE(window[0] ==
              R"({"entryHash":")" + entry +
                  R"(","sessionId":"s1","type":"user","timestamp":"2026-01-01T00:00:00Z",)"
                  R"("content":)" +
                  escaped +
                  R"(,"from":null,"from_id":null,"twigId":0,"twigPos":0,"sourceId":null,)"
                  R"("contentHash":")" +
                  content_hash + R"(","model":null,"piAnchor":null})")
      << "the messages.jsonl line differs";
}

// ---- Gates ----

constexpr const char* kGateBodies[] = {R"("text")",
                                       R"({"sessionId":"s1","message":{"content":"x"}})",
                                       R"({"sessionId":"nope","content":"x"})"};
// Sent once the core is marked degraded. The first body still names an unknown session and shows
// that the session is looked up before the integrity gate; the second passes the session check and
// meets the gate.
constexpr const char* kDegradedBodies[] = {R"({"sessionId":"nope","content":"x"})",
                                           R"({"sessionId":"s1","content":"x"})"};

// Sends three refused requests to a sound core, then marks the core degraded and sends two more.
// The answers are kept in sending order, which the test's table relies on.
asio::awaitable<std::vector<Response>> gate_requests(app::AppStateHandle state) {
  tenant::CoreHandle handle =
      co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1"));
  std::vector<Response> answers;
  for (const char* body : kGateBodies) {
    Response answer =
        co_await write_testing::append_message(state, "default", parse(body), "owner");
    answers.push_back(std::move(answer));
  }
  {
    // The guard has its own block so that the core is unlocked again before the next appends,
    // which need the same core and would otherwise wait for this coroutine.
    auto core = co_await handle->write();
    core->state.integrity_degraded = true;
  }
  for (const char* body : kDegradedBodies) {
    Response answer =
        co_await write_testing::append_message(state, "default", parse(body), "owner");
    answers.push_back(std::move(answer));
  }
  co_return answers;
}

TEST_F(WriteTest, GatesAnswerInTheirOrderAndWriteNothing) {
  // The counter covers the whole process, so the test works with the difference to this value.
  const std::uint64_t not_found = perf::registry().session_not_found.load();
  const std::vector<Response> answers = write_testing::run_task(gate_requests(state_));
  // Rows correspond by index to the three bodies sent before the core was degraded and the two
  // sent after. Some literals need the `x` delimiter because their text contains `)"`, as in
  // `(string)"`, which would end a plain raw string early.
  const std::vector<std::pair<int, std::string>> expected = {
      {400, R"({"error":"sessionId required"})"},
      {400, R"x({"error":"content required (string)"})x"},
      {404, R"({"error":"Session not found"})"},
      {404, R"({"error":"Session not found"})"},
      {503, R"({"error":"CORE_INTEGRITY_COMPROMISED","fatal":true,"hint":"core has a corrupt/torn )"
            R"(twig line below the confirmed bestand — writes are gated until the integrity )"
            R"x(conflict is resolved (read paths remain available)","integrityDegraded":true})x"},
  };
  // Stops the test on a length mismatch, since the loop indexes both lists with the same counter.
  ASSERT_EQ(answers.size(), expected.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, expected[i].first);
    EXPECT_EQ(answers[i].body, expected[i].second);
  }
  // Two requests named the session "nope": the last one before the core was degraded and the first
  // one after. The other three must not touch this counter.
  EXPECT_EQ(perf::registry().session_not_found.load(), not_found + 2);
  EXPECT_TRUE(write_testing::file_lines(core_dir() / "twigs" / "twig_000000.jsonl").empty());
  EXPECT_TRUE(write_testing::wal_lines(core_dir() / "wal").empty());
}

// ---- Repeats ----

struct Step {
  // Also the key under which the entry of a new message is remembered, so the names referred to by
  // `entry_of` have to be unique and spelled the same.
  const char* name;
  const char* core;
  const char* caller;
  const char* body;
  int status;
  // "new", "dedupByKey", "duplicateBySourceId", "duplicateByContentHash", "conflict"
  const char* outcome;
  // The entry hash the answer names: "" for a new entry, else the step whose entry it is, or
  // "self" for the hash computed for this request.
  const char* entry_of;
};

// Kept beside the answer because a duplicate may be answered with the hash of the request itself
// and not with that of a stored entry.
struct StepResult {
  Response answer;
  std::string own_hash;  // the entry hash of this request's message
};

// Runs the steps strictly one after the other, as later steps depend on what earlier ones stored.
// `default` gets two sessions and `team_01` one, so that keys and contents can be repeated across
// sessions and across cores.
asio::awaitable<std::vector<StepResult>> run_steps(app::AppStateHandle state,
                                                   std::vector<Step> steps) {
  (void)co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1,s2"));
  (void)co_await write_testing::core_with_sessions(state, "team_01", write_testing::ids("s1"));
  std::vector<StepResult> results;
  for (const Step& step : steps) {
    json::Value body = parse(step.body);
    Response answer = co_await write_testing::append_message(state, step.core, body, step.caller);
    // The body is parsed a second time to learn the fields the route hashed. This matches because
    // every step sends a timestamp; without one, each parse would take the current time and the
    // hashes would differ.
    tl::expected<AppendRequest, Response> request = parse_append_request(body);
    // Read without a check, so each body in the table must be a valid request, also those whose
    // append is answered with a conflict.
    const NewMessage& m = request->message;
    results.push_back(
        StepResult{std::move(answer),
                   velk::message::entry_hash(m.session_id, m.type, m.content, m.timestamp)});
  }
  co_return results;
}

TEST_F(WriteTest, KeysTurnIdsAndContentAreAnsweredAsRepeatsWithoutWriting) {
  // A window of three messages, so that the first message leaves it.
  const ScopedEnv window("VELK_MAX_WINDOW_MESSAGES", "3");
  // Order matters. The new entries on `default` are A, the other caller's message, C, "beta" in
  // `s2` and "beta" with turn id `t2`. With a window of three, the last two and C remain and A is
  // gone, so the final three steps must find A by other means than the window. A key is checked
  // before the content and belongs to one caller on one core. Repeated content counts as new when
  // it comes with a turn id not seen before.
  const std::vector<Step> steps = {
      {"A", "default", "owner",
       R"({"sessionId":"s1","content":"alpha","sourceId":"t1","idempotencyKey":"k1","timestamp":"1"})",
       200, "new", ""},
      {"same key, other body", "default", "owner",
       R"({"sessionId":"s2","content":"other","idempotencyKey":"k1","timestamp":"2"})", 200,
       "dedupByKey", "A"},
      {"same key, other caller", "default", "agent:ak-1",
       R"({"sessionId":"s1","content":"other","idempotencyKey":"k1","timestamp":"3"})", 200, "new",
       ""},
      {"same key, other core", "team_01", "owner",
       R"({"sessionId":"s1","content":"alpha","sourceId":"t1","idempotencyKey":"k1","timestamp":"1"})",
       200, "new", ""},
      {"turn id resent", "default", "owner",
       R"({"sessionId":"s1","content":"alpha","sourceId":"t1","timestamp":"9"})", 200,
       "duplicateBySourceId", "A"},
      {"turn id nested", "default", "owner",
       R"({"sessionId":"s1","content":"alpha","message":{"sourceId":"t1"},"timestamp":"9"})", 200,
       "duplicateBySourceId", "A"},
      {"turn id, other content", "default", "owner",
       R"({"sessionId":"s1","content":"alpha!","sourceId":"t1","timestamp":"9"})", 409, "conflict",
       "A"},
      {"C", "default", "owner", R"({"sessionId":"s1","content":"beta","timestamp":"4"})", 200,
       "new", ""},
      {"same content later", "default", "owner",
       R"({"sessionId":"s1","content":"beta","timestamp":"5"})", 200, "duplicateByContentHash",
       "C"},
      {"same content, other session", "default", "owner",
       R"({"sessionId":"s2","content":"beta","timestamp":"5"})", 200, "new", ""},
      {"same content, new turn id", "default", "owner",
       R"({"sessionId":"s1","content":"beta","sourceId":"t2","timestamp":"6"})", 200, "new", ""},
      // The window now holds C and the last two: A has left it.
      {"turn id resent after A left the window", "default", "owner",
       R"({"sessionId":"s1","content":"alpha","sourceId":"t1","timestamp":"7"})", 200,
       "duplicateBySourceId", "A"},
      {"turn id conflict after A left the window", "default", "owner",
       R"({"sessionId":"s1","content":"alpha?","sourceId":"t1","timestamp":"7"})", 409, "conflict",
       "A"},
      {"content of A after A left the window", "default", "owner",
       R"({"sessionId":"s1","content":"alpha","timestamp":"8"})", 200, "duplicateByContentHash",
       "self"},
  };
  const std::vector<StepResult> results = write_testing::run_task(run_steps(state_, steps));
  ASSERT_EQ(results.size(), steps.size());
  // Type "unknown" because the bodies carry none. Both conflicts concern turn id `t1`, first used
  // for "alpha" in `s1`, so one expected hash serves them.
  const std::string alpha_hash =
      velk::message::canonical_content_hash("s1", "unknown", "alpha", "");
  // Filled as the loop passes the new entries. A step can therefore refer only to one listed
  // before it; an unknown name would yield an empty string and fail the comparison.
  std::map<std::string, std::string> entry_of_step;
  std::uint64_t new_entries = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    const json::Value body = write_testing::body_of(results[i].answer);
    EXPECT_EQ(results[i].answer.status, step.status) << results[i].answer.body;
    const std::string outcome = step.outcome;
    if (outcome == "new") {
      // A position is given to messages that were written, so its presence tells a new entry from
      // a repeat.
      EXPECT_TRUE(body.contains("twigPos")) << results[i].answer.body;
      EXPECT_FALSE(body.contains("duplicate"));
      entry_of_step[step.name] = body.value("entryHash", "");
      // The step on `team_01` goes to another core's twig file and must not count towards the file
      // of `default`.
      if (std::string(step.core) == "default") ++new_entries;
      continue;
    }
    // For "self" the answer names the hash of the request just sent. The last step sends "alpha"
    // with timestamp 8, which hashes differently from A with timestamp 1, so the two cases cannot
    // be confused.
    const std::string expected_entry =
        std::string(step.entry_of) == "self" ? results[i].own_hash : entry_of_step[step.entry_of];
    EXPECT_EQ(body.value("entryHash", ""), expected_entry) << results[i].answer.body;
    if (outcome == "conflict") {
      EXPECT_EQ(body["error"], "TURN_ID_CONFLICT");
      EXPECT_EQ(body["originalContentHash"], alpha_hash)
          << "the stored message's content hash, read from its twig line when needed";
      EXPECT_EQ(body["sourceId"], "t1");
    } else {
      // The outcome string doubles as the name of the member that must be true, for example
      // `"dedupByKey":true`.
      EXPECT_EQ(body[outcome], true) << results[i].answer.body;
      EXPECT_EQ(body["success"], true);
    }
  }
  // Five steps are new on `default`, so five lines are expected: a repeat or a conflict that was
  // written anyway would add a sixth.
  EXPECT_EQ(write_testing::file_lines(core_dir() / "twigs" / "twig_000000.jsonl").size(),
            new_entries);
  EXPECT_EQ(write_testing::file_lines(core_dir("team_01") / "twigs" / "twig_000000.jsonl").size(),
            1u);
}

// ---- Concurrency ----

struct Collected {
  // Sized by the test before any append is spawned. Each append then assigns its own slot, and no
  // slot moves while others are being written.
  std::vector<json::Value> answers;
  // Raised after the slot has been stored, so whoever reads the full count can also see all the
  // answers.
  std::atomic<std::size_t> done{0};
};

// The number in the content keeps the messages distinct; with equal content they would be answered
// as duplicates, since session, type and timestamp are the same. `out` has to outlive the
// coroutine.
asio::awaitable<void> append_one(app::AppStateHandle state, std::size_t i, Collected* out) {
  Response answer = co_await write_testing::append_message(
      state, "default", message_body("s1", "message " + std::to_string(i), "t"), "owner");
  out->answers[i] = write_testing::body_of(answer);
  out->done.fetch_add(1);
}

asio::awaitable<void> append_concurrently(app::AppStateHandle state, Collected* out) {
  (void)co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1"));
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < out->answers.size(); ++i) {
    rt::spawn(executor, append_one(state, i, out));
  }
  // The spawned appends run on their own and write through `out`, so this coroutine must not
  // return before the last of them is done.
  co_await rt::testing::wait_until([out] { return out->done.load() == out->answers.size(); });
}

// Sends 200 appends at once and matches each answer with the line at the position it names.
// Distinct positions alone would not show that the lines were written in that order.
TEST_F(WriteTest, ConcurrentAppendsTakeDistinctPositionsAndEachLineLandsAtItsPosition) {
  Collected out;
  out.answers.resize(200);
  // Each flush takes whatever was queued while the one before it wrote.
  write_testing::run_task(append_concurrently(state_, &out));
  std::vector<bool> taken(out.answers.size(), false);
  const std::vector<std::string> lines =
      write_testing::file_lines(core_dir() / "twigs" / "twig_000000.jsonl");
  // Exactly one line for each append; it also keeps the lookup by position below within the list.
  ASSERT_EQ(lines.size(), out.answers.size());
  for (const json::Value& answer : out.answers) {
    ASSERT_TRUE(answer.contains("twigPos")) << answer;
    const std::uint64_t pos = answer["twigPos"].get<std::uint64_t>();
    // Checked with ASSERT because `pos` is used as an index into `taken` and `lines` right after.
    ASSERT_LT(pos, taken.size());
    EXPECT_FALSE(taken[pos]) << "position " << pos << " given twice";
    taken[pos] = true;
    const json::Value line = parse(lines[pos]);
    EXPECT_EQ(line["entryHash"], answer["entryHash"]);
    EXPECT_EQ(line["twigPos"], pos);
  }
}

// Appends that all reached their core while another writer held it; no periodic pass runs and
// the threshold is far away, so only the writer that queues last can start their batch.
asio::awaitable<void> append_behind_a_held_core(app::AppStateHandle state, Collected* out,
                                                std::uint64_t* flushes) {
  tenant::CoreHandle handle =
      co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1"));
  auto executor = co_await asio::this_coro::executor;
  // Read after the setup, so that flushes caused by earlier work are not part of the difference.
  const std::uint64_t flushes_before = perf::registry().wal_groupcommit_flush.count.load();
  {
    // Held while the appends are spawned, which makes all of them pile up on this core's lock
    // instead of passing through one by one.
    tenant::CoreLock::WriteGuard held = co_await handle->write();
    for (std::size_t i = 0; i < out->answers.size(); ++i) {
      rt::spawn(executor, append_one(state, i, out));
    }
    // The lock may be released only when every append is queued on it. Released earlier, a late
    // append could miss the batch and the flush count would depend on timing. The predicate takes
    // a plain pointer and a number and runs while `handle` keeps the lock alive.
    co_await rt::testing::wait_until(
        [h = handle.get(), n = out->answers.size()] { return h->waiting() == n; });
  }
  // Waits outside the block, because the appends cannot proceed until the guard is gone.
  co_await rt::testing::wait_until([out] { return out->done.load() == out->answers.size(); },
                                   std::chrono::milliseconds(10000));
  *flushes = perf::registry().wal_groupcommit_flush.count.load() - flushes_before;
}

TEST_F(WriteTest, TheLastWriterOnItsWayStartsTheBatchWithoutWaitingForTheThreshold) {
  // Overrides the fixture's value of 1, under which an entry fills a batch by itself. With 1000,
  // neither one nor three writers reach the threshold.
  ScopedEnv queue_up{"VELK_WAL_BATCH_MAX_ENTRIES", "1000"};
  for (const std::size_t writers : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(writers);
    // Each round has its own directory and state, so positions start at 0 again.
    TempDir dir;
    app::AppStateHandle state = app::AppState::create(dir.path());
    Collected out;
    out.answers.resize(writers);
    std::uint64_t flushes = 0;
    write_testing::run_task(append_behind_a_held_core(state, &out, &flushes));
    EXPECT_EQ(flushes, 1u) << "one batch holds every writer that was on its way";
    std::vector<std::uint64_t> positions;
    for (const json::Value& answer : out.answers) {
      ASSERT_TRUE(answer.contains("twigPos")) << answer;
      positions.push_back(answer["twigPos"].get<std::uint64_t>());
    }
    // The order in which the waiting writers obtain the lock is not part of the contract, so the
    // positions are compared as a set: for three writers {0, 1, 2}.
    std::sort(positions.begin(), positions.end());
    std::vector<std::uint64_t> expected(writers);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(positions, expected);
  }
}

// ---- A failed commit ----

struct FailureRun {
  Response first;
  Response failed;
  Response while_blocked;
  Response after_restore;
  Response failed_resent;
  // These defaults are the opposite of what the test expects, so a value that was not recorded
  // fails instead of passing unnoticed.
  bool old_degraded = false;
  bool old_evicted = false;
  std::uint64_t old_inflight = 1;
  bool old_still_registered = true;
  bool buffer_failed = true;
};

// A file in the place of a core directory (moved aside with its files), so that writes into it
// fail even for root.
void block_with_file(const stdfs::path& dir) {
  std::error_code ec;
  // The suffix is appended to a copy of the path, without a separator: `wal` becomes its sibling
  // `wal.aside`, and `dir` itself is unchanged.
  stdfs::rename(dir, stdfs::path(dir) += ".aside", ec);
  // The temporary stream is closed at the end of the statement, so the file is in place when the
  // function returns.
  std::ofstream(dir) << "not a directory";
}

void unblock(const stdfs::path& dir) {
  std::error_code ec;
  // The file has to go first, since a directory cannot be renamed onto a regular file.
  stdfs::remove(dir, ec);
  stdfs::rename(stdfs::path(dir) += ".aside", dir, ec);
}

// One message is committed, a second fails because `blocked` is now a file, a third is sent while
// it still is, and two more follow the repair. The old handle is kept all along, which lets the
// state of the failed core be read after it was taken out of use.
asio::awaitable<FailureRun> fail_then_recover(app::AppStateHandle state, stdfs::path blocked) {
  tenant::CoreHandle handle =
      co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1"));
  FailureRun run;
  run.first = co_await write_testing::append_message(state, "default",
                                                     message_body("s1", "one", "t"), "owner");
  block_with_file(blocked);
  run.failed = co_await write_testing::append_message(state, "default",
                                                      message_body("s1", "two", "t"), "owner");
  {
    // The read guard ends with the block, before any further request is sent.
    auto core = co_await handle->read();
    run.old_degraded = core->writes.persist_degraded;
    run.old_evicted = core->writes.evicted;
    run.old_inflight = core->writes.inflight_writes;
  }
  // Comparing handles shows whether the failed core is still the registered one; no resident core
  // at all counts as replaced too.
  tenant::CoreHandle resident = co_await write_testing::resident_core(state, "default");
  run.old_still_registered = resident == handle;
  run.buffer_failed = (co_await wal::buffer::failure(state->wal_buffers, "default")).has_value();
  run.while_blocked = co_await write_testing::append_message(
      state, "default", message_body("s1", "three", "t"), "owner");
  unblock(blocked);
  run.after_restore = co_await write_testing::append_message(
      state, "default", message_body("s1", "four", "t"), "owner");
  // Repeats the content whose commit failed, with the same session, type and timestamp. Had the
  // failed attempt left a trace among the known messages, this would be answered as a duplicate.
  run.failed_resent = co_await write_testing::append_message(
      state, "default", message_body("s1", "two", "t"), "owner");
  co_return run;
}

TEST_F(WriteTest, AFailedCommitIsNeverAcknowledgedAndTheCoreIsReloadedBeforeItWritesAgain) {
  // The commit writes to both directories, so the failure is provoked in each: once where the WAL
  // lives and once where the twig files live.
  for (const char* blocked : {"wal", "twigs"}) {
    SCOPED_TRACE(blocked);
    TempDir dir;
    app::AppStateHandle state = app::AppState::create(dir.path());
    const stdfs::path root = dir.path() / "tenants" / "default";
    const std::uint64_t failures = perf::registry().groupcommit_failures_total.load();
    const FailureRun run = write_testing::run_task(fail_then_recover(state, root / blocked));

    EXPECT_EQ(run.first.status, 200);
    EXPECT_EQ(run.failed.status, 500);
    const json::Value failed = write_testing::body_of(run.failed);
    EXPECT_EQ(failed["fatal"], true);
    EXPECT_EQ(failed["persistDegraded"], true);
    EXPECT_FALSE(failed.value("error", "").empty());
    // While the directory is still blocked the core cannot be loaded again: the write answers
    // the load failure and commits nothing.
    EXPECT_EQ(perf::registry().groupcommit_failures_total.load(), failures + 1);
    EXPECT_TRUE(run.old_degraded);
    // A failed core is marked evicted, and this mark makes a writer that still holds the old
    // handle look the core up again.
    EXPECT_TRUE(run.old_evicted) << "holders of the old handle must resolve the core again";
    EXPECT_EQ(run.old_inflight, 0u);
    EXPECT_FALSE(run.old_still_registered);
    EXPECT_FALSE(run.buffer_failed) << "reopened once the core was taken out";
    EXPECT_EQ(run.while_blocked.status, 400) << run.while_blocked.body;
    // The text ends with the system's own message for listing a path that is a regular file, and
    // names whichever directory the round has blocked.
    EXPECT_EQ(write_testing::body_of(run.while_blocked)["error"],
              "list " + (root / blocked).string() + ": Not a directory");

    // The first write after the repair takes the next line of the twig file, and the message
    // whose commit failed is written when it is sent again, not answered as a duplicate.
    EXPECT_EQ(run.after_restore.status, 200) << run.after_restore.body;
    // "one" holds position 0. "two" failed and "three" was refused, so neither uses up a position,
    // and "four" gets 1. The resent "two" then gets 2.
    EXPECT_EQ(write_testing::body_of(run.after_restore)["twigPos"], 1);
    EXPECT_EQ(run.failed_resent.status, 200) << run.failed_resent.body;
    const json::Value resent = write_testing::body_of(run.failed_resent);
    EXPECT_FALSE(resent.contains("duplicate")) << run.failed_resent.body;
    EXPECT_EQ(resent["twigPos"], 2);
    const std::vector<std::string> lines =
        write_testing::file_lines(root / "twigs" / "twig_000000.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    // Each line must carry its own index as position; a gap or a leftover line from the failed
    // commit would shift the two apart.
    for (std::size_t pos = 0; pos < lines.size(); ++pos) {
      EXPECT_EQ(parse(lines[pos])["twigPos"], pos) << lines[pos];
    }
    EXPECT_EQ(parse(lines[1])["content"], "four");
    EXPECT_EQ(parse(lines[2])["content"], "two");
  }
}

// ---- Automatic checkpoints ----

struct CheckpointRun {
  std::vector<int> statuses;
  std::vector<Checkpoint> checkpoints;
};

// The second "a" repeats the first and is answered 200 without being written. The confirmed
// messages are thus a, b, c and d, and an interval of 2 is reached at b, with count 2 in `s1`, and
// at d, with count 4 in `s2`.
constexpr std::pair<const char*, const char*> kCheckpointWrites[] = {
    {"s1", "a"}, {"s1", "a"}, {"s1", "b"}, {"s2", "c"}, {"s2", "d"}};

asio::awaitable<CheckpointRun> append_for_checkpoints(app::AppStateHandle state) {
  tenant::CoreHandle handle =
      co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1,s2"));
  CheckpointRun run;
  for (const auto& [session, content] : kCheckpointWrites) {
    Response answer = co_await write_testing::append_message(
        state, "default", message_body(session, content, "t"), "owner");
    run.statuses.push_back(answer.status);
  }
  auto core = co_await handle->read();
  // Copied under the read guard, so the test can look at the list after the core has been
  // released.
  run.checkpoints = core->state.checkpoints;
  co_return run;
}

TEST_F(WriteTest, AutomaticCheckpointsMarkEveryIntervalOfConfirmedMessages) {
  const ScopedEnv interval("VELK_CHECKPOINT_INTERVAL", "2");
  // The checkpoints are read straight after the last answer without any wait, so they must not be
  // left to a background task.
  const ScopedEnv sync("VELK_CHECKPOINT_ASYNC", "0");
  const CheckpointRun run = write_testing::run_task(append_for_checkpoints(state_));
  EXPECT_EQ(run.statuses, (std::vector<int>{200, 200, 200, 200, 200}));
  std::vector<std::string> keys;
  for (const std::string& line : write_testing::wal_lines(core_dir() / "wal")) {
    Result<wal::WalEntry> entry = wal::WalEntry::deserialize(line);
    ASSERT_TRUE(entry);
    // The WAL holds the messages as well, so the checkpoint entries are picked out by operation
    // and keep their order.
    if (entry->operation == "checkpoint") keys.push_back(entry->key);
  }
  // The duplicate counts for nothing; the count is the core's, the session the message's.
  EXPECT_EQ(keys, (std::vector<std::string>{"checkpoint:s1:2", "checkpoint:s2:4"}));
  ASSERT_EQ(run.checkpoints.size(), 2u);
  EXPECT_EQ(run.checkpoints[1].session_id, "s2");
  EXPECT_EQ(run.checkpoints[1].type, "auto");
  EXPECT_EQ(run.checkpoints[1].message_count, 4u);
  // An automatic checkpoint here records where it was taken and carries no snapshot.
  EXPECT_TRUE(run.checkpoints[1].snapshot.get().is_null());
}

// ---- Memory guard ----

struct GuardRun {
  std::vector<int> statuses;
  // Both flags start at the failing value, so the test passes only if the run has observed the
  // opposite.
  bool other_resident = true;
  bool target_same_handle = false;
};

// Two cores are resident before the first append: `other_01`, which is idle, and `default`, which
// is written to. Both appends must succeed although the guard sees too much memory in use.
asio::awaitable<GuardRun> append_under_memory_pressure(app::AppStateHandle state) {
  (void)co_await write_testing::core_with_sessions(state, "other_01", write_testing::ids(""));
  tenant::CoreHandle target =
      co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1"));
  GuardRun run;
  Response first = co_await write_testing::append_message(state, "default",
                                                          message_body("s1", "x", "t"), "owner");
  run.statuses.push_back(first.status);
  Response second = co_await write_testing::append_message(state, "default",
                                                           message_body("s1", "y", "t"), "owner");
  run.statuses.push_back(second.status);
  run.other_resident = (co_await write_testing::resident_core(state, "other_01")) != nullptr;
  // Residency alone would not be enough: a core that was evicted and loaded again is resident too,
  // but under a different handle.
  run.target_same_handle = (co_await write_testing::resident_core(state, "default")) == target;
  co_return run;
}

TEST_F(WriteTest, TheMemoryGuardEvictsOtherCoresButNeverTheOneBeingWritten) {
  // Any process is above 90 % of a one-MiB limit.
  const ScopedEnv limit("VELK_HEAP_LIMIT_MB", "1");
  const std::uint64_t hard = perf::registry().heap_hard_evictions.load();
  const GuardRun run = write_testing::run_task(append_under_memory_pressure(state_));
  EXPECT_EQ(run.statuses, (std::vector<int>{200, 200}));
  EXPECT_FALSE(run.other_resident);
  EXPECT_TRUE(run.target_same_handle) << "the core written to stayed resident";
  // The counter is shared by the whole process, hence the comparison with the value read before
  // the run.
  EXPECT_EQ(perf::registry().heap_hard_evictions.load(), hard + 2);
  EXPECT_GT(perf::registry().rss_mb.load(), 0u);
}

// ---- A core evicted under a waiting writer ----

struct EvictedRun {
  // Empty until the append has answered, which lets the test tell a missing answer from a bad one.
  std::optional<Response> answer;
  std::atomic<bool> done{false};
  // What the evicted core holds once the writer answered; absent until read.
  std::optional<std::uint64_t> stale_total;
  std::optional<std::uint64_t> stale_window;
  std::optional<std::uint64_t> stale_inflight;
  bool fresh_is_other = false;
  std::uint64_t fresh_total = 0;
  std::uint64_t fresh_window = 0;
};

// The answer is stored before the flag is set, so the waiting coroutine may rely on it as soon as
// it sees `done`.
asio::awaitable<void> append_into(app::AppStateHandle state, EvictedRun* run) {
  Response answer = co_await write_testing::append_message(
      state, "default", message_body("s1", "late", "t"), "owner");
  run->answer.emplace(std::move(answer));
  run->done.store(true);
}

asio::awaitable<void> write_past_an_evicted_core(app::AppStateHandle state, EvictedRun* run) {
  tenant::CoreHandle stale =
      co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1"));
  {
    // The lock is taken before the append is spawned. The append can then resolve the core but not
    // enter it, which is exactly the moment an eviction can overtake a writer.
    tenant::CoreLock::WriteGuard core = co_await stale->write();
    auto executor = co_await asio::this_coro::executor;
    rt::spawn(executor, append_into(state, run));
    tenant::CoreLock* lock = stale.get();
    // A waiter on this lock proves that the append has already resolved this very core. Marking
    // the core earlier would not show what happens to a writer holding an outdated handle.
    co_await rt::testing::wait_until([lock] { return lock->waiting() > 0; });
    // What eviction leaves behind for a writer that resolved the core before it.
    core->writes.evicted = true;
  }
  // Must come after the block: the append needs the lock released to find the mark and move on.
  co_await rt::testing::wait_until([run] { return run->done.load(); });
  {
    auto core = co_await stale->read();
    run->stale_total = core->state.total_messages_on_disk;
    run->stale_window = core->messages.window->size();
    run->stale_inflight = core->writes.inflight_writes;
  }
  tenant::CoreHandle fresh = co_await write_testing::resident_core(state, "default");
  // The null test matters, because a missing core also differs from `stale` and would otherwise
  // count as a fresh one.
  run->fresh_is_other = fresh != nullptr && fresh != stale;
  if (fresh) {
    auto core = co_await fresh->read();
    run->fresh_total = core->state.total_messages_on_disk;
    run->fresh_window = core->messages.window->size();
  }
}

TEST_F(WriteTest, AWriterThatFindsItsCoreEvictedResolvesTheCoreAgain) {
  EvictedRun run;
  write_testing::run_task(write_past_an_evicted_core(state_, &run));
  ASSERT_TRUE(run.answer.has_value());
  EXPECT_EQ(run.answer->status, 200) << run.answer->body;
  // Position 0, because the message is the first one the newly resolved core takes; the outdated
  // core must show no trace of it.
  EXPECT_EQ(write_testing::body_of(*run.answer)["twigPos"], 0);
  EXPECT_EQ(run.stale_total, 0u) << "the evicted record took no position";
  EXPECT_EQ(run.stale_window, 0u);
  EXPECT_EQ(run.stale_inflight, 0u);
  EXPECT_TRUE(run.fresh_is_other);
  EXPECT_EQ(run.fresh_total, 1u);
  EXPECT_EQ(run.fresh_window, 1u);
}

// ---- One idempotency cache per core ----

json::Value keyed_body(std::string session, std::string content, std::string key) {
  // The timestamp is always "t", so the entry hash of a keyed body varies with session and content
  // alone.
  json::Value body = message_body(std::move(session), std::move(content), "t");
  body["idempotencyKey"] = std::move(key);
  return body;
}

// Yields until `done()` holds or ten seconds have passed; whether it holds. The predicate
// captures only pointers (see rt::testing::wait_until).
template <class Pred>
asio::awaitable<bool> holds_soon(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The predicate is tried before the clock, so one that already holds returns without yielding.
  // Running out of time gives false, which lets the test report a failure instead of hanging.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await rt::testing::yield();
  }
  co_return true;
}

asio::awaitable<void> look_up_key(app::AppStateHandle state, std::string core_id,
                                  std::optional<json::Value>* out, std::atomic<bool>* done) {
  // The caller must be the "owner" used by the appends, because the same key under another caller
  // is a different entry.
  app::IdempotencyKey key{.caller = "owner", .key = "k"};
  std::optional<json::Value> found =
      co_await lookup_idempotent_answer(state, std::move(core_id), std::move(key));
  *out = std::move(found);
  // Set last, so that a coroutine waiting for the flag finds the result in place. `out` and `done`
  // must stay valid until then.
  done->store(true);
}

asio::awaitable<void> store_key(app::AppStateHandle state, std::string core_id,
                                std::atomic<bool>* done) {
  // A second key, so that this store adds an entry to the core's cache instead of meeting the "k"
  // that is already there.
  app::IdempotencyKey key{.caller = "owner", .key = "k2"};
  co_await store_idempotent_answer(state, std::move(core_id), std::move(key), json::Value(2));
  done->store(true);
}

struct TwoCoresRun {
  std::vector<Response> answers;  // k on default, on team_01, then both again
  bool other_core_served_while_held = false;
  std::optional<json::Value> other_core_replay;
  bool held_core_waited = false;
  std::optional<json::Value> held_core_replay;
  std::uint64_t gauge = 0;
};

asio::awaitable<TwoCoresRun> one_key_on_two_cores(app::AppStateHandle state) {
  (void)co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1"));
  (void)co_await write_testing::core_with_sessions(state, "team_01", write_testing::ids("s1"));
  TwoCoresRun run;
  // The content contains the core's name, which gives the two first answers different entry
  // hashes. A replay taken from the wrong core would be noticed by that.
  for (const std::string& core : write_testing::ids("default,team_01,default,team_01")) {
    Response answer = co_await write_testing::append_message(
        state, core, keyed_body("s1", "to " + core, "k"), "owner");
    run.answers.push_back(std::move(answer));
  }

  // While one core's cache is held, the other core's lookups and stores go on; only the held
  // core's own lookup waits.
  std::atomic<bool> other_looked_up{false};
  std::atomic<bool> other_stored{false};
  std::atomic<bool> held_looked_up{false};
  auto executor = co_await asio::this_coro::executor;
  {
    // Each core id has its own cache with its own lock; holding the one for `default` must not
    // hinder `team_01`.
    app::IdempotencyCaches::Locked* held_lock = &state->idempotency.of("default");
    auto held = co_await held_lock->lock();
    rt::spawn(executor, look_up_key(state, "team_01", &run.other_core_replay, &other_looked_up));
    rt::spawn(executor, store_key(state, "team_01", &other_stored));
    rt::spawn(executor, look_up_key(state, "default", &run.held_core_replay, &held_looked_up));
    std::atomic<bool>* looked_up = &other_looked_up;
    std::atomic<bool>* stored = &other_stored;
    // A bounded wait is needed here: if the cores shared one lock, the lookup and the store could
    // not finish while it is held, and the test is to report that.
    run.other_core_served_while_held =
        co_await holds_soon([looked_up, stored] { return looked_up->load() && stored->load(); });
    // Waits until the lookup on `default` is really queued on the lock. Without this, a lookup
    // that had not started yet would look the same as one that is waiting.
    co_await rt::testing::wait_until([held_lock] { return held_lock->waiting() > 0; });
    // Has to be read inside the block, since the lookup is free to finish once the lock is
    // released.
    run.held_core_waited = !held_looked_up.load();
  }
  std::atomic<bool>* held_done = &held_looked_up;
  // The lookup writes into `run` and into a flag of this frame, so the frame must stay until it is
  // done.
  co_await rt::testing::wait_until([held_done] { return held_done->load(); });
  run.gauge = perf::registry().cache_size.load();
  co_return run;
}

TEST_F(WriteTest, OneKeyOnTwoCoresIsTwoEntriesAndEachCoreReplaysItsOwn) {
  const TwoCoresRun run = write_testing::run_task(one_key_on_two_cores(state_));
  ASSERT_EQ(run.answers.size(), 4u);
  const json::Value first_default = write_testing::body_of(run.answers[0]);
  const json::Value first_team = write_testing::body_of(run.answers[1]);
  EXPECT_FALSE(first_default.contains("dedupByKey"));
  EXPECT_FALSE(first_team.contains("dedupByKey")) << "the key of another core is no replay";
  EXPECT_NE(first_default["entryHash"], first_team["entryHash"]);
  for (std::size_t i = 2; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Answers 2 and 3 repeat the requests of answers 0 and 1. A replay is the first answer's body
    // with `dedupByKey` added and nothing else changed.
    json::Value expected = write_testing::body_of(run.answers[i - 2]);
    expected["dedupByKey"] = true;
    EXPECT_EQ(run.answers[i].status, 200);
    EXPECT_EQ(write_testing::body_of(run.answers[i]), expected);
  }

  EXPECT_TRUE(run.other_core_served_while_held);
  json::Value team_replay = first_team;
  team_replay["dedupByKey"] = true;
  // The lookup itself already returns the body with the marker set, so it equals what the route
  // answers on a replay.
  EXPECT_EQ(run.other_core_replay, team_replay);
  EXPECT_TRUE(run.held_core_waited);
  json::Value default_replay = first_default;
  default_replay["dedupByKey"] = true;
  EXPECT_EQ(run.held_core_replay, default_replay);
  // "k" on `default`, "k" on `team_01` and the "k2" stored during the wait make three; the replays
  // add none.
  EXPECT_EQ(run.gauge, 3u) << "the gauge counts the entries of every core";
}

struct SweepRun {
  std::optional<json::Value> idle_core_replay;
  std::optional<std::uint64_t> gauge;  // absent until read
  std::uint64_t evictions_added = 0;
};

asio::awaitable<SweepRun> store_on_one_core_after_another_went_quiet(app::AppStateHandle state) {
  app::IdempotencyKey idle_key{.caller = "owner", .key = "k"};
  // Stored under a core id without setting up the core: the answers are kept apart from the cores
  // and need none to be loaded.
  co_await store_idempotent_answer(state, "default", std::move(idle_key), json::Value(1));
  // Read after the first store, so the difference covers just the store that follows.
  const std::uint64_t evictions = perf::registry().evictions.load();
  SweepRun run;
  {
    // From now on every answer is expired, those of the quiet core too.
    const ScopedEnv ttl("VELK_IDEMPOTENCY_TTL_MS", "0");
    app::IdempotencyKey busy_key{.caller = "owner", .key = "k2"};
    // The store is made on another core on purpose: `default` gets no request of its own that
    // could clear its old answer.
    co_await store_idempotent_answer(state, "team_01", std::move(busy_key), json::Value(2));
  }
  run.evictions_added = perf::registry().evictions.load() - evictions;
  run.gauge = perf::registry().cache_size.load();
  std::atomic<bool> done{false};
  // Looked up after the block with the lifetime of 0 has ended. A miss therefore means that the
  // sweep removed the answer, not that the lookup itself judged it expired.
  co_await look_up_key(state, "default", &run.idle_core_replay, &done);
  co_return run;
}

TEST_F(WriteTest, AStoreAlsoSweepsTheExpiredAnswersOfACoreThatStoresNoMore) {
  const SweepRun run = write_testing::run_task(store_on_one_core_after_another_went_quiet(state_));
  EXPECT_FALSE(run.idle_core_replay.has_value());
  EXPECT_EQ(run.evictions_added, 2u) << "its own new answer and the quiet core's";
  EXPECT_EQ(run.gauge, 0u);
}

struct CoreDeletionRun {
  bool deleted = false;
  std::uint64_t gauge_before = 0;
  std::uint64_t gauge_after = 0;
  // Optional because the expected value is 0: a run that stopped early must not pass for one that
  // counted no evictions.
  std::optional<std::uint64_t> evictions_added;  // absent until read
  std::optional<json::Value> deleted_core_replay;
  std::optional<json::Value> other_core_replay;
};

// Stores three answers on `team_01` and one on `default`, whose key "k" also exists on `team_01`.
// After the deletion the gauge must fall from 4 to 1 and the surviving "k" must still be found.
asio::awaitable<CoreDeletionRun> delete_a_core_with_answers(app::AppStateHandle state) {
  (void)co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1"));
  (void)co_await write_testing::core_with_sessions(state, "team_01", write_testing::ids("s1"));
  for (const std::string& key : write_testing::ids("k,k2,k3")) {
    (void)co_await write_testing::append_message(state, "team_01", keyed_body("s1", key, key),
                                                 "owner");
  }
  (void)co_await write_testing::append_message(state, "default", keyed_body("s1", "kept", "k"),
                                               "owner");
  CoreDeletionRun run;
  run.gauge_before = perf::registry().cache_size.load();
  const std::uint64_t evictions = perf::registry().evictions.load();
  {
    Result<tenant::WritableCore> writable =
        co_await tenant::lock_live_core(state->tenants, "team_01");
    // Without the core nothing can be deleted; `deleted` stays false and the test's first check
    // reports it.
    if (!writable) co_return run;
    Status deleted = co_await tenant::delete_core(*writable->core, state->wal_buffers);
    run.deleted = deleted.has_value();
    // Dropping the answers is a separate step that the deletion of the core does not do for the
    // caller. It runs while `writable` is still in scope.
    co_await forget_idempotent_answers(state, "team_01");
  }
  run.gauge_after = perf::registry().cache_size.load();
  run.evictions_added = perf::registry().evictions.load() - evictions;
  std::atomic<bool> done{false};
  // The lookup is awaited directly, so its flag is passed to satisfy the signature and is not
  // read.
  co_await look_up_key(state, "team_01", &run.deleted_core_replay, &done);
  co_await look_up_key(state, "default", &run.other_core_replay, &done);
  co_return run;
}

TEST_F(WriteTest, DeletingACoreDropsItsAnswersAndTheGaugeFalls) {
  const CoreDeletionRun run = write_testing::run_task(delete_a_core_with_answers(state_));
  EXPECT_TRUE(run.deleted);
  EXPECT_EQ(run.gauge_before, 4u);
  EXPECT_EQ(run.gauge_after, 1u);
  EXPECT_EQ(run.evictions_added, 0u) << "a deletion is not an expiry";
  EXPECT_FALSE(run.deleted_core_replay.has_value());
  ASSERT_TRUE(run.other_core_replay.has_value());
  // The key has the same name as one of the deleted core, so a deletion by key instead of by core
  // would lose it.
  EXPECT_EQ((*run.other_core_replay)["dedupByKey"], true);
}

struct QueuedDeletionRun {
  bool deleted = false;
  // Each spawned append writes its own element, which lets the array be filled without a lock.
  Response answers[2];
  std::uint64_t window_after = 0;
  // What the core holds once both appends answered; absent until read.
  std::optional<std::uint64_t> inflight_after;
  std::optional<std::uint64_t> state_after_messages;
};

// The deletion holds the core's lock while it flushes the core's buffer: the appends queued in
// it are applied under that lock by the deletion's flush, instead of the flush waiting for a
// lock its own caller holds.
asio::awaitable<QueuedDeletionRun> delete_a_core_with_appends_queued(app::AppStateHandle state) {
  (void)co_await write_testing::core_with_sessions(state, "team_01", write_testing::ids("s1"));
  QueuedDeletionRun run;
  std::atomic<int> answered{0};
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < 2; ++i) {
    // The lambda captures nothing and gets everything as parameters. Parameters are copied into
    // the coroutine's frame, while captures would live in the lambda object, a temporary that is
    // gone when this statement ends.
    rt::spawn(executor,
              [](app::AppStateHandle app, json::Value body, Response* out,
                 std::atomic<int>* done) -> asio::awaitable<void> {
                *out = co_await write_testing::append_message(app, "team_01", std::move(body),
                                                              "owner");
                done->fetch_add(1);
              }(state, message_body("s1", "queued " + std::to_string(i), "t" + std::to_string(i)),
                                         &run.answers[i], &answered));
  }
  // This handle keeps the buffers alive for the raw pointer the predicate uses.
  wal::buffer::WalBuffers buffers = state->wal_buffers;
  // The deletion must start with both appends in the buffer at once. A predicate cannot suspend,
  // so it tries the lock and reports "not yet" when someone else has it, which leads to another
  // attempt.
  co_await rt::testing::wait_until([b = buffers.get()] {
    auto map = b->try_lock();
    if (!map) return false;
    const auto it = (*map)->find("team_01");
    return it != (*map)->end() && it->second.items.size() == 2u;
  });
  tenant::CoreHandle handle;
  {
    Result<tenant::WritableCore> writable =
        co_await tenant::lock_live_core(state->tenants, "team_01");
    if (!writable) co_return run;
    // Kept so the core can still be read after the deletion and after the write lock has been
    // released with the block.
    handle = writable->handle;
    Status deleted = co_await tenant::delete_core(*writable->core, state->wal_buffers);
    run.deleted = deleted.has_value();
  }
  // The appends write into `run` and `answered`, so the coroutine may not go on to return before
  // both have finished.
  co_await rt::testing::wait_until([&answered] { return answered.load() == 2; });
  auto core = co_await handle->read();
  run.window_after = core->messages.window->size();
  run.inflight_after = core->writes.inflight_writes;
  run.state_after_messages = core->state.total_messages_on_disk;
  co_return run;
}

TEST_F(WriteTest, ADeletionWithAppendsQueuedAppliesThemUnderItsLockAndAnswersThem) {
  // Overrides the fixture's threshold of 1, which would flush each append at once and leave
  // nothing queued for the deletion to find.
  ScopedEnv queue_up{"VELK_WAL_BATCH_MAX_ENTRIES", "1000"};
  const QueuedDeletionRun run = write_testing::run_task(delete_a_core_with_appends_queued(state_));
  EXPECT_TRUE(run.deleted);
  // Applied to the state they were placed in, before the deletion replaced it: each answer
  // counts its own message, at the position it was placed at.
  std::vector<std::uint64_t> positions;
  std::vector<std::uint64_t> counts;
  std::vector<std::uint64_t> totals;
  for (const Response& answer : run.answers) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json::Value body = write_testing::body_of(answer);
    EXPECT_EQ(body["success"], true);
    positions.push_back(body["twigPos"].get<std::uint64_t>());
    counts.push_back(body["messageCount"].get<std::uint64_t>());
    totals.push_back(body["totalMessagesOnDisk"].get<std::uint64_t>());
  }
  // Either append may be first in the queue, so the values are sorted and compared without regard
  // to which answer they came from.
  std::sort(positions.begin(), positions.end());
  std::sort(counts.begin(), counts.end());
  std::sort(totals.begin(), totals.end());
  EXPECT_EQ(positions, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(totals, (std::vector<std::uint64_t>{2, 2})) << "both applied before either answered";
  EXPECT_EQ(run.state_after_messages, 0u) << "the deletion's fresh state counts nothing";
  // The deletion replaces the state but not the window in memory, so the two applied messages are
  // still seen there while the state's total is back to 0.
  EXPECT_EQ(run.window_after, 2u);
  EXPECT_EQ(run.inflight_after, 0u);
  // Their window file lines were written before the deletion removed the file, not after it.
  EXPECT_FALSE(stdfs::exists(core_dir("team_01") / "messages.jsonl"));
}

struct KeyAcrossEvictionRun {
  Response first;
  std::optional<std::string> evicted;
  // Starts as true so that an eviction that did not happen cannot pass.
  bool resident_after_eviction = true;
  Response resent;
  std::uint64_t total_after = 0;
};

asio::awaitable<KeyAcrossEvictionRun> evict_between_keyed_writes(app::AppStateHandle state) {
  (void)co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1"));
  KeyAcrossEvictionRun run;
  run.first = co_await write_testing::append_message(state, "default", keyed_body("s1", "one", "k"),
                                                     "owner");
  // The eviction gets the buffers of the running state, the same ones the append before it went
  // through.
  tenant::EvictionContext context;
  context.buffers = state->wal_buffers;
  run.evicted = co_await tenant::evict_lru_core(state->tenants, context, "other_01");
  run.resident_after_eviction =
      (co_await write_testing::resident_core(state, "default")) != nullptr;
  // The key is the same but the content differs. If the answer were lost with the core, this
  // message would be new, with another entry hash and a total of 2.
  run.resent = co_await write_testing::append_message(state, "default",
                                                      keyed_body("s1", "two", "k"), "owner");
  tenant::CoreHandle reloaded = co_await write_testing::resident_core(state, "default");
  // Without a resident core the total stays 0, which fails the test's check for 1 and avoids
  // reading through a null handle.
  if (reloaded) {
    auto core = co_await reloaded->read();
    run.total_after = core->state.total_messages_on_disk;
  }
  co_return run;
}

TEST_F(WriteTest, AnAnswerIsStillReplayedAfterItsCoreWasEvictedAndLoadedAgain) {
  const KeyAcrossEvictionRun run = write_testing::run_task(evict_between_keyed_writes(state_));
  EXPECT_EQ(run.first.status, 200) << run.first.body;
  // Compares an optional with a name, so an eviction that took no core fails here as well as one
  // that took another.
  EXPECT_EQ(run.evicted, "default");
  EXPECT_FALSE(run.resident_after_eviction);
  json::Value expected = write_testing::body_of(run.first);
  expected["dedupByKey"] = true;
  EXPECT_EQ(run.resent.status, 200);
  EXPECT_EQ(write_testing::body_of(run.resent), expected);
  EXPECT_EQ(run.total_after, 1u) << "the replay wrote nothing";
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
