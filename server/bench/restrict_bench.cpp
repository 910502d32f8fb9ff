// One restriction of a stored message against the file work it cannot avoid, on a core of
// 2000 messages in 20 sessions whose state file lists 500 restricted entries.
//
// BM_RestrictRoute: http::routes::restrict_message of a message in the window, as PUT
// /message/restrict runs it behind the router (entry-session check, the core's write lock, one
// WAL line, the state file).
// BM_RawStateWriteAndWalAppend: state::persist_state of the same state and one wal::append_entry
// with the same line, nothing else.
//
// Each benchmark iteration runs kPerRun requests inside one task, so that the runtime's start is
// shared by all of them; items_per_second is requests per second.
//
//   build/rel/server/bench/velk_restrict_bench --benchmark_min_time=2
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "http/routes/restriction.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "rt/testing.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"
#include "wal/wal.hpp"

namespace {

using namespace velk;
namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::string_view kCore = "bench_core";
constexpr std::uint64_t kMessages = 2000;
constexpr std::uint64_t kRestricted = 500;
constexpr int kPerRun = 200;

struct Fixture {
  stdfs::path dir;
  std::string hash;  // the message every request restricts
};

Fixture make_fixture() {
  std::string tmpl = (stdfs::temp_directory_path() / "velk-restrict-bench-XXXXXX").string();
  Fixture f{stdfs::path(::mkdtemp(tmpl.data())), {}};
  const stdfs::path root = tenant::core_paths(f.dir, kCore).root;
  stdfs::create_directories(root / "twigs");
  TenantState state = TenantState::create();
  std::ofstream twig(root / "twigs" / "twig_000000.jsonl", std::ios::binary);
  for (std::uint64_t n = 0; n < kMessages; ++n) {
    message::TwigLine line;
    line.session_id = "s" + std::to_string(n % 20);
    line.type = "user";
    line.timestamp = "2024-05-01T12:00:00." + std::to_string(n) + "+00:00";
    line.content = "message " + std::to_string(n) + " about the weather and the harbour lights";
    line.entry_hash = message::entry_hash(line.session_id, line.type, line.content, line.timestamp);
    line.twig_pos = n;
    twig << line.to_json() << "\n";
    if (n < kRestricted) state.add_restricted_entry(line.entry_hash);
    if (n == kMessages - 1) f.hash = line.entry_hash;
  }
  for (int s = 0; s < 20; ++s) {
    SessionInfo info;
    info.id = "s" + std::to_string(s);
    info.created_at = "2024-05-01T12:00:00+00:00";
    state.upsert_session(info.id, std::move(info));
  }
  std::ofstream(root / "state.json", std::ios::binary) << state.serialize_pretty();
  return f;
}

asio::awaitable<void> restrict_many(app::AppStateHandle state, std::string hash) {
  for (int i = 0; i < kPerRun; ++i) {
    json::Value body = json::Value::object();
    body["entryHash"] = hash;
    http::message::RouteInput input{.state = state,
                                    .core_id = std::string(kCore),
                                    .body = json::Box(std::move(body)),
                                    .principal = access::Principal{access::Principal::Owner{}}};
    Result<http::message::Response> answer =
        co_await http::routes::restrict_message(std::move(input));
    if (!answer || answer->status != 200) std::abort();
  }
}

asio::awaitable<void> write_many(stdfs::path root, stdfs::path wal_dir, TenantState state,
                                 std::string hash) {
  for (int i = 0; i < kPerRun; ++i) {
    Status persisted = co_await state::persist_state(root, state.clone());
    Status appended =
        co_await wal::append_entry(wal_dir, "restrict", hash, R"({"restricted":true})");
    if (!persisted || !appended) std::abort();
  }
}

void BM_RestrictRoute(benchmark::State& bench) {
  const Fixture f = make_fixture();
  const app::AppStateHandle state = app::AppState::create(f.dir);
  for (auto _ : bench) rt::testing::run(restrict_many(state, f.hash));
  bench.SetItemsProcessed(bench.iterations() * kPerRun);
  stdfs::remove_all(f.dir);
}
BENCHMARK(BM_RestrictRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawStateWriteAndWalAppend(benchmark::State& bench) {
  const Fixture f = make_fixture();
  const tenant::CorePaths paths = tenant::core_paths(f.dir, kCore);
  std::ifstream in(paths.root / "state.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  Result<TenantState> state = TenantState::deserialize(text);
  if (!state) std::abort();
  state->add_restricted_entry(f.hash);
  for (auto _ : bench) {
    rt::testing::run(write_many(paths.root, paths.wal, state->clone(), f.hash));
  }
  bench.SetItemsProcessed(bench.iterations() * kPerRun);
  stdfs::remove_all(f.dir);
}
BENCHMARK(BM_RawStateWriteAndWalAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
