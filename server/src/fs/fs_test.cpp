/*
 * Checks the file layer by running its operations on real files in a temporary directory and
 * comparing bytes, directory entries, permission bits and exact error text. A test usually builds
 * its files with put_file, drives one coroutine to its end through run, and then reads the result
 * back with read_file or names_in. Disk failures come from a table of system calls that a test
 * installs for one scope; the replacements are plain function pointers, so they take their
 * settings from globals that must be set before the operation starts. Appends in this process also
 * share one semaphore and two gauges, and tests that append often end by expecting both gauges
 * back at zero.
 */
#include "fs/fs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing.hpp"
#include "fs/staged_write.hpp"
#include "fs/testing.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "rt/testing.hpp"

namespace velk::fs {
namespace {

using boost::asio::awaitable;
namespace perf = velk::perf;
using test_support::ScopedEnv;
using testing::ScopedSystemCalls;
using testing::SyncRecorder;

// The append bound is built once per process, at the first append: every test here runs with a
// single permit.
const bool kSingleAppendPermit = [] {
  ::setenv("VELK_WAL_MAX_CONCURRENT_APPENDS", "1", 1);
  // The value only gives the constant something to hold. What matters is that the lambda runs
  // during static initialization, before main starts a test, and that the last argument of setenv
  // overwrites a setting inherited from the environment.
  return true;
}();

// Runs one operation to completion on a fresh multi-threaded runtime.
using rt::testing::run;

// Binary mode keeps each byte as it is on disk. A file that cannot be opened yields an empty
// string, so a test that must tell an absent file from an empty one has to ask stdfs::exists as
// well.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncation lets table tests reuse one path from case to case without leftovers. The stream is
// flushed and closed when it goes out of scope, so the bytes are visible to whatever the test
// calls next.
void put_file(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A directory is listed in no fixed order; the sorted set makes the comparison independent of it.
// Only direct entries are collected, so files in subdirectories do not show up.
std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Success becomes a marker text, so one string comparison covers both outcomes and a mismatch
// prints the actual error instead of just "false".
std::string error_of(const Status& status) { return status ? "<success>" : status.error().text; }

// GoogleTest builds a new fixture for each test, so tests do not see each other's files. The order
// of the members matters: dir_ is initialized from temp_, which therefore has to be declared
// first.
class FsTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_;
  stdfs::path dir_ = temp_.path();
};

// ---- Temporary names ----

TEST(TempNameTest, SuffixBytesFollowTheMmixGenerator) {
  struct Case {
    std::uint64_t seed;
    const char* hex;
  };
  // Fixed expected values pin the generator down, including both ends of the seed range. Each
  // suffix is six bytes, which gives the twelve hex digits that later tests count in temporary
  // names.
  const Case cases[] = {
      {0, "bf0811746d9b"},
      {1, "d659cce65af3"},
      {1700000000123456789ULL, "94eff9cf4c34"},
      {UINT64_MAX, "a8b755028043"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(encode_hex_lower(temp_suffix_bytes_from_seed(c.seed)), c.hex);
  }
  // The first two bytes need a leading zero: 0x00 must give "00" and 0x0f must give "0f". Without
  // padding the text would come out shorter and names would differ in length.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(encode_hex_lower(bytes), "000fa5ff");
}

TEST(TempNameTest, CallsWithinOneClockTickStillGetDistinctSuffixes) {
  std::set<std::string> seen;
  // A loop this tight makes many calls before the clock moves on. The set drops duplicates, so a
  // single repeated suffix would leave fewer than 10000 entries.
  for (int i = 0; i < 10000; ++i) seen.insert(encode_hex_lower(temp_suffix_bytes()));
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(TempNameTest, TemporaryPathReplacesTheExtensionOfTheFileName) {
  struct Case {
    const char* target;
    const char* temp;
  };
  // Only the last extension gives way to the suffix: archive.tar.gz keeps ".tar" and loses ".gz".
  // A leading dot does not start an extension, so .hidden keeps its whole name, and a dot in a
  // directory such as a.b is left alone.
  const Case cases[] = {
      {"state.json", "state.X.tmp"},
      {"messages.jsonl", "messages.X.tmp"},
      {"archive.tar.gz", "archive.tar.X.tmp"},
      {"notes", "notes.X.tmp"},
      {".hidden", ".hidden.X.tmp"},
      {"tenants/default/state.json", "tenants/default/state.X.tmp"},
      {"/data/tenants/a.b/agents.json", "/data/tenants/a.b/agents.X.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(temp_path_for(c.target, "X").string(), c.temp);
  }
}

TEST(TempNameTest, TemporaryFilesOfATargetAreRecognisedByName) {
  struct Case {
    const char* entry;
    const char* target;
    bool temp;
  };
  // A match needs the target's stem or its full name, then a dot, and must end in ".tmp". Hence
  // state.tmp does not belong to state.json, as nothing stands between stem and ending, while
  // notes.tmp does belong to notes, whose full name has no extension. The dot after the stem keeps
  // states.x.tmp out.
  const Case cases[] = {
      {"state.0123456789ab.tmp", "state.json", true},
      {"state.json.tmp", "state.json", true},
      {"state.json.0123456789ab.tmp", "state.json", true},
      {"state.x.tmp", "state.json", true},
      {"state.tmp", "state.json", false},
      {"state.json", "state.json", false},
      {"other.tmp", "state.json", false},
      {"state.0123456789ab.tmp.bak", "state.json", false},
      {"states.x.tmp", "state.json", false},
      {"agents.json.tmp", "agents.json", true},
      {"notes.x.tmp", "notes", true},
      {"notes.tmp", "notes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.entry << " of " << c.target);
    EXPECT_EQ(is_temp_file_of(c.entry, c.target), c.temp);
  }
}

// ---- ensure_dir ----

TEST_F(FsTest, EnsureDirCreatesMissingParentsAndAcceptsAnyExistingPath) {
  stdfs::create_directory(dir_ / "a");
  EXPECT_TRUE(run(ensure_dir(dir_ / "a" / "b" / "c")));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "a" / "b" / "c"));

  // Success does not prove that the path is a directory: an existing regular file is accepted and
  // stays a regular file. A caller notices only when it later uses something below that path.
  put_file(dir_ / "plain", "x");
  EXPECT_TRUE(run(ensure_dir(dir_ / "plain")));
  EXPECT_TRUE(stdfs::is_regular_file(dir_ / "plain"));
}

TEST_F(FsTest, FailuresCarryTheStepAndTheSystemMessage) {
  put_file(dir_ / "file", "x");
  stdfs::create_directory(dir_ / "sub");
  const stdfs::path under_file = dir_ / "file" / "x";
  const stdfs::path missing_dir = dir_ / "missing" / "x";

  struct Case {
    const char* name;
    Status status;
    std::string text;
  };
  // The operations run while this array is being initialized, in the order written, and the loop
  // below only compares the stored results. A new row must therefore not depend on anything done
  // inside the loop.
  const Case cases[] = {
      {"ensure_dir under a file", run(ensure_dir(under_file)),
       "ensure_dir " + under_file.string() + ": Not a directory"},
      {"write over a directory", run(write_file_fsync(dir_ / "sub", "x", false)),
       "write_file_fsync open " + (dir_ / "sub").string() + ": Is a directory"},
      {"write under a file", run(write_file_fsync(under_file, "x", true)),
       "write_file_fsync open " + under_file.string() + ": Not a directory"},
      {"append in a missing directory", run(append_file_fsync(missing_dir, "x", false)),
       "append_file_fsync open " + missing_dir.string() + ": No such file or directory"},
      {"append under a file", run(append_file_fsync(under_file, "x", true)),
       "append_file_fsync open " + under_file.string() + ": Not a directory"},
      {"append to a directory", run(append_file_fsync(dir_ / "sub", "x", false)),
       "append_file_fsync open " + (dir_ / "sub").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.status), c.text);
  }
  // An append creates a missing file but not a missing parent directory; callers have to run
  // ensure_dir first.
  EXPECT_FALSE(stdfs::exists(dir_ / "missing"));
  // Failed appends restore the gauges as well.
  EXPECT_EQ(perf::registry().wal_spawn_pending.load(), 0u);
  EXPECT_EQ(perf::registry().wal_inflight_open.load(), 0u);
}

// ---- append_files_fsync ----

// Three appends, the middle one into a directory: the third is made unless the middle one says
// a failure stops the rest.
TEST_F(FsTest, AppendsInOneTripStopAfterAFailureOnlyWhereItSaysSo) {
  stdfs::create_directories(dir_ / "blocked");
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stops" : "goes on");
    // Each round gets its own file names. With shared names the file written in the round that
    // goes on would still exist in the round that stops, and the check that the last append was
    // skipped would fail.
    const stdfs::path first = dir_ / (stop ? "a1" : "a0");
    const stdfs::path last = dir_ / (stop ? "c1" : "c0");
    std::vector<FileAppend> appends;
    // This append carries the stopping flag in both rounds, yet the next one is still attempted.
    // The flag has an effect only when the append that carries it fails.
    appends.push_back(FileAppend{first, "a\n", false, true});
    appends.push_back(FileAppend{dir_ / "blocked", "b\n", true, stop});
    appends.push_back(FileAppend{last, "c\n", false, false});
    const std::vector<Status> results = run(append_files_fsync(std::move(appends)));
    // A skipped append leaves no result at all, while the failure that caused the stop is
    // reported. With stop set the list holds the success and the failure, two entries; otherwise
    // it holds three. Callers must not index results by the number of appends they passed in.
    ASSERT_EQ(results.size(), stop ? 2u : 3u);
    EXPECT_TRUE(results[0]);
    EXPECT_EQ(error_of(results[1]),
              "append_file_fsync open " + (dir_ / "blocked").string() + ": Is a directory");
    EXPECT_EQ(read_file(first), "a\n");
    EXPECT_EQ(stdfs::exists(last), !stop);
    if (!stop) {
      EXPECT_EQ(read_file(last), "c\n");
    }
  }
  EXPECT_EQ(perf::registry().wal_spawn_pending.load(), 0u);
  EXPECT_EQ(perf::registry().wal_inflight_open.load(), 0u);
}

// ---- append_files_sync_together ----

// Path of an open descriptor, as the injected calls see it.
std::string fd_path(int fd) {
  // readlink adds no terminating zero and returns the number of bytes it wrote, so the string is
  // cut to that length. A failure returns -1, which becomes an empty path.
  std::string path(4096, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return path;
}

// A sync that waits (up to 3 s) until another sync of a regular file has begun too, and
// remembers the most that were in progress at once: syncs made one after another never get past
// one.
std::atomic<int> syncs_now{0};
std::atomic<int> syncs_most{0};
int sync_meeting_another(int fd) {
  struct stat info {};
  // Creating a file may sync its directory too. Those calls go straight through uncounted, because
  // a directory sync overlapping a file sync would otherwise pass for two overlapping appends.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return ::fsync(fd);
  const int now = syncs_now.fetch_add(1) + 1;
  int most = syncs_most.load();
  // Raises the maximum without losing a higher value stored by another thread. A failed exchange
  // reloads most, so the loop ends either after storing now or on seeing that the stored maximum
  // is already as large.
  while (now > most && !syncs_most.compare_exchange_weak(most, now)) {
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The wait looks at the maximum, not at the current count, so both calls get out even when one
  // finishes before the other looks again. With overlapping syncs the first sets 1 and waits, the
  // second sets 2, and both leave. With serial syncs the first runs into the deadline and the
  // maximum stays 1, so the test fails instead of hanging.
  while (syncs_most.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const int result = ::fsync(fd);
  syncs_now.fetch_sub(1);
  return result;
}

// The path whose sync fails with EIO in AFailedSyncOfTheFirstAppendTakesTheLaterOnesBackOut.
std::string failing_sync_path;
int sync_failing_for_one_path(int fd) {
  // The comparison is against the path the kernel reports for the descriptor, so failing_sync_path
  // has to be absolute and free of symbolic links. Other files and directories get a real sync.
  if (fd_path(fd) == failing_sync_path) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

// append_files_sync_together of `appends`, each synced, the first one deciding the others, with
// `sync` in place of fsync(2).
std::vector<Status> appends_synced_through(int (*sync)(int),
                                           std::vector<std::pair<stdfs::path, std::string>> files) {
  detail::SystemCalls calls = detail::real_system_calls();
  calls.fsync = sync;
  // The replacement stays installed until the return expression has been evaluated. As run
  // finishes the whole operation there, no sync of these appends can reach the table after it has
  // been put back.
  ScopedSystemCalls installed(calls);
  std::vector<FileAppend> appends;
  for (auto& [path, bytes] : files) {
    // The list is still empty only while the first element is being built, so just that one gets
    // the deciding flag: three files yield true, false, false.
    appends.push_back(FileAppend{path, std::move(bytes), true, appends.empty()});
  }
  return run(append_files_sync_together(std::move(appends)));
}

TEST_F(FsTest, AppendsSyncedTogetherAreAllWrittenBeforeTheirSyncsWhichOverlap) {
  const stdfs::path log = dir_ / "wal_20240101__00.jsonl";
  const stdfs::path lines = dir_ / "twig_000000.jsonl";
  put_file(lines, "{\"a\":1}\n{\"to");
  // Both counters are globals and keep their values when tests are repeated in one process. A
  // maximum of 2 left from an earlier run would let the syncs skip their wait and the check below
  // pass without any overlap.
  syncs_now = 0;
  syncs_most = 0;
  const std::vector<Status> results =
      appends_synced_through(&sync_meeting_another, {{log, "{\"w\":1}\n"}, {lines, "{\"b\":2}\n"}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(syncs_most.load(), 2);
  EXPECT_EQ(read_file(log), "{\"w\":1}\n");
  // Each append is made as a single one is: after a torn line, on a line of its own.
  EXPECT_EQ(read_file(lines), "{\"a\":1}\n{\"to\n{\"b\":2}\n");
  EXPECT_EQ(perf::registry().wal_spawn_pending.load(), 0u);
  EXPECT_EQ(perf::registry().wal_inflight_open.load(), 0u);
}

// The first append decides the others: when it fails, what they wrote is taken back and their
// results are left out; when one of the others fails, the rest stand.
TEST_F(FsTest, AFailedSyncOfTheFirstAppendTakesTheLaterOnesBackOut) {
  struct Case {
    const char* name;
    const char* failing;  // the file whose sync fails
    std::size_t results;
    bool log_kept, first_lines_kept, second_lines_kept;
  };
  // When the log's sync fails, all three files return to their old line and only the log's failure
  // is reported, hence one result. When the sync of "one" fails, only that file is cut back; the
  // log and "two" keep their new lines and all three results are present.
  const Case cases[] = {
      {"the first fails", "log", 1, false, false, false},
      {"a later one fails", "one", 3, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path log = dir_ / "log";
    const stdfs::path one = dir_ / "one";
    const stdfs::path two = dir_ / "two";
    // Both cases work on the same three paths, so each starts by resetting them to a single old
    // line. The files also exist beforehand, which makes a cut back to that line distinguishable
    // from removing the file.
    for (const stdfs::path& path : {log, one, two}) put_file(path, "{\"old\":0}\n");
    failing_sync_path = (dir_ / c.failing).string();
    const std::vector<Status> results =
        appends_synced_through(&sync_failing_for_one_path,
                               {{log, "{\"w\":1}\n"}, {one, "{\"b\":2}\n"}, {two, "{\"c\":3}\n"}});
    ASSERT_EQ(results.size(), c.results);
    if (c.results == 1) {
      EXPECT_EQ(error_of(results[0]), "append_file_fsync sync: Input/output error");
    } else {
      EXPECT_TRUE(results[0]);
      EXPECT_EQ(error_of(results[1]), "append_file_fsync sync: Input/output error");
      EXPECT_TRUE(results[2]);
    }
    EXPECT_EQ(read_file(log), c.log_kept ? "{\"old\":0}\n{\"w\":1}\n" : "{\"old\":0}\n");
    EXPECT_EQ(read_file(one), c.first_lines_kept ? "{\"old\":0}\n{\"b\":2}\n" : "{\"old\":0}\n");
    EXPECT_EQ(read_file(two), c.second_lines_kept ? "{\"old\":0}\n{\"c\":3}\n" : "{\"old\":0}\n");
  }
}

// Follow-ups go behind the appends in the same call only when every one of those stood, any
// failing one included, not just the first: a file that must never hold more than what was made
// durable stays as it was.
TEST_F(FsTest, FollowUpsAreMadeOnlyWhenEveryAppendBeforeThemStood) {
  struct Case {
    const char* name;
    const char* failing;  // the file whose sync fails, or "" for none
    bool follow_up_made;
  };
  const Case cases[] = {
      {"every append stands", "", true},
      {"the first fails", "log", false},
      {"a later one fails", "one", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path log = dir_ / "log";
    const stdfs::path one = dir_ / "one";
    const stdfs::path side = dir_ / "side";
    for (const stdfs::path& path : {log, one}) put_file(path, "{\"old\":0}\n");
    // The side file begins with a torn line so that even a partial follow-up would show. If it is
    // made, a line feed is put before the new line; if it is skipped, not even that line feed may
    // be added.
    put_file(side, "{\"torn");
    failing_sync_path = std::string(c.failing).empty() ? "" : (dir_ / c.failing).string();
    detail::SystemCalls calls = detail::real_system_calls();
    calls.fsync = &sync_failing_for_one_path;
    ScopedSystemCalls installed(calls);
    std::vector<FileAppend> appends;
    appends.push_back(FileAppend{log, "{\"w\":1}\n", true, true});
    appends.push_back(FileAppend{one, "{\"b\":2}\n", true, false});
    std::vector<FileAppend> follow_ups;
    follow_ups.push_back(FileAppend{side, "{\"s\":1}\n", false, false});
    const AppendsWithFollowUps made =
        run(append_files_sync_together(std::move(appends), std::move(follow_ups)));
    // Follow-ups that were not attempted are reported as an empty list, not as failures. A caller
    // has to check the size before it reads a result, as the guard below does.
    EXPECT_EQ(made.follow_ups.size(), c.follow_up_made ? 1u : 0u);
    if (c.follow_up_made && !made.follow_ups.empty()) {
      EXPECT_TRUE(made.follow_ups[0]);
    }
    EXPECT_EQ(read_file(side), c.follow_up_made ? "{\"torn\n{\"s\":1}\n" : "{\"torn");
    EXPECT_EQ(perf::registry().wal_inflight_open.load(), 0u);
  }
}

// ---- write_file_fsync ----

TEST_F(FsTest, WriteFileLeavesExactlyTheNewBytes) {
  const stdfs::path path = dir_ / "full-index.json";
  // The first round writes 5 bytes over this much longer text, so a write that did not truncate
  // would leave its tail behind. The second round then goes from "short" to "synced", this time
  // with a sync.
  put_file(path, "a much longer old content that must not survive");
  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync);
    ASSERT_TRUE(run(write_file_fsync(path, sync ? "synced" : "short", sync)));
    EXPECT_EQ(read_file(path), sync ? "synced" : "short");
  }
}

TEST_F(FsTest, AReadIntoAUsedBufferHoldsExactlyTheFileWhateverTheBufferHeldBefore) {
  const std::string longer(10000, 'x');
  put_file(dir_ / "long", longer);
  put_file(dir_ / "short", "two\nlines\n");
  put_file(dir_ / "empty", "");
  stdfs::create_directory(dir_ / "sub");
  std::string bytes;
  // Each read starts from the leftovers of the one before: the long file's room and bytes.
  struct Case {
    const char* name;
    std::string expected_bytes;
    Result<bool> expected;
  };
  // The long file is read before each other case, so the buffer always enters with 10000 bytes.
  // Three outcomes are told apart: true for a file that was read, even an empty one; false for an
  // absent file, which is no error; and an error for a directory. The last two must also leave the
  // buffer empty, not holding the previous file.
  const Case cases[] = {
      {"long", longer, true}, {"short", "two\nlines\n", true},
      {"long", longer, true}, {"empty", "", true},
      {"long", longer, true}, {"absent", "", false},
      {"long", longer, true}, {"sub", "", fail("Is a directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bool> read = read_file_into(dir_ / c.name, bytes);
    // Whether there is a value is settled first and fatally, because the lines below read either
    // the value or the error of both results, and reading the one that is not there is not
    // allowed.
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (read) {
      EXPECT_EQ(*read, *c.expected);
    } else {
      EXPECT_EQ(read.error().text, c.expected.error().text);
    }
    EXPECT_EQ(bytes, c.expected_bytes);
  }
}

TEST_F(FsTest, PrivateFilesAreReadableByTheOwnerOnly) {
  const stdfs::path written = dir_ / "written.json";
  // This file exists with wider permissions before the write, while agents.json does not exist
  // yet. The private mode thus has to tighten an existing file as well as apply to a new one.
  put_file(written, "old");
  ::chmod(written.c_str(), 0644);
  ASSERT_TRUE(run(write_file_fsync(written, "{}", false, FileMode::kPrivate)));
  ASSERT_TRUE(run(atomic_write_json(dir_ / "agents.json", "{}", FileMode::kPrivate)));

  for (const stdfs::path& path : {written, dir_ / "agents.json"}) {
    SCOPED_TRACE(path.string());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving 0600: read and write
    // for the owner and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

// ---- append_file_fsync ----

TEST_F(FsTest, AppendCreatesTheFileAndAddsAtTheEnd) {
  const stdfs::path path = dir_ / "wal_20240101__00.jsonl";
  ASSERT_TRUE(run(append_file_fsync(path, "{\"a\":1}\n", false)));
  ASSERT_TRUE(run(append_file_fsync(path, "{\"b\":2}\n", true)));
  EXPECT_EQ(read_file(path), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(perf::registry().wal_spawn_pending.load(), 0u);
  EXPECT_EQ(perf::registry().wal_inflight_open.load(), 0u);
}

// The outcome is written by a coroutine on a runtime thread and read elsewhere. The status is
// stored before done is set, and the atomic flag makes it visible to a thread that has seen done
// as true, so nobody may read the status earlier. The object must outlive the spawned coroutine,
// which holds a plain pointer to it.
struct AppendOutcome {
  std::optional<Status> status;
  std::atomic<bool> done{false};
};

// Path and bytes are taken by value so that they live in the coroutine's own frame. The coroutine
// is spawned and may run after the spawning expression has ended, when references to its
// temporaries would dangle.
awaitable<void> append_and_note(stdfs::path path, std::string bytes, AppendOutcome* out) {
  Status status = co_await append_file_fsync(std::move(path), std::move(bytes), false);
  out->status = std::move(status);
  out->done = true;
}

// Holds what the coroutine saw while both appends were under way, and the bytes that came out of
// each FIFO. The test asserts on it after the runtime has stopped.
struct BoundObservation {
  std::uint64_t inflight = 0;
  std::size_t queued = 0;
  std::string first_read;
  std::string second_read;
};

std::string drain(int fd) {
  std::string out;
  char buffer[256];
  // The loop ends on 0, when no writer has the FIFO open, and on -1, which a non-blocking reader
  // gets when a writer remains but no data is waiting. It does not wait for more, so it is called
  // only after the append has reported that it is done.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

// Each append targets a FIFO, whose open blocks until a reader appears, so the first append
// holds its permit for as long as the test wants.
awaitable<void> appends_to_blocking_fifos(stdfs::path first, stdfs::path second, AppendOutcome* a,
                                          AppendOutcome* b, BoundObservation* seen) {
  auto executor = co_await boost::asio::this_coro::executor;
  perf::PerfRegistry* metrics = &perf::registry();
  rt::AsyncSemaphore* bound = &wal_append_semaphore();

  rt::spawn(executor, append_and_note(first, "first\n", a));
  // The second append is spawned only after the first has been counted as in flight. Without this
  // wait either one could take the permit, and the test would not know which FIFO to open first.
  co_await rt::testing::wait_until([metrics] { return metrics->wal_inflight_open.load() == 1; });
  rt::spawn(executor, append_and_note(second, "second\n", b));
  co_await rt::testing::wait_until([metrics] { return metrics->wal_spawn_pending.load() == 2; });
  // The second condition keeps a broken bound from hanging the test. If both appends got through,
  // nobody would queue and waiting() would never reach 1; the wait then ends on an in-flight count
  // of 2, and the assertions on the snapshot fail.
  co_await rt::testing::wait_until(
      [metrics, bound] { return bound->waiting() == 1 || metrics->wal_inflight_open.load() == 2; });
  seen->inflight = metrics->wal_inflight_open.load();
  seen->queued = bound->waiting();

  // A non-blocking open for reading succeeds at once on a FIFO and releases the writer blocked in
  // its own open. The reader stays open until the append is done, because writing to a FIFO
  // without a reader raises SIGPIPE or fails with EPIPE.
  const int first_reader = ::open(first.c_str(), O_RDONLY | O_NONBLOCK);
  co_await rt::testing::wait_until([a] { return a->done.load(); });
  seen->first_read = drain(first_reader);
  ::close(first_reader);

  // By now the first append has finished and its permit can pass to the second. It makes no
  // difference whether the second append has reached its open yet: it meets this reader either
  // way.
  const int second_reader = ::open(second.c_str(), O_RDONLY | O_NONBLOCK);
  co_await rt::testing::wait_until([b] { return b->done.load(); });
  seen->second_read = drain(second_reader);
  ::close(second_reader);
}

TEST_F(FsTest, WithOnePermitASecondAppendDoesNotOpenWhileTheFirstHoldsItsFile) {
  const stdfs::path first = dir_ / "first.fifo";
  const stdfs::path second = dir_ / "second.fifo";
  ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(second.c_str(), 0600), 0);
  AppendOutcome a;
  AppendOutcome b;
  BoundObservation seen;
  {
    // The outcomes and the observation are declared outside this scope, so they outlive the
    // runtime and its coroutines. Reading them after the scope needs no further synchronization.
    rt::Runtime runtime(2, 4);
    runtime.run(appends_to_blocking_fifos(first, second, &a, &b, &seen));
  }

  EXPECT_EQ(seen.inflight, 1u);
  EXPECT_EQ(seen.queued, 1u);
  EXPECT_EQ(seen.first_read, "first\n");
  EXPECT_EQ(seen.second_read, "second\n");
  ASSERT_TRUE(a.status.has_value() && b.status.has_value());
  EXPECT_EQ(error_of(*a.status), "<success>");
  EXPECT_EQ(error_of(*b.status), "<success>");
  EXPECT_EQ(perf::registry().wal_spawn_pending.load(), 0u);
  EXPECT_EQ(perf::registry().wal_inflight_open.load(), 0u);

  // The variable was read when the bound was built; a later change is not seen.
  ::setenv("VELK_WAL_MAX_CONCURRENT_APPENDS", "8", 1);
  EXPECT_EQ(wal_append_semaphore().available(), 1u);
  ::setenv("VELK_WAL_MAX_CONCURRENT_APPENDS", "1", 1);
}

// ---- appends that fail part-way ----

// Writes that get through before the disk is full; each writes half of what it is given.
std::atomic<int> writes_before_full{0};

ssize_t half_writes_then_full(int fd, const void* data, std::size_t size) {
  // fetch_sub returns the value before the decrement, so a budget of 2 lets exactly two calls
  // through, and each later call finds zero or less and fails. For a 16-byte batch written on from
  // where it stopped, 8 bytes go out, then 4 of the remaining 8, and the third call reports ENOSPC
  // with 12 bytes in the file.
  if (writes_before_full.fetch_sub(1) <= 0) {
    errno = ENOSPC;
    return -1;
  }
  // Half of one byte would be zero, and a write of zero bytes makes no progress, so a single byte
  // is passed on whole.
  return ::write(fd, data, size > 1 ? size / 2 : size);
}

int failing_sync(int) {
  errno = EIO;
  return -1;
}

// Takes away the means of undoing a partial append, so the bytes written before the failure stay
// at the end of the file.
int failing_cut(int, off_t) {
  errno = EIO;
  return -1;
}

detail::SystemCalls full_disk_after(int writes) {
  // The budget is one global, not part of the returned table. A second call resets it for tables
  // handed out earlier too, so the table should be used before another one is made.
  writes_before_full = writes;
  detail::SystemCalls calls = detail::real_system_calls();
  calls.write = &half_writes_then_full;
  return calls;
}

TEST_F(FsTest, AFailedAppendCutsTheFileBackToWhereItBegan) {
  const std::string before = "{\"a\":1}\n";
  const std::string batch = "{\"b\":2}\n{\"c\":3}\n";
  struct Case {
    const char* name;
    int writes_before_full;  // -1: the disk does not fill
    bool failing_sync;
    std::string text;
  };
  // The rows fail at different depths: after 12 of the 16 bytes, before the first byte, and after
  // the whole batch has been written but not synced. In each of them the file must end at the 8
  // bytes it had before, so a caller may repeat the batch without duplicating a line.
  const Case cases[] = {
      {"short write, then a full disk", 2, false,
       "append_file_fsync write: No space left on device"},
      {"full disk at the first write", 0, false,
       "append_file_fsync write: No space left on device"},
      {"failing sync", -1, true, "append_file_fsync sync: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path path = dir_ / "wal_20240101__00.jsonl";
    put_file(path, before);
    {
      detail::SystemCalls calls = c.writes_before_full >= 0 ? full_disk_after(c.writes_before_full)
                                                            : detail::real_system_calls();
      if (c.failing_sync) calls.fsync = &failing_sync;
      // The inner scope ends before the next append, which therefore runs on the real system
      // calls. That append shows that a failure leaves the file usable: its line follows the old
      // one directly, with no fragment or blank line between them.
      ScopedSystemCalls installed(calls);
      EXPECT_EQ(error_of(run(append_file_fsync(path, batch, true))), c.text);
    }
    EXPECT_EQ(read_file(path), before);
    ASSERT_TRUE(run(append_file_fsync(path, "{\"d\":4}\n", false)));
    EXPECT_EQ(read_file(path), before + "{\"d\":4}\n");
  }
  EXPECT_EQ(perf::registry().wal_spawn_pending.load(), 0u);
  EXPECT_EQ(perf::registry().wal_inflight_open.load(), 0u);
}

TEST_F(FsTest, AnAppendNeverStartsAfterAFragmentWithoutItsLineFeed) {
  // A fragment that a failed cut left behind, and ones that a crash left on disk.
  const stdfs::path cut_failed = dir_ / "cut_failed.jsonl";
  put_file(cut_failed, "{\"a\":1}\n");
  {
    // One write gets through and carries 4 of the 8 bytes, the fragment {"b" without a line feed.
    // The cut then fails too, yet the reported error is still the one from the write.
    detail::SystemCalls calls = full_disk_after(1);
    calls.ftruncate = &failing_cut;
    ScopedSystemCalls installed(calls);
    EXPECT_EQ(error_of(run(append_file_fsync(cut_failed, "{\"b\":2}\n", false))),
              "append_file_fsync write: No space left on device");
  }
  // A fatal check, as the first case below starts from exactly these bytes and would mean nothing
  // with others.
  ASSERT_EQ(read_file(cut_failed), "{\"a\":1}\n{\"b\"");

  struct Case {
    const char* name;
    stdfs::path path;
    std::string before;  // "" for the file of the failed cut, already in place
    std::string after;
  };
  // The missing line feed is supplied by the next append, whatever left the fragment there. The
  // fragment is not removed, so a reader meets it as a broken line of its own, but it cannot spoil
  // the new one: "{" becomes "{", a line feed and the whole record. A file that already ends in a
  // line feed gets no extra one, so no blank lines appear.
  const Case cases[] = {
      {"fragment of a failed cut", cut_failed, "", "{\"a\":1}\n{\"b\"\n{\"d\":4}\n"},
      {"torn last line", dir_ / "torn.jsonl", "{\"a\":1}\n{\"to", "{\"a\":1}\n{\"to\n{\"d\":4}\n"},
      {"fragment only", dir_ / "fragment.jsonl", "{", "{\n{\"d\":4}\n"},
      {"whole lines", dir_ / "whole.jsonl", "{\"a\":1}\n", "{\"a\":1}\n{\"d\":4}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.before.empty()) put_file(c.path, c.before);
    ASSERT_TRUE(run(append_file_fsync(c.path, "{\"d\":4}\n", false)));
    EXPECT_EQ(read_file(c.path), c.after);
  }
}

// ---- what gets synced ----

std::string real_path(const stdfs::path& path) { return stdfs::weakly_canonical(path).string(); }

// Keeps an unset variable apart from one set to "0". Both turn syncing off in the table below, but
// they are different inputs and both are tested.
std::optional<std::string> value_or_unset(const char* value) {
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(FsSyncPolicyTest, TheTwoVariablesDecideEveryWriteAndNothingIsSyncedWhenBothAreOff) {
  struct Case {
    const char* name;
    const char* groupcommit;
    const char* strict;
    bool log;
    bool replacement;
    bool handover;
  };
  // The log follows the group commit variable alone and a replacement follows the strict one
  // alone, while a handover or a directory is synced as soon as either is on. The answers change
  // from row to row within one process, so these variables are read afresh, unlike the append
  // bound, which keeps its first value.
  const Case cases[] = {
      {"both unset", nullptr, nullptr, false, false, false},
      {"group commit", "1", nullptr, true, false, true},
      {"strict", nullptr, "1", false, true, true},
      {"both", "1", "1", true, true, true},
      {"both off", "0", "0", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv groupcommit("VELK_GROUPCOMMIT_FSYNC", value_or_unset(c.groupcommit));
    ScopedEnv strict("VELK_STRICT_FSYNC", value_or_unset(c.strict));
    EXPECT_EQ(should_sync(Durability::kLog), c.log);
    EXPECT_EQ(should_sync(Durability::kReplacement), c.replacement);
    EXPECT_EQ(should_sync(Durability::kLogHandover), c.handover);
    EXPECT_EQ(should_sync(Durability::kDirectory), c.handover);
    EXPECT_FALSE(should_sync(Durability::kWindowFile));
  }
}

TEST_F(FsTest, ASyncedNewFileOrReplacementAlsoSyncsItsDirectory) {
  const stdfs::path segment = dir_ / "wal_20240101__00.jsonl";
  const stdfs::path state = dir_ / "state.json";
  {
    SCOPED_TRACE("append");
    SyncRecorder synced;
    ASSERT_TRUE(run(append_file_fsync(segment, "{\"a\":1}\n", false)));
    EXPECT_TRUE(synced.paths().empty());
    // The unsynced append above has already created the segment. Removing it makes the next append
    // create it again, which is the case where the directory has to be synced too.
    stdfs::remove(segment);
    ASSERT_TRUE(run(append_file_fsync(segment, "{\"a\":1}\n", true)));
    ASSERT_TRUE(run(append_file_fsync(segment, "{\"b\":2}\n", true)));
    EXPECT_EQ(synced.paths(),
              (std::vector<std::string>{real_path(segment), real_path(dir_), real_path(segment)}))
        << "the directory only when the file is new";
  }
  for (const char* strict : {"0", "1"}) {
    SCOPED_TRACE(std::string("replacement, strict ") + strict);
    ScopedEnv variable("VELK_STRICT_FSYNC", strict);
    SyncRecorder synced;
    ASSERT_TRUE(run(atomic_write_json(state, "{}")));
    if (std::string_view(strict) == "0") {
      EXPECT_TRUE(synced.paths().empty());
    } else {
      // The order carries the guarantee. The content is synced while it still has its temporary
      // name, so the rename cannot expose a file whose bytes might be lost, and the directory is
      // synced afterwards to keep the new name.
      ASSERT_EQ(synced.paths().size(), 2u);
      EXPECT_TRUE(is_temp_file_of(stdfs::path(synced.paths()[0]).filename().string(), "state.json"))
          << synced.paths()[0];
      EXPECT_EQ(synced.paths()[1], real_path(dir_));
    }
  }
  {
    SCOPED_TRACE("replacement before the log goes");
    ScopedEnv groupcommit("VELK_GROUPCOMMIT_FSYNC", "1");
    SyncRecorder synced;
    ASSERT_TRUE(run(atomic_write_json(state, "{}")));
    EXPECT_TRUE(synced.paths().empty()) << "a plain state write follows the strict variable";
    ASSERT_TRUE(run(atomic_write_json(state, "{}", FileMode::kDefault, Durability::kLogHandover)));
    ASSERT_EQ(synced.paths().size(), 2u);
    EXPECT_EQ(synced.paths()[1], real_path(dir_));
  }
  {
    SCOPED_TRACE("new directories");
    ScopedEnv groupcommit("VELK_GROUPCOMMIT_FSYNC", "1");
    SyncRecorder synced;
    ASSERT_TRUE(run(ensure_dir(dir_ / "core" / "wal")));
    // Each new directory is an entry in its parent, so the parents are synced: dir_ for "core",
    // then "core" for "wal". The innermost directory holds no new entry and is not in the list.
    EXPECT_EQ(synced.paths(),
              (std::vector<std::string>{real_path(dir_), real_path(dir_ / "core")}));
  }
}

// ---- modes ----

// The permission bits in octal, as "0700".
std::string mode_of(const stdfs::path& path) {
  struct stat info {};
  // A non-fatal check, because the fatal ones return without a value and cannot be used in a
  // function that returns a string. After a failed stat the zeroed info gives "00", which matches
  // no expected mode.
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  std::ostringstream text;
  text << '0' << std::oct << (info.st_mode & 07777);
  return text.str();
}

TEST_F(FsTest, WhatTheOperationsCreateIsForTheOwnerOnlyAndExistingFilesKeepTheirModes) {
  // With a zero umask the kernel removes no permission bits from what is created. The 0600 and
  // 0700 expected below must then come from the operations themselves and not from the umask of
  // whoever runs the tests.
  const test_support::ScopedUmask open_umask(0);
  const stdfs::path old_file = dir_ / "old.jsonl";
  put_file(old_file, "{}\n");
  ::chmod(old_file.c_str(), 0644);
  ::chmod(dir_.c_str(), 0755);

  ASSERT_TRUE(run(ensure_dir(dir_ / "core" / "wal")));
  ASSERT_TRUE(run(append_file_fsync(dir_ / "core" / "wal" / "segment.jsonl", "{}\n", false)));
  ASSERT_TRUE(run(write_file_fsync(dir_ / "core" / "full-index.json", "{}", false)));
  ASSERT_TRUE(run(atomic_write_json(dir_ / "core" / "state.json", "{}")));
  // Appending to an existing file and overwriting it both leave it at 0644, since no private mode
  // was asked for, and ensure_dir on an existing directory leaves that at 0755. Owner-only modes
  // apply at creation.
  ASSERT_TRUE(run(append_file_fsync(old_file, "{}\n", false)));
  ASSERT_TRUE(run(write_file_fsync(old_file, "{}\n", false)));
  ASSERT_TRUE(run(ensure_dir(dir_)));

  struct Case {
    stdfs::path path;
    std::string mode;
  };
  const Case cases[] = {
      {dir_ / "core", "0700"},
      {dir_ / "core" / "wal", "0700"},
      {dir_ / "core" / "wal" / "segment.jsonl", "0600"},
      {dir_ / "core" / "full-index.json", "0600"},
      {dir_ / "core" / "state.json", "0600"},
      {old_file, "0644"},
      {dir_, "0755"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(mode_of(c.path), c.mode);
  }
}

// ---- atomic_write_json ----

TEST_F(FsTest, AtomicWriteReplacesTheTargetAndLeavesNoTemporaryFile) {
  const stdfs::path path = dir_ / "state.json";
  put_file(path, "{\"old\":true,\"padding\":\"....................\"}");
  ASSERT_TRUE(run(atomic_write_json(path, "{\"new\":1}")));
  EXPECT_EQ(read_file(path), "{\"new\":1}");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"state.json"}));
}

TEST_F(FsTest, FailedRenameKeepsTheCompleteTemporaryFileAndTheOldTarget) {
  // A non-empty directory where the file should be: the rename cannot replace it.
  const stdfs::path path = dir_ / "state.json";
  stdfs::create_directory(path);
  put_file(path / "keep", "old");

  // A failed rename does not throw the new content away: it stays complete under its temporary
  // name, where it can still be picked up, and the target is untouched.
  EXPECT_EQ(error_of(run(atomic_write_json(path, "{\"new\":1}"))),
            "atomic_write_json rename: Is a directory");
  std::vector<std::string> temps;
  for (const std::string& name : names_in(dir_)) {
    if (name != "state.json") temps.push_back(name);
  }
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_TRUE(is_temp_file_of(temps[0], "state.json"));
  // The length is 6 for "state.", 12 hex digits and 4 for ".tmp", 22 characters in all.
  EXPECT_EQ(temps[0].size(), std::string("state.").size() + 12 + std::string(".tmp").size());
  EXPECT_EQ(read_file(dir_ / temps[0]), "{\"new\":1}");
  EXPECT_EQ(read_file(path / "keep"), "old");
}

// The staged steps: nothing of the target changes before the commit, the commit replaces it, a
// discarded stage leaves nothing, and a failed commit keeps the old target.
TEST_F(FsTest, AStagedFileReplacesItsTargetOnlyWhenCommitted) {
  const stdfs::path path = dir_ / "state.json";
  put_file(path, "old");
  // A stage is settled by commit_staged or discard_staged, and sync_committed comes only after a
  // successful commit, since it concerns the directory entry that the rename changed.
  // commit_staged is called directly, without run: it is an ordinary function and renames on the
  // calling thread.
  Result<StagedFile> kept =
      run(stage_file(path, "new", FileMode::kDefault, Durability::kReplacement));
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(read_file(kept->temp), "new");
  EXPECT_TRUE(is_temp_file_of(kept->temp.filename().string(), "state.json"));
  EXPECT_EQ(error_of(commit_staged(*kept)), "<success>");
  EXPECT_EQ(error_of(run(sync_committed(*kept))), "<success>");
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.json"});

  Result<StagedFile> dropped =
      run(stage_file(path, "dropped", FileMode::kDefault, Durability::kReplacement));
  ASSERT_TRUE(dropped);
  run(discard_staged(*dropped));
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.json"});
  EXPECT_EQ(read_file(path), "new");

  const stdfs::path blocked = dir_ / "blocked.json";
  stdfs::create_directory(blocked);
  put_file(blocked / "keep", "old");
  Result<StagedFile> refused =
      run(stage_file(blocked, "x", FileMode::kDefault, Durability::kReplacement));
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_of(commit_staged(*refused)), "atomic_write_json rename: Is a directory");
  EXPECT_EQ(read_file(blocked / "keep"), "old");
}

TEST_F(FsTest, AtomicWriteIntoAMissingDirectoryNamesTheTemporaryFile) {
  const stdfs::path path = dir_ / "missing" / "state.json";
  const std::string text = error_of(run(atomic_write_json(path, "{}")));
  const std::string prefix = "write_file_fsync open " + (dir_ / "missing").string() + "/state.";
  const std::string suffix = ".tmp: No such file or directory";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  ASSERT_TRUE(text.ends_with(suffix)) << text;
  // What lies between the known beginning and end is the random part of the name. Both ends have
  // been checked fatally before, because on an unrelated text the unsigned subtraction could wrap
  // around.
  const std::string hex = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  EXPECT_EQ(hex.size(), 12u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
}

awaitable<void> write_and_count(stdfs::path target, std::string bytes, std::atomic<int>* done,
                                std::atomic<int>* failures) {
  Status status = co_await atomic_write_json(std::move(target), std::move(bytes));
  // The failure is counted before done. Once the waiting coroutine has seen the full number of
  // finished writers, the failure count is complete as well.
  if (!status) failures->fetch_add(1);
  done->fetch_add(1);
}

awaitable<void> many_writers(stdfs::path path, int writers, std::atomic<int>* failures) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The counter lives in this coroutine's frame and the writers hold a pointer to it. The wait at
  // the end is therefore required: returning earlier would leave them with a dangling pointer.
  // Raising the counter is the last thing a writer does with it.
  std::atomic<int> done{0};
  for (int i = 0; i < writers; ++i) {
    rt::spawn(executor,
              write_and_count(path, "{\"writer\":" + std::to_string(i) + "}", &done, failures));
  }
  std::atomic<int>* count = &done;
  co_await rt::testing::wait_until([count, writers] { return count->load() == writers; });
}

TEST_F(FsTest, ConcurrentAtomicWritesOfOneTargetEachLandWhole) {
  const stdfs::path path = dir_ / "state.json";
  std::atomic<int> failures{0};
  {
    rt::Runtime runtime(4, 8);
    runtime.run(many_writers(path, 64, &failures));
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"state.json"}));
  // Any of the 64 writers may come last, so only the shape is checked. A mixture of two writes, or
  // a temporary name shared by two writers, would show up as broken content, a failure or a
  // leftover file.
  const std::string content = read_file(path);
  EXPECT_TRUE(content.starts_with("{\"writer\":") && content.ends_with("}")) << content;
}

TEST_F(FsTest, TemporaryFileIsCreatedAfreshAndNeverThroughWhatSitsAtItsName) {
  const stdfs::path target = dir_ / "state.json";
  const stdfs::path victim = dir_ / "victim";
  put_file(victim, "untouched");
  // Opening this name in the ordinary way would follow the link and overwrite the victim. The test
  // expects such a name to be passed over, just like the plain stale file at the next one.
  stdfs::create_symlink(victim, temp_path_for(target, "aaaaaaaaaaaa"));
  put_file(temp_path_for(target, "bbbbbbbbbbbb"), "stale");

  int call = 0;
  // The suffixes are handed out in order, and the first two names are taken. The third must
  // succeed, and the array has no fourth entry to offer.
  const std::string suffixes[] = {"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc"};
  Result<detail::TempFile> temp =
      detail::create_temp_file(target, FileMode::kDefault, [&] { return suffixes[call++]; });
  ASSERT_TRUE(temp) << temp.error().text;
  ::close(temp->fd);
  EXPECT_EQ(temp->path, temp_path_for(target, "cccccccccccc"));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(read_file(temp_path_for(target, "bbbbbbbbbbbb")), "stale");

  // Every candidate name taken: the open step fails with the last name tried.
  Result<detail::TempFile> none =
      detail::create_temp_file(target, FileMode::kDefault, [] { return "bbbbbbbbbbbb"; });
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().text,
      "write_file_fsync open " + temp_path_for(target, "bbbbbbbbbbbb").string() + ": File exists");
}

// ---- recover_tmp ----

TEST_F(FsTest, RecoverPromotesTheFirstListedTemporaryWhenTheTargetIsMissing) {
  const stdfs::path state = dir_ / "state.json";
  put_file(dir_ / "state.0123456789ab.tmp", "from atomic write");
  put_file(dir_ / "state.json.tmp", "from another writer");
  // The listing order is up to the file system, so the test asks for it instead of assuming one.
  // Nothing changes the directory between this look and the recovery, which is why both should
  // meet the same entry first.
  std::string first_listed;
  for (const auto& entry : stdfs::directory_iterator(dir_)) {
    first_listed = entry.path().filename().string();
    break;
  }
  // Read before the recovery, because the promoted file no longer exists under its temporary name
  // afterwards. The temporary that was not chosen is deleted, as the check of the names shows.
  const std::string expected = read_file(dir_ / first_listed);

  Result<bool> recovered = run(recover_tmp(state));
  ASSERT_TRUE(recovered) << recovered.error().text;
  EXPECT_TRUE(*recovered);
  EXPECT_EQ(read_file(state), expected);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"state.json"}));

  // What was recovered recovers again as a no-op.
  Result<bool> again = run(recover_tmp(state));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_file(state), expected);
}

TEST_F(FsTest, RecoverDeletesEveryTemporaryOfAnExistingTargetAndNothingElse) {
  const stdfs::path state = dir_ / "state.json";
  put_file(state, "current");
  for (const char* name :
       {"state.0123456789ab.tmp", "state.x.tmp", "state.json.tmp", "state.json.0123456789ab.tmp",
        "state.tmp", "other.tmp", "state.0123456789ab.tmp.bak"}) {
    put_file(dir_ / name, name);
  }
  Result<bool> recovered = run(recover_tmp(state));
  ASSERT_TRUE(recovered) << recovered.error().text;
  // The result tells whether the recovery changed anything, not whether a target was restored.
  // Here it is true only because four temporaries were deleted; the existing target wins however
  // many there are.
  EXPECT_TRUE(*recovered);
  EXPECT_EQ(read_file(state), "current");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"state.json", "state.tmp", "other.tmp",
                                                   "state.0123456789ab.tmp.bak"}));
}

TEST_F(FsTest, RecoverCases) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* target;
    bool expected;
    std::set<std::string> after;
  };
  const Case cases[] = {
      {"agent keys promoted", {"agents.json.tmp"}, "agents.json", true, {"agents.json"}},
      {"nothing to do",
       {"state.json", "other.tmp"},
       "state.json",
       false,
       {"state.json", "other.tmp"}},
      {"no target, no temporary", {"state.tmp"}, "state.json", false, {"state.tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as a directory name, so each case works in a directory of its own and
    // its listing holds nothing from the others.
    const stdfs::path dir = dir_ / c.name;
    stdfs::create_directory(dir);
    for (const std::string& file : c.files) put_file(dir / file, file);
    Result<bool> recovered = run(recover_tmp(dir / c.target));
    ASSERT_TRUE(recovered) << recovered.error().text;
    EXPECT_EQ(*recovered, c.expected);
    EXPECT_EQ(names_in(dir), c.after);
  }
  // A directory that does not exist holds nothing to recover, so the answer is false and not an
  // error.
  Result<bool> no_dir = run(recover_tmp(dir_ / "absent" / "state.json"));
  ASSERT_TRUE(no_dir);
  EXPECT_FALSE(*no_dir);
}

TEST_F(FsTest, RecoverPromotesOnlyATemporaryThatTheCheckAccepts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> target_after;  // nullopt: no target
    std::set<std::string> after;
    int fewest_checks;
    int most_checks;
  };
  // With one empty and one whole temporary, the number of checks depends on which is listed first:
  // one if the whole file comes first, two if the empty one does, hence a range. When both are
  // rejected each is checked once, so exactly two. With a target in place nothing is checked at
  // all.
  const Case cases[] = {
      {"empty and cut-off temporaries are removed",
       {{"state.aaaaaaaaaaaa.tmp", ""}, {"state.json.tmp", "who"}},
       std::nullopt,
       {},
       2,
       2},
      {"the accepted one is promoted whatever the listing order",
       {{"state.aaaaaaaaaaaa.tmp", ""}, {"state.bbbbbbbbbbbb.tmp", "whole"}},
       "whole",
       {"state.json"},
       1,
       2},
      {"an existing target is kept and the temporaries go unseen",
       {{"state.json", "current"}, {"state.bbbbbbbbbbbb.tmp", "whole"}},
       "current",
       {"state.json"},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path dir = dir_ / c.name;
    stdfs::create_directory(dir);
    for (const auto& [name, bytes] : c.files) put_file(dir / name, bytes);
    // Atomic because the recovery may call the check on a thread other than the one that reads the
    // count afterwards.
    std::atomic<int> checks{0};
    TempCheck whole = [&checks](const stdfs::path& temp) -> Result<bool> {
      ++checks;
      return read_file(temp) == "whole";
    };
    Result<bool> recovered = run(recover_tmp(dir / "state.json", whole));
    ASSERT_TRUE(recovered) << recovered.error().text;
    // True in the first case too, where no target results: removing rejected temporaries counts as
    // a change.
    EXPECT_TRUE(*recovered);
    EXPECT_EQ(names_in(dir), c.after);
    if (c.target_after) {
      EXPECT_EQ(read_file(dir / "state.json"), *c.target_after);
    }
    EXPECT_GE(checks.load(), c.fewest_checks);
    EXPECT_LE(checks.load(), c.most_checks);
  }

  // A temporary that cannot be judged stays where it is, and the recovery fails with the text.
  put_file(dir_ / "state.cccccccccccc.tmp", "whole");
  // An error from the check is not the same as a rejection. Rejected temporaries are deleted, but
  // here the file might be the only good copy, so it must survive for a later attempt.
  TempCheck unreadable = [](const stdfs::path&) -> Result<bool> {
    return fail("read: Too many open files");
  };
  Result<bool> failed = run(recover_tmp(dir_ / "state.json", unreadable));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "read: Too many open files");
  EXPECT_EQ(read_file(dir_ / "state.cccccccccccc.tmp"), "whole");
}

// Only an absent directory counts as nothing to recover. A path that exists but is no directory is
// reported, so a misplaced file does not pass for an empty directory.
TEST_F(FsTest, RecoverFailsWhenTheDirectoryExistsButCannotBeListed) {
  put_file(dir_ / "plain", "a file where the directory belongs");
  Result<bool> recovered = run(recover_tmp(dir_ / "plain" / "state.json"));
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().text,
            "recover_tmp list " + (dir_ / "plain").string() + ": " + std::strerror(ENOTDIR));
  EXPECT_EQ(read_file(dir_ / "plain"), "a file where the directory belongs");
}

// ---- error kinds ----

template <class T>
std::optional<Error> failure_of(const Result<T>& result) {
  // Reduces results with different value types to one optional error, so they fit into one table.
  // A success becomes nullopt, which the loop rejects before it looks at the kind.
  if (result) return std::nullopt;
  return result.error();
}

// A failed file or system call is an I/O error at whichever step of an operation it happens; an
// error the operation only passes on keeps its own kind, and bytes that read but are no text are
// no I/O failure.
TEST_F(FsTest, AFailedFileOrSystemCallIsAnIoErrorAndAPassedOnErrorKeepsItsKind) {
  put_file(dir_ / "file", "x");
  // The byte 0xe9 opens a three-byte sequence in UTF-8, but the file ends right after it. The read
  // itself works and only the decoding fails.
  put_file(dir_ / "latin1", "caf\xe9");
  stdfs::create_directory(dir_ / "sub");
  stdfs::create_directory(dir_ / "blocked.json");
  put_file(dir_ / "blocked.json" / "keep", "old");
  stdfs::create_directory(dir_ / "recover");
  put_file(dir_ / "recover" / "state.aaaaaaaaaaaa.tmp", "whole");
  const stdfs::path under_file = dir_ / "file" / "x";
  // The operation is passed as a callable so that its coroutine is created and finished while the
  // replaced calls are installed. On return the scope ends and the next row runs on the real
  // calls.
  auto with_calls = [](const detail::SystemCalls& calls, auto operation) {
    ScopedSystemCalls installed(calls);
    return run(operation());
  };
  detail::SystemCalls sync_fails = detail::real_system_calls();
  sync_fails.fsync = &failing_sync;
  // This error is made without a kind, so kUnspecified is what must come back out. If the recovery
  // relabelled errors from its check, the row below would show kIo.
  const TempCheck unjudged = [](const stdfs::path&) -> Result<bool> {
    return fail("read: Too many open files");
  };

  struct Case {
    const char* name;
    std::optional<Error> error;
    ErrorKind kind;
  };
  // As in the earlier failure table, each operation runs while its row is being built. Rows that
  // could leave a file behind use separate names, w1, w2 and a, so none of them starts from
  // another's remains.
  const Case cases[] = {
      {"ensure_dir under a file", failure_of(run(ensure_dir(under_file))), ErrorKind::kIo},
      {"write opens a directory", failure_of(run(write_file_fsync(dir_ / "sub", "x", false))),
       ErrorKind::kIo},
      {"write on a full disk",
       failure_of(with_calls(full_disk_after(0),
                             [&] { return write_file_fsync(dir_ / "w1", "x", false); })),
       ErrorKind::kIo},
      {"write whose sync fails",
       failure_of(with_calls(sync_fails, [&] { return write_file_fsync(dir_ / "w2", "x", true); })),
       ErrorKind::kIo},
      {"append opens a directory", failure_of(run(append_file_fsync(dir_ / "sub", "x", false))),
       ErrorKind::kIo},
      {"append whose sync fails",
       failure_of(with_calls(sync_fails, [&] { return append_file_fsync(dir_ / "a", "x", true); })),
       ErrorKind::kIo},
      {"replacement into a missing directory",
       failure_of(run(atomic_write_json(dir_ / "missing" / "state.json", "{}"))), ErrorKind::kIo},
      {"replacement renamed onto a directory",
       failure_of(run(atomic_write_json(dir_ / "blocked.json", "{}"))), ErrorKind::kIo},
      {"recovery in a directory that is a file",
       failure_of(run(recover_tmp(dir_ / "file" / "state.json"))), ErrorKind::kIo},
      {"recovery whose check fails",
       failure_of(run(recover_tmp(dir_ / "recover" / "state.json", unjudged))),
       ErrorKind::kUnspecified},
      {"read of a directory", failure_of(read_file_if_exists(dir_ / "sub")), ErrorKind::kIo},
      {"text read of a missing file", failure_of(read_text_file(dir_ / "absent")), ErrorKind::kIo},
      {"text read of bytes that are not UTF-8", failure_of(read_text_file(dir_ / "latin1")),
       ErrorKind::kUnspecified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.error.has_value());
    EXPECT_EQ(c.error->kind, c.kind) << c.error->text;
  }
}

}  // namespace
}  // namespace velk::fs
