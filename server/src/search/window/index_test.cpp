/*
 * Exercises the in-memory window index: adding, removing, bulk building, trigram maps and sharing
 * between one writer and its readers. Adding a document updates postings, lengths, the document
 * count and the weights of that document's terms, but not the average length, which removal and
 * bulk building do refresh. Trigram maps appear only when ensure_trigram_index() is called. A
 * writer goes through unshare(), which copies the index when a snapshot also holds it, so the
 * sharing checks compare addresses as well as contents.
 */
#include "search/window/index.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "search/text/text.hpp"

namespace velk::search::window {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The terms come in the map's ascending order, so callers can compare them as a fixed sequence.
std::vector<std::string> terms_of(const WindowIndex& index) {
  std::vector<std::string> terms;
  for (const auto& [term, postings] : index.inverted) terms.push_back(term);
  return terms;
}

TEST(WindowIndexTest, NewIndexIsEmpty) {
  const WindowIndexHandle handle = new_shared_index();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(*handle, WindowIndex{});
  EXPECT_EQ(handle->total_docs, 0u);
  EXPECT_EQ(handle->avg_doc_length, 0.0);
}

TEST(WindowIndexTest, MessageWithoutTokensChangesNothing) {
  WindowIndex index;
  add_window_document(index, "hund", 1);
  const WindowIndex before = index;
  // None of these yields a token, the last one not even through its text part. The whole index is
  // compared, so document 2 must not get a length or raise the count. build_window_index() differs
  // here and records such messages with length 0.
  for (std::string_view content : {"ok", "", "[]", "die und der", R"({"text":"ab"})"}) {
    SCOPED_TRACE(std::string(content));
    add_window_document(index, content, 2);
    EXPECT_EQ(index, before);
  }
}

TEST(WindowIndexTest, AddCountsTokensAndPostsEachDocumentOnce) {
  WindowIndex index;
  add_window_document(index, "katze", 3);
  // The repeated word counts towards the length, 3 for document 7, but the document is posted
  // under "hund" once.
  add_window_document(index, "hund hund katze", 7);
  EXPECT_EQ(index.total_docs, 2u);
  EXPECT_THAT(index.doc_lengths, ElementsAre(Pair(3u, 1u), Pair(7u, 3u)));
  EXPECT_THAT(index.inverted,
              ElementsAre(Pair("hund", ElementsAre(7u)), Pair("katze", ElementsAre(3u, 7u))));
  // Structured content is indexed through its text parts.
  add_window_document(index,
                      R"([{"type":"text","text":"Maus"},{"type":"toolCall","name":"upload"}])", 9);
  // The text part and the name of the tool call are both searchable. The word "text" occurs only
  // as a key and a type, and neither is indexed.
  EXPECT_THAT(*find_postings(index, "maus"), ElementsAre(9u));
  EXPECT_THAT(*find_postings(index, "upload"), ElementsAre(9u));
  EXPECT_EQ(find_postings(index, "text"), nullptr);
}

TEST(WindowIndexTest, DistinctTermsAreAscendingAndUniqueForShortAndLongDocuments) {
  const std::vector<std::string> few = {"maus", "hund", "maus", "katze"};
  EXPECT_THAT(text::distinct_terms(few), ElementsAre("hund", "katze", "maus"));
  // Beyond the length that is sorted directly.
  std::vector<std::string> many;
  // 1000 entries over 7 different names, so nearly all are repeats and the result has to shrink to
  // 7.
  for (int i = 0; i < 1000; ++i) many.push_back("term" + std::to_string(i % 7));
  EXPECT_THAT(text::distinct_terms(many),
              ElementsAre("term0", "term1", "term2", "term3", "term4", "term5", "term6"));
  EXPECT_THAT(text::distinct_terms({}), IsEmpty());
}

TEST(WindowIndexTest, ALongDocumentIsPostedOncePerDistinctTerm) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += "wort" + std::to_string(i % 7) + " ";
  WindowIndex added;
  add_window_document(added, content, 5);
  // The length counts all 1000 tokens, although only 7 terms are posted.
  EXPECT_THAT(added.doc_lengths, ElementsAre(Pair(5u, 1000u)));
  ASSERT_EQ(added.inverted.size(), 7u);
  for (const auto& [term, postings] : added.inverted) EXPECT_THAT(postings, ElementsAre(5u));

  const std::vector<std::string_view> contents = {content};
  const WindowIndex built = build_window_index(contents, 5);
  // The fields are compared one by one because the averages differ: the bulk build computes it,
  // adding leaves it at 0. The weights agree since both see N = 1 and df = 1.
  EXPECT_EQ(added.inverted, built.inverted);
  EXPECT_EQ(added.doc_lengths, built.doc_lengths);
  EXPECT_EQ(added.idf, built.idf);

  WindowIndex from_tokens;
  // The overload for ready-made tokens must give the same index as the one that tokenizes the text
  // itself, so here everything is compared.
  add_window_document(from_tokens, text::document_tokens(content), 5);
  EXPECT_EQ(from_tokens, added);
}

TEST(WindowIndexTest, IdfIsComputedForTheTermsOfTheAddedDocument) {
  WindowIndex index;
  add_window_document(index, "hund", 0);
  // With N = 1 and df = 1 the weight is ln((1 - 1 + 0.5) / (1 + 0.5) + 1) = ln(4/3).
  EXPECT_EQ(index.idf.at("hund"), std::log(4.0 / 3.0));
  EXPECT_EQ(index.idf.at("hund"), 0.28768207245178085);

  add_window_document(index, "katze", 1);
  // Adding "katze" raises N to 2, which would give "hund" ln(2) = 0.693 if it were weighted again.
  // It keeps its older value, because only the terms of the added document are touched.
  EXPECT_EQ(index.idf.at("hund"), 0.28768207245178085);
  EXPECT_EQ(index.idf.at("katze"), 0.6931471805599453);

  add_window_document(index, "hund maus", 2);  // N = 3, df(hund) = 2
  // ln(1.5 / 2.5 + 1) = ln(1.6), now that "hund" occurs in the added document. "katze" does not
  // and stays at its weight from N = 2.
  EXPECT_EQ(index.idf.at("hund"), std::log((3.0 - 2.0 + 0.5) / (2.0 + 0.5) + 1.0));
  EXPECT_EQ(index.idf.at("katze"), 0.6931471805599453);
  EXPECT_EQ(idf_weight(1, 1), 0.28768207245178085);
  EXPECT_EQ(index.avg_doc_length, 0.0);
}

TEST(WindowIndexTest, OutOfOrderDocumentsGiveTheSamePostings) {
  WindowIndex forward;
  WindowIndex backward;
  const std::vector<std::string> contents = {"hund katze", "katze maus", "maus hund vogel"};
  for (std::size_t i = 0; i < contents.size(); ++i) add_window_document(forward, contents[i], i);
  // Counts down with an unsigned index: the test happens before the decrement, so the body sees 2,
  // 1, 0 and the loop ends without wrapping.
  for (std::size_t i = contents.size(); i-- > 0;) add_window_document(backward, contents[i], i);
  // Weights are left out because they depend on the order: going forward "katze" is last weighted
  // at N = 2, going backward at N = 3.
  EXPECT_EQ(forward.inverted, backward.inverted);
  EXPECT_EQ(forward.doc_lengths, backward.doc_lengths);
  ensure_trigram_index(forward);
  ensure_trigram_index(backward);
  EXPECT_EQ(trigram_index(forward), trigram_index(backward));
  EXPECT_EQ(term_trigrams(forward), term_trigrams(backward));
}

TEST(WindowIndexTest, TrigramMapsAreBuiltOnce) {
  WindowIndex index;
  // Building over no terms leaves the maps empty, and an empty map counts as not built, so the
  // call further down still does its work.
  ensure_trigram_index(index);
  EXPECT_THAT(trigram_index(index), IsEmpty());

  add_window_document(index, "hunde haus", 0);
  ensure_trigram_index(index);
  // Both the terms and the trigrams of each term are in ascending order, so "haus" lists "aus"
  // before "hau".
  EXPECT_THAT(term_trigrams(index), ElementsAre(Pair("haus", ElementsAre("aus", "hau")),
                                                Pair("hunde", ElementsAre("hun", "nde", "und"))));
  EXPECT_THAT(*find_trigram_terms(index, "hun"), ElementsAre("hunde"));
  EXPECT_THAT(*find_term_trigrams(index, "haus"), ElementsAre("aus", "hau"));

  // Terms added later stay unlinked until the next complete build.
  add_window_document(index, "hund", 1);
  const auto linked = index.trigrams;
  ensure_trigram_index(index);
  EXPECT_EQ(index.trigrams, linked);
  // "hund" has no entry even though its trigram "hun" is already in the map through "hunde".
  EXPECT_EQ(find_term_trigrams(index, "hund"), nullptr);
}

TEST(WindowIndexTest, TermsWithoutTrigramsLeaveTheTrigramMapEmpty) {
  WindowIndex index;
  add_window_document(index, "日本語", 0);
  ensure_trigram_index(index);
  EXPECT_THAT(trigram_index(index), IsEmpty());
  // The term is recorded with an empty list, so it can be told apart from a term that has not been
  // linked, for which the lookup gives null.
  EXPECT_THAT(term_trigrams(index), ElementsAre(Pair("日本語", IsEmpty())));

  // The map is still empty, so the next call builds again and links the new term.
  add_window_document(index, "hund", 1);
  ensure_trigram_index(index);
  EXPECT_THAT(*find_trigram_terms(index, "hun"), ElementsAre("hund"));
  EXPECT_THAT(term_trigrams(index),
              ElementsAre(Pair("hund", ElementsAre("hun", "und")), Pair("日本語", IsEmpty())));
}

TEST(WindowIndexTest, RemoveUnlinksTermsThatLoseAllDocuments) {
  WindowIndex index;
  add_window_document(index, "hund katze", 10);
  add_window_document(index, "hund maus maus", 11);
  add_window_document(index, "vogel", 12);
  ensure_trigram_index(index);
  const double hund_idf = index.idf.at("hund");

  // 11 is listed twice and 99 is not in the index. The count still drops by two, from 3 to 1, so
  // neither the repeat nor the unknown id is counted.
  const std::vector<DocId> gone = {11, 12, 11, 99};
  remove_window_documents(index, gone);
  EXPECT_EQ(index.total_docs, 1u);
  EXPECT_THAT(index.doc_lengths, ElementsAre(Pair(10u, 2u)));
  // Only document 10 with its two tokens is left, so removal has refreshed the average.
  EXPECT_EQ(index.avg_doc_length, 2.0);
  EXPECT_THAT(terms_of(index), ElementsAre("hund", "katze"));
  EXPECT_THAT(*find_postings(index, "hund"), ElementsAre(10u));
  // "hund" also lost a document, but its weight is kept as it was. Weights disappear only together
  // with their term.
  EXPECT_EQ(index.idf.at("hund"), hund_idf);
  EXPECT_EQ(index.idf.count("maus"), 0u);
  EXPECT_EQ(index.idf.count("vogel"), 0u);
  EXPECT_EQ(find_term_trigrams(index, "maus"), nullptr);
  // The trigram set of a removed term loses it; other terms stay linked.
  EXPECT_THAT(*find_trigram_terms(index, "aus"), IsEmpty());
  EXPECT_THAT(*find_trigram_terms(index, "hun"), ElementsAre("hund"));
  // The rule behind the single checks: a trigram set must not name a term that has no postings any
  // more.
  for (const auto& [trigram, terms] : trigram_index(index)) {
    for (const std::string& term : terms) EXPECT_NE(index.inverted.count(term), 0u) << term;
  }

  remove_window_documents(index, std::vector<DocId>{10});
  EXPECT_EQ(index.total_docs, 0u);
  // With no documents left the average is set to 0, where a division by the count would give NaN.
  EXPECT_EQ(index.avg_doc_length, 0.0);
  EXPECT_THAT(index.inverted, IsEmpty());
  EXPECT_THAT(index.idf, IsEmpty());
  EXPECT_THAT(term_trigrams(index), IsEmpty());
}

TEST(WindowIndexTest, RemoveNeverTakesTheDocumentCountBelowZero) {
  WindowIndex index;
  add_window_document(index, "hund", 1);
  // Puts the count out of step with the postings. A plain unsigned subtraction would wrap to a
  // huge number here.
  index.total_docs = 0;
  remove_window_documents(index, std::vector<DocId>{1});
  EXPECT_EQ(index.total_docs, 0u);
}

TEST(WindowIndexTest, BuildGivesEveryWindowMessageALength) {
  const std::vector<std::string_view> contents = {"hund katze", "ok", "hund hund maus", ""};
  const WindowIndex index = build_window_index(contents, 100);
  EXPECT_EQ(index.total_docs, 4u);
  EXPECT_THAT(index.doc_lengths,
              ElementsAre(Pair(100u, 2u), Pair(101u, 0u), Pair(102u, 3u), Pair(103u, 0u)));
  // The lengths are 2 + 0 + 3 + 0 over all four messages; those without tokens pull the average
  // down.
  EXPECT_EQ(index.avg_doc_length, 5.0 / 4.0);
  EXPECT_THAT(*find_postings(index, "hund"), ElementsAre(100u, 102u));
  // All weights use the final N = 4, unlike adding one by one, where each term keeps the N of its
  // last document.
  EXPECT_EQ(index.idf.at("hund"), idf_weight(4, 2));
  EXPECT_EQ(index.idf.at("katze"), idf_weight(4, 1));
  EXPECT_THAT(trigram_index(index), IsEmpty());
  EXPECT_EQ(build_window_index({}, 0), WindowIndex{});

  WindowIndex copy = index;
  // A built index already has its final statistics, so computing them again must change nothing.
  recompute_document_stats(copy);
  EXPECT_EQ(copy, index);
}

TEST(WindowIndexTest, ReaderSnapshotNeverSeesALaterAppend) {
  WindowIndexHandle core_handle = new_shared_index();
  // The handle is the only owner so far, so this writes in place and the snapshot below starts
  // from a filled index.
  add_window_document(unshare(core_handle), "hund", 0);
  ensure_trigram_index(unshare(core_handle));

  const WindowIndexSnapshot reader = core_handle;
  const WindowIndex* reader_view = reader.get();
  // A full copy by value, independent of the shared object, to compare with after the writes.
  const WindowIndex frozen = *reader;

  // The reader is a second owner now, so this call points the handle at a copy, and the reader
  // keeps the old object.
  WindowIndex& writable = unshare(core_handle);
  EXPECT_NE(&writable, reader_view);
  add_window_document(writable, "hund katze", 1);
  remove_window_documents(writable, std::vector<DocId>{0});

  EXPECT_EQ(*reader, frozen);
  EXPECT_EQ(reader->total_docs, 1u);
  EXPECT_EQ(find_postings(*reader, "katze"), nullptr);

  const WindowIndexSnapshot later = core_handle;
  EXPECT_THAT(*find_postings(*later, "katze"), ElementsAre(1u));
  // Document 0 was removed after document 1 had been added, so "hund" is left with document 1
  // only.
  EXPECT_THAT(*find_postings(*later, "hund"), ElementsAre(1u));
}

TEST(WindowIndexTest, CopiesShareTrigramMapsUntilARemovalUnlinksATerm) {
  WindowIndexHandle core_handle = new_shared_index();
  add_window_document(unshare(core_handle), "hund", 0);
  add_window_document(unshare(core_handle), "maus", 1);
  ensure_trigram_index(unshare(core_handle));
  const WindowIndexSnapshot reader = core_handle;
  const WindowIndex frozen = *reader;

  WindowIndex& writable = unshare(core_handle);
  // Copying the index does not copy the trigram maps; both sides refer to the same ones. This
  // keeps the copy cheap, but it means a writer must not change the maps in place while they are
  // shared.
  EXPECT_EQ(writable.trigrams, reader->trigrams);
  remove_window_documents(writable, std::vector<DocId>{1});
  // Unlinking "maus" changes the maps, so the writer has to take its own copy first. Otherwise the
  // reader would lose the term as well.
  EXPECT_NE(writable.trigrams, reader->trigrams);
  EXPECT_EQ(find_term_trigrams(writable, "maus"), nullptr);
  EXPECT_THAT(*find_trigram_terms(writable, "mau"), IsEmpty());

  EXPECT_EQ(*reader, frozen);
  EXPECT_THAT(*find_trigram_terms(*reader, "mau"), ElementsAre("maus"));
}

TEST(WindowIndexTest, UnshareKeepsASoleHandleInPlace) {
  WindowIndexHandle handle = new_shared_index();
  const WindowIndex* before = handle.get();
  EXPECT_EQ(&unshare(handle), before);
  {
    const WindowIndexSnapshot reader = handle;
    // The snapshot keeps the old object alive during this comparison, so its address cannot be
    // reused for the copy.
    EXPECT_NE(&unshare(handle), before);
  }
  const WindowIndex* copy = handle.get();
  // The snapshot is gone and the copy has a single owner again, so there is no further copying.
  EXPECT_EQ(&unshare(handle), copy);
}

}  // namespace
}  // namespace velk::search::window
