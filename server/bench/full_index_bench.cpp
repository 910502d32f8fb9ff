// The full search index read back from "full-index.json" (plus a 1000-line log) against building
// it again from the twig files, and against SQLite FTS5 indexing the same contents in one
// transaction, over 100 000 synthetic messages in 49 twig files.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <stdlib.h>

#include "base/json.hpp"
#include "search/full_index.hpp"
#include "search/full_index_disk.hpp"
#include "twig/twig.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace velk::search;

constexpr std::uint64_t kMessages = 100'000;
constexpr std::uint64_t kTwigSize = 2048;
constexpr std::uint64_t kLogLines = 1000;

struct Lcg {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

std::vector<std::string> vocabulary(std::size_t size) {
  Lcg rng;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < size; ++i) {
    std::string w;
    const std::uint32_t len = 3 + rng.below(8);
    for (std::uint32_t k = 0; k < len; ++k) w += static_cast<char>('a' + rng.below(26));
    words.push_back(std::move(w));
  }
  return words;
}

// Plain turns of 10 to 60 words, every fourth a JSON turn whose text sits in a "text" field.
std::string content(Lcg& rng, const std::vector<std::string>& words, std::uint64_t n) {
  std::string m;
  const std::uint32_t count = 10 + rng.below(51);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t r = rng.below(static_cast<std::uint32_t>(words.size()));
    m += words[r % (1 + rng.below(static_cast<std::uint32_t>(words.size())))];
    m += ' ';
  }
  if (n % 4 == 3) return R"({"type":"text","text":")" + m + R"("})";
  return m;
}

struct Fixture {
  stdfs::path dir;
  std::vector<std::string> contents;
  std::uint64_t index_bytes = 0;
};

std::string read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The twig files, "full-index.json" over all but the last kLogLines messages and the log holding
// those, made once.
const Fixture& fixture() {
  static const Fixture* f = [] {
    auto* out = new Fixture;
    std::string pattern = (stdfs::temp_directory_path() / "velk-fsi-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    out->dir = pattern;
    stdfs::create_directories(out->dir / "twigs");
    const std::vector<std::string> words = vocabulary(30000);
    Lcg rng;
    index::FullSearchIndex built;
    std::string log;
    std::string twig;
    for (std::uint64_t n = 0; n < kMessages; ++n) {
      out->contents.push_back(content(rng, words, n));
      velk::json::Value line = {
          {"content", out->contents.back()}, {"twigId", n / kTwigSize}, {"twigPos", n % kTwigSize}};
      twig += velk::json::dump(line);
      twig += '\n';
      if (n % kTwigSize == kTwigSize - 1 || n == kMessages - 1) {
        std::ofstream(out->dir / "twigs" / fmt::format("twig_{:06}.jsonl", n / kTwigSize),
                      std::ios::binary)
            << twig;
        twig.clear();
      }
      if (n < kMessages - kLogLines) {
        index::add_full_document(built, out->contents.back(), n, n / kTwigSize, n % kTwigSize);
      } else {
        std::vector<std::string> tokens = index::document_tokens(out->contents.back());
        const std::uint64_t length = tokens.size();
        log += index::fsi_log_line(
            index::FsiDoc{std::move(tokens), n, n / kTwigSize, n % kTwigSize, length}, 0);
      }
    }
    const std::string bytes = index::render_full_index_file(
        built, {.program_version = "2.5.49", .tenant_id = "bench", .persisted_at = "now"});
    out->index_bytes = bytes.size();
    std::ofstream(out->dir / "full-index.json", std::ios::binary) << bytes;
    std::ofstream(out->dir / "full-index-log.jsonl", std::ios::binary) << log;
    return out;
  }();
  return *f;
}

void BM_LoadPersistedIndex(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto loaded =
        index::load_full_search_index(f.dir / "full-index.json", f.dir / "full-index-log.jsonl");
    if (!loaded || !loaded->has_value() || (*loaded)->total_docs != kMessages) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["file_MB"] = static_cast<double>(f.index_bytes) / 1e6;
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(kMessages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// What a build does with the twig files: read each, parse each line, tokenize its content.
void BM_BuildFromTwigFiles(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    index::FullSearchIndex built;
    std::uint64_t n = 0;
    for (std::uint64_t twig = 0; twig * kTwigSize < kMessages; ++twig) {
      const std::string text = read_all(f.dir / "twigs" / fmt::format("twig_{:06}.jsonl", twig));
      for (std::string_view line : velk::twig::split_lines(text)) {
        auto value = velk::json::parse(line);
        if (!value) continue;
        index::add_full_document(built, value->at("content").get<std::string>(), n,
                                 value->at("twigId").get<std::uint64_t>(),
                                 value->at("twigPos").get<std::uint64_t>());
        ++n;
      }
    }
    if (built.total_docs != kMessages) {
      state.SkipWithError("build incomplete");
      break;
    }
    benchmark::DoNotOptimize(built);
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(kMessages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The same contents into an FTS5 table, in one transaction, in a file database.
void BM_Fts5IndexSameContents(benchmark::State& state) {
  const Fixture& f = fixture();
  const stdfs::path db_path = f.dir / "fts5.db";
  std::uint64_t db_bytes = 0;
  for (auto _ : state) {
    stdfs::remove(db_path);
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
      state.SkipWithError("sqlite open failed");
      break;
    }
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    if (sqlite3_exec(db, "CREATE VIRTUAL TABLE m USING fts5(content)", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      state.SkipWithError("fts5 unavailable");
      sqlite3_close(db);
      break;
    }
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO m(rowid, content) VALUES (?, ?)", -1, &insert, nullptr);
    for (std::size_t i = 0; i < f.contents.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(insert, 2, f.contents[i].data(), static_cast<int>(f.contents[i].size()),
                        SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    db_bytes = stdfs::file_size(db_path);
  }
  state.counters["db_MB"] = static_cast<double>(db_bytes) / 1e6;
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(kMessages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_LoadPersistedIndex)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BuildFromTwigFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Fts5IndexSameContents)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
