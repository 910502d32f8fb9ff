/*
 * Checks an import in its two steps: the readers, which turn one JSON entry into a record or
 * refuse it, and apply_import_records, which puts the records into a tenant state. Many of the
 * apply tests start from existing(), whose lists all hold something, so a list left alone can be
 * told from one replaced by an empty list. The session merge is also compared with
 * merged_one_by_one, a slow version that follows the rule pair by pair, on chosen and on random
 * lists.
 */
#include "state/import.hpp"

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace velk::state {
namespace {

using json::Value;

// Without a slash at the end: import_twig_file puts one between the directory and the name.
constexpr std::string_view kTwigsDir = "data/tenants/default/twigs";

// A session record with only its required fields set.
SessionInfo session(std::string id, std::string created_at, std::uint64_t message_count = 0) {
  SessionInfo info;
  info.id = std::move(id);
  info.created_at = std::move(created_at);
  info.message_count = message_count;
  return info;
}

// Text that does not parse fails the test and gives null, so a refusal seen afterwards cannot hide
// a mistake in the test's own JSON. ASSERT_TRUE would not compile here, as the function returns a
// value.
Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

TEST(ImportTwigFileTest, FileTextsAreRewrittenIntoTheTwigsDirectory) {
  struct Case {
    const char* file;
    // Counts only in the rows whose file gives no name; "a/b/" with 7 is still "b".
    std::uint64_t twig_id;
    const char* name;
  };
  // "//server/share" is all prefix and leaves no name, but "//server" lacks the share, so it is no
  // prefix and "server" is read as a plain component. "a\\.." is not resolved to a parent: its
  // last component is "..", which gives no name. "..." is an ordinary name.
  const Case cases[] = {
      {"../../elsewhere/twig_000001.jsonl", 1, "twig_000001.jsonl"},
      {"C:\\twigs\\twig_000003.jsonl", 3, "twig_000003.jsonl"},
      {"/abs/tenants/x/twigs/twig_000004.jsonl", 4, "twig_000004.jsonl"},
      {"twig_000005.jsonl", 5, "twig_000005.jsonl"},
      {"", 7, "twig_0007.jsonl"},
      {"..", 7, "twig_0007.jsonl"},
      {"/", 7, "twig_0007.jsonl"},
      {".", 7, "twig_0007.jsonl"},
      {"a\\..", 7, "twig_0007.jsonl"},
      {"a/b/", 7, "b"},
      {"a/b/.", 7, "b"},
      {"./x", 7, "x"},
      {"...", 7, "..."},
      {"", 123456, "twig_123456.jsonl"},
      {"", 1234567, "twig_1234567.jsonl"},
      {"C:", 8, "twig_0008.jsonl"},
      {"c:\\", 8, "twig_0008.jsonl"},
      {"C:twig.jsonl", 8, "twig.jsonl"},
      {"//server/share", 9, "twig_0009.jsonl"},
      {"\\\\server\\share\\", 9, "twig_0009.jsonl"},
      {"\\\\server\\share\\twig_000009.jsonl", 9, "twig_000009.jsonl"},
      {"//server", 9, "server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(import_twig_file(kTwigsDir, c.file, c.twig_id),
              std::string(kTwigsDir) + "/" + c.name);
  }
}

TEST(ImportTwigFileTest, AMissingNameFallsBackToTheTwigIdPaddedToFourDigitsNotSix) {
  // The fallback is text only: the twig files on disk keep their six-digit names.
  struct Case {
    std::uint64_t twig_id;
    const char* name;
  };
  // 10000 and 123456 show that four digits are a minimum width and nothing is cut off.
  const Case cases[] = {
      {0, "twig_0000.jsonl"},      {7, "twig_0007.jsonl"},        {9999, "twig_9999.jsonl"},
      {10000, "twig_10000.jsonl"}, {123456, "twig_123456.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.twig_id);
    EXPECT_EQ(import_twig_file(kTwigsDir, "", c.twig_id), std::string(kTwigsDir) + "/" + c.name);
    // The same through the record reader: ".." gives no name, so the fallback has to take the
    // twigId of the entry itself.
    const auto taken = twig_meta_from_import_value(
        kTwigsDir, Value::object({{"twigId", c.twig_id}, {"file", ".."}, {"count", 1}}));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->file, std::string(kTwigsDir) + "/" + c.name);
  }
}

TEST(ImportReadersTest, TwigEntriesReadByTheRecordRuleWithTheirFileRewritten) {
  // The unknown member "extra" does not make the entry unreadable.
  const auto taken = twig_meta_from_import_value(
      kTwigsDir, parsed(R"({"twigId":2,"file":"../x/twig_000002.jsonl","count":5,"extra":[]})"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (TwigMeta{2, std::string(kTwigsDir) + "/twig_000002.jsonl", 5}));
  // A record may also come as an array of its fields in order: twig id, file, count. Its file is
  // rewritten just the same.
  const auto array_form = twig_meta_from_import_value(kTwigsDir, parsed(R"([7,"x",3])"));
  ASSERT_TRUE(array_form);
  EXPECT_EQ(*array_form, (TwigMeta{7, std::string(kTwigsDir) + "/x", 3}));

  // Refused in turn: no count, a negative count, a file that is no string, an array one field
  // short, a bare string, and an id of 2.0, which JSON parsing keeps as a floating-point number.
  for (const char* refused : {R"({"twigId":2,"file":"f"})", R"({"twigId":2,"file":"f","count":-1})",
                              R"({"twigId":2,"file":7,"count":1})", R"([7,"x"])", R"("twig")",
                              R"({"twigId":2.0,"file":"f","count":1})"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(twig_meta_from_import_value(kTwigsDir, parsed(refused)));
  }
}

TEST(ImportReadersTest, SessionEntriesNeedAStringIdAndAReadableRecord) {
  const std::string record = R"({"id":"s1","createdAt":"t","messageCount":2})";
  for (const std::string& text : {"[\"s1\"," + record + "]", "[\"s1\"," + record + ",\"extra\"]"}) {
    SCOPED_TRACE(text);
    const auto taken = session_from_import_value(parsed(text));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->first, "s1");
    EXPECT_EQ(taken->second.message_count, 2u);
    // The record has no model; a missing optional field stays empty and does not refuse the entry.
    EXPECT_FALSE(taken->second.model.has_value());
  }
  // Refused in turn: no record, an id that is a number, an object in place of the pair, a record
  // without createdAt, and a null record.
  for (const std::string& text :
       {std::string(R"(["s1"])"), "[1," + record + "]", "{\"s1\":" + record + "}",
        std::string(R"(["s1",{"id":"s1","messageCount":2}])"), std::string(R"(["s1",null])")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(session_from_import_value(parsed(text)));
  }
}

TEST(ImportReadersTest, CheckpointEntriesAcceptNullSnapshotsAndRefuseMissingOnes) {
  const auto taken = checkpoint_from_import_value(
      parsed(R"({"sessionId":"s","type":"auto","messageCount":1,"snapshot":null})"));
  ASSERT_TRUE(taken);
  // The timestamp may be missing, unlike the snapshot, which has to be there even if it is null.
  EXPECT_FALSE(taken->timestamp.has_value());
  EXPECT_FALSE(
      checkpoint_from_import_value(parsed(R"({"sessionId":"s","type":"auto","messageCount":1})")));
  // Names are matched by case: "Type" does not stand for "type", so a required field is missing.
  EXPECT_FALSE(checkpoint_from_import_value(
      parsed(R"({"sessionId":"s","Type":"auto","messageCount":1,"snapshot":{}})")));
}

// Gives an equal state on each call, so a test can compare with a fresh one after the import. The
// 9 messages and the "old" dates show whether a session was replaced.
TenantState existing() {
  TenantState s = TenantState::create();
  s.upsert_session("s1", session("s1", "old", 9));
  s.upsert_session("s2", session("s2", "old"));
  Checkpoint checkpoint;
  checkpoint.session_id = "s1";
  checkpoint.type = "auto";
  s.push_checkpoint(checkpoint);
  s.twigs = {TwigMeta{0, "old", 1}};
  return s;
}

// Keeps the order of the list, since the place of a session after the merge is part of what is
// tested.
std::vector<std::string> session_ids(const TenantState& s) {
  std::vector<std::string> ids;
  for (const auto& [id, info] : s.sessions) ids.push_back(id);
  return ids;
}

TEST(ImportApplyTest, ImportedSessionsMoveToTheEndAndSkippedOnesChangeNothing) {
  TenantState s = existing();
  // The s1 entry has no createdAt and is skipped, so the known s1 keeps its place and its 9
  // messages. Of the two s2 entries the second wins and stands where it stood in the document,
  // after s3.
  const Value document = parsed(R"({"state":{"sessions":[
      ["s1",{"id":"s1","messageCount":1}],
      ["s2",{"id":"s2","createdAt":"first","messageCount":1}],
      ["s3",{"id":"s3","createdAt":"new","messageCount":1}],
      ["s2",{"id":"s2","createdAt":"second","messageCount":2}]
  ]}})");
  apply_import_records(s, read_import_records(document, kTwigsDir));
  EXPECT_EQ(session_ids(s), (std::vector<std::string>{"s1", "s3", "s2"}));
  EXPECT_EQ(s.find_session("s1")->created_at, "old");
  EXPECT_EQ(s.find_session("s1")->message_count, 9u);
  EXPECT_EQ(s.find_session("s2")->created_at, "second");
  // Lists the document does not hold stay as they were.
  EXPECT_EQ(s.checkpoints, existing().checkpoints);
  EXPECT_EQ(s.twigs, existing().twigs);
}

// The merge by its definition: each imported session removes every pair with its id, then is
// appended.
std::vector<SessionEntry> merged_one_by_one(std::vector<SessionEntry> known,
                                            const std::vector<SessionEntry>& imported) {
  // Scans the whole list once per imported pair. A repeated id needs no special care: its later
  // pair removes the earlier one again.
  for (const SessionEntry& entry : imported) {
    std::erase_if(known, [&](const SessionEntry& k) { return k.first == entry.first; });
    known.push_back(entry);
  }
  return known;
}

// "id:createdAt" of every pair, in list order.
std::vector<std::string> labels(const std::vector<SessionEntry>& sessions) {
  std::vector<std::string> out;
  for (const auto& [id, info] : sessions) out.push_back(id + ":" + info.created_at);
  return out;
}

// Pairs from "id:createdAt" labels.
std::vector<SessionEntry> pairs(std::initializer_list<std::string_view> texts) {
  std::vector<SessionEntry> out;
  for (std::string_view label : texts) {
    // Splits at the first colon, so ":1" gives the empty id with the date "1". A label needs a
    // colon.
    const std::size_t colon = label.find(':');
    std::string id(label.substr(0, colon));
    out.emplace_back(id, session(id, std::string(label.substr(colon + 1))));
  }
  return out;
}

TEST(ImportApplyTest, TheSessionMergeEqualsRemovingEachIdThenAppendingItInDocumentOrder) {
  struct Case {
    const char* name;
    std::vector<SessionEntry> known;
    std::vector<SessionEntry> imported;
    std::vector<std::string> expected;
  };
  // In the row with an id three times, the imported a stands at 0, 1 and 3 and b at 2. The last
  // indexes are 3 and 2, which in document order gives b:2, a:4; the known a:1 and b:1 both go.
  const Case cases[] = {
      {"nothing imported", pairs({"a:1", "b:1"}), {}, {"a:1", "b:1"}},
      {"into an empty core", {}, pairs({"a:2", "b:2"}), {"a:2", "b:2"}},
      {"an existing id moves to the end",
       pairs({"a:1", "b:1", "c:1"}),
       pairs({"a:2"}),
       {"b:1", "c:1", "a:2"}},
      {"the later of two equal ids wins at its own place",
       pairs({"x:1"}),
       pairs({"a:2", "b:2", "a:3"}),
       {"x:1", "b:2", "a:3"}},
      {"an id three times, once known",
       pairs({"a:1", "b:1"}),
       pairs({"a:2", "a:3", "b:2", "a:4"}),
       {"b:2", "a:4"}},
      {"duplicates already in the core all go",
       pairs({"a:1", "b:1", "a:0", "c:1"}),
       pairs({"a:2"}),
       {"b:1", "c:1", "a:2"}},
      {"duplicates in the core stay when not imported",
       pairs({"a:1", "a:0"}),
       pairs({"b:2"}),
       {"a:1", "a:0", "b:2"}},
      {"ids that differ only by case or a prefix are distinct",
       pairs({"A:1", "ab:1", "a:1"}),
       pairs({"a:2"}),
       {"A:1", "ab:1", "a:2"}},
      {"the empty id is an id", pairs({":1", "a:1"}), pairs({":2"}), {"a:1", ":2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slow merge has to meet the same table, since the random rounds below take its result as
    // the expected one.
    EXPECT_EQ(labels(merged_one_by_one(c.known, c.imported)), c.expected);
    TenantState s = TenantState::create();
    // Assigned directly, so that lists with repeated ids go in exactly as written.
    s.sessions = c.known;
    apply_import_records(s, ImportRecords{.sessions = c.imported});
    EXPECT_EQ(labels(s.sessions), c.expected);
  }

  // Small random lists over few ids, so that repeats within the document and ids already known
  // are the rule rather than the exception.
  std::mt19937 random(37);
  // The generator starts from a fixed seed, so a failing round, whose number the trace shows,
  // comes up again in the next run.
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<SessionEntry> known;
    std::vector<SessionEntry> imported;
    const auto fill = [&](std::vector<SessionEntry>& list, std::string_view tag) {
      // 0 to 7 pairs over the five ids "a" to "e": empty lists occur, and a list of six or more
      // must repeat an id.
      const int size = static_cast<int>(random() % 8);
      for (int i = 0; i < size; ++i) {
        std::string id(1, static_cast<char>('a' + random() % 5));
        // The tag and the index make each date unique, such as "k3" and "i3", so the comparison
        // shows which of several pairs with one id survived.
        list.emplace_back(id, session(id, std::string(tag) + std::to_string(i)));
      }
    };
    fill(known, "k");
    fill(imported, "i");
    TenantState s = TenantState::create();
    // The state and the records get copies, so both lists are still whole for the slow merge in
    // the comparison.
    s.sessions = known;
    apply_import_records(s, ImportRecords{.sessions = imported});
    EXPECT_EQ(s.sessions, merged_one_by_one(known, imported));
  }
}

TEST(ImportApplyTest, TwoHundredThousandSessionsMergeWithoutAPassPerSession) {
  // Removing pairs with one scan of the list per imported session takes minutes at this size
  // (and overruns the test's timeout); the merge must not.
  constexpr std::size_t kSessions = 200'000;
  TenantState s = TenantState::create();
  for (std::size_t i = 0; i < kSessions; ++i) {
    const std::string id = "known-" + std::to_string(i);
    s.sessions.emplace_back(id, session(id, "old"));
  }
  std::vector<SessionEntry> imported;
  // An even i takes an odd known id from the top down: 0 gives known-199999, 2 gives known-199997.
  // An odd i gives a new id.
  for (std::size_t i = 0; i < kSessions; ++i) {
    // Every other known session is imported again, in reverse order.
    const std::string id =
        i % 2 == 0 ? "known-" + std::to_string(kSessions - 1 - i) : "new-" + std::to_string(i);
    imported.emplace_back(id, session(id, "new"));
  }
  apply_import_records(s, ImportRecords{.sessions = imported});
  // 200000 known less the 100000 imported again, plus 200000 imported, makes 300000.
  ASSERT_EQ(s.sessions.size(), kSessions + kSessions / 2);
  // The known sessions not imported keep their order in front: the even-numbered ones.
  EXPECT_EQ(s.sessions[0].first, "known-0");
  EXPECT_EQ(s.sessions[1].first, "known-2");
  // Index 99999 is the last known session that stays, with the id 2 * 99999 = 199998.
  EXPECT_EQ(s.sessions[kSessions / 2 - 1].first, "known-" + std::to_string(kSessions - 2));
  EXPECT_EQ(s.sessions[kSessions / 2 - 1].second.created_at, "old");
  // Then the document in its own order.
  EXPECT_EQ(s.sessions[kSessions / 2].first, "known-" + std::to_string(kSessions - 1));
  EXPECT_EQ(s.sessions[kSessions / 2].second.created_at, "new");
  EXPECT_EQ(s.sessions[kSessions / 2 + 1].first, "new-1");
  // The last i is 199999, which is odd, so the list ends with a new id.
  EXPECT_EQ(s.sessions.back().first, "new-" + std::to_string(kSessions - 1));
}

TEST(ImportApplyTest, CheckpointAndTwigListsAreReplacedWholeWithoutTheCap) {
  Value checkpoints = Value::array();
  // messageCount numbers the entries, so the first and last values checked below show that none
  // was dropped at either end.
  for (int i = 0; i < 150; ++i) {
    checkpoints.push_back(Value::object(
        {{"sessionId", "s"}, {"type", "auto"}, {"messageCount", i}, {"snapshot", nullptr}}));
  }
  // An entry that does not read is left out and the rest of the list is still taken: 151 entries
  // give 150 checkpoints.
  checkpoints.push_back("not a checkpoint");
  // Twig 2 has no count and twig 3 a negative one, so both are skipped; twig 4 has an empty file
  // and gets the fallback name with four digits.
  Value twigs = parsed(R"([{"twigId":1,"file":"a/twig_000001.jsonl","count":3},
                           {"twigId":2,"file":"b"},
                           {"twigId":3,"file":"","count":-1},
                           {"twigId":4,"file":"","count":4}])");
  Value document = Value::object();
  document["state"] = Value::object({{"checkpoints", checkpoints}, {"twigs", twigs}});

  TenantState s = existing();
  apply_import_records(s, read_import_records(document, kTwigsDir));
  ASSERT_EQ(s.checkpoints.size(), 150u);
  EXPECT_EQ(s.checkpoints.front().message_count, 0u);
  EXPECT_EQ(s.checkpoints.back().message_count, 149u);
  EXPECT_EQ(s.twigs, (std::vector<TwigMeta>{
                         {1, std::string(kTwigsDir) + "/twig_000001.jsonl", 3},
                         {4, std::string(kTwigsDir) + "/twig_0004.jsonl", 4},
                     }));
  // The document has no "sessions" key, so the known sessions stay in their order.
  EXPECT_EQ(session_ids(s), (std::vector<std::string>{"s1", "s2"}));
}

TEST(ImportApplyTest, OnlyArraysInsideAnObjectStateTouchTheLists) {
  struct Case {
    const char* document;
    bool checkpoints_cleared;
    bool twigs_cleared;
  };
  // An empty array clears a list, while an object, null or a missing key leaves it alone. In the
  // last row the only twig entry does not read, but its array is there: the list is present and
  // empty, so the known twigs go.
  const Case cases[] = {
      {R"({"state":{"checkpoints":[],"twigs":[]}})", true, true},
      {R"({"state":{"checkpoints":[],"twigs":{}}})", true, false},
      {R"({"state":{"checkpoints":null}})", false, false},
      {R"({"state":{}})", false, false},
      {R"({"state":[{"checkpoints":[]}]})", false, false},
      {R"({"checkpoints":[],"twigs":[]})", false, false},
      {R"([{"state":{"checkpoints":[]}}])", false, false},
      {R"({"state":{"sessions":{"s1":[]},"twigs":[{"twigId":"0"}]}})", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    TenantState s = existing();
    apply_import_records(s, read_import_records(parsed(c.document), kTwigsDir));
    EXPECT_EQ(s.checkpoints.empty(), c.checkpoints_cleared);
    EXPECT_EQ(s.twigs.empty(), c.twigs_cleared);
    // No row holds a sessions array inside an object "state", so the sessions stay the same in all
    // of them.
    EXPECT_EQ(session_ids(s), (std::vector<std::string>{"s1", "s2"}));
  }
}

TEST(ImportApplyTest, AnExportedStateViewImportsBackWithItsTwigFilesRelocated) {
  TenantState exported = TenantState::create();
  // The quote in the id has to come back unchanged from the exported view.
  exported.upsert_session("s\"1", session("s\"1", "t", 4));
  exported.upsert_session("s2", session("s2", "t"));
  Checkpoint checkpoint;
  checkpoint.session_id = "s2";
  checkpoint.type = "session";
  checkpoint.snapshot = Value::object({{"b", 1}, {"a", Value::array({1, 2})}});
  exported.push_checkpoint(checkpoint);
  exported.twig_meta_mut(0, "/old/twigs/twig_000000.jsonl").count = 2048;
  exported.twig_meta_mut(1, "/old/twigs/twig_000001.jsonl").count = 1;
  Value document = Value::object();
  document["state"] = exported.serialize_view();

  TenantState s = TenantState::create();
  // s2 is already known with another date. The lists below can be equal only if that pair is
  // removed and the imported one takes its place after s"1.
  s.upsert_session("s2", session("s2", "older"));
  apply_import_records(s, read_import_records(document, kTwigsDir));
  EXPECT_EQ(s.sessions, exported.sessions);
  EXPECT_EQ(s.checkpoints, exported.checkpoints);
  // Compared with written-out values and not with exported.twigs, because the import keeps only
  // the file name and puts kTwigsDir in front.
  EXPECT_EQ(s.twigs, (std::vector<TwigMeta>{
                         {0, std::string(kTwigsDir) + "/twig_000000.jsonl", 2048},
                         {1, std::string(kTwigsDir) + "/twig_000001.jsonl", 1},
                     }));
}

}  // namespace
}  // namespace velk::state
