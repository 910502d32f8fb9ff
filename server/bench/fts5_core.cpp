// The baseline of read_path.sh and versus.sh: SQLite FTS5 over the contents of one core's twig
// files, answering each query with the ten best rows by bm25 (rowid and content).
//
//   velk_fts5_core [--db <file>] [--threads N] [--seconds S] <twigs dir> <runs> <query>...
//
// Without --db the index is built in memory. With --db it is built into that file when the file
// does not exist yet and read from it otherwise, so that a second run skips the build and N
// threads, each with its own connection, can search it at once. Each thread runs each query
// <runs> times, or for S seconds with --seconds; the threads run one query together, then the
// next. Prints a line with the number of messages indexed, then one line per query:
//   query="<q>" rows=<n> p50_ms=<n> p99_ms=<n> qps=<n>
// (one run is the statement stepped to its end; qps counts the runs of every thread).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/json.hpp"
#include "common.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSelect =
    "SELECT rowid, content FROM m WHERE m MATCH ? ORDER BY rank LIMIT 10";

std::string read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The contents of every twig file in `twigs` into table m of `db`; the number of messages, or -1
// when there are no twig files or the table cannot be made.
long build(sqlite3* db, const stdfs::path& twigs) {
  std::vector<stdfs::path> files;
  std::error_code ec;
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(twigs, ec)) {
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  if (ec || files.empty()) {
    std::fprintf(stderr, "%s: no twig files\n", twigs.c_str());
    return -1;
  }
  std::sort(files.begin(), files.end());
  if (sqlite3_exec(db, "CREATE VIRTUAL TABLE m USING fts5(content)", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "fts5 unavailable: %s\n", sqlite3_errmsg(db));
    return -1;
  }
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO m(content) VALUES (?)", -1, &insert, nullptr);
  long messages = 0;
  for (const stdfs::path& file : files) {
    const std::string text = read_all(file);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      velk::Result<velk::json::Value> line =
          velk::json::parse(std::string_view(text).substr(start, end - start));
      start = end + 1;
      if (!line || !line->is_object() || !line->contains("content")) continue;
      const auto& content = (*line)["content"];
      if (!content.is_string()) continue;
      const std::string& bytes = content.get_ref<const std::string&>();
      sqlite3_bind_text(insert, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      ++messages;
    }
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return messages;
}

struct Options {
  stdfs::path db;
  int threads = 1;
  double seconds = 0;
  stdfs::path twigs;
  long runs = 0;
  std::vector<std::string> queries;
};

bool parse_options(int argc, char** argv, Options* options) {
  int i = 1;
  for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    const std::string_view name = argv[i];
    if (name == "--db") {
      options->db = argv[i + 1];
    } else if (name == "--threads") {
      options->threads = std::atoi(argv[i + 1]);
    } else if (name == "--seconds") {
      options->seconds = std::atof(argv[i + 1]);
    } else {
      return false;
    }
  }
  if (argc - i < 3) return false;
  options->twigs = argv[i];
  options->runs = std::strtol(argv[i + 1], nullptr, 10);
  options->queries.assign(argv + i + 2, argv + argc);
  // An in-memory index belongs to its one connection.
  return options->runs > 0 && options->threads > 0 && options->seconds >= 0 &&
         (options->threads == 1 || !options->db.empty());
}

struct Runs {
  std::vector<std::int64_t> micros;
  long rows = 0;
  bool failed = false;
};

// One thread's runs of `query` on its own connection `db`.
void search(sqlite3* db, const Options& options, const std::string& query, Runs* out) {
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr) != SQLITE_OK) {
    out->failed = true;
    return;
  }
  const Clock::time_point until =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  for (long i = 0; i < options.runs; ++i) {
    if (options.seconds > 0 && i > 0 && Clock::now() >= until) break;
    const Clock::time_point begin = Clock::now();
    sqlite3_bind_text(select, 1, query.data(), static_cast<int>(query.size()), SQLITE_STATIC);
    out->rows = 0;
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) ++out->rows;
    if (rc != SQLITE_DONE) out->failed = true;
    sqlite3_reset(select);
    out->micros.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count());
  }
  sqlite3_finalize(select);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--db <file>] [--threads N] [--seconds S] <twigs dir> <runs> "
                 "<query>...\n(more than one thread needs --db)\n",
                 argv[0]);
    return 2;
  }
  const bool in_memory = options.db.empty();
  std::error_code ec;
  const bool reuse = !in_memory && stdfs::exists(options.db, ec);
  const std::string name = in_memory ? ":memory:" : options.db.string();
  std::vector<sqlite3*> connections(static_cast<std::size_t>(options.threads), nullptr);
  for (sqlite3*& db : connections) {
    if (sqlite3_open(name.c_str(), &db) != SQLITE_OK) {
      std::fprintf(stderr, "%s: cannot open\n", name.c_str());
      return 1;
    }
  }
  long messages = 0;
  if (reuse) {
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(connections[0], "SELECT count(*) FROM m", -1, &count, nullptr);
    if (count == nullptr || sqlite3_step(count) != SQLITE_ROW) {
      std::fprintf(stderr, "%s: no index in it\n", name.c_str());
      return 1;
    }
    messages = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
  } else {
    messages = build(connections[0], options.twigs);
    if (messages < 0) return 1;
  }
  std::printf("messages=%ld\n", messages);

  bool failed = false;
  for (const std::string& query : options.queries) {
    std::vector<Runs> runs(connections.size());
    const Clock::time_point begin = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < connections.size(); ++t) {
      threads.emplace_back(search, connections[t], std::cref(options), std::cref(query), &runs[t]);
    }
    for (std::thread& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::vector<std::int64_t> micros;
    for (const Runs& r : runs) {
      micros.insert(micros.end(), r.micros.begin(), r.micros.end());
      failed = failed || r.failed;
    }
    const double count = static_cast<double>(micros.size());
    std::printf("query=\"%s\" rows=%ld p50_ms=%.3f p99_ms=%.3f qps=%.0f\n", query.c_str(),
                runs[0].rows, velk::bench::percentile(micros, 0.50) / 1000.0,
                velk::bench::percentile(micros, 0.99) / 1000.0, count / elapsed);
  }
  for (sqlite3* db : connections) sqlite3_close(db);
  return failed ? 1 : 0;
}
