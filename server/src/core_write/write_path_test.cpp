/*
 * Checks two promises of the write path without disk or locks: what applying committed messages
 * leaves in a core's tables, and that a drafted line, once placed, equals the line written
 * directly. The first test feeds one core a long run of generated messages through
 * apply_committed, then compares the bounded structures with those that must remember everything.
 * The second crosses awkward texts with both line forms and several places, using stored_line as
 * the reference for draft_line followed by placed_line.
 */
#include "core_write/write_path.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "search/full/index.hpp"

namespace velk::core_write {
namespace VELK_TEST_UNIT {

using test_support::ScopedEnv;

// Builds message n as if place_message had numbered it. Content, timestamp and source id all
// contain n, so no two messages repeat each other. With 2048 lines per twig, n = 99,999 lands in
// twig 48 at position 1695.
PlacedMessage placed_message(std::uint64_t n) {
  PlacedMessage placed;
  placed.message = NewMessage{.session_id = "s1",
                              .type = "user",
                              .content = "message " + std::to_string(n) + " about the harbour",
                              .timestamp = "2026-01-01T00:00:00." + std::to_string(n) + "Z",
                              .source_id = "turn-" + std::to_string(n)};
  placed.hashes = hash_message(placed.message);
  placed.sequence = n;
  placed.twig_id = n / tenant::kTwigCapacity;
  placed.twig_pos = n % tenant::kTwigCapacity;
  return placed;
}

TEST(ApplyCommittedTest, ABusyCoreKeepsEveryMessageInCompactTablesAndItsIndexQueueBounded) {
  // A window of 100 is tiny beside the 200,000 messages, so nearly all of them are trimmed out and
  // lookups for old ones cannot lean on the window.
  const ScopedEnv window("VELK_MAX_WINDOW_MESSAGES", "100");
  constexpr std::uint64_t kMessages = 200'000;
  tenant::Core core("/nonexistent-data-dir", "default");
  SessionInfo session;
  session.id = "s1";
  core.state.upsert_session("s1", std::move(session));

  // Messages long gone from the window, and the last ones.
  std::map<std::uint64_t, std::string> sampled = {{0, ""}, {1, ""}, {99'999, ""}, {199'999, ""}};
  for (std::uint64_t n = 0; n < kMessages; ++n) {
    // Being const, this selects the apply_committed overload that works on a copy.
    const PlacedMessage placed = placed_message(n);
    if (const auto it = sampled.find(n); it != sampled.end()) {
      it->second = placed.hashes.entry_hash;
    }
    (void)apply_committed(core, placed);
    // Checked after each apply, since a queue that overshot and was emptied later would pass a
    // check made only at the end.
    ASSERT_LE(core.indexes.pending_fsi_docs.size(), search::full::kMaxPendingFsiDocs) << n;
  }

  EXPECT_EQ(core.messages.window->size(), 100u);
  EXPECT_LE(core.messages.content_hashes.size(), 100u);
  EXPECT_LE(core.messages.pair_keys.size(), 100u);
  // Nothing here flushes the index, so passing the cap must leave it marked stale with an empty
  // queue.
  EXPECT_TRUE(core.indexes.fsi_stale) << "the queue passed its cap without a flush";
  EXPECT_TRUE(core.indexes.pending_fsi_docs.empty());

  // Unlike the window's tables, these two must keep an entry for every message, at no more than 64
  // bytes each on average.
  ASSERT_EQ(core.messages.entry_positions.size(), kMessages);
  ASSERT_EQ(core.messages.source_ids.size(), kMessages);
  EXPECT_LE(core.messages.entry_positions.memory_bytes(), 64 * kMessages)
      << core.messages.entry_positions.memory_bytes() / kMessages << " bytes per entry hash";
  EXPECT_LE(core.messages.source_ids.memory_bytes(), 64 * kMessages)
      << core.messages.source_ids.memory_bytes() / kMessages << " bytes per source id";
  for (const auto& [n, entry_hash] : sampled) {
    SCOPED_TRACE(n);
    // The lookup also takes the position table, so this exercises both tables together.
    EXPECT_EQ(
        core.messages.source_ids.find("turn-" + std::to_string(n), core.messages.entry_positions),
        entry_hash);
    EXPECT_EQ(core.messages.entry_positions.find(entry_hash),
              (tenant::TwigPosition{n / tenant::kTwigCapacity, n % tenant::kTwigCapacity}));
  }
}

// A line drafted before the message had its place, then placed, is the line written at the place,
// whatever the texts hold (the place's own key names and quotes among them).
TEST(DraftLineTest, APlacedDraftIsTheStoredLine) {
  // Imitates the text around the two numbers, to catch a draft that locates them by searching and
  // stops inside a message field.
  const std::string marker = R"(,"twigId":0,"twigPos":0,"type":)";
  const std::vector<NewMessage> messages = {
      {.session_id = "s1", .type = "user", .content = "hello", .timestamp = "2026-01-01T00:00:00Z"},
      {.session_id = "s\"2",
       .type = "tool",
       .content = "quote \" backslash \\ tab \t nl \n",
       .timestamp = "t",
       .source_id = "turn-1"},
      {.session_id = "s3",
       .type = "a" + marker,
       .content = marker + "0" + marker,
       .timestamp = marker,
       .source_id = marker},
      {.session_id = "", .type = "", .content = "", .timestamp = ""},
      {.session_id = "s4",
       .type = "user",
       .content = "caf\u00e9 \xe6\x97\xa5 \x01",
       .timestamp = "2026-01-01T00:00:00.123456789+00:00"},
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Each draft holds one-digit zeros. The largest id has 20 digits, which shifts the position's
  // offset by 19, so filling in one number must not misplace the other.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> places = {
      {0, 0}, {0, 7}, {3, 0}, {12, 2047}, {123'456'789, 1000}, {kMax, kMax}};
  for (const NewMessage& message : messages) {
    for (const LineForm form : {LineForm::kSingle, LineForm::kBatch}) {
      const MessageHashes hashes = hash_message(message);
      for (const auto& [twig_id, twig_pos] : places) {
        SCOPED_TRACE(message.content + " at " + std::to_string(twig_id) + "/" +
                     std::to_string(twig_pos));
        PlacedMessage placed{.message = message, .hashes = hashes};
        placed.twig_id = twig_id;
        placed.twig_pos = twig_pos;
        EXPECT_EQ(placed_line(draft_line(message, hashes, form), twig_id, twig_pos),
                  stored_line(placed, form));
      }
    }
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_write
