// End-to-end tests of the restriction routes on the real velk-core binary: PUT
// /message/restrict and /message/unrestrict, POST /auto-unrestrict and PUT /message/correct, with
// the WAL lines and "state.json" read back from the data directory and the window views asked
// whether they still show a message.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/time.hpp"
#include "crypto/sha256.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kLoopback = "127.0.0.1";
// One value does two jobs: options() gives it to the server as VELK_INTERNAL_TOKEN, and owner()
// sends it back both as the internal token and as the admin token.
const std::string kToken(64, 'c');

// Text that does not parse becomes a null value instead of an error, so an empty or missing
// "state.json" reads as a state that contains no keys.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

// Creates the missing parent directories and replaces what the file held. The stream is a
// temporary, so the bytes are flushed and the file is closed before the function returns and a
// server can start on it.
void write_bytes(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened yields an empty string, which parse() then turns into null.
std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Unlike write_bytes() this creates no directories: it adds to the end of a twig file that
// seed_core() has already put in place.
void append_bytes(const stdfs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// A store that enforces agent keys: a read and write key ("agent-secret") limited to session s1,
// and a read-only key ("reader-secret") for every session.
std::string scoped_agent_file() {
  // The store holds SHA-256 hashes of the secrets, while the tests send the plain secrets as
  // bearer tokens. The second binding has no "allowed_sessions" at all, and that is what leaves
  // the reader free of a session limit.
  return R"({"enforcement_active": true, "bindings": [{"key_id": "ak-0000000000000001", )"
         R"("agent_id": "bot", "key_hash": ")" +
         crypto::sha256_hex("agent-secret") +
         R"(", "name": "bot", "permissions": ["read", "write"], "allowed_sessions": ["s1"], )"
         R"("status": "active", "created_at": "2026-01-01T00:00:00+00:00"}, )"
         R"({"key_id": "ak-0000000000000002", "agent_id": "reader", "key_hash": ")" +
         crypto::sha256_hex("reader-secret") +
         R"(", "name": "reader", "permissions": ["read"], )"
         R"("status": "active", "created_at": "2026-01-01T00:00:00+00:00"}]})";
}

// The text is kept beside the parsed body so that a test can compare the exact bytes of an answer,
// key order included. A status of 0 means that no response arrived.
struct Answer {
  int status = 0;
  json::Value body;
  std::string text;
};

// Builds a complete stored message without the server. `pos` has to be the zero-based line the
// message takes in its twig file, as the scan test finds this number again in the server's log.
message::TwigLine line_at(std::string session_id, std::string content, std::string timestamp,
                          std::uint64_t pos) {
  message::TwigLine line;
  line.session_id = std::move(session_id);
  line.type = "user";
  line.timestamp = std::move(timestamp);
  line.content = std::move(content);
  // The hash is taken over the fields of `line`, not over the parameters, because those have been
  // moved from by now. It must come from the server's own hash function, or no request could name
  // the message.
  line.entry_hash = message::entry_hash(line.session_id, line.type, line.content, line.timestamp);
  line.twig_pos = pos;
  return line;
}

// The fixture of every core here: an old message of s1, a two-day-old one of s2 and one of s2
// whose timestamp does not parse.
struct Fixture {
  message::TwigLine old_one;
  message::TwigLine recent;
  message::TwigLine undated;
};

Fixture fixture() {
  // Exactly 48 hours puts this message on the far side of an age limit of 0 days and on the near
  // side of 2.5 or 30 days, whatever day the test runs.
  const std::string two_days_ago =
      timeutil::format_rfc3339(timeutil::now() - std::chrono::hours(48));
  // The three contents share no word, so a search for one of them can find a single message at
  // most.
  return Fixture{line_at("s1", "alpha apples orchard", "2000-01-01T00:00:00Z", 0),
                 line_at("s2", "beta bananas plantation", two_days_ago, 1),
                 line_at("s2", "gamma grapes vineyard", "not a time", 2)};
}

void seed_core(const stdfs::path& core_dir, const Fixture& f) {
  std::string text;
  for (const message::TwigLine* line : {&f.old_one, &f.recent, &f.undated}) {
    text += line->to_json() + "\n";
  }
  write_bytes(core_dir / "twigs" / "twig_000000.jsonl", text);
}

// "operation key data" of every WAL line of the core, in file order.
std::vector<std::string> wal_lines(const stdfs::path& core_dir) {
  std::vector<stdfs::path> files;
  // With the error code, a core that has no "wal" directory gives an empty iteration instead of an
  // exception, so "nothing was ever written" comes out as an empty list.
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(core_dir / "wal", ec)) {
    files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting by path makes the result repeatable and puts
  // the files in name order.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const stdfs::path& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      // Here "data" is itself a string holding JSON, so it is appended unparsed. A restriction
      // comes out as: restrict <hash> {"restricted":true}.
      const json::Value entry = parse(line);
      lines.push_back(entry.value("operation", "") + " " + entry.value("key", "") + " " +
                      entry.value("data", ""));
    }
  }
  return lines;
}

std::vector<std::string> stored_restricted(const stdfs::path& core_dir) {
  const json::Value state = parse(read_bytes(core_dir / "state.json"));
  std::vector<std::string> hashes;
  // The marker keeps a missing list apart from an empty one: a test that expects an empty list
  // after a lift fails if the key is absent altogether.
  if (!state.contains("restricted_entries")) return {"<no restricted_entries>"};
  for (const json::Value& hash : state["restricted_entries"]) {
    hashes.push_back(hash.get<std::string>());
  }
  return hashes;
}

std::string hash_body(const std::string& hash) {
  return std::string(R"({"entryHash":")") + hash + R"("})";
}

// The exact answer of a successful restrict or unrestrict, with its keys in alphabetical order
// because the tests compare text. `archive` adds the "origin" key, which is expected when the
// message was found by scanning the twig files.
std::string done(const std::string& hash, bool restricted, bool archive = false) {
  return std::string(R"({"durable":true,"entryHash":")") + hash + "\"" +
         (archive ? R"(,"origin":"archive-scan")" : "") + R"(,"restricted":)" +
         (restricted ? "true" : "false") + R"(,"success":true,"worm":true})";
}

// Each test gets its own temporary data directory and starts its own servers in it. A server is a
// local of the test body, so it is gone before the fixture's members, the directory among them,
// are destroyed.
class RestrictE2eTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  const stdfs::path data_ = dir_.path() / "data";
  // Built once per test, so the two-day-old timestamp and its hash stay the same across a restart
  // within that test.
  const Fixture f_ = fixture();

  [[nodiscard]] stdfs::path core_dir(const std::string& id = "default") const {
    return data_ / "tenants" / id;
  }
  [[nodiscard]] ServerOptions options(Env more = {}) const {
    // Set after the caller's values, so `more` can add variables but cannot redirect the data
    // directory or change the token.
    more["VELK_BASE_DIR"] = data_.string();
    more["VELK_INTERNAL_TOKEN"] = kToken;
    return ServerOptions{.env = std::move(more)};
  }
  static HeaderList owner(const std::string& core = "default") {
    return {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken}, {"x-tenant-id", core}};
  }
  // Names no core; the tests that use it look for the effects in the "default" core. It also
  // leaves out the admin token, so the bearer key alone decides what is allowed.
  static HeaderList agent() {
    return {{"x-velk-internal-token", kToken}, {"authorization", "Bearer agent-secret"}};
  }

  static Answer call(const ServerProcess& server, std::string_view method,
                     const std::string& target, const HeaderList& headers,
                     const std::string& body = {}) {
    HeaderList all = headers;
    if (!body.empty()) all.emplace_back("content-type", "application/json");
    std::optional<HttpResponse> response =
        http_request(kLoopback, server.port(), method, target, all, body);
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // here, and the empty Answer with status 0 makes the caller's own status check fail as well.
    EXPECT_TRUE(response) << method << " " << target;
    if (!response) return {};
    return Answer{response->status, parse(response->body), response->body};
  }

  // The entry hashes the window search finds for `word`, as the owner sees them.
  static std::vector<std::string> searched(const ServerProcess& server, const std::string& word) {
    // The word goes into the URL as it is, so callers pass plain ASCII words. The search always
    // asks the default core.
    const Answer answer = call(server, "GET", "/search?q=" + word, owner());
    EXPECT_EQ(answer.status, 200) << answer.text;
    std::vector<std::string> hashes;
    if (answer.body.contains("results")) {
      for (const json::Value& hit : answer.body["results"]) {
        hashes.push_back(hit.value("entryHash", ""));
      }
    }
    return hashes;
  }
};

TEST_F(RestrictE2eTest, RestrictHidesAMessageFromTheWindowSearchUntilLiftedAcrossARestart) {
  seed_core(core_dir(), f_);
  const std::string& hash = f_.recent.entry_hash;
  const std::vector<std::string> shown{hash};
  {
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    // The message must be visible first; otherwise the empty result further down would prove
    // nothing about the restriction.
    ASSERT_EQ(searched(server, "bananas"), shown);

    // The second round repeats a restriction that already holds. It must answer the same text and
    // add a second WAL line, yet leave a single entry in "state.json".
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const Answer answer = call(server, "PUT", "/message/restrict", owner(), hash_body(hash));
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.text, done(hash, true));
    }
    EXPECT_TRUE(searched(server, "bananas").empty());
    // A message that was not named stays visible, so the restriction has not emptied the search as
    // a whole.
    EXPECT_EQ(searched(server, "apples"), std::vector<std::string>{f_.old_one.entry_hash});
    EXPECT_EQ(stored_restricted(core_dir()), shown) << "listed once";
    const std::string line = "restrict " + hash + R"( {"restricted":true})";
    EXPECT_EQ(wal_lines(core_dir()), (std::vector<std::string>{line, line}));
    // The first server has to be gone before the second one opens the same data directory, so the
    // test waits for the exit and does not just send the signal.
    server.send_signal(SIGTERM);
    ASSERT_TRUE(server.wait_exit().has_value());
  }

  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // The new process knows of the restriction only through what the first one left on disk.
  EXPECT_TRUE(searched(server, "bananas").empty()) << "still restricted after a restart";

  const Answer lifted = call(server, "PUT", "/message/unrestrict", owner(), hash_body(hash));
  EXPECT_EQ(lifted.status, 200);
  EXPECT_EQ(lifted.text, done(hash, false));
  EXPECT_EQ(searched(server, "bananas"), shown);
  EXPECT_TRUE(stored_restricted(core_dir()).empty());

  // Lifting what is not restricted answers alike and is recorded all the same.
  const std::string& other = f_.old_one.entry_hash;
  const Answer again = call(server, "PUT", "/message/unrestrict", owner(), hash_body(other));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.text, done(other, false));
  const std::vector<std::string> lines = wal_lines(core_dir());
  // Guards the index below: with fewer than two lines the unsigned subtraction would wrap around.
  ASSERT_GE(lines.size(), 2u);
  // Just the last two lines are compared, which leaves open how much of the log from before the
  // restart is still there.
  EXPECT_EQ(lines[lines.size() - 2], "unrestrict " + hash + R"( {"restricted":false})");
  EXPECT_EQ(lines.back(), "unrestrict " + other + R"( {"restricted":false})");
  EXPECT_TRUE(stored_restricted(core_dir()).empty());
}

TEST_F(RestrictE2eTest, AnEntryOnlyTheTwigFilesHoldIsRestrictedByAScan) {
  seed_core(core_dir(), f_);
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  ASSERT_EQ(searched(server, "apples").size(), 1u);  // the core is resident from here on

  const message::TwigLine late = line_at("s1", "delta dates grove", "2001-01-01T00:00:00Z", 3);
  append_bytes(core_dir() / "twigs" / "twig_000000.jsonl", late.to_json() + "\n");

  const Answer answer =
      call(server, "PUT", "/message/restrict", owner(), hash_body(late.entry_hash));
  EXPECT_EQ(answer.status, 200);
  // The second true asks for "origin":"archive-scan", which shows that the message was found by
  // the scan and not in the window. The WAL line and the stored list are the same as for a message
  // in the window.
  EXPECT_EQ(answer.text, done(late.entry_hash, true, true));
  EXPECT_EQ(wal_lines(core_dir()),
            std::vector<std::string>{"restrict " + late.entry_hash + R"( {"restricted":true})"});
  EXPECT_EQ(stored_restricted(core_dir()), std::vector<std::string>{late.entry_hash});
  // The log names the first 12 characters of the hash, then twig file 0 and position 3, the
  // position given to line_at().
  const std::string logged = "[Velk] R355-K03 restrict: entryHash " +
                             late.entry_hash.substr(0, 12) +
                             " found in twig 0/3 (outside window) — restricting";
  // The log reaches the test by another way than the HTTP answer and may come later, so the test
  // waits up to ten seconds for it.
  EXPECT_TRUE(server.wait_for_log(logged, std::chrono::seconds(10))) << server.stderr_text();

  // A hash found neither in the window nor by the scan is a 404 that repeats the hash, while an
  // empty hash is refused as a bad request. Neither may leave a trace in the log.
  const Answer missing = call(server, "PUT", "/message/restrict", owner(), hash_body("nowhere"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.text, R"({"entryHash":"nowhere","error":"ENTRY_NOT_FOUND"})");
  const Answer no_hash = call(server, "PUT", "/message/restrict", owner(), R"({"entryHash":""})");
  EXPECT_EQ(no_hash.status, 400);
  EXPECT_EQ(no_hash.text, R"({"error":"entryHash required"})");
  EXPECT_EQ(wal_lines(core_dir()).size(), 1u) << "refusals write nothing";
}

// Each case runs on a core of its own, seeded alike.
TEST_F(RestrictE2eTest, AutoUnrestrictRestrictsByAgeAndNeverAnUnparsableTimestamp) {
  const std::string& old_one = f_.old_one.entry_hash;
  const std::string& recent = f_.recent.entry_hash;
  // With 0 both dated messages are old enough. The cases -1, the text "0" and no value expect the
  // default age, which lies between two days and the decades since 2000: the text is not read as
  // 0, or `recent` would be listed too. The last number is 2^64 - 1; read as a signed number it
  // would be -1 and restrict `old_one`, so the empty list shows that it stays a huge age.
  const struct {
    const char* core;
    std::string body;
    std::vector<std::string> restricted;
  } cases[] = {
      {"age_zero", R"({"maxAgeDays":0})", {old_one, recent}},
      {"age_minus", R"({"maxAgeDays":-1})", {old_one}},
      {"age_fraction", R"({"maxAgeDays":2.5})", {old_one}},
      {"age_text", R"({"maxAgeDays":"0"})", {old_one}},
      {"age_absent", R"({})", {old_one}},
      {"age_huge", R"({"maxAgeDays":1000000000000})", {}},
      {"age_wraps", R"({"maxAgeDays":18446744073709551615})", {}},
  };
  // All cores are seeded before the server starts, so one process can serve the seven cases
  // without one sweep affecting the next.
  for (const auto& c : cases) seed_core(core_dir(c.core), f_);
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.core);
    std::vector<std::string> lines;
    // The second call finds everything restricted already but still counts and logs it. For
    // "age_zero" that makes four lines: old_one, recent, old_one, recent.
    for (int call_no = 0; call_no < 2; ++call_no) {
      const Answer answer = call(server, "POST", "/auto-unrestrict", owner(c.core), c.body);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.text, R"({"autoRestricted":)" + std::to_string(c.restricted.size()) +
                                 R"(,"durable":true,"success":true})");
      for (const std::string& hash : c.restricted) {
        // The sweep uses the same "restrict" operation as the manual route; only the data, with
        // "autoRestricted", tells the two apart.
        lines.push_back("restrict " + hash + R"( {"autoRestricted":true})");
      }
    }
    EXPECT_EQ(wal_lines(core_dir(c.core)), lines) << "each call writes its lines again";
    // With nothing to restrict, "state.json" may have no list at all, and stored_restricted()
    // would return its marker. For the other cases the list must name each hash once, even after
    // two calls.
    if (!c.restricted.empty()) {
      EXPECT_EQ(stored_restricted(core_dir(c.core)), c.restricted);
    }
  }
}

TEST_F(RestrictE2eTest, KeysAreKeptToTheirPermissionsTheirOwnSessionsAndOffTheAgeSweep) {
  seed_core(core_dir(), f_);
  // Written before the server starts, so that key enforcement is in force from the first request.
  write_bytes(core_dir() / "agents.json", scoped_agent_file());
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::string refused = R"({"error":"PERMISSION_DENIED","reason":"session_not_allowed"})";

  // The key may write, so the refusal comes from its session limit: an age of 0 would also
  // restrict the message of s2, which this key may not touch.
  const Answer sweep = call(server, "POST", "/auto-unrestrict", agent(), R"({"maxAgeDays":0})");
  EXPECT_EQ(sweep.status, 403);
  EXPECT_EQ(sweep.body.value("reason", ""), "session_scoped_key_corewide") << sweep.text;

  // The reverse of the agent: no session limit but no write permission, so the expected reason
  // differs.
  const HeaderList reader = {{"x-velk-internal-token", kToken},
                             {"authorization", "Bearer reader-secret"}};
  for (const char* path : {"/message/restrict", "/message/unrestrict"}) {
    SCOPED_TRACE(path);
    const Answer unwritable = call(server, "PUT", path, reader, hash_body(f_.old_one.entry_hash));
    EXPECT_EQ(unwritable.status, 403);
    EXPECT_EQ(unwritable.body.value("reason", ""), "missing_permission") << unwritable.text;
  }

  // Another session's message, twice: the check itself may load the core the first time.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Answer other =
        call(server, "PUT", "/message/restrict", agent(), hash_body(f_.recent.entry_hash));
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.text, refused);
  }
  // The owner restricts the s2 message first, so that the refused lift below concerns a
  // restriction that really exists and would have had an effect.
  ASSERT_EQ(
      call(server, "PUT", "/message/restrict", owner(), hash_body(f_.recent.entry_hash)).status,
      200);
  const Answer lift_other =
      call(server, "PUT", "/message/unrestrict", agent(), hash_body(f_.recent.entry_hash));
  EXPECT_EQ(lift_other.status, 403);
  EXPECT_EQ(lift_other.text, refused);

  const Answer own =
      call(server, "PUT", "/message/restrict", agent(), hash_body(f_.old_one.entry_hash));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.text, done(f_.old_one.entry_hash, true));
  // The list follows the order of the restrictions, not of the messages: `recent` comes first
  // although it is stored after `old_one`.
  EXPECT_EQ(stored_restricted(core_dir()),
            (std::vector<std::string>{f_.recent.entry_hash, f_.old_one.entry_hash}));
  // One line for the owner's restriction and one for the agent's own; the sweep, the reader's two
  // calls and the three refused agent calls add none.
  EXPECT_EQ(wal_lines(core_dir()).size(), 2u) << "refusals write nothing";
}

// What every read hides is what "state.json" lists: after each way the lists change (a
// deletion, a restriction and its lifting, the age sweep, an import, a restart), the window
// search shows every stored message that neither list names, and nothing else.
TEST_F(RestrictE2eTest, TheSearchHidesExactlyTheListedEntriesAfterEveryChangeAndARestart) {
  std::vector<message::TwigLine> lines;
  for (std::uint64_t i = 0; i < 6; ++i) {
    // Messages 3 and 4 are old enough for the age sweep.
    const std::string at = i == 3 || i == 4 ? "2000-01-01T00:00:00Z" : f_.recent.timestamp;
    // The shared words "common word" let one search find all six messages; the number keeps the
    // contents and hashes distinct.
    lines.push_back(line_at("s1", "common word " + std::to_string(i), at, i));
  }
  std::string text;
  for (const message::TwigLine& line : lines) text += line.to_json() + "\n";
  write_bytes(core_dir() / "twigs" / "twig_000000.jsonl", text);

  // Unlike stored_restricted() this treats a missing key as an empty list, because the first check
  // runs before anything has been deleted or restricted.
  const auto listed_in = [](const stdfs::path& dir, const char* key) {
    std::vector<std::string> out;
    const json::Value state = parse(read_bytes(dir / "state.json"));
    if (state.contains(key)) {
      for (const json::Value& hash : state[key]) out.push_back(hash.get<std::string>());
    }
    return out;
  };
  // Works out the visible messages from the files alone, as the twig lines minus both lists, and
  // compares them with the search. `hidden` is a separate count by hand, so two equally wrong
  // sides cannot agree unnoticed.
  const auto expect_hidden_as_listed = [&](const ServerProcess& server, const std::string& core,
                                           std::size_t hidden) {
    std::vector<std::string> listed = listed_in(core_dir(core), "deleted_entries");
    for (std::string& hash : listed_in(core_dir(core), "restricted_entries")) {
      listed.push_back(std::move(hash));
    }
    std::vector<std::string> shown;
    std::size_t stored = 0;
    std::ifstream twig(core_dir(core) / "twigs" / "twig_000000.jsonl");
    for (std::string line; std::getline(twig, line); ++stored) {
      const std::string hash = parse(line).value("entryHash", "");
      if (std::find(listed.begin(), listed.end(), hash) == listed.end()) shown.push_back(hash);
    }
    // Counts stored lines that a list names, so a hash in both lists would count once. After the
    // deletion it still has to give 1, which means that the deleted message keeps its line in the
    // twig file.
    EXPECT_EQ(stored - shown.size(), hidden) << "the lists name that many stored messages";
    // The limit is far above the six messages, so a message missing from the answer is hidden and
    // not cut off.
    const Answer answer = call(server, "GET", "/search?q=common&limit=100", owner(core));
    ASSERT_EQ(answer.status, 200) << answer.text;
    std::vector<std::string> found;
    for (const json::Value& hit : answer.body["results"]) found.push_back(hit["entryHash"]);
    // The search answers in ranking order and the file holds writing order; sorting both leaves
    // just the question of which messages appear.
    std::sort(found.begin(), found.end());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(found, shown);
  };
  const auto change = [&](const ServerProcess& server, std::string_view method,
                          const std::string& target, const std::string& body = {}) {
    const Answer answer = call(server, method, target, owner(), body);
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.text;
  };

  {
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    {
      SCOPED_TRACE("before any change");
      expect_hidden_as_listed(server, "default", 0);
    }
    {
      SCOPED_TRACE("a deletion");
      change(server, "DELETE", "/delete?entryHash=" + lines[0].entry_hash);
      expect_hidden_as_listed(server, "default", 1);
    }
    {
      SCOPED_TRACE("two restrictions");
      change(server, "PUT", "/message/restrict", hash_body(lines[1].entry_hash));
      change(server, "PUT", "/message/restrict", hash_body(lines[2].entry_hash));
      expect_hidden_as_listed(server, "default", 3);
    }
    {
      SCOPED_TRACE("a restriction lifted");
      change(server, "PUT", "/message/unrestrict", hash_body(lines[2].entry_hash));
      expect_hidden_as_listed(server, "default", 2);
    }
    {
      SCOPED_TRACE("the age sweep");
      // With 30 days messages 3 and 4 are swept and the two-day-old ones stay. Together with the
      // deleted message 0 and the restricted message 1 that makes four hidden.
      change(server, "POST", "/auto-unrestrict", R"({"maxAgeDays":30})");
      expect_hidden_as_listed(server, "default", 4);
    }
    {
      SCOPED_TRACE("an import of the export");
      const Answer exported = call(server, "GET", "/export", owner());
      ASSERT_EQ(exported.status, 200);
      // The import goes to a core that held nothing, so four hidden messages there mean that the
      // export carried the deletions and restrictions along with the messages.
      const Answer imported =
          call(server, "POST", "/import", owner("team_01"), json::dump(exported.body));
      ASSERT_EQ(imported.status, 200) << imported.text;
      expect_hidden_as_listed(server, "team_01", 4);
    }
    server.send_signal(SIGTERM);
    ASSERT_TRUE(server.wait_exit().has_value());
  }
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // The explicit std::string type matters: with a plain `auto` the element would be a character
  // pointer, and the concatenation below would not compile.
  for (const std::string core : {"default", "team_01"}) {
    SCOPED_TRACE("after a restart: " + core);
    expect_hidden_as_listed(server, core, 4);
  }
}

TEST_F(RestrictE2eTest, CorrectIsRemovedForEveryCallerAndBody) {
  write_bytes(core_dir() / "agents.json", scoped_agent_file());
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::string removed =
      R"({"error":"ENDPOINT_REMOVED","hint":"/message/correct was removed in 2.5.29 (R315). )"
      R"(Use DELETE + new write for corrections.","removedIn":"2.5.29"})";
  // Each of these callers would meet a different obstacle on a working route: no body, broken
  // JSON, an unknown hash or a missing permission. All must get the same 404, so the removal is
  // answered before any of these checks.
  const struct {
    const char* name;
    HeaderList headers;
    std::string body;
  } cases[] = {
      {"owner, no body", owner(), ""},
      {"owner, a body that is not JSON", owner(), "{not json"},
      {"scoped key", agent(), R"({"entryHash":"x"})"},
      {"key without write permission",
       {{"x-velk-internal-token", kToken}, {"authorization", "Bearer reader-secret"}},
       R"({"entryHash":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = call(server, "PUT", "/message/correct", c.headers, c.body);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.text, removed);
  }
}

}  // namespace
}  // namespace velk::testing
