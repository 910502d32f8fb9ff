/*
 * Checks the batch write route from its parts up to whole requests. The first tests call the pure
 * helpers: normalising an item, turning an item into an entry, and building its result object. The
 * fixture tests then send a body through run_batch on a core in a temporary directory and compare
 * the answer with what the core and its files hold afterwards. Each coroutine prepares the core,
 * calls the route and copies the numbers of interest into a plain struct, so the expectations run
 * after the core's guard is released. Failure tests break the log directory or mark the core
 * degraded before the call.
 */
#include "http/routes/batch.hpp"

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_write/batch.hpp"
#include "http/routes/append.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/write_answers.hpp"
#include "http/routes/write_testing.hpp"
#include "message/hash.hpp"
#include "tenant/core.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using write_testing::ScopedEnv;
using write_testing::TempDir;

// Text that does not parse becomes JSON null, so a broken literal shows up as a failed comparison.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

TEST(BatchItemTest, ItemsAreNormalisedToFiveKeysWithTheNestedMessageAsFallback) {
  struct Case {
    const char* item;
    const char* normalized;
  };
  // A top-level value wins over the nested one whatever its kind: type 5 stays 5 although the
  // message says "user". The session id is the exception to the fallback:
  // {"message":{"sessionId":"n"}} gives a null sessionId, not "n". A message that is no object is
  // ignored, and an item that is no object gives five nulls.
  const std::vector<Case> cases = {
      {R"({"sessionId":"s","type":"user","content":"c","timestamp":"t","sourceId":"i"})",
       R"({"content":"c","sessionId":"s","sourceId":"i","timestamp":"t","type":"user"})"},
      {R"({"sessionId":"s","message":{"sessionId":"n","type":"u","content":"c","timestamp":"t",)"
       R"("sourceId":"i"}})",
       R"({"content":"c","sessionId":"s","sourceId":"i","timestamp":"t","type":"u"})"},
      {R"({"message":{"sessionId":"n"}})",
       R"({"content":null,"sessionId":null,"sourceId":null,"timestamp":null,"type":null})"},
      {R"({"sessionId":7,"type":5,"message":{"type":"user"}})",
       R"({"content":null,"sessionId":7,"sourceId":null,"timestamp":null,"type":5})"},
      {R"("text")",
       R"({"content":null,"sessionId":null,"sourceId":null,"timestamp":null,"type":null})"},
      {R"({"sessionId":"s","message":"x","content":"c"})",
       R"({"content":"c","sessionId":"s","sourceId":null,"timestamp":null,"type":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(json::dump(normalize_batch_item(parse(c.item))), c.normalized);
  }
  // A body without a messages array counts as zero items: an object lacking the key, a string in
  // its place, a bare array, and empty text.
  EXPECT_EQ(BatchItems("{}").size(), 0u);
  EXPECT_EQ(BatchItems(R"({"messages":"x"})").size(), 0u);
  EXPECT_EQ(BatchItems("[1]").size(), 0u);
  EXPECT_EQ(BatchItems("").size(), 0u);
  const BatchItems items(R"({"messages":[1,{"a":2}],"messages":[{"b" : [3]}, "c"]})");
  ASSERT_EQ(items.size(), 2u) << "the last of repeated keys, as a parse keeps it";
  EXPECT_EQ(json::dump(items.item(0)), R"({"b":[3]})");
  EXPECT_EQ(json::dump(items.item(1)), R"("c")");
}

TEST(BatchItemTest, AnItemsEntryIsTheEntryOfItsNormalisedForm) {
  // Besides the plain forms, the list holds those where a direct reading could part from the
  // two-step one: a null content beside a nested content, a number where a string belongs, a
  // message that is a string or an array, and items that are not objects.
  const std::vector<const char*> items = {
      R"({"sessionId":"s","type":"user","content":"c","timestamp":"t","sourceId":"i"})",
      R"({"sessionId":"s","message":{"sessionId":"n","type":"u","content":"c","timestamp":"t",)"
      R"("sourceId":"i"}})",
      R"({"message":{"sessionId":"n","content":"nested"}})",
      R"({"sessionId":7,"type":5,"message":{"type":"user","content":"c"}})",
      R"({"sessionId":"s","content":null,"message":{"content":"c","timestamp":"t"}})",
      R"({"sessionId":"s","message":"x","content":"c"})",
      R"({"sessionId":"s","message":[{"content":"c"}]})",
      R"("text")",
      R"([{"sessionId":"s"}])",
      R"({})",
  };
  // The five fields are compared as optionals, so an absent value and an empty string count as
  // different.
  const auto fields = [](const core_write::BatchEntry& e) {
    return std::vector<std::optional<std::string>>{e.session_id, e.type, e.content, e.timestamp,
                                                   e.source_id};
  };
  for (const char* item : items) {
    SCOPED_TRACE(item);
    // The left side reads the raw item in one step; the right side normalises it first and then
    // makes the entry. A change to the fallback rules must be made on both paths or this
    // comparison fails.
    EXPECT_EQ(fields(item_batch_entry(parse(item))),
              fields(batch_entry(normalize_batch_item(parse(item)))));
  }
}

TEST(BatchItemTest, ResultObjectsByTheKindOfAnswer) {
  struct Case {
    const char* answer;
    const char* result;
    bool ok;
  };
  // batchConflict is looked at before success: the fourth answer carries both and still comes out
  // as a conflict. In a conflict, contentMismatch defaults to true when the answer lacks it, and
  // an error that is no string, such as 5, is replaced by TURN_ID_CONFLICT. Success must be the
  // boolean true, so "yes" ends as WRITE_REJECTED. For failures the whole answer is kept under
  // detail.
  const std::vector<Case> cases = {
      {R"({"success":true,"entryHash":"e"})",
       R"({"index":3,"ok":true,"result":{"entryHash":"e","success":true}})", true},
      {R"({"batchConflict":true,"error":"TURN_ID_CONFLICT","contentMismatch":true})",
       R"({"conflict":true,"contentMismatch":true,"detail":{"batchConflict":true,)"
       R"("contentMismatch":true,"error":"TURN_ID_CONFLICT"},"error":"TURN_ID_CONFLICT",)"
       R"("index":3,"ok":false})",
       false},
      {R"({"batchConflict":true,"error":"CORE_INTEGRITY_COMPROMISED"})",
       R"({"conflict":true,"contentMismatch":true,"detail":{"batchConflict":true,"error":)"
       R"("CORE_INTEGRITY_COMPROMISED"},"error":"CORE_INTEGRITY_COMPROMISED","index":3,"ok":false})",
       false},
      {R"({"batchConflict":true,"error":5,"contentMismatch":false,"success":true})",
       R"({"conflict":true,"contentMismatch":false,"detail":{"batchConflict":true,)"
       R"("contentMismatch":false,"error":5,"success":true},"error":"TURN_ID_CONFLICT",)"
       R"("index":3,"ok":false})",
       false},
      {R"({"success":"yes"})",
       R"({"detail":{"success":"yes"},"error":"WRITE_REJECTED","index":3,"ok":false})", false},
      {R"([1])", R"({"detail":[1],"error":"WRITE_REJECTED","index":3,"ok":false})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const ItemResult result = batch_item_result(3, parse(c.answer));
    EXPECT_EQ(json::dump(result.result.get()), c.result);
    EXPECT_EQ(result.ok, c.ok);
  }
  // A rejection made from a bare text has no detail key, unlike a rejection made from an answer.
  EXPECT_EQ(json::dump(rejected_item_result(1, "Session not found")),
            R"({"error":"Session not found","index":1,"ok":false})");
}

TEST(BatchItemTest, AnAppliedItemsResultTextHasTheBytesOfItsResultValue) {
  // The outcomes are a default one, an ordinary one, and one meant to strain a hand-written
  // serialiser: its hash holds a quote, a backslash, a newline, a control byte and a non-ASCII
  // letter, and its numbers are too large for a double to hold exactly, so a detour through
  // floating point would change their digits.
  const std::vector<core_write::EntryOutcome> outcomes = {
      {},
      {.entry_hash = "3f2a",
       .message_count = 1,
       .total_on_disk = 2049,
       .twig_id = 1,
       .twig_pos = 0},
      {.entry_hash = "q\"b\\\n\x01\u00e9",
       .message_count = 18446744073709551615u,
       .total_on_disk = 18446744073709551615u,
       .twig_id = 9007199254740993u,
       .twig_pos = 2047},
  };
  const std::vector<std::uint64_t> indexes = {0, 7, 18446744073709551615u};
  for (const json::Style style : {json::Style::compact(), json::Style::pretty_at(2)}) {
    for (const core_write::EntryOutcome& outcome : outcomes) {
      for (const std::uint64_t index : indexes) {
        SCOPED_TRACE(outcome.entry_hash + " at " + std::to_string(index) +
                     (style.pretty ? " pretty" : " compact"));
        // The expected text goes the long way, from the outcome to an answer value, to a result
        // value, to text. write_applied_item_result writes the text directly from the outcome, so
        // its key order, escaping and indentation have to follow the value path byte for byte.
        std::string expected;
        json::write(expected, batch_item_result(index, new_entry_answer(outcome)).result.get(),
                    style);
        std::string written;
        write_applied_item_result(written, style, index, outcome);
        EXPECT_EQ(written, expected);
      }
    }
  }
}

// Members are initialised in the order they are declared, so the environment variable and the
// directory are in place before AppState::create runs. They are destroyed in reverse, so the
// fixture's state handle goes before the directory does.
class BatchTest : public ::testing::Test {
 protected:
  ScopedEnv flush_each_{"VELK_WAL_BATCH_MAX_ENTRIES", "1"};
  TempDir dir_;
  app::AppStateHandle state_ = app::AppState::create(dir_.path());
  [[nodiscard]] stdfs::path root() const { return dir_.path() / "tenants" / "default"; }
};

struct BatchRun {
  Response single;
  Response batch;
  std::uint64_t s1_count = 0;
  std::uint64_t s2_count = 0;
  std::uint64_t window = 0;
  // Starts at 1, not 0, so the tests' expectation of 0 can only be met by a value that was really
  // read from the core.
  std::uint64_t inflight = 1;
  std::uint64_t total = 0;
};

// Runs one single append and then the batch on the same core, and reads the counters once the
// batch has been answered. The parameters are taken by value because the coroutine frame must own
// them across each co_await.
asio::awaitable<BatchRun> write_batch(app::AppStateHandle state, std::string items) {
  tenant::CoreHandle handle =
      co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1,s2"));
  BatchRun run;
  // This entry takes position 0 and turn id t0 before the batch starts. The batch's new entries
  // therefore begin at position 1, and an item resending t0 repeats something written outside the
  // batch.
  run.single = co_await write_testing::append_message(
      state, "default",
      parse(R"({"sessionId":"s1","content":"zero","sourceId":"t0","timestamp":"t"})"), "owner");
  RouteInput batch{.state = state, .core_id = "default", .body_text = items};
  run.batch = co_await testing::call_route(&run_batch, std::move(batch));
  // The numbers are read under one guard, so they belong to the same moment. The find_session
  // results are dereferenced unchecked, which relies on s1 and s2 having been set up at the top.
  auto core = co_await handle->read();
  run.s1_count = core->state.find_session("s1")->message_count;
  run.s2_count = core->state.find_session("s2")->message_count;
  run.window = core->messages.window->size();
  run.inflight = core->writes.inflight_writes;
  run.total = core->state.total_messages_on_disk;
  co_return run;
}

TEST_F(BatchTest, ItemsAreWrittenInOrderAndRepeatsWithinTheBatchAreRecognised) {
  // Items 0, 4, 8 and 10 are new entries. Items 2, 5, 7 and 11 are repeats, which count as
  // processed too, giving 8. Items 1 and 9 lack a session id, item 3 reuses turn id t1 with other
  // content, and item 6 names an unknown session, giving 4 failures. One bad item does not stop
  // the ones after it.
  const std::string items = R"({"messages":[
      {"sessionId":"s1","content":"a","sourceId":"t1","timestamp":"t"},
      {"content":"x"},
      {"sessionId":"s1","content":"a","sourceId":"t1","timestamp":"u"},
      {"sessionId":"s1","content":"b","sourceId":"t1","timestamp":"t"},
      {"sessionId":"s1","content":"c","timestamp":"t"},
      {"sessionId":"s1","message":{"content":"c","timestamp":"v"}},
      {"sessionId":"s9","content":"d"},
      {"sessionId":"s1","content":"zero","sourceId":"t0","timestamp":"w"},
      {"sessionId":"s2","message":{"content":"nested","type":"user","timestamp":"T","sourceId":"t8"}},
      5,
      {"sessionId":"s1","timestamp":"t"},
      {"sessionId":"s1","content":"a","timestamp":"z"}
  ]})";
  const BatchRun run = write_testing::run_task(write_batch(state_, items));
  ASSERT_EQ(run.single.status, 200);
  ASSERT_EQ(run.batch.status, 200) << run.batch.body;
  const json::Value body = write_testing::body_of(run.batch);
  EXPECT_EQ(run.batch.body, json::dump(body)) << "the answer is written in the compact form";
  EXPECT_EQ(body["batch"], true);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["processed"], 8);
  EXPECT_EQ(body["failed"], 4);
  const json::Value& results = body["results"];
  ASSERT_EQ(results.size(), 12u);
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i]["index"], i);

  // Hashes are computed from session, type, content and timestamp. An item without a type is
  // hashed as "unknown", and item 10, which has no content, is hashed with the empty string.
  const std::string a = velk::message::entry_hash("s1", "unknown", "a", "t");
  const std::string c = velk::message::entry_hash("s1", "unknown", "c", "t");
  const std::string nested = velk::message::entry_hash("s2", "user", "nested", "T");
  const std::string empty = velk::message::entry_hash("s1", "unknown", "", "t");
  const std::string zero = velk::message::entry_hash("s1", "unknown", "zero", "t");
  struct New {
    std::size_t index;
    std::string hash;
    std::uint64_t pos;
    std::uint64_t count;
  };
  // The position runs over the whole core while the count belongs to the session: item 8 is the
  // fourth entry on disk, position 3, but the first of s2, count 1. Item 10 then takes position 4
  // and brings s1 to 4. Rejected and repeated items use up no position. Only twig 0 is in play, so
  // the total on disk is the position plus one.
  for (const New& n :
       {New{0, a, 1, 2}, New{4, c, 2, 3}, New{8, nested, 3, 1}, New{10, empty, 4, 4}}) {
    SCOPED_TRACE(n.index);
    EXPECT_EQ(json::dump(results[n.index]),
              R"({"index":)" + std::to_string(n.index) + R"(,"ok":true,"result":{"entryHash":")" +
                  n.hash + R"(","messageCount":)" + std::to_string(n.count) +
                  R"(,"success":true,"totalMessagesOnDisk":)" + std::to_string(n.pos + 1) +
                  R"(,"twigId":0,"twigPos":)" + std::to_string(n.pos) + "}}");
  }
  EXPECT_EQ(json::dump(results[1]), R"({"error":"sessionId required","index":1,"ok":false})");
  // Item 2 was sent with timestamp "u", yet the answer carries the hash made with "t": a repeat is
  // answered with the hash of the entry already written, not with one of its own.
  EXPECT_EQ(results[2]["result"]["duplicateBySourceId"], true);
  EXPECT_EQ(results[2]["result"]["entryHash"], a);
  // Item 3 has content "b", but the detail reports the content hash of "a", the entry that holds
  // turn id t1.
  EXPECT_EQ(results[3]["error"], "TURN_ID_CONFLICT");
  EXPECT_EQ(results[3]["detail"]["originalContentHash"],
            velk::message::canonical_content_hash("s1", "unknown", "a", ""));
  EXPECT_EQ(results[3]["detail"]["batchConflict"], true);
  // Item 5 gives its content in the nested message and has timestamp "v" instead of "t". It still
  // matches item 4, so the content check works on the normalised item and leaves the time out.
  EXPECT_EQ(results[5]["result"]["duplicateByContentHash"], true);
  EXPECT_EQ(results[5]["result"]["entryHash"], c);
  EXPECT_EQ(json::dump(results[6]), R"({"error":"Session not found","index":6,"ok":false})");
  // Turn id t0 came from the single append, so recognition reaches back past the start of the
  // batch.
  EXPECT_EQ(results[7]["result"]["duplicateBySourceId"], true);
  EXPECT_EQ(results[7]["result"]["entryHash"], zero);
  EXPECT_EQ(json::dump(results[9]), R"({"error":"sessionId required","index":9,"ok":false})");
  // Without a turn id, the content of an earlier item that had one is a repeat all the same.
  EXPECT_EQ(results[11]["result"]["duplicateByContentHash"], true);
  EXPECT_EQ(results[11]["result"]["entryHash"], a);

  const std::vector<std::string> lines =
      write_testing::file_lines(root() / "twigs" / "twig_000000.jsonl");
  // The lines are zero, a, c, nested and the empty one, in the order of their positions, so the
  // nested item is at index 3 and the item without content at index 4.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], R"({"content":"nested","entryHash":")" + nested +
                          R"(","sessionId":"s2","sourceId":"t8","timestamp":"T","twigId":0,)"
                          R"("twigPos":3,"type":"user"})")
      << "a batch line has the eight keys and no piAnchor";
  EXPECT_EQ(parse(lines[4])["content"], "");
  // The s1 entries are zero, a, c and the empty one. With the one of s2 that makes the 5 of the
  // window and of the total.
  EXPECT_EQ(run.s1_count, 4u);
  EXPECT_EQ(run.s2_count, 1u);
  EXPECT_EQ(run.window, 5u);
  EXPECT_EQ(run.inflight, 0u);
  EXPECT_EQ(run.total, 5u);
  // The one line is that of the single append.
  EXPECT_EQ(write_testing::file_lines(root() / "messages.jsonl").size(), 1u)
      << "batch items do not go to the window file";
}

// Items of a batch larger than one chunk, for the same session: a new item i, and after the first
// chunk a resend of item 0 (its turn id and content) and a repeat of item 1's content.
std::string chunked_batch_items(std::size_t count) {
  std::string text = R"({"messages":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += R"({"sessionId":"s1","content":"item )" + std::to_string(i) + R"(","sourceId":"c)" +
            std::to_string(i) + R"(","timestamp":"t"})";
  }
  text += R"(,{"sessionId":"s1","content":"item 0","sourceId":"c0","timestamp":"t"})";
  text += R"(,{"sessionId":"s1","content":"item 1","timestamp":"t"}]})";
  return text;
}

TEST_F(BatchTest, ABatchOfManyChunksIsAnsweredAsOneWithEveryItemInItsPlace) {
  // The new items fill two whole chunks and put three items into another, and the two repeats come
  // after them. Items 0 and 1 therefore lie in earlier chunks than their repeats, which makes
  // recognition work across a chunk border.
  constexpr std::size_t kNew = 2 * core_write::kBatchChunkItems + 3;
  const BatchRun run = write_testing::run_task(write_batch(state_, chunked_batch_items(kNew)));
  ASSERT_EQ(run.batch.status, 200) << run.batch.body.substr(0, 400);
  const json::Value body = write_testing::body_of(run.batch);
  EXPECT_EQ(run.batch.body, json::dump(body)) << "the answer is written in the compact form";
  EXPECT_EQ(body["processed"], kNew + 2);
  const json::Value& results = body["results"];
  ASSERT_EQ(results.size(), kNew + 2);
  EXPECT_EQ(body["failed"], 0);
  // The single append shifts everything by one: item 0 has position 1 and message count 2. The
  // position wraps at the twig's capacity, so the item with index kTwigCapacity - 1 would be at
  // position 0 of the next twig, while the message count keeps rising. The checks are ASSERTs so
  // that one shift does not print a failure for each later item.
  for (std::size_t i = 0; i < kNew; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(results[i]["index"], i);
    const json::Value& result = results[i]["result"];
    // Position 0 is the single append's; the session's count runs on across the chunks.
    ASSERT_EQ(result["twigPos"], (i + 1) % tenant::kTwigCapacity);
    ASSERT_EQ(result["messageCount"], i + 2);
    ASSERT_EQ(result["entryHash"],
              velk::message::entry_hash("s1", "unknown", "item " + std::to_string(i), "t"));
  }
  EXPECT_EQ(results[kNew]["result"]["duplicateBySourceId"], true);
  EXPECT_EQ(results[kNew]["result"]["entryHash"],
            velk::message::entry_hash("s1", "unknown", "item 0", "t"));
  // A repeat reports the session's count at that moment, kNew new items plus the single append,
  // not the count of 2 that item 0 was answered with.
  EXPECT_EQ(results[kNew]["result"]["messageCount"], kNew + 1);
  EXPECT_EQ(results[kNew + 1]["result"]["duplicateByContentHash"], true);
  EXPECT_EQ(results[kNew + 1]["result"]["entryHash"],
            velk::message::entry_hash("s1", "unknown", "item 1", "t"));
  EXPECT_EQ(run.s1_count, kNew + 1);
  EXPECT_EQ(run.inflight, 0u);
  EXPECT_EQ(run.total, kNew + 1);
  // One log line for the single append and one for each new item; the two repeats add none.
  EXPECT_EQ(write_testing::wal_lines(root() / "wal").size(), kNew + 1);
}

// Gives no body text and names a core that the test has not set up, so a directory found
// afterwards must come from this call.
asio::awaitable<Response> empty_batch(app::AppStateHandle state) {
  RouteInput batch{.state = state, .core_id = "team_01"};
  Response answer = co_await testing::call_route(&run_batch, std::move(batch));
  co_return answer;
}

TEST_F(BatchTest, AnEmptyBatchStillObtainsTheCore) {
  const Response answer = write_testing::run_task(empty_batch(state_));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"batch":true,"failed":0,"processed":0,"results":[],"success":true})");
  EXPECT_TRUE(stdfs::is_directory(dir_.path() / "tenants" / "team_01"));
}

// The failed batch's core as its old handle shows it afterwards.
struct OldCore {
  std::uint64_t window = 0;
  std::uint64_t s1_count = 0;
  std::uint64_t inflight = 0;
  bool degraded = false;
  bool evicted = false;
};

struct FailedBatchRun {
  Response failed;
  Response retried;
  std::optional<OldCore> old_core;  // none when it could not be read
};

// Makes the log unwritable, sends the batch, looks at the core, repairs the log and sends the same
// batch again. The handle is taken before the failure, which is why it still shows the core that
// failed even after that core has been evicted.
asio::awaitable<FailedBatchRun> fail_batch_then_retry(app::AppStateHandle state, stdfs::path wal,
                                                      std::string items) {
  tenant::CoreHandle handle =
      co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1"));
  FailedBatchRun run;
  std::error_code ec;
  stdfs::remove_all(wal, ec);
  // A regular file now stands where the log directory belongs, so log files can no longer be
  // created beneath that path.
  std::ofstream(wal) << "not a directory";
  RouteInput failing{.state = state, .core_id = "default", .body_text = items};
  run.failed = co_await testing::call_route(&run_batch, std::move(failing));
  {
    // The inner block releases the read guard before the retry, which must not find the core held
    // by this coroutine.
    auto core = co_await handle->read();
    run.old_core = OldCore{.window = core->messages.window->size(),
                           .s1_count = core->state.find_session("s1")->message_count,
                           .inflight = core->writes.inflight_writes,
                           .degraded = core->writes.persist_degraded,
                           .evicted = core->writes.evicted};
  }
  // The file has to go first, because a directory cannot be created where a file of that name
  // stands. The retry then names the core by its id, not through the old handle.
  stdfs::remove(wal, ec);
  stdfs::create_directories(wal, ec);
  RouteInput retry{.state = state, .core_id = "default", .body_text = items};
  run.retried = co_await testing::call_route(&run_batch, std::move(retry));
  co_return run;
}

TEST_F(BatchTest, AFailedCommitAppliesNothingAndTheRetriedBatchIsWrittenNotDeduplicated) {
  const std::string items = R"({"messages":[
      {"sessionId":"s1","content":"a","sourceId":"t1","timestamp":"t"},
      {"sessionId":"s1","content":"b","timestamp":"t"},
      {"sessionId":"s1","content":"c","timestamp":"t"}]})";
  const FailedBatchRun run =
      write_testing::run_task(fail_batch_then_retry(state_, root() / "wal", items));
  EXPECT_EQ(run.failed.status, 500);
  const json::Value failed = write_testing::body_of(run.failed);
  EXPECT_EQ(failed["fatal"], true);
  EXPECT_EQ(failed["persistDegraded"], true);
  // The items share one commit, so its failure is answered once for the whole batch, with no
  // result per item.
  EXPECT_FALSE(failed.contains("results"));
  ASSERT_TRUE(run.old_core);
  // No single append was made in this test, so zero means that none of the three items reached the
  // window or the session's count.
  EXPECT_EQ(run.old_core->window, 0u);
  EXPECT_EQ(run.old_core->s1_count, 0u);
  EXPECT_EQ(run.old_core->inflight, 0u) << "every queued item's in-flight count is lowered";
  EXPECT_TRUE(run.old_core->degraded);
  EXPECT_TRUE(run.old_core->evicted);

  ASSERT_EQ(run.retried.status, 200) << run.retried.body;
  const json::Value retried = write_testing::body_of(run.retried);
  EXPECT_EQ(retried["processed"], 3);
  // Had the failed attempt left its turn id or content hashes behind, the items would come back as
  // duplicates without having been stored. Positions 0, 1 and 2 show that it used up no positions
  // either.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(retried["results"][i]["result"].contains("duplicate"));
    EXPECT_EQ(retried["results"][i]["result"]["twigPos"], i);
  }
  // Three lines, not six: the failed attempt left nothing in the twig file.
  EXPECT_EQ(write_testing::file_lines(root() / "twigs" / "twig_000000.jsonl").size(), 3u);
}

asio::awaitable<Response> batch_on_degraded_core(app::AppStateHandle state) {
  tenant::CoreHandle handle =
      co_await write_testing::core_with_sessions(state, "default", write_testing::ids("s1"));
  {
    // The flag is set directly under the write guard, and the block ends before the route is
    // called, since the route needs access to the same core.
    auto core = co_await handle->write();
    core->state.integrity_degraded = true;
  }
  // The second item names an unknown session, so the answer shows which of the two refusals comes
  // first.
  RouteInput batch{
      .state = state,
      .core_id = "default",
      .body_text = R"({"messages":[{"sessionId":"s1","content":"a"},{"sessionId":"x"}]})"};
  Response answer = co_await testing::call_route(&run_batch, std::move(batch));
  co_return answer;
}

TEST_F(BatchTest, OnAnIntegrityDegradedCoreEveryItemIsRefusedAndNothingQueued) {
  const Response answer = write_testing::run_task(batch_on_degraded_core(state_));
  EXPECT_EQ(answer.status, 200);
  // The session is checked before the core's integrity: item 1 is answered "Session not found" and
  // only item 0 gets the integrity conflict. The request itself still answers 200 with success
  // true although each of its items failed, so a client has to look at failed or at the results.
  EXPECT_EQ(
      answer.body,
      R"({"batch":true,"failed":2,"processed":0,"results":[{"conflict":true,)"
      R"("contentMismatch":true,"detail":{"batchConflict":true,"error":)"
      R"("CORE_INTEGRITY_COMPROMISED","fatal":true,"hint":"core has a corrupt/torn twig line )"
      R"(below the confirmed bestand — writes are gated until the integrity conflict is )"
      R"(resolved","integrityDegraded":true},"error":"CORE_INTEGRITY_COMPROMISED","index":0,)"
      R"("ok":false},{"error":"Session not found","index":1,"ok":false}],"success":true})");
  // Neither item may leave a log entry, as a later replay could otherwise bring back a write that
  // was refused.
  EXPECT_TRUE(write_testing::wal_lines(root() / "wal").empty());
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
