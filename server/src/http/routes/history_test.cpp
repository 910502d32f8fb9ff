/*
 * Checks how twig files are read and streamed: message views written as text, cursor walks over a
 * snapshot, lines read again by location, and bodies sent in pieces. The tests that need files
 * build them in a temporary directory and take a snapshot, and several then change the files, so
 * the order of those steps matters. Helpers write JSON lines and fold a whole walk into one
 * string, which lets a single comparison cover content, order and the point of failure. Failure
 * texts are compared in full, so rewording one in the reader breaks these tests.
 */
#include "http/routes/history.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/testing.hpp"
#include "rt/testing.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

using velk::message::LoadedMessage;

template <class T>
T run(boost::asio::awaitable<T> task) {
  return rt::testing::run(std::move(task), 1, 1);
}

// The line ends in a newline, so whatever a caller adds behind it starts a line of its own:
// twig_line("a") + "\n" leaves one blank line after the message.
std::string twig_line(const std::string& hash, const std::string& content = "c") {
  json::Value v = json::Value::object();
  v["entryHash"] = hash;
  v["sessionId"] = "s";
  v["type"] = "user";
  v["timestamp"] = "t";
  v["content"] = content;
  return json::dump(v) + "\n";
}

// Creates the file when it is not there yet. The stream closes on return, which hands the bytes to
// the file before the caller's next step takes a snapshot or reads.
void append(const stdfs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << text;
}

// Every message a cursor hands over, by entry hash, or the failure's text.
std::string walk(std::shared_ptr<const Snapshot> snapshot, Cursor::Order order) {
  Cursor cursor(std::move(snapshot), order);
  std::string out;
  for (;;) {
    Result<const LoadedMessage*> m = cursor.next();
    // Hashes gathered before the failure stay in front of the "!", so a test also sees how far the
    // cursor came: "a,b,!..." is two messages and then an error.
    if (!m) return out + "!" + m.error().text;
    if (*m == nullptr) return out;
    out += (*m)->entry_hash + ",";
  }
}

// The views are written as text for speed; each must read back as the value form of its view.
TEST(HistoryTest, MessageViewTextEqualsTheValueFormOfTheView) {
  // Between them the messages carry set and unset optional fields, empty text, JSON escapes, a
  // control byte, non-ASCII characters and a content of more than 5000 bytes.
  const std::vector<LoadedMessage> messages = {
      {.entry_hash = "h1",
       .session_id = "s1",
       .type = "user",
       .timestamp = "2026-01-01T00:00:00Z",
       .content = "plain",
       .twig_id = 0,
       .twig_pos = 0,
       .source_id = "src-1"},
      {.entry_hash = "h2",
       .session_id = "",
       .type = "unknown",
       .timestamp = "",
       .content = "quote \" back \\ tab \t nul \x01 é ✓",
       .twig_id = std::nullopt,
       .twig_pos = std::nullopt,
       .source_id = std::nullopt},
      {.entry_hash = "gone",
       .session_id = "s2",
       .type = "assistant",
       .timestamp = "t",
       .content = std::string(5000, 'x') + "\"\n",
       .twig_id = 3,
       .twig_pos = 2047,
       .source_id = std::nullopt},
  };
  struct Case {
    const char* name;
    DeletedMember deleted;
    bool empty_content;
  };
  const std::vector<Case> cases = {{"not deleted", DeletedMember::kFalse, false},
                                   {"deleted, content kept", DeletedMember::kTrue, false},
                                   {"deleted, content emptied", DeletedMember::kTrue, true},
                                   {"without the member", DeletedMember::kOmit, false}};
  for (const Case& c : cases) {
    for (const LoadedMessage& m : messages) {
      SCOPED_TRACE(std::string(c.name) + " " + m.entry_hash);
      // Text already in the buffer must survive the call, because views are appended one behind
      // another to the same piece.
      std::string out = "prefix";
      // Content and the deleted mark are separate arguments. The second case shows that kTrue
      // alone leaves the content in, so a caller that wants it hidden has to pass an empty text
      // itself.
      write_message_view(out, m, c.empty_content ? std::string() : m.content, c.deleted);
      json::Value expected = m.to_json_value();
      if (c.empty_content) expected["content"] = "";
      if (c.deleted == DeletedMember::kTrue) expected["deleted"] = true;
      if (c.deleted == DeletedMember::kOmit) expected.erase("deleted");
      EXPECT_EQ(out, "prefix" + json::dump(expected));
    }
  }
}

// An answer is read after the lock that took its snapshot is gone: what was appended since is
// not in it, and a file replaced or cut since fails it rather than mixing two histories.
TEST(HistoryTest, ACursorReadsTheFilesAsTheSnapshotFoundThem) {
  test_support::TempDir dir;
  const stdfs::path twigs = dir.path() / "twigs";
  stdfs::create_directories(twigs);
  // Only a and b are messages here; the blank line, the line of spaces and the text that is not
  // JSON must be skipped without failing the walk.
  append(twigs / "twig_000000.jsonl", twig_line("a") + "\n   \nnot json\n" + twig_line("b"));
  append(twigs / "twig_000001.jsonl", twig_line("c"));
  stdfs::create_directory(twigs / "twig_000002.jsonl");                // not a file: passed over
  append(twigs / "twig_000003.jsonl", "\xff\xfe" + twig_line("bad"));  // not UTF-8: passed over
  append(twigs / "twig_x.jsonl", twig_line("foreign"));

  const auto snapshot = std::make_shared<const Snapshot>(*take_snapshot_blocking(twigs));
  // Five entries stand in the directory and the snapshot holds four, yet the walks below hand over
  // only messages from the first two.
  ASSERT_EQ(snapshot->files.size(), 4u);
  // One append grows a file the snapshot already holds and the other adds a new file, so both the
  // recorded size and the recorded list of files must bound the walk.
  append(twigs / "twig_000001.jsonl", twig_line("late"));
  append(twigs / "twig_000004.jsonl", twig_line("later"));
  EXPECT_EQ(walk(snapshot, Cursor::Order::kOldestFirst), "a,b,c,");
  EXPECT_EQ(walk(snapshot, Cursor::Order::kNewestFirst), "c,b,a,");

  struct Case {
    const char* name;
    void (*change)(const stdfs::path& file);
    std::string walked;
  };
  const std::vector<Case> cases = {
      {"replaced",
       [](const stdfs::path& file) {
         // The new file holds the same line as the old one, so neither its size nor its text gives
         // the replacement away.
         append(file.string() + ".tmp", twig_line("c"));
         stdfs::rename(file.string() + ".tmp", file);
       },
       "a,b,!twig file twig_000001.jsonl changed while it was read: replaced"},
      {"cut short", [](const stdfs::path& file) { stdfs::resize_file(file, 3); },
       "a,b,!twig file twig_000001.jsonl changed while it was read: shorter than it was"},
      {"removed", [](const stdfs::path& file) { stdfs::remove(file); },
       "a,b,!twig file twig_000001.jsonl changed while it was read: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils this file, so it is written afresh before the next snapshot. That snapshot
    // also holds twig_000004 from above, but the walk fails one file earlier and "later" never
    // shows.
    stdfs::remove(twigs / "twig_000001.jsonl");
    append(twigs / "twig_000001.jsonl", twig_line("c"));
    const auto taken = std::make_shared<const Snapshot>(*take_snapshot_blocking(twigs));
    c.change(twigs / "twig_000001.jsonl");
    EXPECT_EQ(walk(taken, Cursor::Order::kOldestFirst), c.walked);
  }
  // A directory that does not exist gives an empty snapshot, not a failure.
  EXPECT_TRUE(take_snapshot_blocking(dir.path() / "missing")->files.empty());
}

// A line read again by the location the cursor gave is the message the cursor gave, in any
// order and across more files than the reader keeps open; bytes that changed there fail it.
TEST(HistoryTest, ALineReaderReadsAgainTheMessagesACursorLocated) {
  test_support::TempDir dir;
  for (int i = 0; i < 40; ++i) {
    // Forty messages go round twenty files, two to each: h0 and h20 share twig_000000. Contents of
    // 0 to 39 characters and the junk after every third message keep the offsets uneven; h20
    // starts 10 bytes after the end of h0's line.
    append(dir.path() / fmt::format("twig_{:06}.jsonl", i % 20),
           twig_line("h" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'x')) +
               (i % 3 == 0 ? "\nnot json\n" : ""));
  }
  const auto snapshot = std::make_shared<const Snapshot>(*take_snapshot_blocking(dir.path()));
  std::vector<std::pair<LineLocation, std::string>> located;
  Cursor cursor(snapshot, Cursor::Order::kNewestFirst);
  // A failure ends this loop just as the end of the files does; the count of 40 checked below
  // tells the two apart.
  for (Result<const LoadedMessage*> m = cursor.next(); m && *m != nullptr; m = cursor.next()) {
    located.emplace_back(cursor.location(), (*m)->to_json_value().dump());
  }
  ASSERT_EQ(located.size(), 40u);
  LineReader reader(snapshot);
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass reads all 40 in the cursor's order. The second takes indexes 0, 7, 14, 21, 28
    // and 35, which lie in files 19, 16, 12, 9, 5 and 2, so it returns to files left behind long
    // before.
    for (std::size_t i = 0; i < located.size(); i += pass == 0 ? 1 : 7) {
      SCOPED_TRACE(i);
      Result<LoadedMessage> again = reader.read(located[i].first);
      ASSERT_TRUE(again) << again.error().text;
      EXPECT_EQ(again->to_json_value().dump(), located[i].second);
    }
  }

  const LineLocation first = located.back().first;  // h0, the first line of twig_000000
  {
    // Opening for both input and output keeps the content, so only the first byte changes, from
    // "{" to "#", and the size stays as recorded. The inner block closes the stream before the
    // line is read.
    std::fstream file(dir.path() / "twig_000000.jsonl", std::ios::in | std::ios::out);
    file << "#";
  }
  Result<LoadedMessage> rewritten = LineReader(snapshot).read(first);
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().text,
            "twig file twig_000000.jsonl changed while it was read: a line no longer reads as a "
            "message");
  stdfs::resize_file(dir.path() / "twig_000000.jsonl", 3);
  Result<LoadedMessage> cut = LineReader(snapshot).read(first);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text,
            "twig file twig_000000.jsonl changed while it was read: shorter than it was");
}

// A streamed body comes in pieces of about kPieceBytes that add up to the whole answer, and a
// count that the files no longer hold fails the body instead of ending it early.
TEST(HistoryTest, ASelectionComesInBoundedPiecesAndFailsWhenItsCountIsNotThere) {
  test_support::TempDir dir;
  std::string expected = "{\"list\":[";
  for (int i = 0; i < 3000; ++i) {
    const std::string hash = "h" + std::to_string(i);
    append(dir.path() / ("twig_00000" + std::to_string(i / 1000) + ".jsonl"),
           twig_line(hash, std::string(100, 'x')));
    if (i != 0) expected += ',';
    expected += "\"" + hash + std::string(100, 'x') + "\"";
  }
  expected += "]}";
  const auto snapshot = std::make_shared<const Snapshot>(*take_snapshot_blocking(dir.path()));
  const auto write_hash = [](std::string& out, const LoadedMessage& m) {
    json::write_string(out, m.entry_hash + m.content);
  };

  // Only write is set, so the defaults of the selection must let all 3000 messages through.
  std::shared_ptr<message::BodySource> body =
      array_body("{\"list\":[", selected_elements(snapshot, Selection{.write = write_hash}), "]}");
  std::vector<std::string> pieces = run([](std::shared_ptr<message::BodySource> source)
                                            -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      Result<std::string> piece = co_await source->next();
      // An empty piece marks the end. A failure also stops here, and then shows as a text shorter
      // than the expected one.
      if (!piece || piece->empty()) co_return out;
      out.push_back(std::move(*piece));
    }
  }(body));
  std::string whole;
  for (const std::string& piece : pieces) {
    // The longest element, for h2999, takes 107 bytes with its quotes and 108 with its comma, so a
    // margin of 128 also leaves room for the closing "]}".
    EXPECT_LT(piece.size(),
              kPieceBytes + 128);  // a piece ends with the element that passed the aim
    whole += piece;
  }
  EXPECT_EQ(whole, expected);
  EXPECT_GT(pieces.size(), 1u);

  // The digits '0' to '9' have character codes 48 to 57, so the parity of the code is that of the
  // digit: h12 is kept, h13 is not, and 1500 of 3000 remain.
  Selection even{.keep = [](const LoadedMessage& m) { return m.entry_hash.back() % 2 == 0; },
                 .write = write_hash};
  // The limit caps the count at 5; the huge limit on the next line is never reached and gives the
  // true total.
  EXPECT_EQ(*count_selected_blocking(snapshot, even, 5), 5u);
  EXPECT_EQ(*count_selected_blocking(snapshot, even, 1u << 30), 1500u);
  // One more than the files hold stands in for a message lost between counting and writing.
  even.count = 1501;
  message::Response response =
      streamed_json_response(array_body("[", selected_elements(snapshot, even), "]"));
  // Status and head are settled before the body is read, so the shortage can only surface while
  // the body is gathered.
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.empty());
  Result<std::string> gathered = run(message::gather_body(response));
  ASSERT_FALSE(gathered);
  EXPECT_EQ(gathered.error().text,
            "twig files changed while they were read: 1500 messages listed of 1501 counted");
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
