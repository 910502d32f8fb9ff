/*
 * Pins down the exact JSON text of a tenant's state, the errors its reader gives, and the
 * behaviour of the operations that change it. Two builders, one fresh and one populated, feed the
 * serialization tests, and most reader tests edit the golden text through `replaced` and compare
 * what `deserialize` returns. The operation tests work on states in memory. The file tests run the
 * persist and load coroutines to completion inside a scratch directory that the fixture makes
 * before a test and removes after it.
 */
#include "state/tenant_state.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/json.hpp"
#include "base/time.hpp"
#include "crypto/sha256.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"

namespace velk {
namespace {

using json::Value;
namespace stdfs = std::filesystem;

constexpr std::string_view kFreshFile = R"({
  "initialized": false,
  "sessions": [],
  "checkpoints": [],
  "checkpoint_dedup_hashes": [],
  "twigs": [],
  "merkleRoot": null,
  "_merkleDirty": true,
  "_merkleLeafCount": 0,
  "_twigMerkleCache": [],
  "_totalMessagesOnDisk": 0,
  "unconfirmed_materialized": 0,
  "integrity_degraded": false,
  "indexWindowDays": 0,
  "indexStartIdx": 0,
  "indexEvictionAt": null,
  "fullIndexBuilt": false,
  "fullIndexTotalDocs": 0,
  "fullIndexLastDocId": 0,
  "version": "2.5.49-unified",
  "timestamp": "2026-01-01T00:00:00+00:00",
  "deleted_entries": [],
  "restricted_entries": []
})";

// A session record with only its required fields set.
SessionInfo session(std::string id, std::string created_at, std::uint64_t message_count = 0) {
  SessionInfo info;
  info.id = std::move(id);
  info.created_at = std::move(created_at);
  info.message_count = message_count;
  return info;
}

// `create()` stamps the current time, so the timestamp is overwritten with the one in
// `kFreshFile`; otherwise a byte comparison would fail on each run.
TenantState fresh_at_fixed_time() {
  TenantState s = TenantState::create();
  s.timestamp = "2026-01-01T00:00:00+00:00";
  return s;
}

// Gives nearly all fields a value that differs from a fresh state, so a key that is dropped or
// swapped shows up in a comparison. The quotes in the session id and in a deleted entry exercise
// escaping, and the bytes c3 a9 are a two-byte UTF-8 character that must pass through unescaped.
TenantState sample() {
  TenantState s = TenantState::create();
  s.timestamp = "2026-03-01T10:15:30.123+00:00";
  s.initialized = true;
  SessionInfo info;
  info.id = "s\"1";
  info.model = "m";
  info.created_at = "t0";
  // Written under the key `start_time`, separate from `startTime`, which stays unset here and is
  // written as null. Having one set and the other not shows that the two are not mixed up.
  info.start_time_snake = "t0";
  info.message_count = 2;
  // The first half of the pair is the id that lookups use; the record carries its own id as well,
  // and the two are stored independently.
  s.sessions.emplace_back("s\"1", info);
  Checkpoint checkpoint;
  checkpoint.session_id = "s1";
  checkpoint.type = "auto";
  checkpoint.message_count = 10000;
  checkpoint.snapshot = Value::object({{"background", true}});
  checkpoint.timestamp = "t1";
  s.checkpoints.push_back(checkpoint);
  s.checkpoint_dedup_hashes = {"c0ffee"};
  s.twigs = {TwigMeta{0, "d/twigs/twig_000000.jsonl", 2}};
  s.merkle_root = "ab";
  s.merkle_dirty = false;
  s.merkle_leaf_count = 2;
  s.twig_merkle_cache = {{0, TwigMerkleCacheEntry{"10:20", "ab", 2}}};
  s.total_messages_on_disk = 2;
  s.unconfirmed_materialized = 1;
  s.integrity_degraded = true;
  s.index_window_days = 7;
  s.index_start_idx = 3;
  s.index_eviction_at = "t2";
  s.full_index_built = true;
  s.full_index_total_docs = 2;
  s.full_index_last_doc_id = 1;
  s.deleted_entries = {"h\"1", "h\xc3\xa9"};
  s.restricted_entries = {"r1"};
  return s;
}

// `text` with its one occurrence of `from` replaced by `to`.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  // A miss is reported with EXPECT because gtest's ASSERT macros cannot be used in a function that
  // returns a value. The text then comes back unedited and the calling test goes on.
  const std::size_t at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A second match would make the edit ambiguous, and with it the expected line and column. When
  // the first search missed, `at + 1` wraps to 0 and the search just runs again from the start,
  // finding nothing.
  EXPECT_EQ(out.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// Compares whole texts, so key order, two-space indentation, empty lists written as `[]` and the
// absence of a final newline are all part of the format being fixed.
TEST(TenantStateTest, FreshStateWritesTheGoldenFile) {
  const TenantState s = fresh_at_fixed_time();
  EXPECT_EQ(s.serialize_pretty(), kFreshFile);
}

TEST(TenantStateTest, CreateStampsTheCurrentTimeAndThisReleasesVersion) {
  const TenantState s = TenantState::create();
  EXPECT_EQ(s.version, "2.5.49-unified");
  EXPECT_TRUE(s.merkle_dirty);
  EXPECT_TRUE(s.timestamp.ends_with("+00:00")) << s.timestamp;
  EXPECT_TRUE(timeutil::parse_rfc3339(s.timestamp).has_value()) << s.timestamp;
  // Starting from a default-constructed state and copying over just the version and timestamp
  // proves that `create()` changes nothing else. It also means that `merkle_dirty` is already true
  // by default.
  TenantState expected;
  expected.version = s.version;
  expected.timestamp = s.timestamp;
  EXPECT_EQ(s, expected);
}

TEST(TenantStateTest, PopulatedStateNestsPairsAndRecordsOneElementPerLine) {
  // The expected text is built from raw literals, in which a hex escape would stay as plain
  // characters. The two UTF-8 bytes therefore sit in an ordinary literal between two raw ones, and
  // the compiler joins the pieces.
  EXPECT_EQ(sample().serialize_pretty(), R"({
  "initialized": true,
  "sessions": [
    [
      "s\"1",
      {
        "id": "s\"1",
        "agentId": null,
        "model": "m",
        "createdAt": "t0",
        "startTime": null,
        "start_time": "t0",
        "messageCount": 2,
        "lastActivity": null,
        "endedAt": null
      }
    ]
  ],
  "checkpoints": [
    {
      "sessionId": "s1",
      "type": "auto",
      "messageCount": 10000,
      "snapshot": {
        "background": true
      },
      "timestamp": "t1"
    }
  ],
  "checkpoint_dedup_hashes": [
    "c0ffee"
  ],
  "twigs": [
    {
      "twigId": 0,
      "file": "d/twigs/twig_000000.jsonl",
      "count": 2
    }
  ],
  "merkleRoot": "ab",
  "_merkleDirty": false,
  "_merkleLeafCount": 2,
  "_twigMerkleCache": [
    [
      0,
      {
        "key": "10:20",
        "root": "ab",
        "leaf_count": 2
      }
    ]
  ],
  "_totalMessagesOnDisk": 2,
  "unconfirmed_materialized": 1,
  "integrity_degraded": true,
  "indexWindowDays": 7,
  "indexStartIdx": 3,
  "indexEvictionAt": "t2",
  "fullIndexBuilt": true,
  "fullIndexTotalDocs": 2,
  "fullIndexLastDocId": 1,
  "version": "2.5.49-unified",
  "timestamp": "2026-03-01T10:15:30.123+00:00",
  "deleted_entries": [
    "h\"1",
    "h)"
                                         "\xc3\xa9"
                                         R"("
  ],
  "restricted_entries": [
    "r1"
  ]
})");
}

// Equality of the states shows that no value is lost in reading, while the second write shows that
// order and formatting survive too. The fresh state covers nulls and empty lists, the sample
// covers filled ones.
TEST(TenantStateTest, WriteReadWriteIsByteIdentical) {
  for (const TenantState& s : {fresh_at_fixed_time(), sample()}) {
    const std::string first = s.serialize_pretty();
    auto read = TenantState::deserialize(first);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, s);
    EXPECT_EQ(read->serialize_pretty(), first);
  }
}

TEST(TenantStateTest, StateFileRefusalsNameTheKeyAndPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string fresh(kFreshFile);
  // With both `initialized` and `version` gone, the message names `initialized`, the earlier key
  // in the record. In the last case five elements are given but the length reported is 6: the
  // sixth, `merkleRoot`, takes its default, and reading stops at `_merkleDirty`, which has none.
  const std::vector<Case> cases = {
      {"missing version", replaced(fresh, "  \"version\": \"2.5.49-unified\",\n", ""),
       "missing field `version` at line 23 column 1"},
      {"missing initialized and version",
       replaced(replaced(fresh, "  \"version\": \"2.5.49-unified\",\n", ""),
                "  \"initialized\": false,\n", ""),
       "missing field `initialized` at line 22 column 1"},
      {"twigs twice", replaced(fresh, "\"twigs\": [],", "\"twigs\": [],\n  \"twigs\": [],"),
       "duplicate field `twigs` at line 7 column 3"},
      {"indexWindowDays 2^32",
       replaced(fresh, "\"indexWindowDays\": 0", "\"indexWindowDays\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 14 column 22"},
      {"negative counter",
       replaced(fresh, "\"_totalMessagesOnDisk\": 0", "\"_totalMessagesOnDisk\": -1"),
       "invalid value: integer `-1`, expected u64 at line 11 column 27"},
      {"fractional counter",
       replaced(fresh, "\"fullIndexTotalDocs\": 0", "\"fullIndexTotalDocs\": 1.0"),
       "invalid type: floating point `1.0`, expected u64 at line 18 column 25"},
      {"number for a boolean", replaced(fresh, "\"initialized\": false", "\"initialized\": 1"),
       "invalid type: integer `1`, expected a boolean at line 2 column 18"},
      {"number for an optional text", replaced(fresh, "\"merkleRoot\": null", "\"merkleRoot\": 5"),
       "invalid type: integer `5`, expected a string or null at line 7 column 17"},
      {"null for a required text",
       replaced(fresh, "\"timestamp\": \"2026-01-01T00:00:00+00:00\"", "\"timestamp\": null"),
       "invalid type: null, expected a string at line 21 column 16"},
      {"map for a list", replaced(fresh, "\"sessions\": []", "\"sessions\": {}"),
       "invalid type: map, expected a sequence at line 3 column 15"},
      {"one-element session pair", replaced(fresh, "\"sessions\": []", "\"sessions\": [[\"s1\"]]"),
       "invalid length 1, expected a tuple of size 2 at line 3 column 21"},
      {"session record without createdAt",
       replaced(fresh, "\"sessions\": []",
                R"("sessions": [["s1", {"id": "s1", "messageCount": 0}]])"),
       "missing field `createdAt` at line 3 column 53"},
      {"short twig array", replaced(fresh, "\"twigs\": []", "\"twigs\": [[7,\"x\"]]"),
       "invalid length 2, expected struct TwigMeta with 3 elements at line 6 column 19"},
      {"number in the dedup set",
       replaced(fresh, "\"checkpoint_dedup_hashes\": []", "\"checkpoint_dedup_hashes\": [7]"),
       "invalid type: integer `7`, expected a string at line 5 column 31"},
      {"trailing characters", fresh + " x", "trailing characters at line 24 column 3"},
      {"string instead of the record", "\"x\"",
       "invalid type: string \"x\", expected struct TenantState at line 1 column 1"},
      {"array form ending at a required value", "[false,[],[],[],[]]",
       "invalid length 6, expected struct TenantState with 22 elements at line 1 column 19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = TenantState::deserialize(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, c.error);
  }
}

// Seven keys may be absent: five removed one by one and the last two together. The result must
// equal a fresh state and must write all seven keys out again.
TEST(TenantStateTest, AbsentDefaultedKeysReadAsAFreshRecordHasThem) {
  std::string text(kFreshFile);
  for (const char* line :
       {"  \"checkpoint_dedup_hashes\": [],\n", "  \"merkleRoot\": null,\n",
        "  \"unconfirmed_materialized\": 0,\n", "  \"integrity_degraded\": false,\n",
        "  \"indexEvictionAt\": null,\n"}) {
    text = replaced(text, line, "");
  }
  // The comma before `deleted_entries` goes as well. Left in place, it would trail after
  // `timestamp`, and the text would no longer be valid JSON.
  text = replaced(text, ",\n  \"deleted_entries\": [],\n  \"restricted_entries\": []", "");
  auto read = TenantState::deserialize(text);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, fresh_at_fixed_time());
  EXPECT_EQ(read->serialize_pretty(), kFreshFile);
}

// Unknown keys are skipped with whatever they contain, so the `twigs` nested inside `extra` counts
// neither as a duplicate nor as a wrong type. Key matching is case-sensitive: `Version` with a
// number is just another unknown key.
TEST(TenantStateTest, ReaderSkipsUnknownKeysAndKeepsAnOlderVersion) {
  std::string text =
      replaced(kFreshFile, "\"version\": \"2.5.49-unified\"", "\"version\": \"2.5.40-unified\"");
  text = replaced(text, "  \"twigs\": [],\n",
                  "  \"twigs\": [],\n  \"extra\": {\"deep\": [1, {\"twigs\": 2}]},\n"
                  "  \"Version\": 3,\n");
  // 4294967295 is 2^32 - 1, the largest value the field takes; one more is refused in the table
  // above.
  text = replaced(text, "\"indexWindowDays\": 0", "\"indexWindowDays\": 4294967295");
  auto read = TenantState::deserialize(text);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->version, "2.5.40-unified");
  EXPECT_EQ(read->index_window_days, 4294967295u);
  // The expected text has neither `extra` nor `Version`: unknown keys are not kept for the next
  // write. The older version text is kept and not raised to the current one.
  std::string expected =
      replaced(kFreshFile, "\"version\": \"2.5.49-unified\"", "\"version\": \"2.5.40-unified\"");
  expected = replaced(expected, "\"indexWindowDays\": 0", "\"indexWindowDays\": 4294967295");
  EXPECT_EQ(read->serialize_pretty(), expected);
}

// A state may also be read from an array whose elements stand in the same order as the keys.
// Defaults can fill in just what is missing from the end, since a gap in the middle would shift
// the later values into the wrong fields.
TEST(TenantStateTest, ArrayFormTakesDefaultsOnlyAtItsEnd) {
  // Holds 20 of the 22 elements, up to and including the timestamp, and leaves the closing bracket
  // off so that the cases below can shorten or extend it. The session, twig and cache records
  // nested inside use the array form too.
  const std::string through_timestamp =
      R"([true,[["s",["s",null,null,"c",null,null,1,null,null]]],[],["h"],[[1,"f",2]],null,)"
      R"(false,3,[[1,["k","r",3]]],4,5,true,6,7,"e",true,8,9,"v","t")";
  auto read = TenantState::deserialize(through_timestamp + "]");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_TRUE(read->initialized);
  ASSERT_EQ(read->sessions.size(), 1u);
  EXPECT_EQ(read->sessions[0].second.message_count, 1u);
  EXPECT_EQ(read->checkpoint_dedup_hashes, std::set<std::string>{"h"});
  EXPECT_EQ(read->twigs, (std::vector<TwigMeta>{{1, "f", 2}}));
  EXPECT_EQ(read->twig_merkle_cache[0].second.leaf_count, 3u);
  EXPECT_EQ(read->index_eviction_at, "e");
  EXPECT_EQ(read->full_index_last_doc_id, 9u);
  EXPECT_EQ(read->timestamp, "t");
  EXPECT_TRUE(read->deleted_entries.empty());
  EXPECT_TRUE(read->restricted_entries.empty());

  // Cutting before `"v"` leaves 18 elements. The next one needed is the version, which has no
  // default, so the read fails at the closing bracket, whose column equals the length of the text.
  const std::string eighteen = through_timestamp.substr(0, through_timestamp.find(",\"v\"")) + "]";
  auto short_read = TenantState::deserialize(eighteen);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().text,
            "invalid length 18, expected struct TenantState with 22 elements at line 1 column " +
                std::to_string(eighteen.size()));

  // Two empty lists bring the count to the full 22, and the extra text makes 23. This time the
  // position is the start of the surplus element and not the closing bracket; the `+ 1` turns the
  // zero-based offset into a column.
  const std::string long_text = through_timestamp + R"(,[],[],"one too many"])";
  auto long_read = TenantState::deserialize(long_text);
  ASSERT_FALSE(long_read);
  EXPECT_EQ(long_read.error().text,
            "invalid length 23, expected struct TenantState with 22 elements at line 1 column " +
                std::to_string(long_text.find("\"one too many\"") + 1));
}

// A quote, a backslash and a newline must be escaped, while two-byte and three-byte UTF-8
// characters are written as they are. The final lookup uses the plain id, showing that escapes
// exist in the file text and not in memory.
TEST(TenantStateTest, QuotesAndNonAsciiTextsAreEscapedOnlyAsJsonRequires) {
  TenantState s = fresh_at_fixed_time();
  const std::string id = "se\"ss\\i\xc3\xb6n\n";
  s.upsert_session(id, session(id, "t"));
  s.add_deleted_entry("\xe2\x82\xac\"");
  const std::string text = s.serialize_pretty();
  EXPECT_NE(text.find(R"("se\"ss\\i)"
                      "\xc3\xb6"
                      R"(n\n")"),
            std::string::npos);
  EXPECT_NE(text.find("\"\xe2\x82\xac\\\"\""), std::string::npos);
  auto read = TenantState::deserialize(text);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, s);
  EXPECT_NE(read->find_session(id), nullptr);
}

// Unlike the file text, the view sorts keys by byte value at each level. Since `T` is 0x54 and `_`
// is 0x5f, `startTime` comes before `start_time`, and the keys that begin with an underscore come
// before those that begin with a lowercase letter. The timestamp is the state's own, not a new
// stamp.
TEST(TenantStateTest, ViewListsEveryKeyInByteOrderWithTheInMemoryTimestamp) {
  EXPECT_EQ(json::dump(sample().serialize_view()),
            R"({"_merkleDirty":false,"_merkleLeafCount":2,"_totalMessagesOnDisk":2,)"
            R"("_twigMerkleCache":[[0,{"key":"10:20","leaf_count":2,"root":"ab"}]],)"
            R"("checkpoint_dedup_hashes":["c0ffee"],)"
            R"("checkpoints":[{"messageCount":10000,"sessionId":"s1",)"
            R"("snapshot":{"background":true},"timestamp":"t1","type":"auto"}],)"
            R"("deleted_entries":["h\"1","h)"
            "\xc3\xa9"
            R"("],"fullIndexBuilt":true,"fullIndexLastDocId":1,"fullIndexTotalDocs":2,)"
            R"("indexEvictionAt":"t2","indexStartIdx":3,"indexWindowDays":7,"initialized":true,)"
            R"("integrity_degraded":true,"merkleRoot":"ab","restricted_entries":["r1"],)"
            R"("sessions":[["s\"1",{"agentId":null,"createdAt":"t0","endedAt":null,"id":"s\"1",)"
            R"("lastActivity":null,"messageCount":2,"model":"m","startTime":null,)"
            R"("start_time":"t0"}]],"timestamp":"2026-03-01T10:15:30.123+00:00",)"
            R"("twigs":[{"count":2,"file":"d/twigs/twig_000000.jsonl","twigId":0}],)"
            R"("unconfirmed_materialized":1,"version":"2.5.49-unified"})");
  // Unset optional values appear as null and empty lists as `[]`, so a consumer of the view finds
  // the same top-level keys whatever the state holds.
  EXPECT_EQ(json::dump(fresh_at_fixed_time().serialize_view()),
            R"({"_merkleDirty":true,"_merkleLeafCount":0,"_totalMessagesOnDisk":0,)"
            R"("_twigMerkleCache":[],"checkpoint_dedup_hashes":[],"checkpoints":[],)"
            R"("deleted_entries":[],"fullIndexBuilt":false,"fullIndexLastDocId":0,)"
            R"("fullIndexTotalDocs":0,"indexEvictionAt":null,"indexStartIdx":0,)"
            R"("indexWindowDays":0,"initialized":false,"integrity_degraded":false,)"
            R"("merkleRoot":null,"restricted_entries":[],"sessions":[],)"
            R"("timestamp":"2026-01-01T00:00:00+00:00","twigs":[],)"
            R"("unconfirmed_materialized":0,"version":"2.5.49-unified"})");
}

TEST(TenantStateTest, CloneIsDeep) {
  const TenantState original = sample();
  TenantState copy = original.clone();
  EXPECT_EQ(copy, original);
  // Changes one value at each depth: inside a checkpoint's JSON snapshot, in a session record and
  // in the set. A snapshot shared between the two states would let the first change show through
  // in the original, which is compared with a newly built sample.
  copy.checkpoints[0].snapshot.get_mut()["background"] = false;
  copy.sessions[0].second.message_count = 99;
  copy.checkpoint_dedup_hashes.insert("more");
  EXPECT_EQ(original, sample());
}

// --- Operations --------------------------------------------------------------------------

Checkpoint numbered(std::uint64_t n) {
  Checkpoint c;
  c.session_id = "s";
  c.type = "auto";
  c.message_count = n;
  return c;
}

TEST(TenantStateOpsTest, PushCheckpointKeepsTheNewestHundred) {
  struct Case {
    std::uint64_t before;
    std::uint64_t first_kept;
  };
  // `before` checkpoints numbered from 0 are in place when one more is pushed. With 99 the list
  // just reaches 100 and nothing goes; with 100, number 0 goes. With 150 there are 151 after the
  // push, and 151 - 100 = 51 are dropped at once, leaving 51 to 150.
  for (const Case c : {Case{0, 0}, Case{99, 0}, Case{100, 1}, Case{150, 51}}) {
    SCOPED_TRACE(c.before);
    TenantState s = TenantState::create();
    // Appending directly to the vector gets round the limit of `push_checkpoint`, which is how the
    // list can start out with 150 entries.
    for (std::uint64_t i = 0; i < c.before; ++i) s.checkpoints.push_back(numbered(i));
    s.push_checkpoint(numbered(c.before));
    const std::uint64_t expected = std::min<std::uint64_t>(c.before + 1, 100);
    ASSERT_EQ(s.checkpoints.size(), expected);
    EXPECT_EQ(s.checkpoints.front().message_count, c.first_kept);
    EXPECT_EQ(s.checkpoints.back().message_count, c.before);
    for (std::size_t i = 1; i < s.checkpoints.size(); ++i) {
      EXPECT_EQ(s.checkpoints[i].message_count, s.checkpoints[i - 1].message_count + 1);
    }
  }
}

TEST(TenantStateOpsTest, DedupHashFollowsTheUnescapedCompactRule) {
  Checkpoint c;
  c.session_id = "s1";
  c.type = "session";
  c.message_count = 3;
  // The fixed digest guards the rule itself: a change to the hashed text would stop new hashes
  // from matching those already stored in state files. The next check spells out that text, in
  // which the timestamp comes before the snapshot, unlike the order in the state file, and an
  // unset snapshot is null.
  EXPECT_EQ(dedup_hash(c), "b2f35e81cf7e348da8e1a341102aa3947d94ee864bf63a6f2514e01eae85fa63");
  EXPECT_EQ(dedup_hash(c),
            crypto::sha256_hex(R"({"sessionId":"s1","type":"session","messageCount":3,)"
                               R"("timestamp":"","snapshot":null})"));

  // Texts go into the hashed string without escaping, at the top level and inside the snapshot, so
  // that string need not be valid JSON. Snapshot keys are sorted at each level: `z` is given first
  // here but hashed after `a`. The count is 2^64 - 1 and must be printed in full as an unsigned
  // integer.
  Checkpoint quoted;
  quoted.session_id = "a\"b";
  quoted.type = "t\\";
  quoted.message_count = 18446744073709551615ULL;
  quoted.timestamp = "2026-01-01T00:00:00+00:00";
  quoted.snapshot = Value::object({{"z", 1}, {"a", Value::object({{"y", 2}, {"b", "\xc3\xa9"}})}});
  EXPECT_EQ(dedup_hash(quoted),
            crypto::sha256_hex(R"({"sessionId":"a"b","type":"t\","messageCount":)"
                               R"(18446744073709551615,"timestamp":"2026-01-01T00:00:00+00:00",)"
                               R"("snapshot":{"a":{"b":")"
                               "\xc3\xa9"
                               R"(","y":2},"z":1}})"));

  auto reordered = parse_record<Checkpoint>(
      R"({"sessionId":"a\"b","type":"t\\","messageCount":18446744073709551615,)"
      R"("snapshot":{"a":{"y":2,"b":"\u00e9"},"z":1},"timestamp":"2026-01-01T00:00:00+00:00"})");
  ASSERT_TRUE(reordered) << reordered.error().text;
  EXPECT_EQ(dedup_hash(*reordered), dedup_hash(quoted));
}

TEST(TenantStateOpsTest, SessionsAreFoundByTheirPairIdAndUpsertedInPlace) {
  TenantState s = TenantState::create();
  EXPECT_EQ(s.find_session(""), nullptr);
  // The pair id and the record's own id differ on purpose. Lookups go by the pair id, so `a` is
  // found and `other` is not, and matching is exact, including case.
  s.upsert_session("a", session("other", "1"));
  s.upsert_session("b", session("b", "2"));
  EXPECT_EQ(s.find_session("other"), nullptr);
  ASSERT_NE(s.find_session("a"), nullptr);
  EXPECT_EQ(s.find_session("a")->created_at, "1");
  EXPECT_EQ(s.find_session(""), nullptr);
  EXPECT_EQ(s.find_session("A"), nullptr);

  // Replaces the whole record but leaves the pair at its index, so `b` stays second. Just an id
  // not yet present is appended at the end.
  s.upsert_session("a", session("a", "3"));
  ASSERT_EQ(s.sessions.size(), 2u);
  EXPECT_EQ(s.sessions[0].first, "a");
  EXPECT_EQ(s.sessions[0].second.created_at, "3");
  EXPECT_EQ(s.sessions[0].second.id, "a");
  EXPECT_EQ(s.sessions[1].first, "b");

  // An empty id is treated like any other: not found until it has been added, then found as usual.
  s.upsert_session("", session("", "4"));
  EXPECT_EQ(s.sessions.back().first, "");
  ASSERT_NE(s.find_session(""), nullptr);
  // The returned pointer refers to the stored record, so a write through it changes the state
  // itself.
  s.find_session("")->message_count += 1;
  EXPECT_EQ(s.sessions.back().second.message_count, 1u);
}

TEST(TenantStateOpsTest, DeletedAndRestrictedListsAddOnceAndRemoveEveryCopy) {
  TenantState s = TenantState::create();
  s.add_deleted_entry("abc");
  s.add_deleted_entry("abc");
  s.add_deleted_entry("ABC");
  EXPECT_EQ(s.deleted_entries, (std::vector<std::string>{"abc", "ABC"}));

  // Duplicates read from a file stay; adding an existing text changes nothing.
  s.restricted_entries = {"x", "h", "y", "h"};
  s.add_restricted_entry("h");
  EXPECT_EQ(s.restricted_entries, (std::vector<std::string>{"x", "h", "y", "h"}));
  // Removes both copies of `h` and keeps the order of the others. Adding it again afterwards puts
  // a single copy at the end, not in its former place.
  s.remove_restricted_entry("h");
  EXPECT_EQ(s.restricted_entries, (std::vector<std::string>{"x", "y"}));
  s.remove_restricted_entry("missing");
  EXPECT_EQ(s.restricted_entries, (std::vector<std::string>{"x", "y"}));
  s.add_restricted_entry("h");
  EXPECT_EQ(s.restricted_entries, (std::vector<std::string>{"x", "y", "h"}));
}

// An unknown id is appended with the given file text and a count of 0; a known id gives back the
// existing entry and ignores the text. Twig 0 is therefore counted twice, reaching 2, under its
// first file name.
TEST(TenantStateOpsTest, TwigMetaMutFindsByIdAndKeepsTheFirstFileText) {
  TenantState s = TenantState::create();
  s.twig_meta_mut(0, "t/twig_000000.jsonl").count += 1;
  s.twig_meta_mut(1, "t/twig_000001.jsonl").count += 1;
  // Taken after both entries exist. An append to the vector may move its elements, so a reference
  // obtained before one must not be used after it.
  TwigMeta& again = s.twig_meta_mut(0, "elsewhere");
  again.count += 1;
  EXPECT_EQ(s.twigs,
            (std::vector<TwigMeta>{{0, "t/twig_000000.jsonl", 2}, {1, "t/twig_000001.jsonl", 1}}));
}

// --- Files ------------------------------------------------------------------------------

template <class T>
T run(boost::asio::awaitable<T> task) {
  // Lets a plain test body call a coroutine and get its result as a normal return value.
  return rt::testing::run(std::move(task), 1, 1);
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run at the same time apart. Anything
    // left under the same name by an earlier run is deleted first, since process ids are reused.
    root_ = stdfs::temp_directory_path() /
            ("velk_state_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    // Named here but not created, so the persist test also shows that saving makes the missing
    // directories.
    core_ = root_ / "tenants" / "default";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  static std::string read(const stdfs::path& path) {
    // Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an
    // empty string, so an empty result does not prove that the file exists.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const stdfs::path& path, std::string_view bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the next call reads it. Existing content is replaced; a missing parent directory is
    // not created.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  stdfs::path root_;
  stdfs::path core_;
};

TEST_F(StateFileTest, PersistStampsOnlyTheWrittenCopyAndLoadReadsItBackTwice) {
  TenantState s = sample();
  s.version = "2.5.40-unified";
  Status persisted = run(state::persist_state(core_, s));
  ASSERT_TRUE(persisted) << persisted.error().text;

  const std::string text = read(core_ / "state.json");
  auto on_disk = TenantState::deserialize(text);
  ASSERT_TRUE(on_disk) << on_disk.error().text;
  // The sample's timestamp is a fixed past text. Had saving stamped the caller's state as well,
  // the two would now be equal.
  EXPECT_NE(on_disk->timestamp, s.timestamp);
  EXPECT_TRUE(timeutil::parse_rfc3339(on_disk->timestamp).has_value()) << on_disk->timestamp;
  EXPECT_EQ(on_disk->version, "2.5.40-unified");
  // With the timestamp taken from the file, the rest must match byte for byte, including the older
  // version, which saving leaves alone.
  TenantState stamped = s;
  stamped.timestamp = on_disk->timestamp;
  EXPECT_EQ(text, stamped.serialize_pretty());
  // One entry means `state.json` alone: no temporary file remains once saving has finished.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(core_), stdfs::directory_iterator()), 1);

  Result<state::LoadedState> loaded = run(state::load_state(core_));
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_TRUE(loaded->state) << loaded->damage;
  EXPECT_EQ(*loaded->state, stamped);
  Status again = run(state::persist_state(core_, *loaded->state));
  ASSERT_TRUE(again) << again.error().text;
  Result<state::LoadedState> reloaded = run(state::load_state(core_));
  ASSERT_TRUE(reloaded) << reloaded.error().text;
  ASSERT_TRUE(reloaded->state) << reloaded->damage;
  // The second save wrote a new timestamp, so it is set back before comparing; all other fields
  // must have survived two rounds.
  reloaded->state->timestamp = stamped.timestamp;
  EXPECT_EQ(*reloaded->state, stamped);
}

// Loading has three outcomes a caller must tell apart. A missing file succeeds with no state and
// no damage text, unreadable content succeeds with no state and a damage text, and a file that
// cannot be read at all is an error.
TEST_F(StateFileTest, LoadTellsAMissingFileFromDamagedBytesFromAFileOutOfReach) {
  Result<state::LoadedState> missing = run(state::load_state(core_));
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_FALSE(missing->state);
  EXPECT_EQ(missing->damage, "");

  stdfs::create_directories(core_);
  struct Case {
    const char* name;
    std::string bytes;
    std::string damage;
  };
  // The prefix shows which step refused the bytes. The byte ff cannot occur in UTF-8, and that
  // check comes before parsing, hence `read` and not `parse`. The empty file takes its expected
  // text from `deserialize`, so here just the prefix is fixed.
  const Case cases[] = {
      {"missing field", replaced(kFreshFile, "  \"version\": \"2.5.49-unified\",\n", ""),
       "load_state parse: missing field `version` at line 23 column 1"},
      {"empty file", "", "load_state parse: " + TenantState::deserialize("").error().text},
      {"not UTF-8", "{\"initialized\": \"\xff\"}", "load_state read: file is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(core_ / "state.json", c.bytes);
    Result<state::LoadedState> damaged = run(state::load_state(core_));
    ASSERT_TRUE(damaged) << damaged.error().text;
    EXPECT_FALSE(damaged->state);
    EXPECT_EQ(damaged->damage, c.damage);
  }

  stdfs::remove(core_ / "state.json");
  // A directory in the file's place is there but cannot be read as a file, so this is reported as
  // an error and not as damage.
  stdfs::create_directories(core_ / "state.json");
  Result<state::LoadedState> directory = run(state::load_state(core_));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "load_state read: Is a directory");
}

TEST_F(StateFileTest, PersistBelowAFileFailsWithTheDirectoryTextAndWritesNothing) {
  write(root_ / "plain", "x");
  // `plain` is a regular file, so no directory can be created beneath it and saving fails before
  // any state is written. Just the start of the message is compared, as the rest is the reason for
  // the failure.
  const stdfs::path below = root_ / "plain" / "core";
  Status persisted = run(state::persist_state(below, TenantState::create()));
  ASSERT_FALSE(persisted);
  EXPECT_TRUE(persisted.error().text.starts_with("ensure_dir " + below.string() + ": "))
      << persisted.error().text;
  EXPECT_EQ(read(root_ / "plain"), "x");
}

}  // namespace
}  // namespace velk
