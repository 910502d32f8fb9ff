/*
 * Checks that the history routes answer exactly what a plain in-memory computation gives, and that
 * they notice a twig file swapped underneath them. The tests write twig files into a temporary
 * directory, take a history of them (a snapshot plus the set of deleted hashes) and run the route
 * coroutines to their end. The large tests also load the same files whole, mark the deleted
 * messages and compare with the oracle functions byte for byte; the small ones compare with hashes
 * written out by hand. Files must be complete before the history is taken, and the replacement
 * tests swap a file only after that.
 */
#include "http/routes/history_views.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/testing.hpp"
#include "core_read/history_rules.hpp"
#include "http/message/response.hpp"
#include "rt/testing.hpp"
#include "storage/load.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace stdfs = std::filesystem;
using velk::message::LoadedMessage;

// Blocks until the coroutine is done and hands back its result, so tests and helpers stay plain
// functions. The awaitable is moved in, so a task can be run once.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return rt::testing::run(std::move(task), 1, 2);
}

// ---- The answers as they were built before they were streamed: the oracle ----
//
// Every message read into memory, the deleted ones marked, then the answer built as a value.

std::uint64_t oracle_number(const message::QueryMap& query, std::string_view name,
                            std::uint64_t fallback) {
  // The fallback stands in for an absent parameter and for one that query_u64 rejects, such as
  // "-1". A parsed 0 is a value and is kept, so "limit=0" asks for an empty list and not for the
  // default.
  return message::query_u64(message::query_value(query, name)).value_or(fallback);
}

json::Value oracle_list(json::Value messages) {
  json::Value answer = json::Value::object();
  // The count is read before the next line moves the list away.
  answer["count"] = messages.size();
  answer["messages"] = std::move(messages);
  return answer;
}

// Takes the messages by value because it sorts and filters them; the caller's vector stays in file
// order for the next case and for the other oracles.
message::Response oracle_timeline(std::vector<LoadedMessage> messages,
                                  const access::SessionScope& scope,
                                  const message::QueryMap& query) {
  // Timestamps compare as bytes, not as parsed times. The sort has to be stable: messages with
  // equal timestamps keep their twig order, which the streamed answer must reproduce.
  std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
    return std::string_view(a.timestamp) < std::string_view(b.timestamp);
  });
  // Narrowing comes before the limit, so messages the scope hides do not use up places in the
  // answer.
  core_read::retain_in_scope(messages, scope);
  const std::uint64_t limit = oracle_number(query, "limit", 100);
  const std::size_t kept = limit < messages.size() ? limit : messages.size();
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < kept; ++i) list.push_back(messages[i].to_json_value());
  return message::json_response(200, oracle_list(std::move(list)));
}

// Walks the messages backwards in file order, whatever their timestamps. Only messages that are
// listed count towards the limit, which is tested before each step, so a limit of 0 lists nothing.
message::Response oracle_session_tail(const std::vector<LoadedMessage>& messages,
                                      const message::QueryMap& query) {
  const std::string session(message::query_value(query, "sessionId").value_or(""));
  const std::uint64_t limit = oracle_number(query, "limit", 10);
  json::Value out = json::Value::array();
  for (auto it = messages.rbegin(); it != messages.rend() && out.size() < limit; ++it) {
    if (it->deleted || it->session_id != session) continue;
    json::Value v = it->to_json_value();
    // Deleted messages were skipped above, so the flag could only be false here; the tail leaves
    // the key out altogether.
    v.erase("deleted");
    out.push_back(std::move(v));
  }
  return message::json_response(200, oracle_list(std::move(out)));
}

message::Response oracle_message_by_index(const std::vector<LoadedMessage>& messages,
                                          const access::SessionScope& scope,
                                          const message::QueryMap& query) {
  const std::uint64_t index = oracle_number(query, "index", 0);
  // The range is tested before the scope: with 700 messages, index 700 answers 404 even to a scope
  // that allows no session. An absent or malformed index has already become 0.
  if (index >= messages.size()) return message::error_response(404, "Index out of range");
  const LoadedMessage& message = messages[static_cast<std::size_t>(index)];
  // limited() guards the dereference of the session list. A deleted message is not refused here:
  // it is answered like the others, with its deleted mark.
  if (scope.limited() && !message::list_contains(*scope.sessions, message.session_id)) {
    return message::error_response(403,
                                   {.error = "PERMISSION_DENIED", .reason = "session_not_allowed"});
  }
  return message::json_response(200, message.to_json_value());
}

message::Response oracle_session_boundary(const std::vector<LoadedMessage>& messages,
                                          const message::QueryMap& query) {
  const std::string session(message::query_value(query, "sessionId").value_or(""));
  json::Value answer = json::Value::object();
  // The key is set up front, so a session without a live message answers null instead of an empty
  // object.
  answer["boundary"] = nullptr;
  const auto last = std::find_if(messages.rbegin(), messages.rend(), [&](const auto& message) {
    return !message.deleted && message.session_id == session;
  });
  // Unlike in the tail, the message keeps its "deleted" key.
  if (last != messages.rend()) answer["boundary"] = last->to_json_value();
  return message::json_response(200, answer);
}

// ---- A core's twig files ----

struct Line {
  std::string session;
  std::string timestamp;
  bool restricted = false;
};

// The hash follows from the position of the message, so kDeleted can pick messages by their index.
std::string hash_of(std::size_t i) { return "h" + std::to_string(i); }

// Lines spread over three files with a gap in their ids, with a blank and a broken line, each
// message with its own content (escapes, a long one) and every third with a source id.
void write_twigs(const stdfs::path& dir, const std::vector<Line>& lines) {
  stdfs::create_directories(dir);
  // Rounding up this way keeps i / per_file at 2 or less. 700 lines give 234 per file, so the
  // files hold indexes 0 to 233, 234 to 467 and 468 to 699; 30 lines give 11, 11 and 8.
  const std::size_t per_file = lines.size() / 3 + 1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t file = i / per_file;
    // The third file is numbered 7, which makes the gap, while the twigId written in its messages
    // stays 2.
    const std::string name =
        file == 2 ? "twig_000007.jsonl" : "twig_00000" + std::to_string(file) + ".jsonl";
    json::Value v = json::Value::object();
    v["entryHash"] = hash_of(i);
    v["sessionId"] = lines[i].session;
    v["type"] = i % 2 == 0 ? "user" : "assistant";
    v["timestamp"] = lines[i].timestamp;
    // Indexes 5, 102, 199 and so on get 70000 bytes; the others get a short text whose quotes, tab
    // and non-ASCII letter must survive being read and written again.
    v["content"] = i % 97 == 5 ? std::string(70000, 'l') : "m" + std::to_string(i) + " \"q\" \t é";
    v["twigId"] = file;
    v["twigPos"] = i % per_file;
    v["sourceId"] = i % 3 == 0 ? json::Value("turn-" + std::to_string(i)) : json::Value(nullptr);
    if (lines[i].restricted) v["restricted"] = true;
    // The file is reopened in append mode for each message, so the directory must be fresh: a
    // second call on the same one would add to the files instead of replacing them.
    std::ofstream out(dir / name, std::ios::binary | std::ios::app);
    out << json::dump(v) << "\n";
    // The first newline ends an empty line and the rest is a line that is not JSON. Neither counts
    // as a message, so the message at i = 5 still has index 5.
    if (i == 4) out << "\n{\"entryHash\": broken\n";
  }
}

// `n` messages of sessions "s0" to "s2" and "", with timestamps that repeat; in time order
// in the files, or not; each timestamp followed by `padding` bytes, the same for all.
std::vector<Line> lines_of(std::size_t n, bool in_time_order, std::size_t padding = 0) {
  std::vector<Line> lines;
  for (std::size_t i = 0; i < n; ++i) {
    // In time order, three neighbours share a tick: 0, 0, 0, 1. Otherwise, with n = 700, the ticks
    // are taken modulo 351 and run 0, 197, 43, and i and i + 351 share one, so equal timestamps
    // lie far apart and often in different files.
    const std::size_t tick = in_time_order ? i / 3 : (i * 7919) % (n / 2 + 1);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-01-01T%06zu", tick);
    // Indexes 10, 21, 32 and so on get the empty session id. It is an ordinary session to the
    // routes, and the one a request without a sessionId asks for.
    lines.push_back({.session = i % 11 == 10 ? "" : "s" + std::to_string(i % 3),
                     .timestamp = stamp + std::string(padding, '0'),
                     .restricted = i % 13 == 0});
  }
  return lines;
}

// The last message of s0 and s2 among 700 are deleted, so the boundary looks past them.
const std::vector<std::string> kDeleted = {hash_of(1),   hash_of(2),   hash_of(30),    hash_of(698),
                                           hash_of(699), hash_of(999), "not-a-message"};

// Each call takes a new snapshot of the files as they are now. A test that replaces a file must
// therefore keep the history it took before, since a new one would accept the replacement.
History history_of(const stdfs::path& dir) {
  return History{
      .snapshot = std::make_shared<const routes::Snapshot>(*routes::take_snapshot_blocking(dir)),
      .deleted = std::make_shared<const search::window::EntryHashSet>(kDeleted)};
}

std::vector<LoadedMessage> oracle_history(const stdfs::path& dir) {
  std::vector<LoadedMessage> messages = *run(velk::storage::load_messages(dir));
  // Marking keeps the messages in the vector, so indexes do not shift and each oracle decides for
  // itself how to treat a deleted one.
  core_read::mark_deleted_messages(messages, search::window::EntryHashSet(kDeleted));
  return messages;
}

// Gathers a streamed or a whole body into one string. A failure becomes text that starts with
// "failed: ", so a stream that breaks off shows up as a mismatch with its reason instead of ending
// the run.
std::string body_of(message::Response response) {
  Result<std::string> body = run(message::gather_body(response));
  return body ? *body : "failed: " + body.error().text;
}

// An answer that is not streamed: the same status, head and body.
void expect_same_whole(const message::Response& oracle, Result<message::Response> answer) {
  // A failed ASSERT leaves only this helper; the loops of the calling test go on with their next
  // case.
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, oracle.status);
  ASSERT_EQ(answer->headers.size(), oracle.headers.size());
  for (std::size_t i = 0; i < oracle.headers.size(); ++i) {
    EXPECT_EQ(answer->headers[i].name, oracle.headers[i].name);
    EXPECT_EQ(answer->headers[i].value, oracle.headers[i].value);
  }
  EXPECT_FALSE(answer->stream);
  EXPECT_EQ(answer->body, oracle.body);
}

// For streamed answers: the status and body must match the oracle's, while the head is held to a
// single Content-Type header. The stream must be present, so an answer built in memory fails even
// if its bytes are right. The body is gathered last because that moves the response away.
void expect_same(const message::Response& oracle, Result<message::Response> streamed) {
  ASSERT_TRUE(streamed) << streamed.error().text;
  EXPECT_EQ(streamed->status, oracle.status);
  ASSERT_EQ(streamed->headers.size(), 1u);
  EXPECT_EQ(streamed->headers[0].name, "Content-Type");
  EXPECT_EQ(streamed->headers[0].value, "application/json");
  ASSERT_TRUE(streamed->stream);
  EXPECT_EQ(body_of(std::move(*streamed)), oracle.body);
}

// Absent, zero, small, signed, not a number, the largest 64-bit value and one more than it. The
// last two catch a limit that overflows in arithmetic or in parsing.
const std::vector<std::optional<std::string>> kLimits = {
    std::nullopt, "0", "1", "7", "+3", "-1", "abc", "18446744073709551615", "18446744073709551616"};

message::QueryMap with_limit(message::QueryMap query, const std::optional<std::string>& limit) {
  if (limit) query.emplace("limit", *limit);
  return query;
}

// One twig file of messages (session, timestamp, hash) in this order, each with the content
// "c-" + hash, and its history with `deleted` as the state's deleted entries.
struct Small {
  std::string session;
  std::string timestamp;
  std::string hash;
};
History small_history(const stdfs::path& dir, const std::vector<Small>& messages,
                      const std::vector<std::string>& deleted) {
  std::ofstream out(dir / "twig_000000.jsonl", std::ios::binary);
  for (const Small& m : messages) {
    json::Value v = json::Value::object();
    v["entryHash"] = m.hash;
    v["sessionId"] = m.session;
    v["timestamp"] = m.timestamp;
    v["content"] = "c-" + m.hash;
    out << json::dump(v) << "\n";
  }
  // Closing writes out what is still buffered; a snapshot taken before that could see a shorter
  // file.
  out.close();
  return History{
      .snapshot = std::make_shared<const routes::Snapshot>(*routes::take_snapshot_blocking(dir)),
      .deleted = std::make_shared<const search::window::EntryHashSet>(deleted)};
}

std::vector<std::string> hashes_of(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& message : list) out.push_back(message.at("entryHash").get<std::string>());
  return out;
}

// A failed answer gives JSON null. So does a stream that breaks midway, because the "failed: "
// text from body_of does not parse.
json::Value parsed(Result<message::Response> answer) {
  if (!answer) return json::Value();
  return json::parse(body_of(std::move(*answer))).value_or(json::Value());
}

TEST(HistoryViewsTest, TimelineSortsStablyThenNarrowsToTheAllowedSessionsBeforeTheLimit) {
  test_support::TempDir dir;
  const History history = small_history(
      dir.path(), {{"a", "3", "x1"}, {"b", "1", "x2"}, {"a", "1", "x3"}, {"b", "2", "x4"}}, {"x4"});
  struct Case {
    const char* name;
    access::SessionScope scope;
    message::QueryMap query;
    std::vector<std::string> hashes;
  };
  // By timestamp the order is x2 (1), x3 (1), x4 (2), x1 (3), with x2 before x3 as in the file.
  // For session "a" alone that leaves x3 and x1, so limit 1 gives x3; cutting to one message first
  // would leave x2 and then nothing.
  const std::vector<Case> cases = {
      {"everything, oldest first, ties in twig order", {}, {}, {"x2", "x3", "x4", "x1"}},
      {"limit", {}, {{"limit", "2"}}, {"x2", "x3"}},
      {"filtered before the limit", access::SessionScope::only({"a"}), {{"limit", "1"}}, {"x3"}},
      {"limit 0", {}, {{"limit", "0"}}, {}},
      {"a malformed limit takes the default", {}, {{"limit", "-1"}}, {"x2", "x3", "x4", "x1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value body = parsed(run(timeline_answer(history, c.scope, c.query)));
    EXPECT_EQ(hashes_of(body["messages"]), c.hashes);
    EXPECT_EQ(body["count"], c.hashes.size());
  }
  const json::Value all = parsed(run(timeline_answer(history, {}, {})));
  // Position 2 is x4, which is deleted: the timeline still lists it, flagged and with its content
  // emptied.
  EXPECT_EQ(all["messages"][2]["deleted"], true);
  EXPECT_EQ(all["messages"][2]["content"], "");
  EXPECT_EQ(all["messages"][0]["deleted"], false);
  EXPECT_EQ(all["messages"][0]["content"], "c-x2");
}

TEST(HistoryViewsTest, SessionTailWalksFromTheEndLeavingOutDeletedMessages) {
  test_support::TempDir dir;
  const History history = small_history(
      dir.path(), {{"a", "9", "x1"}, {"b", "1", "x2"}, {"a", "1", "x3"}, {"a", "5", "x4"}}, {"x4"});
  struct Case {
    const char* name;
    std::string session;
    std::string limit;
    std::vector<std::string> hashes;
  };
  // Session "a" has x1, x3 and x4 in the file. From the end, x4 is passed over as deleted, then
  // come x3 and x1, although x1 has the latest timestamp. Limit 1 still finds x3, so the skipped
  // message did not use up the limit.
  const std::vector<Case> cases = {
      {"twig order, not timestamps", "a", "10", {"x3", "x1"}},
      {"limit", "a", "1", {"x3"}},
      {"limit 0", "a", "0", {}},
      {"another session", "b", "10", {"x2"}},
      {"the empty session", "", "10", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value tail =
        parsed(run(session_tail_answer(history, {{"sessionId", c.session}, {"limit", c.limit}})));
    EXPECT_EQ(hashes_of(tail["messages"]), c.hashes);
    EXPECT_EQ(tail["count"], c.hashes.size());
    for (const json::Value& message : tail["messages"]) EXPECT_FALSE(message.contains("deleted"));
  }
}

TEST(HistoryViewsTest, TheStreamedTimelineIsByteForByteTheAnswerBuiltInMemory) {
  // No restriction, one session, two sessions of which one is the empty id, and a list that allows
  // none. The last differs from the first: an empty list is still a limit.
  const std::vector<access::SessionScope> scopes = {{},
                                                    access::SessionScope::only({"s1"}),
                                                    access::SessionScope::only({"s0", ""}),
                                                    access::SessionScope::only({})};
  struct Layout {
    const char* name;
    bool in_time_order;
    std::size_t padding;  // long timestamps: the ranking rewrites its text of them
  };
  for (const Layout layout :
       {Layout{"in time order", true, 0}, Layout{"out of time order", false, 0},
        Layout{"out of time order, long timestamps", false, 400}}) {
    test_support::TempDir dir;
    write_twigs(dir.path(), lines_of(700, layout.in_time_order, layout.padding));
    // Loaded once for each layout, since the oracle sorts its own copy; the history is taken anew
    // for each case.
    const std::vector<LoadedMessage> messages = oracle_history(dir.path());
    for (const access::SessionScope& scope : scopes) {
      for (const std::optional<std::string>& limit : kLimits) {
        SCOPED_TRACE(::testing::Message()
                     << layout.name << ", allowed "
                     << (scope.limited() ? std::to_string(scope.sessions->size()) : "all")
                     << ", limit " << limit.value_or("(absent)"));
        const message::QueryMap query = with_limit({}, limit);
        expect_same(oracle_timeline(messages, scope, query),
                    run(timeline_answer(history_of(dir.path()), scope, query)));
      }
    }
  }
}

TEST(HistoryViewsTest, TheStreamedSessionTailIsByteForByteTheAnswerBuiltInMemory) {
  test_support::TempDir dir;
  write_twigs(dir.path(), lines_of(700, /*in_time_order=*/false));
  const std::vector<LoadedMessage> messages = oracle_history(dir.path());
  // The empty id and the absent parameter must give the same messages, and "none" matches no
  // message in the files.
  const std::vector<std::optional<std::string>> sessions = {"s0", "s2", "", std::nullopt, "none"};
  for (const std::optional<std::string>& session : sessions) {
    for (const std::optional<std::string>& limit : kLimits) {
      SCOPED_TRACE(::testing::Message() << "session " << session.value_or("(absent)") << ", limit "
                                        << limit.value_or("(absent)"));
      message::QueryMap query = with_limit({}, limit);
      if (session) query.emplace("sessionId", *session);
      expect_same(oracle_session_tail(messages, query),
                  run(session_tail_answer(history_of(dir.path()), query)));
    }
  }
}

TEST(HistoryViewsTest, MessageByIndexAndTheSessionBoundaryAreTheAnswersBuiltInMemory) {
  test_support::TempDir dir;
  write_twigs(dir.path(), lines_of(700, /*in_time_order=*/false));
  const std::vector<LoadedMessage> messages = oracle_history(dir.path());
  const std::vector<access::SessionScope> scopes = {
      {}, access::SessionScope::only({"s1"}), access::SessionScope::only({})};
  // Indexes 1, 30, 698 and 699 are deleted messages and 5 is a long one. 233 is the last of the
  // first file and 234 the first of the second; 699 is the last of all and 700 is out of range.
  // "-1" and "abc" fall back to 0.
  const std::vector<std::optional<std::string>> indexes = {
      std::nullopt, "0",   "1",   "5",   "30", "+3",  "233",
      "234",        "698", "699", "700", "-1", "abc", "18446744073709551615"};
  for (const access::SessionScope& scope : scopes) {
    for (const std::optional<std::string>& index : indexes) {
      SCOPED_TRACE(::testing::Message()
                   << "allowed "
                   << (scope.limited() ? std::to_string(scope.sessions->size()) : "all")
                   << ", index " << index.value_or("(absent)"));
      message::QueryMap query;
      if (index) query.emplace("index", *index);
      // These answers are built whole, so they are compared with headers and body, and must carry
      // no stream.
      expect_same_whole(oracle_message_by_index(messages, scope, query),
                        run(message_by_index_answer(history_of(dir.path()), scope, query)));
    }
  }
  const std::vector<std::optional<std::string>> sessions = {"s0", "s1",         "s2",
                                                            "",   std::nullopt, "none"};
  for (const std::optional<std::string>& session : sessions) {
    SCOPED_TRACE(::testing::Message() << "boundary of " << session.value_or("(absent)"));
    message::QueryMap query;
    if (session) query.emplace("sessionId", *session);
    // For s0, 699 is deleted and 696 is the answer; for s2, 698 is deleted and 695 is. s1 ends at
    // 697 and the empty session at 692.
    expect_same_whole(oracle_session_boundary(messages, query),
                      run(session_boundary_answer(history_of(dir.path()), query)));
  }
}

TEST(HistoryViewsTest, SessionBoundaryIsTheLastMessageOfTheSessionThatIsNotDeleted) {
  test_support::TempDir dir;
  const History history = small_history(
      dir.path(), {{"a", "9", "x1"}, {"b", "1", "x2"}, {"a", "1", "x3"}, {"a", "5", "x4"}}, {"x4"});
  // x4 stands last in the session but is deleted, and x1 has a later timestamp; position in the
  // file decides, so x3 is the boundary.
  EXPECT_EQ(
      parsed(run(session_boundary_answer(history, {{"sessionId", "a"}})))["boundary"]["entryHash"],
      "x3");
  Result<message::Response> none = run(session_boundary_answer(history, {{"sessionId", "z"}}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, R"({"boundary":null})");
}

// Each reads the files only as far as its answer: a file replaced after the history was taken
// fails only the answers that reach it.
TEST(HistoryViewsTest, MessageByIndexAndTheSessionBoundaryStopAtTheirAnswer) {
  test_support::TempDir dir;
  write_twigs(dir.path(), lines_of(30, /*in_time_order=*/true));
  const History history = history_of(dir.path());
  const std::vector<LoadedMessage> messages = oracle_history(dir.path());
  const stdfs::path file = dir.path() / "twig_000001.jsonl";
  // The copy has the same bytes and takes over the same name, but it is another file. The history
  // must notice the swap itself, as the content gives nothing away.
  stdfs::copy_file(file, dir.path() / "copy");
  stdfs::rename(dir.path() / "copy", file);
  const std::string failure = "twig file twig_000001.jsonl changed while it was read: replaced";
  struct Case {
    const char* name;
    Result<message::Response> answer;
    std::optional<message::Response> oracle;  // none: the failure
  };
  // The files hold 11, 11 and 8 messages; the last file's last message is of s2.
  std::vector<Case> cases;
  // Index 10 is the last in the first file, so the replaced one is never reached, while index 11
  // is the first message in it. An index past the end has to count through all the files and so
  // fails too, instead of answering 404.
  cases.push_back({"an index in the first file",
                   run(message_by_index_answer(history, {}, {{"index", "10"}})),
                   oracle_message_by_index(messages, {}, {{"index", "10"}})});
  cases.push_back({"an index in the replaced file",
                   run(message_by_index_answer(history, {}, {{"index", "11"}})), std::nullopt});
  cases.push_back(
      {"past the end", run(message_by_index_answer(history, {}, {{"index", "99"}})), std::nullopt});
  // The boundary is searched from the end: message 29 is of s2 and lies in the third file, so the
  // search stops before the replaced one. A session without messages forces it through all three.
  cases.push_back({"a boundary in the last file",
                   run(session_boundary_answer(history, {{"sessionId", "s2"}})),
                   oracle_session_boundary(messages, {{"sessionId", "s2"}})});
  cases.push_back({"a session with no message",
                   run(session_boundary_answer(history, {{"sessionId", "none"}})), std::nullopt});
  // The answers were all computed while the list was built; the reference is not const because
  // comparing one moves it out.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.oracle) {
      expect_same_whole(*c.oracle, std::move(c.answer));
    } else {
      ASSERT_FALSE(c.answer);
      EXPECT_EQ(c.answer.error().text, failure);
    }
  }
}

TEST(HistoryViewsTest, ViewsOfACoreWithoutTwigFilesListNothing) {
  test_support::TempDir dir;
  for (const std::optional<std::string>& limit : kLimits) {
    SCOPED_TRACE(limit.value_or("(absent)"));
    const message::QueryMap query = with_limit({{"sessionId", "s0"}}, limit);
    // The "twigs" directory is never created here. A missing directory is an empty history and not
    // an error, whatever the limit.
    EXPECT_EQ(body_of(*run(timeline_answer(history_of(dir.path() / "twigs"), {}, query))),
              R"({"count":0,"messages":[]})");
    EXPECT_EQ(body_of(*run(session_tail_answer(history_of(dir.path() / "twigs"), query))),
              R"({"count":0,"messages":[]})");
  }
}

// The count opens the answer, so it is taken from the files before the head: a file replaced
// after the history was taken fails the view before anything is sent.
TEST(HistoryViewsTest, ATwigFileReplacedAfterTheHistoryWasTakenFailsTheView) {
  test_support::TempDir dir;
  write_twigs(dir.path(), lines_of(30, /*in_time_order=*/true));
  const History history = history_of(dir.path());
  const stdfs::path file = dir.path() / "twig_000001.jsonl";
  stdfs::copy_file(file, dir.path() / "copy");
  stdfs::rename(dir.path() / "copy", file);
  const std::string failure = "twig file twig_000001.jsonl changed while it was read: replaced";
  // The limit exceeds the 30 messages, so the count needs all the files. The failure is expected
  // in the result itself, before there is a response whose body could be gathered.
  Result<message::Response> timeline = run(timeline_answer(history, {}, {{"limit", "1000"}}));
  ASSERT_FALSE(timeline);
  EXPECT_EQ(timeline.error().text, failure);
  Result<message::Response> tail =
      run(session_tail_answer(history, {{"sessionId", "s0"}, {"limit", "1000"}}));
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().text, failure);
}

// An out-of-order timeline keeps only where each listed message stands and reads it again as it
// is written, so a file replaced once the head is made fails the body instead of being answered
// from memory.
TEST(HistoryViewsTest, AnOutOfOrderTimelineReadsItsMessagesAgainWhileItIsSent) {
  test_support::TempDir dir;
  write_twigs(dir.path(), lines_of(90, /*in_time_order=*/false));
  // The 90 messages lie 31, 31 and 28 to a file, so the full timeline needs the middle one. The
  // answer must succeed first; a swap before this point would fail here and not in the body.
  Result<message::Response> timeline =
      run(timeline_answer(history_of(dir.path()), {}, {{"limit", "1000"}}));
  ASSERT_TRUE(timeline) << timeline.error().text;
  const stdfs::path file = dir.path() / "twig_000001.jsonl";
  stdfs::copy_file(file, dir.path() / "copy");
  stdfs::rename(dir.path() / "copy", file);
  EXPECT_EQ(body_of(std::move(*timeline)),
            "failed: twig file twig_000001.jsonl changed while it was read: replaced");
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
