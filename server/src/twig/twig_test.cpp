/*
 * Checks the twig storage layer from pure functions up to file access: the mapping of sequence
 * numbers to files and positions, file name recognition, line cutting and parsing, then reading,
 * scanning and appending on disk. The pure parts run as tables of cases, while the disk parts
 * share a fixture that gives each test a directory of its own. Asynchronous calls go through
 * `run`, which drives one task to its result, so a test reads as a plain sequence of calls. Much
 * of the checking concerns the difference between an absent value and an error, which varies from
 * reader to reader.
 */
#include "twig/twig.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/json.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"

namespace velk::twig {
namespace {

// Drives one task to its end on a small runtime of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return rt::testing::run(std::move(task), 1, 1);
}

// The process id and the test name together form the directory name, so tests running at once in
// separate processes do not share files.
class TwigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() /
            ("velk_twig_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left files under the same name; they would show up
    // in listings and scans.
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    // The path is set but the directory is not made: it appears with the first write(), so a test
    // that never writes sees a missing twigs directory.
    twigs_ = root_ / "twigs";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Binary mode keeps CR LF and invalid UTF-8 exactly as given. The temporary stream closes at the
  // end of its statement, so the bytes can be read back as soon as this returns. A second write to
  // the same name replaces the contents.
  void write(const std::string& name, const std::string& bytes) {
    stdfs::create_directories(twigs_);
    std::ofstream(twigs_ / name, std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as an empty string, so compare the result with non-empty
  // text where the file's existence matters.
  static std::string read(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  stdfs::path root_;
  stdfs::path twigs_;
};

// Every value is followed by a semicolon, so one string comparison checks count, order and
// contents: two values give "1;2;" and an empty list gives "".
std::string dump_all(const std::vector<json::Value>& values) {
  std::string out;
  for (const auto& v : values) out += json::dump(v) + ";";
  return out;
}

// A twig holds 2048 entries: the twig id is the sequence divided by 2048 and the position is the
// remainder, so 42 * 2048 + 7 = 86023 lands in twig 42 at position 7. The largest sequence, 2^64 -
// 1, gives twig 2^53 - 1 at position 2047. File names pad the id to six digits but do not cut
// longer ones, as 1234567 shows.
TEST(TwigPlacementTest, SequenceNumbersMapToTwigAndPositionAndFileName) {
  struct Case {
    std::uint64_t sequence;
    Placement expected;
    const char* file;
  };
  const std::vector<Case> cases = {
      {0, {0, 0}, "twig_000000.jsonl"},
      {2047, {0, 2047}, "twig_000000.jsonl"},
      {2048, {1, 0}, "twig_000001.jsonl"},
      {4095, {1, 2047}, "twig_000001.jsonl"},
      {42 * 2048 + 7, {42, 7}, "twig_000042.jsonl"},
      {1234567ull * 2048, {1234567, 0}, "twig_1234567.jsonl"},
      {std::numeric_limits<std::uint64_t>::max(),
       {(1ull << 53) - 1, 2047},
       "twig_9007199254740991.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    const Placement got = placement(c.sequence);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(file_name(got.twig_id), c.file);
    // The way back from the name must give the same id, at the top of the range too.
    EXPECT_EQ(twig_id_from_name(c.file), got.twig_id);
  }
}

// Being a twig file and having an id are separate questions. 18446744073709551616 is 2^64, one
// more than fits, so that name is valid but has no id. The limit is on the value and not on the
// number of digits: the largest id with three zeros in front still parses.
TEST(TwigNameTest, OnlyTwigDigitsJsonlNamesAreTwigFiles) {
  struct Case {
    std::string name;
    bool valid;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases = {
      {"twig_0.jsonl", true, 0},
      {"twig_000000.jsonl", true, 0},
      {"twig_12345678.jsonl", true, 12345678},
      {"twig_7.jsonl", true, 7},
      {"twig_0000007.jsonl", true, 7},
      {"twig_18446744073709551615.jsonl", true, std::numeric_limits<std::uint64_t>::max()},
      {"twig_00018446744073709551615.jsonl", true, std::numeric_limits<std::uint64_t>::max()},
      {"twig_18446744073709551616.jsonl", true, std::nullopt},
      {"twig_99999999999999999999.jsonl", true, std::nullopt},
      {"twig_.jsonl", false, std::nullopt},
      {"twig_", false, std::nullopt},
      {"twig", false, std::nullopt},
      {"", false, std::nullopt},
      {"twig_a.jsonl", false, std::nullopt},
      {"twig_1.json", false, std::nullopt},
      {"twig_1.jsonl.bak", false, std::nullopt},
      {"twig_000001.jsonl.tmp", false, std::nullopt},
      {"xtwig_1.jsonl", false, std::nullopt},
      {"TWIG_1.jsonl", false, std::nullopt},
      {"Twig_000001.jsonl", false, std::nullopt},
      {"twig_000001.JSONL", false, std::nullopt},
      {"twig_+1.jsonl", false, std::nullopt},
      {"twig_-1.jsonl", false, std::nullopt},
      {"twig_1 2.jsonl", false, std::nullopt},
      {" twig_1.jsonl", false, std::nullopt},
      {"twig_\xd9\xa1.jsonl", false, std::nullopt},      // ARABIC-INDIC DIGIT ONE
      {"twig_\xef\xbc\x91.jsonl", false, std::nullopt},  // FULLWIDTH DIGIT ONE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_twig_file(c.name), c.valid);
    EXPECT_EQ(twig_id_from_name(c.name), c.id);
  }
}

// A final LF ends its line and opens no new one, so "a\n" is one line, while "a\nb\r\n\nc" is
// four, the empty one included. One CR goes when an LF follows directly: "a\r\r\n" keeps its first
// CR, and "a\r" at the end of the text keeps its only one. The second list leaves out lines of
// white space, for which the ideographic space counts as well.
TEST(TwigLinesTest, LineCutsCountEveryLineAndDropOnlyTheCrBeforeLf) {
  struct Case {
    std::string text;
    std::vector<std::string_view> all;
    std::vector<std::string_view> non_blank;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"\n", {""}, {}},
      {"a\n", {"a"}, {"a"}},
      {"a\nb\r\n\nc", {"a", "b", "", "c"}, {"a", "b", "c"}},
      {"a\r", {"a\r"}, {"a\r"}},
      {"a\rb\n", {"a\rb"}, {"a\rb"}},
      {"a\r\r\n", {"a\r"}, {"a\r"}},
      {" \t\n\xe3\x80\x80\nb\n", {" \t", "\xe3\x80\x80", "b"}, {"b"}},
      {"\r\n\r\n", {"", ""}, {}},
  };
  for (const auto& c : cases) {
    // Printing the text escaped keeps CR and LF visible in the failure message.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(split_lines(c.text), c.all);
    EXPECT_EQ(collect_lines(c.text), c.non_blank);
  }
}

// A line yields a value when the whole of it is one JSON value; otherwise it is dropped without
// stopping the lines after it. A lone CR does not cut, so two objects around one form a single
// line with trailing text, and both are lost.
TEST(TwigLinesTest, ParseLinesSkipsEmptyAndBrokenLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string values;
  };
  const std::vector<Case> cases = {
      {"LF, CR LF, then an empty line", "{\"a\":1}\n{\"b\":2}\r\n\n", R"({"a":1};{"b":2};)"},
      {"blank line", "{\"a\":1}\n   \n{\"b\":2}\n", R"({"a":1};{"b":2};)"},
      {"final line without LF", "{\"a\":1}\n{}", R"({"a":1};{};)"},
      {"broken and torn lines", "{\"a\":1}\nnot json\n{\"b\":", R"({"a":1};)"},
      {"trailing text", "{\"a\":1} x\n[2]\n", "[2];"},
      {"lone CR inside a line", "{\"a\":1}\r{\"b\":2}\n", ""},
      {"second CR stays and is JSON white space", "{\"a\":1}\r\r\n", R"({"a":1};)"},
      {"non-objects are values too", "1\n\"s\"\nnull\n", R"(1;"s";null;)"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_all(parse_lines(c.text)), c.values);
  }
}

// Two ways of counting meet here. The file has three lines, so {"p":2} is at position 2 for
// read_entry_at, yet it is the second element, index 1, of what get_twig_entries returns. An index
// from one must not be passed to the other.
TEST_F(TwigDirTest, ReadEntryAtCountsTheEmptyLineWhileGetTwigEntriesSkipsIt) {
  write("twig_000000.jsonl", "{\"p\":0}\n\n{\"p\":2}\n");

  auto entries = run(get_twig_entries(twigs_, 0));
  ASSERT_TRUE(entries) << entries.error().text;
  EXPECT_EQ(dump_all(*entries), R"({"p":0};{"p":2};)");

  EXPECT_EQ(run(read_entry_at(twigs_, 0, 1)), std::nullopt);
  auto at0 = run(read_entry_at(twigs_, 0, 0));
  auto at2 = run(read_entry_at(twigs_, 0, 2));
  ASSERT_TRUE(at0 && at2);
  EXPECT_EQ(json::dump(*at0), R"({"p":0})");
  EXPECT_EQ(json::dump(*at2), R"({"p":2})");
}

// Twig 0 has seven lines, positions 0 to 6, and each "p" value equals its line's position, so a
// reader that skipped blank or broken lines would return the wrong number. Twig 1 is left
// unwritten.
TEST_F(TwigDirTest, ReadEntryAtIsAbsentAndNeverAnErrorForUnreadablePlaces) {
  write("twig_000000.jsonl",
        "{\"p\":0}\n  \n\xe3\x80\x80\nbroken\n{\"p\":4} tail\n{\"p\":5}\r\n{\"p\":6}");
  // The bad bytes are on the second line, yet position 0 is expected to be absent too: invalid
  // UTF-8 rules out the whole file, not just its line.
  write("twig_000002.jsonl", "{\"p\":0}\n\xff\xfe\n");
  stdfs::create_directories(twigs_ / "twig_000003.jsonl");

  struct Case {
    const char* name;
    std::uint64_t twig, pos;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"first line", 0, 0, R"({"p":0})"},
      {"blank line", 0, 1, std::nullopt},
      {"ideographic space only", 0, 2, std::nullopt},
      {"broken line", 0, 3, std::nullopt},
      {"trailing text", 0, 4, std::nullopt},
      {"CR LF line", 0, 5, R"({"p":5})"},
      {"last line without LF is read like any other", 0, 6, R"({"p":6})"},
      {"position at the line count", 0, 7, std::nullopt},
      {"position far past the end", 0, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"missing twig", 1, 0, std::nullopt},
      {"file that is not UTF-8", 2, 0, std::nullopt},
      {"directory in place of the file", 3, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(read_entry_at(twigs_, c.twig, c.pos));
    if (c.value) {
      ASSERT_TRUE(got);
      EXPECT_EQ(json::dump(*got), *c.value);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
  EXPECT_EQ(run(read_entry_at(root_ / "no-such-dir", 0, 0)), std::nullopt);
}

// These readers have three outcomes: contents, success with nothing when the path does not exist,
// and an error when something is there but cannot be read as asked. A path leading through a plain
// file belongs to the last group, since the system answers "Not a directory" instead of "No such
// file".
TEST_F(TwigDirTest, CheckedReadersTellWhatIsNotThereFromWhatIsOutOfReach) {
  write("twig_000000.jsonl", "{\"p\":0}\n\xff\n");
  write("notes.txt", "");
  stdfs::create_directories(twigs_ / "twig_000001.jsonl");
  std::ofstream(root_ / "plain", std::ios::binary) << "x";

  Result<std::vector<std::string>> names = list_names(twigs_);
  ASSERT_TRUE(names) << names.error().text;
  // Sorted here so that the check does not depend on the order of the listing. The names come
  // unfiltered: a text file and a directory are among them.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names,
            (std::vector<std::string>{"notes.txt", "twig_000000.jsonl", "twig_000001.jsonl"}));
  Result<std::vector<std::string>> missing_dir = list_names(root_ / "missing");
  ASSERT_TRUE(missing_dir) << missing_dir.error().text;
  EXPECT_TRUE(missing_dir->empty());
  Result<std::vector<std::string>> plain_dir = list_names(root_ / "plain");
  ASSERT_FALSE(plain_dir);
  EXPECT_EQ(plain_dir.error().text, "list " + (root_ / "plain").string() + ": Not a directory");
  Result<std::vector<std::string>> below_file = list_names(root_ / "plain" / "twigs");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().text,
            "list " + (root_ / "plain" / "twigs").string() + ": Not a directory");

  Result<std::optional<std::string>> bytes = read_file(twigs_ / "twig_000000.jsonl");
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(*bytes, std::optional<std::string>("{\"p\":0}\n\xff\n"));  // not UTF-8 is no failure
  Result<std::optional<std::string>> empty = read_file(twigs_ / "notes.txt");
  ASSERT_TRUE(empty) << empty.error().text;
  // An empty file is a present, empty string, distinct from the nullopt of a missing file below.
  EXPECT_EQ(*empty, std::optional<std::string>(""));
  Result<std::optional<std::string>> missing = read_file(twigs_ / "twig_000002.jsonl");
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(*missing, std::nullopt);
  Result<std::optional<std::string>> directory = read_file(twigs_ / "twig_000001.jsonl");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text,
            "read " + (twigs_ / "twig_000001.jsonl").string() + ": Is a directory");
  Result<std::optional<std::string>> below = read_file(root_ / "plain" / "twig_000000.jsonl");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().text,
            "read " + (root_ / "plain" / "twig_000000.jsonl").string() + ": Not a directory");
}

// Unlike read_entry_at, this reader turns a missing file, bad UTF-8 and a directory into errors,
// each carrying the full path. In twig 1 the byte c3 opens a two-byte sequence that 28 cannot
// continue, and the good first line does not save the file.
TEST_F(TwigDirTest, GetTwigEntriesNamesThePathWhenTheFileCannotBeRead) {
  write("twig_000001.jsonl", "{\"p\":0}\n\xc3\x28\n");
  stdfs::create_directories(twigs_ / "twig_000002.jsonl");

  auto missing = run(get_twig_entries(twigs_, 0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "get_twig_entries " + (twigs_ / "twig_000000.jsonl").string() +
                                      ": No such file or directory");

  auto not_utf8 = run(get_twig_entries(twigs_, 1));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().text, "get_twig_entries " + (twigs_ / "twig_000001.jsonl").string() +
                                       ": file is not valid UTF-8");

  auto directory = run(get_twig_entries(twigs_, 2));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text,
            "get_twig_entries " + (twigs_ / "twig_000002.jsonl").string() + ": Is a directory");
}

// The index counts parsed values, not lines. In twig 1 the number-valued hash is index 0, the
// empty and garbage lines do not count, the array is index 1, and the match is index 2 although it
// stands at line position 4. The array contains the hash but is no object with that member, so it
// does not match.
TEST_F(TwigDirTest, ScanFindsTheFirstMatchWithItsTwigAndParsedLineIndex) {
  const std::string h(64, 'a');
  write("twig_000000.jsonl", "{\"entryHash\":\"" + std::string(64, 'b') + "\"}\n");
  write("twig_000001.jsonl",
        "{\"entryHash\":1}\n"
        "\n"
        "garbage\n"
        "[\"" +
            h +
            "\"]\n"
            "{\"entryHash\":\"" +
            h +
            "\",\"sessionId\":\"s1\",\"content\":\"hi\",\"from\":\"f\",\"model\":7,"
            "\"piAnchor\":null}\n"
            "{\"entryHash\":\"" +
            h + "\",\"sessionId\":\"later\"}\n");
  // Further matches in a later twig and in a file with another kind of name; neither may be
  // returned.
  write("twig_000002.jsonl", "{\"entryHash\":\"" + h + "\",\"sessionId\":\"later twig\"}\n");
  write("notes.txt", "{\"entryHash\":\"" + h + "\"}\n");

  auto found = run(scan_entries(twigs_, h));
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_TRUE(*found);
  const ScannedEntry& e = **found;
  EXPECT_EQ(e.twig_id, 1u);
  EXPECT_EQ(e.index, 2u);
  EXPECT_EQ(e.session_id, "s1");
  EXPECT_EQ(e.content, "hi");
  EXPECT_EQ(e.from, "f");
  EXPECT_EQ(e.from_id, std::nullopt);
  EXPECT_EQ(e.model, std::nullopt);  // not a string
  // A piAnchor of null is present and holds null, which differs from an entry without one.
  ASSERT_TRUE(e.pi_anchor);
  EXPECT_TRUE(e.pi_anchor->get().is_null());

  auto none = run(scan_entries(twigs_, std::string(64, 'c')));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(TwigDirTest, ScanWithoutTwigsDirectoryFindsNothing) {
  auto found = run(scan_entries(twigs_, std::string(64, 'a')));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, std::nullopt);
}

// Names are compared as bytes, not numbers: "twig_1000000" and "twig_100001" first differ at the
// sixth digit, where 0 comes before 1, so the larger id is read first. Both files hold the same
// line, so the id alone tells which was read.
TEST_F(TwigDirTest, ScanReadsTwigsInByteOrderOfTheirNames) {
  const std::string h(64, 'a');
  const std::string line = "{\"entryHash\":\"" + h + "\",\"piAnchor\":{\"bbp16\":\"a\"}}\n";
  write("twig_100001.jsonl", line);
  write("twig_1000000.jsonl", line);
  auto found = run(scan_entries(twigs_, h));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->twig_id, 1000000u);
  ASSERT_TRUE((*found)->pi_anchor);
  EXPECT_EQ(json::dump((*found)->pi_anchor->get()), R"({"bbp16":"a"})");
  // A missing session id comes back as an empty string, not as an absent value.
  EXPECT_EQ((*found)->session_id, "");
}

// twig_000007.jsonl and twig_7.jsonl share id 7, but the hash is in the second one. Rebuilding the
// name from the id would open the first file twice and miss it, so the scan has to open the name
// it listed.
TEST_F(TwigDirTest, ScanReadsANonCanonicalTwigNameAsItself) {
  const std::string h(64, 'a');
  write("twig_000007.jsonl", "{\"entryHash\":\"" + std::string(64, 'b') + "\"}\n");
  write("twig_7.jsonl", "{\"x\":0}\n{\"entryHash\":\"" + h + "\"}\n");
  write("twig_9.jsonl", "{\"entryHash\":\"" + std::string(64, 'd') + "\"}\n");

  auto found = run(scan_entries(twigs_, h));
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->twig_id, 7u);
  EXPECT_EQ((*found)->index, 1u);

  // twig_000009.jsonl does not exist; the listed twig_9.jsonl is read, so this is no error.
  auto other = run(scan_entries(twigs_, std::string(64, 'd')));
  ASSERT_TRUE(other) << other.error().text;
  ASSERT_TRUE(*other);
  EXPECT_EQ((*other)->twig_id, 9u);
}

// A name with a further suffix and a name whose number has no id are passed over, although both
// files contain the hash.
TEST_F(TwigDirTest, ScanSkipsLookAlikesAndFailsOnAListedFileItCannotRead) {
  const std::string h(64, 'a');
  write("twig_1.jsonl.bak", "{\"entryHash\":\"" + h + "\"}\n");
  write("twig_18446744073709551616.jsonl", "{\"entryHash\":\"" + h + "\"}\n");
  auto skipped = run(scan_entries(twigs_, h));
  ASSERT_TRUE(skipped) << skipped.error().text;
  EXPECT_EQ(*skipped, std::nullopt);

  stdfs::create_directories(twigs_ / "twig_000002.jsonl");
  write("twig_000003.jsonl", "{\"entryHash\":\"" + h + "\"}\n");
  // The unreadable twig 2 comes before the match in twig 3, and the scan ends with its error
  // instead of going on, so a caller cannot take a partial search for a full one.
  auto failed = run(scan_entries(twigs_, h));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text,
            "get_twig_entries " + (twigs_ / "twig_000002.jsonl").string() + ": Is a directory");
}

// The caller passes the entry without a line end and the append adds it. Missing parent
// directories are made on the way, and the second call extends the file the first one created.
TEST_F(TwigDirTest, AppendCreatesTheDirectoryAndAddsWholeLinesInOrder) {
  const stdfs::path deep = root_ / "a" / "b" / "twigs";
  Status first = run(append_entry(deep, 1, R"({"n":1})"));
  ASSERT_TRUE(first) << first.error().text;
  Status second = run(append_entry(deep, 1, R"({"n":2})"));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(read(deep / "twig_000001.jsonl"), "{\"n\":1}\n{\"n\":2}\n");

  auto entries = run(get_twig_entries(deep, 1));
  ASSERT_TRUE(entries);
  EXPECT_EQ(dump_all(*entries), R"({"n":1};{"n":2};)");
}

TEST_F(TwigDirTest, AppendPassesTheFileRoutineErrorsOn) {
  const stdfs::path file = root_ / "plain-file";
  std::ofstream(file) << "x";

  // Here the twigs path itself is a plain file, and the error comes from opening the twig file
  // below it.
  Status into_file = run(append_entry(file, 0, "{}"));
  ASSERT_FALSE(into_file);
  EXPECT_EQ(
      into_file.error().text,
      "append_file_fsync open " + (file / "twig_000000.jsonl").string() + ": Not a directory");

  // One level deeper the directory would have to be made inside a plain file, so the earlier step,
  // ensure_dir, reports the failure. Just the start of its message is compared.
  Status below_file = run(append_entry(file / "twigs", 0, "{}"));
  ASSERT_FALSE(below_file);
  EXPECT_TRUE(below_file.error().text.starts_with("ensure_dir " + (file / "twigs").string() + ": "))
      << below_file.error().text;
  // Neither failed append changed the file that stood in the way.
  EXPECT_EQ(read(file), "x");
}

}  // namespace
}  // namespace velk::twig
