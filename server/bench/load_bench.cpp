// Loading a core of 100 000 messages (48 full twig files of 2048 lines and a partial 49th; another
// size through VELK_LOAD_BENCH_MESSAGES) from disk with tenant::load_core, without a WAL and with a
// WAL tail of 1000 message entries, and every message of it with storage::load_messages, beside a
// raw read and JSON parse of every line of the same twig files. Each load benchmark reports
// `ratio_to_raw` (its seconds over those of the raw pass, measured in the same run) and every
// benchmark `peak_rss_mib`, the growth of the peak resident set of a fresh child process (this
// binary re-run with --measure) over one such operation.
//
//   build/core2-bench/server/bench/velk_load_bench --benchmark_min_time=3
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "storage/load.hpp"
#include "rt/runtime.hpp"
#include "state/tenant_state.hpp"
#include "tenant/load.hpp"
#include "twig/twig.hpp"
#include "wal/wal.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace velk;

constexpr std::uint64_t kWalTailSize = 1000;
// VELK_LOAD_BENCH_MESSAGES sizes the core (default 100 000); the measuring child inherits it.
std::uint64_t message_total() {
  static const std::uint64_t total = [] {
    const char* raw = std::getenv("VELK_LOAD_BENCH_MESSAGES");
    const std::uint64_t given = raw != nullptr ? std::strtoull(raw, nullptr, 10) : 0;
    return given > kWalTailSize ? given : std::uint64_t{100'000};
  }();
  return total;
}
constexpr const char* kCoreId = "bench_core";
constexpr const char* kWalFile = "wal_20240501__00.jsonl";

stdfs::path core_root(const stdfs::path& data_dir) { return data_dir / "tenants" / kCoreId; }

message::TwigLine bench_line(std::uint64_t n) {
  message::TwigLine line;
  line.content = "The user asked about item " + std::to_string(n) +
                 " and the assistant answered with a paragraph of ordinary prose, "
                 "\"quoted\" words, a line break\nand some more text to reach a typical size.";
  line.session_id = "session-" + std::to_string(n % 7);
  line.timestamp = "2024-05-01T12:00:00.123+00:00";
  line.type = n % 2 ? "assistant" : "user";
  line.entry_hash = message::entry_hash(line.session_id, line.type, line.content, line.timestamp);
  line.pi_anchor = message::PiAnchor::from_entry_hash(line.entry_hash);
  line.source_id = "turn-" + std::to_string(n);
  line.twig_id = n / twig::kTwigCapacity;
  line.twig_pos = n % twig::kTwigCapacity;
  return line;
}

void write_file(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The WAL tail: the last kWalTailSize messages as their "message" entries.
std::string wal_tail_text() {
  std::string text;
  for (std::uint64_t n = message_total() - kWalTailSize; n < message_total(); ++n) {
    const message::TwigLine line = bench_line(n);
    text += wal::WalEntry::create("message", line.entry_hash, line.to_json()).serialize();
    text += '\n';
  }
  return text;
}

// A consistent core: twig files, and a state that confirms every line, with its sessions and
// twig list. Removed at exit.
struct Fixture {
  stdfs::path data_dir;
  std::vector<stdfs::path> twig_files;
  std::uint64_t bytes = 0;
  std::string wal_tail;

  Fixture() {
    data_dir = stdfs::temp_directory_path() / ("velk_load_bench_" + std::to_string(::getpid()));
    stdfs::remove_all(data_dir);
    const stdfs::path root = core_root(data_dir);
    TenantState state = TenantState::create();
    state.initialized = true;
    state.total_messages_on_disk = message_total();
    for (int s = 0; s < 7; ++s) {
      SessionInfo info;
      info.id = "session-" + std::to_string(s);
      info.created_at = "2024-05-01T12:00:00.123+00:00";
      info.message_count = message_total() / 7 + 1;
      state.sessions.emplace_back(info.id, info);
    }
    std::string text;
    for (std::uint64_t n = 0; n < message_total(); ++n) {
      text += bench_line(n).to_json();
      text += '\n';
      const bool last_of_twig = (n + 1) % twig::kTwigCapacity == 0 || n + 1 == message_total();
      if (!last_of_twig) continue;
      const std::uint64_t twig_id = n / twig::kTwigCapacity;
      const stdfs::path file = twig::file_path(root / "twigs", twig_id);
      write_file(file, text);
      twig_files.push_back(file);
      bytes += text.size();
      state.twigs.push_back({twig_id, file.string(), n % twig::kTwigCapacity + 1});
      text.clear();
    }
    write_file(root / "state.json", state.serialize_pretty());
    stdfs::create_directories(root / "wal");
    wal_tail = wal_tail_text();
  }
  ~Fixture() { stdfs::remove_all(data_dir); }

  void put_wal_tail() const { write_file(core_root(data_dir) / "wal" / kWalFile, wal_tail); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Every line of every twig file read and parsed once: the floor a load is measured against.
std::uint64_t raw_read_parse(const std::vector<stdfs::path>& files) {
  std::uint64_t values = 0;
  for (const stdfs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      std::size_t lf = bytes.find('\n', pos);
      if (lf == std::string::npos) lf = bytes.size();
      Result<json::Value> value = json::parse(std::string_view(bytes).substr(pos, lf - pos));
      if (value) ++values;
      pos = lf + 1;
    }
  }
  return values;
}

boost::asio::awaitable<void> load_once(stdfs::path data_dir, bool* ok) {
  Result<tenant::CoreHandle> core = co_await tenant::load_core(data_dir, kCoreId);
  *ok = core.has_value();
}

bool run_load(rt::Runtime& runtime, const stdfs::path& data_dir) {
  bool ok = false;
  runtime.run(load_once(data_dir, &ok));
  return ok;
}

boost::asio::awaitable<void> load_messages_once(stdfs::path twigs_dir, std::size_t* count) {
  Result<std::vector<message::LoadedMessage>> messages = co_await storage::load_messages(twigs_dir);
  *count = messages ? messages->size() : 0;
}

std::size_t run_load_messages(rt::Runtime& runtime, const stdfs::path& data_dir) {
  std::size_t count = 0;
  runtime.run(load_messages_once(core_root(data_dir) / "twigs", &count));
  return count;
}

enum class Mode { kRaw, kLoad, kLoadWal, kMessages };

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::kRaw:
      return "raw";
    case Mode::kLoad:
      return "load";
    case Mode::kLoadWal:
      return "load-wal";
    case Mode::kMessages:
      return "messages";
  }
  return "";
}

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The child's side of a memory measurement: one operation on the existing fixture directory,
// then "<peak KiB before> <peak KiB after>".
int measure_child(Mode mode, const stdfs::path& data_dir) {
  velk::log::get("velk_core::tenant")->set_level(spdlog::level::warn);
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::directory_iterator(core_root(data_dir) / "twigs")) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  const long before = max_rss_kib();
  if (mode == Mode::kRaw) {
    benchmark::DoNotOptimize(raw_read_parse(files));
  } else if (mode == Mode::kMessages) {
    rt::Runtime runtime(1, 0);
    if (run_load_messages(runtime, data_dir) != message_total()) return 1;
  } else {
    rt::Runtime runtime(1, 0);
    if (!run_load(runtime, data_dir)) return 1;
  }
  std::printf("%ld %ld\n", before, max_rss_kib());
  return 0;
}

// Peak resident growth of one operation in a fresh process, in MiB; -1 when it failed.
double peak_rss_mib(Mode mode) {
  const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --measure " +
                              mode_name(mode) + " '" + fixture().data_dir.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  long before = 0;
  long after = 0;
  const int read = std::fscanf(pipe, "%ld %ld", &before, &after);
  const int status = ::pclose(pipe);
  if (read != 2 || status != 0) return -1;
  return static_cast<double>(after - before) / 1024.0;
}

// Seconds of the raw pass, the fastest of three, measured once per run.
double raw_seconds() {
  static const double seconds = [] {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(raw_read_parse(fixture().twig_files));
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::min(best, took.count());
    }
    return best;
  }();
  return seconds;
}

// One load of the core (kLoad, kLoadWal) or of its messages (kMessages), in seconds.
double timed_run(Mode mode, rt::Runtime& runtime, const stdfs::path& data_dir,
                 benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = mode == Mode::kMessages ? run_load_messages(runtime, data_dir) == message_total()
                                          : run_load(runtime, data_dir);
  if (!ok) state.SkipWithError("load failed");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// The counters of a load benchmark that spent `loading` seconds in its iterations.
void load_counters(benchmark::State& state, Mode mode, double loading) {
  const double per_run = loading / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().bytes));
  state.counters["us_per_message"] = per_run / message_total() * 1e6;
  state.counters["ratio_to_raw"] = per_run / raw_seconds();
  state.counters["peak_rss_mib"] = peak_rss_mib(mode);
}

void load_benchmark(benchmark::State& state, Mode mode) {
  rt::Runtime runtime(1, 0);
  double loading = 0;
  for (auto _ : state) loading += timed_run(mode, runtime, fixture().data_dir, state);
  load_counters(state, mode, loading);
}

void BM_RawReadParseTwigs(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(raw_read_parse(f.twig_files));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.counters["peak_rss_mib"] = peak_rss_mib(Mode::kRaw);
  state.counters["raw_s"] = raw_seconds();
}
BENCHMARK(BM_RawReadParseTwigs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadCore(benchmark::State& state) { load_benchmark(state, Mode::kLoad); }
BENCHMARK(BM_LoadCore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadCoreWithWalTail(benchmark::State& state) {
  Fixture& f = fixture();
  rt::Runtime runtime(1, 0);
  double loading = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.put_wal_tail();
    state.ResumeTiming();
    loading += timed_run(Mode::kLoadWal, runtime, f.data_dir, state);
  }
  f.put_wal_tail();
  load_counters(state, Mode::kLoadWal, loading);
}
BENCHMARK(BM_LoadCoreWithWalTail)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every message of the core as the history views read it.
void BM_LoadMessages(benchmark::State& state) { load_benchmark(state, Mode::kMessages); }
BENCHMARK(BM_LoadMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--measure") == 0) {
    const std::string mode = argv[2];
    const Mode m = mode == "raw"        ? Mode::kRaw
                   : mode == "load"     ? Mode::kLoad
                   : mode == "messages" ? Mode::kMessages
                                        : Mode::kLoadWal;
    return measure_child(m, argv[3]);
  }
  velk::log::get("velk_core::tenant")->set_level(spdlog::level::warn);
  fixture();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
