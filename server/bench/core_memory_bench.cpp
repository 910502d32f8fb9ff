// What a busy core keeps per message once its window is full: committed messages are applied to
// one Core through the write path's apply step (no disk, no locks), with a window of 1000
// messages and no resident full index, each message with its own turn id (sourceId) or, as the
// appends of write_path.sh's mem case, none. After a warm-up of 60 000 messages (past the cap of
// the full-index queue) the growth of the heap in use (glibc mallinfo2, allocator overhead
// included) over the next 200 000 is reported as `heap_bytes_per_message`; a window that stays
// full costs nothing there, so the figure is what the lookup tables and queues keep for good.
//
// BM_FullIndexDocuments: what a resident full index keeps per document of the soak's messages
// (bench/common.hpp's message_content, 200 bytes, written by 1 or 8 writers taking turns): the
// heap growth over 200 000 documents added after 60 000, as the append path adds them to an index
// it alone holds, with the postings, spare postings and new terms behind it.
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

// Arena chunks in use and mapped blocks: a large postings list may have pages of its own.
std::uint64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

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

struct PostingsCount {
  std::uint64_t entries = 0;
  std::uint64_t spare = 0;  // reserved beyond the entries
};

PostingsCount count_postings(const search::full::FullSearchIndex& index) {
  PostingsCount count;
  for (const auto& [term, postings] : index.inverted) {
    count.entries += postings.size();
    count.spare += postings.capacity() - postings.size();
  }
  return count;
}

void BM_FullIndexDocuments(benchmark::State& state) {
  // Writers sharing one core: each message's "client" and "turn" numbers are tokens, so one
  // writer (the argument 1) makes a new term of every document, while the soak's eight writers
  // per core repeat each turn number eight times.
  const auto writers = static_cast<std::uint64_t>(state.range(0));
  double bytes_per_document = 0;
  double postings_per_document = 0;
  double spare_postings_per_document = 0;
  double terms_per_document = 0;
  for (auto _ : state) {
    search::full::FullSearchIndex index;
    const auto add = [&index, writers](std::uint64_t n) {
      const auto client = static_cast<int>(n % writers);
      search::full::add_full_document(index,
                                      bench::message_content("soak", client, n / writers, 200), n,
                                      n / tenant::kTwigCapacity, n % tenant::kTwigCapacity);
    };
    std::uint64_t n = 0;
    for (; n < kWarmUp; ++n) add(n);
    const std::uint64_t before = heap_in_use();
    const PostingsCount postings_before = count_postings(index);
    const std::size_t terms_before = index.inverted.size();
    for (; n < kWarmUp + kMeasured; ++n) add(n);
    const std::uint64_t after = heap_in_use();
    const PostingsCount postings_after = count_postings(index);
    const auto per_doc = [](double total) { return total / static_cast<double>(kMeasured); };
    bytes_per_document = per_doc(static_cast<double>(after - before));
    postings_per_document =
        per_doc(static_cast<double>(postings_after.entries - postings_before.entries));
    spare_postings_per_document = per_doc(static_cast<double>(postings_after.spare) -
                                          static_cast<double>(postings_before.spare));
    terms_per_document = per_doc(static_cast<double>(index.inverted.size() - terms_before));
    benchmark::DoNotOptimize(index.total_docs);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kWarmUp + kMeasured)));
  state.counters["heap_bytes_per_document"] = bytes_per_document;
  // Where they go: the postings entries (8 bytes each), the entries reserved but unused, and
  // the new terms, each an inverted-map and an idf-map node with its own string.
  state.counters["postings_per_document"] = postings_per_document;
  state.counters["spare_postings_per_document"] = spare_postings_per_document;
  state.counters["new_terms_per_document"] = terms_per_document;
}
BENCHMARK(BM_FullIndexDocuments)
    ->ArgName("writers")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
