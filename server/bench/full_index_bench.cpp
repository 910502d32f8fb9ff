// The full search index read back from "full-index.json" (plus a 1000-line log) against building
// it again from the twig files, and against SQLite FTS5 indexing the same contents in one
// transaction, over 100 000 synthetic messages in 49 twig files; and the full-index search over
// them, warm, against FTS5 answering MATCH ... ORDER BY rank LIMIT 10 on the same contents.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <stdlib.h>

#include "base/json.hpp"
#include "search/engine.hpp"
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

// The index the build makes from the twig files, through the build itself.
void BM_BuildFullIndex(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto built = full_index::build_from_twigs(f.dir / "twigs");
    if (!built || built->total_docs != kMessages) {
      state.SkipWithError("build failed");
      break;
    }
    benchmark::DoNotOptimize(built);
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(kMessages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The three queries, picked from the built index by document frequency: a rare term (the first
// with 5 to 20 documents), two terms of 2 % to 10 % each that share documents, and the term whose
// share is nearest 80 %.
struct SearchSetup {
  index::FullIndexSnapshot index;
  std::string rare;
  std::string pair;
  std::string common;
  sqlite3* fts = nullptr;
};

const SearchSetup& search_setup() {
  static const SearchSetup* s = [] {
    const Fixture& f = fixture();
    auto* out = new SearchSetup;
    auto built = full_index::build_from_twigs(f.dir / "twigs");
    if (!built) std::abort();
    out->index = std::make_shared<const index::FullSearchIndex>(std::move(*built));
    const auto& inverted = out->index->inverted;
    const double n = static_cast<double>(kMessages);
    std::vector<std::string> middle;
    double best = 1.0;
    for (const auto& [term, postings] : inverted) {
      const double share = static_cast<double>(postings.size()) / n;
      if (out->rare.empty() && postings.size() >= 5 && postings.size() <= 20) out->rare = term;
      if (share >= 0.02 && share <= 0.10 && middle.size() < 2) middle.push_back(term);
      if (std::abs(share - 0.8) < best) {
        best = std::abs(share - 0.8);
        out->common = term;
      }
    }
    if (middle.size() == 2) out->pair = middle[0] + " " + middle[1];

    const stdfs::path db_path = f.dir / "fts5-search.db";
    stdfs::remove(db_path);
    sqlite3_open(db_path.c_str(), &out->fts);
    sqlite3_exec(out->fts, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(out->fts, "CREATE VIRTUAL TABLE m USING fts5(content)", nullptr, nullptr, nullptr);
    sqlite3_exec(out->fts, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(out->fts, "INSERT INTO m(rowid, content) VALUES (?, ?)", -1, &insert,
                       nullptr);
    for (std::size_t i = 0; i < f.contents.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(insert, 2, f.contents[i].data(), static_cast<int>(f.contents[i].size()),
                        SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(out->fts, "COMMIT", nullptr, nullptr, nullptr);
    std::fprintf(stderr, "queries: rare=%s (%zu docs) pair=%s common=%s (%zu docs)\n",
                 out->rare.c_str(), inverted.at(out->rare).size(), out->pair.c_str(),
                 out->common.c_str(), inverted.at(out->common).size());
    return out;
  }();
  return *s;
}

const std::string& query_of(const SearchSetup& s, std::int64_t which) {
  return which == 0 ? s.rare : which == 1 ? s.pair : s.common;
}

// p50 and p99 of the timed iterations, in microseconds.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// Arg 0: rare term, 1: two-term AND, 2: the term in about 80 % of the messages. Warm: the
// index is resident and the twig files are in the page cache after the first query.
void BM_SearchFullIndex(benchmark::State& state) {
  const SearchSetup& s = search_setup();
  engine::FullSearchInput input;
  input.index = s.index;
  input.query = query_of(s, state.range(0));
  input.limit = 10;
  input.twig_dir = fixture().dir / "twigs";
  std::vector<double> micros;
  std::uint64_t total = 0;
  benchmark::DoNotOptimize(engine::search_full_index_blocking(input));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    engine::FullSearchResult result = engine::search_full_index_blocking(input);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    total = result.total;
    benchmark::DoNotOptimize(result);
  }
  std::unordered_set<std::uint64_t> twigs;
  for (const index::DocId doc : engine::match_all_terms(s.index->inverted, input.query)) {
    twigs.insert(s.index->doc_locations.at(doc).twig_id);
  }
  report_percentiles(state, micros);
  state.counters["total"] = static_cast<double>(total);
  state.counters["twig_files_read"] = static_cast<double>(twigs.size());
}

void BM_Fts5Search(benchmark::State& state) {
  const SearchSetup& s = search_setup();
  std::string match = query_of(s, state.range(0));
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(s.fts, "SELECT rowid FROM m WHERE m MATCH ? ORDER BY rank LIMIT 10", -1,
                     &query, nullptr);
  std::vector<double> micros;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    sqlite3_bind_text(query, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    rows = 0;
    while (sqlite3_step(query) == SQLITE_ROW) ++rows;
    sqlite3_reset(query);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  sqlite3_finalize(query);
  report_percentiles(state, micros);
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_LoadPersistedIndex)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BuildFromTwigFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Fts5IndexSameContents)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildFullIndex)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SearchFullIndex)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fts5Search)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
