/*
 * Checks the verify run in three layers: the pure helpers that cut text, group entries, root
 * prefixes and decide; one scan over twig files in a temporary directory; and GET /verify on a
 * loaded core. Expected roots are rebuilt here with the same hash and merkle functions, first one
 * root per twig, then one over the twig roots. The route tests compare three views of a run: the
 * JSON answer, the live state in memory and "state.json" on disk. They share the after-scan hook
 * and the static core handle, which have to be cleared once a test is over.
 */
#include "http/routes/verify.hpp"

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/testing.hpp"
#include "core_read/verify.hpp"
#include "crypto/sha256.hpp"
#include "maintenance/state_write_testing.hpp"
#include "merkle/merkle.hpp"
#include "message/hash.hpp"
#include "rt/testing.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"
#include "twig/twig.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace stdfs = std::filesystem;
namespace detail = core_read::detail;
using core_read::decide;
using core_read::group_entries;
using core_read::GroupedEntries;
using core_read::prefix_root;
using core_read::RootedGroup;
using core_read::snapshot_tenant_state;
using core_read::text_prefix;
using core_read::verify_pass_blocking;
using core_read::verify_scope;
using core_read::VerifyFacts;
using core_read::VerifyPass;
using merkle::kEmptyRoot;
using merkle::MerkleFrontier;
using velk::message::LoadedMessage;
using rt::testing::run;
using test_support::TempDir;

// The expected race log line spells this id out as "team_01", so the two have to change together.
constexpr std::string_view kCore = "team_01";

// Gives 64 hex digits, different for each number used here, so the 8 and 16 byte prefixes in the
// details exist and tell the entries apart.
std::string hash_of(int i) { return crypto::sha256_hex("entry " + std::to_string(i)); }

// std::nullopt stands for a line that lacks the field. All other fields keep their defaults, so an
// entry made here is fit for grouping but not for rehashing.
LoadedMessage entry(std::string hash, std::optional<std::uint64_t> twig_id,
                    std::optional<std::uint64_t> twig_pos) {
  LoadedMessage m;
  m.entry_hash = std::move(hash);
  m.twig_id = twig_id;
  m.twig_pos = twig_pos;
  return m;
}

// The root of one twig, which depends on the order of the hashes. A core root takes one more step:
// merkle_root over these twig roots.
std::string frontier_root(const std::vector<std::string>& hashes) {
  MerkleFrontier frontier;
  for (const std::string& h : hashes) frontier.push(h);
  return frontier.root();
}

TEST(SnapshotTenantStateTest, SetsTheRootCountCacheAndCleanMarkAndKeepsEverythingElse) {
  TenantState state = TenantState::create();
  state.merkle_dirty = true;
  state.merkle_root = "old";
  state.merkle_leaf_count = 1;
  // Twig 9 is in the old cache and only twig 0 in the new one. A merge would leave both and fail
  // the comparison, so this pins that the cache is replaced whole.
  state.twig_merkle_cache = {
      {9, TwigMerkleCacheEntry{.key = "1:1", .root = "r9", .leaf_count = 1}}};
  SessionInfo session;
  session.id = "s1";
  session.message_count = 4;
  state.upsert_session("s1", session);
  Checkpoint checkpoint;
  checkpoint.session_id = "s1";
  checkpoint.type = "manual";
  state.checkpoints.push_back(checkpoint);
  state.deleted_entries = {"d"};
  state.restricted_entries = {"r", "r"};
  state.total_messages_on_disk = 12;
  // Copied before the call, so that it can serve both as the base of the expected state and as
  // proof that the argument was left alone.
  const TenantState input = state;
  const merkle::TwigMerkleCache cache = {
      {0, TwigMerkleCacheEntry{.key = "10:20", .root = "r0", .leaf_count = 3}}};

  const TenantState out = snapshot_tenant_state(state, cache, "new-root", 7);

  // Starting from the full input and changing four fields makes the one comparison below also
  // cover the session, the checkpoint, the entry lists and the message total.
  TenantState expected = input;
  expected.merkle_root = "new-root";
  expected.merkle_leaf_count = 7;
  expected.merkle_dirty = false;
  expected.twig_merkle_cache = cache;
  EXPECT_EQ(out, expected);
  EXPECT_EQ(state, input) << "the given state is not changed";
}

TEST(VerifyTextTest, PrefixesAreCutOnlyAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t bytes;
    std::string expected;
  };
  // Sizes count bytes, not characters. Fourteen ASCII bytes plus the two of é make exactly 16, so
  // that cut is allowed. The check mark takes three bytes: after seven letters a cut at 8 lands
  // inside it, after eight letters it lands just before it. A text shorter than the cut gives "?"
  // too, never the shorter text.
  const std::vector<Case> cases = {
      {"0123456789abcdef0123", 16, "0123456789abcdef"},
      {"0123456789abcdef", 16, "0123456789abcdef"},
      {"0123456789abcde", 16, "?"},
      {"", 16, "?"},
      {"0123456789abcdeé", 16, "?"},  // é's second byte would be cut off
      {"0123456789abcdé1", 16, "0123456789abcdé"},
      {"abcdefg✓", 8, "?"},
      {"abcdefgh✓", 8, "abcdefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_prefix(c.text, c.bytes), c.expected);
  }
}

TEST(VerifyGroupsTest, EntriesAreGroupedByTheirTwigIdFieldAndAtMostTwentyPositionsReported) {
  std::vector<LoadedMessage> entries;
  // Twig 1 first in the scan, then twig 0; each group counts its own physical lines.
  entries.push_back(entry(hash_of(100), 1, 0));
  // Each of these sits at index i of its group but claims 100 + i, so all 25 are position
  // mismatches.
  for (int i = 0; i < 25; ++i) {
    entries.push_back(entry(hash_of(i), 0, 100 + i));
  }
  entries.push_back(entry(hash_of(101), 1, 1));
  // Has no twig id, so it joins neither group: exactly two groups are expected below.
  entries.push_back(entry("short", std::nullopt, 9));
  // Third entry of twig 1, so its index is 2 while it claims 5. Its text is no hex hash, yet it is
  // kept unchanged as a leaf, since grouping does not judge the form of a hash.
  entries.push_back(entry("é234567", 1, 5));

  const GroupedEntries grouped = group_entries(entries);

  // Groups come out in order of twig id, not of first sight: twig 1 opened the scan but is second
  // here.
  ASSERT_EQ(grouped.groups.size(), 2u);
  EXPECT_EQ(grouped.groups[0].twig_id, 0u);
  EXPECT_EQ(grouped.groups[0].hashes.size(), 25u);
  EXPECT_EQ(grouped.groups[0].hashes[0], hash_of(0));
  EXPECT_EQ(grouped.groups[1].twig_id, 1u);
  EXPECT_EQ(grouped.groups[1].hashes,
            (std::vector<std::string>{hash_of(100), hash_of(101), "é234567"}));
  // There are 26 mismatches, 25 in twig 0 and one in twig 1, and the list stops at 20, so the last
  // one reported is index 19 of twig 0.
  ASSERT_EQ(grouped.position_details.size(), 20u);
  EXPECT_EQ(grouped.position_details[0], "twigPos field mismatch: twig 0 entry " +
                                             hash_of(0).substr(0, 8) +
                                             " has twigPos=100 but physical line index is 0");
  EXPECT_EQ(grouped.position_details[19], "twigPos field mismatch: twig 0 entry " +
                                              hash_of(19).substr(0, 8) +
                                              " has twigPos=119 but physical line index is 19");
}

TEST(VerifyGroupsTest, APositionPastTheTwigCapacityWrapsAndAShortHashIsAQuestionMark) {
  std::vector<LoadedMessage> entries;
  // The last round has index 2048 and claims position 0. As 2048 % 2048 is 0, that is no mismatch.
  for (std::uint64_t i = 0; i < 2049; ++i) {
    entries.push_back(entry("x", 3, i % 2048));
  }
  // This entry has index 2049, which wraps to 1, but claims 0, so it is the only mismatch. Its
  // three-byte hash is too short for the 8-byte prefix and shows as "?".
  entries.push_back(entry("abc", 3, 0));
  const GroupedEntries grouped = group_entries(entries);
  EXPECT_EQ(grouped.position_details,
            std::vector<std::string>{"twigPos field mismatch: twig 3 entry ? has twigPos=0 but "
                                     "physical line index is 1"});
}

// One pass over the files: hash details numbered over every parsed line, the groups by twigId
// field, and a group without a file of its own counted but neither rooted nor cached.
TEST(VerifyPassTest, OnePassRehashesGroupsRootsAndKeysTheTwigFiles) {
  const TempDir dir;
  const stdfs::path twigs = dir.path() / "twigs";
  stdfs::create_directories(twigs);
  // Builds one stored line whose hash is made from the same session, type, content and timestamp
  // that it writes. A tampered line carries 64 times 'f' instead, and a missing twig id leaves the
  // key out altogether.
  auto line = [](const std::string& content, std::optional<std::uint64_t> twig_id,
                 std::uint64_t pos, bool tampered) {
    json::Value v = json::Value::object();
    v["content"] = content;
    const std::string hash = velk::message::entry_hash("s1", "user", content, "t");
    v["entryHash"] = tampered ? std::string(64, 'f') : hash;
    v["sessionId"] = "s1";
    v["timestamp"] = "t";
    v["type"] = "user";
    if (twig_id) v["twigId"] = *twig_id;
    v["twigPos"] = pos;
    return json::dump(v) + "\n";
  };
  {
    // The enclosing block closes the stream, so that all lines are on disk before the scan opens
    // the file.
    std::ofstream out(twig::file_path(twigs, 0), std::ios::binary);
    out << line("a", 0, 0, false) << line("b", 0, 1, true) << "not json\n"
        << line("c", 5, 0, false) << line("d", std::nullopt, 0, false) << line("e", 0, 2, false);
  }

  const VerifyPass pass = verify_pass_blocking(twigs);

  // Five lines parse: a, b, c, d and e. The leaf count is four because d has no twig id, while c
  // counts although its twig 5 has no file.
  EXPECT_EQ(pass.total_messages, 5u);
  EXPECT_EQ(pass.leaf_count, 4u);
  // Documents are numbered from 0 over the parsed lines, so b is doc 1. Both hashes are cut to 16
  // characters.
  EXPECT_EQ(pass.mismatch_details,
            std::vector<std::string>{"doc 1: entryHash ffffffffffffffff != expected " +
                                     velk::message::entry_hash("s1", "user", "b", "t").substr(0, 16)});
  // Line e follows a broken line and two lines outside twig 0, yet its position 2 is right: the
  // index counts the entries of its own group, not the lines of the file.
  EXPECT_TRUE(pass.position_details.empty());
  ASSERT_EQ(pass.groups.size(), 1u) << "twig 5 has no file";
  // The leaf for b is the hash as recorded, not the one computed from its content. A changed
  // content therefore leaves the root as it was and shows only in the mismatch details.
  const std::vector<std::string> hashes = {velk::message::entry_hash("s1", "user", "a", "t"),
                                           std::string(64, 'f'),
                                           velk::message::entry_hash("s1", "user", "e", "t")};
  EXPECT_EQ(pass.groups[0].twig_id, 0u);
  EXPECT_EQ(pass.groups[0].hashes, hashes);
  EXPECT_EQ(pass.groups[0].root, frontier_root(hashes));
  ASSERT_EQ(pass.cache.size(), 1u);
  EXPECT_EQ(pass.cache[0].first, 0u);
  EXPECT_EQ(pass.cache[0].second,
            (TwigMerkleCacheEntry{.key = *merkle::file_cache_key(twig::file_path(twigs, 0)),
                                  .root = frontier_root(hashes),
                                  .leaf_count = 3}));
}

// Two groups of three and two entries, rooted as a run would root them.
VerifyFacts facts_over_five() {
  const std::vector<std::string> a = {hash_of(0), hash_of(1), hash_of(2)};
  const std::vector<std::string> b = {hash_of(3), hash_of(4)};
  VerifyFacts facts;
  facts.groups = {RootedGroup{.twig_id = 0, .root = frontier_root(a), .hashes = a},
                  RootedGroup{.twig_id = 1, .root = frontier_root(b), .hashes = b}};
  // Leaves, live total and snapshot total agree and nothing is in flight, so the scope is "full"
  // until a case changes a count. No stored root is set, and the core counts as clean.
  facts.leaf_count = 5;
  facts.live_total = 5;
  facts.snapshot_total = 5;
  return facts;
}

// Group order is leaf order at this upper level, so the groups have to be in the same order as in
// the run.
std::string core_root(const VerifyFacts& facts) {
  std::vector<std::string> roots;
  for (const RootedGroup& g : facts.groups) roots.push_back(g.root);
  return merkle::merkle_root(roots);
}

TEST(VerifyDecisionTest, TheDecisionTableAndThePrefixCheck) {
  const VerifyFacts base = facts_over_five();
  // Every case passes this root to decide as the computed one, also the case that edits a group,
  // because that case is settled by the prefix root instead.
  const std::string full = core_root(base);
  // The root over the first four leaves: group 0 whole, then one leaf of group 1.
  const std::string four = merkle::merkle_root(
      std::vector<std::string>{base.groups[0].root, frontier_root({hash_of(3)})});
  struct Case {
    std::string name;
    std::function<void(VerifyFacts&)> change;
    std::vector<std::string> details_before;
    bool verified;
    std::string scope;
    std::vector<std::string> appended;
  };
  // In the case names, A has no stored root, B has a stored root on a dirty core and C has one on
  // a clean core. Details already present have to stay in front of whatever decide appends.
  const std::vector<Case> cases = {
      {"A: no stored root, no details", [](VerifyFacts&) {}, {}, true, "full", {}},
      {"A: no stored root, a hash detail", [](VerifyFacts&) {}, {"doc 0: x"}, false, "full", {}},
      {"C3: the same root", [&](VerifyFacts& f) { f.stored_root = full; }, {}, true, "full", {}},
      {"C3: another root appends nothing",
       [](VerifyFacts& f) { f.stored_root = std::string(64, 'a'); }, {}, false, "full", {}},
      {"C2: clean and counted, the prefix of all five",
       [&](VerifyFacts& f) {
         // A stored count of five covers all five leaves, so the prefix root and the full root are
         // the same value here.
         f.stored_root = full;
         f.stored_leaf_count = 5;
       },
       {}, true, "full", {}},
      {"C1: clean but the live total is ahead",
       [&](VerifyFacts& f) {
         // Five leaves face a live total of seven with nothing in flight now. The two in flight at
         // snapshot time do not make up for the gap; they only appear in the text.
         f.stored_root = full;
         f.stored_leaf_count = 6;
         f.live_total = 7;
         f.snapshot_inflight = 2;
       },
       {}, false, "invalid",
       {"count mismatch: twig has 5 but live state says 7 (live-in-flight: 0; snap-total: 5, "
        "snap-in-flight: 2)"}},
      {"B3: appends after the stored root pass by the prefix",
       [&](VerifyFacts& f) {
         // The stored root covers four of the five leaves. Recomputing the root over just those
         // four gives the stored value, so the fifth leaf counts as a plain append.
         f.stored_root = four;
         f.stored_leaf_count = 4;
         f.snapshot_dirty = true;
       },
       {}, true, "full", {}},
      {"B3: a prefix within the first group",
       [&](VerifyFacts& f) {
         // Two leaves lie within group 0, so there is a single twig root, and it is the stored
         // root as it stands.
         f.stored_root = frontier_root({hash_of(0), hash_of(1)});
         f.stored_leaf_count = 2;
         f.snapshot_dirty = true;
       },
       {}, true, "full", {}},
      {"B3: an edited early entry changes the old root",
       [&](VerifyFacts& f) {
         // Entry 1 lies within the four leaves the stored root covers, so the recomputed prefix
         // differs. An edit to the fifth leaf would be outside that prefix.
         f.stored_root = four;
         f.stored_leaf_count = 4;
         f.snapshot_dirty = true;
         f.groups[0].hashes[1] = hash_of(99);
         f.groups[0].root = frontier_root(f.groups[0].hashes);
       },
       {}, false, "full",
       {"old root mismatch: existing entries modified or reordered (old_root " +
        merkle::merkle_root(std::vector<std::string>{
            frontier_root({hash_of(0), hash_of(99), hash_of(2)}), frontier_root({hash_of(3)})})
            .substr(0, 16) +
        " != stored " + four.substr(0, 16) + ")"}},
      {"B3: a matching prefix with a hash detail still fails",
       [&](VerifyFacts& f) {
         // The leaves are recorded hashes, so an intact prefix cannot rule out changed content.
         // The earlier hash detail has to fail the run by itself, and nothing is appended to it.
         f.stored_root = four;
         f.stored_leaf_count = 4;
         f.snapshot_dirty = true;
       },
       {"doc 1: x"}, false, "full", {}},
      {"B2: fewer entries than the stored count",
       [&](VerifyFacts& f) {
         // With five entries there is no prefix of six to compare, so only the truncation is
         // reported and no old root mismatch. The live counts still agree, hence the "full" scope.
         f.stored_root = full;
         f.stored_leaf_count = 6;
         f.snapshot_dirty = true;
       },
       {}, false, "full", {"truncated: 5 entries < stored leaf count 6"}},
      {"B1: a dirty core whose twig files lack an append",
       [&](VerifyFacts& f) {
         // The stored root is over five leaves but its count says three, so a prefix check would
         // fail as well. Only the count text is expected, which shows that the counts are settled
         // first and end the decision.
         f.stored_root = full;
         f.stored_leaf_count = 3;
         f.live_total = 4;
         f.snapshot_total = 4;
         f.snapshot_dirty = true;
         f.leaf_count = 5;
         f.live_inflight = 1;
       },
       {}, false, "invalid",
       {"missing append: twig has 5 entries but live state says 4 (live-in-flight: 1; "
        "snap-total: 4, snap-in-flight: 0)"}},
      {"prefix scope: a write in flight beyond the twig files",
       [&](VerifyFacts& f) {
         // Six live messages less one in flight are the five leaves found, so the gap is
         // explained. The stored root then passes by its first four leaves.
         f.stored_root = four;
         f.stored_leaf_count = 4;
         f.live_total = 6;
         f.live_inflight = 1;
       },
       {}, true, "prefix", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, because the change functions write into the facts.
    VerifyFacts facts = base;
    c.change(facts);
    std::vector<std::string> details = c.details_before;
    EXPECT_EQ(decide(facts, full, details), c.verified);
    EXPECT_EQ(verify_scope(facts), c.scope);
    std::vector<std::string> expected = c.details_before;
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(details, expected);
  }
}

TEST(VerifyDecisionTest, ThePrefixRootOfNothingIsTheEmptyInputHash) {
  VerifyFacts facts = facts_over_five();
  // The facts hold five leaves, but none is covered by a stored count, so no leaf enters the root.
  EXPECT_EQ(prefix_root(facts), kEmptyRoot);
  // Three leaves use up group 0 exactly. Nothing may be taken from group 1, and the root of that
  // one group is the result without another hash on top.
  facts.stored_leaf_count = 3;
  EXPECT_EQ(prefix_root(facts), facts.groups[0].root);
}

// Runs the handler directly on a loaded core, without the router and its access check. Tests
// prepare the core and its twig file first, call verify(), then compare the answer with the live
// state and the file.
class VerifyRouteTest : public app::testing::LoadedCoreTest {
 protected:
  // The hook is not part of the fixture object, so it would still run in the next test. Clearing
  // it here also covers a test that stopped at a fatal assertion.
  void TearDown() override { (void)detail::set_after_scan_hook(nullptr); }
  // Expects status 200 for a mismatch as well as for a verified core. A failed response is
  // recorded as a test failure and gives a null value.
  json::Value verify() {
    Result<Response> response = run(handle_verify({.state = app_, .core_id = std::string(kCore)}));
    EXPECT_TRUE(response.has_value());
    if (!response) return {};
    EXPECT_EQ(response->status, 200);
    return json::parse(response->body).value_or(json::Value());
  }
  // Reads the file and not the live core, so a test can tell what was persisted from what is only
  // in memory. A missing file and an unreadable one both give nullopt.
  std::optional<TenantState> stored_state() const {
    Result<state::LoadedState> stored = state::read_state_file(paths().root / "state.json");
    if (!stored) return std::nullopt;
    return stored->state;
  }
  // Twig 0 with `count` well-formed lines; the entry hashes in order.
  std::vector<std::string> write_twig(int count) {
    std::vector<std::string> hashes;
    // Opening the stream replaces an earlier twig 0. Only the file is written: a test that needs
    // matching counts has to set total_messages_on_disk itself.
    std::ofstream out(twig::file_path(paths().twigs, 0), std::ios::binary);
    for (int i = 0; i < count; ++i) {
      const std::string content = "message " + std::to_string(i);
      hashes.push_back(velk::message::entry_hash("s1", "user", content, "2026-01-01T00:00:00Z"));
      json::Value line = json::Value::object();
      line["entryHash"] = hashes.back();
      line["sessionId"] = "s1";
      line["type"] = "user";
      line["content"] = content;
      line["timestamp"] = "2026-01-01T00:00:00Z";
      line["twigId"] = 0;
      line["twigPos"] = i;
      out << json::dump(line) << "\n";
    }
    return hashes;
  }

  // Static because the hook's lambda captures nothing and can reach the core only this way. It
  // outlives the fixture, so the test has to reset it after the run.
  static inline tenant::CoreHandle hooked_;
};

TEST_F(VerifyRouteTest, AnEmptyCoreVerifiesWithTheEmptyInputRootAndWritesItsState) {
  // Compared as text, which pins the order of the keys too. The stored root is already the new
  // one, because the answer is built after the state was written.
  EXPECT_EQ(json::dump(verify()),
            R"({"computedRoot":")" + std::string(kEmptyRoot) +
                R"(","hashMismatches":0,"leafCount":0,"liveInFlight":0,"liveTotal":0,)"
                R"("mismatchDetails":[],"positionMismatchCount":0,"positionMismatches":[],)"
                R"("racedWrite":false,"status":"verified","storedRoot":")" +
                std::string(kEmptyRoot) +
                R"(","totalMessages":0,"twigCount":0,"verified":true,"verifyScope":"full"})");
  const std::optional<TenantState> stored = stored_state();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->merkle_root, std::optional<std::string>(kEmptyRoot));
  EXPECT_FALSE(stored->merkle_dirty);
}

TEST_F(VerifyRouteTest, AVerifiedRunRecordsTheRootAndRefreshesTheTwigCache) {
  const std::vector<std::string> hashes = write_twig(3);
  // Set to the number of lines written, so that leaves and live total agree.
  core().state.total_messages_on_disk = 3;
  const json::Value answer = verify();
  EXPECT_EQ(answer["verified"], true) << answer;
  EXPECT_EQ(answer["leafCount"], 3);
  EXPECT_EQ(answer["computedRoot"],
            merkle::merkle_root(std::vector<std::string>{frontier_root(hashes)}));
  // The run updates the live core as well as the file; the checks on the stored state below cover
  // the other half.
  EXPECT_EQ(core().state.merkle_root, answer["computedRoot"].get<std::string>());
  EXPECT_EQ(core().state.merkle_leaf_count, 3u);
  ASSERT_EQ(core().state.twig_merkle_cache.size(), 1u);
  EXPECT_EQ(core().state.twig_merkle_cache[0].second.root, frontier_root(hashes));
  EXPECT_EQ(core().state.twig_merkle_cache[0].second.key,
            merkle::file_cache_key(twig::file_path(paths().twigs, 0)));
  const std::optional<TenantState> stored = stored_state();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->twig_merkle_cache, core().state.twig_merkle_cache);
}

// A session started and a message counted while the scan ran: the state written is the live one,
// and the raced root is recorded but the core stays dirty.
TEST_F(VerifyRouteTest, ChangesMadeDuringTheScanAreKeptInTheStateFileAndARaceKeepsTheCoreDirty) {
  (void)write_twig(2);
  core().state.total_messages_on_disk = 2;
  core().state.merkle_dirty = false;
  hooked_ = handle_;
  (void)detail::set_after_scan_hook([] {
    // Getting the guard without waiting shows that the run holds no lock on the core at this
    // point. The guard ends with the hook, so the run can lock the core again afterwards.
    std::optional<tenant::CoreLock::WriteGuard> guard = hooked_->try_write();
    ASSERT_TRUE(guard.has_value());
    SessionInfo late;
    late.id = "late";
    late.created_at = "now";
    (*guard)->state.upsert_session("late", std::move(late));
    (*guard)->state.total_messages_on_disk = 3;
    (*guard)->state.merkle_dirty = true;
  });
  const log::Capture log;
  const json::Value answer = verify();
  hooked_.reset();

  // The scan saw two leaves while the live total had become three. The run still passes, but with
  // scope "prefix" and marked as raced.
  EXPECT_EQ(answer["racedWrite"], true) << answer;
  EXPECT_EQ(answer["liveTotal"], 3);
  EXPECT_EQ(answer["verifyScope"], "prefix");
  EXPECT_EQ(answer["verified"], true);
  EXPECT_TRUE(core().state.merkle_dirty) << "a raced root is never recorded as clean";
  const std::optional<TenantState> stored = stored_state();
  ASSERT_TRUE(stored.has_value());
  // A state copied before the scan would not have this session, so writing such a copy would lose
  // it from the file.
  EXPECT_NE(stored->find_session("late"), nullptr);
  EXPECT_EQ(stored->total_messages_on_disk, 3u);
  EXPECT_TRUE(stored->merkle_dirty);
  bool logged = false;
  for (const log::CapturedLine& line : log.lines()) {
    logged = logged || line.text ==
                           "[verify] R306: write raced verify for team_01 — dirty kept, "
                           "debounced persist recomputes";
  }
  EXPECT_TRUE(logged);
}

// Another writer replaces "state.json" and changes the core while a verified run's state bytes
// wait in their temporary file: the run's older copy must not land after the newer bytes.
TEST_F(VerifyRouteTest, TheStateCopyReplacesTheFileOnlyWhileTheCoreIsUnchanged) {
  (void)write_twig(2);
  const stdfs::path state_file = paths().root / "state.json";
  maintenance::testing::ScopedNewerWriter newer(paths().root);
  for (const maintenance::testing::NewerWriterCase& c : maintenance::testing::kNewerWriterCases) {
    SCOPED_TRACE(c.name);
    // The run of the case before leaves its root in the shared core. Without these resets a later
    // case could show that root instead of an empty storedRoot.
    core().state.total_messages_on_disk = 2;
    core().state.merkle_root.reset();
    maintenance::testing::start_case(core(), state_file);
    newer.set(c.change);
    const json::Value answer = verify();
    // The verdict is about the twig files, so it stays true whether or not the state copy may
    // replace the file.
    EXPECT_EQ(answer["verified"], true) << answer;

    std::stringstream bytes;
    bytes << std::ifstream(state_file, std::ios::binary).rdbuf();
    // If the copy landed, the file and the answer both hold the new root. If it was held back, the
    // other writer's bytes are untouched and the answer keeps the empty root from before the run.
    if (c.replaced) {
      const std::optional<TenantState> stored = stored_state();
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->merkle_root, answer["computedRoot"].get<std::string>());
      EXPECT_EQ(answer["storedRoot"], answer["computedRoot"]);
    } else {
      EXPECT_EQ(bytes.str(), maintenance::testing::kNewerState)
          << "an older copy replaced a newer state file";
      EXPECT_EQ(answer["storedRoot"], "");
    }
    EXPECT_EQ(core().state_dirty, c.marked_dirty);
    // Checked for both outcomes, since a copy that is held back has to remove its temporary file
    // as well.
    const std::vector<std::string> left = maintenance::testing::state_temp_files(paths().root);
    EXPECT_TRUE(left.empty()) << "temporary file left: " << left.front();
  }
  core().writes.evicted = false;
  core().deleted = false;
}

TEST_F(VerifyRouteTest, AScanThatCannotRunIsAMismatchWithTheWorkerDetail) {
  (void)write_twig(1);
  const log::Capture log;
  json::Value answer;
  {
    // The fault lasts only for this block, so it hits the scan and not the checks that follow.
    const rt::testing::ScopedBlockingFault fault("pool gone");
    answer = verify();
  }
  EXPECT_EQ(answer["status"], "mismatch") << answer;
  // The answer carries a fixed text, and the cause "pool gone" appears only in the log. The total
  // is 0 although a line is on disk, because no scan result exists.
  EXPECT_EQ(answer["mismatchDetails"], json::Value::array({"verify worker panicked"}));
  EXPECT_EQ(answer["totalMessages"], 0);
  bool logged = false;
  for (const log::CapturedLine& line : log.lines()) {
    logged = logged || line.text ==
                           "[verify] spawn_blocking join failed: pool gone — treating "
                           "as load failure";
  }
  EXPECT_TRUE(logged);
  // A run without a scan has no root to record, so it must not create a state file.
  EXPECT_FALSE(stored_state().has_value());
}

TEST_F(VerifyRouteTest, AFailedStateWriteKeepsTheStoredRootInTheAnswerAndLogs) {
  stdfs::create_directories(paths().root / "state.json");  // a directory where the file goes
  const log::Capture log;
  const json::Value second = verify();
  EXPECT_EQ(second["verified"], true) << second;
  // The answer reports what the file is known to hold, so the root stays empty, while the live
  // core already has the new one. A failed write therefore leaves memory ahead of the disk without
  // failing the verdict.
  EXPECT_EQ(second["storedRoot"], "");
  EXPECT_EQ(core().state.merkle_root, std::optional<std::string>(kEmptyRoot));
  bool logged = false;
  for (const log::CapturedLine& line : log.lines()) {
    // Only the start is compared, as the rest is the text of the error.
    logged = logged || line.text.starts_with("[Velk] persist_state failed: ");
  }
  EXPECT_TRUE(logged);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
