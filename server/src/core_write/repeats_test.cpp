/*
 * Checks the helpers that replay a stored answer to a repeated request and the lookups that find
 * an already stored message. The cache tests pass every time in as a plain number, so that the
 * exact millisecond at which an answer stops being replayed or is swept can be tested without
 * waiting. Storing an answer also sweeps old ones, while replaying only reads; the tests therefore
 * check the removal count, the cache size and the surviving answers separately. The lookup test
 * fills a core's window and its side tables by hand, because the helpers read different ones of
 * them.
 */
#include "core_write/repeats.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk::core_write {
namespace VELK_TEST_UNIT {

// Builds an answer that differs for each `pos`, so that comparing a cached answer with
// answer_of(n) tells which of several stores under one key survived.
json::Value answer_of(std::uint64_t pos) {
  json::Value answer = json::Value::object();
  answer["entryHash"] = "h" + std::to_string(pos);
  answer["success"] = true;
  answer["twigPos"] = pos;
  return answer;
}

TEST(IdempotencyCallerTest, OwnerAnonymousAndEachAgentKeyAreSeparateCallers) {
  access::AgentBinding binding;
  binding.key_id = "ak-00000000000000aa";
  EXPECT_EQ(idempotency_caller(access::Principal{access::Principal::Owner{}}), "owner");
  EXPECT_EQ(idempotency_caller(access::Principal{access::Principal::Anonymous{}}), "anonymous");
  EXPECT_EQ(idempotency_caller(access::Principal{access::Principal::Agent{binding}}),
            "agent:ak-00000000000000aa");
}

TEST(IdempotencyCacheTest, ReplaysOnlyTheSameCallerAndKeyForLessThanAnHour) {
  app::IdempotencyCache cache;
  const app::IdempotencyKey key{"owner", "k1"};
  // The sweep cutoff is 1000000 - 60000 = 940000, below the new entry's own time, so nothing is
  // removed.
  EXPECT_EQ(idempotency_remember(cache, key, answer_of(3), 1'000'000, 60'000), 0u);

  struct Case {
    const char* name;
    app::IdempotencyKey key;
    std::uint64_t now_ms;
    bool replayed;
  };
  // The replay limit does not depend on the 60000 ms TTL given to the store: the entry still
  // replays one millisecond before kIdempotencyReplayMs, because no later store has swept it. With
  // the clock at 999000 the entry lies 1000 ms in the future, where an unsigned age would wrap to
  // a huge number; it must count as fresh. The swapped case shows that caller and key are compared
  // as separate fields.
  const std::vector<Case> cases = {
      {"same key at once", key, 1'000'000, true},
      {"clock behind the entry", key, 999'000, true},
      {"just under an hour", key, 1'000'000 + kIdempotencyReplayMs - 1, true},
      {"an hour old", key, 1'000'000 + kIdempotencyReplayMs, false},
      {"another caller", {"agent:ak-1", "k1"}, 1'000'000, false},
      {"anonymous caller", {"anonymous", "k1"}, 1'000'000, false},
      {"another key", {"owner", "k2"}, 1'000'000, false},
      {"caller and key swapped", {"k1", "owner"}, 1'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<json::Value> replay = idempotency_replay(cache, c.key, c.now_ms);
    ASSERT_EQ(replay.has_value(), c.replayed);
    if (!replay) continue;
    json::Value expected = answer_of(3);
    // The flag is expected only in the replayed value, which is how a client can tell a repeat
    // from the first answer.
    expected["dedupByKey"] = true;
    EXPECT_EQ(*replay, expected);
  }
  // A replay never touches the cache, expired or not.
  EXPECT_EQ(cache.size(), 1u);
}

// A JSON string has no members, so there is nowhere to put "dedupByKey"; the stored value must
// come back unchanged.
TEST(IdempotencyCacheTest, ANonObjectAnswerIsReplayedWithoutTheFlag) {
  app::IdempotencyCache cache;
  (void)idempotency_remember(cache, {"owner", ""}, json::Value("text"), 10, 60'000);
  EXPECT_EQ(idempotency_replay(cache, {"owner", ""}, 10), json::Value("text"));
}

TEST(IdempotencyCacheTest, StorePrunesEntriesAtOrBeyondTheTtlAndReplacesAnEarlierAnswer) {
  app::IdempotencyCache cache;
  (void)idempotency_remember(cache, {"owner", "old"}, answer_of(1), 1'000, 60'000);
  (void)idempotency_remember(cache, {"owner", "edge"}, answer_of(2), 2'000, 60'000);
  (void)idempotency_remember(cache, {"owner", "young"}, answer_of(3), 50'000, 60'000);
  // cutoff = 62000 - 60000 = 2000: "old" and "edge" (stored at or before it) go.
  EXPECT_EQ(idempotency_remember(cache, {"owner", "young"}, answer_of(4), 62'000, 60'000), 2u);
  // Three keys were stored and "young" a second time: two were swept and the repeated key was
  // overwritten in place, which leaves one. The overwritten answer is not part of the returned
  // count of 2.
  ASSERT_EQ(cache.size(), 1u);
  const app::IdempotencyEntry* young = cache.find({"owner", "young"});
  ASSERT_NE(young, nullptr);
  EXPECT_EQ(young->answer.get(), answer_of(4));

  // A TTL beyond the clock prunes nothing; a TTL of 0 removes the new entry itself.
  EXPECT_EQ(idempotency_remember(cache, {"owner", "x"}, answer_of(5), 100, 1'000), 0u);
  // With a TTL of 0 the cutoff is 62000 itself, which takes "x" (100), "young" (62000) and "y"
  // (62000).
  EXPECT_EQ(idempotency_remember(cache, {"owner", "y"}, answer_of(6), 62'000, 0), 3u);
  EXPECT_TRUE(cache.empty());
}

// One entry of a sweep case: stored under `key` at `at` with answer_of(answer).
struct Stored {
  std::string key;
  std::uint64_t at = 0;
  std::uint64_t answer = 0;
};

// Each case starts with a fresh cache, fills it directly, makes one sweeping store and then
// compares the count, the size and every key ever used with what should be left.
TEST(IdempotencySweepTest, AStoreKeepsExactlyTheEntriesYoungerThanTheTtl) {
  struct Case {
    std::string name;
    std::vector<Stored> before;  // stored in this order, without a sweep
    Stored last;                 // then remembered at last.at with ttl_ms
    std::uint64_t ttl_ms = 0;
    // Counts swept entries only; an entry that is overwritten under its own key does not add to
    // it.
    std::uint64_t removed = 0;
    std::map<std::string, std::uint64_t> kept;  // key -> the answer it keeps
  };
  // In the first case the cutoff is 100000 - 60000 = 40000, so 39999 and 40000 go and 40001 stays.
  // The cases that store "k" twice guard the time order: the place for the earlier time must
  // disappear on replacement, or the sweep would remove a fresh entry (1000, then 50000) or count
  // one entry twice (30000 both times).
  std::vector<Case> cases = {
      {"the boundary now - ttl goes, one later stays",
       {{"a", 39'999, 1}, {"b", 40'000, 2}, {"c", 40'001, 3}},
       {"new", 100'000, 9},
       60'000,
       2,
       {{"c", 3}, {"new", 9}}},
      {"a TTL of 0 removes everything up to now, the new entry included",
       {{"a", 1, 1}, {"b", 100'000, 2}, {"future", 100'001, 3}},
       {"new", 100'000, 9},
       0,
       3,
       {{"future", 3}}},
      {"entries stored in the future stay",
       {{"old", 10, 1}, {"future", 900'000, 2}},
       {"new", 100'000, 9},
       60'000,
       1,
       {{"future", 2}, {"new", 9}}},
      {"a TTL beyond the clock removes only entries stored at 0",
       {{"zero", 0, 1}, {"one", 1, 2}},
       {"new", 100, 9},
       1'000,
       1,
       {{"one", 2}, {"new", 9}}},
      {"a key replaced later is judged by its new time only",
       {{"k", 1'000, 1}, {"k", 50'000, 2}},
       {"new", 100'000, 9},
       60'000,
       0,
       {{"k", 2}, {"new", 9}}},
      {"a key replaced at the same time is removed once",
       {{"k", 30'000, 1}, {"other", 30'000, 2}, {"k", 30'000, 3}},
       {"new", 100'000, 9},
       60'000,
       2,
       {{"new", 9}}},
      {"a key replaced with an earlier time is judged by that time",
       {{"k", 50'000, 1}, {"k", 30'000, 2}},
       {"new", 100'000, 9},
       60'000,
       1,
       {{"new", 9}}},
      {"the stored key replaces its own expired entry",
       {{"k", 1'000, 1}, {"young", 70'000, 2}},
       {"k", 100'000, 9},
       60'000,
       0,
       {{"k", 9}, {"young", 2}}},
  };
  // The cutoff is 65000 - 60000 = 5000, so the times 1 to 5000 go, which makes 5000 removals.
  Case many{"many entries, half of them expired", {}, {"new", 65'000, 9}, 60'000, 5'000, {}};
  // Even i count up from 1 to 5000 and odd i count down from 10000 to 5001: i = 1, 2, 3, 4 give
  // 10000, 1, 9999, 2. Each time from 1 to 10000 occurs exactly once, so the keys are distinct
  // too.
  for (std::uint64_t i = 1; i <= 10'000; ++i) {
    // Stored out of time order, so that the time order is not the order of insertion.
    const std::uint64_t at = i % 2 == 0 ? i / 2 : 10'001 - (i + 1) / 2;
    many.before.push_back({"m" + std::to_string(at), at, at});
    if (at > 5'000) many.kept["m" + std::to_string(at)] = at;
  }
  many.kept["new"] = 9;
  cases.push_back(std::move(many));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::IdempotencyCache cache;
    std::vector<std::string> keys = {c.last.key};
    for (const Stored& s : c.before) {
      // Assigning directly keeps expired entries in place until the one store under test;
      // idempotency_remember would already sweep while the case is being set up.
      cache.assign({"owner", s.key}, {.stored_at = s.at, .answer = answer_of(s.answer)});
      keys.push_back(s.key);
    }
    EXPECT_EQ(idempotency_remember(cache, {"owner", c.last.key}, answer_of(c.last.answer),
                                   c.last.at, c.ttl_ms),
              c.removed);
    EXPECT_EQ(cache.size(), c.kept.size());
    for (const std::string& key : keys) {
      const app::IdempotencyEntry* entry = cache.find({"owner", key});
      const auto kept = c.kept.find(key);
      // This must be an ASSERT: were the entry present but not expected, the comparison below
      // would dereference the end iterator.
      ASSERT_EQ(entry != nullptr, kept != c.kept.end()) << key;
      if (entry != nullptr) {
        EXPECT_EQ(entry->answer.get(), answer_of(kept->second)) << key;
      }
    }
    // Every entry left has exactly one place in the time order: sweeping everything removes each
    // once and leaves nothing behind.
    EXPECT_EQ(idempotency_sweep(cache, std::numeric_limits<std::uint64_t>::max(), 0),
              c.kept.size());
    EXPECT_TRUE(cache.empty());
  }
}

tenant::WindowMessage window_message(std::string entry, std::string content_hash) {
  tenant::WindowMessage message;
  message.entry_hash = std::move(entry);
  message.content_hash = std::move(content_hash);
  return message;
}

// The window is ordered oldest first, and "c1" is carried by both "e1" and "e3", so the expected
// "e1" shows that the search starts at the old end.
TEST(CoreLookupTest, SourceIdsAndContentHashesFindTheOldestWindowMessage) {
  tenant::Core core("/tmp/unused", "default");
  *core.messages.window = {window_message("e1", "c1"), window_message("e2", ""),
                           window_message("e3", "c1")};
  EXPECT_EQ(find_message_by_source_id(core, "t1"), nullptr) << "empty table";

  // A source id leads to an entry hash, and the message is then looked for in the window. "t1"
  // leads to "e2", which is there; "t2" leads to "gone", which is not, so a known id can still
  // yield null.
  index_source_id(core.messages, "t1", "e2");
  index_source_id(core.messages, "t2", "gone");
  const tenant::WindowMessage* found = find_message_by_source_id(core, "t1");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->entry_hash, "e2");
  EXPECT_EQ(find_message_by_source_id(core, "t2"), nullptr) << "left the window";
  EXPECT_EQ(find_message_by_source_id(core, "t3"), nullptr) << "unknown";
  index_source_id(core.messages, "t1", "e3");
  EXPECT_EQ(core.messages.source_ids.find("t1", core.messages.entry_positions), "e3")
      << "a known id takes the new hash";

  EXPECT_EQ(entry_hash_by_content_hash(*core.messages.window, "c1"), "e1");
  EXPECT_EQ(entry_hash_by_content_hash(*core.messages.window, ""), std::nullopt)
      << "a message without a content hash never matches";
  EXPECT_EQ(entry_hash_by_content_hash(*core.messages.window, "c9"), std::nullopt);

  // "c1" is in the window at this point and still counts as unseen: the answer comes from the
  // content_hashes set alone, so code that adds a message has to insert its hash there as well.
  EXPECT_FALSE(content_hash_seen(core, "c1"));
  core.messages.content_hashes.insert("c1");
  EXPECT_TRUE(content_hash_seen(core, "c1"));
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_write
