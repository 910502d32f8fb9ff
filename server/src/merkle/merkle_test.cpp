/*
 * Checks the two Merkle combining rules against slow reference versions written straight from
 * their definitions, then checks the recomputation that applies them to twig files on disk. The
 * file tests write lines into a private temporary directory, recompute, change the files behind
 * the cache's back and recompute again, so that a wrong reuse shows up as a wrong root. Two kinds
 * of memory matter here: the cache passed by the test, which lets an unchanged file go unread, and
 * a TwigFrontiers, which lets a grown file be read from where the last read stopped. Tests of
 * resuming pass their own TwigFrontiers, while the others use the process-wide one. The last tests
 * run the awaited forms on a real runtime and compare them with the blocking form.
 */
#include "merkle/merkle.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "crypto/sha256.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "twig/twig.hpp"

namespace velk {
// googletest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the entry type, outside velk::merkle. It makes a failed cache comparison print the entry's
// fields instead of raw bytes.
void PrintTo(const TwigMerkleCacheEntry& e, std::ostream* os) {
  *os << "{key " << e.key << ", root " << e.root << ", leaf_count " << e.leaf_count << "}";
}
}  // namespace velk

namespace velk::merkle {
namespace {

namespace stdfs = std::filesystem;

// The reference combination, through the system's plain text hash.
std::string H(const std::string& left, const std::string& right) {
  // The order of the operands counts: H(a, b) and H(b, a) differ, so every expectation built on
  // this also pins which node stands on the left.
  return crypto::sha256_hex(left + right);
}

// Leaf i: the hash of its number, so every leaf is a distinct 64-character hex text.
std::vector<std::string> leaves(std::size_t n) {
  // The texts depend on the index alone, so leaves(4) is the beginning of leaves(40) and every run
  // sees the same hashes.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(crypto::sha256_hex(fmt::format("leaf {}", i)));
  return out;
}

// Pairwise rule written from its definition: pair neighbours, an odd last node with itself.
std::string reference_pairwise(std::vector<std::string> level) {
  // Five nodes shrink to 3, then 2, then 1. A single hash skips the loop and comes back unchanged.
  while (level.size() > 1) {
    std::vector<std::string> next;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      // With three nodes, i = 2 has no right neighbour, so the level becomes H(0, 1) and H(2, 2).
      next.push_back(H(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
    }
    level = std::move(next);
  }
  // Needs at least one hash in the list: front() of an empty vector is undefined.
  return level.front();
}

// Frontier rule written as its shape: the first 2^k leaves (largest power of two below n) form a
// perfect tree on the left, the rest is folded the same way on the right.
std::string reference_frontier(const std::vector<std::string>& l) {
  // Ends the recursion: n & (n - 1) is zero for 1, 2, 4, 8 and so on, where the tree is perfect
  // and the pairwise rule gives its root. The list must not be empty, because zero passes this
  // test too.
  if ((l.size() & (l.size() - 1)) == 0) return reference_pairwise(l);
  // For 7 leaves k grows 1, 2, 4 and stops since 8 is not below 7, so the split is 4 and 3. The 3
  // then split into 2 and 1, giving H(P4, H(P2, leaf 6)), where P4 and P2 are the perfect trees.
  std::size_t k = 1;
  while (2 * k < l.size()) k *= 2;
  // k is smaller than the size here, so the right part holds at least one leaf and the recursion
  // never reaches an empty list.
  return H(reference_pairwise({l.begin(), l.begin() + k}),
           reference_frontier({l.begin() + k, l.end()}));
}

// The order of the list is the order of the pushes, on which the root depends. An empty list gives
// a frontier whose root is kEmptyRoot.
MerkleFrontier frontier_of(const std::vector<std::string>& hashes) {
  MerkleFrontier f;
  for (const auto& h : hashes) f.push(h);
  return f;
}

// Uses three leaves, the smallest count at which the two rules part, and looks at the frontier's
// levels after each push.
TEST(MerkleRootTest, WorkedExamplesOfBothRules) {
  const std::string a = crypto::sha256_hex("a"), b = crypto::sha256_hex("b"),
                    c = crypto::sha256_hex("c");

  EXPECT_EQ(merkle_root(std::vector<std::string>{a}), a);
  EXPECT_EQ(merkle_root(std::vector<std::string>{a, b}), H(a, b));
  // The odd c is paired with itself, which the frontier rule below does not do.
  EXPECT_EQ(merkle_root(std::vector<std::string>{a, b, c}), H(H(a, b), H(c, c)));

  MerkleFrontier f;
  f.push(a);
  ASSERT_EQ(f.levels.size(), 1u);
  EXPECT_EQ(f.levels[0], a);
  f.push(b);
  ASSERT_EQ(f.levels.size(), 2u);
  // The second push carries a out of level 0 into level 1. The emptied level stays in the vector
  // as nullopt, so an index keeps meaning the same subtree size.
  EXPECT_EQ(f.levels[0], std::nullopt);
  EXPECT_EQ(f.levels[1], H(a, b));
  f.push(c);
  ASSERT_EQ(f.levels.size(), 2u);
  // The third push finds level 0 free and settles there, leaving the finished pair on level 1
  // alone: 3 is binary 11, so both levels are occupied.
  EXPECT_EQ(f.levels[0], c);
  EXPECT_EQ(f.levels[1], H(a, b));
  EXPECT_EQ(f.leaf_count, 3u);
  // The fold starts with c on level 0 and then puts the older, higher node on its left.
  EXPECT_EQ(f.root(), H(H(a, b), c));
  EXPECT_NE(f.root(), merkle_root(std::vector<std::string>{a, b, c}));
}

// Ties the constant to the real digest of an empty input, then checks that both rules fall back to
// it when there is no leaf.
TEST(MerkleRootTest, NothingHashedGivesTheEmptyInputDigest) {
  EXPECT_EQ(kEmptyRoot, crypto::sha256_hex(""));
  EXPECT_EQ(MerkleFrontier{}.root(), kEmptyRoot);
  EXPECT_EQ(MerkleFrontier{}.leaf_count, 0u);
  EXPECT_EQ(merkle_root({}), kEmptyRoot);
}

// Both rules against their definitions for every count up to 40 (odd counts, powers of two and
// their neighbours); they agree exactly at the powers of two.
TEST(MerkleRootTest, EachRuleMatchesItsDefinitionForOneToFortyLeaves) {
  const std::vector<std::string> all = leaves(40);
  for (std::size_t n = 1; n <= all.size(); ++n) {
    SCOPED_TRACE(fmt::format("{} leaves", n));
    const std::vector<std::string> l(all.begin(), all.begin() + n);
    const std::string pairwise = merkle_root(l);
    const MerkleFrontier frontier = frontier_of(l);
    EXPECT_EQ(pairwise, reference_pairwise(l));
    EXPECT_EQ(frontier.root(), reference_frontier(l));
    EXPECT_EQ(frontier.leaf_count, n);
    // 8 & 7 is 0, while 6 & 5 is 4, so 8 counts as a power of two and 6 does not.
    const bool power_of_two = (n & (n - 1)) == 0;
    // Comparing the two truth values checks both directions: the rules must agree at 1, 2, 4, 8,
    // 16 and 32, and must differ at every other count up to 40.
    EXPECT_EQ(frontier.root() == pairwise, power_of_two);
  }
}

// Sixty-four 'A' and sixty-four 'a' decode to the same bytes, so an implementation that decoded
// its input would give equal roots where this test demands different ones.
TEST(MerkleRootTest, LeavesAreCombinedAsTextsNotDecodedBytes) {
  // Upper-case hex stays as given, and a leaf of another length is hashed as it is.
  const std::string upper(64, 'A');
  const std::string lower(64, 'a');
  EXPECT_EQ(merkle_root(std::vector<std::string>{upper, lower}), crypto::sha256_hex(upper + lower));
  EXPECT_NE(merkle_root(std::vector<std::string>{upper, lower}),
            merkle_root(std::vector<std::string>{lower, lower}));
  // One- and two-character texts that are no hex at all still combine, so merkle_root does not
  // validate its input; finding valid hashes is left to find_entry_hash.
  EXPECT_EQ(merkle_root(std::vector<std::string>{"x", "yz", "w"}), H(H("x", "yz"), H("w", "w")));
}

TEST(FindEntryHashTest, ReadsTheValueAfterTheFirstKeyByTextOnly) {
  const std::string hex(64, 'a');
  // 22 characters plus 42 make the required 64, with upper and lower case mixed so that any case
  // folding would show.
  const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, 'f');
  struct Case {
    std::string name;
    std::string line;
    std::optional<std::string> want;
  };
  // Some of these turn on one detail of the text search. "first occurrence wins" has a valid hash
  // under a later key, but "short" after the first key already decides. In "number value" the next
  // two quotation marks enclose sessionId, which is not 64 hex digits. The two bytes C3 A9 form
  // one character, so skipping a single byte stops in its middle.
  const std::vector<Case> cases = {
      {"compact", R"({"content":"x","entryHash":")" + hex + R"(","twigId":0})", hex},
      {"space after colon", R"({"entryHash": ")" + hex + R"("})", hex},
      {"mixed case kept", R"({"entryHash":")" + mixed + R"("})", mixed},
      {"first occurrence wins", R"({"entryHash":"short","x":{"entryHash":")" + hex + R"("}})",
       std::nullopt},
      {"63 characters", R"({"entryHash":")" + hex.substr(1) + R"("})", std::nullopt},
      {"65 characters", R"({"entryHash":")" + hex + R"(a"})", std::nullopt},
      {"non-hex character", R"({"entryHash":")" + hex.substr(1) + R"(g"})", std::nullopt},
      {"no key", R"({"hash":")" + hex + R"("})", std::nullopt},
      {"key without quotes", R"({entryHash:")" + hex + R"("})", std::nullopt},
      {"ends right after the key", R"({"entryHash")", std::nullopt},
      {"ends right after the colon", R"({"entryHash":)", std::nullopt},
      {"one quotation mark only", R"({"entryHash":")" + hex, std::nullopt},
      {"skip lands inside a character", "{\"entryHash\"\xC3\xA9\"" + hex + "\"}", std::nullopt},
      {"number value", R"({"entryHash":12,"sessionId":"s"})", std::nullopt},
      {"empty line", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = find_entry_hash(c.line);
    // Checked first and fatally, so that the dereference of c.want below happens only when both
    // sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// A fresh directory per test, removed afterwards.
class TwigDirTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side apart, and the counter does the same
  // for tests within one process. The directory is removed first because an earlier process with
  // the same id may have left one behind.
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = stdfs::temp_directory_path() /
            fmt::format("velk_merkle_test_{}_{}", ::getpid(), counter.fetch_add(1));
    stdfs::remove_all(root_);
    twigs_ = root_ / "twigs";
    stdfs::create_directories(twigs_);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Every 64-character hash gives a line of the same length, 121 bytes or 122 with its LF. Tests
  // below rely on this when they compute file offsets as a number of lines times that size.
  static std::string line_for(const std::string& hash) {
    return R"({"content":"m","entryHash":")" + hash + R"(","sessionId":"s","twigId":0})";
  }
  // A twig file named `name` with one line per hash, each ending in LF.
  void write_twig(const std::string& name, const std::vector<std::string>& hashes) {
    std::string text;
    for (const auto& h : hashes) text += line_for(h) + "\n";
    write_raw(name, text);
  }
  void write_raw(const std::string& name, const std::string& text) {
    // Truncating an existing file keeps its inode, so a rewrite through here still looks like the
    // same file to the resume logic. Only a rename puts another file in its place.
    std::ofstream out(twigs_ / name, std::ios::binary | std::ios::trunc);
    out << text;
  }
  void append_raw(const std::string& name, const std::string& text) {
    // Creates the file when it does not exist, even for an empty text, which is how one test gets
    // an empty twig file.
    std::ofstream out(twigs_ / name, std::ios::binary | std::ios::app);
    out << text;
  }
  // Sets the file's modification time, as the cache key sees it, to `ms` since the epoch.
  void set_mtime_ms(const std::string& name, std::int64_t ms) {
    struct timespec times[2];
    // 1'700'000'000'123 becomes 1'700'000'000 seconds and 123'000'000 nanoseconds. A time before
    // the epoch must be a whole number of seconds, such as -5000, because otherwise the
    // nanoseconds come out negative and the call refuses them.
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, (twigs_ / name).c_str(), times, 0), 0);
  }
  // Overwrites the file with bytes that hold no entry hash, keeping its size and time, so that
  // only a cache hit can still give its old root.
  void garble_keeping_identity(const std::string& name, std::int64_t ms) {
    // The size must be taken before the write truncates the file, and the time set after it, since
    // writing moves the time. `ms` has to be the time the file had when its cache entry was made,
    // or the entry no longer matches.
    const auto size = stdfs::file_size(twigs_ / name);
    write_raw(name, std::string(size, '#'));
    set_mtime_ms(name, ms);
  }

  stdfs::path root_;
  stdfs::path twigs_;
};

TEST_F(TwigDirTest, CoreRootOfTheWorkedExample) {
  const std::string a = crypto::sha256_hex("a"), b = crypto::sha256_hex("b"),
                    c = crypto::sha256_hex("c"), d = crypto::sha256_hex("d");
  write_twig("twig_000000.jsonl", {a, b, c});
  write_twig("twig_000001.jsonl", {d});
  // A fixed time lets the whole cache key be compared below. Twig 1 keeps its natural time, so
  // only its root and leaf count are checked.
  set_mtime_ms("twig_000000.jsonl", 1'700'000'000'123);

  TwigMerkleCache cache;
  const CoreRoot got = recompute_from_twigs(twigs_, cache);
  // Within a twig the frontier rule holds, so c is not paired with itself. The core root then
  // pairs this with d, the root of the one-line twig 1.
  const std::string r0 = H(H(a, b), c);
  EXPECT_EQ(got.root, H(r0, d));
  EXPECT_EQ(got.leaf_count, 4u);

  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache[0].first, 0u);
  // Three lines of 122 bytes make 366, so the expected key is "366:1700000000123".
  EXPECT_EQ(
      cache[0].second,
      (TwigMerkleCacheEntry{fmt::format("{}:1700000000123", 3 * (line_for(a).size() + 1)), r0, 3}));
  EXPECT_EQ(cache[1].first, 1u);
  EXPECT_EQ(cache[1].second.root, d);
  EXPECT_EQ(cache[1].second.leaf_count, 1u);
}

TEST_F(TwigDirTest, NoUsableTwigGivesTheEmptyRootAndLeavesTheCacheAlone) {
  // Belongs to twig 5, which has no file in either block, so it must come through both
  // recomputations unchanged.
  const TwigMerkleCacheEntry kept{"1:2", std::string(64, 'c'), 9};
  {
    SCOPED_TRACE("no twigs directory");
    TwigMerkleCache cache = {{5, kept}};
    const CoreRoot got = recompute_from_twigs(root_ / "missing", cache);
    EXPECT_EQ(got.root, kEmptyRoot);
    EXPECT_EQ(got.leaf_count, 0u);
    EXPECT_EQ(cache, (TwigMerkleCache{{5, kept}}));
  }
  {
    SCOPED_TRACE("twigs without a valid entry hash, one of them not UTF-8");
    write_raw("twig_000000.jsonl", "{\"entryHash\":\"abc\"}\n\n   \nnot json\n");
    // The entry hash itself is valid here; the single FF byte after it makes the file invalid
    // UTF-8, and that alone excludes the whole file.
    write_raw("twig_000002.jsonl", "{\"entryHash\":\"" + std::string(64, 'a') + "\"}\xFF\n");
    // A directory with a valid twig name must be passed over without ending the recomputation.
    stdfs::create_directory(twigs_ / "twig_000003.jsonl");
    TwigMerkleCache cache = {{5, kept}};
    const CoreRoot got = recompute_from_twigs(twigs_, cache);
    EXPECT_EQ(got.root, kEmptyRoot);
    EXPECT_EQ(got.leaf_count, 0u);
    EXPECT_EQ(cache, (TwigMerkleCache{{5, kept}}));
  }
}

TEST_F(TwigDirTest, LinesAreCutTrimmedAndBadOnesLeftOut) {
  const std::vector<std::string> h = leaves(4);
  // Seven lines, of which four hold a valid hash. The 63-character one carries most of h[2], so
  // accepting it would add a fifth leaf and change the root.
  const std::string text = line_for(h[0]) + "\r\n" +                         // CR LF
                           "\n" +                                            // empty line
                           "  \t" + line_for(h[1]) + " \xE3\x80\x80\n" +     // padded, U+3000 too
                           R"({"entryHash")" + "\n" +                        // ends after the key
                           R"({"entryHash":")" + h[2].substr(1) + "\"}\n" +  // 63 characters
                           line_for(h[2]) + "\n" +
                           line_for(h[3]);  // torn tail without LF still counts
  write_raw("twig_000000.jsonl", text);

  TwigMerkleCache cache;
  const CoreRoot got = recompute_from_twigs(twigs_, cache);
  EXPECT_EQ(got.root, frontier_of(h).root());
  EXPECT_EQ(got.leaf_count, 4u);
}

TEST_F(TwigDirTest, TwigsCombineInNumericIdOrderNotNameOrder) {
  const std::vector<std::string> h = leaves(4);
  struct Case {
    std::string lower_name;
    std::string higher_name;
  };
  // As text, twig_10 sorts before twig_2 and twig_1000000 before twig_999999, so sorting by name
  // would swap the two roots. The zero-padded pair is the ordinary case, where both orders agree.
  const std::vector<Case> cases = {
      {"twig_2.jsonl", "twig_10.jsonl"},
      {"twig_000009.jsonl", "twig_000010.jsonl"},
      {"twig_999999.jsonl", "twig_1000000.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lower_name + " before " + c.higher_name);
    stdfs::remove_all(twigs_);
    stdfs::create_directories(twigs_);
    // The higher id is written first, so that order of creation cannot stand in for order of id.
    write_twig(c.higher_name, {h[0], h[1]});
    write_twig(c.lower_name, {h[2], h[3]});
    TwigMerkleCache cache;
    const CoreRoot got = recompute_from_twigs(twigs_, cache);
    EXPECT_EQ(got.root, H(H(h[2], h[3]), H(h[0], h[1])));
    EXPECT_EQ(got.leaf_count, 4u);
  }
}

TEST_F(TwigDirTest, ForeignLookalikesAreLoggedAndLeftOutOtherFilesSilently) {
  const std::vector<std::string> h = leaves(3);
  write_twig("twig_000000.jsonl", {h[0]});
  write_twig("twig_abc.jsonl", {h[1]});
  write_twig("twig_000001.jsonl.tmp", {h[1]});
  write_twig("notes.txt", {h[2]});
  // The number is 2^64, one more than a 64-bit id can hold. It must be rejected rather than wrap
  // round to twig 0.
  write_twig("twig_18446744073709551616.jsonl", {h[2]});  // beyond 64 bits

  log::Capture capture;
  TwigMerkleCache cache;
  const CoreRoot got = recompute_from_twigs(twigs_, cache);
  // One twig with one hash: neither rule combines anything, so the core root is that hash itself.
  EXPECT_EQ(got.root, h[0]);
  EXPECT_EQ(got.leaf_count, 1u);

  std::vector<std::string> warned;
  for (const auto& line : capture.lines()) {
    if (line.logger != "velk_core::crypto::merkle") continue;
    EXPECT_EQ(line.level, spdlog::level::warn);
    warned.push_back(line.text);
  }
  // Directory iteration has no defined order, so the warnings are sorted before the comparison.
  // notes.txt must be absent from them, as it does not begin with "twig_".
  std::sort(warned.begin(), warned.end());
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "[merkle-recompute] R306: ignoring foreign twig-lookalike file: "
                        "twig_000001.jsonl.tmp",
                        "[merkle-recompute] R306: ignoring foreign twig-lookalike file: "
                        "twig_18446744073709551616.jsonl",
                        "[merkle-recompute] R306: ignoring foreign twig-lookalike file: "
                        "twig_abc.jsonl",
                    }));
}

TEST_F(TwigDirTest, MatchingCacheKeyReusesTheRootWithoutReadingTheFile) {
  const std::vector<std::string> h = leaves(5);
  write_twig("twig_000000.jsonl", {h[0], h[1], h[2]});
  write_twig("twig_000001.jsonl", {h[3], h[4]});
  set_mtime_ms("twig_000000.jsonl", 1'600'000'000'000);
  set_mtime_ms("twig_000001.jsonl", 1'600'000'000'500);

  TwigMerkleCache cache;
  const CoreRoot first = recompute_from_twigs(twigs_, cache);
  const TwigMerkleCache after_first = cache;

  // Same size, same time, content no longer holding any hash: only the cache can give the root.
  garble_keeping_identity("twig_000000.jsonl", 1'600'000'000'000);
  garble_keeping_identity("twig_000001.jsonl", 1'600'000'000'500);
  const CoreRoot second = recompute_from_twigs(twigs_, cache);
  EXPECT_EQ(second.root, first.root);
  EXPECT_EQ(second.leaf_count, 5u);
  EXPECT_EQ(cache, after_first);

  // Another time on the same size is another key: the garbage is read and the twig drops out,
  // its cache entry left as it was.
  set_mtime_ms("twig_000001.jsonl", 1'600'000'000'501);
  const CoreRoot third = recompute_from_twigs(twigs_, cache);
  EXPECT_EQ(third.root, frontier_of({h[0], h[1], h[2]}).root());
  EXPECT_EQ(third.leaf_count, 3u);
  EXPECT_EQ(cache, after_first);
}

TEST_F(TwigDirTest, AppendingToTheNewestTwigRereadsOnlyItAndReplacesItsEntryInPlace) {
  const std::vector<std::string> h = leaves(6);
  write_twig("twig_000000.jsonl", {h[0], h[1]});
  write_twig("twig_000001.jsonl", {h[2], h[3]});
  // Only twig 0 needs a known time, because it is the one garbled later under an unchanged key.
  set_mtime_ms("twig_000000.jsonl", 1'650'000'000'000);

  // A stale entry of a twig that no longer exists sits first and must survive untouched.
  const TwigMerkleCacheEntry gone{"10:10", std::string(64, 'e'), 7};
  // The cache starts with twig 9 alone, and the first recomputation appends twigs 0 and 1 behind
  // it, so its order is first seen and not numeric: 9, 0, 1.
  TwigMerkleCache cache = {{9, gone}};
  ASSERT_EQ(recompute_from_twigs(twigs_, cache).leaf_count, 4u);
  ASSERT_EQ(cache.size(), 3u);
  const auto twig0_entry = cache[1];

  garble_keeping_identity("twig_000000.jsonl", 1'650'000'000'000);
  // The append changes the size, so the key differs even if both writes fall within the same
  // millisecond.
  append_raw("twig_000001.jsonl", line_for(h[4]) + "\n");
  const CoreRoot got = recompute_from_twigs(twigs_, cache);

  const std::string r0 = H(h[0], h[1]);
  const std::string r1 = frontier_of({h[2], h[3], h[4]}).root();
  EXPECT_EQ(got.root, H(r0, r1));
  EXPECT_EQ(got.leaf_count, 5u);
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache[0], (std::pair<std::uint64_t, TwigMerkleCacheEntry>{9, gone}));
  EXPECT_EQ(cache[1], twig0_entry);
  // Still at index 2: the entry was overwritten where it stood, not removed and added again.
  EXPECT_EQ(cache[2].first, 1u);
  EXPECT_EQ(cache[2].second.root, r1);
  EXPECT_EQ(cache[2].second.leaf_count, 3u);
  EXPECT_EQ(cache[2].second.key, file_cache_key(twigs_ / "twig_000001.jsonl"));
}

TEST_F(TwigDirTest, DeletedTwigDropsOutOfTheRootButKeepsItsCacheEntry) {
  const std::vector<std::string> h = leaves(3);
  write_twig("twig_000000.jsonl", {h[0]});
  write_twig("twig_000001.jsonl", {h[1]});
  write_twig("twig_000002.jsonl", {h[2]});
  TwigMerkleCache cache;
  ASSERT_EQ(recompute_from_twigs(twigs_, cache).leaf_count, 3u);
  const TwigMerkleCache before = cache;

  stdfs::remove(twigs_ / "twig_000001.jsonl");
  const CoreRoot got = recompute_from_twigs(twigs_, cache);
  // The roots left over close up, so twig 2 becomes the right neighbour of twig 0. No placeholder
  // is hashed for the deleted file.
  EXPECT_EQ(got.root, H(h[0], h[2]));
  EXPECT_EQ(got.leaf_count, 2u);
  EXPECT_EQ(cache, before);
}

// Adds helpers for cores that span several twigs, and a recomputation without memory to compare
// resumed reads with.
class TwigResumeTest : public TwigDirTest {
 protected:
  // Lines [from, to) of a core's twigs, laid out as the server writes them: line i in twig
  // i / 2048.
  void append_lines(const std::vector<std::string>& h, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
      text += line_for(h[i]) + "\n";
      if ((i + 1) % twig::kTwigCapacity == 0 || i + 1 == to) {
        append_raw(twig::file_name(i / twig::kTwigCapacity), text);
        text.clear();
      }
    }
  }
  // The core root of lines [0, n) from their hashes, twig by twig.
  static std::string expected_root(const std::vector<std::string>& h, std::size_t n) {
    if (n == 0) return std::string(kEmptyRoot);
    std::vector<std::string> twig_roots;
    for (std::size_t first = 0; first < n; first += twig::kTwigCapacity) {
      // The last twig may be partly filled: with n = 2060 the groups are 2048 and 12 lines.
      const std::size_t end = std::min(n, first + twig::kTwigCapacity);
      twig_roots.push_back(frontier_of({h.begin() + first, h.begin() + end}).root());
    }
    return merkle_root(twig_roots);
  }
  // What a recomputation that remembers nothing gives from `cache`, which is left untouched.
  CoreRoot whole_read(TwigMerkleCache& cache) {
    // A fresh object instead of the shared one, which may remember this directory from an earlier
    // recomputation.
    TwigFrontiers nothing_remembered;
    return recompute_from_twigs(twigs_, cache, nothing_remembered);
  }
};

// After appends, a read resumed from the remembered frontier gives the root, leaf count and
// cache of a whole read, at twig boundaries, from an empty twig file and across a line that was
// only half written at the first read.
TEST_F(TwigResumeTest, ResumedReadsAfterAppendsGiveWhatWholeReadsGive) {
  const std::vector<std::string> h = leaves(2 * twig::kTwigCapacity + 8);
  struct Case {
    std::string name;
    std::size_t before;
    std::size_t after;
    std::size_t torn = 0;          // bytes of line `before` already written at the first read
    bool empty_twig_file = false;  // the twig of line `before` exists, empty, at the first read
  };
  const std::vector<Case> cases = {
      {"the first line", 0, 1},
      {"one append", 5, 6},
      {"several appends", 5, 12},
      {"nothing appended", 7, 7},
      {"the twig fills", 2047, 2048},
      {"a new twig begins", 2048, 2049},
      {"appends across a twig boundary", 2040, 2060},
      {"an empty twig file, then its first lines", 2048, 2050, 0, true},
      {"a line cut short, then finished", 6, 9, 30},
      {"a line cut short at a twig's end, then finished", 2047, 2049, 30},
      {"a line cut short after its hash, then finished", 6, 7, 100},
      {"a third twig", 4096 + 3, 4096 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(twigs_);
    stdfs::create_directories(twigs_);
    const std::string torn_twig = twig::file_name(c.before / twig::kTwigCapacity);
    // Includes the LF, so that writing the remaining bytes later also ends the line.
    const std::string torn_line = line_for(h[c.before]) + "\n";
    append_lines(h, 0, c.before);
    if (c.empty_twig_file) append_raw(torn_twig, "");
    if (c.torn > 0) append_raw(torn_twig, torn_line.substr(0, c.torn));

    // New for each case, since the directory path is the same every time and progress is kept by
    // path.
    TwigFrontiers frontiers;
    TwigMerkleCache cache;
    const CoreRoot first = recompute_from_twigs(twigs_, cache, frontiers);
    // In a 121-byte line the hash begins after 28 bytes. A cut at 30 leaves two of its digits and
    // no closing quotation mark, so the line does not count yet. A cut at 100 already holds the
    // whole hash, so the first read counts the line, and the second must not count it twice.
    const bool torn_hash = find_entry_hash(torn_line.substr(0, c.torn)).has_value();
    EXPECT_EQ(first.leaf_count, c.before + (torn_hash ? 1 : 0));

    if (c.torn > 0) {
      append_raw(torn_twig, torn_line.substr(c.torn));
      // Starts one line later than the other branch, because line `before` has just been
      // completed.
      append_lines(h, c.before + 1, c.after);
    } else {
      append_lines(h, c.before, c.after);
    }
    // The recomputation writes into the cache it is given, so the whole read gets a copy taken
    // beforehand. Both reads then start from the same entries, and their resulting caches can be
    // compared.
    TwigMerkleCache whole_cache = cache;
    const CoreRoot got = recompute_from_twigs(twigs_, cache, frontiers);
    const CoreRoot whole = whole_read(whole_cache);
    EXPECT_EQ(got.root, whole.root);
    EXPECT_EQ(got.root, expected_root(h, c.after));
    EXPECT_EQ(got.leaf_count, c.after);
    EXPECT_EQ(whole.leaf_count, c.after);
    EXPECT_EQ(cache, whole_cache);

    // What is kept for the next read covers the whole newest twig.
    if (c.after > 0) {
      // 2048 lines end in twig 0 and 2049 reach twig 1, hence the subtraction before the division.
      const std::uint64_t newest = (c.after - 1) / twig::kTwigCapacity;
      const std::optional<TwigProgress> kept = frontiers.find(twigs_, newest);
      ASSERT_TRUE(kept.has_value());
      // Every file ends in an LF by now, so consumed reaches its very end. When nothing was
      // appended, the cache matches and this is the progress left by the first read.
      EXPECT_EQ(kept->consumed, stdfs::file_size(twigs_ / twig::file_name(newest)));
      EXPECT_EQ(kept->frontier.leaf_count, c.after - newest * twig::kTwigCapacity);
    }
  }
}

// A twig file that changed other than by appends since its frontier was kept is read whole: the
// root is never one of the remembered lines.
TEST_F(TwigResumeTest, ATwigFileChangedOtherThanByAppendsIsReadWhole) {
  const std::vector<std::string> h = leaves(80);
  const std::string name = twig::file_name(0);
  const stdfs::path path = twigs_ / name;
  auto lines = [&](std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += line_for(h[i]) + "\n";
    return text;
  };
  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> now;  // the hashes the file holds afterwards
  };
  // Each change also alters the file size, so the cache key misses and the decision falls to the
  // checks on the remembered progress. Between them the cases cover a changed last line, another
  // inode and a file that became shorter.
  const std::vector<Case> cases = {
      {"cut inside its last line read, then appended",
       [&] {
         stdfs::resize_file(path, stdfs::file_size(path) - 10);
         append_raw(name, lines(10, 12));  // the cut line 9 and line 10 run together
       },
       {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[11]}},
      {"cut before its last lines, then grown past them with others",
       [&] {
         // Five lines stay and ten follow, so the file is longer than what was read before and
         // passes the length check. Where h[9] stood there is now h[24], which the digest of the
         // last line reveals.
         stdfs::resize_file(path, 5 * (line_for(h[0]).size() + 1));
         append_raw(name, lines(20, 30));
       },
       {h[0], h[1], h[2], h[3], h[4], h[20], h[21], h[22], h[23], h[24], h[25], h[26], h[27], h[28],
        h[29]}},
      {"its last line read rewritten with another hash, then appended",
       [&] { write_raw(name, lines(0, 9) + line_for(h[40]) + "\n" + lines(10, 11)); },
       {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[40], h[10]}},
      {"replaced by another file with the same last line at the same place",
       [&] {
         const stdfs::path other = twigs_ / "other.tmp";
         std::ofstream(other, std::ios::binary) << lines(50, 59) + lines(9, 11);
         stdfs::rename(other, path);
       },
       {h[50], h[51], h[52], h[53], h[54], h[55], h[56], h[57], h[58], h[9], h[10]}},
      {"emptied", [&] { stdfs::resize_file(path, 0); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(name, lines(0, 10));
    TwigFrontiers frontiers;
    TwigMerkleCache cache;
    ASSERT_EQ(recompute_from_twigs(twigs_, cache, frontiers).leaf_count, 10u);
    // Without a remembered progress the second read would be a whole one anyway, and the case
    // would prove nothing.
    ASSERT_TRUE(frontiers.find(twigs_, 0).has_value());

    c.change();
    TwigMerkleCache whole_cache = cache;
    const CoreRoot got = recompute_from_twigs(twigs_, cache, frontiers);
    const CoreRoot whole = whole_read(whole_cache);
    EXPECT_EQ(got.root, c.now.empty() ? std::string(kEmptyRoot) : frontier_of(c.now).root());
    EXPECT_EQ(got.root, whole.root);
    EXPECT_EQ(got.leaf_count, c.now.size());
    EXPECT_EQ(cache, whole_cache);
  }
}

// The lines before the last one read are not read again: garbled in place after the first read,
// they still count as they were (as a cache hit trusts an unchanged size and time), while a
// recomputation that remembers nothing sees the garbage. This is what makes a recomputation after
// one append cost one line, not the twig.
TEST_F(TwigResumeTest, AResumedReadTrustsTheBytesBeforeTheLastLineItRead) {
  const std::vector<std::string> h = leaves(11);
  const std::string name = twig::file_name(0);
  write_twig(name, {h.begin(), h.begin() + 10});
  TwigFrontiers frontiers;
  TwigMerkleCache cache;
  ASSERT_EQ(recompute_from_twigs(twigs_, cache, frontiers).leaf_count, 10u);

  {
    // Opening for both reading and writing does not truncate, so the bytes are overwritten from
    // the start while the inode and length stay. The block closes the stream, and so flushes it,
    // before the append.
    std::fstream in_place(twigs_ / name, std::ios::in | std::ios::out | std::ios::binary);
    in_place << std::string(9 * (line_for(h[0]).size() + 1), '#');
  }
  append_raw(name, line_for(h[10]) + "\n");
  TwigMerkleCache whole_cache = cache;
  const CoreRoot got = recompute_from_twigs(twigs_, cache, frontiers);
  EXPECT_EQ(got.root, frontier_of(h).root());
  EXPECT_EQ(got.leaf_count, 11u);
  EXPECT_EQ(whole_read(whole_cache).root, frontier_of({h[9], h[10]}).root());
}

TEST(TwigFrontiersTest, ForgetsTheLeastRecentlyReadDirectoryBeyondItsCapacity) {
  TwigFrontiers frontiers(2);
  TwigProgress progress;
  progress.twig_id = 3;
  progress.consumed = 10;
  frontiers.keep("a", progress);
  frontiers.keep("b", progress);
  // This lookup is part of the setup: it makes a more recently used than b, so that keeping c
  // pushes out b and not a.
  ASSERT_TRUE(frontiers.find("a", 3).has_value());  // a used after b
  EXPECT_FALSE(frontiers.find("a", 4).has_value()) << "another twig of the same directory";
  frontiers.keep("c", progress);
  EXPECT_TRUE(frontiers.find("a", 3).has_value());
  EXPECT_FALSE(frontiers.find("b", 3).has_value());
  EXPECT_TRUE(frontiers.find("c", 3).has_value());

  progress.twig_id = 4;
  // The directory already has a slot, so this replaces its progress and pushes no other directory
  // out.
  frontiers.keep("c", progress);
  EXPECT_FALSE(frontiers.find("c", 3).has_value()) << "one twig per directory, the newest kept";
  EXPECT_EQ(frontiers.find("c", 4)->consumed, 10u);
}

TEST_F(TwigDirTest, CacheKeyIsSizeColonWholeMillisecondsAndZeroBeforeTheEpoch) {
  EXPECT_EQ(cache_key(0, 0), "0:0");
  EXPECT_EQ(cache_key(18446744073709551615u, 1700000000123), "18446744073709551615:1700000000123");

  write_raw("twig_000000.jsonl", "12345");
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = 1'700'000'000;
  // Cutting off gives 999 milliseconds, while rounding would carry into the next second and give
  // 1700000001000.
  times[0].tv_nsec = times[1].tv_nsec = 999'999'999;  // truncated, not rounded
  ASSERT_EQ(::utimensat(AT_FDCWD, (twigs_ / "twig_000000.jsonl").c_str(), times, 0), 0);
  EXPECT_EQ(file_cache_key(twigs_ / "twig_000000.jsonl"), "5:1700000000999");

  // Five seconds before the epoch cannot be shown in an unsigned key and becomes 0.
  set_mtime_ms("twig_000000.jsonl", -5000);
  EXPECT_EQ(file_cache_key(twigs_ / "twig_000000.jsonl"), "5:0");
  EXPECT_EQ(file_cache_key(twigs_ / "twig_000009.jsonl"), std::nullopt);
}

// The awaited forms run on a real runtime and hand back what the blocking form computes.
boost::asio::awaitable<void> run_async_forms(stdfs::path twigs, TwigMerkleCache cache,
                                             std::vector<std::string> hashes,
                                             std::optional<Recomputed>* recomputed,
                                             std::optional<Result<FrontierRoot>>* frontier) {
  // The arguments are taken by value, so the coroutine owns them while it is suspended. The two
  // pointers lead to locals of the test, which must outlive the run.
  std::optional<Recomputed> r = co_await recompute_async(std::move(twigs), std::move(cache));
  if (r) recomputed->emplace(std::move(*r));
  Result<FrontierRoot> f = co_await frontier_root_task(std::move(hashes));
  frontier->emplace(std::move(f));
}

TEST_F(TwigDirTest, AsyncFormsMatchTheBlockingOnesAndTimeTheRecomputation) {
  const std::vector<std::string> h = leaves(7);
  write_twig("twig_000000.jsonl", {h[0], h[1], h[2]});
  write_twig("twig_000001.jsonl", {h[3], h[4], h[5], h[6]});
  const TwigMerkleCacheEntry kept{"1:1", std::string(64, 'b'), 2};
  // Twig 7 has no file, so its entry must come back first and unchanged from both forms, with
  // twigs 0 and 1 added behind it.
  TwigMerkleCache expected_cache = {{7, kept}};
  const CoreRoot expected = recompute_from_twigs(twigs_, expected_cache);

  // The registry belongs to the whole process, so other tests may have counted already and only
  // the difference can be checked.
  const std::uint64_t timed_before = perf::registry().merkle_recompute.count.load();
  std::optional<Recomputed> recomputed;
  std::optional<Result<FrontierRoot>> frontier;
  {
    // The runtime lives in its own block, so it is gone before the results are looked at.
    rt::Runtime runtime(1, 1);
    runtime.run(run_async_forms(twigs_, {{7, kept}}, h, &recomputed, &frontier));
  }
  ASSERT_TRUE(recomputed.has_value());
  EXPECT_EQ(recomputed->root, expected.root);
  EXPECT_EQ(recomputed->leaf_count, 7u);
  EXPECT_EQ(recomputed->cache, expected_cache);
  EXPECT_EQ(perf::registry().merkle_recompute.count.load(), timed_before + 1);

  ASSERT_TRUE(frontier.has_value());
  ASSERT_TRUE(frontier->has_value());
  EXPECT_EQ((*frontier)->root, frontier_of(h).root());
  EXPECT_EQ((*frontier)->leaf_count, 7u);
}

// Uses two layers of optional to tell two outcomes apart: the outer one is set once the coroutine
// has run to its end, the inner one only when there is a result.
boost::asio::awaitable<void> recompute_into(stdfs::path twigs, TwigMerkleCache cache,
                                            std::optional<std::optional<Recomputed>>* out) {
  std::optional<Recomputed> r = co_await recompute_async(std::move(twigs), std::move(cache));
  out->emplace(std::move(r));
}

TEST_F(TwigDirTest, FailedRecomputationHandsBackNoRootSoTheCallerKeepsItsOwn) {
  write_twig("twig_000000.jsonl", leaves(2));
  const TwigMerkleCache cache = {{0, TwigMerkleCacheEntry{"1:1", std::string(64, 'c'), 2}}};
  const std::uint64_t timed_before = perf::registry().merkle_recompute.count.load();
  log::Capture capture;
  std::optional<std::optional<Recomputed>> recomputed;
  {
    // Declared before the runtime, so it is still in force while the runtime lives and is lifted
    // only after the runtime is destroyed. Its text returns in the expected warning.
    rt::testing::ScopedBlockingFault fault("pool gone");
    rt::Runtime runtime(1, 1);
    runtime.run(recompute_into(twigs_, cache, &recomputed));
  }
  ASSERT_TRUE(recomputed.has_value());
  EXPECT_EQ(*recomputed, std::nullopt) << "no empty root for the caller to store";
  // A failed run is timed as well, so the count rises by one just as after a success.
  EXPECT_EQ(perf::registry().merkle_recompute.count.load(), timed_before + 1);
  std::vector<std::string> warnings;
  for (const log::CapturedLine& line : capture.lines()) {
    if (line.logger == "velk_core::crypto::merkle" && line.level == spdlog::level::warn) {
      warnings.push_back(line.text);
    }
  }
  // Compares the whole list, so a second warning from this logger would fail the test just as a
  // missing one would.
  EXPECT_EQ(warnings,
            std::vector<std::string>{"[merkle-recompute] Recompute failed for " + twigs_.string() +
                                     ": merkle recompute job failed: pool gone — "
                                     "previous root kept"});
}

}  // namespace
}  // namespace velk::merkle
