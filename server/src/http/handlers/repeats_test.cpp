/*
 * Checks how repeated writes are recognised and answered. Three ways are covered: an idempotency
 * key, whose stored answer is replayed per core and caller; a source id, resolved through the
 * core's table to a message still in the window; and a content hash, searched in the window or
 * looked up in the core's set. Times are passed in as plain milliseconds, so the expiry edges are
 * exact. The last test fixes the text of the duplicate and conflict answers.
 */
#include "http/handlers/repeats.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk::http::handlers {
namespace {

// Gives a distinct answer per position, so a comparison shows which stored answer came back: 3
// gives "h3" and twigPos 3.
json::Value answer_of(std::uint64_t pos) {
  json::Value answer = json::Value::object();
  answer["entryHash"] = "h" + std::to_string(pos);
  answer["success"] = true;
  answer["twigPos"] = pos;
  return answer;
}

// The caller string is part of the cache key; the "agent:" prefix keeps an agent's key id from
// ever equalling "owner" or "anonymous".
TEST(IdempotencyCallerTest, OwnerAnonymousAndEachAgentKeyAreSeparateCallers) {
  access::AgentBinding binding;
  binding.key_id = "ak-00000000000000aa";
  EXPECT_EQ(idempotency_caller(access::Principal{access::Principal::Owner{}}), "owner");
  EXPECT_EQ(idempotency_caller(access::Principal{access::Principal::Anonymous{}}), "anonymous");
  EXPECT_EQ(idempotency_caller(access::Principal{access::Principal::Agent{binding}}),
            "agent:ak-00000000000000aa");
}

// The 60,000 ms passed when storing governs pruning by that store only. A replay measures the
// entry's age against kIdempotencyReplayMs, which is why an entry far older than a minute is still
// replayed in the third row.
TEST(IdempotencyCacheTest, ReplaysOnlyTheSameCoreCallerAndKeyForLessThanAnHour) {
  app::IdempotencyCache cache;
  const app::IdempotencyKey key{"default", "owner", "k1"};
  EXPECT_EQ(idempotency_remember(cache, key, answer_of(3), 1'000'000, 60'000), 0u);

  struct Case {
    const char* name;
    app::IdempotencyKey key;
    std::uint64_t now_ms;
    bool replayed;
  };
  // The second row asks 1,000 ms before the store time; an age taken by plain unsigned subtraction
  // would wrap to a huge number, yet the entry must count as fresh. Each of the last four rows
  // changes exactly one part of the key.
  const std::vector<Case> cases = {
      {"same key at once", key, 1'000'000, true},
      {"clock behind the entry", key, 999'000, true},
      {"just under an hour", key, 1'000'000 + kIdempotencyReplayMs - 1, true},
      {"an hour old", key, 1'000'000 + kIdempotencyReplayMs, false},
      {"another core", {"team_01", "owner", "k1"}, 1'000'000, false},
      {"another caller", {"default", "agent:ak-1", "k1"}, 1'000'000, false},
      {"anonymous caller", {"default", "anonymous", "k1"}, 1'000'000, false},
      {"another key", {"default", "owner", "k2"}, 1'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<json::Value> replay = idempotency_replay(cache, c.key, c.now_ms);
    ASSERT_EQ(replay.has_value(), c.replayed);
    if (!replay) continue;
    json::Value expected = answer_of(3);
    // A replay is the stored answer plus this one flag, which lets a client tell it from a first
    // answer.
    expected["dedupByKey"] = true;
    EXPECT_EQ(*replay, expected);
  }
  // A replay never touches the cache, expired or not.
  EXPECT_EQ(cache.size(), 1u);
}

// A JSON string has no members that could hold dedupByKey, so it comes back just as it was stored.
TEST(IdempotencyCacheTest, ANonObjectAnswerIsReplayedWithoutTheFlag) {
  app::IdempotencyCache cache;
  (void)idempotency_remember(cache, {"default", "owner", ""}, json::Value("text"), 10, 60'000);
  EXPECT_EQ(idempotency_replay(cache, {"default", "owner", ""}, 10), json::Value("text"));
}

// Pruning happens while storing: the cutoff is the current time minus the TTL, and the return
// value counts the entries removed.
TEST(IdempotencyCacheTest, StorePrunesEntriesAtOrBeyondTheTtlAndReplacesAnEarlierAnswer) {
  app::IdempotencyCache cache;
  (void)idempotency_remember(cache, {"c", "owner", "old"}, answer_of(1), 1'000, 60'000);
  (void)idempotency_remember(cache, {"c", "owner", "edge"}, answer_of(2), 2'000, 60'000);
  (void)idempotency_remember(cache, {"c", "owner", "young"}, answer_of(3), 50'000, 60'000);
  // cutoff = 62000 - 60000 = 2000: "old" and "edge" (stored at or before it) go.
  EXPECT_EQ(idempotency_remember(cache, {"c", "owner", "young"}, answer_of(4), 62'000, 60'000), 2u);
  // The second store under "young" replaced the answer instead of adding an entry, so one entry is
  // left and it holds answer 4.
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.begin()->second.answer.get(), answer_of(4));

  // A TTL beyond the clock prunes nothing; a TTL of 0 removes the new entry itself.
  EXPECT_EQ(idempotency_remember(cache, {"c", "owner", "x"}, answer_of(5), 100, 1'000), 0u);
  // The cutoff is 62,000 - 0 = 62,000, which takes in "x" stored at 100, "young" and the just
  // added "y": hence 3 and an empty cache.
  EXPECT_EQ(idempotency_remember(cache, {"c", "owner", "y"}, answer_of(6), 62'000, 0), 3u);
  EXPECT_TRUE(cache.empty());
}

// The lookups under test need only the two hashes; the other fields keep their defaults.
tenant::WindowMessage window_message(std::string entry, std::string content_hash) {
  tenant::WindowMessage message;
  message.entry_hash = std::move(entry);
  message.content_hash = std::move(content_hash);
  return message;
}

// The window runs from the oldest message e1 to the newest e3. Content hash c1 sits on both e1 and
// e3, while e2 has none.
TEST(CoreLookupTest, SourceIdsAndContentHashesFindTheOldestWindowMessage) {
  tenant::Core core("/tmp/unused", "default");
  *core.window = {window_message("e1", "c1"), window_message("e2", ""), window_message("e3", "c1")};
  EXPECT_EQ(find_message_by_source_id(core, "t1"), nullptr) << "empty table";

  index_source_id(core, "t1", "e2");
  // No window message has the hash "gone", so t2 is in the table and still must give null, the
  // same result as the unknown t3.
  index_source_id(core, "t2", "gone");
  const tenant::WindowMessage* found = find_message_by_source_id(core, "t1");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->entry_hash, "e2");
  EXPECT_EQ(find_message_by_source_id(core, "t2"), nullptr) << "left the window";
  EXPECT_EQ(find_message_by_source_id(core, "t3"), nullptr) << "unknown";
  index_source_id(core, "t1", "e3");
  EXPECT_EQ(core.source_ids.find("t1", core.entry_positions), "e3")
      << "a known id takes the new hash";

  // Both e1 and e3 match c1, and the older e1 must win.
  EXPECT_EQ(entry_hash_by_content_hash(*core.window, "c1"), "e1");
  EXPECT_EQ(entry_hash_by_content_hash(*core.window, ""), std::nullopt)
      << "a message without a content hash never matches";
  EXPECT_EQ(entry_hash_by_content_hash(*core.window, "c9"), std::nullopt);

  // content_hash_seen answers from core.content_hashes, not from the window: c1 is already on two
  // window messages, yet counts as seen only after the insert.
  EXPECT_FALSE(content_hash_seen(core, "c1"));
  core.content_hashes.insert("c1");
  EXPECT_TRUE(content_hash_seen(core, "c1"));
}

TEST(RepeatAnswerTest, AnswersCarryTheirFlagsAndKeysInByteOrder) {
  // The literals are compared whole, so an added, missing or renamed member fails. The two
  // duplicate answers share their members except for the flag that names how the repeat was found.
  EXPECT_EQ(json::dump(duplicate_by_source_answer("e1", 2, 7)),
            R"({"duplicate":true,"duplicateBySourceId":true,"entryHash":"e1","messageCount":2,)"
            R"("success":true,"totalMessagesOnDisk":7})");
  EXPECT_EQ(json::dump(duplicate_by_content_answer("e1", 0, 7)),
            R"({"duplicate":true,"duplicateByContentHash":true,"entryHash":"e1",)"
            R"("messageCount":0,"success":true,"totalMessagesOnDisk":7})");
  // Unlike the duplicates, a conflict has no "success" member and carries the original's content
  // hash.
  EXPECT_EQ(json::dump(turn_id_conflict_answer("e1", "c1", "t1")),
            R"({"conflict":true,"contentMismatch":true,"entryHash":"e1","error":)"
            R"("TURN_ID_CONFLICT","hint":"same turn id with different content — resend )"
            R"(identical content to dedup, or use a new turn id for a separate event",)"
            R"("originalContentHash":"c1","sourceId":"t1"})");
}

}  // namespace
}  // namespace velk::http::handlers
