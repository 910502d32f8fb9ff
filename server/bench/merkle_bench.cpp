// Merkle roots over entry hashes against raw SHA-256 over the same byte count.
//
// A pairwise root over n leaves hashes about n nodes of 128 bytes (two 64-character hex texts)
// and hex-encodes each digest. Each node is one SHA-256 message of three blocks (two of data,
// one of padding), while a single stream over the same bytes needs two blocks per 128 bytes, so
// a tree can reach at most 2/3 of the streaming rate; Sha256Stream/hashed is that comparison.
// Sha256PerNode hashes the same 128-byte messages one by one through crypto::sha256_hex, the
// generic one-shot path. Sha256Stream/leaves streams only the n * 64 leaf bytes.
//
// CoreRootAfterOneAppend is the recomputation behind GET /merkle/root after one append to a
// 100 000-line core in a temporary directory (48 full twigs and one of 1696 lines, each line the
// size of a short message): every twig but the newest is a cache hit. With the twig frontiers
// remembered (/1) the newest twig costs its last line and the new one; with none (/0) it is read
// and hashed whole. CoreRootCold is the first recomputation of that core: every twig hashed.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include "crypto/sha256.hpp"
#include "merkle/merkle.hpp"
#include "twig/twig.hpp"

namespace {

using velk::crypto::sha256_hex;
namespace merkle = velk::merkle;

std::vector<std::string> make_leaves(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(sha256_hex(fmt::format("entry {}", i)));
  return out;
}

const std::vector<std::string>& leaves(std::size_t n) {
  static std::map<std::size_t, std::vector<std::string>> by_count;
  auto& l = by_count[n];
  if (l.empty()) l = make_leaves(n);
  return l;
}

// Nodes a pairwise root hashes for n leaves (an odd last node is hashed with itself).
std::uint64_t pairwise_nodes(std::uint64_t n) {
  std::uint64_t nodes = 0;
  while (n > 1) {
    n = (n + 1) / 2;
    nodes += n;
  }
  return nodes;
}

void MerkleRoot(benchmark::State& state) {
  const auto& l = leaves(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string root = merkle::merkle_root(l);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * pairwise_nodes(l.size()) * 128));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * l.size()));
}

void FrontierRoot(benchmark::State& state) {
  const auto& l = leaves(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    merkle::MerkleFrontier frontier;
    for (const auto& h : l) frontier.push(h);
    std::string root = frontier.root();
    benchmark::DoNotOptimize(root);
  }
  // n - 1 merges in push and at most log2(n) in root; count the pushes' merges.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (l.size() - 1) * 128));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * l.size()));
}

void Sha256StreamHashedBytes(benchmark::State& state) {
  const std::string bytes(pairwise_nodes(static_cast<std::uint64_t>(state.range(0))) * 128, 'a');
  for (auto _ : state) {
    std::string digest = sha256_hex(bytes);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

void Sha256StreamLeafBytes(benchmark::State& state) {
  std::string bytes;
  for (const auto& h : leaves(static_cast<std::size_t>(state.range(0)))) bytes += h;
  for (auto _ : state) {
    std::string digest = sha256_hex(bytes);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

void Sha256PerNode(benchmark::State& state) {
  const std::uint64_t nodes = pairwise_nodes(static_cast<std::uint64_t>(state.range(0)));
  std::string message = leaves(2)[0] + leaves(2)[1];
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < nodes; ++i) {
      std::string digest = sha256_hex(message);
      message[0] = digest[0];
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * nodes * 128));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

// A core's twigs directory of `lines` lines, laid out as the server writes them, removed at the
// end; append() adds the next line.
class TwigCore {
 public:
  explicit TwigCore(std::uint64_t lines)
      : root_(std::filesystem::temp_directory_path() /
              fmt::format("velk_merkle_bench_{}", ::getpid())) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(dir());
    std::string twig;
    for (; next_ < lines; ++next_) {
      twig += line(next_);
      if ((next_ + 1) % velk::twig::kTwigCapacity == 0 || next_ + 1 == lines) {
        write(next_, twig);
        twig.clear();
      }
    }
  }
  ~TwigCore() { std::filesystem::remove_all(root_); }
  TwigCore(const TwigCore&) = delete;
  TwigCore& operator=(const TwigCore&) = delete;

  std::filesystem::path dir() const { return root_ / "twigs"; }
  void append() {
    write(next_, line(next_));
    ++next_;
  }

 private:
  static std::string line(std::uint64_t i) {
    return fmt::format(R"({{"content":"{}","entryHash":"{}","sessionId":"session-0",)"
                       R"("timestamp":"2025-01-01T12:00:00.123+00:00","twigId":{},"twigPos":{},)"
                       R"("type":"user"}})"
                       "\n",
                       std::string(300, 'w'), sha256_hex(fmt::format("entry {}", i)),
                       i / velk::twig::kTwigCapacity, i % velk::twig::kTwigCapacity);
  }
  // Appends `text` to the twig of line `i`.
  void write(std::uint64_t i, const std::string& text) const {
    std::ofstream out(velk::twig::file_path(dir(), i / velk::twig::kTwigCapacity),
                      std::ios::binary | std::ios::app);
    out << text;
  }

  std::filesystem::path root_;
  std::uint64_t next_ = 0;
};

constexpr std::uint64_t kCoreLines = 100'000;

void CoreRootAfterOneAppend(benchmark::State& state) {
  const bool remembered = state.range(0) != 0;
  TwigCore core(kCoreLines);
  merkle::TwigMerkleCache cache;
  merkle::TwigFrontiers frontiers;
  benchmark::DoNotOptimize(merkle::recompute_from_twigs(core.dir(), cache, frontiers));
  for (auto _ : state) {
    state.PauseTiming();
    core.append();
    merkle::TwigFrontiers none;
    state.ResumeTiming();
    merkle::CoreRoot root =
        merkle::recompute_from_twigs(core.dir(), cache, remembered ? frontiers : none);
    benchmark::DoNotOptimize(root);
  }
}

void CoreRootCold(benchmark::State& state) {
  TwigCore core(kCoreLines);
  for (auto _ : state) {
    merkle::TwigMerkleCache cache;
    merkle::TwigFrontiers none;
    merkle::CoreRoot root = merkle::recompute_from_twigs(core.dir(), cache, none);
    benchmark::DoNotOptimize(root);
  }
}

BENCHMARK(MerkleRoot)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(FrontierRoot)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256StreamHashedBytes)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256StreamLeafBytes)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256PerNode)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
// 300 appends keep the newest twig below 2048 lines, so every run has the same twig to resume.
BENCHMARK(CoreRootAfterOneAppend)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(CoreRootCold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
