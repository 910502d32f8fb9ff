// fs::append_file_fsync against the raw system calls that do the same file work, in one run:
//   Append*       the routine: permit, blocking-pool hop, open(O_APPEND), write, [fsync], close
//   RawAppend*    the same open/write/[fsync]/close sequence on the calling thread
//   RawWrite*     write(2) [+ fdatasync] on a descriptor kept open, the floor of any append
//   BlockingPoolRoundTrip  the hop to the blocking pool and back alone
// The overhead is Append / RawAppend (target: under 2x).

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/result.hpp"
#include "base/testing.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"

namespace {

namespace stdfs = std::filesystem;
using boost::asio::awaitable;

// One WAL-sized line.
const std::string kLine = std::string(255, 'x') + "\n";

using ScratchDir = velk::test_support::TempDir;

awaitable<void> append_loop(benchmark::State* state, stdfs::path file, bool sync) {
  for (auto _ : *state) {
    velk::Status appended = co_await velk::fs::append_file_fsync(file, kLine, sync);
    if (!appended) {
      state->SkipWithError(appended.error().text.c_str());
      break;
    }
  }
}

void run_append(benchmark::State& state, bool sync) {
  ScratchDir dir;
  velk::rt::Runtime runtime(4, 8);
  runtime.run(append_loop(&state, dir.path() / "wal.jsonl", sync));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}

void run_raw_append(benchmark::State& state, bool sync) {
  ScratchDir dir;
  const stdfs::path file = dir.path() / "wal.jsonl";
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, kLine.data(), kLine.size()) < 0 || (sync && ::fsync(fd) != 0)) {
      state.SkipWithError("raw append failed");
      break;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}

void run_raw_write(benchmark::State& state, bool sync) {
  ScratchDir dir;
  const stdfs::path file = dir.path() / "wal.jsonl";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  for (auto _ : state) {
    if (::write(fd, kLine.data(), kLine.size()) < 0 || (sync && ::fdatasync(fd) != 0)) {
      state.SkipWithError("raw write failed");
      break;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}

awaitable<void> hop_loop(benchmark::State* state) {
  for (auto _ : *state) {
    auto nothing = [] {};
    co_await velk::rt::run_blocking(nothing);
  }
}

// The round trip to the blocking pool and back that every append pays, with no file work.
void BM_BlockingPoolRoundTrip(benchmark::State& state) {
  velk::rt::Runtime runtime(4, 8);
  runtime.run(hop_loop(&state));
}

void BM_AppendNoSync(benchmark::State& state) { run_append(state, false); }
void BM_RawAppendNoSync(benchmark::State& state) { run_raw_append(state, false); }
void BM_RawWriteNoSync(benchmark::State& state) { run_raw_write(state, false); }
void BM_AppendSync(benchmark::State& state) { run_append(state, true); }
void BM_RawAppendSync(benchmark::State& state) { run_raw_append(state, true); }
void BM_RawWriteFdatasync(benchmark::State& state) { run_raw_write(state, true); }

BENCHMARK(BM_BlockingPoolRoundTrip)->UseRealTime();
BENCHMARK(BM_AppendNoSync)->UseRealTime();
BENCHMARK(BM_RawAppendNoSync)->UseRealTime();
BENCHMARK(BM_RawWriteNoSync)->UseRealTime();
BENCHMARK(BM_AppendSync)->UseRealTime();
BENCHMARK(BM_RawAppendSync)->UseRealTime();
BENCHMARK(BM_RawWriteFdatasync)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
