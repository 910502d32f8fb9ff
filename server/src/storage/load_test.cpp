/*
 * Checks how messages are read back from twig files, on real files in a temporary directory.
 * Helpers write numbered messages, 2048 to a file, and reduce a result to a string of its hashes,
 * so one comparison covers content, count and order. Most cases go through both the lenient
 * readers (load_messages and the blocking ones) and the strict newest-first reader behind
 * load_message_states, because the two agree on good data but differ on deleted flags and on what
 * they cannot reach. Log output is captured where the warnings matter.
 */
#include "storage/load.hpp"

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "twig/twig.hpp"

namespace velk::storage {
namespace VELK_TEST_UNIT {

// Waits for the coroutine on the test's own thread and returns its result.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return rt::testing::run(std::move(task), 1, 1);
}

// The twig line of sequence number n, as the append paths write it.
std::string line_of(std::uint64_t n) {
  message::TwigLine line;
  line.content = "message " + std::to_string(n);
  line.entry_hash = "h" + std::to_string(n);
  line.session_id = "s1";
  line.timestamp = "t";
  // Number 2058 falls in twig 1 at position 10; 2047 is the last position of twig 0.
  line.twig_id = n / 2048;
  line.twig_pos = n % 2048;
  line.type = "user";
  return line.to_json() + "\n";
}

// The comma after each hash keeps h1,h2 apart from h12, and an empty hash still leaves a mark.
std::string hashes(const std::vector<message::LoadedMessage>& messages) {
  std::string out;
  for (const auto& m : messages) out += m.entry_hash + ",";
  return out;
}

// The half-open range written the way hashes() writes a result; equal bounds give an empty string.
std::string hash_range(std::uint64_t first, std::uint64_t end) {
  std::string out;
  for (std::uint64_t n = first; n < end; ++n) out += "h" + std::to_string(n) + ",";
  return out;
}

// The twig directory sits one level below the directory that belongs to the test. A test may
// therefore remove it or put a file in its place, and cleaning up the parent still clears
// everything.
class MessageLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    twigs_ = stdfs::temp_directory_path() /
             ("velk_load_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
             "twigs";
    stdfs::remove_all(twigs_.parent_path());
    stdfs::create_directories(twigs_);
  }
  void TearDown() override { stdfs::remove_all(twigs_.parent_path()); }

  void write(const std::string& name, const std::string& bytes) {
    // Binary mode keeps bytes such as 0xff and the line ends as given; the stream closes with the
    // statement, before a reader opens the file.
    std::ofstream(twigs_ / name, std::ios::binary) << bytes;
  }
  // Twig files holding the sequence numbers [0, count), 2048 to a file.
  void write_sequence(std::uint64_t count) {
    std::vector<std::string> files;
    for (std::uint64_t n = 0; n < count; ++n) {
      // Opens a new file at 0, 2048, 4096 and so on, so 2058 messages give two files and a count
      // of 0 gives none.
      if (n % 2048 == 0) files.emplace_back();
      files.back() += line_of(n);
    }
    for (std::size_t t = 0; t < files.size(); ++t) write(twig::file_name(t), files[t]);
  }

  Result<std::vector<message::LoadedMessage>> states(std::uint64_t limit) {
    return run(load_message_states(twigs_, limit));
  }

  stdfs::path twigs_;
};

TEST_F(MessageLoadTest, NewestStatesAcrossTwoTwigsComeOldestFirst) {
  write_sequence(2058);  // twig 0 full, twig 1 with 10 lines

  struct Case {
    std::uint64_t limit;
    std::string expected;
  };
  // The limits sit around the file boundary: 10 is satisfied by twig 1 alone, 11 needs one line of
  // twig 0 as well (h2047), and 2058 is exactly everything. Files are read newest first, so the
  // order also shows that the result is turned round at the end.
  const std::vector<Case> cases = {
      {5000, hash_range(0, 2058)},
      {2058, hash_range(0, 2058)},
      {100, hash_range(1958, 2058)},
      {11, hash_range(2047, 2058)},
      {10, hash_range(2048, 2058)},
      {3, hash_range(2055, 2058)},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto got = states(c.limit);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(hashes(*got), c.expected);
  }

  auto all = run(load_messages(twigs_));
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(hashes(*all), hash_range(0, 2058));
  EXPECT_EQ(hashes(list_twig_entries_blocking(twigs_)), hash_range(0, 2058));
  // Index 2048 is the first message of the second file, so the position starts again at 0.
  EXPECT_EQ((*all)[2048].twig_id, 1u);
  EXPECT_EQ((*all)[2048].twig_pos, 0u);
  EXPECT_EQ((*all)[2047].content, "message 2047");
}

// With a limit of 3 the candidates of twig 1 are h2050, h2051 and the torn line. The torn one
// yields nothing, so one place is still free and goes to h1 from twig 0, not to h2049, which was
// outside the candidates.
TEST_F(MessageLoadTest, ABrokenCandidateLineIsNotReplacedByAnEarlierLineOfItsFile) {
  write("twig_000000.jsonl", line_of(0) + line_of(1));
  write("twig_000001.jsonl", line_of(2048) + line_of(2049) + line_of(2050) + line_of(2051) +
                                 "\n   \n" + "{\"entryHash\":\"torn");

  auto got = states(3);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(hashes(*got), "h1,h2050,h2051,");

  // What it read of each file, newest first: the blank lines are no candidates, the torn one is
  // read and gives no record.
  Result<NewestMessages> read = run(load_newest_messages(twigs_, 3));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(hashes(read->records), "h1,h2050,h2051,");
  ASSERT_EQ(read->files.size(), 2u);
  EXPECT_EQ(read->files[0].name, "twig_000001.jsonl");
  // The torn line counts as read but not as a record, hence 3 lines and 2 records.
  EXPECT_EQ(read->files[0].lines, 3u);
  EXPECT_EQ(read->files[0].records, 2u);
  EXPECT_EQ(read->files[1].name, "twig_000000.jsonl");
  EXPECT_EQ(read->files[1].lines, 1u);
  EXPECT_EQ(read->files[1].records, 1u);
  // Neither file is whole: h2048 and h2049 were left unread in one, h0 in the other.
  EXPECT_FALSE(read->files[0].whole);
  EXPECT_FALSE(read->files[1].whole);

  // A limit beyond every line takes each file whole, its torn line and blank lines included.
  Result<NewestMessages> everything = run(load_newest_messages(twigs_, 10));
  ASSERT_TRUE(everything) << everything.error().text;
  ASSERT_EQ(everything->files.size(), 2u);
  // Four good lines and the torn one; the two blank lines are not counted.
  EXPECT_EQ(everything->files[0].lines, 5u);
  EXPECT_EQ(everything->files[0].records, 4u);
  EXPECT_TRUE(everything->files[0].whole);
  EXPECT_EQ(everything->files[1].lines, 2u);
  EXPECT_TRUE(everything->files[1].whole);

  auto all = run(load_messages(twigs_));
  ASSERT_TRUE(all);
  EXPECT_EQ(hashes(*all), "h0,h1,h2048,h2049,h2050,h2051,");
}

// Both limits give an empty list, by different ways: 0 returns before the directory is looked at,
// while 5 tries to list it and takes a missing directory as one without messages.
TEST_F(MessageLoadTest, LimitZeroTouchesNoDirectoryAndMissingDirectoryIsEmpty) {
  stdfs::remove_all(twigs_);
  for (std::uint64_t limit : {0u, 5u}) {
    auto got = states(limit);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(got->empty());
  }
  auto all = run(load_messages(twigs_));
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(list_twig_entries_blocking(twigs_).empty());
}

// Five lines give three records: the two blank ones are dropped, while the array is valid JSON and
// comes back as a record of defaults. The deleted flag in the file is reported by
// load_message_states alone; the other readers leave it false.
TEST_F(MessageLoadTest, LinesGiveRecordsWithDefaultsAndDeletedOnlyInStates) {
  write("twig_000000.jsonl",
        "{\"entryHash\":\"e\",\"twigId\":3}\n"
        "\n"
        " \t \n"
        "[1,2]\n"
        "{\"entryHash\":\"d\",\"deleted\":true,\"sourceId\":\"turn\",\"twigPos\":-1}\n");

  auto all = run(load_messages(twigs_));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].entry_hash, "e");
  EXPECT_EQ((*all)[0].type, "unknown");
  EXPECT_EQ((*all)[0].twig_id, 3u);
  EXPECT_EQ((*all)[0].twig_pos, std::nullopt);
  EXPECT_EQ((*all)[1].entry_hash, "");  // the array gives a record of defaults
  EXPECT_EQ((*all)[1].type, "unknown");
  EXPECT_FALSE((*all)[2].deleted);
  EXPECT_EQ((*all)[2].source_id, "turn");
  EXPECT_FALSE(list_twig_entries_blocking(twigs_)[2].deleted);

  auto with_flags = states(10);
  ASSERT_TRUE(with_flags);
  ASSERT_EQ(with_flags->size(), 3u);
  EXPECT_TRUE((*with_flags)[2].deleted);
  EXPECT_FALSE((*with_flags)[0].deleted);
}

// In byte order 0 sorts before 7, so the padded names come before twig_7.jsonl and twig_9.jsonl.
// twig_000007.jsonl and twig_7.jsonl stand for the same number, yet both are read. The file
// starting with 0xff is not UTF-8 and is passed over even by the strict reader.
TEST_F(MessageLoadTest, FilesAreReadUnderTheirListedNamesAndUnreadableOnesSkipped) {
  write("twig_000007.jsonl", line_of(7 * 2048));
  write("twig_7.jsonl", line_of(7 * 2048 + 1));
  write("twig_9.jsonl", line_of(9 * 2048));  // twig_000009.jsonl does not exist
  write("twig_000003.jsonl", "\xff" + line_of(3 * 2048));

  // These are 7 * 2048, the number after it, and 9 * 2048.
  const std::string expected = "h14336,h14337,h18432,";
  auto got = states(100);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(hashes(*got), expected);

  // Added after the strict read, which would fail on a directory it cannot read as a file; the
  // lenient readers below skip it.
  stdfs::create_directories(twigs_ / "twig_000004.jsonl");
  auto all = run(load_messages(twigs_));
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(hashes(*all), expected);
  EXPECT_EQ(hashes(list_twig_entries_blocking(twigs_)), expected);

  // One entry at a time: the same entries, each file named before its entries, the ones passed
  // over included.
  std::string visited;
  // The name callback runs before the read is tried, so the two unreadable entries show up as
  // names with no hashes behind them.
  for_each_twig_entry_blocking(
      twigs_, [&visited](const std::string& name) { visited += "[" + name + "]"; },
      [&visited](message::LoadedMessage&& m) { visited += m.entry_hash + ","; });
  EXPECT_EQ(visited,
            "[twig_000003.jsonl][twig_000004.jsonl][twig_000007.jsonl]h14336,[twig_7.jsonl]h14337,"
            "[twig_9.jsonl]h18432,");
}

// The unreadable entry is the newest, so the strict reader meets it first and fails as a whole
// instead of returning h0 from the older file.
TEST_F(MessageLoadTest, NewestStatesFailWhenTheDirectoryOrATwigFileCannotBeRead) {
  write("twig_000000.jsonl", line_of(0));
  stdfs::create_directories(twigs_ / "twig_000001.jsonl");
  auto unreadable_file = states(100);
  ASSERT_FALSE(unreadable_file);
  EXPECT_EQ(unreadable_file.error().text,
            "read " + (twigs_ / "twig_000001.jsonl").string() + ": " + std::strerror(EISDIR));

  stdfs::remove_all(twigs_);
  // A regular file in place of the directory exists but cannot be listed, which is an error here,
  // unlike a missing directory.
  std::ofstream(twigs_, std::ios::binary) << line_of(0);
  auto not_a_directory = states(100);
  ASSERT_FALSE(not_a_directory);
  EXPECT_EQ(not_a_directory.error().text,
            "list " + twigs_.string() + ": " + std::strerror(ENOTDIR));
}

// Both look-alikes start with twig_ but are not valid names: one has an extra ending, the other no
// digits. notes.txt lacks the prefix and is ignored without a warning.
TEST_F(MessageLoadTest, ForeignLookAlikesAreWarnedOnEveryCallAndNotRead) {
  write("twig_000000.jsonl", line_of(0));
  write("twig_1.jsonl.bak", line_of(1));
  write("twig_.jsonl", line_of(2));
  write("notes.txt", line_of(3));

  // Has to exist before the first load, or the warnings of that call would be missed.
  log::Capture capture;
  auto all = run(load_messages(twigs_));
  ASSERT_TRUE(all);
  EXPECT_EQ(hashes(*all), "h0,");
  auto got = states(10);
  ASSERT_TRUE(got);
  EXPECT_EQ(hashes(*got), "h0,");
  EXPECT_EQ(hashes(list_twig_entries_blocking(twigs_)), "h0,");

  std::vector<std::string> bak, empty_digits, others;
  for (const auto& line : capture.lines()) {
    if (line.text == "[twig-list] R306: ignoring foreign twig-lookalike file: twig_1.jsonl.bak") {
      bak.push_back(line.logger);
      EXPECT_EQ(line.level, spdlog::level::warn);
    } else if (line.text == "[twig-list] R306: ignoring foreign twig-lookalike file: twig_.jsonl") {
      empty_digits.push_back(line.logger);
    } else {
      others.push_back(line.text);
    }
  }
  // Three readers ran, so each look-alike is reported three times, under the same logger name. An
  // empty `others` shows that nothing else was logged, notes.txt included.
  EXPECT_EQ(bak, std::vector<std::string>(3, "velk_core::message"));
  EXPECT_EQ(empty_digits.size(), 3u);
  EXPECT_TRUE(others.empty()) << others.front();
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::storage
