/*
 * Tests a full-text index through the ways it can change: adding one document, adding a batch,
 * appending a message, replaying a log line and rebuilding from twig files. The routes share one
 * rule: a document id whose length is already recorded keeps its first content. The append tests
 * follow a message into the resident index, a pending queue or both, with flags telling what still
 * has to be written or rebuilt. The log and counting tests then fix what is read, skipped or
 * refused in damaged input. The build tests tie the routes together by comparing a rebuild with
 * the same documents added one at a time.
 */
#include "search/full/index.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "rt/testing.hpp"
#include "runtimecfg/bridge.hpp"

namespace velk::search::full {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using window::DiskDocLocation;

// ---------------------------------------------------------------------------------------------
// Adding documents

TEST(FullIndexAddTest, FirstDocumentGetsPostingsLocationAndIdfButLeavesTheAverage) {
  FullSearchIndex index;
  // A preset value tells an untouched average from a recomputed one: a recomputation would give
  // 3.0, the length of the only document.
  index.avg_doc_length = 2.5;
  full::add_full_document(index, "Hund hund Galerie", 4100, 2, 4);

  EXPECT_EQ(index.total_docs, 1u);
  // Length counts repeats (hund, hund, galerie make 3), while the posting lists below name the
  // document once per term.
  EXPECT_THAT(index.doc_lengths, ElementsAre(Pair(4100u, 3u)));
  EXPECT_THAT(index.doc_locations, ElementsAre(Pair(4100u, window::DiskDocLocation{2, 4})));
  EXPECT_THAT(index.inverted,
              ElementsAre(Pair("galerie", ElementsAre(4100u)), Pair("hund", ElementsAre(4100u))));
  // ln((1 - 1 + 0.5) / (1 + 0.5) + 1) = ln(4/3)
  EXPECT_EQ(index.idf.at("hund"), 0.28768207245178085);
  EXPECT_EQ(index.idf.at("galerie"), 0.28768207245178085);
  EXPECT_EQ(index.avg_doc_length, 2.5);
}

TEST(FullIndexAddTest, ContentWithoutTokensLeavesTheIndexUnchanged) {
  // "ok" and "und die der" are not empty, yet yield no tokens, so they must behave like blank
  // content.
  for (std::string_view content : {"", "ok", "und die der", "   "}) {
    SCOPED_TRACE(content);
    FullSearchIndex index;
    full::add_full_document(index, "hund", 1, 0, 1);
    // Comparing against a whole copy also covers the document count. If a document without tokens
    // raised it, the idf of terms added later would shift.
    const FullSearchIndex before = index;
    full::add_full_document(index, content, 2, 0, 2);
    EXPECT_EQ(index, before);
  }
}

// A single add refreshes the idf of the added document's own terms and no others. With N documents
// of which df hold the term, the weight is ln((N - df + 0.5) / (df + 0.5) + 1), so hund ends at
// ln(1.2), katze stays at ln(4/3) and maus gets ln(8/3).
TEST(FullIndexAddTest, IdfOfEachTermUsesTheCountAfterItsLastDocument) {
  FullSearchIndex index;
  full::add_full_document(index, "hund katze", 0, 0, 0);
  full::add_full_document(index, "hund", 1, 0, 1);
  full::add_full_document(index, "maus", 2, 0, 2);

  EXPECT_EQ(index.total_docs, 3u);
  EXPECT_THAT(index.inverted.at("hund"), ElementsAre(0u, 1u));
  EXPECT_EQ(index.idf.at("hund"), window::idf_weight(2, 2));   // last refreshed at N = 2
  EXPECT_EQ(index.idf.at("katze"), window::idf_weight(1, 1));  // never refreshed since N = 1
  EXPECT_EQ(index.idf.at("maus"), window::idf_weight(3, 1));
  // Single adds never compute the average, so it keeps its initial zero; the batch add is the
  // route that fills it.
  EXPECT_EQ(index.avg_doc_length, 0.0);
}

TEST(FullIndexAddTest, DocIdTheIndexAlreadyHoldsLeavesItUnchanged) {
  FullSearchIndex index;
  full::add_full_document(index, "hund katze", 7, 0, 7);
  const FullSearchIndex before = index;
  // The second call differs in content and in place, so an overwrite of either the postings or the
  // location would show up in the comparison.
  full::add_full_document(index, "maus", 7, 3, 1);
  EXPECT_EQ(index, before);
  EXPECT_EQ(index.total_docs, 1u);
  EXPECT_THAT(index.doc_lengths, ElementsAre(Pair(7u, 2u)));
  EXPECT_THAT(index.doc_locations, ElementsAre(Pair(7u, window::DiskDocLocation{0, 7})));
  EXPECT_FALSE(index.inverted.contains("maus"));
}

// Builds a pending document whose twig and position follow from its id at 2048 lines per twig: id
// 2050 becomes twig 1, position 2. The length is passed separately and need not match the number
// of tokens.
FsiDoc doc(std::vector<std::string> tokens, window::DocId id, std::uint64_t length) {
  return FsiDoc{.tokens = std::move(tokens),
                .doc_id = id,
                .twig_id = id / 2048,
                .twig_pos = id % 2048,
                .doc_length = length};
}

TEST(FullIndexAddTest, PendingDocumentsRaiseCountAndRecomputeTheAverage) {
  FullSearchIndex index;
  full::add_full_document(index, "hund katze maus", 0, 0, 0);
  ASSERT_EQ(index.doc_lengths.at(0), 3u);

  // The batch mixes a term the index already holds, a term shared by both new documents and a term
  // repeated within one document.
  const std::vector<FsiDoc> docs = {doc({"hund", "vogel"}, 1, 2),
                                    doc({"vogel", "fisch", "vogel", "igel"}, 2050, 4)};
  full::add_full_documents(index, docs);

  EXPECT_EQ(index.total_docs, 3u);
  // The average spans old and new documents alike: (3 + 2 + 4) / 3 = 3.0.
  EXPECT_EQ(index.avg_doc_length, 3.0);
  EXPECT_THAT(index.doc_lengths, ElementsAre(Pair(0u, 3u), Pair(1u, 2u), Pair(2050u, 4u)));
  EXPECT_EQ(index.doc_locations.at(2050), (window::DiskDocLocation{1, 2}));
  // vogel occurs twice in document 2050 but its id is listed once.
  EXPECT_THAT(index.inverted.at("vogel"), ElementsAre(1u, 2050u));
  EXPECT_THAT(index.inverted.at("hund"), ElementsAre(0u, 1u));
  // Weights are refreshed as each document goes in, not once at the end of the batch. Document 1
  // was the second, so hund has N = 2, while vogel was last touched by the third, so it has N = 3.
  EXPECT_EQ(index.idf.at("hund"), window::idf_weight(2, 2));
  EXPECT_EQ(index.idf.at("vogel"), window::idf_weight(3, 2));
  EXPECT_EQ(index.idf.at("katze"), window::idf_weight(1, 1));
}

TEST(FullIndexAddTest, PendingDocumentsThatAddNothingLeaveCountAndAverage) {
  struct Case {
    std::string_view name;
    std::vector<FsiDoc> docs;
  };
  const std::vector<Case> cases = {
      {"empty list", {}},
      {"doc id already held", {doc({"vogel"}, 5, 1)}},
      {"no tokens", {doc({}, 9, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullSearchIndex index;
    full::add_full_document(index, "hund katze", 5, 0, 5);
    // The one held document has two tokens, so any recomputation would replace this value with
    // 2.0.
    index.avg_doc_length = 1.25;
    const FullSearchIndex before = index;
    full::add_full_documents(index, c.docs);
    EXPECT_EQ(index, before);
  }
}

// The duplicate check sees documents added earlier in the same batch, so the second entry for id 3
// is dropped whole.
TEST(FullIndexAddTest, PendingDocumentKeepsItsStatedLengthAndLaterDuplicatesAreSkipped) {
  FullSearchIndex index;
  const std::vector<FsiDoc> docs = {doc({"hund", "katze"}, 3, 7), doc({"maus"}, 3, 1)};
  full::add_full_documents(index, docs);
  EXPECT_EQ(index.total_docs, 1u);
  // The stated length 7 wins over the two tokens actually given, and the average follows it: 7 /
  // 1.
  EXPECT_THAT(index.doc_lengths, ElementsAre(Pair(3u, 7u)));
  EXPECT_EQ(index.avg_doc_length, 7.0);
  EXPECT_FALSE(index.inverted.contains("maus"));
}

// ---------------------------------------------------------------------------------------------
// The append path's hand-over

struct FakeCore {
  // Holds the resident index, the pending queue and the flags that the hand-over reads and changes
  // together.
  full::CoreIndexes indexes;
  // Raised from the return value of the hand-over and never lowered by append, so a test that
  // checks for no further change must reset it first.
  bool state_dirty = false;

  // Derives the place from the running message number, as the real layout has 2048 lines per twig:
  // message 4097 lands in twig 2 at position 1.
  void append(std::string_view content, window::DocId n) {
    if (full::index_message_full(indexes, content, n, n / 2048, n % 2048)) state_dirty = true;
  }
};

TEST(FullIndexAppendTest, WithoutResidentIndexMessagesWithTokensAreQueuedInOrder) {
  FakeCore core;
  core.append("Hund und Katze", 0);
  core.append("ok", 1);
  core.append("Galerie Galerie", 2);
  core.append("Vogel fliegt weit", 4097);

  // The braces give tokens, document id, twig id, twig position and length. "ok" leaves no entry,
  // yet its number 1 is used up, so the next entry has id 2. Repeated tokens stay in the queue,
  // since the length 2 of the galerie message counts both.
  EXPECT_THAT(
      core.indexes.pending_fsi_docs,
      ElementsAre(FsiDoc{{"hund", "katze"}, 0, 0, 0, 2}, FsiDoc{{"galerie", "galerie"}, 2, 0, 2, 2},
                  FsiDoc{{"vogel", "fliegt", "weit"}, 4097, 2, 1, 3}));
  EXPECT_TRUE(core.indexes.fsi_log_pending);
  EXPECT_TRUE(core.state_dirty);
  // The dirty flag concerns a resident index that must be rewritten whole; with none in memory the
  // queued log entries are enough.
  EXPECT_FALSE(core.indexes.fsi_dirty);
  EXPECT_EQ(core.indexes.full_index, nullptr);
}

// With nothing to store, no flag may rise, or a later save would be triggered for no change.
TEST(FullIndexAppendTest, MessageWithoutTokensQueuesNothingAndSetsNoFlag) {
  FakeCore core;
  core.append("ok", 0);
  core.append("", 1);
  EXPECT_TRUE(core.indexes.pending_fsi_docs.empty());
  EXPECT_FALSE(core.indexes.fsi_log_pending);
  EXPECT_FALSE(core.state_dirty);
  EXPECT_FALSE(core.indexes.fsi_dirty);
}

TEST(FullIndexAppendTest, SoleResidentIndexIsChangedInPlaceAndItsAdditionIsLogged) {
  FakeCore core;
  core.indexes.full_index = full::new_full_index();
  // A raw pointer is taken on purpose. A second handle would make the index shared, and the append
  // would then queue the message without changing the index.
  const FullSearchIndex* const resident = core.indexes.full_index.get();
  core.append("Hund", 5);

  EXPECT_EQ(core.indexes.full_index.get(), resident);  // never copied
  EXPECT_EQ(core.indexes.full_index->total_docs, 1u);
  EXPECT_EQ(core.indexes.full_index->doc_locations.at(5), (window::DiskDocLocation{0, 5}));
  // Queued for the log too: the saved file and the log still hold the whole index, so the index
  // is not dirty and an eviction need not rewrite the file.
  EXPECT_THAT(core.indexes.pending_fsi_docs, ElementsAre(FsiDoc{{"hund"}, 5, 0, 5, 1}));
  EXPECT_TRUE(core.indexes.fsi_log_pending);
  EXPECT_FALSE(core.indexes.fsi_dirty);

  // A message without tokens changes nothing in the index and queues nothing.
  core.append("ok", 6);
  EXPECT_EQ(core.indexes.full_index->total_docs, 1u);
  EXPECT_EQ(core.indexes.pending_fsi_docs.size(), 1u);
  EXPECT_FALSE(core.indexes.fsi_dirty);

  // With the queue full the addition lives in the index alone, which must then be written whole.
  core.indexes.pending_fsi_docs.resize(full::kMaxPendingFsiDocs);
  // The index still has a single owner, so the message can go into it although the queue has no
  // room.
  core.append("Katze", 7);
  EXPECT_TRUE(core.indexes.full_index->inverted.contains("katze"));
  EXPECT_EQ(core.indexes.pending_fsi_docs.size(), full::kMaxPendingFsiDocs);
  // Contrast this with a full queue and a shared index, where the message fits nowhere and the
  // index becomes stale.
  EXPECT_FALSE(core.indexes.fsi_stale) << "the index is complete; nothing is dropped";
  EXPECT_TRUE(core.indexes.fsi_dirty);
}

TEST(FullIndexAppendTest, SharedIndexQueuesUntilTheReaderHasLetGo) {
  FakeCore core;
  core.indexes.full_index = full::new_full_index();
  // Stands for a search in progress. This second handle forbids changes in place, because the
  // reader would see its snapshot change under it.
  full::FullIndexSnapshot running_search = core.indexes.full_index;

  core.append("Hund", 0);
  // Both handles point to the same index, so both must still be empty; the message exists in the
  // queue alone.
  EXPECT_EQ(running_search->total_docs, 0u);
  EXPECT_EQ(core.indexes.full_index->total_docs, 0u);
  EXPECT_THAT(core.indexes.pending_fsi_docs, ElementsAre(FsiDoc{{"hund"}, 0, 0, 0, 1}));
  EXPECT_TRUE(core.indexes.fsi_log_pending);
  EXPECT_TRUE(core.state_dirty);
  EXPECT_FALSE(core.indexes.fsi_dirty);

  // Letting go makes the core's handle the sole one, so the next append may change the index in
  // place again.
  running_search.reset();
  core.append("Katze", 1);
  // The append adds just its own message. The queued "Hund" is not caught up here, which is why
  // the count is 1 and not 2, and the queue must keep its entry until something merges it.
  EXPECT_EQ(core.indexes.full_index->total_docs, 1u);
  EXPECT_TRUE(core.indexes.full_index->inverted.contains("katze"));
  EXPECT_FALSE(core.indexes.fsi_dirty);
  EXPECT_THAT(core.indexes.pending_fsi_docs,
              ElementsAre(FsiDoc{{"hund"}, 0, 0, 0, 1}, FsiDoc{{"katze"}, 1, 0, 1, 1}));
}

TEST(FullIndexAppendTest, PastTheCapTheQueueAndTheSharedIndexAreDroppedAndTheIndexIsStale) {
  FakeCore core;
  core.indexes.full_index = full::new_full_index();
  full::FullIndexSnapshot running_search = core.indexes.full_index;
  // Fills the queue to exactly the cap, with each message queued because the index is shared.
  // Reaching the cap is still allowed; staleness starts with the next message.
  for (window::DocId n = 0; n < full::kMaxPendingFsiDocs; ++n) core.append("Hund", n);
  ASSERT_EQ(core.indexes.pending_fsi_docs.size(), full::kMaxPendingFsiDocs);
  EXPECT_FALSE(core.indexes.fsi_stale);

  // This message can go neither into the full queue nor into the shared index. Going on without it
  // would leave a silent gap, so both are given up and the index is marked for a rebuild.
  core.append("Katze", full::kMaxPendingFsiDocs);
  EXPECT_TRUE(core.indexes.fsi_stale);
  EXPECT_TRUE(core.indexes.pending_fsi_docs.empty());
  // Clearing a vector keeps its capacity, so a zero here shows that the buffer itself was
  // released.
  EXPECT_EQ(core.indexes.pending_fsi_docs.capacity(), 0u) << "the memory is given back";
  EXPECT_FALSE(core.indexes.fsi_log_pending);
  // Only the core's handle is dropped; the index lives on as long as the reader holds its own.
  EXPECT_EQ(core.indexes.full_index, nullptr);
  EXPECT_EQ(running_search->total_docs, 0u) << "a reader keeps its snapshot";

  // While stale nothing is queued or added, also to an index installed without clearing the
  // flag; the rebuild that clears it lets the queue work again.
  core.indexes.full_index = full::new_full_index();
  core.state_dirty = false;
  // The index just installed has a single owner, since the reader still holds the earlier one. The
  // stale flag alone is what keeps this message from being added in place.
  core.append("Vogel", full::kMaxPendingFsiDocs + 1);
  running_search.reset();
  core.append("Fisch", full::kMaxPendingFsiDocs + 2);
  EXPECT_EQ(core.indexes.full_index->total_docs, 0u);
  EXPECT_TRUE(core.indexes.pending_fsi_docs.empty());
  EXPECT_FALSE(core.indexes.fsi_log_pending);
  EXPECT_FALSE(core.indexes.fsi_dirty);
  // Was reset after the overflow, so it now shows that the two refused appends reported no change.
  EXPECT_FALSE(core.state_dirty);

  core.indexes.fsi_stale = false;
  // Without a resident index the next message has to take the queue, which shows that the queue
  // works again.
  core.indexes.full_index.reset();
  core.append("Maus", 7);
  EXPECT_THAT(core.indexes.pending_fsi_docs, ElementsAre(FsiDoc{{"maus"}, 7, 0, 7, 1}));
}

TEST(FullIndexAppendTest, SoleReferenceNeedsAnIndexAndNoOtherHandle) {
  full::FullIndexHandle none;
  // Without an index there is nothing to change in place, so an empty handle must answer false;
  // the append path then queues.
  EXPECT_FALSE(full::is_sole_reference(none));
  full::FullIndexHandle handle = full::new_full_index();
  EXPECT_TRUE(full::is_sole_reference(handle));
  // Copying a handle adds an owner without copying the index, and resetting the copy gives the
  // sole ownership back.
  full::FullIndexHandle copy = handle;
  EXPECT_FALSE(full::is_sole_reference(handle));
  copy.reset();
  EXPECT_TRUE(full::is_sole_reference(handle));
}

// ---------------------------------------------------------------------------------------------
// The log line

TEST(FullIndexLogLineTest, EntryIsCompactWithKeysInByteOrder) {
  const FsiDoc record{{"hund", "galerie"}, 5, 0, 5, 2};
  // The text already in the buffer shows that the writer appends to it and does not replace it.
  std::string out = "x";
  full::write_fsi_log_entry(out, record, 1700000000123);
  // Byte order decides the sequence: docId precedes docLength because 'I' sorts before 'L', and
  // tokens, ts and twigId follow by 'o', 's', 'w'.
  EXPECT_EQ(out,
            "x{\"docId\":5,\"docLength\":2,\"tokens\":[\"hund\",\"galerie\"],"
            "\"ts\":1700000000123,\"twigId\":0,\"twigPos\":5}");
  // The line is the bare entry plus a line feed; substr(1) drops the "x" put in front above.
  EXPECT_EQ(full::fsi_log_line(record, 1700000000123), out.substr(1) + "\n");
}

TEST(FullIndexLogLineTest, EntryEscapesTokensAndWritesLargeNumbersPlainly) {
  // The document id is the largest 64-bit value, and the twig id is 2^53 + 1, which a double
  // cannot hold and would round to 9007199254740992. Both must therefore be written as integers.
  const FsiDoc record{
      {"a\"b\\c", "t\x01\n", "für"}, 18446744073709551615u, 9007199254740993u, 0, 0};
  // Line feeds inside tokens are escaped, which keeps an entry on one line and the log splittable
  // at line feeds. Text outside ASCII goes out as it is.
  EXPECT_EQ(full::fsi_log_line(record, 0),
            "{\"docId\":18446744073709551615,\"docLength\":0,"
            "\"tokens\":[\"a\\\"b\\\\c\",\"t\\u0001\\n\",\"für\"],"
            "\"ts\":0,\"twigId\":9007199254740993,\"twigPos\":0}\n");
  // An empty record still writes all its keys, with an empty array for the tokens.
  EXPECT_EQ(full::fsi_log_line(FsiDoc{}, 1), R"({"docId":0,"docLength":0,"tokens":[],)"
                                             R"("ts":1,"twigId":0,"twigPos":0})"
                                             "\n");
}

TEST(FullIndexLogLineTest, TimestampIsTheWallClockInMilliseconds) {
  // 2020-01-01 in Unix milliseconds: a floor that any correctly set clock passes.
  EXPECT_GT(full::fsi_log_timestamp_ms(), 1577836800000u);
}

TEST(FullIndexLogLineTest, WrittenLineReadsBack) {
  const FsiDoc record{{"hund", "galerie", "hund"}, 4100, 2, 4, 3};
  const std::string line = full::fsi_log_line(record, 1700000000000);
  // The reader is given the line without its closing line feed.
  const auto read = full::read_fsi_log_line(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(read);
  // The timestamp has no counterpart in the parsed form; twig id and position come back as one
  // location.
  EXPECT_EQ(*read,
            (FsiLogLine{4100, 3, window::DiskDocLocation{2, 4}, {"hund", "galerie", "hund"}}));
}

TEST(FullIndexLogLineTest, LinesWithoutAWholeDocIdAreNotRead) {
  // The id must be written as a plain non-negative integer. 7.0, 7e0 and -0 are refused although
  // their values are whole, and 2^64 is refused and not wrapped to 0. Text after the object or a
  // missing brace, as in a torn write, voids the line even when the id itself is readable.
  for (std::string_view line :
       {"", "   \t", "not json", "[1,2]", "{}", R"({"docId":"7"})", R"({"docId":-7})",
        R"({"docId":-1})", R"({"docId":7.5})", R"({"docId":7.0})", R"({"docId":7e0})",
        R"({"docId":-0})", R"({"docId":null})", R"({"docLength":2,"tokens":["hund"]})",
        R"({"docId":18446744073709551616})", R"({"docId":7} x)", R"({"docId":7)"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(full::read_fsi_log_line(line));
  }
}

TEST(FullIndexLogLineTest, OtherKeysAreReadLooselyOneByOne) {
  struct Case {
    std::string_view line;
    FsiLogLine expected;
  };
  // A bad optional field is dropped on its own and does not void the line. A location needs both a
  // valid twigId and a valid twigPos; one alone gives none. Among the tokens, values other than
  // strings are skipped, nested arrays are not flattened and repeats are kept. When a key occurs
  // twice the last value wins, so docId 7 followed by 8 reads as 8.
  const std::vector<Case> cases = {
      {R"({"docId":7})", {7, std::nullopt, std::nullopt, {}}},
      {R"( {"docId":0,"ts":"whenever","extra":[1]} )", {0, std::nullopt, std::nullopt, {}}},
      {R"({"docId":7,"docLength":2.0,"twigId":1})", {7, std::nullopt, std::nullopt, {}}},
      {R"({"docId":7,"docLength":-2,"twigId":1,"twigPos":-3})",
       {7, std::nullopt, std::nullopt, {}}},
      {R"({"docId":7,"twigPos":3,"twigId":1,"docLength":4})",
       {7, 4, window::DiskDocLocation{1, 3}, {}}},
      {R"({"docId":7,"tokens":"hund"})", {7, std::nullopt, std::nullopt, {}}},
      {R"({"docId":7,"tokens":["hund",1,null,["katze"],"maus","hund"]})",
       {7, std::nullopt, std::nullopt, {"hund", "maus", "hund"}}},
      {"{\"docId\":7,\"docId\":8}\r", {8, std::nullopt, std::nullopt, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto read = full::read_fsi_log_line(c.line);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(FullIndexLogLineTest, ReplaySkipsKnownDocumentsAndCountsEveryNewLine) {
  FullSearchIndex index;
  full::add_full_document(index, "hund", 7, 0, 7);

  // Id 7 has a recorded length, so its line is refused as a whole, and the differing location and
  // token leave no trace.
  EXPECT_FALSE(full::replay_fsi_log_line(index, {7, 1, window::DiskDocLocation{9, 9}, {"maus"}}));
  EXPECT_EQ(index.total_docs, 1u);
  EXPECT_FALSE(index.inverted.contains("maus"));

  // Without a docLength no length is left behind, so the same doc id counts again.
  EXPECT_TRUE(full::replay_fsi_log_line(index, {8, std::nullopt, std::nullopt, {"vogel"}}));
  EXPECT_TRUE(full::replay_fsi_log_line(index, {8, std::nullopt, std::nullopt, {"vogel"}}));
  // One document added directly plus two replays of id 8. The recorded length is what marks a
  // document as known, so a line without one cannot guard against its own repetition.
  EXPECT_EQ(index.total_docs, 3u);
  EXPECT_FALSE(index.doc_lengths.contains(8));
  EXPECT_FALSE(index.doc_locations.contains(8));

  // Id 3 arrives after 7 and 8, which forces an insertion ahead of existing postings.
  EXPECT_TRUE(full::replay_fsi_log_line(
      index, {3, 3, window::DiskDocLocation{0, 3}, {"vogel", "hund", "vogel", "igel"}}));
  EXPECT_EQ(index.total_docs, 4u);
  EXPECT_EQ(index.doc_lengths.at(3), 3u);
  EXPECT_EQ(index.doc_locations.at(3), (window::DiskDocLocation{0, 3}));
  // Postings stay sorted and free of duplicates, although id 8 was replayed twice and vogel occurs
  // twice in the line for id 3.
  EXPECT_THAT(index.inverted.at("vogel"), ElementsAre(3u, 8u));
  EXPECT_THAT(index.inverted.at("hund"), ElementsAre(3u, 7u));
  // Terms only the log holds get no idf; known terms keep theirs.
  EXPECT_FALSE(index.idf.contains("vogel"));
  // Still the weight for one document out of one, although the index now counts four and two of
  // them hold hund.
  EXPECT_EQ(index.idf.at("hund"), 0.28768207245178085);
  EXPECT_EQ(index.avg_doc_length, 0.0);

  // Id 3 left a length behind, so this time the repetition is recognised and the count stays at
  // four.
  EXPECT_FALSE(full::replay_fsi_log_line(index, {3, 1, std::nullopt, {}}));
  EXPECT_EQ(index.total_docs, 4u);
}

// ---------------------------------------------------------------------------------------------
// Twig line counts

TEST(TwigLineCountTest, EachLevelCountsTheLinesThatPassTheOnesBefore) {
  // Each case states the counts at the deepest level; the shallower ones are derived from it in
  // the loop below.
  struct Case {
    std::string_view name;
    std::string_view text;
    TwigLineCounts expected;  // at LineDepth::kIndexable
  };
  // In the first case the blank line is dropped (4), then "not json" (3), then the array and "ok",
  // which yield no tokens (1). Two notions of white space meet here: a line of non-breaking or
  // ideographic spaces is blank, but such a space around an object makes it invalid JSON. In the
  // case with two carriage returns, one belongs to the line break and the other is white space
  // that JSON allows.
  const std::vector<Case> cases = {
      {"the five kinds of line",
       "{\"content\":\"Hund und Katze\"}\n\nnot json\n[1,2]\n{\"content\":\"ok\"}\n",
       {4, 3, 1}},
      {"empty text", "", {0, 0, 0}},
      {"only line feeds", "\n\n\n", {0, 0, 0}},
      {"Unicode white space is blank", "\xC2\xA0\t \r\n\xE3\x80\x80\n", {0, 0, 0}},
      {"JSON with white space around it", " \t{\"content\":\"Galerie\"}\t \r\n", {1, 1, 1}},
      {"non-breaking space around JSON does not parse",
       "\xC2\xA0{\"content\":\"Galerie\"}\n",
       {1, 0, 0}},
      {"a last line without a line feed counts",
       "{\"content\":\"hund\"}\n{\"content\":\"maus\"}",
       {2, 2, 2}},
      {"a torn last line", "{\"content\":\"hund\"}\n{\"content\":\"ma", {2, 1, 1}},
      {"CRLF breaks", "{\"content\":\"hund\"}\r\n\r\n{\"content\":\"maus\"}\r\n", {2, 2, 2}},
      {"a line with its own CR inside", "{\"content\":\"hund\"}\r\r\n", {1, 1, 1}},
      {"contents that are not strings or yield nothing",
       "{\"content\":[\"hund\"]}\n{\"content\":42}\n{\"content\":\"\"}\n{}\n\"hund\"\nnull\n"
       "{\"content\":\"und die der\"}\n{\"text\":\"hund\"}\n",
       {8, 8, 0}},
      {"JSON turn content is indexed by its text parts",
       "{\"content\":\"{\\\"role\\\":\\\"user\\\",\\\"content\\\":\\\"Galerie\\\"}\"}\n",
       {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full::count_text_lines(c.text, LineDepth::kIndexable), c.expected);
    // A shallower depth stops early and leaves the deeper counters at zero, so zero there means
    // not counted and not that no line passed.
    EXPECT_EQ(full::count_text_lines(c.text, LineDepth::kJson),
              (TwigLineCounts{c.expected.nonblank, c.expected.json, 0}));
    EXPECT_EQ(full::count_text_lines(c.text, LineDepth::kNonblank),
              (TwigLineCounts{c.expected.nonblank, 0, 0}));
  }
}

// The shared temporary directory, with a way to put a file into it.
class TempDir : public test_support::TempDir {
 public:
  // Binary mode keeps the carriage returns and the invalid bytes of the test data as they are. The
  // parent directory must exist, since opening a stream creates none.
  void write(const stdfs::path& relative, std::string_view bytes) const {
    std::ofstream out(path() / relative, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

// Results of seven passes over one directory. The single-level passes, the combined pass and the
// three differently named ones must agree with each other.
struct AllCounts {
  std::uint64_t nonblank = 0;
  std::uint64_t json = 0;
  std::uint64_t indexable = 0;
  TwigLineCounts combined;
  // Under the names core loading uses.
  std::uint64_t raw = 0;
  std::uint64_t values = 0;
  std::uint64_t tokens = 0;
};

// Runs the passes one after another. The path is taken by value so that it lives in the coroutine
// across its suspensions; the result is written through a pointer, so its target must outlive the
// run.
boost::asio::awaitable<void> count_all(stdfs::path dir, AllCounts* out) {
  out->nonblank = co_await full::count_nonblank_lines(dir);
  out->json = co_await full::count_json_lines(dir);
  out->indexable = co_await full::count_indexable_lines(dir);
  out->combined = co_await full::count_twig_lines(dir, LineDepth::kIndexable);
  out->raw = co_await full::read_twig_lines(dir);
  out->values = co_await full::read_twig_values(dir);
  out->tokens = co_await full::load_twig_tokens(dir);
}

AllCounts count_all(const stdfs::path& dir) {
  AllCounts counts;
  rt::Runtime runtime(1, 1);
  // The coroutine writes into a local of this function, so it has to be finished before the
  // function returns.
  runtime.run(count_all(dir, &counts));
  return counts;
}

TEST(TwigLineCountTest, CountsSumEveryValidTwigFileReadUnderItsOwnName) {
  TempDir dir;
  // The five kinds of line: tokens, blank, not JSON, an array, content without tokens.
  dir.write("twig_000000.jsonl",
            "{\"content\":\"Hund und Katze\",\"twigId\":0,\"twigPos\":0}\n"
            "\n"
            "not json\n"
            "[1,2]\n"
            "{\"content\":\"ok\",\"twigId\":0,\"twigPos\":4}\n");
  // A non-canonical name of twig 7 with an empty line and a broken last line.
  dir.write("twig_7.jsonl",
            "{\"content\":\"Galerie\"}\n"
            "\n"
            "{\"content\":\"Vogel fliegt\"}\r\n"
            "{\"content\":\"Maus");
  // The same twig id under its canonical name is read as well.
  dir.write("twig_000007.jsonl", "{\"content\":\"Igel\"}\n");
  // Not twig files: counted by nobody.
  dir.write("twig_1.json", "{\"content\":\"hund\"}\n");
  // These names miss the pattern in one way each: no digits, a letter after the digits, upper
  // case, a further suffix, another name altogether.
  dir.write("twig_.jsonl", "{\"content\":\"hund\"}\n");
  dir.write("twig_12a.jsonl", "{\"content\":\"hund\"}\n");
  dir.write("TWIG_000002.jsonl", "{\"content\":\"hund\"}\n");
  dir.write("twig_000003.jsonl.tmp", "{\"content\":\"hund\"}\n");
  dir.write("notes.txt", "{\"content\":\"hund\"}\n");
  // A valid name that cannot be read as a file, and a file that is not UTF-8.
  stdfs::create_directory(dir.path() / "twig_000004.jsonl");
  // The byte 0xFF never occurs in UTF-8. One such byte discards the whole file, so its sound first
  // line must not appear in the totals either.
  dir.write("twig_000005.jsonl", "{\"content\":\"hund\"}\n{\"content\":\"ma\xFFus\"}\n");

  const AllCounts counts = count_all(dir.path());
  // The summands belong to twig_000000, twig_7 and twig_000007, in this order here and below. The
  // directory and the file with the invalid byte add nothing.
  EXPECT_EQ(counts.nonblank, 4u + 3u + 1u);
  EXPECT_EQ(counts.json, 3u + 2u + 1u);
  EXPECT_EQ(counts.indexable, 1u + 2u + 1u);
  // One combined pass must give what the three separate passes found.
  EXPECT_EQ(counts.combined, (TwigLineCounts{8, 6, 4}));
  EXPECT_EQ(counts.raw, counts.nonblank);
  EXPECT_EQ(counts.values, counts.json);
  EXPECT_EQ(counts.tokens, counts.indexable);

  // Listing goes by name alone, so it includes the directory and the undecodable file; these drop
  // out only when they are read. The order is that of the directory and therefore left open.
  const std::vector<stdfs::path> files = full::list_twig_files(dir.path());
  std::vector<std::string> names;
  for (const stdfs::path& file : files) names.push_back(file.filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("twig_000000.jsonl", "twig_7.jsonl",
                                                     "twig_000007.jsonl", "twig_000004.jsonl",
                                                     "twig_000005.jsonl"));
}

TEST(TwigLineCountTest, MissingOrEmptyDirectoryCountsNothing) {
  TempDir dir;
  stdfs::create_directory(dir.path() / "twigs");
  dir.write("not-a-dir", "{\"content\":\"hund\"}\n");
  // A missing directory and a plain file in its place are treated like an empty one, even though
  // the plain file holds an indexable line.
  for (const stdfs::path& twigs :
       {dir.path() / "twigs", dir.path() / "missing", dir.path() / "not-a-dir"}) {
    SCOPED_TRACE(twigs.string());
    const AllCounts counts = count_all(twigs);
    EXPECT_EQ(counts.nonblank, 0u);
    EXPECT_EQ(counts.json, 0u);
    EXPECT_EQ(counts.indexable, 0u);
    EXPECT_EQ(counts.combined, TwigLineCounts{});
  }
}

TEST(TwigLineCountTest, ACountJobThatEndsAbnormallyCountsNothingAndLeavesOneWarningPerPass) {
  TempDir dir;
  // One good line exists, so zeros below can only come from the failed jobs.
  dir.write("twig_000000.jsonl", "{\"content\":\"Hund\"}\n");
  log::Capture capture;
  AllCounts counts;
  {
    // The inner scope ends the fault before the checks, while the log capture opened earlier stays
    // active throughout.
    rt::testing::ScopedBlockingFault fault("pool gone");
    counts = count_all(dir.path());
  }
  EXPECT_EQ(counts.nonblank, 0u);
  EXPECT_EQ(counts.indexable, 0u);
  EXPECT_EQ(counts.combined, TwigLineCounts{});
  EXPECT_EQ(counts.tokens, 0u);
  const std::string warning =
      "[fsi-build] Twig line count of " + dir.path().string() + " failed: pool gone";
  std::vector<std::string> warnings;
  for (const log::CapturedLine& line : capture.lines()) {
    EXPECT_EQ(line.logger, "velk_core::search::full_index");
    EXPECT_EQ(line.level, spdlog::level::warn);
    warnings.push_back(line.text);
  }
  // One warning for each of the seven awaited passes; the combined pass logs once and not once per
  // level.
  EXPECT_EQ(warnings, std::vector<std::string>(7, warning));
}

TEST(TwigLineCountTest, CheckedPassesFailOnWhatTheyCannotReachWhereTheLenientOnesCountNothing) {
  TempDir dir;
  stdfs::create_directory(dir.path() / "twigs");
  const stdfs::path twigs = dir.path() / "twigs";
  dir.write("twigs/twig_000000.jsonl", "{\"content\":\"Hund\"}\nnot json\n");
  dir.write("twigs/twig_000001.jsonl", "{\"content\":\"ma\xFFus\"}\n");
  dir.write("twigs/notes.txt", "{\"content\":\"hund\"}\n");
  stdfs::create_directory(twigs / "twig_000002.jsonl");
  dir.write("plain", "{\"content\":\"hund\"}\n");

  Result<std::vector<stdfs::path>> listed = full::list_twig_files_checked(twigs);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_THAT(*listed, ::testing::UnorderedElementsAreArray(full::list_twig_files(twigs)));
  // notes.txt is filtered out by name, while the directory with a twig name counts as the third
  // entry.
  EXPECT_EQ(listed->size(), 3u);
  // A missing directory is an empty list even for the checked call. A plain file in its place is
  // an error, where the lenient passes just count nothing.
  Result<std::vector<stdfs::path>> missing = full::list_twig_files_checked(dir.path() / "no");
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_THAT(*missing, ::testing::IsEmpty());
  Result<std::vector<stdfs::path>> plain = full::list_twig_files_checked(dir.path() / "plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text, "list " + (dir.path() / "plain").string() + ": Not a directory");

  // There are three outcomes to tell apart: counts, an empty optional for a file that is skipped,
  // and an error. When error is set, counts is not looked at.
  struct Case {
    const char* name;
    stdfs::path file;
    std::optional<TwigLineCounts> counts;
    std::optional<std::string> error;
  };
  // A vanished file and one that is not UTF-8 are skipped without an error. A directory can be
  // found but not read, and that is reported with its path.
  const Case cases[] = {
      {"readable", twigs / "twig_000000.jsonl", TwigLineCounts{2, 1, 1}, std::nullopt},
      {"not UTF-8", twigs / "twig_000001.jsonl", std::nullopt, std::nullopt},
      {"gone", twigs / "twig_000009.jsonl", std::nullopt, std::nullopt},
      {"a directory", twigs / "twig_000002.jsonl", std::nullopt,
       "read " + (twigs / "twig_000002.jsonl").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<TwigLineCounts>> counted =
        full::count_file_checked(c.file, LineDepth::kIndexable);
    if (c.error) {
      ASSERT_FALSE(counted);
      EXPECT_EQ(counted.error().text, *c.error);
    } else {
      ASSERT_TRUE(counted) << counted.error().text;
      EXPECT_EQ(*counted, c.counts);
    }
  }
}

TEST(TwigLineCountTest, TaskJobsCountTheFilesTheyAreGiven) {
  TempDir dir;
  // These names do not follow the twig pattern, which shows that the filter sits in the listing
  // and not in the counting.
  dir.write("a", "{\"content\":\"hund\"}\n\nx\n");
  dir.write("b", "{\"content\":\"ok\"}\n");
  const std::vector<stdfs::path> files = {dir.path() / "a", dir.path() / "b", dir.path() / "gone"};
  // File a gives two non-blank lines, one JSON line and one indexable line, and file b gives 1, 1
  // and 0. The missing file adds nothing and does not stop the sum.
  EXPECT_EQ(full::count_nonblank_lines_task(files), 3u);
  EXPECT_EQ(full::count_json_lines_task(files), 2u);
  EXPECT_EQ(full::count_indexable_lines_task(files), 1u);
  EXPECT_EQ(full::count_files(files, LineDepth::kIndexable), (TwigLineCounts{3, 2, 1}));
}

// ---------------------------------------------------------------------------------------------
// The build

TEST(FullIndexBuildTest, SlotKeepsTheLinesOwnPlaceAndFallsBackToTheCounterFieldByField) {
  // Multiplied by 2048 this no longer fits into 64 bits, which drives the overflow case below.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t counter;
    std::optional<std::uint64_t> twig_id;
    std::optional<std::uint64_t> twig_pos;
    full::BuildSlot expected;
  };
  // The document id comes from the line only when twig and position are both given, as 7 * 2048 +
  // 3 = 14339; otherwise it is the counter. The location is filled field by field, with the
  // counter split by 2048 for whatever is absent: 5000 gives twig 2, position 904. Id and location
  // can thus disagree, as with id 9 at {0, 3}. On overflow the id falls back to the counter while
  // the location keeps the given values.
  const Case cases[] = {
      {"no place at 5000", 5000, std::nullopt, std::nullopt, {5000, {2, 904}}},
      {"no place at 4100", 4100, std::nullopt, std::nullopt, {4100, {2, 4}}},
      {"both given", 0, 7, 3, {7 * 2048 + 3, {7, 3}}},
      {"both given, equal to the counter", 2049, 1, 1, {2049, {1, 1}}},
      {"only the position", 9, std::nullopt, 3, {9, {0, 3}}},
      {"only the twig", 2050, 7, std::nullopt, {2050, {7, 2}}},
      {"an id that overflows", 9, kMax, 0, {9, {kMax, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full::build_slot(c.counter, c.twig_id, c.twig_pos), c.expected);
  }
}

TEST(FullIndexBuildTest, LinesAreNumberedInTwigIdOrderAndKeepThePlaceTheyCarry) {
  TempDir dir;
  // Listed after twig 1 or not, twig 0 is read first: its 2048 lines take ids 0 to 2047. The
  // blank third line consumes id 2; lines without tokens, arrays and numbers consume theirs.
  std::string first =
      "{\"content\":\"Hund bellt\"}\n{\"content\":\"ok\"}\n  \n"
      "{\"content\":\"Katze\"}\n[1,2]\n7\nnot json\n";
  // Pads the file to exactly 2048 lines, so that the first line of twig 1 gets id 2048. The seven
  // lines above took ids 0 to 6.
  for (int i = 7; i < 2048; ++i) first += "{\"content\":\"ok\"}\n";
  // Vogel takes 2048. Igel carries an invalid place and falls back to 2049. Maus goes to 7 * 2048
  // + 3 = 14339 but still uses up counter value 2050.
  dir.write("twig_000001.jsonl",
            "{\"content\":\"Vogel\"}\n"
            "{\"content\":\"Igel\",\"twigId\":-1,\"twigPos\":2.5}\r\n"
            "{\"content\":\"Maus\",\"twigId\":7,\"twigPos\":3}");
  dir.write("twig_000000.jsonl", first);
  // Skipped whole: its lines consume no counter value, so the counter goes on at 2051, but a
  // later line that carries its place keeps the id of that place.
  dir.write("twig_000003.jsonl", "{\"content\":\"Hase\"}\n{\"content\":\"ma\xFFus\"}\n");
  stdfs::create_directory(dir.path() / "twig_000002.jsonl");
  // Fuchs uses up 2051 although its id is 4 * 2048 = 8192, so Dachs gets 2052. That id splits into
  // twig 1, position 4, even though the line stands in the file of twig 4.
  dir.write("twig_000004.jsonl",
            "{\"content\":\"Fuchs\",\"twigId\":4,\"twigPos\":0}\n{\"content\":\"Dachs\"}\n");

  Result<FullSearchIndex> built = full::build_from_twigs(dir.path());
  ASSERT_TRUE(built) << built.error().text;
  EXPECT_EQ(built->total_docs, 7u);
  // Like single adds, the build leaves the average for a later step to compute.
  EXPECT_EQ(built->avg_doc_length, 0.0);
  EXPECT_THAT(built->doc_locations, ElementsAre(Pair(0u, window::DiskDocLocation{0, 0}),
                                                Pair(3u, window::DiskDocLocation{0, 3}),
                                                Pair(2048u, window::DiskDocLocation{1, 0}),
                                                Pair(2049u, window::DiskDocLocation{1, 1}),
                                                Pair(2052u, window::DiskDocLocation{1, 4}),
                                                Pair(8192u, window::DiskDocLocation{4, 0}),
                                                Pair(14339u, window::DiskDocLocation{7, 3})));
  EXPECT_THAT(built->inverted,
              ElementsAre(Pair("bellt", ElementsAre(0u)), Pair("dachs", ElementsAre(2052u)),
                          Pair("fuchs", ElementsAre(8192u)), Pair("hund", ElementsAre(0u)),
                          Pair("igel", ElementsAre(2049u)), Pair("katze", ElementsAre(3u)),
                          Pair("maus", ElementsAre(14339u)), Pair("vogel", ElementsAre(2048u))));
  EXPECT_EQ(built->doc_lengths.at(0), 2u);
}

TEST(FullIndexBuildTest, BuildEqualsAddingItsLinesOneByOneAlsoOutOfOrderAndRepeated) {
  TempDir dir;
  // Places out of doc id order, one place claimed twice and a counter value that a carried
  // place took before it: postings, lengths and every term's idf must come out as if each line
  // had been added to the index in reading order.
  dir.write("twig_000000.jsonl",
            "{\"content\":\"Hund Katze Hund\",\"twigId\":0,\"twigPos\":5}\n"
            "{\"content\":\"Katze Maus\"}\n"
            "{\"content\":\"Maus Hund\",\"twigId\":0,\"twigPos\":0}\n"
            "{\"content\":\"Vogel Katze\",\"twigId\":0,\"twigPos\":5}\n"
            "{\"content\":\"Vogel\"}\n");
  // The first line has counter value 5, which a carried place claimed earlier, so the line is
  // skipped. The second uses its own place, 2048 + 1 = 2049.
  dir.write("twig_000001.jsonl",
            "{\"content\":\"Hund Vogel Igel\"}\n"
            "{\"content\":\"Igel Hund\",\"twigId\":1,\"twigPos\":1}\n");
  Result<FullSearchIndex> built = full::build_from_twigs(dir.path());
  ASSERT_TRUE(built) << built.error().text;

  // The calls repeat the file lines in reading order with the slot each line gets, including the
  // two calls for id 5 that the index must ignore.
  FullSearchIndex expected;
  full::add_full_document(expected, "Hund Katze Hund", 5, 0, 5);
  full::add_full_document(expected, "Katze Maus", 1, 0, 1);
  full::add_full_document(expected, "Maus Hund", 0, 0, 0);
  full::add_full_document(expected, "Vogel Katze", 5, 0, 5);
  full::add_full_document(expected, "Vogel", 4, 0, 4);
  full::add_full_document(expected, "Hund Vogel Igel", 5, 0, 5);
  full::add_full_document(expected, "Igel Hund", 2049, 1, 1);
  EXPECT_EQ(*built, expected);
  // Seven lines minus the two that came too late for id 5.
  EXPECT_EQ(built->total_docs, 5u);
  EXPECT_THAT(built->inverted.at("hund"), ElementsAre(0u, 5u, 2049u));
  EXPECT_EQ(built->doc_lengths.at(5), 3u);
  // The last hund document was the fifth added, and three hold the term. The skipped lines refresh
  // nothing, so katze stays at N = 2 and vogel at N = 4.
  EXPECT_EQ(built->idf.at("hund"), window::idf_weight(5, 3));
  EXPECT_EQ(built->idf.at("katze"), window::idf_weight(2, 2));
  EXPECT_EQ(built->idf.at("vogel"), window::idf_weight(4, 1));
}

TEST(FullIndexBuildTest, BothNamesOfATwigAreReadAndLookAlikesAreLoggedEscaped) {
  TempDir dir;
  dir.write("twig_000000.jsonl", "{\"content\":\"Hund\"}\n");
  dir.write("twig_1.jsonl", "{\"content\":\"Vogel\"}\n");
  dir.write("twig_000001.jsonl", "{\"content\":\"Igel\"}\n");
  // Look-alikes and other names: never read.
  for (const char* name :
       {"twig_.jsonl", "twig_12a.jsonl", "twig_1.json", "twig_\nfake.jsonl", "twig_\xFF.jsonl",
        "notes.txt", "TWIG_000002.jsonl", "twig_99999999999999999999.jsonl"}) {
    // All the foreign files hold the same word, so a single lookup below shows whether any of them
    // was read.
    dir.write(name, "{\"content\":\"Katze\"}\n");
  }
  log::Capture capture;
  Result<FullSearchIndex> built = full::build_from_twigs(dir.path());
  ASSERT_TRUE(built) << built.error().text;

  // The two files of twig 1 are read in directory order, so which gets 1 and which 2 is open.
  EXPECT_EQ(built->total_docs, 3u);
  EXPECT_THAT(built->inverted.at("hund"), ElementsAre(0u));
  ASSERT_TRUE(built->inverted.contains("vogel"));
  ASSERT_TRUE(built->inverted.contains("igel"));
  // A set leaves open which file got which id, but still requires both ids to be used.
  EXPECT_EQ((std::set<window::DocId>{built->inverted.at("vogel").at(0),
                                     built->inverted.at("igel").at(0)}),
            (std::set<window::DocId>{1, 2}));
  EXPECT_FALSE(built->inverted.contains("katze"));

  // A multiset ignores the order of the directory but still catches a name that is warned about
  // twice.
  std::multiset<std::string> warnings;
  for (const log::CapturedLine& line : capture.lines()) {
    EXPECT_EQ(line.logger, "velk_core::search::full_index");
    EXPECT_EQ(line.level, spdlog::level::warn);
    warnings.insert(line.text);
  }
  const std::string prefix = "[fsi-build] R306: ignoring foreign twig-lookalike file: ";
  // Five of the eight foreign names are reported; notes.txt, the upper-case name and the number
  // too large for 64 bits pass without a warning. The line feed in a name is written as an escape
  // so that it cannot start a new log line, and the invalid byte becomes U+FFFD.
  EXPECT_EQ(warnings, (std::multiset<std::string>{
                          prefix + "twig_.jsonl", prefix + "twig_12a.jsonl", prefix + "twig_1.json",
                          prefix + "twig_\\nfake.jsonl", prefix + "twig_\xEF\xBF\xBD.jsonl"}));
}

TEST(FullIndexBuildTest, MissingOrUnlistableDirectoryBuildsTheEmptyIndex) {
  TempDir dir;
  dir.write("not-a-dir", "{\"content\":\"hund\"}\n");
  stdfs::create_directory(dir.path() / "empty");
  for (const stdfs::path& twigs :
       {dir.path() / "missing", dir.path() / "not-a-dir", dir.path() / "empty"}) {
    SCOPED_TRACE(twigs.string());
    // Unlike the checked listing, the build does not fail on a plain file; it logs no error here
    // as a result value and returns an index equal to a fresh one.
    Result<FullSearchIndex> built = full::build_from_twigs(twigs);
    ASSERT_TRUE(built) << built.error().text;
    EXPECT_EQ(*built, FullSearchIndex{});
  }
}

TEST(FullIndexBuildTest, BuildOnThePoolIsTimedAndAJobThatEndsAbnormallyFailsWithItsText) {
  TempDir dir;
  dir.write("twig_000000.jsonl", "{\"content\":\"Hund\"}\n{\"content\":\"Katze\"}\n");
  auto& timings = perf::registry().materialize_blocking;
  // The registry outlives a single test, so the count is compared with its earlier value and not
  // with a fixed number.
  const std::uint64_t before = timings.count.load();

  Result<FullSearchIndex> built = rt::testing::run(full::build_full_index(dir.path()));
  ASSERT_TRUE(built) << built.error().text;
  Result<FullSearchIndex> direct = full::build_from_twigs(dir.path());
  ASSERT_TRUE(direct);
  EXPECT_EQ(*built, *direct);
  EXPECT_EQ(built->total_docs, 2u);
  // Checked after both builds: only the one run on the pool is timed, the direct call adds
  // nothing.
  EXPECT_EQ(timings.count.load(), before + 1);

  // Set after the successful builds, and active until the test ends.
  rt::testing::ScopedBlockingFault fault("pool gone");
  Result<FullSearchIndex> failed = rt::testing::run(full::build_full_index(dir.path()));
  ASSERT_FALSE(failed);
  // The prefix names the step that failed, and the text of the fault follows unchanged.
  EXPECT_EQ(failed.error().text, "build_full_index join: pool gone");
}

TEST(FullIndexBuildTest, PermitsAreTheSettingButAtLeastTwo) {
  // Settings 0 and 1 are both raised to 2; from 2 upwards the setting is used as it is.
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {6, 6}};
  for (const auto& [setting, permits] : cases) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(full::build_permits(setting), permits);
  }
}

TEST(FullIndexBuildTest, SemaphoreIsMadeOnceUnderConcurrentFirstUseAndReadsTheSettingOnce) {
  runtimecfg::RuntimeOverrides overrides;
  // Must be published before the semaphore is first used in this process, since its permits are
  // fixed at that moment. The value 1 lies below the floor, so the expected number is 2.
  overrides.values.emplace(std::string(runtimecfg::kFsiBuildParallelism), 1);
  runtimecfg::bridge::publish(overrides, runtimecfg::unix_now());

  // Sized in advance so that each thread writes a slot of its own and the vector never moves while
  // they run.
  std::vector<rt::AsyncSemaphore*> seen(8, nullptr);
  {
    // Leaving the inner scope joins the threads, so the slots are complete before they are
    // compared.
    std::vector<std::jthread> threads;
    for (rt::AsyncSemaphore*& slot : seen) {
      threads.emplace_back([&slot] { slot = &full::fsi_build_semaphore(); });
    }
  }
  for (rt::AsyncSemaphore* semaphore : seen) EXPECT_EQ(semaphore, seen.front());
  EXPECT_EQ(seen.front()->available(), 2u);

  // A setting of 6 would give six permits if it were read again; the unchanged two show that it is
  // not.
  overrides.values.insert_or_assign(std::string(runtimecfg::kFsiBuildParallelism), 6);
  runtimecfg::bridge::publish(overrides, runtimecfg::unix_now());
  EXPECT_EQ(&full::fsi_build_semaphore(), seen.front());
  EXPECT_EQ(full::fsi_build_semaphore().available(), 2u);
  // Withdraws the overrides for the tests that follow. The semaphore itself keeps its two permits
  // for the rest of the process.
  runtimecfg::bridge::publish(runtimecfg::RuntimeOverrides{}, runtimecfg::unix_now());
}

}  // namespace
}  // namespace velk::search::full
