/*
 * Checks that the entry hash set answers correctly by text and by fingerprint while its filter
 * grows, gathers stale bits and is rebuilt. A bit lost on the way would hide a held text, so the
 * long test compares every answer with the membership worked out from the number in the text.
 */
#include "search/window/entry_hash_set.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/window/twig_line_cache.hpp"

namespace velk::search::window {
namespace VELK_TEST_UNIT {

const std::string kHex(64, 'a');

TEST(EntryHashSetTest, HoldsEachTextOnceAndAnswersByTextAndByFingerprint) {
  // Five entries but three distinct texts; the empty one counts as a text of its own.
  const std::vector<std::string> listed = {kHex, "h1", kHex, "", "h1"};
  EntryHashSet set(listed);
  EXPECT_EQ(set.size(), 3u) << "duplicates of a list count once";
  for (const std::string& hash : listed) {
    SCOPED_TRACE(hash);
    EXPECT_TRUE(set.contains(hash));
    EXPECT_TRUE(set.has_fingerprint(twig_hash_fingerprint(hash)));
  }
  EXPECT_FALSE(set.contains("h2"));
  // The first 16 bytes equal those of kHex, so the length alone sets the two filter hashes apart.
  EXPECT_FALSE(set.contains(kHex.substr(1)));
  EXPECT_FALSE(set.has_fingerprint(twig_hash_fingerprint("h2")));

  EXPECT_FALSE(set.insert("h1"));
  EXPECT_TRUE(set.insert("h2"));
  EXPECT_TRUE(set.contains("h2"));
  // One erasure against three remaining texts starts no rebuild, so the filter bit stays set and
  // the nodes must refuse "h1" below.
  EXPECT_TRUE(set.erase("h1"));
  EXPECT_FALSE(set.erase("h1"));
  EXPECT_FALSE(set.contains("h1"));
  EXPECT_FALSE(set.has_fingerprint(twig_hash_fingerprint("h1")));
  EXPECT_TRUE(set.contains(kHex)) << "erasing one text leaves the others";
  EXPECT_EQ(set.size(), 3u);
}

// The set grows its filter as texts arrive and makes it again after many are erased: across both,
// every held text is found and no erased one is.
TEST(EntryHashSetTest, ManyInsertsAndErasesNeverLoseOrInventAText) {
  const auto text = [](int i) { return "hash-" + std::to_string(i); };
  EntryHashSet set;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(set.insert(text(i)));
  for (int i = 0; i < 5000; i += 2) ASSERT_TRUE(set.erase(text(i)));
  // The first erasure here makes 2501 stale bits against 2499 held texts, which rebuilds the
  // filter.
  for (int i = 1; i < 5000; i += 4) ASSERT_TRUE(set.erase(text(i)));
  for (int i = 0; i < 5000; i += 2) ASSERT_TRUE(set.insert(text(i)));
  std::size_t held = 0;
  for (int i = 0; i < 6000; ++i) {
    // Even numbers were put back and 3 modulo 4 was never erased: 2500 + 1250 = 3750 held.
    const bool expected = i < 5000 && (i % 2 == 0 || i % 4 == 3);
    held += expected ? 1 : 0;
    ASSERT_EQ(set.contains(text(i)), expected) << text(i);
    if (expected) {
      ASSERT_TRUE(set.has_fingerprint(twig_hash_fingerprint(text(i)))) << text(i);
    }
  }
  EXPECT_EQ(set.size(), held);
  const std::vector<std::string> listed = {text(1), text(2)};
  EXPECT_EQ(EntryHashSet(listed).size(), 2u);
}

TEST(EntryHashSetTest, TheSharedEmptySetListsNothing) {
  ASSERT_NE(no_entry_hashes(), nullptr);
  EXPECT_TRUE(no_entry_hashes()->empty());
  EXPECT_FALSE(no_entry_hashes()->contains(""));
  EXPECT_FALSE(no_entry_hashes()->has_fingerprint(twig_hash_fingerprint("")));
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::search::window
