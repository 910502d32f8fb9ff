// Group commit against the ceiling of a raw append loop.
//
// BM_GroupCommit: `writers` tasks write to one core the way the append path does: take the core
// lock, assign the next sequence number, enqueue the WAL entry and the twig line, release the
// core, wait for the commit. Batches are written by the threshold flush and by a group-commit
// loop that flushes every VELK_WAL_BATCH_WINDOW_MS (10 ms). Reports messages/s and the p99 of a
// writer's wait from enqueue to outcome.
//
// BM_GroupCommitApplied: the same, with each write carrying its commit step as the append path's
// does: the flush applies the batch's steps under the core lock, in one pass, before it tells
// the writers, so every batch waits once more for the lock that the writers take to enqueue.
//
// BM_RawAppend: as many lines as 64 writers write, stamped the same way (one clock reading per
// batch), in batches of 50: one
// write of the WAL batch and one of the twig lines into files kept open, each followed by one
// fdatasync when syncing. Nothing else: no locks, no tasks, no open per append.
//
// fsync:1 sets VELK_GROUPCOMMIT_FSYNC (and syncs the raw loop). Files go below the working
// directory (a real disk, so that syncing costs what it costs).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "perf/registry.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "twig/twig.hpp"
#include "wal/buffer.hpp"
#include "wal/wal.hpp"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
namespace buffer = velk::wal::buffer;
using SteadyClock = std::chrono::steady_clock;

constexpr int kMessagesPerWriter = 100;
constexpr std::uint64_t kRawBatch = 50;
constexpr std::uint64_t kRawMessages = 64 * kMessagesPerWriter;
constexpr auto kWindow = std::chrono::milliseconds(10);

// A twig line of the size the append path writes (about 330 bytes).
std::string message_line(std::uint64_t seq) {
  const velk::twig::Placement at = velk::twig::placement(seq);
  return fmt::format(
      R"({{"content":"benchmark message {} with some ordinary text of a conversation turn that an )"
      R"(agent records","entryHash":"{:064x}","sessionId":"bench-session","sourceId":null,)"
      R"("timestamp":"2025-01-01T00:00:00.123+00:00","twigId":{},"twigPos":{},"type":"user"}})",
      seq, seq, at.twig_id, at.twig_pos);
}

std::string entry_hash(std::uint64_t seq) { return fmt::format("{:064x}", seq); }

stdfs::path fresh_dir(const char* name) {
  const stdfs::path dir = stdfs::current_path() / "wal-bench-data" / name;
  stdfs::remove_all(dir);
  stdfs::create_directories(dir / "wal");
  stdfs::create_directories(dir / "twigs");
  return dir;
}

class ScopedFsync {
 public:
  explicit ScopedFsync(bool on) { ::setenv("VELK_GROUPCOMMIT_FSYNC", on ? "1" : "0", 1); }
  ~ScopedFsync() { ::unsetenv("VELK_GROUPCOMMIT_FSYNC"); }
};

struct Round {
  buffer::WalBuffers buffers = buffer::make_wal_buffers();
  stdfs::path wal_dir;
  stdfs::path twigs_dir;
  velk::rt::AsyncMutex<std::uint64_t> core{0};  // the core's write lock and message sequence
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> failures{0};
  bool steps = false;
  std::atomic<std::uint64_t> applied{0};
};

// A write's in-memory effect, applied under the core lock.
class CountStep final : public buffer::CommitStep {
 public:
  explicit CountStep(Round* round) : round_(round) {}
  [[nodiscard]] const void* owner() const noexcept override { return &round_->core; }
  asio::awaitable<std::unique_ptr<OwnerLock>> lock_owner() override {
    velk::rt::AsyncMutex<std::uint64_t>::Guard guard = co_await round_->core.lock();
    co_return std::make_unique<Held>(std::move(guard));
  }
  asio::awaitable<void> apply_pass(std::span<const std::shared_ptr<buffer::CommitStep>> run,
                                   std::unique_ptr<OwnerLock> lock) override {
    round_->applied.fetch_add(run.size());
    co_return;
  }

 private:
  struct Held final : OwnerLock {
    explicit Held(velk::rt::AsyncMutex<std::uint64_t>::Guard held) : guard(std::move(held)) {}
    velk::rt::AsyncMutex<std::uint64_t>::Guard guard;
  };
  Round* round_;
};

asio::awaitable<void> writer(Round* round, int count, std::vector<std::uint64_t>* waits,
                             velk::rt::OneShot<bool>::Sender done) {
  for (int i = 0; i < count; ++i) {
    std::optional<buffer::CommitReceiver> rx;
    const auto start = SteadyClock::now();
    {
      auto seq = co_await round->core.lock();
      const std::uint64_t n = (*seq)++;
      const std::string line = message_line(n);
      const velk::twig::Placement at = velk::twig::placement(n);
      buffer::FlushDir dirs{round->wal_dir, round->twigs_dir};
      buffer::WalItem item{"message", entry_hash(n), line};
      std::shared_ptr<buffer::CommitStep> step;
      if (round->steps) step = std::make_shared<CountStep>(round);
      buffer::CommitReceiver queued =
          co_await buffer::enqueue(round->buffers, "bench", std::move(dirs), std::move(item),
                                   at.twig_id, line, std::move(step));
      rx.emplace(std::move(queued));
    }
    std::optional<velk::Status> outcome = co_await rx->receive();
    waits->push_back(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count()));
    if (!outcome || !*outcome) round->failures.fetch_add(1);
  }
  done.send(true);
}

// The periodic group-commit pass of the background maintenance.
asio::awaitable<void> group_commit_loop(Round* round, velk::rt::OneShot<bool>::Sender done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = SteadyClock::now();
  while (!round->stop.load()) {
    next += kWindow;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    std::vector<buffer::FlushTarget> targets = co_await buffer::flush_targets(round->buffers);
    for (buffer::FlushTarget& target : targets) {
      velk::Result<std::uint64_t> flushed =
          co_await buffer::flush_with_dir(round->buffers, target.core_id);
      (void)flushed;
    }
  }
  done.send(true);
}

asio::awaitable<void> run_round(Round* round, int writers,
                                std::vector<std::vector<std::uint64_t>>* waits) {
  auto executor = co_await asio::this_coro::executor;
  auto [loop_done, loop_finished] = velk::rt::OneShot<bool>::make();
  velk::rt::spawn(executor, group_commit_loop(round, std::move(loop_done)));
  std::vector<velk::rt::OneShot<bool>::Receiver> finished;
  for (int w = 0; w < writers; ++w) {
    auto [done, rx] = velk::rt::OneShot<bool>::make();
    velk::rt::spawn(executor, writer(round, kMessagesPerWriter, &(*waits)[w], std::move(done)));
    finished.push_back(std::move(rx));
  }
  for (auto& rx : finished) {
    std::optional<bool> ok = co_await rx.receive();
    (void)ok;
  }
  round->stop = true;
  std::optional<bool> ok = co_await loop_finished.receive();
  (void)ok;
}

std::uint64_t p99(std::vector<std::uint64_t> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t rank = (samples.size() * 99 + 99) / 100;  // ceil(0.99 n)
  return samples[std::min(samples.size(), std::max<std::size_t>(rank, 1)) - 1];
}

void group_commit(benchmark::State& state, bool steps) {
  const int writers = static_cast<int>(state.range(0));
  const ScopedFsync fsync(state.range(1) != 0);
  double seconds = 0;
  std::uint64_t messages = 0;
  std::uint64_t failures = 0;
  std::vector<std::uint64_t> all_waits;
  for (auto _ : state) {
    const stdfs::path dir = fresh_dir("group");
    Round round;
    round.steps = steps;
    round.wal_dir = dir / "wal";
    round.twigs_dir = dir / "twigs";
    std::vector<std::vector<std::uint64_t>> waits(static_cast<std::size_t>(writers));
    velk::rt::Runtime runtime;
    const auto start = SteadyClock::now();
    runtime.run(run_round(&round, writers, &waits));
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    messages += static_cast<std::uint64_t>(writers) * kMessagesPerWriter;
    failures += round.failures.load();
    if (steps && round.applied.load() != static_cast<std::uint64_t>(writers) * kMessagesPerWriter) {
      ++failures;
    }
    for (const auto& w : waits) all_waits.insert(all_waits.end(), w.begin(), w.end());
  }
  state.counters["msgs_per_s"] = static_cast<double>(messages) / seconds;
  state.counters["p99_wait_us"] = static_cast<double>(p99(std::move(all_waits)));
  state.counters["failures"] = static_cast<double>(failures);
  // Batches written, and their mean write time, from the flush histogram.
  auto& flushes = velk::perf::registry().wal_groupcommit_flush;
  const double count = static_cast<double>(flushes.count.load());
  state.counters["flushes"] = count;
  state.counters["flush_mean_us"] = static_cast<double>(flushes.sum.load()) / std::max(count, 1.0);
  flushes.reset();
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

void BM_RawAppend(benchmark::State& state) {
  const std::uint64_t total = kRawMessages;
  const bool sync = state.range(0) != 0;
  double seconds = 0;
  std::uint64_t messages = 0;
  for (auto _ : state) {
    const stdfs::path dir = fresh_dir("raw");
    const int wal = ::open((dir / "wal" / "wal_raw.jsonl").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int twig = ::open((dir / "twigs" / "twig_000000.jsonl").c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (wal < 0 || twig < 0) std::abort();
    const auto start = SteadyClock::now();
    std::string wal_text;
    std::string twig_text;
    for (std::uint64_t n = 0; n < total;) {
      wal_text.clear();
      twig_text.clear();
      const velk::wal::EntryStamp stamp = velk::wal::EntryStamp::now();
      for (std::uint64_t i = 0; i < kRawBatch && n < total; ++i, ++n) {
        const std::string line = message_line(n);
        velk::wal::WalEntry::create("message", entry_hash(n), line, stamp).write_compact(wal_text);
        wal_text.push_back('\n');
        twig_text.append(line);
        twig_text.push_back('\n');
      }
      write_all(wal, wal_text);
      if (sync) ::fdatasync(wal);
      write_all(twig, twig_text);
      if (sync) ::fdatasync(twig);
    }
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    ::close(wal);
    ::close(twig);
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    messages += total;
  }
  state.counters["msgs_per_s"] = static_cast<double>(messages) / seconds;
}

void BM_GroupCommit(benchmark::State& state) { group_commit(state, false); }
void BM_GroupCommitApplied(benchmark::State& state) { group_commit(state, true); }

void group_commit_args(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{1, 8, 64}, {0, 1}})
      ->ArgNames({"writers", "fsync"})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
}

BENCHMARK(BM_GroupCommit)->Apply(group_commit_args);
BENCHMARK(BM_GroupCommitApplied)->Apply(group_commit_args);
BENCHMARK(BM_RawAppend)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("fsync")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
