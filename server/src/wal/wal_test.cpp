/*
 * Checks the log from the outside, first the text of one line and the names of segments, then real
 * directories on disk. Each directory test drives the asynchronous operations through run() and
 * compares the outcome with the files themselves or with what read_entries returns. Damaged, torn
 * and oversized segments are written by hand with write_file and line_of, because a normal append
 * does not leave them. The tests share process-wide state: the segment cache, the environment
 * variables that ScopedEnv sets and the perf counters. They therefore use a new directory for each
 * cache history and compare counters as differences.
 */
#include "wal/wal.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing.hpp"
#include "base/time.hpp"
#include "fs/testing.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"

namespace velk::wal {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using test_support::ScopedEnv;

// Runs one task to its end on a fresh runtime and returns its result.
template <class T>
T run(asio::awaitable<T> task) {
  // An awaitable is move-only and does nothing until it is awaited, so the whole operation takes
  // place inside this call and its file effects can be checked as soon as it returns.
  return rt::testing::run(std::move(task), 1, 2);
}

// A day plus an offset from its UTC midnight. The default of noon keeps a test clear of the day
// boundary; 2025-01-02 with hours(0) gives exactly 00:00 of that day.
timeutil::SysNanos utc(date::year_month_day day, std::chrono::hours h = std::chrono::hours(12)) {
  return timeutil::SysNanos(date::sys_days(day).time_since_epoch() + h);
}

// Binary mode keeps CR and LF as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file's whole content. The parent directory must already exist: a failed open is not
// reported, and the test would go on without the file.
void write_file(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Splits at LF and drops it. A last line without LF still counts, so "a\nb" and "a\nb\n" both give
// two lines; a test that cares about the final LF has to check it separately.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Directory iteration has no defined order, so the names are sorted to make comparisons stable.
// The order is plain text, not replay order: "__100" comes before "__99" here.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The LF is added here because serialize() leaves it out. Each call stamps a new entry, so two
// calls with the same arguments differ in their id; a test that needs identical bytes must keep
// the string.
std::string line_of(const std::string& operation, const std::string& key, const std::string& data) {
  return WalEntry::create(operation, key, data).serialize() + "\n";
}

// A fresh directory per test. The segment cache is keyed by directory, so a new directory is
// what a restarted process sees.
class WalDirTest : public ::testing::Test {
 protected:
  // The process id separates test processes running side by side, the counter separates tests
  // within one process. remove_all comes first because an earlier process with the same id may
  // have left its directory behind.
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = stdfs::temp_directory_path() /
            ("velk_wal_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Exists and is empty when a test starts. Tests put their WAL directory below it, so they can
  // also begin with one that is missing or is a plain file.
  stdfs::path root_;
};

// Worked through: "ab" is 97 * 31 + 98 = 3105, which is 0xc21, and "a€" is 97 * 31 + 0x20ac =
// 11371, which is 0x2c6b. Hashing bytes instead of scalar values would pass the ASCII cases and
// fail the others.
TEST(WalEntryTest, ChecksumRunsOverUnicodeScalarValues) {
  struct Case {
    std::string data;
    std::string checksum;
  };
  const std::vector<Case> cases = {
      {"", "00000000"},
      {"a", "00000061"},
      {"ab", "00000c21"},
      {"\xc3\xa9", "000000e9"},              // é counts once, as U+00E9, not as two bytes
      {"a\xe2\x82\xac", "00002c6b"},         // a€
      {"\xf0\x9f\x98\x80", "0001f600"},      // one scalar beyond the BMP
      {"velk write-ahead log", "040f9845"},  // wraps modulo 2^32
      {R"({"content":"hi"})", "6dcb1f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(entry_checksum(c.data), c.checksum);
    EXPECT_EQ(WalEntry::create("message", "k", c.data).checksum, c.checksum);
  }
}

// The clock is read before and after create(), so the time inside the id can be bounded without
// knowing it exactly.
TEST(WalEntryTest, CreateStampsIdAndTimestampNow) {
  const std::int64_t before = timeutil::unix_ms_now();
  const WalEntry entry = WalEntry::create("session_start", "s1", "{}");
  const std::int64_t after = timeutil::unix_ms_now();

  EXPECT_EQ(entry.operation, "session_start");
  EXPECT_EQ(entry.key, "s1");
  EXPECT_EQ(entry.data, "{}");
  // wal_<13 digits>_<10 lowercase hex digits>
  ASSERT_EQ(entry.id.size(), 4u + 13u + 1u + 10u) << entry.id;
  EXPECT_TRUE(entry.id.starts_with("wal_")) << entry.id;
  // Four characters of "wal_" and thirteen digits fill positions 0 to 16, which puts the separator
  // at 17 and the random suffix at 18. Unix milliseconds keep thirteen digits until the year 2286.
  EXPECT_EQ(entry.id[17], '_') << entry.id;
  const std::string ms_text = entry.id.substr(4, 13);
  const std::string suffix = entry.id.substr(18);
  EXPECT_EQ(ms_text.find_first_not_of("0123456789"), std::string::npos) << entry.id;
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << entry.id;
  const std::int64_t id_ms = std::stoll(ms_text);
  EXPECT_GE(id_ms, before);
  EXPECT_LE(id_ms, after);
  EXPECT_TRUE(entry.timestamp.ends_with("+00:00")) << entry.timestamp;
  // Exact equality, not just the same range: id and timestamp must come from one clock reading,
  // and the timestamp must keep its milliseconds.
  EXPECT_EQ(timeutil::parse_rfc3339_ms(entry.timestamp), id_ms);
}

// The data is itself JSON and is escaped once more as a string member, so its backslash and n
// become two backslashes and n. An entry whose data were embedded as an object would no longer
// read back as text.
TEST(WalEntryTest, SerializeWritesSixMembersInDeclaredOrder) {
  const WalEntry entry{"message",  "ab\"c",   R"({"content":"x\ny"})",
                       "00000001", "wal_1_x", "2025-01-01T00:00:00+00:00"};
  const std::string expected =
      R"({"operation":"message","key":"ab\"c","data":"{\"content\":\"x\\ny\"}",)"
      R"("checksum":"00000001","id":"wal_1_x","timestamp":"2025-01-01T00:00:00+00:00"})";
  EXPECT_EQ(entry.serialize_compact(), expected);
  EXPECT_EQ(entry.serialize(), expected);
  // The id is not in the generated form, yet the line reads back equal: deserialize takes id,
  // checksum and timestamp as plain text and does not check their shape.
  auto back = WalEntry::deserialize(expected);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, entry);
}

// write_entry builds the line without a WalEntry, so two separate paths produce the same format.
// This test ties them together; a change to member order or escaping in one has to be made in the
// other.
TEST(WalEntryTest, WriteEntryAppendsTheTextOfTheEntryItWouldCreate) {
  const EntryStamp stamp{1735689600123, "2025-01-01T00:00:00.123+00:00"};
  std::string out = "before\n";
  write_entry(out, "message", "ab\"c", "{\"content\":\"x\\ny \u00e9\"}", stamp);
  ASSERT_TRUE(out.starts_with("before\n"));
  // Seven is the length of "before\n", the text already in the buffer, which write_entry must
  // leave in place because it appends.
  const std::string text = out.substr(7);
  Result<WalEntry> back = WalEntry::deserialize(text);
  ASSERT_TRUE(back) << back.error().text;
  // Only the id's random suffix differs from what create() gives with the same stamp.
  WalEntry expected = WalEntry::create("message", "ab\"c", "{\"content\":\"x\\ny \u00e9\"}", stamp);
  EXPECT_EQ(back->id.substr(0, 18), expected.id.substr(0, 18));
  // The first 18 characters, "wal_", the milliseconds and "_", are compared above. Taking over the
  // random rest lets the entries be compared as a whole.
  expected.id = back->id;
  EXPECT_EQ(*back, expected);
  // Equal entries are not enough, since deserialize also accepts other member orders and
  // surrounding blanks. This compares the bytes.
  EXPECT_EQ(text, expected.serialize_compact());
}

TEST(WalEntryTest, DeserializeAcceptsAnyMemberOrderAndRefusesBrokenLines) {
  // The checksum of "{}" would be 123 * 31 + 125 = 3938, or "00000f62". The lines below carry
  // another value and are still accepted, because reading does not verify it.
  const WalEntry full{"delete", "h", "{}", "0000007b", "wal_9_a", "t"};
  struct Case {
    std::string line;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"timestamp":"t","id":"wal_9_a","checksum":"0000007b","data":"{}","key":"h",)"
       R"("operation":"delete"})",
       true},
      {R"({"operation":"delete","extra":[1,{"a":null}],"key":"h","data":"{}",)"
       R"("checksum":"0000007b","id":"wal_9_a","timestamp":"t"})",
       true},
      {R"(["delete","h","{}","0000007b","wal_9_a","t"])", true},
      {R"( {"operation":"delete","key":"h","data":"{}","checksum":"0000007b","id":"wal_9_a",)"
       R"("timestamp":"t"} )",
       true},
      // missing checksum
      {R"({"operation":"delete","key":"h","data":"{}","id":"wal_9_a","timestamp":"t"})", false},
      // repeated member
      {R"({"operation":"delete","key":"h","key":"h","data":"{}","checksum":"0000007b",)"
       R"("id":"wal_9_a","timestamp":"t"})",
       false},
      // non-string value
      {R"({"operation":"delete","key":1,"data":"{}","checksum":"0000007b","id":"wal_9_a",)"
       R"("timestamp":"t"})",
       false},
      // text after the value
      {R"({"operation":"delete","key":"h","data":"{}","checksum":"0000007b","id":"wal_9_a",)"
       R"("timestamp":"t"}x)",
       false},
      // torn
      {R"({"operation":"delete","key":"h","data":"{}","checksum":"0000)", false},
      {R"(["delete","h","{}","0000007b","wal_9_a"])", false},
      {R"("delete")", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto entry = WalEntry::deserialize(c.line);
    // Has to be an ASSERT: it ends the test on a mismatch, so the dereference below is reached
    // only with an entry present. The error text is likewise read only when there is no entry.
    ASSERT_EQ(entry.has_value(), c.ok) << (entry ? "" : entry.error().text);
    if (c.ok) {
      EXPECT_EQ(*entry, full);
    }
  }
}

// Formatting and parsing meet at the edges: two digits are a minimum and not a width, 4294967295
// is the largest 32-bit number, and one more must give nullopt instead of wrapping to 0.
TEST(WalSegmentNameTest, NamesCarryDayAndAtLeastTwoDigits) {
  const std::string prefix = segment_day_prefix(utc(date::year(2025) / 1 / 1));
  EXPECT_EQ(prefix, "wal_20250101_");
  EXPECT_EQ(segment_file_name(prefix, 0), "wal_20250101__00.jsonl");
  EXPECT_EQ(segment_file_name(prefix, 7), "wal_20250101__07.jsonl");
  EXPECT_EQ(segment_file_name(prefix, 100), "wal_20250101__100.jsonl");

  struct Case {
    std::string name;
    std::optional<std::uint32_t> number;
  };
  const std::vector<Case> cases = {
      {"wal_20250101__00.jsonl", 0},
      {"wal_20250101__03.jsonl", 3},
      {"wal_20250101__100.jsonl", 100},
      {"wal_20250101__+4.jsonl", 4},
      {"wal_x.jsonl", std::nullopt},
      {"wal_20250101__.jsonl", std::nullopt},
      {"wal_20250101__4294967295.jsonl", 4294967295u},
      {"wal_20250101__4294967296.jsonl", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segment_number(c.name), c.number);
  }

  // The test for a segment looks at the start and the end of the name alone. "wal_x.jsonl" passes
  // although it has no number, while a ".bak" copy fails on its ending and "xwal_1.jsonl" on its
  // start.
  EXPECT_TRUE(is_segment_file("wal_x.jsonl"));
  EXPECT_TRUE(is_segment_file("wal_20250101__00.jsonl"));
  EXPECT_FALSE(is_segment_file("wal_20250101__00.jsonl.bak"));
  EXPECT_FALSE(is_segment_file("notes.txt"));
  EXPECT_FALSE(is_segment_file("xwal_1.jsonl"));
}

// A plain text sort would put "__100" before "__11" and "__99", and entries would be replayed out
// of order. The day outranks the number, so number 101 of December 31 still precedes number 0 of
// January 1.
TEST(WalSegmentNameTest, SegmentsSortByDayThenSequenceNumber) {
  std::vector<std::string> names = {
      "wal_20250102__00.jsonl", "wal_20250101__100.jsonl", "wal_20250101__11.jsonl",
      "wal_20250101__99.jsonl", "wal_20250101__02.jsonl",  "wal_20241231__101.jsonl",
      "wal_20250101__00.jsonl",
  };
  sort_segments(names);
  EXPECT_THAT(names, ElementsAre("wal_20241231__101.jsonl", "wal_20250101__00.jsonl",
                                 "wal_20250101__02.jsonl", "wal_20250101__11.jsonl",
                                 "wal_20250101__99.jsonl", "wal_20250101__100.jsonl",
                                 "wal_20250102__00.jsonl"));
}

// Three directory levels are missing at the start, so the append has to create the parents as
// well.
TEST_F(WalDirTest, FirstAppendCreatesTodaysFirstSegmentAndTheDirectory) {
  const stdfs::path wal_dir = root_ / "tenants" / "default" / "wal";
  Status appended = run(append_entry(wal_dir, "delete", "h1", R"({"entryHash":"h1"})"));
  ASSERT_TRUE(appended) << appended.error().text;

  const std::string today = "wal_" + timeutil::today_stamp() + "__00.jsonl";
  ASSERT_THAT(names_in(wal_dir), ElementsAre(today));
  const std::string text = read_file(wal_dir / today);
  // Checked on the raw text because lines_of gives the same result with or without the last LF,
  // and the next append depends on the line being closed.
  ASSERT_TRUE(text.ends_with("\n"));
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 1u);
  auto entry = WalEntry::deserialize(lines[0]);
  ASSERT_TRUE(entry) << entry.error().text;
  EXPECT_EQ(entry->operation, "delete");
  EXPECT_EQ(entry->key, "h1");
  EXPECT_EQ(entry->data, R"({"entryHash":"h1"})");
  EXPECT_EQ(entry->checksum, entry_checksum(entry->data));
}

TEST_F(WalDirTest, SegmentsRotateWhenTheyReachTheSizeLimit) {
  const stdfs::path wal_dir = root_ / "wal";
  // With an interval of 0 the size is checked on each append. Otherwise the cached name would be
  // reused and nothing would rotate within the test.
  ScopedEnv check("VELK_WAL_ROTATE_CHECK_MS", "0");
  const std::string data(200, 'x');
  ASSERT_TRUE(run(append_entry(wal_dir, "message", "k0", data)));
  const std::string today = "wal_" + timeutil::today_stamp() + "_";
  // One and a half lines: the second append still fits, the third starts the next segment.
  const std::uintmax_t one_line = stdfs::file_size(wal_dir / (today + "_00.jsonl"));
  ScopedEnv max_bytes("VELK_WAL_MAX_BYTES", std::to_string(one_line + one_line / 2));
  // The size is checked before the write. k1 finds one line, below the limit of one and a half,
  // and joins _00; k2 finds two and opens _01; k3 joins it and k4 opens _02. That gives 2, 2 and 1
  // lines.
  for (int i = 1; i < 5; ++i) {
    ASSERT_TRUE(run(append_entry(wal_dir, "message", "k" + std::to_string(i), data)));
  }
  ASSERT_THAT(names_in(wal_dir),
              ElementsAre(today + "_00.jsonl", today + "_01.jsonl", today + "_02.jsonl"));
  EXPECT_EQ(lines_of(read_file(wal_dir / (today + "_00.jsonl"))).size(), 2u);
  EXPECT_EQ(lines_of(read_file(wal_dir / (today + "_01.jsonl"))).size(), 2u);
  EXPECT_EQ(lines_of(read_file(wal_dir / (today + "_02.jsonl"))).size(), 1u);

  // With a zero limit every check starts a new segment.
  ScopedEnv zero("VELK_WAL_MAX_BYTES", "0");
  // _02 holds a single line and would still have room under the earlier limit, so the step to _03
  // comes from the zero limit.
  auto next = run(resolve_segment_path(wal_dir));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->filename(), today + "_03.jsonl");
}

// Rotation is not exact: between two size checks a segment may grow past the limit. The same
// oversized file is resolved twice, first inside the interval and then with the interval at 0.
TEST_F(WalDirTest, CachedSegmentIsKeptUntilTheNextSizeCheck) {
  const stdfs::path wal_dir = root_ / "wal";
  const auto day = utc(date::year(2025) / 1 / 1);
  ScopedEnv max_bytes("VELK_WAL_MAX_BYTES", "10");
  ScopedEnv check("VELK_WAL_ROTATE_CHECK_MS", "3600000");

  auto first = run(resolve_segment_path(wal_dir, day));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "wal_20250101__00.jsonl");
  // One serialized line is far longer than the limit of 10 bytes, so the segment is due for
  // rotation from here on.
  write_file(*first, line_of("message", "k", "{}"));

  // The counter belongs to the whole process and holds the hits of earlier tests, so just the
  // difference means anything.
  const std::uint64_t hits = perf::registry().hits.load();
  auto second = run(resolve_segment_path(wal_dir, day));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "wal_20250101__00.jsonl") << "past the limit, but not checked";
  EXPECT_EQ(perf::registry().hits.load(), hits + 1);

  ScopedEnv now_check("VELK_WAL_ROTATE_CHECK_MS", "0");
  auto third = run(resolve_segment_path(wal_dir, day));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->filename(), "wal_20250101__01.jsonl");
}

TEST_F(WalDirTest, NewUtcDayStartsAtSegmentZeroDespiteAFreshCache) {
  const stdfs::path wal_dir = root_ / "wal";
  ScopedEnv check("VELK_WAL_ROTATE_CHECK_MS", "3600000");
  using std::chrono::hours;
  using std::chrono::minutes;
  // 23:59 and 00:01, on either side of a day change. The age of a cache entry is measured by the
  // steady clock, which hardly moves between the two calls, so the entry is still fresh and only
  // its day can rule it out.
  const auto before_midnight = utc(date::year(2025) / 1 / 1, hours(23)) + minutes(59);
  const auto after_midnight = utc(date::year(2025) / 1 / 2, hours(0)) + minutes(1);

  stdfs::create_directories(wal_dir);
  // Starting from number 4 shows that the new day counts from 0 again and does not go on to 5.
  write_file(wal_dir / "wal_20250101__04.jsonl", line_of("message", "k", "{}"));
  auto old_day = run(resolve_segment_path(wal_dir, before_midnight));
  ASSERT_TRUE(old_day);
  EXPECT_EQ(old_day->filename(), "wal_20250101__04.jsonl");
  auto new_day = run(resolve_segment_path(wal_dir, after_midnight));
  ASSERT_TRUE(new_day);
  EXPECT_EQ(new_day->filename(), "wal_20250102__00.jsonl");
}

// A restart: the directory already holds segments the cache has never seen.
TEST_F(WalDirTest, RestartContinuesWithTheNewestSegmentByNumber) {
  const auto day = utc(date::year(2025) / 1 / 1);
  ScopedEnv max_bytes("VELK_WAL_MAX_BYTES", "1000");
  const std::string small = line_of("message", "k", "{}");
  // Exactly as long as the limit of 1000 bytes: a segment that reaches the limit counts as full,
  // not just one that exceeds it.
  const std::string full(1000, 'x');
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
    // True in the cases that go on with an existing segment, false where a new name is started, be
    // it in an empty directory or after a full segment.
    bool timed;  // the full resolution is recorded in wal_resolve_full
  };
  const std::vector<Case> cases = {
      {"empty directory", {}, "wal_20250101__00.jsonl", false},
      {"four small segments",
       {{"wal_20250101__00.jsonl", small},
        {"wal_20250101__01.jsonl", small},
        {"wal_20250101__02.jsonl", small},
        {"wal_20250101__03.jsonl", small}},
       "wal_20250101__03.jsonl",
       true},
      {"newest is full",
       {{"wal_20250101__02.jsonl", full}, {"wal_20250101__03.jsonl", full}},
       "wal_20250101__04.jsonl",
       false},
      {"past ninety-nine",
       {{"wal_20250101__11.jsonl", small},
        {"wal_20250101__99.jsonl", small},
        {"wal_20250101__100.jsonl", small}},
       "wal_20250101__100.jsonl",
       true},
      {"past ninety-nine and full",
       {{"wal_20250101__99.jsonl", small}, {"wal_20250101__100.jsonl", full}},
       "wal_20250101__101.jsonl",
       false},
      {"other days and other files ignored",
       {{"wal_20241231__07.jsonl", small},
        {"wal_20250102__05.jsonl", small},
        {"wal_20250101__06.jsonl.bak", small},
        {"wal_20250101__01.jsonl", small}},
       "wal_20250101__01.jsonl",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs its own directory. In a shared one the cache would answer with the previous
    // case's name, and the files on disk would not be looked at.
    const stdfs::path wal_dir = root_ / ("wal" + std::to_string(n++));
    stdfs::create_directories(wal_dir);
    for (const auto& [name, bytes] : c.files) write_file(wal_dir / name, bytes);
    const std::uint64_t timed = perf::registry().wal_resolve_full.count.load();
    const std::uint64_t misses = perf::registry().misses.load();
    auto path = run(resolve_segment_path(wal_dir, day));
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(*path, wal_dir / c.expected);
    EXPECT_EQ(perf::registry().wal_resolve_full.count.load(), timed + (c.timed ? 1 : 0));
    EXPECT_EQ(perf::registry().misses.load(), misses + 1);
    // The choice is cached: the next resolution is a hit on the same name.
    auto again = run(resolve_segment_path(wal_dir, day));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *path);
  }
}

// The files cover the ways a segment can be damaged, next to blank lines, which are not damage.
// Whatever can be read is returned, and a file with one bad line still delivers its good ones.
TEST_F(WalDirTest, ReadEntriesCountsTornAndDamagedLinesWithoutFailing) {
  const stdfs::path wal_dir = root_ / "wal";
  stdfs::create_directories(wal_dir);
  const std::string a = line_of("message", "a", "{}");
  const std::string b = line_of("delete", "b", "{}");
  const std::string c = line_of("restrict", "c", R"({"restricted":true})");
  const std::string d = line_of("unrestrict", "d", R"({"restricted":false})");
  // Torn tail: the last line lost its end and its LF.
  write_file(wal_dir / "wal_20250101__99.jsonl", a + "\n\r\n" + b + c.substr(0, c.size() / 2));
  // Written after __99 although "__100" < "__99" as text.
  write_file(wal_dir / "wal_20250101__100.jsonl", d + "\r\n");
  // Both entries here are well formed, yet neither is returned: one invalid byte drops the whole
  // file. It adds nothing to bad_lines either and shows up in damaged_files alone.
  write_file(wal_dir / "wal_20250101__101.jsonl", a + "\xff" + "\n" + b);  // not UTF-8
  // Bad lines before and after a good one: reading goes on past "garbage" and still finds c. "{}"
  // is valid JSON but lacks the six members, so it counts as bad.
  write_file(wal_dir / "wal_20250101__103.jsonl", "garbage\n" + c + "{}\n");
  write_file(wal_dir / "notes.txt", a);

  for (int pass = 0; pass < 2; ++pass) {  // reading changes nothing
    SCOPED_TRACE(pass);
    auto read = run(read_entries(wal_dir));
    ASSERT_TRUE(read) << read.error().text;
    std::vector<std::string> keys;
    for (const auto& [file, entry] : read->entries) keys.push_back(file + ":" + entry.key);
    EXPECT_THAT(keys, ElementsAre("wal_20250101__99.jsonl:a", "wal_20250101__99.jsonl:b",
                                  "wal_20250101__100.jsonl:d", "wal_20250101__103.jsonl:c"));
    // Two entries from __99, one from __100 and one from __103. The blank lines, with or without
    // CR, count neither as entries nor as bad lines.
    EXPECT_EQ(read->entry_count, 4u);
    EXPECT_EQ(read->bad_lines, 3u);  // the torn tail, "garbage" and "{}"
    EXPECT_THAT(read->clean_files, ElementsAre("wal_20250101__100.jsonl"));
    EXPECT_THAT(read->damaged_files,
                ElementsAre("wal_20250101__99.jsonl", "wal_20250101__101.jsonl",
                            "wal_20250101__103.jsonl"));
  }
}

// The counterpart of counted damage: a log that cannot be reached must not look like an empty one,
// or a caller could go on as if there were nothing to replay.
TEST_F(WalDirTest, ReadEntriesFailsWhenTheDirectoryOrASegmentCannotBeRead) {
  const std::string a = line_of("message", "a", "{}");
  const stdfs::path plain = root_ / "plain";
  write_file(plain, a + "\n");
  const stdfs::path with_dir = root_ / "with_dir";
  stdfs::create_directories(with_dir / "wal_20250101__01.jsonl");
  // This segment is readable and sorts first, but its entry is not handed out: the failure at __01
  // fails the read as a whole.
  write_file(with_dir / "wal_20250101__00.jsonl", a + "\n");
  struct Case {
    const char* name;
    stdfs::path dir;
    std::string error;
  };
  const Case cases[] = {
      {"a file where the directory belongs", plain,
       "list " + plain.string() + ": " + std::strerror(ENOTDIR)},
      {"a directory where a segment belongs", with_dir,
       "read " + (with_dir / "wal_20250101__01.jsonl").string() + ": " + std::strerror(EISDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = run(read_entries(c.dir));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, c.error);
  }
}

// A directory that does not exist is a success with nothing in it, unlike a plain file in its
// place, which is an error.
TEST_F(WalDirTest, ReadEntriesOfAMissingDirectoryIsEmpty) {
  auto read = run(read_entries(root_ / "nothing"));
  ASSERT_TRUE(read);
  EXPECT_THAT(read->entries, IsEmpty());
  EXPECT_EQ(read->entry_count, 0u);
  EXPECT_THAT(read->clean_files, IsEmpty());
  EXPECT_THAT(read->damaged_files, IsEmpty());
}

// Four names match: two of one day, one of another year and "wal_x.jsonl", which has no number.
// The ".bak" copy and the notes must survive.
TEST_F(WalDirTest, ClearSegmentsDeletesEverySegmentAndNothingElse) {
  const stdfs::path wal_dir = root_ / "wal";
  stdfs::create_directories(wal_dir);
  for (const char* name :
       {"wal_20250101__00.jsonl", "wal_20250101__100.jsonl", "wal_20240101__03.jsonl",
        "wal_x.jsonl", "wal_20250101__00.jsonl.bak", "notes.txt"}) {
    write_file(wal_dir / name, "x\n");
  }
  auto cleared = run(clear_segments(wal_dir));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 4u);
  EXPECT_THAT(names_in(wal_dir), ElementsAre("notes.txt", "wal_20250101__00.jsonl.bak"));

  auto missing = run(clear_segments(root_ / "nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
}

// The first append puts the segment's name in the cache, and clearing leaves it there. The second
// append is therefore sent to a file that is gone and has to create it again under the same name.
TEST_F(WalDirTest, AppendAfterClearRecreatesTheCachedSegment) {
  const stdfs::path wal_dir = root_ / "wal";
  ASSERT_TRUE(run(append_entry(wal_dir, "message", "a", "{}")));
  auto cleared = run(clear_segments(wal_dir));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 1u);
  ASSERT_TRUE(run(append_entry(wal_dir, "message", "b", "{}")));
  auto read = run(read_entries(wal_dir));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0].first, "wal_" + timeutil::today_stamp() + "__00.jsonl");
  EXPECT_EQ(read->entries[0].second.key, "b");
}

TEST_F(WalDirTest, AppendIntoAFileWhereTheDirectoryShouldBeFails) {
  const stdfs::path wal_dir = root_ / "wal";
  write_file(wal_dir, "not a directory");
  Status appended = run(append_entry(wal_dir, "message", "a", "{}"));
  ASSERT_FALSE(appended);
  const std::string segment =
      (wal_dir / ("wal_" + timeutil::today_stamp() + "__00.jsonl")).string();
  // The text names the segment, not the directory: the error comes from opening the file for the
  // append, the step at which a plain file as parent is noticed.
  EXPECT_EQ(appended.error().text, "append_file_fsync open " + segment + ": Not a directory");
  // The failed append must leave the file in the directory's place as it was.
  EXPECT_EQ(read_file(wal_dir), "not a directory");
}

TEST_F(WalDirTest, AnEntryAppendedAfterATornTailIsAWholeLineOfItsOwn) {
  const stdfs::path wal_dir = root_ / "wal";
  stdfs::create_directories(wal_dir);
  const std::string today = "wal_" + timeutil::today_stamp() + "__00.jsonl";
  const std::string whole = line_of("message", "a", "{}");
  // What a crash or a full disk left: the end of a line and its LF are missing.
  write_file(wal_dir / today, whole + whole.substr(0, whole.size() / 2));

  // The append has to close the torn line with an LF of its own first. Without it, the fragment
  // and the new entry would form one unreadable line, and an entry reported as written would be
  // lost on replay.
  ASSERT_TRUE(run(append_entry(wal_dir, "session_start", "s1", R"({"id":"s1"})")));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto read = run(read_entries(wal_dir));
    ASSERT_TRUE(read) << read.error().text;
    std::vector<std::string> keys;
    for (const auto& [file, entry] : read->entries) {
      keys.push_back(entry.operation + ":" + entry.key);
    }
    EXPECT_THAT(keys, ElementsAre("message:a", "session_start:s1"));
    EXPECT_EQ(read->bad_lines, 1u) << "the fragment alone";
  }
}

TEST_F(WalDirTest, EverySingleEntryIsSyncedUnderTheGroupCommitSetting) {
  const stdfs::path wal_dir = root_ / "wal";
  // The recorded paths are compared as text, and the temporary directory may lie behind a symbolic
  // link, so the expected path is resolved first.
  const std::string segment = stdfs::weakly_canonical(root_).string() + "/wal/wal_" +
                              timeutil::today_stamp() + "__00.jsonl";
  {
    SCOPED_TRACE("off");
    ScopedEnv off("VELK_GROUPCOMMIT_FSYNC", "0");
    fs::testing::SyncRecorder synced;
    ASSERT_TRUE(run(append_entry(wal_dir, "session_start", "s0", "{}")));
    EXPECT_THAT(synced.paths(), IsEmpty());
  }
  // Removing the directory makes the next append create both directory and segment again, which is
  // what brings the directory syncs into play. The cache still holds the name, so the segment is
  // again __00.
  stdfs::remove_all(wal_dir);
  {
    SCOPED_TRACE("on");
    ScopedEnv on("VELK_GROUPCOMMIT_FSYNC", "1");
    fs::testing::SyncRecorder synced;
    ASSERT_TRUE(run(append_entry(wal_dir, "session_start", "s1", "{}")));
    ASSERT_TRUE(run(append_entry(wal_dir, "delete", "h1", "{}")));
    // The new segment's directory entry too, and the directory's own in its parent.
    const std::string root = stdfs::weakly_canonical(root_).string();
    // In order: the parent, for the new "wal" directory; the segment's content; then "wal" itself,
    // for the new file name. The second append finds both in place and syncs the segment alone.
    EXPECT_THAT(synced.paths(), ElementsAre(root, segment, root + "/wal", segment));
  }
}

}  // namespace
}  // namespace velk::wal
