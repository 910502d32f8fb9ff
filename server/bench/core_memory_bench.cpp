// What a busy core keeps per message once its window is full: committed messages are applied to
// one Core through the write path's apply step (no disk, no locks), with a window of 1000
// messages and no resident full index, each message with its own turn id (sourceId) or, as the
// appends of write_path.sh's mem case, none. After a warm-up of 60 000 messages (past the cap of
// the full-index queue) the growth of the heap in use (glibc mallinfo2, allocator overhead
// included) over the next 200 000 is reported as `heap_bytes_per_message`; a window that stays
// full costs nothing there, so the figure is what the lookup tables and queues keep for good.
//
// BM_FullIndexDocuments: what a resident full index keeps per document of the soak's messages
// (bench/common.hpp's message_content, 200 bytes, each with its own turn number): the heap growth
// over 200 000 documents added after 60 000, as the append path adds them to an index it alone
// holds.
//
//   build/rel/server/bench/velk_core_memory_bench --benchmark_min_time=1
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "common.hpp"
#include "core_write/write_path.hpp"
#include "search/full/index.hpp"
#include "state/tenant_state.hpp"
#include "tenant/core.hpp"

namespace {

using namespace velk;

constexpr std::uint64_t kWarmUp = 60'000;
constexpr std::uint64_t kMeasured = 200'000;

core_write::PlacedMessage placed_message(std::uint64_t n, bool source_id) {
  core_write::PlacedMessage placed;
  placed.message = core_write::NewMessage{
      .session_id = "s1",
      .type = n % 2 ? "assistant" : "user",
      .content = "message " + std::to_string(n) + " about the weather and the harbour lights",
      .timestamp = "2024-05-01T12:00:00." + std::to_string(n) + "+00:00",
      .source_id =
          source_id ? std::optional<std::string>("turn-" + std::to_string(n)) : std::nullopt};
  placed.hashes = core_write::hash_message(placed.message);
  placed.sequence = n;
  placed.twig_id = n / tenant::kTwigCapacity;
  placed.twig_pos = n % tenant::kTwigCapacity;
  return placed;
}

std::uint64_t heap_in_use() { return mallinfo2().uordblks; }

void BM_AppliedMessagesBeyondTheWindow(benchmark::State& state) {
  ::setenv("VELK_MAX_WINDOW_MESSAGES", "1000", 1);
  const bool source_ids = state.range(0) != 0;
  double bytes_per_message = 0;
  for (auto _ : state) {
    tenant::Core core("/nonexistent-bench-dir", "bench_core");
    SessionInfo session;
    session.id = "s1";
    core.state.upsert_session("s1", std::move(session));
    std::uint64_t n = 0;
    for (; n < kWarmUp; ++n) (void)core_write::apply_committed(core, placed_message(n, source_ids));
    const std::uint64_t before = heap_in_use();
    for (; n < kWarmUp + kMeasured; ++n)
      (void)core_write::apply_committed(core, placed_message(n, source_ids));
    const std::uint64_t after = heap_in_use();
    bytes_per_message = static_cast<double>(after - before) / static_cast<double>(kMeasured);
    benchmark::DoNotOptimize(core.messages.window->size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kWarmUp + kMeasured)));
  state.counters["heap_bytes_per_message"] = bytes_per_message;
}
BENCHMARK(BM_AppliedMessagesBeyondTheWindow)
    ->ArgName("source_ids")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_FullIndexDocuments(benchmark::State& state) {
  double bytes_per_document = 0;
  for (auto _ : state) {
    search::full::FullSearchIndex index;
    const auto add = [&index](std::uint64_t n) {
      search::full::add_full_document(index, bench::message_content("soak", 3, n, 200), n,
                                      n / tenant::kTwigCapacity, n % tenant::kTwigCapacity);
    };
    std::uint64_t n = 0;
    for (; n < kWarmUp; ++n) add(n);
    const std::uint64_t before = heap_in_use();
    for (; n < kWarmUp + kMeasured; ++n) add(n);
    const std::uint64_t after = heap_in_use();
    bytes_per_document = static_cast<double>(after - before) / static_cast<double>(kMeasured);
    benchmark::DoNotOptimize(index.total_docs);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kWarmUp + kMeasured)));
  state.counters["heap_bytes_per_document"] = bytes_per_document;
}
BENCHMARK(BM_FullIndexDocuments)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
