// The full search index read back from "full-index.json" (plus a 1000-line log) against building
// it again from the twig files, and against SQLite FTS5 indexing the same contents in one
// transaction, over 100 000 synthetic messages in 49 twig files; and the full-index search over
// them, warm, against FTS5 answering MATCH ... ORDER BY rank LIMIT 10 on the same contents.
// Also a full-history recall of 20 000 terms against the window recall of the same text.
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
#include <thread>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/json.hpp"
#include "rt/runtime.hpp"
#include "search/full/index.hpp"
#include "search/full/index_log.hpp"
#include "search/full/persist.hpp"
#include "search/full/recall.hpp"
#include "search/text/text.hpp"
#include "search/window/engine.hpp"
#include "search/window/twig_line_cache.hpp"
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

// Planted words with known shares, so that the search queries do not depend on the drawn
// vocabulary: one in 80 % of the messages, and two of about 5 % each that meet in 1 of 437.
constexpr std::string_view kCommonMarker = "markercommon";
constexpr std::string_view kPairMarkers = "markeralpha markerbeta";

// Plain turns of 10 to 60 words, every fourth a JSON turn whose text sits in a "text" field.
std::string content(Lcg& rng, const std::vector<std::string>& words, std::uint64_t n) {
  std::string m;
  const std::uint32_t count = 10 + rng.below(51);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t r = rng.below(static_cast<std::uint32_t>(words.size()));
    m += words[r % (1 + rng.below(static_cast<std::uint32_t>(words.size())))];
    m += ' ';
  }
  if (n % 5 != 0) m += "markercommon ";
  if (n % 19 == 0) m += "markeralpha ";
  if (n % 23 == 0) m += "markerbeta ";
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

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
double status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1)) * 1024.0;
    }
  }
  return 0.0;
}

// Peak RSS of a phase: the high-water mark is reset to the current RSS at the start.
class PeakRss {
 public:
  PeakRss() {
    // Freed heap handed back first, so that what the phase allocates shows as growth.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = status_bytes("VmRSS");
  }
  // Growth of the peak over the RSS at the start, in bytes.
  [[nodiscard]] double growth() const { return status_bytes("VmHWM") - base_; }
  // Growth of the current RSS.
  [[nodiscard]] double retained() const { return status_bytes("VmRSS") - base_; }

 private:
  double base_ = 0.0;
};

// Appends message `n` of `messages` to `twig` as its twig line, and writes the twig file into
// `twigs` when the line ends one.
void add_twig_line(const stdfs::path& twigs, std::string& twig, std::uint64_t n,
                   std::uint64_t messages, std::string_view text) {
  const velk::json::Value line = {{"content", text},
                                  {"entryHash", fmt::format("{:064x}", n * 0x9e3779b97f4a7c15ULL)},
                                  {"twigId", n / kTwigSize},
                                  {"twigPos", n % kTwigSize},
                                  {"type", n % 2 == 0 ? "user" : "assistant"}};
  twig += velk::json::dump(line);
  twig += '\n';
  if (n % kTwigSize == kTwigSize - 1 || n == messages - 1) {
    std::ofstream(twigs / fmt::format("twig_{:06}.jsonl", n / kTwigSize), std::ios::binary) << twig;
    twig.clear();
  }
}

std::string temp_dir(std::string_view prefix) {
  std::string pattern = (stdfs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// The twig files, "full-index.json" over all but the last kLogLines messages and the log holding
// those, made once.
const Fixture& fixture() {
  static const Fixture* f = [] {
    auto* out = new Fixture;
    out->dir = temp_dir("velk-fsi-bench");
    stdfs::create_directories(out->dir / "twigs");
    const std::vector<std::string> words = vocabulary(30000);
    Lcg rng;
    velk::search::full::FullSearchIndex built;
    std::string log;
    std::string twig;
    for (std::uint64_t n = 0; n < kMessages; ++n) {
      out->contents.push_back(content(rng, words, n));
      add_twig_line(out->dir / "twigs", twig, n, kMessages, out->contents.back());
      if (n < kMessages - kLogLines) {
        velk::search::full::add_full_document(built, out->contents.back(), n, n / kTwigSize,
                                              n % kTwigSize);
      } else {
        std::vector<std::string> tokens = velk::search::text::document_tokens(out->contents.back());
        const std::uint64_t length = tokens.size();
        log += velk::search::full::fsi_log_line(
            velk::search::full::FsiDoc{std::move(tokens), n, n / kTwigSize, n % kTwigSize, length},
            0);
      }
    }
    const std::string bytes = velk::search::full::render_full_index_file(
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
    auto loaded = velk::search::full::load_full_search_index(f.dir / "full-index.json",
                                                             f.dir / "full-index-log.jsonl");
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
    velk::search::full::FullSearchIndex built;
    std::uint64_t n = 0;
    for (std::uint64_t twig = 0; twig * kTwigSize < kMessages; ++twig) {
      const std::string text = read_all(f.dir / "twigs" / fmt::format("twig_{:06}.jsonl", twig));
      for (std::string_view line : velk::twig::split_lines(text)) {
        auto value = velk::json::parse(line);
        if (!value) continue;
        velk::search::full::add_full_document(built, value->at("content").get<std::string>(), n,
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
    auto built = velk::search::full::build_from_twigs(f.dir / "twigs");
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

// The three queries: a rare term (the first of the built index with 5 to 20 documents), the two
// planted words of about 5 % each, and the planted word of 80 %.
struct SearchSetup {
  velk::search::full::FullIndexSnapshot index;
  std::string rare;
  std::string pair;
  std::string common;
  sqlite3* fts = nullptr;
};

const SearchSetup& search_setup() {
  static const SearchSetup* s = [] {
    const Fixture& f = fixture();
    auto* out = new SearchSetup;
    auto built = velk::search::full::build_from_twigs(f.dir / "twigs");
    if (!built) std::abort();
    out->index = std::make_shared<const velk::search::full::FullSearchIndex>(std::move(*built));
    const auto& inverted = out->index->inverted;
    for (const auto& [term, postings] : inverted) {
      if (postings.size() >= 5 && postings.size() <= 20) {
        out->rare = term;
        break;
      }
    }
    out->pair = std::string(kPairMarkers);
    out->common = std::string(kCommonMarker);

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
    std::fprintf(stderr, "queries: rare=%s (%zu docs) pair=%s (%zu docs) common=%s (%zu docs)\n",
                 out->rare.c_str(), inverted.at(out->rare).size(), out->pair.c_str(),
                 velk::search::full::match_all_terms(inverted, out->pair).size(),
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

// Arg 0: rare term, 1: two-term AND, 2: the term in about 80 % of the messages; second arg 1:
// with the shared twig line cache, 0: without (every needed twig file read whole). Warm: the
// index is resident and the twig files are in the page cache (and the line facts in the cache)
// after the first query.
void BM_SearchFullIndex(benchmark::State& state) {
  const SearchSetup& s = search_setup();
  velk::search::full::FullSearchInput input;
  input.index = s.index;
  input.query = query_of(s, state.range(0));
  input.limit = 10;
  input.twig_dir = fixture().dir / "twigs";
  velk::search::window::shared_twig_line_cache().clear();
  if (state.range(1) == 0) input.twig_cache = nullptr;
  // The twig files must be older than the cache's settle margin to be kept.
  while (state.range(1) != 0 && stdfs::last_write_time(input.twig_dir / "twig_000000.jsonl") >
                                    stdfs::file_time_type::clock::now() - std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<double> micros;
  std::uint64_t total = 0;
  benchmark::DoNotOptimize(velk::search::full::search_full_index_blocking(input));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    velk::search::full::FullSearchResult result =
        velk::search::full::search_full_index_blocking(input);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    total = result.total;
    benchmark::DoNotOptimize(result);
  }
  std::unordered_set<std::uint64_t> twigs;
  for (const velk::search::window::DocId doc :
       velk::search::full::match_all_terms(s.index->inverted, input.query)) {
    twigs.insert(s.index->doc_locations.at(doc).twig_id);
  }
  report_percentiles(state, micros);
  state.counters["total"] = static_cast<double>(total);
  state.counters["twig_files_with_hits"] = static_cast<double>(twigs.size());
  // Files whose needed lines are all held: a warm query reads none of them.
  state.counters["cached_files"] = static_cast<double>(
      input.twig_cache ? velk::search::window::shared_twig_line_cache().files() : 0);
  state.counters["cached_lines"] = static_cast<double>(
      input.twig_cache ? velk::search::window::shared_twig_line_cache().lines() : 0);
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

// Peak RSS of one phase, each in a fresh process of this binary ("--rss-phase {phase} {dir}")
// so that no heap freed by an earlier phase hides what the phase needs: "load" reads
// "full-index.json" and the log and keeps the index as a core does, "build" builds it from the
// twig files and keeps it. Prints the growth of the peak and of the RSS over the RSS before the
// phase, in bytes.
int run_rss_phase(std::string_view phase, const stdfs::path& dir) {
  const PeakRss rss;
  std::shared_ptr<const velk::search::full::FullSearchIndex> resident;
  if (phase == "build") {
    auto built = velk::search::full::build_from_twigs(dir / "twigs");
    if (!built) return 1;
    resident = std::make_shared<const velk::search::full::FullSearchIndex>(std::move(*built));
  } else {
    auto loaded = velk::search::full::load_full_search_index(dir / "full-index.json",
                                                             dir / "full-index-log.jsonl");
    if (!loaded || !loaded->has_value()) return 1;
    resident = std::make_shared<const velk::search::full::FullSearchIndex>(std::move(**loaded));
  }
  std::printf("%.0f %.0f\n", rss.growth(), rss.retained());
  return 0;
}

std::pair<double, double> rss_of_phase(std::string_view phase) {
  const std::string command =
      fmt::format("/proc/{}/exe --rss-phase {} {}", ::getpid(), phase, fixture().dir.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  double peak = 0.0;
  double retained = 0.0;
  if (pipe == nullptr) return {0.0, 0.0};
  if (std::fscanf(pipe, "%lf %lf", &peak, &retained) != 2) peak = retained = 0.0;
  ::pclose(pipe);
  return {peak, retained};
}

// A recall of many terms none of which the core holds, so that both recalls reach their
// similar-term stage: 20 000 random words over a core of 100 000 messages with a vocabulary of
// 10 000 words, whose window is its last 5000 messages.
constexpr std::uint64_t kManyTermMessages = 100'000;
constexpr std::uint64_t kManyTermWindow = 5'000;
constexpr std::size_t kManyTerms = 20'000;

struct ManyTermSetup {
  stdfs::path twigs;
  std::vector<std::string> contents;
  velk::search::full::FullIndexSnapshot full;
  velk::search::window::WindowIndex window;
  std::vector<velk::search::window::SearchCandidate> window_candidates;
  std::string query;
  std::size_t distinct_terms = 0;
};

const ManyTermSetup& many_term_setup() {
  static const ManyTermSetup* s = [] {
    auto* out = new ManyTermSetup;
    out->twigs = stdfs::path(temp_dir("velk-recall-bench")) / "twigs";
    stdfs::create_directories(out->twigs);
    const std::vector<std::string> words = vocabulary(10'000);
    Lcg rng;
    auto full = std::make_shared<velk::search::full::FullSearchIndex>();
    std::string twig;
    for (std::uint64_t n = 0; n < kManyTermMessages; ++n) {
      out->contents.push_back(content(rng, words, n));
      add_twig_line(out->twigs, twig, n, kManyTermMessages, out->contents.back());
      velk::search::full::add_full_document(*full, out->contents.back(), n, n / kTwigSize,
                                            n % kTwigSize);
    }
    const std::uint64_t first = kManyTermMessages - kManyTermWindow;
    std::vector<std::string_view> window(out->contents.begin() + static_cast<std::ptrdiff_t>(first),
                                         out->contents.end());
    out->window = velk::search::window::build_window_index(window, first);
    velk::search::window::ensure_trigram_index(out->window);
    for (std::uint64_t n = first; n < kManyTermMessages; ++n) {
      velk::search::window::SearchCandidate c;
      c.twig_id = n / kTwigSize;
      c.twig_pos = n % kTwigSize;
      c.type = n % 2 == 0 ? "user" : "assistant";
      c.content = out->contents[n];
      c.doc_id = n;
      out->window_candidates.push_back(c);
    }
    Lcg draw{.state = 0x2545f4914f6cdd1dULL};
    std::unordered_set<std::string> distinct;
    while (distinct.size() < kManyTerms) {
      std::string w;
      const std::uint32_t len = 4 + draw.below(7);
      for (std::uint32_t k = 0; k < len; ++k) w += static_cast<char>('a' + draw.below(26));
      if (full->inverted.contains(w) || !distinct.insert(w).second) continue;
      out->query += w;
      out->query += ' ';
    }
    out->distinct_terms = distinct.size();
    std::fprintf(stderr, "many-term recall: %zu vocabulary terms, %zu query terms\n",
                 full->inverted.size(), out->distinct_terms);
    out->full = std::move(full);
    return out;
  }();
  return *s;
}

// Arg 0: the full-history recall (its cascade, then its matches read back from the window and
// the twig files); 1: the window recall of the same text over the same core's window; 2: the
// full-history recall's cascade alone (its "total_matches" counts the matched documents).
void BM_ManyTermRecall(benchmark::State& state) {
  const ManyTermSetup& s = many_term_setup();
  std::uint64_t total = 0;
  for (auto _ : state) {
    velk::search::window::RecallResponse response;
    if (state.range(0) == 2) {
      total = velk::search::full::full_recall_matches(*s.full, s.query).size();
      continue;
    }
    if (state.range(0) == 0) {
      velk::search::full::FullRecallInput input;
      input.index = s.full;
      input.window = s.window_candidates;
      input.twig_dir = s.twigs;
      input.query = s.query;
      input.twig_cache = nullptr;
      response = velk::search::full::full_recall_blocking(input);
    } else {
      response = velk::search::window::search(s.window, s.window_candidates, {.query = s.query});
    }
    total = response.total_matches;
    benchmark::DoNotOptimize(response);
  }
  state.counters["total_matches"] = static_cast<double>(total);
  state.counters["terms"] = static_cast<double>(s.distinct_terms);
}

// Arg 0: load, 1: build. The load's peak is what a core holding the resident index grows by.
void BM_PeakRss(benchmark::State& state) {
  const Fixture& f = fixture();
  static constexpr std::string_view kPhases[] = {"load", "build"};
  const std::string_view phase = kPhases[state.range(0)];
  double content_bytes = 0.0;
  for (const std::string& c : f.contents) content_bytes += static_cast<double>(c.size());
  std::pair<double, double> rss;
  for (auto _ : state) rss = rss_of_phase(phase);
  state.counters["peak_growth_MB"] = rss.first / 1e6;
  state.counters["retained_MB"] = rss.second / 1e6;
  state.counters["peak_per_file"] = rss.first / static_cast<double>(f.index_bytes);
  state.counters["peak_per_content"] = rss.first / content_bytes;
}

boost::asio::awaitable<void> compact_into(const stdfs::path* dir, bool* ok) {
  auto counts = co_await velk::search::full::compact_fsi_log(*dir);
  *ok = counts.has_value() && counts->applied > 0;
}

// The compaction of a 20 MB log over the saved 100 000-message index: documents past the twig
// files, their tokens taken from the fixture's contents.
void BM_CompactLog20MB(benchmark::State& state) {
  const Fixture& f = fixture();
  const stdfs::path dir = f.dir / "compact";
  std::string log;
  for (std::uint64_t k = 0; log.size() < 20'000'000; ++k) {
    std::vector<std::string> tokens =
        velk::search::text::document_tokens(f.contents[k % f.contents.size()]);
    const std::uint64_t length = tokens.size();
    const std::uint64_t doc = kMessages + k;
    log += velk::search::full::fsi_log_line(
        velk::search::full::FsiDoc{std::move(tokens), doc, doc / kTwigSize, doc % kTwigSize,
                                   length},
        0);
  }
  velk::rt::Runtime runtime(2, 4);
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    stdfs::copy_file(f.dir / "full-index.json", dir / "full-index.json");
    std::ofstream(dir / "full-index-log.jsonl", std::ios::binary) << log;
    state.ResumeTiming();
    bool ok = false;
    runtime.run(compact_into(&dir, &ok));
    if (!ok) {
      state.SkipWithError("compaction failed");
      break;
    }
  }
  state.counters["log_MB"] = static_cast<double>(log.size()) / 1e6;
}

// 1 000 000 messages in 489 twig files, built by the build and indexed by FTS5 in one
// transaction; made and run only with VELK_BENCH_MILLION=1 (about 300 MB of twig files).
void BM_BuildMillion(benchmark::State& state) {
  const char* wanted = std::getenv("VELK_BENCH_MILLION");
  if (wanted == nullptr || std::string_view(wanted) != "1") {
    state.SkipWithError("set VELK_BENCH_MILLION=1");
    for (auto _ : state) {
    }
    return;
  }
  constexpr std::uint64_t kMillion = 1'000'000;
  const stdfs::path dir = fixture().dir / "million";
  stdfs::create_directories(dir / "twigs");
  const std::vector<std::string> words = vocabulary(30000);
  Lcg rng;
  std::vector<std::string> contents;
  contents.reserve(kMillion);
  std::string twig;
  for (std::uint64_t n = 0; n < kMillion; ++n) {
    contents.push_back(content(rng, words, n));
    add_twig_line(dir / "twigs", twig, n, kMillion, contents.back());
  }
  double build_s = 0.0;
  double build_peak = 0.0;
  double fts_s = 0.0;
  double fts_peak = 0.0;
  for (auto _ : state) {
    {
      const PeakRss rss;
      const auto start = std::chrono::steady_clock::now();
      auto built = velk::search::full::build_from_twigs(dir / "twigs");
      build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      build_peak = rss.growth();
      if (!built || built->total_docs != kMillion) {
        state.SkipWithError("build failed");
        break;
      }
    }
    const PeakRss rss;
    const auto start = std::chrono::steady_clock::now();
    const stdfs::path db_path = dir / "fts5.db";
    stdfs::remove(db_path);
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE VIRTUAL TABLE m USING fts5(content)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO m(rowid, content) VALUES (?, ?)", -1, &insert, nullptr);
    for (std::size_t i = 0; i < contents.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(insert, 2, contents[i].data(), static_cast<int>(contents[i].size()),
                        SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    fts_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fts_peak = rss.growth();
  }
  stdfs::remove_all(dir);
  state.counters["build_msg_per_s"] = static_cast<double>(kMillion) / build_s;
  state.counters["build_peak_rss_MB"] = build_peak / 1e6;
  state.counters["fts5_msg_per_s"] = static_cast<double>(kMillion) / fts_s;
  state.counters["fts5_peak_rss_MB"] = fts_peak / 1e6;
}

BENCHMARK(BM_LoadPersistedIndex)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BuildFromTwigFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Fts5IndexSameContents)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildFullIndex)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SearchFullIndex)->ArgsProduct({{0, 1, 2}, {1, 0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fts5Search)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManyTermRecall)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_PeakRss)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CompactLog20MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildMillion)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--rss-phase") {
    return run_rss_phase(argv[2], argv[3]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
