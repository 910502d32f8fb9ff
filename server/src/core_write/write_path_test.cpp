#include "core_write/write_path.hpp"

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "search/full_index.hpp"

namespace velk::core_write {
namespace VELK_TEST_UNIT {

using test_support::ScopedEnv;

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
  const ScopedEnv window("VELK_MAX_WINDOW_MESSAGES", "100");
  constexpr std::uint64_t kMessages = 200'000;
  tenant::Core core("/nonexistent-data-dir", "default");
  SessionInfo session;
  session.id = "s1";
  core.state.upsert_session("s1", std::move(session));

  // Messages long gone from the window, and the last ones.
  std::map<std::uint64_t, std::string> sampled = {{0, ""}, {1, ""}, {99'999, ""}, {199'999, ""}};
  for (std::uint64_t n = 0; n < kMessages; ++n) {
    const PlacedMessage placed = placed_message(n);
    if (const auto it = sampled.find(n); it != sampled.end()) {
      it->second = placed.hashes.entry_hash;
    }
    (void)apply_committed(core, placed);
    ASSERT_LE(core.indexes.pending_fsi_docs.size(), search::index::kMaxPendingFsiDocs) << n;
  }

  EXPECT_EQ(core.messages.window->size(), 100u);
  EXPECT_LE(core.messages.content_hashes.size(), 100u);
  EXPECT_LE(core.messages.pair_keys.size(), 100u);
  EXPECT_TRUE(core.indexes.fsi_stale) << "the queue passed its cap without a flush";
  EXPECT_TRUE(core.indexes.pending_fsi_docs.empty());

  ASSERT_EQ(core.messages.entry_positions.size(), kMessages);
  ASSERT_EQ(core.messages.source_ids.size(), kMessages);
  EXPECT_LE(core.messages.entry_positions.memory_bytes(), 64 * kMessages)
      << core.messages.entry_positions.memory_bytes() / kMessages << " bytes per entry hash";
  EXPECT_LE(core.messages.source_ids.memory_bytes(), 64 * kMessages)
      << core.messages.source_ids.memory_bytes() / kMessages << " bytes per source id";
  for (const auto& [n, entry_hash] : sampled) {
    SCOPED_TRACE(n);
    EXPECT_EQ(
        core.messages.source_ids.find("turn-" + std::to_string(n), core.messages.entry_positions),
        entry_hash);
    EXPECT_EQ(core.messages.entry_positions.find(entry_hash),
              (tenant::TwigPosition{n / tenant::kTwigCapacity, n % tenant::kTwigCapacity}));
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_write
