// Merkle roots over entry hashes against raw SHA-256 over the same byte count.
//
// A pairwise root over n leaves hashes about n nodes of 128 bytes (two 64-character hex texts)
// and hex-encodes each digest. Each node is one SHA-256 message of three blocks (two of data,
// one of padding), while a single stream over the same bytes needs two blocks per 128 bytes, so
// a tree can reach at most 2/3 of the streaming rate; Sha256Stream/hashed is that comparison.
// Sha256PerNode hashes the same 128-byte messages one by one through crypto::sha256_hex, the
// generic one-shot path. Sha256Stream/leaves streams only the n * 64 leaf bytes.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "crypto/sha256.hpp"
#include "merkle/merkle.hpp"

namespace {

using velk::crypto::sha256_hex;
namespace merkle = velk::crypto::merkle;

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

BENCHMARK(MerkleRoot)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(FrontierRoot)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256StreamHashedBytes)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256StreamLeafBytes)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256PerNode)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
