#include "wal/buffer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "base/time.hpp"
#include "fs/testing.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "wal/wal.hpp"

namespace velk::wal::buffer {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using test_support::ScopedEnv;

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "<success>", "<closed>" or the error text, so that one comparison shows what arrived.
std::string outcome_of(const std::optional<Status>& got) {
  if (!got) return "<closed>";
  return *got ? "<success>" : got->error().text;
}
template <class T>
std::string outcome_of(const Result<T>& result) {
  return result ? "<success>" : result.error().text;
}

std::string twig_line(std::uint64_t twig_id, std::uint64_t pos) {
  return R"({"entryHash":"h)" + std::to_string(twig_id) + "_" + std::to_string(pos) +
         R"(","twigId":)" + std::to_string(twig_id) + R"(,"twigPos":)" + std::to_string(pos) + "}";
}

// Holds the runtime's only blocking thread until opened, so that a flush which has taken its
// batch stays parked in its first file operation while the test goes on.
struct BlockingGate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  std::atomic<bool> entered{false};

  void open() { open_promise.set_value(); }
};

asio::awaitable<void> hold_blocking_pool(BlockingGate* gate) {
  co_await rt::run_blocking([gate] {
    gate->entered = true;
    gate->opened.wait();
  });
}

// The outcome of a flush started as its own task.
struct FlushRun {
  std::optional<Result<std::uint64_t>> result;
};

// One core's directories and the two registry handles, as the application state holds them.
class WalBufferTest : public ::testing::Test {
 public:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = stdfs::temp_directory_path() / ("velk_wal_buffer_test_" + std::to_string(::getpid()) +
                                            "_" + std::to_string(counter++));
    stdfs::remove_all(root_);
    core_dir_ = root_ / "tenants" / "c1";
    wal_dir_ = core_dir_ / "wal";
    twigs_dir_ = core_dir_ / "twigs";
    stdfs::create_directories(twigs_dir_);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Runs `body` on a runtime with one task thread and one blocking thread.
  void run(asio::awaitable<void> body) { rt::testing::run(std::move(body), 1, 1); }

  asio::awaitable<CommitReceiver> put(std::uint64_t twig_id, std::uint64_t pos,
                                      std::string core = "c1", Start start = Start::kWhenDue) {
    FlushDir dirs{wal_dir_, twigs_dir_};
    CommitReceiver rx = co_await put_into(std::move(core), std::move(dirs), twig_id, pos, start);
    co_return rx;
  }

  asio::awaitable<CommitReceiver> put_into(std::string core, FlushDir dirs, std::uint64_t twig_id,
                                           std::uint64_t pos, Start start = Start::kWhenDue) {
    const std::string line = twig_line(twig_id, pos);
    WalItem item{"message", "h" + std::to_string(twig_id) + "_" + std::to_string(pos), line};
    CommitReceiver rx = co_await enqueue(buffers_, std::move(core), std::move(dirs),
                                         std::move(item), twig_id, line, nullptr, start);
    co_return rx;
  }

  asio::awaitable<Result<std::uint64_t>> flush(std::string core = "c1") {
    Result<std::uint64_t> flushed = co_await flush_with_dir(buffers_, std::move(core));
    co_return flushed;
  }

  asio::awaitable<void> flush_into(FlushRun* run) {
    Result<std::uint64_t> flushed = co_await flush();
    run->result = std::move(flushed);
  }

  // Whether the core's buffer exists and what it holds, looked at without waiting.
  struct Seen {
    bool exists = false;
    std::size_t items = 0;
    std::size_t waiters = 0;
    bool flushing = false;
    std::optional<std::string> failed;
    bool has_dirs = false;
    std::size_t waiting_flushes = 0;
  };
  Seen look(const std::string& core = "c1") {
    Seen seen;
    auto map = buffers_->try_lock();
    EXPECT_TRUE(map) << "registry locked";
    if (!map) return seen;
    auto it = (*map)->find(core);
    if (it != (*map)->end()) {
      seen.exists = true;
      seen.items = it->second.items.size();
      seen.waiters = it->second.waiters.size();
      seen.flushing = it->second.flushing;
      seen.failed = it->second.failed;
      seen.has_dirs = !it->second.dirs.wal_dir.empty();
      seen.waiting_flushes = it->second.waiting_flushes.size();
    }
    return seen;
  }

  stdfs::path segment_path() const {
    return wal_dir_ / ("wal_" + timeutil::today_stamp() + "__00.jsonl");
  }

  stdfs::path root_;
  stdfs::path core_dir_;
  stdfs::path wal_dir_;
  stdfs::path twigs_dir_;
  WalBuffers buffers_ = make_wal_buffers();
};

TEST(WalBufferWeightTest, PushesAddTheirTextsAndFixedOverheads) {
  WalBuffer buffer;
  EXPECT_EQ(buffer.push_entry("message", "key", "data"), 7u + 3u + 4u + 64u);
  EXPECT_EQ(buffer.push_twig_line(3, "line"), 78u + 4u + 48u);
  EXPECT_EQ(buffer.push_twig_line(3, ""), 130u + 48u);
  EXPECT_EQ(buffer.push_twig_line(0, "x"), 178u + 1u + 48u);
  ASSERT_EQ(buffer.items.size(), 1u);
  EXPECT_EQ(buffer.items[0].data, "data");
  ASSERT_EQ(buffer.twig_lines.size(), 2u);
  EXPECT_EQ(buffer.twig_lines[3].text, "line\n\n");
  EXPECT_EQ(buffer.twig_lines[3].count, 2u);
  EXPECT_EQ(buffer.twig_lines[0].text, "x\n");
}

TEST(WalBufferThresholdTest, BatchMaximumComesFromTheFirstSetVariable) {
  using Raw = std::optional<std::string_view>;
  struct Case {
    Raw wal_batch_max;
    Raw batch_max;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 50},
      {"5", "9", 5},
      {std::nullopt, "+7", 7},
      {"0", "9", 50},
      {"-3", "9", 50},
      {"5x", "9", 50},
      {"", "9", 50},
      {std::nullopt, "0", 50},
      {std::nullopt, "-3", 50},
      {std::nullopt, "5x", 50},
      {std::nullopt, "", 50},
      {"+12", std::nullopt, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wal_batch_max.value_or("<unset>")) + " / " +
                 std::string(c.batch_max.value_or("<unset>")));
    EXPECT_EQ(batch_max_entries(c.wal_batch_max, c.batch_max), c.expected);
  }
}

TEST(WalBufferThresholdTest, BufferIsDueAtFiftyEntriesOrQuarterMebibyte) {
  ScopedEnv a("VELK_WAL_BATCH_MAX_ENTRIES", std::nullopt);
  ScopedEnv b("VELK_BATCH_MAX", std::nullopt);
  EXPECT_FALSE(should_flush(49, 0));
  EXPECT_TRUE(should_flush(50, 0));
  EXPECT_FALSE(should_flush(1, 262143));
  EXPECT_TRUE(should_flush(1, 262144));
  {
    ScopedEnv five("VELK_WAL_BATCH_MAX_ENTRIES", "5");
    EXPECT_FALSE(should_flush(4, 0));
    EXPECT_TRUE(should_flush(5, 0));
  }
}

// One enqueue of sizes that bring the buffer to exactly `bytes`: 7 + 63 + 64 for the entry and
// its data, 48 for the line.
asio::awaitable<CommitReceiver> enqueue_weighing(WalBuffers buffers, FlushDir dirs,
                                                 std::uint64_t bytes) {
  const std::uint64_t fixed = 7 + 63 + 64 + 48;
  const std::uint64_t data_len = (bytes - fixed) / 2;
  const std::uint64_t line_len = bytes - fixed - data_len;
  WalItem item{"message", std::string(63, 'k'), std::string(data_len, 'd')};
  CommitReceiver rx = co_await enqueue(buffers, "c1", std::move(dirs), std::move(item), 0,
                                       std::string(line_len, 'l'));
  co_return rx;
}

TEST_F(WalBufferTest, EnqueueStartsAThresholdFlushExactlyAtTheEdges) {
  ScopedEnv a("VELK_WAL_BATCH_MAX_ENTRIES", std::nullopt);
  ScopedEnv b("VELK_BATCH_MAX", std::nullopt);
  struct Case {
    std::string label;
    int small_entries;
    std::uint64_t big_bytes;  // 0: none
    bool due;
    Start last = Start::kWhenDue;  // how the last small entry is queued
  };
  const std::vector<Case> cases = {
      {"49 entries", 49, 0, false},
      {"50 entries", 50, 0, true},
      {"262143 bytes", 0, 262143, false},
      {"262144 bytes", 0, 262144, true},
      // A writer that knows nothing else is coming does not wait for the threshold.
      {"1 entry started now", 1, 0, true, Start::kNow},
      {"49 entries, the last started now", 49, 0, true, Start::kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(core_dir_);
    stdfs::create_directories(twigs_dir_);
    buffers_ = make_wal_buffers();
    run([](WalBufferTest* t, Case c) -> asio::awaitable<void> {
      std::vector<CommitReceiver> receivers;
      for (int i = 0; i < c.small_entries; ++i) {
        const Start start = i + 1 == c.small_entries ? c.last : Start::kWhenDue;
        CommitReceiver rx = co_await t->put(0, static_cast<std::uint64_t>(i), "c1", start);
        receivers.push_back(std::move(rx));
      }
      if (c.big_bytes != 0) {
        FlushDir dirs{t->wal_dir_, t->twigs_dir_};
        CommitReceiver rx = co_await enqueue_weighing(t->buffers_, std::move(dirs), c.big_bytes);
        receivers.push_back(std::move(rx));
      }
      if (c.due) {
        // Nothing but the threshold flush can complete these.
        for (CommitReceiver& rx : receivers) {
          std::optional<Status> got = co_await rx.receive();
          EXPECT_EQ(outcome_of(got), "<success>");
        }
        EXPECT_FALSE(t->look().exists);
        EXPECT_EQ(lines_of(read_file(t->segment_path())).size(), receivers.size());
      } else {
        // A spawned flush would have taken the batch by now.
        for (int i = 0; i < 10; ++i) co_await rt::testing::yield();
        const Seen seen = t->look();
        EXPECT_EQ(seen.items, receivers.size());
        EXPECT_FALSE(seen.flushing);
        EXPECT_FALSE(stdfs::exists(t->wal_dir_));
      }
    }(this, c));
  }
}

TEST_F(WalBufferTest, BatchSpanningTwoTwigsLandsAtItsPositions) {
  // Twig 0 already holds positions 0 to 2045; the batch is 2046, 2047 and twig 1's position 0.
  std::string existing;
  for (std::uint64_t pos = 0; pos < 2046; ++pos) existing += twig_line(0, pos) + "\n";
  write_file(twigs_dir_ / "twig_000000.jsonl", existing);

  run([](WalBufferTest* t, std::string existing) -> asio::awaitable<void> {
    std::vector<CommitReceiver> receivers;
    for (auto [twig, pos] : {std::pair{0, 2046}, {0, 2047}, {1, 0}}) {
      CommitReceiver rx = co_await t->put(twig, pos);
      receivers.push_back(std::move(rx));
    }
    const std::uint64_t flushes = perf::registry().wal_groupcommit_flush.count.load();
    const std::int64_t before_flush = timeutil::unix_ms_now();
    Result<std::uint64_t> flushed = co_await t->flush();
    EXPECT_TRUE(flushed && *flushed == 6u);
    EXPECT_EQ(perf::registry().wal_groupcommit_flush.count.load(), flushes + 1);
    for (CommitReceiver& rx : receivers) {
      std::optional<Status> got = co_await rx.receive();
      EXPECT_EQ(outcome_of(got), "<success>");
    }
    EXPECT_FALSE(t->look().exists);
    EXPECT_FALSE(t->look().has_dirs);

    const std::vector<std::string> twig0 = lines_of(read_file(t->twigs_dir_ / "twig_000000.jsonl"));
    EXPECT_EQ(twig0.size(), 2048u);
    if (twig0.size() == 2048u) {
      EXPECT_EQ(twig0[2046], twig_line(0, 2046));
      EXPECT_EQ(twig0[2047], twig_line(0, 2047));
    }
    EXPECT_THAT(lines_of(read_file(t->twigs_dir_ / "twig_000001.jsonl")),
                ElementsAre(twig_line(1, 0)));

    Result<WalReadResult> wal = co_await read_entries(t->wal_dir_);
    EXPECT_TRUE(wal);
    if (!wal) co_return;
    std::vector<std::string> keys;
    for (const auto& [file, entry] : wal->entries) {
      keys.push_back(entry.key);
      EXPECT_EQ(entry.checksum, entry_checksum(entry.data));
      // Stamped when the batch was written, not when it was queued.
      const std::int64_t id_ms = std::stoll(entry.id.substr(4, 13));
      EXPECT_GE(id_ms, before_flush);
    }
    EXPECT_THAT(keys, ElementsAre("h0_2046", "h0_2047", "h1_0"));

    // Nothing left: no write and no histogram sample.
    Result<std::uint64_t> again = co_await t->flush();
    EXPECT_TRUE(again && *again == 0u);
    EXPECT_EQ(perf::registry().wal_groupcommit_flush.count.load(), flushes + 1);
  }(this, existing));
}

TEST_F(WalBufferTest, AnEntryWhoseDataIsItsLineIsWrittenFromTheTwigsCopy) {
  // Entries with their own data and entries that share their line, interleaved, over two twigs
  // and as a twig's first and later lines: each entry must get its own line back, escaped.
  struct Put {
    std::uint64_t twig;
    std::string line;
    EntryData data;
  };
  const std::vector<Put> puts = {
      {0, R"({"content":"first \"quoted\" \\ line"})", EntryData::kLine},
      {0, R"({"content":"own data"})", EntryData::kItem},
      {0, R"({"content":"third"})", EntryData::kLine},
      {1, R"({"content":"next twig, \u0001"})", EntryData::kLine},
      {1, R"({"content":"own again"})", EntryData::kItem},
      {0, std::string(70000, 'x'), EntryData::kLine},
  };
  run([](WalBufferTest* t, std::vector<Put> puts) -> asio::awaitable<void> {
    std::vector<CommitReceiver> receivers;
    for (std::size_t i = 0; i < puts.size(); ++i) {
      FlushDir dirs{t->wal_dir_, t->twigs_dir_};
      const Put& put = puts[i];
      // An item's own data differs from its line, so a mix-up shows.
      WalItem item{"message", "k" + std::to_string(i),
                   put.data == EntryData::kItem ? "data " + std::to_string(i) : "ignored"};
      CommitReceiver rx = co_await enqueue(t->buffers_, "c1", std::move(dirs), std::move(item),
                                           put.twig, put.line, nullptr, Start::kWhenDue, put.data);
      receivers.push_back(std::move(rx));
    }
    Result<std::uint64_t> flushed = co_await t->flush();
    EXPECT_TRUE(flushed && *flushed == 12u);
    for (CommitReceiver& rx : receivers) {
      std::optional<Status> got = co_await rx.receive();
      EXPECT_EQ(outcome_of(got), "<success>");
    }
    Result<WalReadResult> wal = co_await read_entries(t->wal_dir_);
    EXPECT_TRUE(wal);
    if (!wal) co_return;
    EXPECT_EQ(wal->entries.size(), puts.size());
    for (std::size_t i = 0; i < puts.size() && i < wal->entries.size(); ++i) {
      SCOPED_TRACE(i);
      const WalEntry& entry = wal->entries[i].second;
      EXPECT_EQ(entry.key, "k" + std::to_string(i));
      EXPECT_EQ(entry.data,
                puts[i].data == EntryData::kLine ? puts[i].line : "data " + std::to_string(i));
      EXPECT_EQ(entry.checksum, entry_checksum(entry.data));
    }
    std::vector<std::string> twig0;
    std::vector<std::string> twig1;
    for (const Put& put : puts) (put.twig == 0 ? twig0 : twig1).push_back(put.line);
    EXPECT_EQ(lines_of(read_file(t->twigs_dir_ / "twig_000000.jsonl")), twig0);
    EXPECT_EQ(lines_of(read_file(t->twigs_dir_ / "twig_000001.jsonl")), twig1);
  }(this, puts));
}

TEST_F(WalBufferTest, WalAppendFailureLeavesTwigFilesUntouched) {
  // A file where the WAL directory should be: root is not stopped by permissions, this is.
  write_file(wal_dir_, "not a directory");
  write_file(twigs_dir_ / "twig_000000.jsonl", twig_line(0, 0) + "\n");
  write_file(twigs_dir_ / "twig_000001.jsonl", "");
  log::Capture captured;

  run([](WalBufferTest* t) -> asio::awaitable<void> {
    std::vector<CommitReceiver> receivers;
    for (auto [twig, pos] : {std::pair{0, 1}, {0, 2}, {1, 0}}) {
      CommitReceiver rx = co_await t->put(twig, pos);
      receivers.push_back(std::move(rx));
    }
    const std::uint64_t flushes = perf::registry().wal_groupcommit_flush.count.load();
    Result<std::uint64_t> flushed = co_await t->flush();
    const std::string expected =
        "append_file_fsync open " + t->segment_path().string() + ": Not a directory";
    EXPECT_EQ(outcome_of(flushed), expected);
    EXPECT_EQ(perf::registry().wal_groupcommit_flush.count.load(), flushes + 1);
    for (CommitReceiver& rx : receivers) {
      std::optional<Status> got = co_await rx.receive();
      EXPECT_EQ(outcome_of(got), expected);
    }
    const Seen seen = t->look();
    EXPECT_TRUE(seen.exists);
    EXPECT_EQ(seen.items, 0u);
    EXPECT_TRUE(seen.has_dirs);
    EXPECT_EQ(seen.failed, expected);
  }(this));

  EXPECT_EQ(read_file(twigs_dir_ / "twig_000000.jsonl"), twig_line(0, 0) + "\n");
  EXPECT_EQ(read_file(twigs_dir_ / "twig_000001.jsonl"), "");
  EXPECT_EQ(read_file(wal_dir_), "not a directory");
  const std::string error =
      "append_file_fsync open " + segment_path().string() + ": Not a directory";
  EXPECT_TRUE(captured.contains("[wal] R357-W01: WAL batch append failed (" + error +
                                "), skipping twig phase (2 twigs) — commit fails closed, no "
                                "unconfirmed twig materialization"));
}

// The WAL segment's sync fails; every other file syncs.
int fsync_failing_for_segments(int fd) {
  std::string path(4096, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (path.find("/wal/wal_") != std::string::npos) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

// The twig lines are written beside the WAL batch while its sync runs: when that sync fails they
// are taken back out, so no twig file keeps a line of a batch that failed, and every writer hears
// the failure.
TEST_F(WalBufferTest, AWalSyncThatFailsLeavesTheTwigFilesAsTheyWere) {
  ScopedEnv sync("VELK_GROUPCOMMIT_FSYNC", "1");
  write_file(twigs_dir_ / "twig_000000.jsonl", twig_line(0, 0) + "\n");
  log::Capture captured;
  {
    fs::detail::SystemCalls calls = fs::detail::real_system_calls();
    calls.fsync = &fsync_failing_for_segments;
    fs::testing::ScopedSystemCalls failing_disk(calls);
    run([](WalBufferTest* t) -> asio::awaitable<void> {
      std::vector<CommitReceiver> receivers;
      for (auto [twig, pos] : {std::pair{0, 1}, {0, 2}, {1, 0}}) {
        CommitReceiver rx = co_await t->put(twig, pos);
        receivers.push_back(std::move(rx));
      }
      Result<std::uint64_t> flushed = co_await t->flush();
      const std::string expected = "append_file_fsync sync: Input/output error";
      EXPECT_EQ(outcome_of(flushed), expected);
      for (CommitReceiver& rx : receivers) {
        std::optional<Status> got = co_await rx.receive();
        EXPECT_EQ(outcome_of(got), expected);
      }
      EXPECT_EQ(t->look().failed, expected);
    }(this));
  }
  EXPECT_EQ(read_file(twigs_dir_ / "twig_000000.jsonl"), twig_line(0, 0) + "\n");
  EXPECT_EQ(read_file(twigs_dir_ / "twig_000001.jsonl"), "");
  EXPECT_EQ(read_file(segment_path()), "");
  EXPECT_TRUE(captured.contains(
      "[wal] R357-W01: WAL batch append failed (append_file_fsync sync: Input/output error), "
      "skipping twig phase (2 twigs) — commit fails closed, no unconfirmed twig materialization"));
}

// What the follow-up lines of the tests below were told and held.
struct FollowUpWatch {
  static inline std::vector<std::string> failures;
  static inline std::atomic<int> holds_taken{0};
  static inline std::atomic<int> holds_released{0};

  static void failed(const Error& error) { failures.push_back(error.text); }
  static asio::awaitable<std::shared_ptr<void>> hold() {
    ++holds_taken;
    co_return std::shared_ptr<void>(new int(0), [](int* p) {
      ++holds_released;
      delete p;
    });
  }
  static void reset() {
    failures.clear();
    holds_taken = 0;
    holds_released = 0;
  }
};

// A follow-up line is written with its batch and only once the batch stood: a writer who hears of
// success finds its line there, a batch whose WAL sync fails leaves no line, and a follow-up that
// cannot be written is told to its writer without failing the batch. The file's hold is taken
// once per batch and given back once it is written.
TEST_F(WalBufferTest, FollowUpLinesAreWrittenOnlyWithABatchThatStood) {
  struct Case {
    const char* name;
    bool wal_sync_fails;
    bool follow_up_file_is_a_directory;
    bool batch_succeeds;
    std::string expected_follow_up_text;  // when the file is a regular one
    std::size_t expected_failures;
  };
  const std::vector<Case> cases = {
      {"the batch stands", false, false, true, "one\ntwo\nthree\n", 0},
      {"the WAL sync fails", true, false, false, "", 0},
      {"the follow-up cannot be written", false, true, true, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv sync("VELK_GROUPCOMMIT_FSYNC", "1");
    FollowUpWatch::reset();
    buffers_ = make_wal_buffers();  // a failed case leaves its core closed
    stdfs::remove_all(wal_dir_);
    stdfs::remove_all(twigs_dir_);
    stdfs::create_directories(twigs_dir_);
    const stdfs::path side = core_dir_ / "side.jsonl";
    stdfs::remove_all(side);
    if (c.follow_up_file_is_a_directory) stdfs::create_directories(side);
    fs::detail::SystemCalls calls = fs::detail::real_system_calls();
    if (c.wal_sync_fails) calls.fsync = &fsync_failing_for_segments;
    fs::testing::ScopedSystemCalls disk(calls);
    run([](WalBufferTest* t, stdfs::path file, bool succeeds) -> asio::awaitable<void> {
      std::vector<CommitReceiver> receivers;
      std::uint64_t pos = 0;
      for (const char* text : {"one\n", "two\n", "three\n"}) {
        const std::string line = twig_line(0, pos);
        WalItem item{"message", "h" + std::to_string(pos), line};
        FollowUpLine follow_up{.file = file,
                               .text = text,
                               .failed = &FollowUpWatch::failed,
                               .hold = &FollowUpWatch::hold};
        FlushDir dirs{t->wal_dir_, t->twigs_dir_};
        CommitReceiver rx =
            co_await enqueue(t->buffers_, "c1", std::move(dirs), std::move(item), 0, line, nullptr,
                             Start::kWhenDue, EntryData::kItem, std::move(follow_up));
        receivers.push_back(std::move(rx));
        ++pos;
      }
      Result<std::uint64_t> flushed = co_await t->flush();
      EXPECT_EQ(bool(flushed), succeeds) << outcome_of(flushed);
      for (CommitReceiver& rx : receivers) {
        std::optional<Status> got = co_await rx.receive();
        EXPECT_EQ(got && *got, succeeds);
      }
    }(this, side, c.batch_succeeds));

    if (!c.follow_up_file_is_a_directory) {
      EXPECT_EQ(stdfs::exists(side) ? read_file(side) : "", c.expected_follow_up_text);
    }
    EXPECT_EQ(FollowUpWatch::failures.size(), c.expected_failures);
    EXPECT_EQ(FollowUpWatch::holds_taken.load(), 1);
    EXPECT_EQ(FollowUpWatch::holds_released.load(), 1);
    const std::string twig = read_file(twigs_dir_ / "twig_000000.jsonl");
    EXPECT_EQ(twig.empty(), !c.batch_succeeds) << twig;
  }
}

// Entries pushed while a failing batch is being written sit at positions after it: written
// later, they would land at lines below their positions. They fail with the batch, the core stays
// closed until it is reset, and after a reset writing resumes at the true end of the twig.
TEST_F(WalBufferTest, FailedFlushFailsEveryEntryQueuedBehindItAndClosesTheCore) {
  write_file(wal_dir_, "not a directory");
  write_file(twigs_dir_ / "twig_000000.jsonl", twig_line(0, 0) + "\n");

  run([](WalBufferTest* t) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<CommitReceiver> batch;
    for (std::uint64_t pos : {1, 2, 3}) {
      CommitReceiver rx = co_await t->put(0, pos);
      batch.push_back(std::move(rx));
    }
    BlockingGate gate;
    rt::spawn(executor, hold_blocking_pool(&gate));
    co_await rt::testing::wait_until([&gate] { return gate.entered.load(); });
    FlushRun first;
    rt::spawn(executor, t->flush_into(&first));
    co_await rt::testing::wait_until([t] { return t->look().flushing; });

    std::vector<CommitReceiver> behind;
    for (std::uint64_t pos : {4, 5}) {
      CommitReceiver rx = co_await t->put(0, pos);
      behind.push_back(std::move(rx));
    }
    EXPECT_EQ(t->look().items, 2u);
    gate.open();
    co_await rt::testing::wait_until([&first] { return first.result.has_value(); });

    const std::string error =
        "append_file_fsync open " + t->segment_path().string() + ": Not a directory";
    EXPECT_FALSE(*first.result);
    for (auto* group : {&batch, &behind}) {
      for (CommitReceiver& rx : *group) {
        std::optional<Status> got = co_await rx.receive();
        EXPECT_EQ(outcome_of(got), error);
      }
    }
    Seen seen = t->look();
    EXPECT_EQ(seen.items, 0u);
    EXPECT_EQ(seen.waiters, 0u);
    EXPECT_FALSE(seen.flushing);
    std::optional<std::string> closed = co_await failure(t->buffers_, "c1");
    EXPECT_EQ(closed, error);

    // Refused at once, nothing queued, even with the disk repaired.
    stdfs::remove(t->wal_dir_);
    CommitReceiver refused = co_await t->put(0, 6);
    std::optional<Status> got = co_await refused.receive();
    EXPECT_EQ(outcome_of(got),
              "enqueue c1: core failed closed after a group-commit failure, reload it: " + error);
    EXPECT_EQ(t->look().items, 0u);
    Result<std::uint64_t> nothing = co_await t->flush();
    EXPECT_TRUE(nothing && *nothing == 0u);
    // Another core is not affected.
    std::optional<std::string> other = co_await failure(t->buffers_, "c2");
    EXPECT_FALSE(other.has_value());

    // The core was reloaded from disk: its next message is position 1 again.
    const bool reset = co_await reset_failed(t->buffers_, "c1");
    EXPECT_TRUE(reset);
    seen = t->look();
    EXPECT_FALSE(seen.exists);
    EXPECT_FALSE(seen.has_dirs);
    const bool again = co_await reset_failed(t->buffers_, "c1");
    EXPECT_FALSE(again);

    CommitReceiver next = co_await t->put(0, 1);
    Result<std::uint64_t> flushed = co_await t->flush();
    EXPECT_TRUE(flushed && *flushed == 2u);
    std::optional<Status> ok = co_await next.receive();
    EXPECT_EQ(outcome_of(ok), "<success>");
  }(this));

  EXPECT_THAT(lines_of(read_file(twigs_dir_ / "twig_000000.jsonl")),
              ElementsAre(twig_line(0, 0), twig_line(0, 1)));
}

TEST_F(WalBufferTest, TwigAppendFailureWritesTheOtherTwigAndFailsEveryWaiter) {
  stdfs::create_directories(twigs_dir_ / "twig_000001.jsonl");  // cannot be opened for append

  run([](WalBufferTest* t) -> asio::awaitable<void> {
    std::vector<CommitReceiver> receivers;
    for (auto [twig, pos] : {std::pair{0, 0}, {1, 0}, {0, 1}}) {
      CommitReceiver rx = co_await t->put(twig, pos);
      receivers.push_back(std::move(rx));
    }
    Result<std::uint64_t> flushed = co_await t->flush();
    const std::string expected = "append_file_fsync open " +
                                 (t->twigs_dir_ / "twig_000001.jsonl").string() +
                                 ": Is a directory";
    EXPECT_EQ(outcome_of(flushed), expected);
    for (CommitReceiver& rx : receivers) {
      std::optional<Status> got = co_await rx.receive();
      EXPECT_EQ(outcome_of(got), expected);
    }
    std::optional<std::string> closed = co_await failure(t->buffers_, "c1");
    EXPECT_EQ(closed, expected);
  }(this));

  EXPECT_THAT(lines_of(read_file(twigs_dir_ / "twig_000000.jsonl")),
              ElementsAre(twig_line(0, 0), twig_line(0, 1)));
  EXPECT_EQ(lines_of(read_file(segment_path())).size(), 3u);
}

// A writer whose own entries are committed flushes once more for the others (a batch's last
// step): while a flush is held in its file work, however long, that flush neither
// waits nor fails, and what was queued behind the running one is still written by it.
TEST_F(WalBufferTest, AFlushThatNeedNotWaitLeavesTheQueuedEntriesToTheRunningFlush) {
  run([](WalBufferTest* t) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    CommitReceiver first_rx = co_await t->put(0, 0);
    BlockingGate gate;
    rt::spawn(executor, hold_blocking_pool(&gate));
    co_await rt::testing::wait_until([&gate] { return gate.entered.load(); });
    FlushRun first;
    rt::spawn(executor, t->flush_into(&first));
    co_await rt::testing::wait_until([t] { return t->look().flushing; });

    CommitReceiver later_rx = co_await t->put(0, 1);
    Result<std::uint64_t> own = co_await flush_unless_writing(t->buffers_, "c1");
    EXPECT_TRUE(own && *own == 0u) << outcome_of(own);
    Seen seen = t->look();
    EXPECT_EQ(seen.items, 1u);
    EXPECT_EQ(seen.waiters, 1u);
    EXPECT_EQ(seen.waiting_flushes, 0u);

    gate.open();
    std::optional<Status> got = co_await later_rx.receive();
    EXPECT_EQ(outcome_of(got), "<success>");
    got = co_await first_rx.receive();
    EXPECT_EQ(outcome_of(got), "<success>");
    co_await rt::testing::wait_until([&first] { return first.result.has_value(); });
    // With no flush running it writes as flush_with_dir does.
    CommitReceiver last_rx = co_await t->put(0, 2);
    own = co_await flush_unless_writing(t->buffers_, "c1");
    EXPECT_TRUE(own && *own == 2u) << outcome_of(own);
  }(this));

  EXPECT_THAT(lines_of(read_file(twigs_dir_ / "twig_000000.jsonl")),
              ElementsAre(twig_line(0, 0), twig_line(0, 1), twig_line(0, 2)));
}

// The second flush neither polls nor sleeps: it waits in the core's queue, and the running flush
// hands it the turn as it settles, in the same run that resumes the first batch's writers. No
// timer has to fire: when the first writer resumes, the turn is already the second flush's.
TEST_F(WalBufferTest, SecondFlushWaitsForItsTurnAndGetsItTheMomentTheRunningOneEnds) {
  run([](WalBufferTest* t) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    CommitReceiver first_rx = co_await t->put(0, 0);
    BlockingGate gate;
    rt::spawn(executor, hold_blocking_pool(&gate));
    co_await rt::testing::wait_until([&gate] { return gate.entered.load(); });
    FlushRun first;
    rt::spawn(executor, t->flush_into(&first));
    co_await rt::testing::wait_until([t] { return t->look().flushing; });

    CommitReceiver later_rx = co_await t->put(0, 1);
    FlushRun second;
    rt::spawn(executor, t->flush_into(&second));
    co_await rt::testing::wait_until([t] { return t->look().waiting_flushes == 1u; });
    EXPECT_EQ(t->look().items, 1u);

    gate.open();
    std::optional<Status> got = co_await first_rx.receive();
    EXPECT_EQ(outcome_of(got), "<success>");
    EXPECT_TRUE(first.result && *first.result && **first.result == 2u);
    Seen seen = t->look();
    EXPECT_TRUE(seen.flushing) << "the turn passed without the flag dropping";
    EXPECT_EQ(seen.waiting_flushes, 0u);
    EXPECT_EQ(seen.items, 1u) << "taken by the second flush once it runs";
    EXPECT_FALSE(second.result.has_value());

    co_await rt::testing::wait_until([&second] { return second.result.has_value(); });
    EXPECT_TRUE(*second.result && **second.result == 2u);
    got = co_await later_rx.receive();
    EXPECT_EQ(outcome_of(got), "<success>");
    EXPECT_FALSE(t->look().exists);
  }(this));

  EXPECT_THAT(lines_of(read_file(twigs_dir_ / "twig_000000.jsonl")),
              ElementsAre(twig_line(0, 0), twig_line(0, 1)));
  EXPECT_EQ(lines_of(read_file(segment_path())).size(), 2u);
}

// One write queued while a flush runs, below every threshold, and no other flush called: only
// the flush that ends can start the one that writes it.
TEST_F(WalBufferTest, FlushThatEndsWithWritesQueuedStartsTheNextOneAtOnce) {
  run([](WalBufferTest* t) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    CommitReceiver first_rx = co_await t->put(0, 0);
    BlockingGate gate;
    rt::spawn(executor, hold_blocking_pool(&gate));
    co_await rt::testing::wait_until([&gate] { return gate.entered.load(); });
    FlushRun first;
    rt::spawn(executor, t->flush_into(&first));
    co_await rt::testing::wait_until([t] { return t->look().flushing; });
    CommitReceiver later_rx = co_await t->put(0, 1);

    gate.open();
    std::optional<Status> got = co_await first_rx.receive();
    EXPECT_EQ(outcome_of(got), "<success>");
    const bool ended = co_await later_rx.wait_for(std::chrono::seconds(20));
    EXPECT_TRUE(ended) << "the queued write was left for a flush nobody started";
    got = co_await later_rx.receive();
    EXPECT_EQ(outcome_of(got), "<success>");
    EXPECT_TRUE(first.result && *first.result && **first.result == 2u);
    EXPECT_FALSE(t->look().exists);
  }(this));

  EXPECT_THAT(lines_of(read_file(twigs_dir_ / "twig_000000.jsonl")),
              ElementsAre(twig_line(0, 0), twig_line(0, 1)));
}

// A batch is one append to the segment resolved for it: it is never split, and the next batch
// goes to a new segment once the current one has reached the limit (>=). The limit is set after
// the first batch, relative to the size that batch left, so that the edge is exact whatever the
// length of the stamps.
TEST_F(WalBufferTest, SegmentRotatesAtTheByteLimitBetweenBatchesNeverWithinOne) {
  ScopedEnv check("VELK_WAL_ROTATE_CHECK_MS", "0");
  struct Case {
    std::string label;
    int limit_past_size;  // the limit minus the segment's size after the first batch
    std::vector<std::string> segment_of;  // of h0_0 .. h0_5
  };
  const std::string s0 = "__00.jsonl";
  const std::string s1 = "__01.jsonl";
  const std::vector<Case> cases = {
      {"first batch one byte short of the limit", 1, {s0, s0, s0, s0, s0, s1}},
      {"first batch reaches the limit exactly", 0, {s0, s0, s0, s1, s1, s1}},
      {"first batch one byte over the limit", -1, {s0, s0, s0, s1, s1, s1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A directory of its own: the current segment is cached per directory for the process.
    const std::string core = "rotate" + std::to_string(n++);
    const FlushDir dirs{root_ / core / "wal", root_ / core / "twigs"};
    stdfs::create_directories(dirs.twigs_dir);
    ScopedEnv unlimited("VELK_WAL_MAX_BYTES", std::nullopt);
    run([](WalBufferTest* t, std::string core, FlushDir dirs, Case c) -> asio::awaitable<void> {
      // Three batches: positions 0-2, 3-4, 5.
      for (auto [from, to] : {std::pair{0, 3}, {3, 5}, {5, 6}}) {
        std::vector<CommitReceiver> receivers;
        for (int pos = from; pos < to; ++pos) {
          CommitReceiver rx = co_await t->put_into(core, dirs, 0, pos);
          receivers.push_back(std::move(rx));
        }
        Result<std::uint64_t> flushed = co_await t->flush(core);
        EXPECT_TRUE(flushed && *flushed == 2u * (to - from));
        for (CommitReceiver& rx : receivers) {
          std::optional<Status> got = co_await rx.receive();
          EXPECT_EQ(outcome_of(got), "<success>");
        }
        if (from == 0) {
          const stdfs::path first =
              dirs.wal_dir / ("wal_" + timeutil::today_stamp() + "__00.jsonl");
          const auto size = static_cast<std::int64_t>(stdfs::file_size(first));
          ::setenv("VELK_WAL_MAX_BYTES", std::to_string(size + c.limit_past_size).c_str(), 1);
        }
      }
      Result<WalReadResult> wal = co_await read_entries(dirs.wal_dir);
      EXPECT_TRUE(wal);
      if (!wal) co_return;
      std::vector<std::string> keys;
      std::vector<std::string> segments;
      for (const auto& [file, entry] : wal->entries) {
        keys.push_back(entry.key);
        segments.push_back(file.substr(file.size() - 10));
      }
      EXPECT_THAT(keys, ElementsAre("h0_0", "h0_1", "h0_2", "h0_3", "h0_4", "h0_5"));
      EXPECT_EQ(segments, c.segment_of);
    }(this, core, dirs, c));
  }
}

TEST_F(WalBufferTest, ThresholdFlushFailureIsLoggedAsAWarning) {
  write_file(wal_dir_, "not a directory");
  log::Capture captured;
  run([](WalBufferTest* t) -> asio::awaitable<void> {
    CommitReceiver rx = co_await t->put(0, 0);
    co_await threshold_flush_task(t->buffers_, "c1");
    std::optional<Status> got = co_await rx.receive();
    EXPECT_TRUE(got && !*got);
  }(this));
  EXPECT_TRUE(
      captured.contains("[wal-buffer] Threshold flush failed for c1: append_file_fsync open " +
                        segment_path().string() + ": Not a directory"));
  bool warned = false;
  for (const log::CapturedLine& line : captured.lines()) {
    if (line.text.starts_with("[wal-buffer] Threshold flush failed for c1")) {
      warned = true;
      EXPECT_EQ(line.logger, "velk_core::wal::buffer");
      EXPECT_EQ(line.level, spdlog::level::warn);
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(WalBufferTest, FlushTargetsAreBufferedCoresWithDirectories) {
  run([](WalBufferTest* t) -> asio::awaitable<void> {
    CommitReceiver a = co_await t->put(0, 0, "with-entries");
    CommitReceiver b = co_await t->put(0, 0, "without-dirs");
    {
      auto map = co_await t->buffers_->lock();
      (*map)["twig-only"].push_twig_line(0, "x");
      (*map)["twig-only"].dirs = FlushDir{"w", "t"};
      (*map)["empty"].dirs = FlushDir{"w", "t"};
      (*map)["without-dirs"].dirs = FlushDir{};
    }
    std::vector<FlushTarget> targets = co_await flush_targets(t->buffers_);
    std::vector<std::string> ids;
    for (const FlushTarget& target : targets) {
      ids.push_back(target.core_id);
      if (target.core_id == "with-entries") {
        EXPECT_EQ(target.wal_dir, t->wal_dir_);
        EXPECT_EQ(target.twigs_dir, t->twigs_dir_);
      }
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_THAT(ids, ElementsAre("twig-only", "with-entries"));
  }(this));
}

// The write path's shape on a multi-threaded runtime: each writer takes the core lock, assigns
// the next position and enqueues, releases the core and waits; threshold flushes and a periodic
// pass write the batches. Every write succeeds and every line lands at its position.
struct Writers {
  rt::AsyncMutex<std::uint64_t> core{0};
  std::atomic<int> running{0};
  std::atomic<int> failures{0};
};

asio::awaitable<void> write_messages(WalBufferTest* t, Writers* w, int count) {
  for (int i = 0; i < count; ++i) {
    std::optional<CommitReceiver> rx;
    {
      auto seq = co_await w->core.lock();
      const std::uint64_t n = (*seq)++;
      CommitReceiver queued = co_await t->put(n / 2048, n % 2048);
      rx.emplace(std::move(queued));
    }
    std::optional<Status> got = co_await rx->receive();
    if (!got || !*got) w->failures.fetch_add(1);
  }
  w->running.fetch_sub(1);
}

asio::awaitable<void> group_commit_until_done(WalBufferTest* t, Writers* w) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (w->running.load() > 0) {
    timer.expires_after(std::chrono::milliseconds(1));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    std::vector<FlushTarget> targets = co_await flush_targets(t->buffers_);
    for (const FlushTarget& target : targets) {
      Result<std::uint64_t> flushed = co_await flush_with_dir(t->buffers_, target.core_id);
      (void)flushed;  // every write's own receiver tells whether it failed
    }
  }
}

TEST_F(WalBufferTest, ConcurrentWritersLandAtTheirPositions) {
  constexpr int kWriters = 24;
  constexpr int kEach = 100;  // 2400 messages: twig 0 and part of twig 1
  Writers w;
  w.running = kWriters;
  {
    rt::Runtime runtime(4, 4);
    runtime.run([](WalBufferTest* t, Writers* w) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      for (int i = 0; i < kWriters; ++i) rt::spawn(executor, write_messages(t, w, kEach));
      co_await group_commit_until_done(t, w);
    }(this, &w));
  }
  EXPECT_EQ(w.failures.load(), 0);
  EXPECT_FALSE(look().exists);

  std::vector<std::string> lines = lines_of(read_file(twigs_dir_ / "twig_000000.jsonl"));
  const std::vector<std::string> second = lines_of(read_file(twigs_dir_ / "twig_000001.jsonl"));
  lines.insert(lines.end(), second.begin(), second.end());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kEach));
  for (std::uint64_t n = 0; n < lines.size(); ++n) {
    ASSERT_EQ(lines[n], twig_line(n / 2048, n % 2048)) << "line " << n;
  }
  rt::Runtime reader(1, 1);
  std::optional<Result<WalReadResult>> wal;
  reader.run(
      [](WalBufferTest* t, std::optional<Result<WalReadResult>>* out) -> asio::awaitable<void> {
        Result<WalReadResult> read = co_await read_entries(t->wal_dir_);
        out->emplace(std::move(read));
      }(this, &wal));
  ASSERT_TRUE(wal && *wal);
  EXPECT_EQ((*wal)->entry_count, static_cast<std::uint64_t>(kWriters * kEach));
  EXPECT_EQ((*wal)->bad_lines, 0u);
}

// ---- Commit steps ----

// What the flushes applied, pass by pass, and when the writers heard of it: "took"/"held" (the
// pass took the owner's lock itself, or was told the caller holds it), then the steps' names;
// "told <name>" when a writer's outcome arrived.
struct StepLog {
  std::vector<std::string> events;
};

// An owner with a lock, as a core record is one.
struct Owner {
  rt::AsyncMutex<int> lock;
};

class RecordingStep final : public CommitStep {
 public:
  RecordingStep(Owner* owner, std::string name, StepLog* log)
      : owner_(owner), name_(std::move(name)), log_(log) {}
  [[nodiscard]] const void* owner() const noexcept override { return owner_; }
  asio::awaitable<std::unique_ptr<OwnerLock>> lock_owner() override {
    rt::AsyncMutex<int>::Guard guard = co_await owner_->lock.lock();
    co_return std::make_unique<Held>(std::move(guard));
  }
  asio::awaitable<void> apply_pass(std::span<const std::shared_ptr<CommitStep>> run,
                                   std::unique_ptr<OwnerLock> lock) override {
    std::string event = lock ? "took" : "held";
    for (const std::shared_ptr<CommitStep>& step : run) {
      event += " " + static_cast<RecordingStep&>(*step).name_;
    }
    log_->events.push_back(std::move(event));
    co_return;
  }

 private:
  struct Held final : OwnerLock {
    explicit Held(rt::AsyncMutex<int>::Guard held) : guard(std::move(held)) {}
    rt::AsyncMutex<int>::Guard guard;
  };

  Owner* owner_;
  std::string name_;
  StepLog* log_;
};

// Queues the write at twig 0 position `pos`, with a step named `name` of `owner` (none when
// null), and has a task of its own wait for its outcome, as a request does.
asio::awaitable<void> put_with_step(WalBufferTest* t, std::uint64_t pos, std::string name,
                                    Owner* owner, StepLog* log) {
  const std::string line = twig_line(0, pos);
  // Named first: g++ 12 miscompiles a braced aggregate written straight into a coroutine call.
  FlushDir dirs{t->wal_dir_, t->twigs_dir_};
  WalItem item{"message", "h0_" + std::to_string(pos), line};
  std::shared_ptr<CommitStep> step;
  if (owner != nullptr) step = std::make_shared<RecordingStep>(owner, name, log);
  CommitReceiver rx = co_await enqueue(t->buffers_, "c1", std::move(dirs), std::move(item), 0, line,
                                       std::move(step));
  auto executor = co_await asio::this_coro::executor;
  rt::spawn(executor,
            [](CommitReceiver receiver, std::string named, StepLog* out) -> asio::awaitable<void> {
              std::optional<Status> got = co_await receiver.receive();
              out->events.push_back("told " + named + " " + outcome_of(got));
            }(std::move(rx), std::move(name), log));
}

// Two runs of `a` around one of `b` and a write without a step. Built outside the coroutine, whose
// frame must not hold the array behind a braced list (g++ 12).
std::vector<std::pair<std::string, Owner*>> mixed_queue(Owner* a, Owner* b) {
  return {{"a1", a}, {"a2", a}, {"b1", b}, {"plain", nullptr}, {"a3", a}, {"a4", a}};
}

TEST_F(WalBufferTest, CommittedStepsAreAppliedInQueueOrderOnePassPerOwnerRunBeforeAnyWriterHears) {
  Owner a;
  Owner b;
  StepLog log;
  run([](WalBufferTest* t, Owner* a, Owner* b, StepLog* log) -> asio::awaitable<void> {
    const std::vector<std::pair<std::string, Owner*>> queue = mixed_queue(a, b);
    for (std::uint64_t pos = 0; pos < queue.size(); ++pos) {
      co_await put_with_step(t, pos, queue[pos].first, queue[pos].second, log);
    }
    Result<std::uint64_t> flushed = co_await t->flush();
    EXPECT_EQ(outcome_of(flushed), "<success>");
    co_await rt::testing::wait_until([log] { return log->events.size() == 9u; });
  }(this, &a, &b, &log));

  const std::vector<std::string> passes(log.events.begin(), log.events.begin() + 3);
  EXPECT_THAT(passes, ElementsAre("took a1 a2", "took b1", "took a3 a4"));
  std::vector<std::string> told(log.events.begin() + 3, log.events.end());
  std::sort(told.begin(), told.end());
  EXPECT_THAT(told, ElementsAre("told a1 <success>", "told a2 <success>", "told a3 <success>",
                                "told a4 <success>", "told b1 <success>", "told plain <success>"));
}

TEST_F(WalBufferTest, StepsOfAFailedBatchAndOfTheWritesQueuedBehindItAreNeverApplied) {
  write_file(wal_dir_, "not a directory");
  Owner a;
  StepLog log;
  run([](WalBufferTest* t, Owner* a, StepLog* log) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    co_await put_with_step(t, 0, "first", a, log);
    BlockingGate gate;
    rt::spawn(executor, hold_blocking_pool(&gate));
    co_await rt::testing::wait_until([&gate] { return gate.entered.load(); });
    FlushRun failing;
    rt::spawn(executor, t->flush_into(&failing));
    co_await rt::testing::wait_until([t] { return t->look().flushing; });
    co_await put_with_step(t, 1, "behind", a, log);
    gate.open();
    co_await rt::testing::wait_until([log] { return log->events.size() == 2u; });
    EXPECT_TRUE(failing.result && !*failing.result);
  }(this, &a, &log));

  const std::string error =
      "append_file_fsync open " + segment_path().string() + ": Not a directory";
  std::vector<std::string> told = log.events;
  std::sort(told.begin(), told.end());
  EXPECT_THAT(told, ElementsAre("told behind " + error, "told first " + error));
}

// The caller of a flush holds an owner's lock (a deletion holds its core's): that owner's steps
// are applied under the caller's lock, by its own flush and by the flush ahead of it that it
// waits for, which would otherwise wait for the lock until the caller gave up its turn.
TEST_F(WalBufferTest, AFlushWhoseCallerHoldsTheOwnersLockAppliesUnderThatLock) {
  Owner a;
  Owner b;
  StepLog log;
  std::optional<Result<std::uint64_t>> held_flush;
  run([](WalBufferTest* t, Owner* a, Owner* b, StepLog* log,
         std::optional<Result<std::uint64_t>>* held_flush) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    co_await put_with_step(t, 0, "ahead", a, log);
    BlockingGate gate;
    rt::spawn(executor, hold_blocking_pool(&gate));
    co_await rt::testing::wait_until([&gate] { return gate.entered.load(); });
    FlushRun running;
    rt::spawn(executor, t->flush_into(&running));
    co_await rt::testing::wait_until([t] { return t->look().flushing; });
    co_await put_with_step(t, 1, "mine", a, log);
    co_await put_with_step(t, 2, "other", b, log);

    rt::AsyncMutex<int>::Guard holding = co_await a->lock.lock();
    rt::spawn(executor,
              [](WalBufferTest* t, const void* held,
                 std::optional<Result<std::uint64_t>>* out) -> asio::awaitable<void> {
                Result<std::uint64_t> flushed = co_await flush_with_dir(t->buffers_, "c1", held);
                out->emplace(std::move(flushed));
              }(t, a, held_flush));
    co_await rt::testing::wait_until([t] { return t->look().waiting_flushes == 1u; });
    // Were the flush ahead to wait for the held lock, the two would wait for each other.
    gate.open();
    co_await rt::testing::wait_until([held_flush] { return held_flush->has_value(); });
    EXPECT_TRUE(running.result && *running.result && **running.result == 2u);
    co_await rt::testing::wait_until([log] { return log->events.size() == 6u; });
  }(this, &a, &b, &log, &held_flush));

  ASSERT_TRUE(held_flush.has_value());
  EXPECT_EQ(outcome_of(*held_flush), "<success>");
  std::vector<std::string> passes;
  for (const std::string& event : log.events) {
    if (!event.starts_with("told")) passes.push_back(event);
  }
  EXPECT_THAT(passes, ElementsAre("held ahead", "held mine", "took other"));
  EXPECT_THAT(lines_of(read_file(twigs_dir_ / "twig_000000.jsonl")),
              ElementsAre(twig_line(0, 0), twig_line(0, 1), twig_line(0, 2)));
}

// Yields until `done()` holds or `deadline` has passed, and says which. For a wait that a
// deadlock makes endless: the test then fails and returns, and the runtime's end drops the stuck
// tasks. The predicate captures only what has no destructor (g++ 12, as for wait_until).
template <class Pred>
asio::awaitable<bool> reached_within(Pred done, std::chrono::milliseconds deadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) co_return false;
    co_await rt::testing::yield();
  }
  co_return true;
}

// A deletion or an import: holds the owner's lock while it flushes, and names it.
asio::awaitable<void> flush_holding(WalBufferTest* t, Owner* owner, FlushRun* out) {
  rt::AsyncMutex<int>::Guard holding = co_await owner->lock.lock();
  Result<std::uint64_t> flushed = co_await flush_with_dir(t->buffers_, "c1", owner);
  out->result = std::move(flushed);
}

// Parks the runtime's blocking thread at `gate` and starts the flush ahead, which takes the queued
// batch and stays in its file work until the gate opens.
asio::awaitable<void> start_parked_flush(WalBufferTest* t, BlockingGate* gate, FlushRun* ahead) {
  auto executor = co_await asio::this_coro::executor;
  rt::spawn(executor, hold_blocking_pool(gate));
  co_await rt::testing::wait_until([gate] { return gate->entered.load(); });
  rt::spawn(executor, t->flush_into(ahead));
  co_await rt::testing::wait_until([t] { return t->look().flushing; });
}

// Who asks for a flush of the core while the flush ahead applies its batch, and when.
enum class Beside {
  kHolderAfterTheWait,   // a holder of the owner's lock, once the flush ahead waits for that lock
  kHolderBeforeTheWait,  // a holder of the owner's lock, while the flush ahead is in its file work
  kPlainFlush,           // another flush that holds no lock, while the flush ahead waits for it
};

// The flush ahead commits "ahead"; "behind" is queued after it took its batch, for the flush
// beside. Whichever comes first of the holder's registration and the flush ahead's wait for the
// lock the holder holds, the holder's flush ends while it still holds the lock, with both passes
// applied under it; a flush that holds nothing still waits for the lock and its turn.
TEST_F(WalBufferTest, AHolderAskingForAFlushRacesTheFlushAheadsWaitForItsLockSafely) {
  struct Case {
    const char* name;
    Beside beside;
    std::vector<std::string> passes;
  };
  const std::vector<Case> cases = {
      {"holder after the wait", Beside::kHolderAfterTheWait, {"held ahead", "held behind"}},
      {"holder before the wait", Beside::kHolderBeforeTheWait, {"held ahead", "held behind"}},
      {"plain flush", Beside::kPlainFlush, {"took ahead", "took behind"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Owner a;
    StepLog log;
    FlushRun ahead;
    FlushRun beside;
    bool ended = false;
    run([](WalBufferTest* t, Beside who, Owner* a, StepLog* log, FlushRun* ahead, FlushRun* beside,
           bool* ended) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      co_await put_with_step(t, 0, "ahead", a, log);
      BlockingGate gate;
      if (who == Beside::kHolderBeforeTheWait) {
        co_await start_parked_flush(t, &gate, ahead);
        co_await put_with_step(t, 1, "behind", a, log);
        rt::spawn(executor, flush_holding(t, a, beside));
        co_await rt::testing::wait_until([t] { return t->look().waiting_flushes == 1u; });
        gate.open();
      } else {
        // A writer placing its message holds the lock while the flush ahead comes to wait for it
        // (and, first, the holder).
        std::optional<rt::AsyncMutex<int>::Guard> placing;
        placing.emplace(co_await a->lock.lock());
        const bool holder = who == Beside::kHolderAfterTheWait;
        if (holder) {
          rt::spawn(executor, flush_holding(t, a, beside));
          co_await rt::testing::wait_until([a] { return a->lock.waiting() == 1u; });
        }
        rt::spawn(executor, t->flush_into(ahead));
        const std::size_t queued = holder ? 2u : 1u;
        co_await rt::testing::wait_until([a, queued] { return a->lock.waiting() == queued; });
        co_await put_with_step(t, 1, "behind", a, log);
        if (!holder) {
          rt::spawn(executor, t->flush_into(beside));
          co_await rt::testing::wait_until([t] { return t->look().waiting_flushes == 1u; });
        }
        placing.reset();
      }
      *ended = co_await reached_within([beside] { return beside->result.has_value(); },
                                       std::chrono::milliseconds(10000));
      if (!*ended) co_return;
      co_await rt::testing::wait_until([ahead] { return ahead->result.has_value(); });
      co_await rt::testing::wait_until([log] { return log->events.size() == 4u; });
      // Whoever lost the race gave the lock back.
      co_await rt::testing::wait_until([a] { return a->lock.try_lock().has_value(); });
    }(this, c.beside, &a, &log, &ahead, &beside, &ended));

    ASSERT_TRUE(ended)
        << "the flush beside never ended: it and the flush ahead wait for each other";
    EXPECT_EQ(outcome_of(*ahead.result), "<success>");
    EXPECT_EQ(outcome_of(*beside.result), "<success>");
    EXPECT_TRUE(*beside.result && **beside.result == 2u);
    std::vector<std::string> passes;
    std::vector<std::string> told;
    for (const std::string& event : log.events) {
      (event.starts_with("told") ? told : passes).push_back(event);
    }
    EXPECT_EQ(passes, c.passes);
    std::sort(told.begin(), told.end());
    EXPECT_THAT(told, ElementsAre("told ahead <success>", "told behind <success>"));
    EXPECT_THAT(lines_of(read_file(twigs_dir_ / "twig_000000.jsonl")),
                ElementsAre(twig_line(0, 0), twig_line(0, 1)));
  }
}

// What a holder's flush had seen come about when it returned: the passes applied and the twig
// lines on disk.
struct HolderEnd {
  FlushRun run;
  std::optional<std::vector<std::string>> events;
  std::vector<std::string> lines;
};

asio::awaitable<void> flush_holding_and_look(WalBufferTest* t, Owner* owner, const StepLog* log,
                                             HolderEnd* out) {
  rt::AsyncMutex<int>::Guard holding = co_await owner->lock.lock();
  Result<std::uint64_t> flushed = co_await flush_with_dir(t->buffers_, "c1", owner);
  out->lines = lines_of(read_file(t->twigs_dir_ / "twig_000000.jsonl"));
  out->events = log->events;
  out->run.result = std::move(flushed);
}

// Nothing is queued behind the flush ahead when a holder of the owner's lock asks for a flush,
// which so has nothing of its own to write. It still returns only once the flush ahead has its
// lines on disk and its pass applied under the holder's lock: a deletion or an import that went
// on at once would change the core's files under a batch still landing, and that batch would
// then be applied to the changed record after them. Both orders of the holder's arrival and the
// flush ahead's wait for the lock.
TEST_F(WalBufferTest, AHolderFindingNothingQueuedStillWaitsForTheFlushAheadToLandAndApply) {
  struct Case {
    const char* name;
    Beside beside;
  };
  const std::vector<Case> cases = {
      {"holder while the flush ahead writes", Beside::kHolderBeforeTheWait},
      {"holder while the flush ahead waits for the lock", Beside::kHolderAfterTheWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Owner a;
    StepLog log;
    FlushRun ahead;
    HolderEnd holder;
    bool ended = false;
    run([](WalBufferTest* t, Beside who, Owner* a, StepLog* log, FlushRun* ahead, HolderEnd* holder,
           bool* ended) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      co_await put_with_step(t, 0, "ahead", a, log);
      BlockingGate gate;
      if (who == Beside::kHolderBeforeTheWait) {
        co_await start_parked_flush(t, &gate, ahead);
        rt::spawn(executor, flush_holding_and_look(t, a, log, holder));
        // Registered behind the flush ahead, or (the fault) returned at once.
        co_await rt::testing::wait_until([t, holder] {
          return t->look().waiting_flushes == 1u || holder->run.result.has_value();
        });
        gate.open();
      } else {
        // A writer placing its message holds the lock; the holder queues for it first, then the
        // flush ahead's pass.
        std::optional<rt::AsyncMutex<int>::Guard> placing;
        placing.emplace(co_await a->lock.lock());
        rt::spawn(executor, flush_holding_and_look(t, a, log, holder));
        co_await rt::testing::wait_until([a] { return a->lock.waiting() == 1u; });
        rt::spawn(executor, t->flush_into(ahead));
        co_await rt::testing::wait_until([a] { return a->lock.waiting() == 2u; });
        placing.reset();
      }
      *ended = co_await reached_within([holder] { return holder->run.result.has_value(); },
                                       std::chrono::milliseconds(10000));
      if (!*ended) co_return;
      co_await rt::testing::wait_until([ahead] { return ahead->result.has_value(); });
      co_await rt::testing::wait_until([log] { return log->events.size() == 2u; });
      co_await rt::testing::wait_until([a] { return a->lock.try_lock().has_value(); });
    }(this, c.beside, &a, &log, &ahead, &holder, &ended));

    ASSERT_TRUE(ended)
        << "the holder's flush never ended: it and the flush ahead wait for each other";
    EXPECT_EQ(outcome_of(*holder.run.result), "<success>");
    EXPECT_TRUE(*holder.run.result && **holder.run.result == 0u) << "nothing was its own to write";
    EXPECT_EQ(outcome_of(*ahead.result), "<success>");
    ASSERT_TRUE(holder.events.has_value());
    EXPECT_THAT(*holder.events, ::testing::Contains("held ahead"))
        << "applied under the holder's lock before its flush returned";
    EXPECT_THAT(holder.lines, ElementsAre(twig_line(0, 0)));
    EXPECT_THAT(log.events, ElementsAre("held ahead", "told ahead <success>"));
    EXPECT_FALSE(look().exists) << "the drained buffer is gone";
  }
}

// A holder of the owner's lock (a batch placing its items) keeps the flush ahead from applying
// while two flushes queue; the next one then writes, parked in its file work. The last one waits
// through both, an apply waiting for a lock and a write that does not end: it keeps its place and
// is answered, and every write is applied and told.
TEST_F(WalBufferTest, AWaitingFlushKeepsItsPlaceThroughAnApplyWaitingForALockAndASlowWrite) {
  Owner a;
  StepLog log;
  FlushRun next;
  FlushRun last;
  run([](WalBufferTest* t, Owner* a, StepLog* log, FlushRun* next,
         FlushRun* last) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::optional<rt::AsyncMutex<int>::Guard> placing;
    placing.emplace(co_await a->lock.lock());
    co_await put_with_step(t, 0, "ahead", a, log);
    FlushRun ahead;
    rt::spawn(executor, t->flush_into(&ahead));
    const stdfs::path twig = t->twigs_dir_ / "twig_000000.jsonl";
    co_await rt::testing::wait_until([&twig] { return lines_of(read_file(twig)).size() == 1u; });
    // The flush ahead is written and waits for the lock; the next write stays in its file work
    // until the gate opens.
    BlockingGate gate;
    rt::spawn(executor, hold_blocking_pool(&gate));
    co_await rt::testing::wait_until([&gate] { return gate.entered.load(); });
    co_await put_with_step(t, 1, "next", a, log);
    rt::spawn(executor, t->flush_into(next));
    rt::spawn(executor, t->flush_into(last));
    co_await rt::testing::wait_until([t] { return t->look().waiting_flushes == 2u; });

    placing.reset();
    co_await rt::testing::wait_until([&ahead] { return ahead.result.has_value(); });
    co_await rt::testing::wait_until([t] { return t->look().waiting_flushes == 1u; });
    EXPECT_FALSE(next->result.has_value()) << "parked in its file work";
    EXPECT_FALSE(last->result.has_value()) << "waits for the next one's turn to end";
    gate.open();
    co_await rt::testing::wait_until([next, last] { return next->result && last->result; });
    EXPECT_TRUE(ahead.result && *ahead.result && **ahead.result == 2u);
    co_await rt::testing::wait_until([log] { return log->events.size() == 4u; });
  }(this, &a, &log, &next, &last));

  ASSERT_TRUE(next.result && last.result);
  EXPECT_EQ(outcome_of(*next.result), "<success>");
  EXPECT_TRUE(*next.result && **next.result == 2u);
  EXPECT_EQ(outcome_of(*last.result), "<success>") << "nothing was left for it to write";
  EXPECT_TRUE(*last.result && **last.result == 0u);
  EXPECT_THAT(log.events, ElementsAre("took ahead", "told ahead <success>", "took next",
                                      "told next <success>"));
  EXPECT_THAT(lines_of(read_file(twigs_dir_ / "twig_000000.jsonl")),
              ElementsAre(twig_line(0, 0), twig_line(0, 1)));
}

// ---- A slow disk ----

// A disk whose every sync takes 150 ms, as a laptop's or a busy virtual disk's may: longer than
// a flush once waited for the one ahead of it before it gave up.
int slow_fsync(int fd) {
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return ::fsync(fd);
}

// A write whose effect queues two more writes: they are behind the batch that applies it for
// certain, and so wait for the next turn, whatever the time.
class QueueingStep final : public CommitStep {
 public:
  QueueingStep(WalBufferTest* test, Owner* owner, std::vector<CommitReceiver>* queued)
      : test_(test), owner_(owner), queued_(queued) {}
  [[nodiscard]] const void* owner() const noexcept override { return owner_; }
  asio::awaitable<std::unique_ptr<OwnerLock>> lock_owner() override {
    co_return std::make_unique<OwnerLock>();
  }
  asio::awaitable<void> apply_pass(std::span<const std::shared_ptr<CommitStep>> /*run*/,
                                   std::unique_ptr<OwnerLock> /*lock*/) override {
    for (std::uint64_t pos : {4, 5}) {
      CommitReceiver rx = co_await test_->put(0, pos);
      queued_->push_back(std::move(rx));
    }
  }

 private:
  WalBufferTest* test_;
  Owner* owner_;
  std::vector<CommitReceiver>* queued_;
};

// The periodic group commit's pass as the background task runs it, keeping each flush's outcome.
asio::awaitable<void> group_commit_pass(WalBufferTest* t,
                                        std::vector<Result<std::uint64_t>>* outcomes) {
  std::vector<FlushTarget> targets = co_await flush_targets(t->buffers_);
  for (const FlushTarget& target : targets) {
    Result<std::uint64_t> flushed = co_await flush_with_dir(t->buffers_, target.core_id);
    outcomes->push_back(std::move(flushed));
  }
}

asio::awaitable<void> threshold_flush_then(WalBufferTest* t, bool* ended) {
  co_await threshold_flush_task(t->buffers_, "c1");
  *ended = true;
}

// Synced appends of 300 ms a batch, and queued behind the first one a flush, the group-commit
// pass and a threshold flush. Each waits for its turn as long as the batches ahead of it take and
// none reports a failure or closes the core. The queue is written batch after batch: the second
// flush takes everything queued while the first one wrote, the pass what the second one's apply
// queued, and the threshold flush finds nothing left; so every line is written once, at its
// place, and heard of from the batch that wrote it.
TEST_F(WalBufferTest, FlushesQueuedBehindASlowSyncWaitTheirTurnsAndWriteEveryBatchOnce) {
  ScopedEnv sync("VELK_GROUPCOMMIT_FSYNC", "1");
  fs::detail::SystemCalls calls = fs::detail::real_system_calls();
  calls.fsync = &slow_fsync;
  fs::testing::ScopedSystemCalls slow_disk(calls);
  log::Capture captured;
  Owner owner;
  std::vector<CommitReceiver> receivers;
  std::vector<CommitReceiver> queued;  // by the step of h0_3
  FlushRun first;
  FlushRun second;
  std::vector<Result<std::uint64_t>> pass;
  bool threshold_ended = false;
  run([](WalBufferTest* t, Owner* owner, std::vector<CommitReceiver>* receivers,
         std::vector<CommitReceiver>* queued, FlushRun* first, FlushRun* second,
         std::vector<Result<std::uint64_t>>* pass, bool* threshold_ended) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    CommitReceiver w0 = co_await t->put(0, 0);
    receivers->push_back(std::move(w0));
    rt::spawn(executor, t->flush_into(first));
    co_await rt::testing::wait_until([t] { return t->look().flushing; });

    for (std::uint64_t pos : {1, 2}) {
      CommitReceiver rx = co_await t->put(0, pos);
      receivers->push_back(std::move(rx));
    }
    // Named first: g++ 12 miscompiles a braced aggregate written straight into a coroutine call.
    FlushDir dirs{t->wal_dir_, t->twigs_dir_};
    const std::string line = twig_line(0, 3);
    WalItem item{"message", "h0_3", line};
    CommitReceiver w3 = co_await enqueue(t->buffers_, "c1", std::move(dirs), std::move(item), 0,
                                         line, std::make_shared<QueueingStep>(t, owner, queued));
    receivers->push_back(std::move(w3));

    rt::spawn(executor, t->flush_into(second));
    co_await rt::testing::wait_until([t] { return t->look().waiting_flushes == 1u; });
    rt::spawn(executor, group_commit_pass(t, pass));
    co_await rt::testing::wait_until([t] { return t->look().waiting_flushes == 2u; });
    rt::spawn(executor, threshold_flush_then(t, threshold_ended));
    co_await rt::testing::wait_until([t] { return t->look().waiting_flushes == 3u; });

    co_await rt::testing::wait_until([first, second, pass, threshold_ended, queued] {
      return first->result && second->result && !pass->empty() && *threshold_ended &&
             queued->size() == 2u;
    });
    for (auto* group : {receivers, queued}) {
      for (CommitReceiver& rx : *group) {
        std::optional<Status> got = co_await rx.receive();
        EXPECT_EQ(outcome_of(got), "<success>");
      }
    }
    std::optional<std::string> closed = co_await failure(t->buffers_, "c1");
    EXPECT_FALSE(closed.has_value()) << *closed;
    EXPECT_FALSE(t->look().exists) << "the drained buffer is gone";
  }(this, &owner, &receivers, &queued, &first, &second, &pass, &threshold_ended));

  ASSERT_TRUE(first.result && second.result);
  EXPECT_EQ(outcome_of(*first.result), "<success>");
  EXPECT_TRUE(*first.result && **first.result == 2u) << "h0_0";
  EXPECT_EQ(outcome_of(*second.result), "<success>");
  EXPECT_TRUE(*second.result && **second.result == 6u) << "h0_1 to h0_3";
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(outcome_of(pass.front()), "<success>");
  EXPECT_TRUE(pass.front() && *pass.front() == 4u) << "h0_4 and h0_5";
  for (const log::CapturedLine& line : captured.lines()) {
    EXPECT_LT(line.level, spdlog::level::warn) << line.logger << ": " << line.text;
  }
  EXPECT_THAT(lines_of(read_file(twigs_dir_ / "twig_000000.jsonl")),
              ElementsAre(twig_line(0, 0), twig_line(0, 1), twig_line(0, 2), twig_line(0, 3),
                          twig_line(0, 4), twig_line(0, 5)));
  EXPECT_EQ(lines_of(read_file(segment_path())).size(), 6u);
}

}  // namespace
}  // namespace velk::wal::buffer
