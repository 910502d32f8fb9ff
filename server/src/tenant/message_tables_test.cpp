/*
 * Exercises the hex decoding and the three message tables through their public methods. Most tests
 * run a list of named cases through the same steps, with SCOPED_TRACE naming the case that failed,
 * and aim at the borders between storage forms: hex or other keys, packed or odd positions, record
 * numbers or text. The larger ones insert tens of thousands of generated keys, so that the index
 * doubles several times, and check contents and memory use along the way. Keys and positions are
 * derived from a plain counter, so any expected value can be recomputed instead of stored.
 */
#include "tenant/message_tables.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"

namespace velk::tenant {
namespace VELK_TEST_UNIT {

// A well-formed entry hash: the SHA-256 of `n` in hex, as the write path makes them.
std::string entry_hash(std::uint64_t n) {
  // Deterministic, so a test can ask for the same hash again by its number, and different numbers
  // give different keys.
  return crypto::sha256_hex("message " + std::to_string(n));
}

TwigPosition position_of(std::uint64_t n) {
  // The inverse of TwigPosition::sequence: 5001 becomes twig 2 at 905, as 2 * 2048 + 905 = 5001.
  return TwigPosition{n / kTwigCapacity, n % kTwigCapacity};
}

// The rejected texts matter as much as the accepted ones: each table uses this decoding to choose
// between its records and its map, so a second accepted spelling would merge two different keys.
TEST(DigestHexTest, OnlySixtyFourLowercaseHexCharactersSpellADigest) {
  const std::string good = entry_hash(1);
  struct Case {
    const char* name;
    std::string text;
    bool digest;
  };
  // Most bad texts are 64 characters long with a single wrong one at the front or the end, so the
  // length check alone cannot reject them. The NUL is built with a count because a literal would
  // end at it.
  const std::vector<Case> cases = {
      {"an entry hash", good, true},
      {"all digits and letters", std::string(32, '0') + "0123456789abcdef0123456789abcdef", true},
      {"upper case", std::string(64, 'A'), false},
      {"one character short", good.substr(1), false},
      {"one character long", good + "0", false},
      {"a letter past f", std::string(63, 'a') + "g", false},
      {"a space", " " + good.substr(1), false},
      {"a byte past ASCII", "\xff" + good.substr(1), false},
      {"a NUL byte", std::string(1, '\0') + good.substr(1), false},
      {"empty", "", false},
      {"a short test hash", "e3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Digest> digest = digest_from_hex(c.text);
    // Stops the test on a mismatch; the round trip below covers only the texts that decode.
    ASSERT_EQ(digest.has_value(), c.digest);
    if (digest) {
      EXPECT_EQ(digest_to_hex(*digest), c.text) << "the spelling comes back unchanged";
    }
  }
}

TEST(EntryPositionTableTest, FindsOverwritesAndErasesHexAndOtherKeysAlike) {
  const std::string hex = entry_hash(7);
  std::string upper = hex;
  // std::toupper needs a value in the range of unsigned char. The result differs from `hex` only
  // through its letters a to f, which the size check after the inserts relies on.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string key;
  };
  // Every kind of key the load accepts from a twig line: any string, the empty one included.
  const std::vector<Case> cases = {
      {"hex entry hash", hex}, {"upper-case spelling", upper}, {"short", "b2"},
      {"empty", ""},           {"non-ASCII", "\xc3\xa9"},
  };
  EntryPositionTable table;
  // Each key gets its own position, so a lookup that landed on another key's entry would show.
  for (std::size_t i = 0; i < cases.size(); ++i) table.insert(cases[i].key, TwigPosition{0, i});
  ASSERT_EQ(table.size(), cases.size()) << "the upper-case spelling is a key of its own";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.find(c.key), (TwigPosition{0, i}));
    // Far from the first positions, so an overwrite that was lost or went to a neighbour cannot
    // pass by chance.
    table.insert(c.key, TwigPosition{3, 40 + i});
    EXPECT_EQ(table.find(c.key), (TwigPosition{3, 40 + i})) << "overwritten";
    EXPECT_EQ(table.size(), cases.size()) << "an overwrite adds no entry";
  }
  // One absent key for each path: the first is looked up in the index, the second in the map.
  EXPECT_FALSE(table.find(entry_hash(8)));
  EXPECT_FALSE(table.find("b3"));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(table.erase(cases[i].key));
    // The second erase has to report false, which shows that the first one really removed the key.
    EXPECT_FALSE(table.erase(cases[i].key));
    EXPECT_FALSE(table.contains(cases[i].key));
    EXPECT_EQ(table.size(), cases.size() - i - 1);
  }
  // The table is empty by now, but the hash's old record still exists; the insert has to append a
  // new one and find has to reach it.
  table.insert(hex, TwigPosition{9, 9});
  EXPECT_EQ(table.find(hex), (TwigPosition{9, 9})) << "an erased key can come back";
}

TEST(EntryPositionTableTest, InsertIfAbsentStoresOnlyKeysTheTableDoesNotHold) {
  struct Case {
    const char* name;
    std::string key;
    TwigPosition position;
  };
  // One case for each place a position can be kept: in the record, in the map of other keys, and
  // in the map of odd positions, which 2049 within a twig requires.
  const std::vector<Case> cases = {
      {"hex entry hash", entry_hash(1), {0, 1}},
      {"other key", "b2", {0, 2}},
      {"odd position", entry_hash(3), {4, kTwigCapacity + 1}},
  };
  EntryPositionTable table;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(table.insert_if_absent(c.key, c.position));
    EXPECT_EQ(table.find(c.key), c.position);
    // An ordinary position is offered each time, so for the odd case a wrong overwrite would also
    // change the storage form.
    EXPECT_FALSE(table.insert_if_absent(c.key, TwigPosition{7, 7}));
    EXPECT_EQ(table.find(c.key), c.position) << "the held position stays";
  }
  EXPECT_EQ(table.size(), cases.size());
  // After an erase the odd case returns with a position that fits its record, so the new value
  // must be read and not the old map entry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(table.erase(c.key));
    EXPECT_TRUE(table.insert_if_absent(c.key, TwigPosition{7, 7})) << "an erased key is absent";
    EXPECT_EQ(table.find(c.key), (TwigPosition{7, 7}));
  }
  EXPECT_EQ(table.size(), cases.size());
}

// A batch stores what one insert_if_absent after the other would: the first of a key the batch
// repeats, nothing over a key the table held before, odd positions too, and a batch that makes
// the index grow keeps every key it held.
TEST(EntryPositionTableTest, InsertAbsentStoresWhatInsertIfAbsentInOrderWould) {
  // Dereferenced without a check, as entry_hash always gives 64 lowercase hex characters.
  const auto digest = [](std::uint64_t n) { return *digest_from_hex(entry_hash(n)); };
  std::vector<std::pair<Digest, TwigPosition>> batch;
  // 3000 entries cross from twig 0 into twig 1 and make the reserve in insert_absent grow the
  // index from 16 to 4096 slots while it already holds a key.
  for (std::uint64_t n = 0; n < 3000; ++n) batch.emplace_back(digest(n), position_of(n));
  batch.emplace_back(digest(10), TwigPosition{9, 9});                // repeated in the batch
  // Packed without a range check, this would come back as twig 3 at 0.
  batch.emplace_back(digest(5000), TwigPosition{2, kTwigCapacity});  // odd position
  batch.emplace_back(digest(5001), position_of(5001));
  // The first position for this key is an ordinary one, so the repeat must neither replace it nor
  // leave an odd position behind.
  batch.emplace_back(digest(5001), TwigPosition{3, kTwigCapacity + 4});  // repeated, odd

  EntryPositionTable one_by_one;
  EntryPositionTable batched;
  // Both tables start out the same, with one key the batch also contains and one that never
  // reaches the index.
  for (EntryPositionTable* table : {&one_by_one, &batched}) {
    table->insert(entry_hash(20), TwigPosition{8, 8});  // held before
    table->insert("b2", TwigPosition{0, 2});
  }
  for (const auto& [key, position] : batch) {
    one_by_one.insert_if_absent(digest_to_hex(key), position);
  }
  batched.insert_absent(batch);

  // Both should hold 3003 keys: the 3000 counted ones, 5000, 5001 and "b2". Key 20 is among the
  // 3000, and repeats add nothing.
  EXPECT_EQ(batched.size(), one_by_one.size());
  for (const auto& [key, position] : batch) {
    const std::string hex = digest_to_hex(key);
    SCOPED_TRACE(hex);
    EXPECT_EQ(batched.find(hex), one_by_one.find(hex));
  }
  // Comparing the two tables would miss a mistake they share, so the decisive keys are also
  // checked against fixed values.
  EXPECT_EQ(batched.find(entry_hash(10)), position_of(10)) << "the first of a repeated key";
  EXPECT_EQ(batched.find(entry_hash(20)), (TwigPosition{8, 8})) << "a held key keeps its place";
  EXPECT_EQ(batched.find(entry_hash(5001)), position_of(5001));
  EXPECT_EQ(batched.find(entry_hash(5000)), (TwigPosition{2, kTwigCapacity}));
  EXPECT_EQ(batched.find("b2"), (TwigPosition{0, 2}));
  // An empty batch must be accepted and leave the table as it was.
  batched.insert_absent({});
  EXPECT_EQ(batched.size(), one_by_one.size());
}

TEST(EntryPositionTableTest, PositionsNoSequenceNumberSpellsComeBackUnchanged) {
  // The largest 64-bit value; its quotient and remainder by 2048 give the last position whose
  // sequence number does not wrap.
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  struct Case {
    const char* name;
    TwigPosition position;
  };
  // The load keeps whatever line number a twig file gives, also past a twig's capacity.
  const std::vector<Case> cases = {
      {"first", {0, 0}},
      {"last of a twig", {5, kTwigCapacity - 1}},
      {"past a twig's capacity", {5, kTwigCapacity}},
      {"far past it", {0, kMax}},
      {"the largest twig id", {kMax, 0}},
      {"the last sequence number", {kMax / kTwigCapacity, kTwigCapacity - 1}},
      {"the one before it", {kMax / kTwigCapacity, kTwigCapacity - 2}},
      {"the last 32-bit sequence number", position_of(0xFFFF'FFFEu)},
      {"the one after it", position_of(0xFFFF'FFFFu)},
      {"past 32 bits", position_of(std::uint64_t{1} << 32)},
  };
  EntryPositionTable table;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    table.insert(entry_hash(i), cases[i].position);
    // A second group of keys starts with ordinary positions, so the loop below can move one key
    // out of the odd form and another into it.
    table.insert(entry_hash(100 + i), position_of(i));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(table.find(entry_hash(i)), cases[i].position);
    // Moving between the two forms leaves nothing of the other behind.
    table.insert(entry_hash(100 + i), cases[i].position);
    table.insert(entry_hash(i), position_of(i));
    EXPECT_EQ(table.find(entry_hash(i)), position_of(i));
    EXPECT_EQ(table.find(entry_hash(100 + i)), cases[i].position);
    // Erased while it may hold an odd position, then stored again with an ordinary one: the case
    // in which a leftover map entry could surface.
    ASSERT_TRUE(table.erase(entry_hash(100 + i)));
    EXPECT_FALSE(table.find(entry_hash(100 + i)));
    table.insert(entry_hash(100 + i), position_of(i));
    EXPECT_EQ(table.find(entry_hash(100 + i)), position_of(i)) << "no stale odd position";
  }
  // Each key was overwritten or stored again several times, and none of that may add an entry.
  EXPECT_EQ(table.size(), 2 * cases.size());
}

TEST(EntryPositionTableTest, GrowsToManyEntriesWithinSixtyFourBytesEachAndSurvivesErasure) {
  constexpr std::uint64_t kCount = 30'000;
  EntryPositionTable table;
  for (std::uint64_t n = 0; n < kCount; ++n) {
    // No reserve beforehand, so the index has to grow step by step through each doubling.
    table.insert(entry_hash(n), position_of(n));
    // Every size, not just the final one: right after the index doubles it is least full.
    if (n >= 4096) {
      // The 6145th key, for example, doubles 8192 slots to 16384, or 65,536 bytes. With 25 chunks
      // of 256 records at 36 bytes, 230,400 bytes, that is about 296,000 against a limit of
      // 393,280. Smaller tables are left out because their fixed costs weigh more per entry.
      ASSERT_LE(table.memory_bytes(), 64 * (n + 1)) << n + 1 << " entries";
    }
  }
  ASSERT_EQ(table.size(), kCount);
  for (std::uint64_t n = 0; n < kCount; ++n) ASSERT_EQ(table.find(entry_hash(n)), position_of(n));

  // Erasing every other entry must leave every remaining one reachable along its probe run.
  for (std::uint64_t n = 0; n < kCount; n += 2) ASSERT_TRUE(table.erase(entry_hash(n)));
  EXPECT_EQ(table.size(), kCount / 2);
  for (std::uint64_t n = 0; n < kCount; ++n) {
    // Odd numbers must still be found and even ones must be gone. An erase that left a gap in a
    // probe run would lose some of the odd ones.
    ASSERT_EQ(table.find(entry_hash(n)), n % 2 ? std::optional(position_of(n)) : std::nullopt) << n;
  }
}

TEST(EntryPositionTableTest, KeysThatShareTheirFirstBytesStillSpreadOverTheIndex) {
  // Hex keys that differ only at the end, as a hand-written or imported file may hold.
  EntryPositionTable table;
  // The number fills at most the last five characters, so the first 29 bytes of every key are
  // zero. A slot hash that used only the leading bytes would send all keys to one slot, and every
  // insert would walk the whole run. That would show as running time, as the assertions check
  // contents only.
  for (std::uint64_t n = 0; n < 20'000; ++n) {
    std::string key(64, '0');
    const std::string tail = std::to_string(n);
    key.replace(64 - tail.size(), tail.size(), tail);
    table.insert(key, position_of(n));
  }
  EXPECT_EQ(table.size(), 20'000u);
  // 59 zeros and five digits make up the 64 characters, so this is the last key inserted.
  EXPECT_EQ(table.find(std::string(59, '0') + "19999"), position_of(19'999));
}

TEST(SourceIdTableTest, FindsOverwritesAndKeepsUnknownEntryHashesAsText) {
  EntryPositionTable entries;
  entries.insert(entry_hash(1), TwigPosition{0, 1});
  entries.insert(entry_hash(2), TwigPosition{0, 2});
  entries.insert("b2", TwigPosition{0, 3});
  SourceIdTable table;
  EXPECT_TRUE(table.empty());
  // Asked before any insert, when the index has no slots at all.
  EXPECT_FALSE(table.find("turn-1", entries));

  struct Case {
    const char* name;
    std::string source_id;
    std::string entry_hash;
  };
  // Covers both storage forms. Hashes 1 and 2 are kept as record numbers; "b2" is kept as text
  // although the positions hold it, because only hex hashes have records, and hash 9 because they
  // lack it. Two source ids share hash 1, which is allowed.
  const std::vector<Case> cases = {
      {"hex entry hash the positions hold", "turn-1", entry_hash(1)},
      {"empty source id", "", entry_hash(2)},
      {"short entry hash the positions hold", "turn-b", "b2"},
      {"hex entry hash the positions lack", "turn-9", entry_hash(9)},
      {"long source id", std::string(300, 'x'), entry_hash(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.insert(c.source_id, c.entry_hash, entries), std::nullopt) << "was unknown";
  }
  ASSERT_EQ(table.size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.find(c.source_id, entries), c.entry_hash);
  }
  EXPECT_FALSE(table.find("turn-2", entries));
  // One character shorter than a stored id, so it must not match.
  EXPECT_FALSE(table.find(std::string(299, 'x'), entries));

  // A known source id takes the new entry hash, from text to record and back, and the insert
  // gives back the one it named before.
  EXPECT_EQ(table.insert("turn-9", entry_hash(2), entries), entry_hash(9));
  EXPECT_EQ(table.find("turn-9", entries), entry_hash(2));
  EXPECT_EQ(table.insert("turn-1", "gone", entries), entry_hash(1));
  EXPECT_EQ(table.find("turn-1", entries), "gone");
  EXPECT_EQ(table.insert("turn-1", "gone", entries), "gone");
  EXPECT_EQ(table.size(), cases.size());

  // An entry hash the positions forget later is still the one stored for its source id.
  ASSERT_TRUE(entries.erase(entry_hash(2)));
  // The empty source id was stored with hash 2 as a record number, and that record keeps its key
  // after the erase.
  EXPECT_EQ(table.find("", entries), entry_hash(2));

  // Checked with "turn-b", whose hash was kept as text, so the text map has to be emptied along
  // with the index.
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_FALSE(table.find("turn-b", entries));
}

TEST(SourceIdTableTest, RecordNumbersAreNeverReadInAnotherPositionTable) {
  EntryPositionTable entries;
  entries.insert(entry_hash(1), TwigPosition{0, 1});
  SourceIdTable table;
  table.insert("turn-1", entry_hash(1), entries);

  EntryPositionTable other;
  other.insert(entry_hash(5), TwigPosition{0, 5});
  // Both tables have a record number 0. Without the generation check this would return hash 5,
  // which was never stored for turn-1.
  EXPECT_FALSE(table.find("turn-1", other)) << "unknown rather than another message's hash";
  const EntryPositionTable copy = entries;
  // The copy carries the same generation, so the record number is accepted there.
  EXPECT_EQ(table.find("turn-1", copy), entry_hash(1)) << "a copy holds the same records";

  table.insert("turn-5", entry_hash(5), other);
  // Text needs no position table to be read, so it is found through `entries`, which does not hold
  // hash 5.
  EXPECT_EQ(table.find("turn-5", entries), entry_hash(5)) << "kept as text";
  // turn-1 is known, but its record number cannot be read through `other`, so the previous hash is
  // reported as none.
  EXPECT_EQ(table.insert("turn-1", entry_hash(5), other), std::nullopt)
      << "the insert gives back what find would, not another message's hash";
}

TEST(SourceIdTableTest, GrowsToManySourceIdsWithinSixtyFourBytesEach) {
  constexpr std::uint64_t kCount = 30'000;
  EntryPositionTable entries;
  SourceIdTable table;
  for (std::uint64_t n = 0; n < kCount; ++n) {
    // The position goes in first so that the hash has a record to name. In the opposite order each
    // source id would keep its hash as text in a map node, and the limit below would no longer
    // measure the compact form.
    entries.insert(entry_hash(n), position_of(n));
    table.insert("turn-" + std::to_string(n), entry_hash(n), entries);
    if (n >= 4096) {
      ASSERT_LE(table.memory_bytes(), 64 * (n + 1)) << n + 1 << " source ids";
    }
  }
  ASSERT_EQ(table.size(), kCount);
  for (std::uint64_t n = 0; n < kCount; ++n) {
    ASSERT_EQ(table.find("turn-" + std::to_string(n), entries), entry_hash(n));
  }
}

TEST(EntrySourceTableTest, KeepsTheLatestSourceIdPerEntryAndForgetsOnlyWhatMovedAway) {
  EntrySourceTable table;
  EXPECT_TRUE(table.empty());
  table.insert(entry_hash(1), "turn-1", std::nullopt);
  // The empty source id is what a new record spells before anything is written to it, so this
  // checks that it still counts as stored.
  table.insert(entry_hash(2), "", std::nullopt);
  table.insert("b2", std::string(300, 'x'), std::nullopt);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.find(entry_hash(1)), "turn-1");
  EXPECT_EQ(table.find(entry_hash(2)), "") << "an empty sourceId is still one";
  EXPECT_EQ(table.find("b2"), std::string(300, 'x'));
  EXPECT_EQ(table.find(entry_hash(3)), std::nullopt);

  // turn-1 moves from 1 to 3; a move away from an entry that names another id forgets nothing.
  table.insert(entry_hash(3), "turn-1", entry_hash(1));
  EXPECT_EQ(table.find(entry_hash(1)), std::nullopt);
  EXPECT_EQ(table.find(entry_hash(3)), "turn-1");
  // Hash 2 is given as the previous one, but it names the empty source id and not turn-9, so it
  // has to stay.
  table.insert(entry_hash(4), "turn-9", entry_hash(2));
  EXPECT_EQ(table.find(entry_hash(2)), "");
  // Hash 1 was forgotten when turn-1 moved away, so this appends a second record for the same key.
  table.insert(entry_hash(1), "turn-1b", std::nullopt);
  EXPECT_EQ(table.find(entry_hash(1)), "turn-1b") << "an erased entry can come back";

  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.find(entry_hash(3)), std::nullopt);
}

TEST(EntrySourceTableTest, GrowsToManyEntriesWithinSixtyFourBytesPlusTheirTextsEach) {
  constexpr std::uint64_t kCount = 30'000;
  EntrySourceTable table;
  std::size_t texts = 0;
  for (std::uint64_t n = 0; n < kCount; ++n) {
    const std::string source_id = "turn-" + std::to_string(n);
    texts += source_id.size();
    table.insert(entry_hash(n), source_id, std::nullopt);
    // The same pair again appends no text.
    table.insert(entry_hash(n), source_id, entry_hash(n));
    // A record takes 48 bytes and its share of the index at most about 11, which leaves some room
    // under 64; the texts are allowed for separately.
    if (n >= 4096) {
      // The text buffer doubles as it grows, so up to twice the texts' bytes.
      ASSERT_LE(table.memory_bytes(), 64 * (n + 1) + 2 * texts + 64) << n + 1 << " entries";
    }
  }
  // Reads everything back after the text buffer has been reallocated many times, which works only
  // because records hold offsets into it.
  for (std::uint64_t n = 0; n < kCount; ++n) {
    ASSERT_EQ(table.find(entry_hash(n)), "turn-" + std::to_string(n));
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
