/*
 * Pins down the saved index's text format, its strict reading, its reuse for a moved window and
 * its writing to disk. The format checks share one literal document, kTwoDocsFile, which has to
 * stay in step with two_docs() and fields(): it is compared byte for byte, and the broken inputs
 * are made from it by replacing one piece of text. The disk checks run a coroutine on a small
 * runtime that writes its results through pointers to locals of the test body, so those locals are
 * declared outside the runtime's scope and are examined after it has closed.
 */
#include "search/window/index_disk.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "base/time.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"

namespace velk::search::window {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

// The exact bytes for two_docs() with fields(5, 2). lastIndexedDocId is 5 + 2 - 1 = 6. The average
// is 0.0 because adding documents leaves it alone. The weights are ln((N - df + 0.5) / (df + 0.5)
// + 1): "hund" was last weighted at N = 2, df = 2, giving ln(1.2) = 0.182, while "katze" keeps its
// weight from N = 1, df = 1, which is ln(4/3) = 0.288.
constexpr std::string_view kTwoDocsFile =
    R"({"version":"2.5.49-index-v1","stripSemantics":"v3","tenantId":"default",)"
    R"("persistedAt":"2026-03-01T10:15:30.123+00:00","lastIndexedDocId":6,"indexStartIdx":5,)"
    R"("indexWindowDays":30,"totalDocs":2,"avgDocLength":0.0,)"
    R"("inverted":[["hund",[5,6]],["katze",[5]]],"docLengths":[[5,2],[6,1]],)"
    R"("idf":[["hund",0.1823215567939546],["katze",0.28768207245178085]]})";

// The ids 5 and 6 fit a window that starts at 5 with two messages. The order of the two calls
// matters for the weights: with "hund" added first, "katze" would be weighted at N = 2 and
// kTwoDocsFile would no longer match.
WindowIndex two_docs() {
  WindowIndex index;
  add_window_document(index, "Hund Katze", 5);
  add_window_document(index, "hund", 6);
  return index;
}

// The views in the result point at string literals, so the struct may outlive this call. A caller
// that sets another text has to keep that text alive itself.
IndexFileFields fields(std::uint64_t start, std::uint64_t count) {
  return IndexFileFields{.program_version = "2.5.49",
                         .tenant_id = "default",
                         .persisted_at = "2026-03-01T10:15:30.123+00:00",
                         .index_start = start,
                         .window_message_count = count,
                         .window_days = 30};
}

// Replaces the first occurrence of `from` in `text`, which must hold it.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  // A non-fatal expectation is used because fatal ones need a function that returns void. The
  // check before the replacement is still needed, since replacing at npos would throw and hide the
  // reported text.
  std::string out(text);
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// The shared temporary directory, with a way to put a file into it.
class TempDir : public test_support::TempDir {
 public:
  void write(std::string_view name, std::string_view bytes) const {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next line reads them. Opening it truncates, so a second write replaces the first.
    std::ofstream(path() / name, std::ios::binary) << bytes;
  }
};

TEST(IndexFileTest, WritesTheCompactDocumentInKeyOrder) {
  EXPECT_EQ(render_index_file(two_docs(), fields(5, 2)), kTwoDocsFile);
}

TEST(IndexFileTest, LastIndexedDocIdFollowsTheWindow) {
  const WindowIndex index = two_docs();
  // The id is start + count - 1, for example 100 + 40 - 1 = 139. A count of zero gives -1 whatever
  // the start, so {7, 0} is -1 and not 6. The index holds documents 5 and 6 in each case, which
  // shows that the value comes from the fields and not from the maps.
  for (const auto& [start, count, expected] :
       std::vector<std::tuple<std::uint64_t, std::uint64_t, std::int64_t>>{
           {100, 40, 139}, {0, 0, -1}, {7, 0, -1}, {0, 1, 0}}) {
    SCOPED_TRACE(std::to_string(start) + "+" + std::to_string(count));
    auto decoded = decode_index_file(render_index_file(index, fields(start, count)));
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(decoded->last_indexed_doc_id, expected);
    EXPECT_EQ(decoded->index_start_idx, start);
  }
}

TEST(IndexFileTest, RoundTripKeepsEveryFieldAndAwkwardTerms) {
  WindowIndex index;
  // A quote, a backslash and control characters cannot stand bare in a JSON string, so this term
  // comes back intact only if writer and reader agree on the escapes.
  const std::string awkward = "a\"b\\c\x01\x1f\t\n";
  index.inverted = {{awkward, {3, 9}}, {"straße", {1}}, {"οδος", {2, 3}}, {"日本語", {1, 2, 3}}};
  index.doc_lengths = {{1, 4}, {2, 2}, {3, 7}, {9, 1}};
  // The weights cover a very small, a negative zero and a very large number, which have to survive
  // the trip through text without any change.
  index.idf = {{awkward, 1.5}, {"straße", 1e-7}, {"οδος", -0.0}, {"日本語", 1e16}};
  index.total_docs = 4;
  index.avg_doc_length = 3.5;
  ensure_trigram_index(index);  // never written

  const std::string text = render_index_file(index, fields(1, 9));
  auto decoded = decode_index_file(text);
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->version, "2.5.49-index-v1");
  EXPECT_EQ(decoded->strip_semantics, "v3");
  EXPECT_EQ(decoded->tenant_id, "default");
  EXPECT_EQ(decoded->persisted_at, "2026-03-01T10:15:30.123+00:00");
  // 1 + 9 - 1, from the fields; that it equals the highest id in the index is the choice of the
  // test data.
  EXPECT_EQ(decoded->last_indexed_doc_id, 9);
  EXPECT_EQ(decoded->index_start_idx, 1u);
  EXPECT_EQ(decoded->index_window_days, 30u);
  EXPECT_EQ(decoded->total_docs, 4u);
  EXPECT_EQ(decoded->avg_doc_length, 3.5);
  EXPECT_EQ(decoded->inverted, index.inverted);
  EXPECT_EQ(decoded->doc_lengths, index.doc_lengths);
  EXPECT_EQ(decoded->idf, index.idf);
  // The map comparison above cannot catch a lost sign, because -0.0 == 0.0 holds.
  EXPECT_TRUE(std::signbit(decoded->idf.at("οδος")));

  // The same index always gives the same bytes, whatever order it was filled in.
  WindowIndex refilled;
  // The trigram maps are not built here although the first index has them, so equal bytes also
  // show that they have no influence on the file.
  refilled.inverted = {{"日本語", {1, 2, 3}}, {"οδος", {2, 3}}, {"straße", {1}}, {awkward, {3, 9}}};
  refilled.doc_lengths = index.doc_lengths;
  refilled.idf = index.idf;
  refilled.total_docs = 4;
  refilled.avg_doc_length = 3.5;
  EXPECT_EQ(render_index_file(refilled, fields(1, 9)), text);
}

TEST(IndexFileTest, ReaderAcceptsAnyOrderAndWhiteSpace) {
  // Besides the reversed keys this text holds several things the reader has to put up with: ids
  // out of order and repeated for "hund", an integer where the average and a weight are floating
  // point, an empty persistedAt, a foreign tenant and version, and an unknown key with a nested
  // value.
  const std::string shuffled =
      " \n{\"idf\":[[\"katze\",1],[\"hund\",0.5]],\"docLengths\":[[6,1],[5,2]],"
      "\"inverted\":[[\"katze\",[5]],[\"hund\",[6,5,6]]],\"avgDocLength\":1,\"totalDocs\":2,"
      "\"indexWindowDays\":0,\"indexStartIdx\":5,\"lastIndexedDocId\":-1,\"persistedAt\":\"\","
      "\"tenantId\":\"other\",\"stripSemantics\":\"v3\",\"version\":\"9.9.9\",\"extra\":{\"a\":[1]}"
      "}\r\n";
  // The stricter of the two readers is used, so neither the foreign version and tenant nor the -1
  // may make the document unusable.
  auto decoded = usable_index_file(shuffled);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->avg_doc_length, 1.0);
  EXPECT_EQ(decoded->last_indexed_doc_id, -1);
  // The ids [6,5,6] arrive as 5, 6: sorted, with the repeat dropped.
  EXPECT_THAT(decoded->inverted,
              ElementsAre(Pair("hund", ElementsAre(5u, 6u)), Pair("katze", ElementsAre(5u))));
  EXPECT_THAT(decoded->doc_lengths, ElementsAre(Pair(5u, 2u), Pair(6u, 1u)));
  EXPECT_EQ(decoded->idf.at("katze"), 1.0);
}

// One input that must not be used, together with the stage that turns it down: a non-empty error
// means decoding fails with exactly that text, an empty one means only the usability rules refuse
// it.
struct Refusal {
  const char* name;
  std::string text;
  std::string error;  // empty: decodes, but is not usable
};

TEST(IndexFileTest, StrictReaderRefusesBrokenFiles) {
  const std::string_view ok = kTwoDocsFile;
  // Each case changes one thing in the good document, so the expected error can have one cause.
  // Key names are compared after unescaping, which is why the escaped spelling still counts as a
  // repeat. Unsigned values are judged by their spelling, so 5.0 and 5e0 fail although both equal
  // 5. The range cases lie one above the limit: 4294967296 for 32 bits and 9223372036854775808 for
  // signed 64 bits. The document is a single line, so the column of a trailing character is the
  // document's size plus one.
  const std::vector<Refusal> cases = {
      {"empty text", "", "index.json: EOF while parsing a value at line 1 column 1"},
      {"trailing characters", std::string(ok) + "x",
       "index.json: trailing characters at line 1 column " + std::to_string(ok.size() + 1)},
      {"not an object", "[1]", "index.json: not an object"},
      {"key given twice", replaced(ok, R"("totalDocs":2,)", R"("totalDocs":2,"totalDocs":2,)"),
       "index.json: key totalDocs given twice"},
      {"escaped key given twice",
       replaced(ok, R"("totalDocs":2,)", R"("totalDocs":2,"total\u0044ocs":2,)"),
       "index.json: key totalDocs given twice"},
      {"missing idf",
       replaced(ok, R"(,"idf":[["hund",0.1823215567939546],["katze",0.28768207245178085]])", ""),
       "index.json: idf missing"},
      {"missing version", replaced(ok, R"("version":"2.5.49-index-v1",)", ""),
       "index.json: version missing"},
      {"negative unsigned", replaced(ok, R"("totalDocs":2)", R"("totalDocs":-2)"),
       "index.json totalDocs: not an unsigned integer"},
      {"fractional unsigned", replaced(ok, R"("indexStartIdx":5)", R"("indexStartIdx":5.0)"),
       "index.json indexStartIdx: not an unsigned integer"},
      {"exponent unsigned", replaced(ok, R"("indexStartIdx":5)", R"("indexStartIdx":5e0)"),
       "index.json indexStartIdx: not an unsigned integer"},
      {"window days above u32",
       replaced(ok, R"("indexWindowDays":30)", R"("indexWindowDays":4294967296)"),
       "index.json indexWindowDays: above 4294967295"},
      {"last id above i64",
       replaced(ok, R"("lastIndexedDocId":6)", R"("lastIndexedDocId":9223372036854775808)"),
       "index.json lastIndexedDocId: not a signed 64-bit integer"},
      {"null average", replaced(ok, R"("avgDocLength":0.0)", R"("avgDocLength":null)"),
       "index.json avgDocLength: not a number"},
      {"null idf weight", replaced(ok, R"(["katze",0.28768207245178085])", R"(["katze",null])"),
       "index.json idf weight: not a number"},
      {"string semantics of wrong type",
       replaced(ok, R"("stripSemantics":"v3")", R"("stripSemantics":3)"),
       "index.json stripSemantics: not a string"},
      {"tenant null", replaced(ok, R"("tenantId":"default")", R"("tenantId":null)"),
       "index.json tenantId: not a string"},
      {"inverted entry not a pair", replaced(ok, R"(["katze",[5]])", R"(["katze",[5],1])"),
       "index.json inverted: an entry is not a pair"},
      {"inverted ids not an array", replaced(ok, R"(["katze",[5]])", R"(["katze",5])"),
       "index.json inverted ids: not an array"},
      {"inverted negative id", replaced(ok, R"(["katze",[5]])", R"(["katze",[-5]])"),
       "index.json inverted id: not an unsigned integer"},
      {"inverted term not a string", replaced(ok, R"(["katze",[5]])", R"([7,[5]])"),
       "index.json inverted term: not a string"},
      {"doc lengths as an object",
       replaced(ok, R"("docLengths":[[5,2],[6,1]])", R"("docLengths":{"5":2})"),
       "index.json docLengths: not an array"},
      {"doc length fractional", replaced(ok, R"([5,2])", R"([5,2.5])"),
       "index.json docLengths length: not an unsigned integer"},
      {"other strip generation",
       replaced(ok, R"("stripSemantics":"v3")", R"("stripSemantics":"v2")"), ""},
      {"empty strip generation", replaced(ok, R"("stripSemantics":"v3")", R"("stripSemantics":"")"),
       ""},
      {"absent strip generation", replaced(ok, R"("stripSemantics":"v3",)", ""), ""},
      {"no terms", replaced(ok, R"("inverted":[["hund",[5,6]],["katze",[5]]])", R"("inverted":[])"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_index_file(c.text);
    // These inputs are well formed; only the strip generation or the empty term list stands
    // against their use.
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << decoded.error().text;
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().text, c.error);
    }
    // Holds for both kinds: what does not decode cannot be usable either.
    EXPECT_FALSE(usable_index_file(c.text));
  }
  // The unchanged document has to pass, otherwise the refusals above would prove nothing.
  EXPECT_TRUE(usable_index_file(ok));
  EXPECT_TRUE(
      usable_index_file(replaced(ok, R"("version":"2.5.49-index-v1")", R"("version":"0.1")")));
}

TEST(IndexFileTest, NotANumberAverageIsWrittenAsNullAndRefused) {
  WindowIndex index = two_docs();
  // JSON has no spelling for NaN. The writer cannot fail, so it puts null there, and the reader
  // then refuses the whole file because it demands a number. The result is a file that gets
  // ignored, not a wrong average that gets loaded.
  index.avg_doc_length = std::numeric_limits<double>::quiet_NaN();
  const std::string text = render_index_file(index, fields(5, 2));
  EXPECT_NE(text.find(R"("avgDocLength":null,)"), std::string::npos);
  EXPECT_FALSE(usable_index_file(text));
}

TEST(IndexFileTest, LoadReadsOnlyAUsableRegularFile) {
  TempDir dir;
  // First a directory without the file, then a directory that does not exist. Both give an empty
  // answer and no exception.
  EXPECT_FALSE(load_search_index(dir.path()));
  EXPECT_FALSE(load_search_index(dir.path() / "missing"));

  dir.write(kIndexFileName, kTwoDocsFile);
  auto loaded = load_search_index(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->inverted, two_docs().inverted);

  // Overwrites the good file, so a result remembered from the load before would show up here.
  dir.write(kIndexFileName, "");
  EXPECT_FALSE(load_search_index(dir.path()));
  dir.write(kIndexFileName,
            replaced(kTwoDocsFile, R"("stripSemantics":"v3")", R"("stripSemantics":"v2")"));
  EXPECT_FALSE(load_search_index(dir.path()));

  // The regular file has to go first, because a directory cannot be created under a name that is
  // already taken.
  stdfs::remove(dir.path() / kIndexFileName);
  stdfs::create_directory(dir.path() / kIndexFileName);
  EXPECT_FALSE(load_search_index(dir.path()));
}

TEST(IndexFileTest, ExtendReusesAFittingDocument) {
  // Saved when the window held docs 5..6; now the window is 6..8.
  auto saved = decode_index_file(kTwoDocsFile);
  ASSERT_TRUE(saved);
  // The window starts at 6, so these are the documents 6, 7 and 8. Document 6 is the saved
  // lastIndexedDocId and is not added again; only 7 and 8 are new, and "ok" yields no tokens.
  const std::vector<std::string_view> window = {"hund", "katze maus", "ok"};
  auto extended = extend_persisted_index(*saved, 6, window);
  ASSERT_TRUE(extended);
  // Document 5 lies below the window and is dropped. Document 8 has no entry at all, not a length
  // of 0, because adding a message without tokens changes nothing.
  EXPECT_THAT(extended->doc_lengths, ElementsAre(Pair(6u, 1u), Pair(7u, 2u)));
  EXPECT_THAT(extended->inverted,
              ElementsAre(Pair("hund", ElementsAre(6u)), Pair("katze", ElementsAre(7u)),
                          Pair("maus", ElementsAre(7u))));
  EXPECT_EQ(extended->total_docs, 2u);
  // (1 + 2) / 2 over the two documents that have a length. The saved average was 0.0, so this
  // value comes from the recomputation at the end.
  EXPECT_EQ(extended->avg_doc_length, 1.5);
  EXPECT_EQ(extended->idf.at("hund"), 0.1823215567939546);  // kept from the file
  // After document 5 is gone the count is 1, and adding document 7 makes it 2, so "maus" is
  // weighted with N = 2 and df = 1.
  EXPECT_EQ(extended->idf.at("maus"), idf_weight(2, 1));

  // The same as indexing the window messages one by one, except for idf history.
  WindowIndex direct;
  add_window_document(direct, window[0], 6);
  add_window_document(direct, window[1], 7);
  // Only the postings are compared. The weights differ by design: the direct index has "hund" at N
  // = 1, df = 1, the extended one still carries the saved value for N = 2, df = 2.
  EXPECT_EQ(extended->inverted, direct.inverted);
}

TEST(IndexFileTest, ExtendRefusesADocumentThatDoesNotFit) {
  auto saved = decode_index_file(kTwoDocsFile);  // indexStartIdx 5, lastIndexedDocId 6
  ASSERT_TRUE(saved);
  const std::vector<std::string_view> one = {"hund"};
  // The document is taken by value and *saved is copied for each call, so the same saved document
  // can serve all the cases.
  EXPECT_FALSE(extend_persisted_index(*saved, 4, one));  // window starts before the document
  EXPECT_FALSE(extend_persisted_index(*saved, 5, one));  // last id 6 beyond the window 5..5
  EXPECT_TRUE(extend_persisted_index(*saved, 6, one));   // window 6..6
  // An empty window from 5 ends at 4, again before the saved last id 6.
  EXPECT_FALSE(extend_persisted_index(*saved, 5, {}));
  // An id of -1 is what a save with no window messages records. It decodes, but there is nothing
  // to continue from, so it is refused even though the start matches.
  saved->last_indexed_doc_id = -1;
  EXPECT_FALSE(extend_persisted_index(*saved, 5, one));
}

// A file that cannot be opened reads as an empty string, so a comparison fails normally instead of
// throwing.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The directory and the snapshot are taken by value so that they live in the coroutine's frame
// across the suspensions. The two result pointers have to stay valid until the runtime has
// finished the task. The start 5, count 2 and 30 days match fields(5, 2). The load runs even after
// a failed write, so a test can see what is on disk in either case.
boost::asio::awaitable<void> persist_and_load(stdfs::path dir, WindowIndexSnapshot index,
                                              Status* written,
                                              std::optional<PersistedIndex>* loaded) {
  *written = co_await persist_search_index(dir, "default", std::move(index), 5, 2, 30);
  *loaded = co_await load_search_index_task(dir);
}

TEST(IndexFilePersistTest, PersistWritesWhatLoadReadsBack) {
  TempDir dir;
  Status written;
  std::optional<PersistedIndex> loaded;
  {
    rt::Runtime runtime(1, 1);
    runtime.run(
        persist_and_load(dir.path(), std::make_shared<WindowIndex>(two_docs()), &written, &loaded));
  }
  ASSERT_TRUE(written) << written.error().text;
  ASSERT_TRUE(loaded);
  // The time is taken from the clock while persisting and cannot be known beforehand, so only its
  // form is checked here.
  EXPECT_TRUE(timeutil::parse_rfc3339(loaded->persisted_at)) << loaded->persisted_at;
  EXPECT_TRUE(loaded->persisted_at.ends_with("+00:00")) << loaded->persisted_at;
  IndexFileFields expected = fields(5, 2);
  // The actual time is put into the expected fields so that all the other bytes can be compared
  // exactly. This is a view into the loaded document, which has to outlive the rendering. The
  // persist uses the program's own version, so the literal in fields() has to follow it.
  expected.persisted_at = loaded->persisted_at;
  EXPECT_EQ(read_file(dir.path() / kIndexFileName), render_index_file(two_docs(), expected));
  EXPECT_EQ(loaded->inverted, two_docs().inverted);
  // Only the file itself is left in the directory.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

TEST(IndexFilePersistTest, IndexWithoutTermsLeavesTheOldFile) {
  TempDir dir;
  // Deliberately not an index: the load below has to come back empty, while the content shows
  // whether anything was written.
  dir.write(kIndexFileName, "older");
  Status written;
  std::optional<PersistedIndex> loaded;
  {
    rt::Runtime runtime(1, 1);
    runtime.run(persist_and_load(dir.path(), new_shared_index(), &written, &loaded));
  }
  // Having nothing to write counts as success, so a caller cannot take this status as proof that
  // the file is current.
  EXPECT_TRUE(written);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(read_file(dir.path() / kIndexFileName), "older");
}

TEST(IndexFilePersistTest, WriteFailureIsReturned) {
  TempDir dir;
  Status written;
  std::optional<PersistedIndex> loaded;
  {
    rt::Runtime runtime(1, 1);
    // The directory is not created on demand, so opening the temporary file inside it is the step
    // that fails.
    runtime.run(persist_and_load(dir.path() / "missing", std::make_shared<WindowIndex>(two_docs()),
                                 &written, &loaded));
  }
  ASSERT_FALSE(written);
  // Only the start is compared, because the rest of the text holds the path.
  EXPECT_TRUE(written.error().text.starts_with("write_file_fsync open ")) << written.error().text;
  EXPECT_FALSE(loaded);
}

// The spawned task is detached and reports nothing back, so this coroutine has to wait for a
// visible effect. Without the wait the runtime could shut down before the task has run. The path
// is passed by pointer and belongs to the test body, which outlives the runtime. No guard is
// given, so the task looks it up itself.
boost::asio::awaitable<void> spawn_and_wait(stdfs::path dir, const stdfs::path* file) {
  auto executor = co_await boost::asio::this_coro::executor;
  spawn_window_persist(executor, dir, "default", std::make_shared<WindowIndex>(two_docs()), 5, 2,
                       30);
  co_await rt::testing::wait_until([file] { return stdfs::exists(*file); });
}

TEST(IndexFilePersistTest, WindowPersistTaskWritesTheFile) {
  TempDir dir;
  const stdfs::path file = dir.path() / kIndexFileName;
  {
    rt::Runtime runtime(1, 1);
    runtime.run(spawn_and_wait(dir.path(), &file));
  }
  EXPECT_TRUE(usable_index_file(read_file(file)));
}

// The lines of the index-file logger so far.
std::vector<log::CapturedLine> index_disk_lines(const log::Capture& capture) {
  std::vector<log::CapturedLine> lines;
  for (log::CapturedLine& line : capture.lines()) {
    // Other parts of the program may log while the capture is active; only this logger's lines may
    // count, or the check for exactly one line would be unreliable.
    if (line.logger == "velk_core::search::index_disk") lines.push_back(std::move(line));
  }
  return lines;
}

boost::asio::awaitable<void> spawn_and_wait_for_a_line(stdfs::path dir,
                                                       const log::Capture* capture) {
  auto executor = co_await boost::asio::this_coro::executor;
  spawn_window_persist(executor, dir, "default", std::make_shared<WindowIndex>(two_docs()), 5, 2,
                       30);
  // This write fails, so waiting for the file would not end. The warning is the only sign that the
  // task is done.
  co_await rt::testing::wait_until([capture] { return !index_disk_lines(*capture).empty(); });
}

TEST(IndexFilePersistTest, WindowPersistTaskThatCannotWriteLeavesOneWarning) {
  TempDir dir;
  const stdfs::path missing = dir.path() / "missing";
  // Created before the runtime and destroyed after it, so it covers the whole life of the spawned
  // task.
  log::Capture capture;
  {
    rt::Runtime runtime(1, 1);
    runtime.run(spawn_and_wait_for_a_line(missing, &capture));
  }
  const std::vector<log::CapturedLine> lines = index_disk_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  // The temporary file's name is random: its directory, stem and suffix are fixed.
  const std::string prefix =
      "[index] Window index persist failed for default: write_file_fsync "
      "open " +
      (missing / "index.").string();
  // The text is checked from both ends, leaving out the random part between "index." and ".tmp".
  EXPECT_TRUE(lines[0].text.starts_with(prefix)) << lines[0].text;
  EXPECT_TRUE(lines[0].text.ends_with(".tmp: No such file or directory")) << lines[0].text;
  // A failed persist must not leave the directory behind either.
  EXPECT_FALSE(stdfs::exists(missing));
}

}  // namespace
}  // namespace velk::search::window
