// Storing one answer under a new key in an idempotency cache that holds `entries` unexpired
// answers, one of which expires with each store: the steady state of writers that send a unique
// idempotencyKey with every request.
//
// BM_RememberScan: the cache as one map over (core id, caller, key) that every store walked
// whole to find the expired entries.
// BM_RememberOrdered: one core's cache (core_write::idempotency_remember), hashed by key, with
// its entries also ordered by stored time, which looks only at the entries that expire.
// BM_KeyedAppend: what a keyed append does in that cache under its core's lock: the look-up of a
// key it has not stored (core_write::idempotency_replay), then the store of its answer.
//
//   build/rel/server/bench/velk_idempotency_bench

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "core_write/repeats.hpp"

namespace {

using namespace velk;

// A new-entry answer of the size the append path stores.
json::Value answer_at(std::uint64_t n) {
  json::Value answer = json::Value::object();
  answer["entryHash"] = std::string(64, 'a');
  answer["messageCount"] = n;
  answer["success"] = true;
  answer["totalMessagesOnDisk"] = n;
  answer["twigId"] = n / 2048;
  answer["twigPos"] = n % 2048;
  return answer;
}

std::string key_at(std::uint64_t n) { return "request-" + std::to_string(n); }

using ScanKey = std::tuple<std::string, std::string, std::string>;
using ScanCache = std::map<ScanKey, app::IdempotencyEntry>;

std::uint64_t scan_remember(ScanCache& cache, ScanKey key, json::Value answer, std::uint64_t now_ms,
                            std::uint64_t ttl_ms) {
  cache.insert_or_assign(std::move(key),
                         app::IdempotencyEntry{.stored_at = now_ms, .answer = std::move(answer)});
  const std::uint64_t cutoff = ttl_ms > now_ms ? 0 : now_ms - ttl_ms;
  std::uint64_t removed = 0;
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->second.stored_at <= cutoff) {
      it = cache.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

// Entry n is stored at n ms and the TTL is `entries` ms, so the store at entries + i ms removes
// exactly the entry stored at i ms and the cache keeps its size.
void BM_RememberScan(benchmark::State& state) {
  const auto entries = static_cast<std::uint64_t>(state.range(0));
  ScanCache cache;
  for (std::uint64_t n = 1; n <= entries; ++n) {
    cache.emplace(ScanKey{"default", "owner", key_at(n)},
                  app::IdempotencyEntry{.stored_at = n, .answer = answer_at(n)});
  }
  std::uint64_t now = entries;
  for (auto _ : state) {
    ++now;
    const std::uint64_t removed = scan_remember(cache, ScanKey{"default", "owner", key_at(now)},
                                                answer_at(now), now, entries);
    benchmark::DoNotOptimize(removed);
  }
  if (cache.size() != entries) state.SkipWithError("the cache did not keep its size");
  state.SetItemsProcessed(state.iterations());
}

// Stores of fresh keys into a cache that holds `entries` unexpired answers, one expiring with each
// store (as BM_RememberScan); each key is first looked up when `look_up_first`.
void store_fresh_keys(benchmark::State& state, bool look_up_first) {
  const auto entries = static_cast<std::uint64_t>(state.range(0));
  app::IdempotencyCache cache;
  for (std::uint64_t n = 1; n <= entries; ++n) {
    cache.assign({"owner", key_at(n)}, {.stored_at = n, .answer = answer_at(n)});
  }
  std::uint64_t now = entries;
  for (auto _ : state) {
    ++now;
    app::IdempotencyKey key{"owner", key_at(now)};
    if (look_up_first && core_write::idempotency_replay(cache, key, now)) {
      state.SkipWithError("a fresh key was replayed");
      break;
    }
    const std::uint64_t removed =
        core_write::idempotency_remember(cache, std::move(key), answer_at(now), now, entries);
    benchmark::DoNotOptimize(removed);
  }
  if (cache.size() != entries) state.SkipWithError("the cache did not keep its size");
  state.SetItemsProcessed(state.iterations());
}

void BM_RememberOrdered(benchmark::State& state) { store_fresh_keys(state, false); }

void BM_KeyedAppend(benchmark::State& state) { store_fresh_keys(state, true); }

BENCHMARK(BM_RememberScan)->Arg(1'000)->Arg(100'000);
BENCHMARK(BM_RememberOrdered)->Arg(1'000)->Arg(100'000);
BENCHMARK(BM_KeyedAppend)->Arg(1'000)->Arg(150'000);

}  // namespace

BENCHMARK_MAIN();
