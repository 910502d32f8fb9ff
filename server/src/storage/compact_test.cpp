/*
 * Checks the trimming of the window file at two levels: plan_cut on plain strings, then
 * compact_jsonl and append_message on a real messages.jsonl in a temporary directory. The fixture
 * gives each of its tests a directory of its own and a limit of 5000 lines through the
 * environment, which compact_jsonl looks up when called. Tests write raw bytes, run a coroutine to
 * its end and compare the whole file byte for byte, so changed line ends or stray blank lines show
 * up too. The last test runs appends and a compaction together and accounts for each line.
 */
#include "storage/compact.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "message/record.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "storage/jsonl.hpp"

namespace velk::storage {
namespace {

namespace stdfs = std::filesystem;

// Blocks until the coroutine ends, so the test bodies stay plain functions. They have to, since
// the ASSERT macros use a bare return, which a coroutine may not contain.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return rt::testing::run(std::move(task), 1, 1);
}

// Equal `n` gives an equal record, so a test can build the expected JSON line again instead of
// keeping the one it appended.
message::MessageRecord record(int n) {
  message::MessageRecord r;
  r.entry_hash = "h" + std::to_string(n);
  r.session_id = "s1";
  r.type = "user";
  r.timestamp = "t";
  r.content = "line " + std::to_string(n);
  r.twig_pos = static_cast<std::uint64_t>(n);
  return r;
}

class WindowFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, the test name the tests within one run.
    dir_ = stdfs::temp_directory_path() /
           ("velk_window_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have ended before its TearDown; its files would
    // upset the checks on directory contents.
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    file_ = dir_ / "messages.jsonl";
    ::setenv("VELK_MAX_WINDOW_MESSAGES", "5000", 1);
  }
  // The environment belongs to the whole process, so a limit left set would reach tests outside
  // this fixture.
  void TearDown() override {
    ::unsetenv("VELK_MAX_WINDOW_MESSAGES");
    stdfs::remove_all(dir_);
  }

  // Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
  // are on file before the next call reads them.
  void write(const std::string& bytes) { std::ofstream(file_, std::ios::binary) << bytes; }
  // A missing file reads as an empty string, so a test for absence has to ask the file system
  // instead.
  std::string read() const {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The range is half open: lines(3, 5) gives {"n":3} and {"n":4}, each followed by `ending`.
  static std::string lines(int first, int end, const char* ending = "\n") {
    std::string out;
    for (int n = first; n < end; ++n) out += "{\"n\":" + std::to_string(n) + "}" + ending;
    return out;
  }

  stdfs::path dir_;
  stdfs::path file_;
};

TEST(PlanCutTest, KeepsTheLastNonBlankLinesOnlyWhenThereAreTooMany) {
  // A nullopt `text_after` means that plan_cut must decline to cut; `removed` is not compared
  // then.
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t max;
    std::optional<std::string> text_after;
    std::uint64_t removed;
  };
  // In the fourth case a, " b ", c and d are the non-blank lines. With a maximum of 2 the last two
  // stay, 2 are removed, and d gains the LF it lacked. The second case shows that a line holding
  // just an ideographic space (U+3000) is blank as well.
  const std::vector<Case> cases = {
      {"at the limit", "a\nb\n", 2, std::nullopt, 0},
      {"blank lines do not count", "a\n\n \n\xe3\x80\x80\nb\r\n", 2, std::nullopt, 0},
      {"one too many", "a\nb\nc\n", 2, "b\nc\n", 1},
      {"CRs, blanks and a missing final LF", "a\r\n\n b \r\n\t\nc\r\nd", 2, "c\nd\n", 2},
      {"a CR not before an LF stays", "a\nb\rx\nc\n", 2, "b\rx\nc\n", 1},
      {"empty text", "", 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cut = compact::plan_cut(c.text, c.max);
    // Has to stop the case on a mismatch, because the optional expected text is dereferenced
    // below.
    ASSERT_EQ(cut.has_value(), c.text_after.has_value());
    if (cut) {
      EXPECT_EQ(cut->text, *c.text_after);
      EXPECT_EQ(cut->removed, c.removed);
    }
  }
}

// The numbers 0 to 5002 make 5003 non-blank lines, 3 over the limit, so 3 to 5002 stay. The three
// blank lines are neither counted nor kept, CRLF becomes LF, and the unterminated last line gets
// its LF.
TEST_F(WindowFileTest, CompactionOf5003LinesRemovesThreeAndLeavesCleanLines) {
  write(lines(0, 2000) + "\n\n" + lines(2000, 4000, "\r\n") + "   \n" + lines(4000, 5002) +
        "{\"n\":5002}");
  auto removed = run(compact::compact_jsonl(dir_));
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(read(), lines(3, 5003));
  for (const auto& entry : stdfs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), "messages.jsonl");  // no temporary file left
  }

  // The file now holds exactly 5000 lines, which is within the limit, so a second run finds
  // nothing to remove.
  auto again = run(compact::compact_jsonl(dir_));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// The second text has 5010 line ends but 5000 non-blank lines. Counting raw LFs would wrongly cut
// it, and any rewrite would show as lost CRs or blank lines.
TEST_F(WindowFileTest, FilesWithinTheLimitAreNotTouched) {
  const std::vector<std::string> texts = {
      lines(0, 5000),
      lines(0, 2500) + "\n\n\n\n\n" + lines(2500, 5000, "\r\n") + "\n\n\n\n\n",
  };
  for (const auto& text : texts) {
    write(text);
    auto removed = run(compact::compact_jsonl(dir_));
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_EQ(*removed, 0u);
    EXPECT_EQ(read(), text);
  }
}

// With 10 lines and a limit of 4, the numbers 6 to 9 stay and 6 lines go. A limit cached from an
// earlier call would leave the file alone.
TEST_F(WindowFileTest, TheLimitIsReadAtEachCall) {
  write(lines(0, 10));
  ::setenv("VELK_MAX_WINDOW_MESSAGES", "4", 1);
  auto removed = run(compact::compact_jsonl(dir_));
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_EQ(*removed, 6u);
  EXPECT_EQ(read(), lines(6, 10));
}

TEST_F(WindowFileTest, MissingFileGivesZeroAndCreatesNothing) {
  auto removed = run(compact::compact_jsonl(dir_));
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_EQ(*removed, 0u);
  EXPECT_FALSE(stdfs::exists(file_));
  // Also catches a lock file or temporary file left beside the missing one.
  EXPECT_TRUE(stdfs::is_empty(dir_));
}

TEST_F(WindowFileTest, UnreadableFileFailsWithTheReadText) {
  // At 6001 lines the file is over the limit, so a cut would be due; the bad byte must fail the
  // call before anything is rewritten.
  write("\xff\n" + lines(0, 6000));
  auto not_utf8 = run(compact::compact_jsonl(dir_));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().text, "compact_jsonl read: file is not valid UTF-8");
  EXPECT_EQ(read(), "\xff\n" + lines(0, 6000));

  stdfs::remove(file_);
  // A directory under the file's name fails to read even for root, whom permission bits would not
  // stop.
  stdfs::create_directories(file_);
  auto directory = run(compact::compact_jsonl(dir_));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "compact_jsonl read: Is a directory");
}

// The file does not exist at first, so the first append also creates it. A missing directory, by
// contrast, is not created, and the error names the full path.
TEST_F(WindowFileTest, AppendWritesOneRecordLinePerMessageInOrder) {
  Status first = run(jsonl::append_message(dir_, record(1)));
  ASSERT_TRUE(first) << first.error().text;
  Status second = run(jsonl::append_message(dir_, record(2)));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(read(), record(1).to_json() + "\n" + record(2).to_json() + "\n");

  Status missing_dir = run(jsonl::append_message(dir_ / "gone", record(3)));
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().text, "append_file_fsync open " +
                                          (dir_ / "gone" / "messages.jsonl").string() +
                                          ": No such file or directory");
}

// Counts the append even when it failed, so that the waiting coroutine does not hang. `dir` is
// taken by value because the detached task outlives the loop turn that started it.
boost::asio::awaitable<void> append_task(stdfs::path dir, int n, int* done) {
  Status appended = co_await jsonl::append_message(dir, record(n));
  EXPECT_TRUE(appended) << appended.error().text;
  ++*done;
}

// Starts the appends as detached tasks, then compacts. The outcome goes out through `out`, as the
// coroutine itself returns nothing.
boost::asio::awaitable<void> compact_while_appending(stdfs::path dir, int appends,
                                                     std::optional<Result<std::uint64_t>>* out,
                                                     int* done) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < appends; ++i) {
    boost::asio::co_spawn(executor, append_task(dir, 100000 + i, done), boost::asio::detached);
  }
  Result<std::uint64_t> removed = co_await compact::compact_jsonl(dir);
  out->emplace(std::move(removed));
  // The detached tasks write through `done`, a local of the test, so they all have to finish
  // before this coroutine ends.
  co_await rt::testing::wait_until([done, appends] { return *done == appends; });
}

// How the tasks interleave does not matter. If k appends land before the rewrite, it removes 500 +
// k lines and leaves 5000, and the other 200 - k follow, so kept plus removed is 5700 either way.
// The 200 new lines are always among the newest 5000, so each must be found.
TEST_F(WindowFileTest, LinesAppendedDuringACompactionAreKept) {
  write(lines(0, 5500));
  constexpr int kAppends = 200;
  std::optional<Result<std::uint64_t>> removed;
  // `done` is touched only by tasks of the single task thread.
  int done = 0;
  {
    rt::Runtime runtime(1, 8);
    runtime.run(compact_while_appending(dir_, kAppends, &removed, &done));
  }
  // The outer optional tells whether the compaction returned at all, the Result inside whether it
  // succeeded.
  ASSERT_TRUE(removed);
  ASSERT_TRUE(*removed) << removed->error().text;
  const std::string text = read();
  for (int i = 0; i < kAppends; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(text.find(record(100000 + i).to_json() + "\n"), std::string::npos);
  }
  const auto kept = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(static_cast<std::uint64_t>(kept) + **removed, 5500u + kAppends);
}

}  // namespace
}  // namespace velk::storage
