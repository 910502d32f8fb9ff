// Loading one full twig file (2048 lines) through the twig and message readers, beside a raw
// read(2) of the same bytes and a raw read followed by the same line cut and JSON parse.
//
//   build/msg-bench/server/bench/velk_twig_bench --benchmark_min_time=1
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/json.hpp"
#include "fs/fs.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "storage/load.hpp"
#include "rt/runtime.hpp"
#include "twig/twig.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace velk;

// A twig directory with one full twig of realistic lines, removed at exit.
struct Fixture {
  stdfs::path dir;
  stdfs::path file;
  std::size_t bytes = 0;

  Fixture() {
    dir = stdfs::temp_directory_path() / ("velk_twig_bench_" + std::to_string(::getpid()));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    file = twig::file_path(dir, 0);
    std::string text;
    for (std::uint64_t n = 0; n < twig::kTwigCapacity; ++n) {
      message::TwigLine line;
      line.content = "The user asked about item " + std::to_string(n) +
                     " and the assistant answered with a paragraph of ordinary prose, "
                     "\"quoted\" words, a line break\nand some more text to reach a typical size.";
      line.session_id = "session-" + std::to_string(n % 7);
      line.timestamp = "2024-05-01T12:00:00.123+00:00";
      line.type = n % 2 ? "assistant" : "user";
      line.entry_hash =
          message::entry_hash(line.session_id, line.type, line.content, line.timestamp);
      line.pi_anchor = message::PiAnchor::from_entry_hash(line.entry_hash);
      line.source_id = "turn-" + std::to_string(n);
      line.twig_id = 0;
      line.twig_pos = n;
      text += line.to_json();
      text += '\n';
    }
    std::ofstream(file, std::ios::binary) << text;
    bytes = text.size();
  }
  ~Fixture() { stdfs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string raw_read(const stdfs::path& path, std::size_t size_hint) {
  std::string buf(size_hint + 1, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(used);
  return buf;
}

void BM_RawRead(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string bytes = raw_read(f.file, f.bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_RawRead);

void BM_RawReadParse(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string bytes = raw_read(f.file, f.bytes);
    std::vector<json::Value> values;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      std::size_t lf = bytes.find('\n', pos);
      if (lf == std::string::npos) lf = bytes.size();
      auto value = json::parse(std::string_view(bytes).substr(pos, lf - pos));
      if (value) values.push_back(std::move(*value));
      pos = lf + 1;
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_RawReadParse);

// The synchronous routines, on the calling thread.
void BM_ReadTextFileParseLines(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto text = fs::read_text_file(f.file);
    std::vector<json::Value> values = twig::parse_lines(*text);
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_ReadTextFileParseLines);

void BM_ListTwigEntriesBlocking(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::vector<message::LoadedMessage> messages = storage::list_twig_entries_blocking(f.dir);
    benchmark::DoNotOptimize(messages.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_ListTwigEntriesBlocking);

// The asynchronous routines, awaited from a task, so the blocking-pool hop is included.
boost::asio::awaitable<void> get_twig_entries_loop(benchmark::State* state, stdfs::path dir) {
  for (auto _ : *state) {
    auto values = co_await twig::get_twig_entries(dir, 0);
    benchmark::DoNotOptimize(values->data());
  }
}

void BM_GetTwigEntries(benchmark::State& state) {
  Fixture& f = fixture();
  rt::Runtime runtime(1, 1);
  runtime.run(get_twig_entries_loop(&state, f.dir));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_GetTwigEntries)->UseRealTime();

boost::asio::awaitable<void> load_messages_loop(benchmark::State* state, stdfs::path dir) {
  for (auto _ : *state) {
    auto messages = co_await storage::load_messages(dir);
    benchmark::DoNotOptimize(messages->data());
  }
}

void BM_LoadMessages(benchmark::State& state) {
  Fixture& f = fixture();
  rt::Runtime runtime(1, 1);
  runtime.run(load_messages_loop(&state, f.dir));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_LoadMessages)->UseRealTime();

boost::asio::awaitable<void> load_states_loop(benchmark::State* state, stdfs::path dir) {
  for (auto _ : *state) {
    auto messages = co_await storage::load_message_states(dir, 5000);
    benchmark::DoNotOptimize(messages->data());
  }
}

void BM_LoadMessageStates(benchmark::State& state) {
  Fixture& f = fixture();
  rt::Runtime runtime(1, 1);
  runtime.run(load_states_loop(&state, f.dir));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_LoadMessageStates)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
